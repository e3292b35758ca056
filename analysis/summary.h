// Figures that sum up a run: its peak, its final size beside the final-size relation of the
// same model, how long transmission was reduced, and flags for what a reader could misread.
#pragma once

#include <optional>
#include <string>

#include "engine/simulation.h"
#include "model/model_state.h"

namespace kiv::analysis {

// Version of the JSON summary's layout; raised when a key changes meaning or goes away.
inline constexpr int summary_schema_version = 2;

struct RunSummary {
    double peak_day = 0.0;               // time of the largest infectious count (the first one)
    double peak_infectious = 0.0;        // that count
    bool peak_at_end = false;            // I is still rising at T_max: the peak lies beyond the run
    double peak_daily_infections = 0.0;  // the largest count of new infections per day
    double peak_daily_infections_day = 0.0;
    double final_size = 0.0;              // persons infected in this run: R + I at the end − R(0)
    double infectious_and_removed = 0.0;  // R + I at the end
    // Final size of the same run without intervention from the final-size relation of this
    // model: R_eff = R_0 Σ p(a) e^(−gamma0 a) d_age, and the initial S(0), I(0), R(0).
    double analytic_final_size = 0.0;
    double effective_reproduction_number = 0.0;  // R_eff
    bool epidemic_over = false;                  // I at the end is below one person
    double days_under_intervention = 0.0;        // days with transmission actually reduced
    int intermittent_switches_on = 0;            // times the intermittent intervention switched on
    // The kernel the run used, from its cells: its last age, mean and s.d. (days), and whether
    // the 400-cell maximum cut the density while it still carried weight.
    double kernel_last_age = 0.0;
    double kernel_mean = 0.0;
    double kernel_sd = 0.0;
    bool kernel_truncated = false;
};

// The susceptibles left when an epidemic without intervention has ended: the root S∞ of
//     ln(S0 / S∞) = A (S0 − S∞) + c,
// where A = beta0 K is the force of infection that one new case exerts over its whole
// infection (K = Σ p(a) survival(a) d_age) and c that of the persons infectious at the start.
// S0 when S0 is not positive or A or c is not finite.
double susceptibles_left(double S0, double A, double c);

// Collects the summary of a run as the engine makes it. The figures are complete when the run
// has ended with RunResult::Complete.
class SummarySink final : public RunSink {
public:
    bool begin(const ModelState& state, InterventionMode mode, const RunSetup& setup) override;
    void step(const StepReport& report) override;
    void end(RunResult result, bool begun) override;

    const RunSummary& summary() const { return summary_; }

private:
    RunSummary summary_;
    double beta0_ = 0.0;
    double dt_ = 0.0;
    double R_init_ = 0.0;
    double previous_I_ = 0.0;
    int previous_on_flag_ = 0;
    int steps_reduced_ = 0;
};

// The figures' names joined by commas, for a table with one summary per row, and a summary's
// values in the same order (shortest exact numbers, flags as 1 and 0); nothing gives empty
// fields, for a run that could not be made.
std::string summary_csv_header();
std::string summary_csv_values(const std::optional<RunSummary>& summary);
// The same values appended to `line`.
void append_summary_csv_values(std::string& line, const std::optional<RunSummary>& summary);

// Aligned "name  value  unit" lines, one per figure, in the order of the JSON keys.
std::string summary_text(const RunSummary& summary);
// A JSON object with the schema version, the figures and the run's parameters.
std::string summary_json(const RunSummary& summary, const ModelState& state, InterventionMode mode);

}  // namespace kiv::analysis
