// Ensembles: many runs of one or more scenarios over the same draws of uncertain parameters,
// summed up as quantile bands per day and per summary figure, and as bands of the paired
// differences between each scenario and the first (common random numbers: run k of every
// scenario uses the same draw). The runs of any range of run indices make a partial summary;
// partials merge exactly and in any order, so bands are the same bits however the runs were
// split over threads, processes or machines.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "analysis/draws.h"
#include "analysis/quantile_sketch.h"
#include "analysis/scenario.h"

namespace kiv::analysis {

// The most runs of one ensemble.
inline constexpr std::uint64_t max_ensemble_runs = 1'000'000'000;

struct EnsembleScenario {
    std::string name;   // as check_scenario_name accepts
    Scenario scenario;  // as given; each run is normalised after its draw is set
};

struct EnsemblePlan {
    std::vector<EnsembleScenario> scenarios;  // the first is what the others are compared with
    std::vector<VarySpec> vary;
    std::uint64_t runs = 1000;
    std::uint64_t seed = 1;
    Sampling sampling = Sampling::LatinHypercube;
};

// What a scenario's name may be, as it stands in the tables' rows and in messages: 1 to 64
// letters, digits, '_', '-' and '.'. What it accepts otherwise.
std::optional<std::string> check_scenario_name(const std::string& name);

// What no ensemble can be made of: no scenario, a name given twice or not of the letters above,
// a setting varied twice, runs outside 1..max_ensemble_runs. An error text naming the culprit.
std::optional<std::string> check_plan(const EnsemblePlan& plan);

// Reads a file of scenarios to compare: one TOML table per scenario, its key the scenario's
// name and its keys those of a scenario file (window tables as [NAME.window.K]), each read over
// `base` as a scenario file is; in the order of the file. An error text naming `source`, the
// scenario and the culprit otherwise.
std::optional<std::string> read_compare_text(const std::string& text, const std::string& source,
                                             const Scenario& base,
                                             std::vector<EnsembleScenario>& scenarios);

// The plan as canonical JSON text (the scenarios as files, the draws, runs, seed, sampling), and
// a fingerprint of it that partials carry so that partials of different plans are not merged.
std::string plan_text(const EnsemblePlan& plan);
std::string plan_fingerprint(const EnsemblePlan& plan);

// The per-day series and the summary figures the bands are made of, and the paired differences
// of a scenario from the first: persons infected averted (first's final size − this one's),
// peak lowered (first's peak I − this one's), peak delayed (this one's peak day − first's).
inline constexpr const char* ensemble_series[] = {"S", "I", "R", "daily_infected"};
inline constexpr const char* ensemble_figures[] = {"peak_day", "peak_infectious", "final_size",
                                                   "days_under_intervention"};
inline constexpr const char* ensemble_differences[] = {"infections_averted", "peak_lowered",
                                                       "peak_delayed"};
inline constexpr std::size_t series_count = std::size(ensemble_series);
inline constexpr std::size_t figure_count = std::size(ensemble_figures);
inline constexpr std::size_t difference_count = std::size(ensemble_differences);

// Runs that could not be made, by reason: how many, and the first of them (the lowest run
// index) with its message, so that it can be repeated alone.
struct FailureCount {
    std::uint64_t runs = 0;
    std::uint64_t first_run = 0;
    std::string message;
};

struct ScenarioPartial {
    std::string name;
    int days = 0;                        // the series are sampled on days 0..days
    std::vector<QuantileSketch> series;  // [day × series_count + series]
    std::vector<QuantileSketch> figures;
    std::vector<QuantileSketch> differences;  // empty for the first scenario
    std::uint64_t complete = 0;
    std::map<std::string, FailureCount> failed;  // by result name
};

// The summary of the runs of some ranges of run indices of one plan.
struct EnsemblePartial {
    std::string fingerprint;
    std::string plan;  // plan_text
    std::uint64_t runs = 0;
    std::uint64_t seed = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;  // [first, last), sorted
    std::vector<ScenarioPartial> scenarios;

    // Adds the other partial's runs. An error text when it is of another plan or holds runs
    // this one holds already; nothing changes then.
    std::optional<std::string> merge(const EnsemblePartial& other);
    std::uint64_t runs_covered() const;
};

// An empty partial of the plan: no ranges, no runs.
EnsemblePartial empty_partial(const EnsemblePlan& plan);

// Makes runs first..last−1 of every scenario of a checked plan on `threads` threads and sums
// them up. The partial does not depend on the number of threads. `progress` (if set) is called
// on the calling thread about ten times a second with the runs done. Once `stop` is set, the
// threads stop and the partial is incomplete (its range is still [first, last)).
//
// The runs go through the engine batch_lanes at a time, those sharing a kernel built once;
// `batched` false makes them one by one instead, the same partial bit for bit (for comparisons).
EnsemblePartial run_ensemble_range(
    const EnsemblePlan& plan, std::uint64_t first, std::uint64_t last, int threads,
    const std::function<void(std::uint64_t done, std::uint64_t total)>& progress = nullptr,
    const std::atomic<bool>* stop = nullptr, bool batched = true);

// Version of the partial file's layout; raised when its meaning changes.
inline constexpr int partial_format_version = 2;

// The partial in its compact exact form: the line "kiv-ensemble-partial 2", then (little-
// endian, numbers as unsigned LEB128) the length of a JSON header and the header {"fingerprint",
// "plan", "runs", "seed", "ranges", "scenarios": [{"name", "days", "complete", "failed"}]},
// then every scenario's sketches (series day-major, figures, differences) as
// QuantileSketch::append_binary, and last the 8 bytes of the FNV-1a hash of all before them.
// A third of the size of the JSON form of version 1, which earlier versions wrote.
std::string serialise_partial(const EnsemblePartial& partial);
// Reads a partial of either form: the binary one above or the JSON text of version 1
// ({"format": "kiv-ensemble-partial", "version": 1, the header's fields, each scenario with
// "series", "figures" and "differences" as lists of QuantileSketch::from_json). An error text
// naming `source` and what is wrong otherwise: neither form, another version, a damaged
// binary form, a field missing or not what the writer writes (a number that is not a whole
// number in range, a scenario name that is not one, a sketch QuantileSketch refuses), or a
// partial that contradicts itself — runs, seed or scenarios not those of its plan, runs
// complete and failed that are not the runs of its ranges, failures outside them, a sketch of
// more values than complete runs.
std::optional<std::string> parse_partial(const std::string& text, const std::string& source,
                                         EnsemblePartial& partial);

// Quantiles of a partial: per scenario, series and day; per figure; per difference.
struct FigureBand {
    std::string name;
    std::uint64_t n = 0;         // values the band is made of
    std::vector<double> values;  // one per quantile, NaN when n is 0
};

struct ScenarioBands {
    std::string name;
    int days = 0;
    std::uint64_t complete = 0;
    std::map<std::string, FailureCount> failed;
    // [series][day][quantile]
    std::vector<std::vector<std::vector<double>>> series;
    std::vector<FigureBand> figures;
    std::vector<FigureBand> differences;
};

struct EnsembleBands {
    std::vector<Quantile> quantiles;
    std::string fingerprint;
    std::uint64_t runs = 0;
    std::uint64_t runs_covered = 0;
    std::uint64_t seed = 0;
    std::vector<ScenarioBands> scenarios;
};

EnsembleBands ensemble_bands(const EnsemblePartial& partial,
                             const std::vector<Quantile>& quantiles);

// "day,series,scenario,q05,…" and a row per scenario, series and day.
std::string bands_csv(const EnsembleBands& bands);
// "figure,scenario,n,q05,…": the summary figures, then the differences from the first scenario.
std::string figures_csv(const EnsembleBands& bands);
// Everything as one JSON object (schema version 1).
std::string bands_json(const EnsembleBands& bands);
// Aligned lines: runs, failures, and the figures' and differences' bands.
std::string bands_text(const EnsembleBands& bands);

}  // namespace kiv::analysis
