// The results table of a run as CSV: "time,S,I,R,daily_infected" and one row per step, every
// number in its shortest exact form, so that reading it back gives the run's doubles.
#pragma once

#include <string>

#include "model/model_state.h"

namespace kiv::analysis {

// The header line, with its newline.
inline constexpr const char* results_csv_header = "time,S,I,R,daily_infected\n";

// Appends the line of table row j (0..n_steps) to `out`.
void append_results_csv_row(const ModelState& state, int j, std::string& out);

// The whole table: the header and rows 0..n_steps.
std::string results_csv(const ModelState& state);

}  // namespace kiv::analysis
