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

#include <cstdint>
#include <span>

#include "engine/simulation.h"

// The engine's SSE2 code, with a scalar loop that computes the same bits beside it: the scalar
// one is taken where SSE2 is missing or when the build asks for it (KIV_SCALAR).
#if defined(__SSE2__) && !defined(KIV_SCALAR)
#include <emmintrin.h>
#define KIV_ENGINE_SSE2 1
#else
#define KIV_ENGINE_SSE2 0
#endif

namespace kiv {

class KernelCache;

namespace detail {

class RunSteps {
public:
    RunSteps() = default;
    RunSteps(ModelState& state, InterventionMode mode, std::span<RunSink* const> sinks)
        : state_(&state), mode_(mode), sinks_(sinks) {}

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
    bool more_steps() const { return j_ < state_->params.n_steps; }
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

private:
    bool fail_before_start(RunResult result);
    bool finish_row(double I_row);
    void report(const StepReport& r);
    double per_step(double x) const { return dt_power_of_two_ ? x * inverse_dt_ : x / dt_; }

    ModelState* state_ = nullptr;
    InterventionMode mode_ = InterventionMode::None;
    std::span<RunSink* const> sinks_;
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

}  // namespace detail
}  // namespace kiv
