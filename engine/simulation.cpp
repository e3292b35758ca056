// One run of the renewal model: set-up, the intervention rule and the time steps.
#include "engine/simulation.h"

#include <emmintrin.h>

#include <cmath>
#include <utility>

#include "engine/distributions.h"
#include "model/distribution_info.h"
#include "model/numbers.h"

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
            return "A parameter is out of range.";
        case RunResult::NotConverged:
            return "The new infections of a step did not converge.";
        case RunResult::NotFinite:
            return "The counts of persons left the range of numbers.";
    }
    return "The run failed.";
}

namespace {

std::string number(double value) {
    return format("%g", {value});
}

// The parameter that makes the new infections of a step fail to converge or leave the range of
// numbers: what makes the transmission coefficient in force negative, or what is out of scale.
std::string culprit_at_step(const ModelParameters& p, InterventionMode mode, int step) {
    const double t = step * p.dt;
    if (p.R_0 < 0) return "R_0 is negative (" + number(p.R_0) + ").";
    if (mode == InterventionMode::OneTime) {
        for (int k = 0; k < window_count; ++k) {
            const InterventionWindow& w = p.windows[k];
            if (w.t_srt <= t && t < w.t_stp) {
                if (w.redct > 1) {
                    return format("the reduction of window %d is above 1 (", {k + 1}) +
                           number(w.redct) + ").";
                }
                break;
            }
        }
    }
    if (mode == InterventionMode::Intermittent && p.reduction > 1) {
        return "the intermittent reduction is above 1 (" + number(p.reduction) + ").";
    }
    if (p.I_init < 0) return "I(0) is negative (" + number(p.I_init) + ").";
    if (std::fabs(p.R_0) > 1e3) return "R_0 is too large (" + number(p.R_0) + ").";
    if (std::fabs(p.I_init) > population) return "I(0) is too large (" + number(p.I_init) + ").";
    if (std::fabs(p.R_init) > population || std::fabs(p.S_init) > population) {
        return "R(0) is out of range (" + number(p.R_init) + "), so S(0) is " + number(p.S_init) +
               ".";
    }
    return "check R_0, I(0), R(0) and the reductions.";
}

std::string kernel_culprit(const ModelParameters& p) {
    const DistributionInfo* dist = find_distribution(p.distribution);
    if (dist == nullptr) return "the distribution is not one of the five families.";
    const std::string family = std::string(dist->radio_text) + " distribution";
    if (!std::isfinite(p.mean)) return "mean is not a finite number.";
    if (!std::isfinite(p.sd)) return "s.d. is not a finite number.";
    if (!(p.mean > 0)) return "mean must be positive (it is " + number(p.mean) + ").";
    const bool gamma = p.distribution == DistributionKind::Gamma;
    const bool weibull = p.distribution == DistributionKind::Weibull;
    if ((gamma || p.distribution == DistributionKind::LogNormal) && p.sd == 0) {
        return "s.d. must not be 0 for the " + family + ".";
    }
    if ((gamma || weibull) && p.sd > p.mean) {
        return "s.d. must not exceed the mean for the " + family +
               " (its density would be unbounded at age 0).";
    }
    if (weibull) {
        return "s.d. / mean = " + number(p.sd / p.mean) +
               " lies outside 0.0253 to 429.8, where a Weibull distribution can be fitted.";
    }
    return "mean " + number(p.mean) + " and s.d. " + number(p.sd) + " give a " + family +
           " out of the range of numbers.";
}

}  // namespace

std::string run_failure_reason(const ModelState& state, InterventionMode mode, RunResult result) {
    const ModelParameters& p = state.params;
    switch (result) {
        case RunResult::Complete:
            return {};
        case RunResult::LogNotCreated:
            return run_result_text(result);
        case RunResult::NoKernel:
            return "No interval distribution can be fitted: " + kernel_culprit(p);
        case RunResult::NoSeedCells:
            return "mean is below -0.5 (" + number(p.mean) +
                   "): the initial infectious persons cannot be placed.";
        case RunResult::InvalidParameters: {
            const std::pair<const char*, double> named[] = {
                {"R_0", p.R_0},       {"mean", p.mean},          {"s.d.", p.sd},
                {"gamma0", p.gamma0}, {"I(0)", p.I_init},        {"R(0)", p.R_init},
                {"S(0)", p.S_init},   {"reduction", p.reduction}};
            for (const auto& [name, value] : named) {
                if (!std::isfinite(value)) return std::string(name) + " is not a finite number.";
            }
            if (p.n_steps > max_steps) return "T_max is above 10000 days.";
            return "gamma0 is so far below 0 (" + number(p.gamma0) +
                   ") that the survival factors overflow.";
        }
        case RunResult::NotConverged:
            return "The new infections did not converge on day " +
                   number(state.derived.failed_step * p.dt) + ": " +
                   culprit_at_step(p, mode, state.derived.failed_step);
        case RunResult::NotFinite:
            return "The counts of persons left the range of numbers on day " +
                   number(state.derived.failed_step * p.dt) + ": " +
                   culprit_at_step(p, mode, state.derived.failed_step);
    }
    return run_result_text(result);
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

double shifted_cell(const double* survival, const double* infected, int a) {
    // Once the survival factor has underflowed, the cell's share of the initial cohort is below
    // the smallest double: the persons in it are all removed.
    return survival[a] > 0.0 ? infected[a] * survival[a + 1] / survival[a] : 0.0;
}

double age_shift(const double* survival, const double* infected, double* next, int n) {
    double removal_sum = 0.0;
    for (int a = 0; a < n; ++a) {
        next[a + 1] = shifted_cell(survival, infected, a);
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

bool RunLogSink::begin(const ModelState& state, InterventionMode mode, const RunSetup&) {
    if (!run_log_open(log_)) return false;
    run_log_write_header(log_, state, mode);
    return true;
}

void RunLogSink::step(const StepReport& r) {
    run_log_write_row(log_, r.j, r.t, r.on_flag, r.B, r.S, r.I, r.R);
}

void RunLogSink::end(RunResult, bool begun) {
    if (begun) {
        run_log_close(log_);
    } else {
        run_log_discard(log_);
    }
}

RunResult run_simulation(ModelState& state, InterventionMode mode,
                         std::initializer_list<RunSink*> sinks) {
    const ModelParameters& p = state.params;
    DerivedValues& d = state.derived;
    ResultsTable& table = state.results;
    d.failed_step = 0;

    bool begun = false;
    auto finish = [&](RunResult result) {
        for (RunSink* sink : sinks) {
            if (sink != nullptr) sink->end(result, begun);
        }
        return result;
    };
    // Failing before the sinks begin: every row is marked.
    auto fail_before_start = [&](RunResult result) { return finish(fail(state, result, 0)); };
    if (!parameters_usable(p)) return fail_before_start(RunResult::InvalidParameters);

    double kernel[kernel_cells];
    double survival[kernel_cells];
    double infected_by_age[kernel_cells];
    double infected_by_age_next[kernel_cells];

    const double beta0 = p.R_0 * 1e-5;
    d.beta0 = beta0;
    bool kernel_truncated = false;
    const int n = build_kernel(state, kernel, p.d_age, p.distribution, &kernel_truncated);
    if (n < 0) return fail_before_start(RunResult::NoKernel);
    d.kernel_last_index = n;
    d.fixed_point_passes = 0;

    fill_survival(survival, p.d_age, p.gamma0, n);
    for (int a = 0; a <= n; ++a) {
        if (!std::isfinite(survival[a])) return fail_before_start(RunResult::InvalidParameters);
    }

    double S = p.S_init;
    double I = p.I_init;
    double R = p.R_init;
    if (!std::isfinite(S + I + R)) return fail_before_start(RunResult::NotFinite);
    table.rows[0] = {p.S_init, p.I_init, p.R_init, 0.0};

    // Spread I_init evenly over the cells 0..seed_count (3 * mean taken as a count of cells).
    // The comparison is made in floating point so that no huge mean is converted to int.
    const double seeds = 3.0 * p.mean + 0.5;
    if (!(seeds > -1.0)) return fail_before_start(RunResult::NoSeedCells);
    const int seed_count = seeds > n ? n : static_cast<int>(seeds);
    for (int a = 0; a <= n; ++a) {
        infected_by_age[a] = a <= seed_count ? p.I_init / (seed_count + 1) / p.d_age : 0.0;
    }
    double P = rect_dot(kernel, infected_by_age, p.d_age, n);
    int on_flag = 0;

    // Begin every sink; when one cannot, the run ends before its first step, and each sink
    // learns whether it had begun.
    const RunSetup setup{kernel, survival, infected_by_age, n, kernel_truncated};
    std::size_t begun_count = 0;
    for (RunSink* sink : sinks) {
        if (sink != nullptr && !sink->begin(state, mode, setup)) break;
        ++begun_count;
    }
    if (begun_count < sinks.size()) {
        const RunResult result = fail(state, RunResult::LogNotCreated, 1);
        std::size_t index = 0;
        for (RunSink* sink : sinks) {
            if (sink != nullptr) sink->end(result, index < begun_count);
            ++index;
        }
        return result;
    }
    begun = true;
    auto report = [&](const StepReport& r) {
        for (RunSink* sink : sinks) {
            if (sink != nullptr) sink->step(r);
        }
    };
    report({0, 0.0, 0, beta0, p.I_init, S, I, R});

    // The steps. A step's first pass over the cells makes three sums side by side: the age
    // shift with its removals, the infectious count I of the profile it starts from (the I of
    // the step before, whose row is finished then), and the first kernel sum of the shifted
    // profile. Each sum still adds its terms in the model's order, cell 0 first, so the results
    // are the same bits as three passes would give; only the waiting for the additions overlaps.
    double* current = infected_by_age;
    double* next = infected_by_age_next;
    bool unit_survival = true;  // gamma0 = 0: every survival factor is exactly 1
    for (int a = 0; a <= n; ++a) unit_survival = unit_survival && survival[a] == 1.0;
    // Survival factors that have not underflowed to 0 need no test before their division.
    bool survival_positive = true;
    for (int a = 0; a < n; ++a) survival_positive = survival_positive && survival[a] > 0.0;

    // The row of the step before, finished once its I is known.
    StepReport pending{};
    bool has_pending = false;
    auto finish_row = [&](double I_row) {
        pending.I = I_row;
        if (!std::isfinite(pending.S + pending.I + pending.R) || !std::isfinite(pending.B)) {
            return false;
        }
        report(pending);
        table.rows[pending.j] = {pending.S, pending.I, pending.R, pending.B};
        return true;
    };

    // x / dt: for a dt that is a power of two (0.25) the product with its reciprocal is the
    // same number and waits less.
    int dt_exponent = 0;
    const bool dt_power_of_two = std::frexp(p.dt, &dt_exponent) == 0.5;
    const double inverse_dt = 1.0 / p.dt;
    auto per_step = [&](double x) { return dt_power_of_two ? x * inverse_dt : x / p.dt; };

    double beta_eff = d.beta_eff;
    std::int64_t passes = 0;
    RunResult result = RunResult::Complete;
    for (int j = 1; j <= p.n_steps; ++j) {
        const double t = j * p.dt;

        double removal_sum = 0.0;
        double count = 0.0;
        double pressure = 0.0;
        next[0] = current[0];
        count = count + current[0];
        pressure = pressure + kernel[0] * next[0];
        if (unit_survival) {
            for (int a = 0; a < n; ++a) {
                const double v = current[a];
                next[a + 1] = v;  // v × 1 / 1, exactly
                count = count + current[a + 1];
                pressure = pressure + kernel[a + 1] * v;
            }
            // Each removal v − v of a finite v is +0, so the removals add up to +0 and the
            // oldest cell. A finite count shows that every v is finite; otherwise add them up.
            if (std::isfinite(count)) {
                removal_sum = 0.0 + current[n];
            } else {
                for (int a = 0; a < n; ++a) removal_sum += current[a] - current[a];
                removal_sum = removal_sum + current[n];
            }
        } else {
            // Two cells' quotients at a time (SSE2, lane by lane the scalar ones), interleaved
            // with the sums so that the divisions overlap the additions. The differences and
            // products that feed the sums are made two at a time as well; each sum still takes
            // its terms one by one, in order.
            const __m128d zero = _mm_setzero_pd();
            int a = 0;
            if (n > 0 && survival[0] == 1.0) {
                // The survival factor of age 0 is exp(0) = 1, and x × s / 1 is x × s exactly:
                // the newest cell moves on without waiting for a division, and with it the
                // kernel sum, which the new infections of the step before hold up.
                const double first = current[0] * survival[1];
                next[1] = first;
                removal_sum += current[0] - first;
                count = count + current[1];
                pressure = pressure + kernel[1] * first;
                a = 1;
            }
            for (; a + 1 < n; a += 2) {
                const __m128d here = _mm_loadu_pd(survival + a);
                const __m128d cells = _mm_loadu_pd(current + a);
                __m128d shifted =
                    _mm_div_pd(_mm_mul_pd(cells, _mm_loadu_pd(survival + a + 1)), here);
                if (!survival_positive) shifted = _mm_and_pd(_mm_cmpgt_pd(here, zero), shifted);
                _mm_storeu_pd(next + a + 1, shifted);
                const __m128d removed = _mm_sub_pd(cells, shifted);
                const __m128d weighted = _mm_mul_pd(_mm_loadu_pd(kernel + a + 1), shifted);
                removal_sum += _mm_cvtsd_f64(removed);
                count = count + current[a + 1];
                pressure = pressure + _mm_cvtsd_f64(weighted);
                removal_sum += _mm_cvtsd_f64(_mm_unpackhi_pd(removed, removed));
                count = count + current[a + 2];
                pressure = pressure + _mm_cvtsd_f64(_mm_unpackhi_pd(weighted, weighted));
            }
            for (; a < n; ++a) {
                next[a + 1] = shifted_cell(survival, current, a);
                removal_sum += current[a] - next[a + 1];
                count = count + current[a + 1];
                pressure = pressure + kernel[a + 1] * next[a + 1];
            }
            removal_sum = removal_sum + current[n];
        }
        // The I at the start of the step: I(0) in step 1, else the count just made, which
        // finishes the row of the step before.
        if (has_pending) {
            I = p.d_age * count;
            if (!finish_row(I)) {
                d.failed_step = j - 1;
                result = fail(state, RunResult::NotFinite, j - 1);
                has_pending = false;
                break;
            }
        }
        apply_intervention(p, mode, beta0, t, I, beta_eff, on_flag);

        // The fixed-point iteration on the new infections; its first kernel sum is made. The
        // factors that stay the same in every pass are taken once, in the same order.
        const double half_step = 0.5 * beta_eff * p.dt;
        const double numerator = S * (1.0 - half_step * P);
        double S_next = S;
        double P_next = p.d_age * pressure;
        bool converged = false;
        bool finite = true;
        for (int pass = 0; pass < max_fixed_point_passes && !converged && finite; ++pass) {
            ++passes;
            const double x = next[0];
            if (pass > 0) P_next = rect_dot(kernel, next, p.d_age, n);
            S_next = numerator / (1.0 + half_step * P_next);
            next[0] = per_step(S - S_next);
            converged = std::fabs(next[0] - x) <= 1e-13 * x;
            finite = std::isfinite(next[0]);
            if (!converged && finite && kernel[0] == 0.0) {
                // Cell 0 has no weight in the kernel sum: the next pass would repeat this one
                // to the bit and then compare the new value with itself.
                ++passes;
                const double same = next[0];
                converged = std::fabs(same - same) <= 1e-13 * same;
                if (!converged) pass = max_fixed_point_passes;
            }
        }
        if (!finite || !converged) {
            d.failed_step = j;
            result = fail(state, finite ? RunResult::NotConverged : RunResult::NotFinite, j);
            break;
        }

        const double R_next = R + p.dt * removal_sum;
        const double B = per_step(S - S_next);
        pending = {j, t, on_flag, beta_eff, B, S_next, 0.0, R_next};
        has_pending = true;

        std::swap(current, next);
        S = S_next;
        R = R_next;
        P = P_next;
    }
    d.beta_eff = beta_eff;
    d.fixed_point_passes = passes;
    if (has_pending && !finish_row(rect_sum(current, p.d_age, n))) {
        d.failed_step = pending.j;
        result = fail(state, RunResult::NotFinite, pending.j);
    }
    return finish(result);
}

RunResult run_simulation(ModelState& state, InterventionMode mode, RunLog* log) {
    if (log == nullptr) return run_simulation(state, mode, {});
    RunLogSink sink(*log);
    return run_simulation(state, mode, {&sink});
}

RunResult run_simulation(ModelState& state, InterventionMode mode) {
    RunLog log = run_log_to_file(default_log_path);
    return run_simulation(state, mode, &log);
}

}  // namespace kiv
