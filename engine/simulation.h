// Time stepping of the age-of-infection (renewal) SIR model.
//
// Compartments, per 100,000 persons: susceptibles S(t), removed R(t), and the density i(t, a)
// of infected persons by infection age a (days), whose integral over a is the infectious count
// I(t). With the kernel p (the discretised interval distribution, integral 1):
//
//     P(t)  = ∫ p(a) i(t, a) da                    infection pressure
//     B(t)  = i(t, 0) = −dS/dt = β(t) S(t) P(t)    new infections per day
//     ∂i/∂t + ∂i/∂a = −gamma0 i                    ageing at unit speed, removal at rate gamma0
//
// Infected persons also leave when they pass the kernel's last age. β(t) is beta0 = R_0 / 100000
// less the reduction of the intervention in force. A step of dt = d_age moves the age profile on
// by one cell; S is advanced by the trapezoidal rule
//
//     S' = S (1 − ½ β dt P) / (1 + ½ β dt P'),
//
// where P' depends on S' through the new cell 0, solved by fixed-point iteration to a relative
// tolerance of 1e-13.
#pragma once

#include <initializer_list>
#include <string>

#include "engine/run_log.h"
#include "model/model_state.h"

namespace kiv {

// How a run ended. Complete and LogNotCreated keep the values 0 and 1 that callers of the
// program's run have always seen; the others mark runs that could not be made.
enum class RunResult : int {
    Complete = 0,
    LogNotCreated = 1,      // the run log could not be created; no step was made
    NoKernel = 2,           // build_kernel found no kernel for mean, sd and the distribution
    NoSeedCells = 3,        // the initial infectious persons would be spread over no age cell
    InvalidParameters = 4,  // a parameter is not finite, gamma0 makes the survival factors
                            // overflow, or n_steps is above max_steps
    NotConverged = 5,       // a step's new infections did not converge (a negative
                            // transmission coefficient or negative infected counts)
    NotFinite = 6,          // a count left the range of doubles (huge R_0, I(0) or R(0))
};

// Passes of a step's fixed-point iteration before the run gives up. A positive transmission
// coefficient converges monotonically, as a rule in well under twenty passes.
inline constexpr int max_fixed_point_passes = 10000;

// One-line description of a result, for messages to the user.
const char* run_result_text(RunResult result);

// What stopped a run of `mode` that ended with `result` on the parameters of `state`, naming
// the parameter to change where one is to blame ("R_0 is negative: transmission cannot be
// negative."). Empty for a complete run.
std::string run_failure_reason(const ModelState& state, InterventionMode mode, RunResult result);

// One row of a run as the engine reports it: row 0 (the initial state, with B = I(0) as the run
// log shows it) and then each step j, with the intervention in force during the step.
struct StepReport {
    int j;
    double t;         // j × dt, days
    int on_flag;      // 0, 1..5 (one-time window) or 9 (intermittent)
    double beta_eff;  // transmission coefficient of the step; beta0 in row 0
    double B, S, I, R;
};

// What a run is made with, as it begins: the kernel, the survival factors and the initial
// infected age profile, each over cells 0..n.
struct RunSetup {
    const double* kernel;
    const double* survival;
    const double* infected_by_age;
    int n;
    bool kernel_truncated;  // the 400-cell maximum cut the density (see build_kernel)

    // Σ p(a) survival(a) d_age, a = 0..n: what one new case transmits over its whole
    // infection, per unit of the transmission coefficient and of susceptibles.
    double surviving_kernel_weight(double d_age) const {
        double sum = 0.0;
        for (int a = 0; a <= n; ++a) sum += kernel[a] * survival[a];
        return d_age * sum;
    }
};

// Takes a run as it is made: the run log is one sink, the summary of kiv-run another.
class RunSink {
public:
    virtual ~RunSink() = default;
    // The kernel is built and row 0 is set; the fitted values are in `state`. False when the
    // sink cannot take the run (the log cannot be created): the run then ends with
    // LogNotCreated before its first step.
    virtual bool begin(const ModelState& state, InterventionMode mode, const RunSetup& setup) = 0;
    // Row 0, then every step in order.
    virtual void step(const StepReport& report) = 0;
    // The run has ended: `begun` tells whether begin() was called (a run can fail before it).
    virtual void end(RunResult result, bool begun) = 0;
};

// The run log as a sink: opens it at begin (see run_log_open), writes the
// header and one row per step, and closes it at the end. A run that fails before it begins
// removes the file, so that an earlier run's file is not taken for this run's.
class RunLogSink final : public RunSink {
public:
    explicit RunLogSink(RunLog& log) : log_(log) {}
    bool begin(const ModelState& state, InterventionMode mode, const RunSetup& setup) override;
    void step(const StepReport& report) override;
    void end(RunResult result, bool begun) override;

private:
    RunLog& log_;
};

// Sum h * (v[0] + ... + v[n]), accumulated from index 0.
double rect_sum(const double* v, double h, int n);
// Sum h * (u[0] v[0] + ... + u[n] v[n]), accumulated from index 0.
double rect_dot(const double* u, const double* v, double h, int n);
// survival[a] = exp((−gamma0 a) d_age), a = 0..n.
void fill_survival(double* survival, double d_age, double gamma0, int n);
// One cell of the age shift: infected[a] survival[a+1] / survival[a], or 0 where survival[a]
// has underflowed to 0.
double shifted_cell(const double* survival, const double* infected, int a);

// on_flag while the intermittent intervention is in force (1..5 name the one-time window).
inline constexpr int intermittent_on_flag = 9;

// The intervention rule of one step ending at time t, given the infectious count I at the
// start of the step: sets beta_eff and on_flag. None: beta0. OneTime: the first window k with
// t_srt ≤ t < t_stp reduces beta0 by its redct, on_flag = k (0 when none). Intermittent: a
// switch with hysteresis kept in on_flag, which starts at 0 in every run: on (9) when it is
// off and I ≥ on_threshold, else off when it is on and I ≤ off_threshold; beta0 is reduced
// by `reduction` while it is on.
void apply_intervention(const ModelParameters& p, InterventionMode mode, double beta0, double t,
                        double I, double& beta_eff, int& on_flag);

// Makes one complete run under `mode` (None, OneTime or Intermittent) from state.params:
// stores beta0, beta_eff and the fitted distribution parameters in state.derived, rows
// 0..n_steps in state.results, and reports the run to each sink (null entries are skipped).
//
// A run that does not complete marks the rows it did not compute (up to n_steps) as holding no
// data; a run stopped at a step (not converged, or a count that is no longer finite) keeps the
// rows before that step, which its sinks also received. No sink ever receives a row that is not
// finite.
RunResult run_simulation(ModelState& state, InterventionMode mode,
                         std::initializer_list<RunSink*> sinks);

// The same with the run log `log` as its only sink (no log when null).
RunResult run_simulation(ModelState& state, InterventionMode mode, RunLog* log);

// The program's run: the same, logged to "temp.dat" in the working directory.
RunResult run_simulation(ModelState& state, InterventionMode mode);

}  // namespace kiv
