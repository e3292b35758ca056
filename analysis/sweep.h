// Parameter sweeps: every combination of a few ranges, run in parallel, one summary row each,
// streamed to the output in order as the runs complete.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/scenario.h"
#include "analysis/summary.h"
#include "engine/simulation.h"

namespace kiv::analysis {

// The most runs one sweep makes (before it is split into shards).
inline constexpr std::uint64_t max_sweep_runs = 1'000'000'000;

// The most digits of a sweep's numbers written at a common number of decimal places.
inline constexpr int max_sweep_digits = 18;

// NAME=FROM:TO:STEP: the exact decimal values FROM, FROM + STEP, FROM + 2 STEP, … as far as
// TO (inclusive), each read as the double nearest to it, so 2.5:3:0.1 gives 2.5, 2.6, … 3.
// STEP may be negative to go down from FROM to TO. Written with the decimal places of the most
// precise of the three, FROM, TO and STEP have at most max_sweep_digits digits each.
class SweepAxis {
public:
    const std::string& name() const { return name_; }
    std::uint64_t count() const { return count_; }
    // The i-th value, 0 ≤ i < count().
    double value(std::uint64_t i) const;

    // Parses an axis; an error text naming the culprit and what it accepts when the name is
    // not a numeric setting, a number is not a finite decimal, the numbers need more than
    // max_sweep_digits digits, STEP is 0 or points away from TO, or the axis has more than
    // max_sweep_runs values.
    static std::optional<std::string> parse(std::string_view text, SweepAxis& axis);

private:
    std::string name_;
    // Value i is (from_ + i step_) / 10^scale_, exactly; every value, FROM and TO lie below
    // 10^max_sweep_digits in magnitude, so no sum or product of them overflows.
    std::int64_t from_ = 0;
    std::int64_t step_ = 1;
    int scale_ = 0;
    std::uint64_t count_ = 1;
};

// The runs a sweep makes: every combination of the axes' values, the first axis varying
// slowest, and of them the slice [first, last) that this invocation runs.
struct SweepPlan {
    std::vector<SweepAxis> axes;
    std::uint64_t total = 1;
    std::uint64_t first = 0;
    std::uint64_t last = 1;
    bool writes_header = true;  // the whole table, or its first shard
};

// The K-th of N consecutive slices of a run list, 1 ≤ k ≤ n.
struct Shard {
    std::uint64_t k = 1;
    std::uint64_t n = 1;
};

// Checks the axes together (no name twice, at most max_sweep_runs runs, counted without
// overflow) and takes `shard` of the run list, so that the shards' tables, concatenated in order
// 1..N, are the whole table; only shard 1 writes the header line. An error text naming the
// culprit otherwise (the axis, or the shard when it is not 1 ≤ k ≤ n).
std::optional<std::string> plan_sweep(std::vector<SweepAxis> axes, Shard shard, SweepPlan& plan);

// "K/N" as a shard: whole numbers 1 ≤ K ≤ N ≤ max_sweep_runs, in kiv-run's number syntax. An
// error text quoting the text and saying what is accepted otherwise (without an option name).
std::optional<std::string> parse_shard(std::string_view text, Shard& shard);

struct SweepRow {
    std::uint64_t index = 0;     // in the whole run list
    std::vector<double> values;  // one per axis
    RunResult result = RunResult::Complete;
    RunSummary summary;
};

// Runs the plan's slice of `base` with the axes' values set, each normalised as the dialogs
// would, on `threads` threads. Hands every row to `take` on the calling thread, in run order,
// as soon as it and the rows before it are done; at most a few rows per thread wait in memory,
// so the result does not depend on the number of threads and memory does not grow with the
// sweep. `progress` (if set) is called on the calling thread about ten times a second with the
// runs done. Stops early, without handing out further rows, once `stop` is set.
//
// The runs go through the engine batch_lanes at a time, those sharing a kernel built once;
// `batched` false makes them one by one instead, the same rows bit for bit (for comparisons).
void run_sweep(const Scenario& base, const SweepPlan& plan, int threads,
               const std::function<void(const SweepRow&)>& take,
               const std::function<void(std::uint64_t done, std::uint64_t total)>& progress,
               const std::atomic<bool>* stop = nullptr, bool batched = true);

// The CPUs this process may run on (its affinity), at least 1: the default number of threads
// of a sweep or an ensemble.
int available_cpus();

// The header line (the axis names, result, the summary figures) and one row's line.
std::string sweep_csv_header(const SweepPlan& plan);
std::string sweep_csv_row(const SweepRow& row);

// A short name of a run result for tables: complete, no_kernel, not_converged, …
const char* result_name(RunResult result);

}  // namespace kiv::analysis
