// What the window takes from the analysis layer: scenario files read and written as kiv-run
// reads and writes them, the results table as kiv-run's CSV, and R(t) of a run. Built only
// with the analysis layer (KIV_WITH_ANALYSIS).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "analysis/case_data.h"
#include "model/model_state.h"
#include "ui/views.h"

namespace kiv {

// A scenario as the window opens it: KiV's starting values, then the keys the file names, as
// `kiv-run --scenario FILE` reads them; refused as the dialogs refuse a value (not a number,
// outside what a run can use, equal or inverted axis ranges), with kiv-run's one-line text
// naming the file and the key. On success `params` holds the scenario normalised as the
// dialogs normalise what is typed (S(0) from I(0) and R(0), T_max to whole days and steps,
// the windows in order), with its mode; on failure `params` is untouched.
std::optional<std::string> read_window_scenario(const std::string& path, ModelParameters& params);

// The window's parameters and the mode of its run (none before the first run) as a scenario
// file's text, which read_window_scenario and `kiv-run --scenario` read back to the same values.
std::string window_scenario_text(const ModelParameters& params);

// The results table of the run in `state`, byte for byte as `kiv-run --csv` writes it.
std::string results_table_csv(const ModelState& state);

// The renewal estimate of R(t) from the daily infections of the complete run in `state`, with
// its own kernel as the serial interval and kiv-run rt's windows of 7 days, into `curves`
// (estimate and estimate_text). An error text when no serial interval can be made.
std::optional<std::string> estimate_run_rt(const ModelState& state, RtCurves& curves);

}  // namespace kiv
