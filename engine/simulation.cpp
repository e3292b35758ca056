// One run of the renewal model: set-up, the intervention rule and the time steps.
#include "engine/simulation.h"

#include <cmath>

#include "engine/distributions.h"

namespace kiv {

const char* run_result_text(RunResult result) {
    switch (result) {
        case RunResult::Complete:
            return "The run is complete.";
        case RunResult::LogNotCreated:
            return "The run log could not be created.";
        case RunResult::NoKernel:
            return "No interval distribution can be fitted to this mean and s.d.";
        case RunResult::NoSeedCells:
            return "The initial infectious persons cannot be placed for this mean.";
        case RunResult::InvalidParameters:
            return "A parameter is out of range (not a finite number, gamma0 too negative, or "
                   "too many steps).";
        case RunResult::NotConverged:
            return "The new infections of a step did not converge (is a reduction above 1, R_0 "
                   "negative or I(0) negative?).";
    }
    return "The run failed.";
}

void apply_intervention(const ModelParameters& p, InterventionMode mode, double beta0, double t,
                        double I, double& beta_eff, int& on_flag) {
    switch (mode) {
        case InterventionMode::OneTime:
            on_flag = 0;
            beta_eff = beta0;
            for (int k = 0; k < window_count; ++k) {
                const InterventionWindow& w = p.windows[k];
                if (w.t_srt <= t && t < w.t_stp) {
                    beta_eff = (1.0 - w.redct) * beta0;
                    on_flag = k + 1;
                    break;
                }
            }
            break;
        case InterventionMode::Intermittent:
            if (on_flag == 0 && I >= p.on_threshold) {
                on_flag = intermittent_on_flag;
            } else if (on_flag == intermittent_on_flag && I <= p.off_threshold) {
                on_flag = 0;
            }
            beta_eff = on_flag == intermittent_on_flag ? (1.0 - p.reduction) * beta0 : beta0;
            break;
        default:
            beta_eff = beta0;
            break;
    }
}

double rect_sum(const double* v, double h, int n) {
    double sum = 0.0;
    for (int i = 0; i <= n; ++i) sum = sum + v[i];
    return h * sum;
}

double rect_dot(const double* u, const double* v, double h, int n) {
    double sum = 0.0;
    for (int i = 0; i <= n; ++i) sum = sum + u[i] * v[i];
    return h * sum;
}

void fill_survival(double* survival, double d_age, double gamma0, int n) {
    for (int a = 0; a <= n; ++a) survival[a] = std::exp((-gamma0 * a) * d_age);
}

double age_shift(const double* survival, const double* infected, double* next, int n) {
    double removal_sum = 0.0;
    for (int a = 0; a < n; ++a) {
        // Once the survival factor has underflowed, the cell's share of the initial cohort is
        // below the smallest double: the persons in it are all removed.
        next[a + 1] = survival[a] > 0.0 ? infected[a] * survival[a + 1] / survival[a] : 0.0;
        removal_sum += infected[a] - next[a + 1];
    }
    return removal_sum + infected[n];
}

namespace {

// The parameters a run reads must be finite; the steps must fit the table.
bool parameters_usable(const ModelParameters& p) {
    const double values[] = {p.R_0,   p.mean,   p.sd,     p.gamma0, p.dt,
                             p.d_age, p.S_init, p.I_init, p.R_init};
    for (double v : values) {
        if (!std::isfinite(v)) return false;
    }
    return p.n_steps <= max_steps;
}

// Ends a run that did not complete: rows first..n_steps hold no data.
RunResult fail(ModelState& state, RunResult result, int first_row) {
    mark_no_data(state.results, first_row, state.params.n_steps);
    return result;
}

}  // namespace

RunResult run_simulation(ModelState& state, InterventionMode mode, RunLog* log) {
    const ModelParameters& p = state.params;
    DerivedValues& d = state.derived;
    ResultsTable& table = state.results;

    // Failing before the log is opened: remove an earlier run's file and mark every row.
    auto fail_before_log = [&](RunResult result) {
        if (log != nullptr) run_log_discard(*log);
        return fail(state, result, 0);
    };
    if (!parameters_usable(p)) return fail_before_log(RunResult::InvalidParameters);

    double kernel[kernel_cells];
    double survival[kernel_cells];
    double infected_by_age[kernel_cells];
    double infected_by_age_next[kernel_cells];

    const double beta0 = p.R_0 * 1e-5;
    d.beta0 = beta0;
    const int n = build_kernel(state, kernel, p.d_age, p.distribution);
    if (n < 0) return fail_before_log(RunResult::NoKernel);

    fill_survival(survival, p.d_age, p.gamma0, n);
    for (int a = 0; a <= n; ++a) {
        if (!std::isfinite(survival[a])) return fail_before_log(RunResult::InvalidParameters);
    }

    double S = p.S_init;
    double I = p.I_init;
    double R = p.R_init;
    table.rows[0] = {p.S_init, p.I_init, p.R_init, 0.0};

    // Spread I_init evenly over the cells 0..seed_count (3 * mean taken as a count of cells).
    // The comparison is made in floating point so that no huge mean is converted to int.
    const double seeds = 3.0 * p.mean + 0.5;
    if (!(seeds > -1.0)) return fail_before_log(RunResult::NoSeedCells);
    const int seed_count = seeds > n ? n : static_cast<int>(seeds);
    for (int a = 0; a <= n; ++a) {
        infected_by_age[a] = a <= seed_count ? p.I_init / (seed_count + 1) / p.d_age : 0.0;
    }
    double P = rect_dot(kernel, infected_by_age, p.d_age, n);
    int on_flag = 0;

    if (log != nullptr) {
        if (!run_log_open(*log)) return fail(state, RunResult::LogNotCreated, 1);
        run_log_write_header(*log, state, mode);
        run_log_write_row(*log, 0, 0.0, 0, p.I_init, S, I, R);
    }

    double beta_eff = d.beta_eff;
    RunResult result = RunResult::Complete;
    for (int j = 1; j <= p.n_steps; ++j) {
        const double t = j * p.dt;
        apply_intervention(p, mode, beta0, t, I, beta_eff, on_flag);
        d.beta_eff = beta_eff;

        const double removal_sum = age_shift(survival, infected_by_age, infected_by_age_next, n);
        infected_by_age_next[0] = infected_by_age[0];
        double S_next = S;
        double P_next = P;
        bool converged = false;
        for (int pass = 0; pass < max_fixed_point_passes && !converged; ++pass) {
            const double x = infected_by_age_next[0];
            P_next = rect_dot(kernel, infected_by_age_next, p.d_age, n);
            S_next = S * (1.0 - 0.5 * beta_eff * p.dt * P) / (1.0 + 0.5 * beta_eff * p.dt * P_next);
            infected_by_age_next[0] = (S - S_next) / p.dt;
            converged = std::fabs(infected_by_age_next[0] - x) <= 1e-13 * x;
        }
        if (!converged) {
            result = fail(state, RunResult::NotConverged, j);
            break;
        }

        const double I_next = rect_sum(infected_by_age_next, p.d_age, n);
        const double R_next = R + p.dt * removal_sum;
        const double B = (S - S_next) / p.dt;
        if (log != nullptr) run_log_write_row(*log, j, t, on_flag, B, S_next, I_next, R_next);
        table.rows[j] = {S_next, I_next, R_next, B};

        for (int a = 0; a <= n; ++a) infected_by_age[a] = infected_by_age_next[a];
        S = S_next;
        I = I_next;
        R = R_next;
        P = P_next;
    }

    if (log != nullptr) run_log_close(*log);
    return result;
}

RunResult run_simulation(ModelState& state, InterventionMode mode) {
    RunLog log = run_log_to_file(default_log_path);
    return run_simulation(state, mode, &log);
}

}  // namespace kiv
