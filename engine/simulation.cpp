// One run of the renewal model: set-up, the intervention rule and the time steps.
// (Its steps, shared with the batches of batch.cpp, are RunSteps of run_steps.h.)
#include "engine/simulation.h"

#include <cmath>
#include <utility>

#include "engine/batch.h"
#include "engine/distributions.h"
#include "engine/run_steps.h"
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
    detail::intervene(p, mode, beta0, t, I, beta_eff, on_flag);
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

}  // namespace

namespace detail {

bool RunSteps::fail_before_start(RunResult result) {
    result_ = fail(result, 0);
    finish(0.0);
    return false;
}

bool RunSteps::start(double (&kernel)[kernel_cells], double (&survival)[kernel_cells],
                     double (&infected)[kernel_cells], KernelCache* cache) {
    ModelState& state = *state_;
    const ModelParameters& p = state.params;
    DerivedValues& d = state.derived;
    d.failed_step = 0;
    result_ = RunResult::Complete;
    begun_ = false;
    has_pending_ = false;
    if (!parameters_usable(p)) return fail_before_start(RunResult::InvalidParameters);

    beta0_ = p.R_0 * 1e-5;
    d.beta0 = beta0_;
    bool kernel_truncated = false;
    n_ = cache != nullptr ? cache->build(state, kernel, survival, &kernel_truncated)
                          : build_kernel(state, kernel, p.d_age, p.distribution, &kernel_truncated);
    if (n_ < 0) return fail_before_start(RunResult::NoKernel);
    d.kernel_last_index = n_;
    d.fixed_point_passes = 0;

    if (cache == nullptr) fill_survival(survival, p.d_age, p.gamma0, n_);
    for (int a = 0; a <= n_; ++a) {
        if (!std::isfinite(survival[a])) return fail_before_start(RunResult::InvalidParameters);
    }

    S_ = p.S_init;
    I_ = p.I_init;
    R_ = p.R_init;
    if (!std::isfinite(S_ + I_ + R_)) return fail_before_start(RunResult::NotFinite);
    if (store_rows_) state.results.rows[0] = {p.S_init, p.I_init, p.R_init, 0.0};

    // Spread I_init evenly over the cells 0..seed_count (3 * mean taken as a count of cells).
    // The comparison is made in floating point so that no huge mean is converted to int.
    const double seeds = 3.0 * p.mean + 0.5;
    if (!(seeds > -1.0)) return fail_before_start(RunResult::NoSeedCells);
    const int seed_count = seeds > n_ ? n_ : static_cast<int>(seeds);
    for (int a = 0; a <= n_; ++a) {
        infected[a] = a <= seed_count ? p.I_init / (seed_count + 1) / p.d_age : 0.0;
    }
    P_ = rect_dot(kernel, infected, p.d_age, n_);
    on_flag_ = 0;

    // Begin every sink; when one cannot, the run ends before its first step, and each sink
    // learns whether it had begun.
    const RunSetup setup{kernel, survival, infected, n_, kernel_truncated};
    std::size_t begun_count = 0;
    for (RunSink* sink : sinks_) {
        if (sink != nullptr && !sink->begin(state, mode_, setup)) break;
        ++begun_count;
    }
    if (begun_count < sinks_.size()) {
        result_ = fail(RunResult::LogNotCreated, 1);
        std::size_t index = 0;
        for (RunSink* sink : sinks_) {
            if (sink != nullptr) sink->end(result_, index < begun_count);
            ++index;
        }
        return false;
    }
    begun_ = true;
    report({0, 0.0, 0, beta0_, p.I_init, S_, I_, R_});

    kernel0_zero_ = kernel[0] == 0.0;
    unit_survival_ = true;
    for (int a = 0; a <= n_; ++a) unit_survival_ = unit_survival_ && survival[a] == 1.0;
    survival_positive_ = true;
    for (int a = 0; a < n_; ++a) survival_positive_ = survival_positive_ && survival[a] > 0.0;
    d_age_ = p.d_age;
    dt_ = p.dt;
    int dt_exponent = 0;
    dt_power_of_two_ = std::frexp(p.dt, &dt_exponent) == 0.5;
    inverse_dt_ = 1.0 / p.dt;
    beta_eff_ = d.beta_eff;
    passes_ = 0;
    j_ = 0;
    j_double_ = 0.0;
    n_steps_ = p.n_steps;
    return true;
}

RunResult RunSteps::finish(double final_sum) {
    if (begun_) {
        state_->derived.beta_eff = beta_eff_;
        state_->derived.fixed_point_passes = passes_;
        if (has_pending_ && !finish_row(d_age_ * final_sum)) {
            state_->derived.failed_step = pending_.j;
            result_ = fail(RunResult::NotFinite, pending_.j);
        }
    }
    for (RunSink* sink : sinks_) {
        if (sink != nullptr) sink->end(result_, begun_);
    }
    return result_;
}

}  // namespace detail

namespace {

// The three sums of a step's pass over the cells (see RunSteps::begin_step).
struct CellSums {
    double count = 0.0;
    double pressure = 0.0;
    double removal = 0.0;
};

// Ages the profile by one cell into `next` (next[0] = current[0]) when every survival factor is
// 1, and makes the step's sums side by side: each adds its terms in the model's order, cell 0
// first, so the results are the same bits as three passes would give; only the waiting for the
// additions overlaps.
CellSums age_unit_survival(const double* kernel, const double* current, double* next, int n) {
    CellSums s;
    next[0] = current[0];
    s.count = s.count + current[0];
    s.pressure = s.pressure + kernel[0] * next[0];
    for (int a = 0; a < n; ++a) {
        const double v = current[a];
        next[a + 1] = v;  // v × 1 / 1, exactly
        s.count = s.count + current[a + 1];
        s.pressure = s.pressure + kernel[a + 1] * v;
    }
    // Each removal v − v of a finite v is +0, so the removals add up to +0 and the oldest cell.
    // A finite count shows that every v is finite; otherwise add them up.
    if (std::isfinite(s.count)) {
        s.removal = 0.0 + current[n];
    } else {
        for (int a = 0; a < n; ++a) s.removal += current[a] - current[a];
        s.removal = s.removal + current[n];
    }
    return s;
}

// The same with survival factors: next[a+1] = current[a] survival[a+1] / survival[a] (0 where
// survival[a] has underflowed to 0), the removals current[a] − next[a+1] and the oldest cell.
CellSums age_with_survival(const double* kernel, const double* survival, bool survival_positive,
                           const double* current, double* next, int n) {
    CellSums s;
    next[0] = current[0];
    s.count = s.count + current[0];
    s.pressure = s.pressure + kernel[0] * next[0];
    int a = 0;
#if KIV_ENGINE_SSE2
    // Two cells' quotients at a time (lane by lane the scalar ones), interleaved with the sums
    // so that the divisions overlap the additions. The differences and products that feed the
    // sums are made two at a time as well; each sum still takes its terms one by one, in order.
    const __m128d zero = _mm_setzero_pd();
    if (n > 0 && survival[0] == 1.0) {
        // The survival factor of age 0 is exp(0) = 1, and x × s / 1 is x × s exactly: the
        // newest cell moves on without waiting for a division, and with it the kernel sum,
        // which the new infections of the step before hold up.
        const double first = current[0] * survival[1];
        next[1] = first;
        s.removal += current[0] - first;
        s.count = s.count + current[1];
        s.pressure = s.pressure + kernel[1] * first;
        a = 1;
    }
    for (; a + 1 < n; a += 2) {
        const __m128d here = _mm_loadu_pd(survival + a);
        const __m128d cells = _mm_loadu_pd(current + a);
        __m128d shifted = _mm_div_pd(_mm_mul_pd(cells, _mm_loadu_pd(survival + a + 1)), here);
        if (!survival_positive) shifted = _mm_and_pd(_mm_cmpgt_pd(here, zero), shifted);
        _mm_storeu_pd(next + a + 1, shifted);
        const __m128d removed = _mm_sub_pd(cells, shifted);
        const __m128d weighted = _mm_mul_pd(_mm_loadu_pd(kernel + a + 1), shifted);
        s.removal += _mm_cvtsd_f64(removed);
        s.count = s.count + current[a + 1];
        s.pressure = s.pressure + _mm_cvtsd_f64(weighted);
        s.removal += _mm_cvtsd_f64(_mm_unpackhi_pd(removed, removed));
        s.count = s.count + current[a + 2];
        s.pressure = s.pressure + _mm_cvtsd_f64(_mm_unpackhi_pd(weighted, weighted));
    }
#else
    (void)survival_positive;
#endif
    for (; a < n; ++a) {
        next[a + 1] = shifted_cell(survival, current, a);
        s.removal += current[a] - next[a + 1];
        s.count = s.count + current[a + 1];
        s.pressure = s.pressure + kernel[a + 1] * next[a + 1];
    }
    s.removal = s.removal + current[n];
    return s;
}

// Σ u[i] v[i], i = 0..n, from index 0 (rect_dot without the factor).
double kernel_dot(const double* u, const double* v, int n) {
    double sum = 0.0;
    for (int i = 0; i <= n; ++i) sum = sum + u[i] * v[i];
    return sum;
}

double cell_sum(const double* v, int n) {
    double total = 0.0;
    for (int i = 0; i <= n; ++i) total = total + v[i];
    return total;
}

}  // namespace

RunResult run_simulation(ModelState& state, InterventionMode mode,
                         std::initializer_list<RunSink*> sinks) {
    double kernel[kernel_cells];
    double survival[kernel_cells];
    double infected_by_age[kernel_cells];
    double infected_by_age_next[kernel_cells];

    detail::RunSteps run(state, mode, {sinks.begin(), sinks.size()});
    if (!run.start(kernel, survival, infected_by_age, nullptr)) return run.result();
    const int n = run.n();
    double* current = infected_by_age;
    double* next = infected_by_age_next;
    while (run.more_steps()) {
        const CellSums s =
            run.unit_survival()
                ? age_unit_survival(kernel, current, next, n)
                : age_with_survival(kernel, survival, run.survival_positive(), current, next, n);
        if (!run.begin_step(s.count, s.pressure, s.removal)) break;
        run.pass(next[0], s.pressure);
        while (run.iterating()) run.pass(next[0], kernel_dot(kernel, next, n));
        if (!run.end_step()) break;
        std::swap(current, next);
    }
    return run.finish(run.row_pending() ? cell_sum(current, n) : 0.0);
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
