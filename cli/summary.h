// Figures that sum up a run: its peak, final size beside the classical final-size relation,
// and how long the intervention was in force.
#pragma once

#include <string>

#include "model/model_state.h"

namespace kiv::cli {

struct RunSummary {
    double peak_day = 0.0;               // time of the largest infectious count (the first one)
    double peak_infectious = 0.0;        // that count
    double peak_daily_infections = 0.0;  // the largest count of new infections per day
    double peak_daily_infections_day = 0.0;
    double final_size = 0.0;           // R + I at the end of the run
    double analytic_final_size = 0.0;  // z × 100000, z = 1 − exp(−R_0 z); 0 for R_0 ≤ 1
    double days_under_intervention = 0.0;
    int intermittent_switches_on = 0;  // times the intermittent intervention switched on
};

// The root z in (0, 1) of z = 1 − exp(−R_0 z), or 0 when R_0 ≤ 1 (or not a number).
double final_size_fraction(double R_0);

// The summary of a complete run of `mode` whose results `state` holds. The steps under
// intervention are those of the run's own intervention rule, replayed on the table.
RunSummary summarise(const ModelState& state, InterventionMode mode);

// Aligned "name  value" lines, one per figure.
std::string summary_text(const RunSummary& summary);
// A JSON object with the figures and the run's parameters.
std::string summary_json(const RunSummary& summary, const ModelState& state, InterventionMode mode);

}  // namespace kiv::cli
