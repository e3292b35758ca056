// The steps of one run, apart from the passes over the age cells: for the engine's single run
// (simulation.cpp) and its batches (batch.cpp), which make those passes their own way. Not for
// callers outside the engine.
//
// A run goes through its steps in this order:
//
//     RunSteps run(state, mode, sinks);
//     if (!run.start(kernel, survival, infected, cache)) return run.result();  // ended already
//     while (run.more_steps()) {
//         ... one pass over the cells: next = the aged profile, with its three sums ...
//         if (!run.begin_step(count, pressure, removal)) break;
//         run.pass(next[0], pressure);
//         while (run.iterating()) run.pass(next[0], Σ kernel[a] next[a]);
//         if (!run.end_step()) break;
//         swap(current, next);
//     }
//     return run.finish(run.row_pending() ? Σ current[a] : 0.0);
//
// Every sum is taken from cell 0 on, one term after the other; the caller may make several
// runs' sums side by side, but each sum of one run keeps its order.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>

#include "engine/simulation.h"

// The engine's SSE2 code, with a scalar loop that computes the same bits beside it: the scalar
// one is taken where SSE2 is missing or when the build asks for it (KIV_SCALAR).
// Wider vectors (AVX2, AVX-512F) only in functions of their own, taken when the processor has
// them.
#if defined(__SSE2__) && !defined(KIV_SCALAR)
#include <emmintrin.h>
#define KIV_ENGINE_SSE2 1
#else
#define KIV_ENGINE_SSE2 0
#endif
#if KIV_ENGINE_SSE2 && defined(__GNUC__) && defined(__x86_64__)
#define KIV_ENGINE_AVX2 1
#else
#define KIV_ENGINE_AVX2 0
#endif

namespace kiv {

class KernelCache;

namespace detail {

class RunSteps {
public:
    RunSteps() = default;
    // With `store_rows` false the run leaves state.results as it was: its rows go to the sinks
    // only (a caller that reads nothing but its sinks spares the table's memory traffic).
    RunSteps(ModelState& state, InterventionMode mode, std::span<RunSink* const> sinks,
             bool store_rows = true)
        : state_(&state), mode_(mode), sinks_(sinks), store_rows_(store_rows) {}

    // Checks the parameters, builds the kernel (from `cache` when one is given), fills the
    // survival factors and the initial profile into the three arrays of kernel_cells cells,
    // begins the sinks and reports row 0. False when the run has ended already (result()).
    bool start(double (&kernel)[kernel_cells], double (&survival)[kernel_cells],
               double (&infected)[kernel_cells], KernelCache* cache);

    int n() const { return n_; }
    // gamma0 = 0: every survival factor is exactly 1.
    bool unit_survival() const { return unit_survival_; }
    // No survival factor of cells 0..n−1 has underflowed to 0.
    bool survival_positive() const { return survival_positive_; }
    bool more_steps() const { return j_ < n_steps_; }
    bool row_pending() const { return has_pending_; }
    RunResult result() const { return result_; }

    // The next step, once the profile has aged: `count` = Σ current[a] over cells 0..n (the
    // infectious count of the step before, unscaled), `pressure` = Σ kernel[a] next[a] with
    // next[0] = current[0], `removal` = what ageing removed plus the oldest cell. Finishes the
    // row of the step before and applies the intervention. False when the run has stopped.
    bool begin_step(double count, double pressure, double removal);
    // One pass of the fixed-point iteration on the new infections `cell0` (next[0]), with the
    // kernel sum Σ kernel[a] next[a] (unscaled) of the profile as it stands.
    void pass(double& cell0, double kernel_sum);
    bool iterating() const { return pass_ < max_fixed_point_passes && !converged_ && finite_; }
    // Ends the step: false when its iteration failed (the run has stopped).
    bool end_step();
    // Ends the run: finishes the last row with `final_sum` = Σ current[a] when row_pending(),
    // stores the run's last values and ends the sinks.
    RunResult finish(double final_sum);

    // The numbers a run carries from one step to the next. A batch takes them (carry()) to make
    // a run's plain steps itself, side by side with other runs' and with the operations of
    // begin_step, pass and end_step on the same numbers, and gives them back (resume()) before
    // the run goes on here or ends.
    struct Carry {
        int j;
        double j_double;
        double S, I, R, P;
        std::int64_t passes;
        StepReport pending;
    };
    // Every step from now on is plain: a row is pending, no intervention changes beta, every
    // step ends in one pass (the kernel has no weight at age 0: the pass converges or the run
    // fails) and dt is a power of two.
    bool plain() const {
        return has_pending_ && mode_ == InterventionMode::None && kernel0_zero_ && dt_power_of_two_;
    }
    Carry carry() const { return {j_, j_double_, S_, I_, R_, P_, passes_, pending_}; }
    void resume(const Carry& c);
    int n_steps() const { return n_steps_; }
    double beta0() const { return beta0_; }
    double d_age() const { return d_age_; }
    double dt() const { return dt_; }
    double inverse_dt() const { return inverse_dt_; }
    // The factor of a pass while beta is beta0.
    double plain_half_step() const { return half_step_of(beta0_); }
    // Hands a finished row to the sinks.
    void report(const StepReport& r);
    // Stores row j of the results (when the run stores its rows), from values at hand: a row
    // read back from a StepReport just written would wait for the report's stores.
    void store_row(int j, double S, double I, double R, double B);

private:
    bool fail_before_start(RunResult result);
    // Ends a run that did not complete at row `first_row`: as detail::fail, for a run that
    // stores its rows.
    RunResult fail(RunResult result, int first_row);
    bool finish_row(double I_row);
    double per_step(double x) const { return dt_power_of_two_ ? x * inverse_dt_ : x / dt_; }
    // The factor of every pass of a step with transmission coefficient `beta`.
    double half_step_of(double beta) const { return 0.5 * beta * dt_; }

    ModelState* state_ = nullptr;
    InterventionMode mode_ = InterventionMode::None;
    std::span<RunSink* const> sinks_;
    bool store_rows_ = true;
    RunResult result_ = RunResult::Complete;
    bool begun_ = false;

    int n_ = 0;
    bool kernel0_zero_ = false;
    bool unit_survival_ = true;
    bool survival_positive_ = true;
    double beta0_ = 0.0;
    double d_age_ = 0.0;
    double dt_ = 0.0;
    // x / dt: for a dt that is a power of two (0.25) the product with its reciprocal is the
    // same number and waits less.
    bool dt_power_of_two_ = false;
    double inverse_dt_ = 0.0;

    // From step to step.
    int j_ = 0;
    int n_steps_ = 0;
    // j_ as a double, counted up (exact): converting j_ would wait on whatever last wrote the
    // register it converts into.
    double j_double_ = 0.0;
    double S_ = 0.0, I_ = 0.0, R_ = 0.0, P_ = 0.0;
    double beta_eff_ = 0.0;
    int on_flag_ = 0;
    std::int64_t passes_ = 0;
    StepReport pending_{};  // the row of the step before, finished once its I is known
    bool has_pending_ = false;

    // Within a step.
    double t_ = 0.0;
    double removal_ = 0.0;
    double half_step_ = 0.0;
    double numerator_ = 0.0;
    double S_next_ = 0.0;
    double P_next_ = 0.0;
    int pass_ = 0;
    bool converged_ = false;
    bool finite_ = true;
};

// apply_intervention, inline for the steps.
inline void intervene(const ModelParameters& p, InterventionMode mode, double beta0, double t,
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

// Ends a run that did not complete: rows first..n_steps hold no data.
inline RunResult fail(ModelState& state, RunResult result, int first_row) {
    mark_no_data(state.results, first_row, state.params.n_steps);
    return result;
}

// The steps, inline: a batch calls them for each of its runs at every step.

inline void RunSteps::report(const StepReport& r) {
    for (RunSink* sink : sinks_) {
        if (sink != nullptr) sink->step(r);
    }
}

inline bool RunSteps::finish_row(double I_row) {
    pending_.I = I_row;
    has_pending_ = false;
    if (!std::isfinite(pending_.S + pending_.I + pending_.R) || !std::isfinite(pending_.B)) {
        return false;
    }
    report(pending_);
    store_row(pending_.j, pending_.S, I_row, pending_.R, pending_.B);
    return true;
}

inline void RunSteps::store_row(int j, double S, double I, double R, double B) {
    if (!store_rows_) return;
    ResultRow* row = state_->results.rows + j;
    *row = {S, I, R, B};
    // The rows a few steps on, fetched for writing, once for each cache line: a batch writes
    // many tables at once, more than the processor follows by itself.
    if (j + 16 < results_rows && reinterpret_cast<std::uintptr_t>(row + 16) % 64 < sizeof *row) {
        __builtin_prefetch(row + 16, 1);
    }
}

inline void RunSteps::resume(const Carry& c) {
    j_ = c.j;
    j_double_ = c.j_double;
    S_ = c.S;
    I_ = c.I;
    R_ = c.R;
    P_ = c.P;
    passes_ = c.passes;
    pending_ = c.pending;
}

inline RunResult RunSteps::fail(RunResult result, int first_row) {
    return store_rows_ ? detail::fail(*state_, result, first_row) : result;
}

inline bool RunSteps::begin_step(double count, double pressure, double removal) {
    ++j_;
    j_double_ += 1.0;
    t_ = j_double_ * dt_;
    // The I at the start of the step: I(0) in step 1, else the count just made, which
    // finishes the row of the step before.
    if (has_pending_) {
        I_ = d_age_ * count;
        if (!finish_row(I_)) {
            state_->derived.failed_step = j_ - 1;
            result_ = fail(RunResult::NotFinite, j_ - 1);
            return false;
        }
    }
    intervene(state_->params, mode_, beta0_, t_, I_, beta_eff_, on_flag_);

    // The factors that stay the same in every pass of the fixed-point iteration, taken once.
    half_step_ = half_step_of(beta_eff_);
    numerator_ = S_ * (1.0 - half_step_ * P_);
    S_next_ = S_;
    P_next_ = d_age_ * pressure;
    removal_ = removal;
    pass_ = 0;
    converged_ = false;
    finite_ = true;
    return true;
}

inline void RunSteps::pass(double& cell0, double kernel_sum) {
    ++passes_;
    const double x = cell0;
    P_next_ = d_age_ * kernel_sum;
    S_next_ = numerator_ / (1.0 + half_step_ * P_next_);
    cell0 = per_step(S_ - S_next_);
    converged_ = std::fabs(cell0 - x) <= 1e-13 * x;
    finite_ = std::isfinite(cell0);
    if (!converged_ && finite_ && kernel0_zero_) {
        // Cell 0 has no weight in the kernel sum: the next pass would repeat this one to the
        // bit and then compare the new value with itself.
        ++passes_;
        const double same = cell0;
        converged_ = std::fabs(same - same) <= 1e-13 * same;
        if (!converged_) pass_ = max_fixed_point_passes;
    }
    ++pass_;
}

inline bool RunSteps::end_step() {
    if (!finite_ || !converged_) {
        state_->derived.failed_step = j_;
        result_ = fail(finite_ ? RunResult::NotConverged : RunResult::NotFinite, j_);
        return false;
    }
    const double R_next = R_ + dt_ * removal_;
    const double B = per_step(S_ - S_next_);
    pending_ = {j_, t_, on_flag_, beta_eff_, B, S_next_, 0.0, R_next};
    has_pending_ = true;
    S_ = S_next_;
    R_ = R_next;
    P_ = P_next_;
    return true;
}

}  // namespace detail
}  // namespace kiv
