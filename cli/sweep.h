// Parameter sweeps: every combination of a few ranges, run in parallel, one summary each.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/scenario.h"
#include "cli/summary.h"
#include "engine/simulation.h"

namespace kiv::cli {

// NAME=FROM:TO:STEP: the values FROM, FROM + STEP, … up to TO (inclusive, with a margin of a
// millionth of a step for rounding), each computed as FROM + i × STEP.
struct SweepAxis {
    std::string name;
    double from = 0.0;
    double to = 0.0;
    double step = 1.0;

    std::vector<double> values() const;
};

// Parses an axis; an error text naming the culprit when the name is not a numeric setting,
// a number does not parse, the step is not positive or TO lies below FROM.
std::optional<std::string> parse_sweep(std::string_view text, SweepAxis& axis);

struct SweepRow {
    std::vector<double> values;  // one per axis
    RunResult result = RunResult::Complete;
    RunSummary summary;
};

// Runs every combination (the first axis varying slowest) of `base` with the axes' values set,
// each normalised as the dialogs would, on `threads` threads. Rows come back in combination
// order, so the result does not depend on the number of threads. `progress` (if set) is called
// from the calling thread with the runs done so far, about ten times a second.
std::vector<SweepRow> run_sweep(
    const Scenario& base, const std::vector<SweepAxis>& axes, int threads,
    const std::function<void(std::size_t done, std::size_t total)>& progress);

// One header line (the axis names, result, the summary figures), then one line per row.
void write_sweep_csv(std::FILE* out, const std::vector<SweepAxis>& axes,
                     const std::vector<SweepRow>& rows);

// A short name of a run result for tables: complete, no_kernel, not_converged, …
const char* result_name(RunResult result);

}  // namespace kiv::cli
