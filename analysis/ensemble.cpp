// Ensemble runs, their partial summaries, merges, files and bands.
#include "analysis/ensemble.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <string_view>
#include <thread>

#include <toml++/toml.h>
#include <nlohmann/json.hpp>

#include "analysis/input_text.h"
#include "analysis/summary.h"
#include "analysis/sweep.h"
#include "engine/batch.h"
#include "model/numbers.h"

namespace kiv::analysis {

namespace {

using nlohmann::json;

// The JSON form of a partial must carry this exact text in its "format" field; parse_json_partial
// refuses any other.
constexpr const char* partial_format_name = "kiv-ensemble-partial";

// Accepts 1 to 64 ASCII letters, digits, '_', '-' and '.': "base-2.1" passes, "a b" fails at the
// space, and the empty name fails on its length.
bool valid_name(const std::string& name) {
    if (name.empty() || name.size() > 64) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-' || c == '.';
    });
}

// Writes v as 16 lower-case hexadecimal digits, most significant first and padded with zeros, so
// 255 gives "00000000000000ff". Fingerprints are compared as text in read_header and merge, so the
// fixed width and case matter.
std::string hex64(std::uint64_t v) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text(16, '0');
    // Fills from the last character back, taking the low four bits of v and then shifting them
    // out.
    for (int i = 15; i >= 0; --i, v >>= 4) text[static_cast<std::size_t>(i)] = digits[v & 15];
    return text;
}

// FNV-1a over the bytes of a text.
std::uint64_t fnv1a(std::string_view text) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : text) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return h;
}

// Days 0..days of a normalised scenario: whole days of its T_max.
int scenario_days(Scenario scenario) {
    // The scenario is taken by value, so normalising here leaves the caller's copy as it was. Days
    // are whole days of n_steps × dt: 1000 steps of 0.25 give 250, so days 0..250 make 251 day
    // rows.
    normalise(scenario);
    return static_cast<int>(std::floor(scenario.params.n_steps * scenario.params.dt));
}

// The lists of sketches of a scenario in the order the files hold them: the key of each in the
// JSON form, how many a scenario of `days` days has (`first`: the first scenario, which has no
// differences), and whether each complete run adds a value to every sketch of the list (else a
// value per pair of complete runs of this and the first scenario). Another list of bands is one
// more row.
struct SketchList {
    const char* key;
    // A pointer to a member of ScenarioPartial, so the same loops can resize, merge, check, read
    // and write every list without naming it.
    std::vector<QuantileSketch> ScenarioPartial::*member;
    std::size_t (*size)(int days, bool first);
    bool one_per_complete_run;
};
// Series hold one sketch per day and series, indexed day × series_count + series; the first
// scenario has no difference sketches. This order of lists is also the order the binary form
// stores the sketches in.
constexpr SketchList sketch_lists[] = {
    {"series", &ScenarioPartial::series,
     [](int days, bool) { return static_cast<std::size_t>(days + 1) * series_count; }, true},
    {"figures", &ScenarioPartial::figures, [](int, bool) { return figure_count; }, true},
    {"differences", &ScenarioPartial::differences,
     [](int, bool first) { return first ? std::size_t{0} : difference_count; }, false},
};

}  // namespace

// Returns nothing for a valid name, else the rule it breaks, which callers prefix with where the
// name came from.
std::optional<std::string> check_scenario_name(const std::string& name) {
    if (valid_name(name)) return std::nullopt;
    return std::string("use 1 to 64 letters, digits, '_', '-' and '.'");
}

// Reports only the first problem, in this order: no scenario, a bad or repeated name, a scenario
// check_scenario refuses, a setting drawn twice, then runs outside 1..max_ensemble_runs.
std::optional<std::string> check_plan(const EnsemblePlan& plan) {
    if (plan.scenarios.empty()) return std::string("an ensemble needs a scenario");
    for (std::size_t i = 0; i < plan.scenarios.size(); ++i) {
        const std::string& name = plan.scenarios[i].name;
        if (auto error = check_scenario_name(name)) {
            return "scenario name '" + excerpt(name) + "': " + *error;
        }
        // Compares against each earlier name, so a repeat is reported at its second appearance.
        for (std::size_t j = 0; j < i; ++j) {
            if (plan.scenarios[j].name == name)
                return "scenario name '" + name + "' is given twice";
        }
        if (auto error = check_scenario(plan.scenarios[i].scenario)) {
            return "scenario " + name + ": " + *error;
        }
    }
    // Every drawn setting across all specs, a table's columns included; a setting given both by
    // its own distribution and as a table column is refused.
    std::vector<std::string> varied;
    for (const VarySpec& spec : plan.vary) {
        for (const std::string& name : spec.names) {
            if (std::find(varied.begin(), varied.end(), name) != varied.end()) {
                return spec.text + ": " + name + " is drawn twice";
            }
            varied.push_back(name);
        }
    }
    if (plan.runs < 1 || plan.runs > max_ensemble_runs) {
        return "runs " + std::to_string(plan.runs) + ": expected 1 to " +
               std::to_string(max_ensemble_runs);
    }
    return std::nullopt;
}

// Each top-level table of the TOML text becomes a scenario: a copy of `base` with that table's
// keys read over it. Scenarios are appended to `scenarios` as they are read, so on an error those
// before the failing one are already there.
std::optional<std::string> read_compare_text(const std::string& text, const std::string& source,
                                             const Scenario& base,
                                             std::vector<EnsembleScenario>& scenarios) {
    const std::string where = excerpt(source);
    // A problem check_toml_shape finds is returned before parsing, prefixed with the source.
    if (auto problem = check_toml_shape(text)) return where + *problem;
    toml::table table;
    try {
        table = toml::parse(text, source);
    } catch (const toml::parse_error& e) {
        return where + ": not TOML (line " + std::to_string(e.source().begin.line) +
               "): " + excerpt(e.description());
    }
    // The tables in the order the file gives them.
    std::vector<std::pair<toml::source_position, std::string>> order;
    // Only tables are accepted at the top level, and each key must be a valid scenario name before
    // anything is read.
    for (const auto& [key, node] : table) {
        const std::string name(key.str());
        if (!node.is_table()) {
            return where + ": '" + excerpt(name) +
                   "' is not a table; give each scenario as [NAME] and its keys under it";
        }
        if (auto error = check_scenario_name(name)) {
            return where + ": scenario name '" + excerpt(name) + "': " + *error;
        }
        // The position in the file is recorded so that the scenarios can be put back in the file's
        // order below.
        order.push_back({node.source().begin, name});
    }
    // Sorts by line, then column, so the scenarios keep the order in which the file gives them,
    // whatever order the table iterates in.
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
        return a.first.line != b.first.line ? a.first.line < b.first.line
                                            : a.first.column < b.first.column;
    });
    // A file with no tables, only comments or whitespace, gives no scenario and is refused.
    if (order.empty()) return where + ": no scenario; give each as [NAME] and its keys under it";
    for (const auto& [position, name] : order) {
        // The one table is written back as TOML text and read through read_scenario_text, so its
        // keys are checked as a scenario file's would be and messages name it as "SOURCE [NAME]".
        std::ostringstream one;
        one << *table[name].as_table();
        // Starts from a copy of base, so keys the table does not give keep the base's values.
        EnsembleScenario s{name, base};
        if (auto error = read_scenario_text(one.str(), source + " [" + name + "]", s.scenario)) {
            return error;
        }
        scenarios.push_back(std::move(s));
    }
    return std::nullopt;
}

// Builds the JSON text of everything that decides the runs: each scenario as write_scenario writes
// it, each draw's text, a table's content hash, runs, seed and sampling. nlohmann's default object
// keeps keys sorted, so equal plans dump to equal text.
std::string plan_text(const EnsemblePlan& plan) {
    json scenarios = json::array();
    for (const EnsembleScenario& s : plan.scenarios) {
        std::ostringstream toml;
        write_scenario(s.scenario, toml);
        scenarios.push_back({{"name", s.name}, {"scenario", toml.str()}});
    }
    json vary = json::array();
    for (const VarySpec& spec : plan.vary) {
        json item = {{"draw", spec.text}};
        // A table's draws come from a file named in the draw text; hashing the file's text makes
        // the fingerprint change when the file's contents change under the same name.
        if (spec.kind == VaryKind::Table) item["table_fnv1a"] = hex64(fnv1a(spec.table_text));
        vary.push_back(item);
    }
    const json text = {{"scenarios", scenarios},
                       {"vary", vary},
                       {"runs", plan.runs},
                       {"seed", plan.seed},
                       {"sampling", sampling_names[static_cast<int>(plan.sampling)]}};
    return text.dump();
}

// Partials merge only when their fingerprints are equal, so two runs of the same plan always agree
// on this value.
std::string plan_fingerprint(const EnsemblePlan& plan) {
    return hex64(fnv1a(plan_text(plan)));
}

// Builds a partial with no runs yet: its plan text and fingerprint, and for each scenario the
// sketch lists sized for its days. Ranges are left empty, for the caller to add.
EnsemblePartial empty_partial(const EnsemblePlan& plan) {
    EnsemblePartial partial;
    partial.plan = plan_text(plan);
    partial.fingerprint = hex64(fnv1a(partial.plan));
    partial.runs = plan.runs;
    partial.seed = plan.seed;
    for (std::size_t i = 0; i < plan.scenarios.size(); ++i) {
        ScenarioPartial s;
        s.name = plan.scenarios[i].name;
        s.days = scenario_days(plan.scenarios[i].scenario);
        for (const SketchList& list : sketch_lists)
            (s.*list.member).resize(list.size(s.days, i == 0));
        partial.scenarios.push_back(std::move(s));
    }
    return partial;
}

// Adds up the lengths of the ranges; merge and read_ranges keep them disjoint, so this is the
// number of distinct runs held.
std::uint64_t EnsemblePartial::runs_covered() const {
    std::uint64_t n = 0;
    for (const auto& [first, last] : ranges) n += last - first;
    return n;
}

namespace {

// Counts add; the first run and its message are taken from whichever side has the lower run index,
// so the result does not depend on merge order. For example, {first 40, 3 runs} merged with {first
// 12, 1 run} gives first 12, its message, and 4 runs.
void merge_failures(std::map<std::string, FailureCount>& into,
                    const std::map<std::string, FailureCount>& from) {
    for (const auto& [reason, f] : from) {
        FailureCount& mine = into[reason];
        // A reason new to `into` is created by operator[] with zero runs, so it always takes
        // `from`'s first run and message.
        if (mine.runs == 0 || f.first_run < mine.first_run) {
            mine.first_run = f.first_run;
            mine.message = f.message;
        }
        mine.runs += f.runs;
    }
}

// Adds b's sketches and counts to a's; the two have the same layout.
void merge_scenario(ScenarioPartial& a, const ScenarioPartial& b) {
    for (const SketchList& list : sketch_lists) {
        std::vector<QuantileSketch>& into = a.*list.member;
        const std::vector<QuantileSketch>& from = b.*list.member;
        // Indexes `from` by `into`'s size; callers pass partials of one layout, checked by
        // same_layout in merge or built by empty_partial of the same plan.
        for (std::size_t i = 0; i < into.size(); ++i) into[i].merge(from[i]);
    }
    a.complete += b.complete;
    merge_failures(a.failed, b.failed);
}

}  // namespace

namespace {

using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// The runs [first, last) that two sorted lists of disjoint ranges both hold first, if any.
std::optional<std::pair<std::uint64_t, std::uint64_t>> shared_runs(const Ranges& a,
                                                                   const Ranges& b) {
    // Walks both lists together, always advancing the range that ends first. For a = {[0,10),
    // [20,30)} and b = {[10,20), [25,40)}, the first overlap found is [25,30).
    for (std::size_t i = 0, j = 0; i < a.size() && j < b.size();) {
        const auto [f1, l1] = a[i];
        const auto [f2, l2] = b[j];
        if (f1 < l2 && f2 < l1) return std::pair{std::max(f1, f2), std::min(l1, l2)};
        if (l1 <= l2) {
            ++i;
        } else {
            ++j;
        }
    }
    return std::nullopt;
}

// Whether the runs of b's scenarios added to a's would overflow their counts.
bool counts_overflow(const ScenarioPartial& a, const ScenarioPartial& b) {
    std::uint64_t sum = 0;
    if (__builtin_add_overflow(a.complete, b.complete, &sum)) return true;
    for (const auto& [reason, f] : b.failed) {
        const auto mine = a.failed.find(reason);
        if (mine != a.failed.end() && __builtin_add_overflow(mine->second.runs, f.runs, &sum)) {
            return true;
        }
    }
    return false;
}

// Compares name, days and the size of each sketch list; the sketches' contents are not compared.
bool same_layout(const ScenarioPartial& a, const ScenarioPartial& b) {
    if (a.name != b.name || a.days != b.days) return false;
    for (const SketchList& list : sketch_lists) {
        if ((a.*list.member).size() != (b.*list.member).size()) return false;
    }
    return true;
}

}  // namespace

// Every check runs before anything changes, so a refused merge leaves this partial as it was. The
// order is fingerprint, layout, shared runs, count overflow; then the sums, and last the ranges.
std::optional<std::string> EnsemblePartial::merge(const EnsemblePartial& other) {
    if (other.fingerprint != fingerprint) {
        return "it is of another ensemble (fingerprint " + other.fingerprint + ", not " +
               fingerprint + "): the scenarios, draws, runs, seed or sampling differ";
    }
    bool layout = other.scenarios.size() == scenarios.size();
    for (std::size_t s = 0; layout && s < scenarios.size(); ++s) {
        layout = same_layout(scenarios[s], other.scenarios[s]);
    }
    if (!layout) return std::string("its scenarios do not match its fingerprint (damaged)");
    // Runs held by both partials would be counted twice in every sketch and count.
    if (const auto twice = shared_runs(ranges, other.ranges)) {
        return "it holds runs " + std::to_string(twice->first) + " to " +
               std::to_string(twice->second - 1) + " a second time";
    }
    for (std::size_t s = 0; s < scenarios.size(); ++s) {
        if (counts_overflow(scenarios[s], other.scenarios[s])) {
            return std::string("its counts of runs added to the others' overflow (damaged)");
        }
    }
    for (std::size_t s = 0; s < scenarios.size(); ++s)
        merge_scenario(scenarios[s], other.scenarios[s]);
    // Concatenates, sorts by first run and joins ranges that touch: [0,8) and [8,16) become
    // [0,16). Ranges with a gap between them stay separate.
    ranges.insert(ranges.end(), other.ranges.begin(), other.ranges.end());
    std::sort(ranges.begin(), ranges.end());
    // Adjacent ranges become one.
    Ranges joined;
    for (const auto& r : ranges) {
        if (!joined.empty() && joined.back().second == r.first) {
            joined.back().second = r.second;
        } else {
            joined.push_back(r);
        }
    }
    ranges = std::move(joined);
    return std::nullopt;
}

namespace {

// The day values of the last few complete runs of a scenario, added to the sketches a sketch
// at a time: the values of one day and series of neighbouring runs fall into neighbouring
// buckets, so the counts stay in the cache where one run's values would visit every sketch.
constexpr std::size_t batch_runs = 32;

// Holds the day values of up to batch_runs complete runs, one column per series sketch. Only
// series sketches pass through the batch; figures are added directly.
struct Batch {
    explicit Batch(std::size_t sketches) : values(sketches * batch_runs) {}

    // Adds each sketch's column in run order, prefetching the bucket eight values ahead; with
    // filled at 0 nothing is added.
    void flush(ScenarioPartial& out) {
        for (std::size_t i = 0; i < out.series.size(); ++i) {
            const double* column = &values[i * batch_runs];
            QuantileSketch& sketch = out.series[i];
            constexpr std::size_t ahead = 8;
            // Primes the first min(8, filled) buckets, so the first adds find theirs already
            // loaded.
            for (std::size_t r = 0; r < std::min(ahead, filled); ++r) sketch.prefetch(column[r]);
            for (std::size_t r = 0; r < filled; ++r) {
                if (r + ahead < filled) sketch.prefetch(column[r + ahead]);
                sketch.add(column[r]);
            }
        }
        // Resets so the next run writes column 0 again.
        filled = 0;
    }

    std::vector<double> values;  // [sketch × batch_runs + run]
    std::size_t filled = 0;
};

// The sums of one worker's runs: its partial, and each scenario's batch of day values.
class WorkerSums {
public:
    // One batch per scenario, sized to its series sketches. mine_ refers to the worker's own
    // partial, which must outlive this object.
    explicit WorkerSums(EnsemblePartial& mine) : mine_(mine) {
        for (const ScenarioPartial& p : mine.scenarios) batches_.emplace_back(p.series.size());
    }

    // Adds run k of scenario s, made on `state` under `mode` with the figures `f`: its day
    // values and figures when it is complete (true), its failure otherwise (false). A run whose
    // day values are not all finite failed.
    bool add_run(std::size_t s, std::uint64_t k, RunResult run, const ModelState& state,
                 InterventionMode mode, double dt, const RunSummary& f) {
        ScenarioPartial& out = mine_.scenarios[s];
        Batch& b = batches_[s];
        // The rows of whole days into the batch, one column per sketch; the batch keeps them
        // only when they are all finite.
        if (run == RunResult::Complete) {
            const std::vector<int>& rows = day_rows(out.days, dt);
            bool finite = true;
            // A run's values go into column `filled` before it is known whether they are finite;
            // if the run fails, filled is not advanced, so the next run simply overwrites that
            // column.
            double* at = &b.values[b.filled];
            // Day `day`, series j, lands at values[(day × series_count + j) × batch_runs +
            // filled], which is the sketch day × series_count + j.
            for (int day = 0; day <= out.days; ++day, at += series_count * batch_runs) {
                const ResultRow& r = state.results.rows[rows[static_cast<std::size_t>(day)]];
                at[0] = r.S;
                at[batch_runs] = r.I;
                at[2 * batch_runs] = r.R;
                at[3 * batch_runs] = r.B;
                // Uses bitwise & on the booleans, so every value is checked without branching.
                finite &= std::isfinite(r.S) & std::isfinite(r.I) & std::isfinite(r.R) &
                          std::isfinite(r.B);
            }
            // A run that ended but has a value that is not finite is counted as a failure under
            // NotFinite's name.
            if (!finite) run = RunResult::NotFinite;
        }
        if (run != RunResult::Complete) {
            // Failures are keyed by the result's name. The first run and its message come from the
            // lowest run index, so any split or thread order gives the same record;
            // run_failure_reason is only asked for a new lowest.
            FailureCount& failure = out.failed[result_name(run)];
            if (failure.runs == 0 || k < failure.first_run) {
                failure.first_run = k;
                failure.message = run_failure_reason(state, mode, run);
            }
            ++failure.runs;
            return false;
        }
        ++out.complete;
        // Advances filled only for complete, finite runs; a full batch of 32 is flushed into the
        // sketches at once.
        if (++b.filled == batch_runs) b.flush(out);
        // Figure order: peak day, peak infectious, final size, days under intervention. The bands
        // pair these indices with the names in ensemble_figures.
        out.figures[0].add(f.peak_day);
        out.figures[1].add(f.peak_infectious);
        out.figures[2].add(f.final_size);
        out.figures[3].add(f.days_under_intervention);
        return true;
    }

    // The differences of complete run k of scenario s > 0 from the first scenario's run k.
    void add_differences(std::size_t s, const RunSummary& first_run, const RunSummary& f) {
        ScenarioPartial& out = mine_.scenarios[s];
        out.differences[0].add(first_run.final_size - f.final_size);
        out.differences[1].add(first_run.peak_infectious - f.peak_infectious);
        out.differences[2].add(f.peak_day - first_run.peak_day);
    }

    // Must run after a worker's last run; until then up to 31 runs are in `complete` but not in
    // the series sketches, which check_counts would refuse on reading.
    void flush() {
        for (std::size_t s = 0; s < batches_.size(); ++s) batches_[s].flush(mine_.scenarios[s]);
    }

private:
    // The row of each whole day 0..days of runs of step dt, kept for the last dt asked.
    const std::vector<int>& day_rows(int days, double dt) {
        // Recomputes when dt or the number of days changes. With dt 0.25 and 3 days the rows are
        // 0, 4, 8, 12; lround takes the nearest row when dt does not divide a day.
        if (dt != rows_dt_ || rows_.size() != static_cast<std::size_t>(days) + 1) {
            rows_.resize(static_cast<std::size_t>(days) + 1);
            for (int day = 0; day <= days; ++day) {
                rows_[static_cast<std::size_t>(day)] = static_cast<int>(std::lround(day / dt));
            }
            rows_dt_ = dt;
        }
        return rows_;
    }

    EnsemblePartial& mine_;
    std::vector<Batch> batches_;
    std::vector<int> rows_;
    double rows_dt_ = 0.0;
};

// What the workers share: the plan, the next chunk of run indices, the runs done.
struct EnsembleWork {
    static constexpr std::uint64_t chunk = 8;
    const EnsemblePlan& plan;
    DrawDesign design;
    std::uint64_t last;
    const std::atomic<bool>* stop;
    std::atomic<std::uint64_t> next;
    std::atomic<std::uint64_t> done{0};

    // A relaxed load is enough for a flag polled between run indices; a run already started still
    // finishes.
    bool stopped() const { return stop != nullptr && stop->load(std::memory_order_relaxed); }

    // Scenario s of run k with the draw u set, normalised.
    void prepare(std::size_t s, const std::vector<double>& u, Scenario& scenario) const {
        scenario = plan.scenarios[s].scenario;
        for (std::size_t d = 0; d < plan.vary.size(); ++d) plan.vary[d].apply(u[d], scenario);
        normalise(scenario);
    }
};

// Every scenario of run k, one after the other, with run_scenario.
void run_one_by_one(EnsembleWork& work, EnsemblePartial& mine) {
    const EnsemblePlan& plan = work.plan;
    auto state = std::make_unique<ModelState>();  // one model per thread, reused
    SummarySink summary;
    DesignPoints points(work.design);
    std::vector<double> u(plan.vary.size());
    std::vector<RunSummary> figures(plan.scenarios.size());
    std::vector<bool> complete(plan.scenarios.size());
    WorkerSums sums(mine);
    Scenario scenario;
    for (;;) {
        if (work.stopped()) break;
        // fetch_add can pass `last`; a chunk starting at or past it ends this worker.
        const std::uint64_t from = work.next.fetch_add(EnsembleWork::chunk);
        if (from >= work.last) break;
        for (std::uint64_t k = from; k < std::min(from + EnsembleWork::chunk, work.last); ++k) {
            points.point(k, u);
            for (std::size_t s = 0; s < plan.scenarios.size(); ++s) {
                work.prepare(s, u, scenario);
                const RunResult run = run_scenario(scenario, *state, {&summary});
                // complete[0] is set in the s = 0 pass of the same index, before any s > 0 reads
                // it, so it always belongs to the current run.
                complete[s] = sums.add_run(s, k, run, *state, scenario.mode, scenario.params.dt,
                                           summary.summary());
                if (!complete[s]) continue;
                // Kept so that later scenarios of this index can take their differences from
                // scenario 0's figures.
                figures[s] = summary.summary();
                if (s > 0 && complete[0]) sums.add_differences(s, figures[0], figures[s]);
            }
            // Counts run indices, not scenario runs, so progress reaches `runs` when the range is
            // done.
            work.done.fetch_add(1, std::memory_order_relaxed);
        }
    }
    sums.flush();
}

// The runs of every scenario, batch_lanes at a time through the engine, a kernel built once
// for the scenarios of a run that share it. A run index's differences are added once all its
// scenarios have ended, whatever their order.
class BatchedRuns final : public BatchSource {
public:
    // Each lane gets its own model state, summary and job record; scenarios_ is the number of
    // scenarios each run index runs.
    BatchedRuns(EnsembleWork& work, EnsemblePartial& mine)
        : work_(work),
          scenarios_(work.plan.scenarios.size()),
          points_(work.design),
          u_(work.plan.vary.size()),
          sums_(mine) {
        for (int l = 0; l < batch_lanes; ++l) {
            // Default-initialised: the result rows are written before they are read, and a
            // page no run reaches is never touched.
            lanes_[l].state.reset(new ModelState);
        }
    }

    // The kernel cache lives for this worker's runs; run_batch asks next for jobs and reports each
    // end through done, then the last batch of day values is flushed.
    void run() {
        KernelCache cache;
        run_batch(*this, &cache);
        sums_.flush();
    }

    bool next(BatchJob& job) override {
        // s_ equals scenarios_ once every scenario of k_ has been handed out, and also at the
        // start, with chunk_end_ at 0, so the first call takes a chunk.
        if (s_ == scenarios_) {
            // Stop is checked only between run indices, so every scenario of an index already
            // begun is handed out and its pending entry can finish.
            if (work_.stopped()) return false;
            // k_ + 1 reaching chunk_end_ means k_ was the chunk's last index, so a new chunk is
            // taken from the shared counter.
            if (k_ + 1 >= chunk_end_) {
                const std::uint64_t from = work_.next.fetch_add(EnsembleWork::chunk);
                if (from >= work_.last) return false;
                k_ = from;
                chunk_end_ = std::min(from + EnsembleWork::chunk, work_.last);
            } else {
                ++k_;
            }
            points_.point(k_, u_);
            s_ = 0;
            // The entry for this index collects its scenarios' figures until `left` reaches zero
            // in done.
            Pending& p = pending_[k_];
            p.figures.resize(scenarios_);
            p.complete.assign(scenarios_, 0);
            p.left = scenarios_;
        }
        int l = 0;
        while (lanes_[l].busy) ++l;  // run_batch asks only when a lane is free
        Lane& lane = lanes_[l];
        work_.prepare(s_, u_, scenario_);
        lane.busy = true;
        lane.k = k_;
        lane.s = s_++;
        lane.mode = scenario_.mode;
        lane.dt = scenario_.params.dt;
        // The lane's index is the job's tag, which done uses to find the lane. Lane state and
        // summary are reused, so `busy` keeps a lane from taking a second job before its first
        // ends.
        job = scenario_job(scenario_, *lane.state, &lane.summary, static_cast<std::uint64_t>(l));
        return true;
    }

    // Jobs may end in any order; each ending is added at once, and an index's differences wait
    // until all its scenarios have ended.
    void done(const BatchJob& job, RunResult result) override {
        Lane& lane = lanes_[job.tag];
        lane.busy = false;
        const auto it = pending_.find(lane.k);
        Pending& p = it->second;
        if (sums_.add_run(lane.s, lane.k, result, *lane.state, lane.mode, lane.dt,
                          lane.summary.summary())) {
            p.complete[lane.s] = 1;
            p.figures[lane.s] = lane.summary.summary();
        }
        // Counts down one per ended scenario; only the last to end adds differences and removes
        // the entry.
        if (--p.left > 0) return;
        for (std::size_t s = 1; s < scenarios_; ++s) {
            if (p.complete[s] && p.complete[0])
                sums_.add_differences(s, p.figures[0], p.figures[s]);
        }
        pending_.erase(it);
        work_.done.fetch_add(1, std::memory_order_relaxed);
    }

private:
    // k, s, mode and dt are kept per lane because scenario_ is overwritten by the next job before
    // this one ends.
    struct Lane {
        std::unique_ptr<ModelState> state;
        SummarySink summary;
        bool busy = false;
        std::uint64_t k = 0;
        std::size_t s = 0;
        InterventionMode mode = InterventionMode::None;
        double dt = 0.0;
    };
    // A run index whose scenarios have not all ended.
    struct Pending {
        std::vector<RunSummary> figures;
        std::vector<char> complete;
        std::size_t left = 0;
    };
    EnsembleWork& work_;
    const std::size_t scenarios_;
    DesignPoints points_;
    std::vector<double> u_;
    WorkerSums sums_;
    Lane lanes_[batch_lanes];
    // A std::map keeps references to its entries valid while other indices are inserted and
    // erased.
    std::map<std::uint64_t, Pending> pending_;
    std::uint64_t k_ = 0;
    std::uint64_t chunk_end_ = 0;
    // scenarios_ is declared before s_, so it is already set when s_ is initialised from it.
    std::size_t s_ = scenarios_;  // the next scenario of run k_
    Scenario scenario_;
};

}  // namespace

// Clamps the range into 0..plan.runs (last first, then first to last), so first 10, last 5 becomes
// the empty range [5,5). The range is recorded even when empty. Workers number clamp(threads, 1,
// runs): 8 threads and 3 runs give 3 workers, 0 threads give 1.
EnsemblePartial run_ensemble_range(
    const EnsemblePlan& plan, std::uint64_t first, std::uint64_t last, int threads,
    const std::function<void(std::uint64_t, std::uint64_t)>& progress,
    const std::atomic<bool>* stop, bool batched) {
    EnsemblePartial result = empty_partial(plan);
    last = std::min(last, plan.runs);
    first = std::min(first, last);
    result.ranges.push_back({first, last});
    const std::uint64_t runs = last - first;
    if (runs == 0) return result;
    const int workers =
        static_cast<int>(std::clamp<std::uint64_t>(static_cast<std::uint64_t>(threads), 1, runs));
    // The design is built on the whole ensemble's runs, not this range's, so run k's point does
    // not depend on how the runs are split.
    EnsembleWork work{
        plan, {plan.sampling, plan.seed, plan.runs, plan.vary.size()}, last, stop, first};

    std::mutex mutex;
    std::condition_variable finished_one;
    int finished = 0;
    // Each worker fills its own copy of the empty result, so sums need no locking. Only scenarios
    // are merged back, so the result keeps its single range.
    std::vector<EnsemblePartial> partials(static_cast<std::size_t>(workers), result);

    auto worker = [&](EnsemblePartial& mine) {
        if (batched) {
            BatchedRuns(work, mine).run();
        } else {
            run_one_by_one(work, mine);
        }
        // Counted under the mutex, so the waiting thread cannot miss the notification between its
        // check and its wait.
        std::lock_guard lock(mutex);
        ++finished;
        finished_one.notify_all();
    };

    std::vector<std::thread> pool;
    for (int t = 0; t < workers; ++t) {
        pool.emplace_back(worker, std::ref(partials[static_cast<std::size_t>(t)]));
    }
    {
        std::unique_lock lock(mutex);
        while (finished < workers) {
            // The 100 ms timeout wakes the waiting thread to report progress even when no worker
            // has finished.
            finished_one.wait_for(lock, std::chrono::milliseconds(100));
            if (progress && finished < workers) {
                // The callback runs unlocked, so a finishing worker is not held up by it.
                lock.unlock();
                progress(work.done.load(), runs);
                lock.lock();
            }
        }
    }
    for (std::thread& t : pool) t.join();
    // One last report after all threads have joined, with the final count.
    if (progress) progress(work.done.load(), runs);
    // Integer counts add exactly, so the order of this merge does not matter.
    for (const EnsemblePartial& p : partials) {
        for (std::size_t s = 0; s < result.scenarios.size(); ++s) {
            merge_scenario(result.scenarios[s], p.scenarios[s]);
        }
    }
    return result;
}

namespace {

// The binary form's first line: this text, the version and a line feed.
constexpr std::string_view binary_partial_start = "kiv-ensemble-partial ";
// The JSON form, which earlier versions wrote, has this version.
constexpr int json_partial_version = 1;

// One object per failure reason, keyed by its name.
json failures_json(const std::map<std::string, FailureCount>& failed) {
    json out = json::object();
    for (const auto& [reason, f] : failed) {
        out[reason] = {{"runs", f.runs}, {"first_run", f.first_run}, {"message", f.message}};
    }
    return out;
}

// Everything but the sketches.
json partial_header(const EnsemblePartial& partial) {
    json scenarios = json::array();
    for (const ScenarioPartial& s : partial.scenarios) {
        scenarios.push_back({{"name", s.name},
                             {"days", s.days},
                             {"complete", s.complete},
                             {"failed", failures_json(s.failed)}});
    }
    json ranges = json::array();
    for (const auto& [first, last] : partial.ranges) ranges.push_back({first, last});
    return {{"fingerprint", partial.fingerprint},
            {"plan", partial.plan},
            {"runs", partial.runs},
            {"seed", partial.seed},
            {"ranges", ranges},
            {"scenarios", scenarios}};
}

// Little-endian: the lowest byte goes first, the order parse_binary_partial reads the check sum
// in.
void append_u64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// A refusal of a partial: "SOURCE: the partial summary is damaged at FIELD" for what cannot be
// read, "SOURCE: the partial summary contradicts itself: WHAT" for what can but disagrees.
struct Refusal {
    std::string source;  // excerpt of the name

    std::string damaged(const std::string& field) const {
        return source + ": the partial summary is damaged at " + field;
    }
    std::string contradiction(const std::string& what) const {
        return source + ": the partial summary contradicts itself: " + what;
    }
};

// The field `key` of a JSON object, null when it has none.
const json& field(const json& object, const char* key) {
    static const json none;
    const auto it = object.find(key);
    return it == object.end() ? none : *it;
}

// A whole number from 0 to `highest`, written as one (not 1e3, not 1.0); nothing otherwise.
std::optional<std::uint64_t> whole_number(const json& value, std::uint64_t highest) {
    if (!value.is_number_unsigned() || value.get<std::uint64_t>() > highest) return std::nullopt;
    return value.get<std::uint64_t>();
}

// Whether `name` is the name of a reason a run fails for.
bool failure_reason(const std::string& name) {
    // Tries each RunResult after Complete in turn and stops at the first whose name is "failed";
    // only the names before it count as reasons.
    for (int r = static_cast<int>(RunResult::Complete) + 1;; ++r) {
        const std::string known = result_name(static_cast<RunResult>(r));
        if (known == "failed") return false;  // past the last reason
        if (known == name) return true;
    }
}

// What the header repeats of the plan its fingerprint is of: the runs, the seed and the names
// of the scenarios must be the plan's.
std::optional<std::string> check_against_plan(const EnsemblePartial& partial,
                                              const Refusal& refuse) {
    // Parsed without throwing: text that is not JSON is discarded, so it is not an object and is
    // reported as damaged.
    const json plan = json::parse(partial.plan, nullptr, false);
    if (!plan.is_object() || !field(plan, "scenarios").is_array()) {
        return refuse.damaged("\"plan\"");
    }
    // Compared as JSON values, so the plan's runs and seed must be the same whole numbers as the
    // header's.
    if (field(plan, "runs") != json(partial.runs) || field(plan, "seed") != json(partial.seed)) {
        return refuse.contradiction("its runs " + std::to_string(partial.runs) + " and seed " +
                                    std::to_string(partial.seed) + " are not its plan's");
    }
    const json& names = field(plan, "scenarios");
    bool same = names.size() == partial.scenarios.size();
    for (std::size_t i = 0; same && i < names.size(); ++i) {
        same = names[i].is_object() && field(names[i], "name") == partial.scenarios[i].name;
    }
    if (!same) return refuse.contradiction("its scenarios are not its plan's");
    return std::nullopt;
}

// [[first, last], …]: sorted, disjoint, within the runs of the ensemble.
bool read_ranges(const json& in, std::uint64_t runs, EnsemblePartial& partial) {
    // Ranges are [first, last] pairs within 0..runs with first ≤ last, so an empty [5,5] is
    // accepted. Sorting before the check lets [[8,16],[0,8]] pass, while [[0,10],[5,12]] is
    // refused as overlapping.
    if (!in.is_array()) return false;
    for (const json& r : in) {
        if (!r.is_array() || r.size() != 2) return false;
        const auto first = whole_number(r[0], runs), last = whole_number(r[1], runs);
        if (!first || !last || *first > *last) return false;
        partial.ranges.push_back({*first, *last});
    }
    std::sort(partial.ranges.begin(), partial.ranges.end());
    for (std::size_t i = 1; i < partial.ranges.size(); ++i) {
        if (partial.ranges[i].first < partial.ranges[i - 1].second) return false;
    }
    return true;
}

// {"REASON": {"runs", "first_run", "message"}, …}: reasons a run fails for, at least one run
// each, the first a run of the ensemble, the message one printable line.
bool read_failures(const json& in, std::uint64_t runs, std::map<std::string, FailureCount>& out) {
    // A reason must be a known failure name; its runs are 1..runs and its first run 0..runs−1.
    // runs is at least 1 by now, so runs − 1 cannot wrap. A message passes only when escaping it
    // changes nothing.
    if (!in.is_object()) return false;
    for (const auto& [reason, f] : in.items()) {
        if (!failure_reason(reason) || !f.is_object()) return false;
        const auto count = whole_number(field(f, "runs"), runs);
        const auto first = whole_number(field(f, "first_run"), runs - 1);
        const json& message = field(f, "message");
        if (!count || *count == 0 || !first || !message.is_string() ||
            escaped(message.get<std::string>()) != message.get<std::string>()) {
            return false;
        }
        out[reason] = {*count, *first, message.get<std::string>()};
    }
    return true;
}

// {"name", "days", "complete", "failed"} of scenario `index` (from 0). The field that is wrong
// otherwise.
std::optional<std::string> read_scenario_header(const json& in, std::size_t index,
                                                std::uint64_t runs, ScenarioPartial& out) {
    // Messages number scenarios from 1; days may be at most 10000.
    const std::string where = " of scenario " + std::to_string(index + 1);
    if (!in.is_object()) return "scenario " + std::to_string(index + 1);
    const json& name = field(in, "name");
    if (!name.is_string() || check_scenario_name(name.get<std::string>())) {
        return "\"name\"" + where;
    }
    out.name = name.get<std::string>();
    const auto days = whole_number(field(in, "days"), 10000);
    if (!days) return "\"days\"" + where;
    out.days = static_cast<int>(*days);
    const auto complete = whole_number(field(in, "complete"), runs);
    if (!complete) return "\"complete\"" + where;
    out.complete = *complete;
    if (!read_failures(field(in, "failed"), runs, out.failed)) return "\"failed\"" + where;
    return std::nullopt;
}

// Everything but the sketches, checked against itself and its plan.
std::optional<std::string> read_header(const json& in, const Refusal& refuse,
                                       EnsemblePartial& partial) {
    for (const char* key : {"fingerprint", "plan"}) {
        if (!field(in, key).is_string()) return refuse.damaged("\"" + std::string(key) + "\"");
    }
    partial.fingerprint = field(in, "fingerprint").get<std::string>();
    partial.plan = field(in, "plan").get<std::string>();
    // The fingerprint is recomputed from the plan text, so a changed plan or a changed fingerprint
    // is refused as damaged.
    if (hex64(fnv1a(partial.plan)) != partial.fingerprint) return refuse.damaged("\"fingerprint\"");
    const auto runs = whole_number(field(in, "runs"), max_ensemble_runs);
    if (!runs || *runs == 0) return refuse.damaged("\"runs\"");
    partial.runs = *runs;
    // Any 64-bit value is a valid seed.
    const auto seed = whole_number(field(in, "seed"), UINT64_MAX);
    if (!seed) return refuse.damaged("\"seed\"");
    partial.seed = *seed;
    if (!read_ranges(field(in, "ranges"), partial.runs, partial)) {
        return refuse.damaged("\"ranges\"");
    }
    const json& scenarios = field(in, "scenarios");
    if (!scenarios.is_array() || scenarios.empty()) return refuse.damaged("\"scenarios\"");
    for (std::size_t i = 0; i < scenarios.size(); ++i) {
        ScenarioPartial s;
        if (auto wrong = read_scenario_header(scenarios[i], i, partial.runs, s)) {
            return refuse.damaged(*wrong);
        }
        partial.scenarios.push_back(std::move(s));
    }
    // The header is checked against its own plan only after every field has been read.
    return check_against_plan(partial, refuse);
}

// Whether each of scenario s's failures is a run of the ranges and its runs, complete or failed,
// are the `covered` runs of the ranges.
bool runs_agree(const EnsemblePartial& partial, const ScenarioPartial& s, std::uint64_t covered) {
    // Adds complete runs and each reason's failures, refusing on overflow; each reason's first run
    // must fall in a range. With ranges [0,8) and [16,24), 16 runs are covered, so 14 complete and
    // 2 failed agree.
    std::uint64_t runs = s.complete;
    for (const auto& [reason, f] : s.failed) {
        if (__builtin_add_overflow(runs, f.runs, &runs)) return false;
        const bool in_ranges = std::any_of(
            partial.ranges.begin(), partial.ranges.end(),
            [&f](const auto& r) { return r.first <= f.first_run && f.first_run < r.second; });
        if (!in_ranges) return false;
    }
    return runs == covered;
}

// The counts agree with the ranges: each scenario's runs, complete or failed, are the runs of
// the ranges, its failures among them, and its sketches hold a value per complete run (or per
// pair of complete runs with the first scenario).
std::optional<std::string> check_counts(const EnsemblePartial& partial, const Refusal& refuse) {
    const std::uint64_t covered = partial.runs_covered();
    for (const ScenarioPartial& s : partial.scenarios) {
        if (!runs_agree(partial, s, covered)) {
            return refuse.contradiction("the complete and failed runs of scenario " + s.name +
                                        " are not the " + std::to_string(covered) +
                                        " runs of its ranges");
        }
        // A difference needs run k complete in both this scenario and the first, so its count can
        // be at most the smaller complete count; the exact number is not known from the counts
        // alone.
        const std::uint64_t pairs = std::min(s.complete, partial.scenarios.front().complete);
        for (const SketchList& list : sketch_lists) {
            for (const QuantileSketch& sketch : s.*list.member) {
                // Series and figure sketches must hold exactly one value per complete run;
                // difference sketches only as many as `pairs` allows.
                if (list.one_per_complete_run ? sketch.count() != s.complete
                                              : sketch.count() > pairs) {
                    return refuse.contradiction("the " + std::string(list.key) + " of scenario " +
                                                s.name + " do not hold a value per complete run");
                }
            }
        }
    }
    return std::nullopt;
}

// Reads the sketches of list `list` of a scenario into `into`, `count` of them: from the JSON
// form's scenario object or from the binary form's bytes. False when they are not there or
// damaged.
using ReadSketches = std::function<bool(const json& scenario, const SketchList& list,
                                        std::size_t count, std::vector<QuantileSketch>& into)>;

// A partial of either form: its header, then scenario by scenario its sketches, then the counts
// checked against the ranges.
std::optional<std::string> read_partial(const json& in, const Refusal& refuse,
                                        EnsemblePartial& partial,
                                        const ReadSketches& read_sketches) {
    // The header comes first because the number of sketches in each list depends on its scenario's
    // days and index.
    if (auto error = read_header(in, refuse, partial)) return error;
    for (std::size_t i = 0; i < partial.scenarios.size(); ++i) {
        ScenarioPartial& s = partial.scenarios[i];
        for (const SketchList& list : sketch_lists) {
            // The scenario object exists, since read_header found one for each scenario; the
            // binary reader ignores it and reads from its bytes.
            if (!read_sketches(field(in, "scenarios")[i], list, list.size(s.days, i == 0),
                               s.*list.member)) {
                return refuse.damaged("the " + std::string(list.key) + " of scenario " +
                                      std::to_string(i + 1));
            }
        }
    }
    return check_counts(partial, refuse);
}

std::optional<std::string> another_version(const Refusal& refuse) {
    // Names both versions this program reads: the JSON form's and the binary form's.
    return refuse.source + ": a partial summary of another version; this program reads versions " +
           std::to_string(json_partial_version) + " and " + std::to_string(partial_format_version);
}

std::optional<std::string> parse_binary_partial(const std::string& text, const Refusal& refuse,
                                                EnsemblePartial& partial) {
    // Layout: the start text and version, a line feed, a varint header length, the header JSON,
    // the sketches in sketch_lists order scenario by scenario, then 8 bytes of FNV-1a over all
    // that came before.
    const std::size_t line_end = text.find('\n');
    // The caller has already matched the start text; this compares only what lies between it and
    // the line feed with the version number.
    if (line_end == std::string::npos ||
        text.compare(binary_partial_start.size(), line_end - binary_partial_start.size(),
                     std::to_string(partial_format_version)) != 0) {
        return another_version(refuse);
    }
    const std::string damaged = refuse.source + ": the partial summary is damaged";
    // At least the 8 check-sum bytes must follow the first line.
    if (text.size() < line_end + 1 + 8) return damaged + " (cut short)";
    const std::size_t body_end = text.size() - 8;
    std::uint64_t check = 0;
    for (int i = 0; i < 8; ++i) {
        check |= static_cast<std::uint64_t>(static_cast<unsigned char>(text[body_end + i]))
                 << (8 * i);
    }
    // The sum covers every byte before it, the first line and the header included.
    if (check != fnv1a(std::string_view(text).substr(0, body_end))) {
        return damaged + " (its check sum does not match)";
    }
    const auto* at = reinterpret_cast<const unsigned char*>(text.data()) + line_end + 1;
    const auto* end = reinterpret_cast<const unsigned char*>(text.data()) + body_end;
    std::uint64_t header_size = 0;
    // The header length is checked against the bytes left before parsing, so parsing never reads
    // past the body.
    if (!read_varint(at, end, header_size) || header_size > static_cast<std::uint64_t>(end - at)) {
        return damaged + " (cut short)";
    }
    const json header = json::parse(at, at + header_size, nullptr, false);
    at += header_size;
    if (header.is_discarded() || !header.is_object()) return damaged + " at its header";
    // One sketch after the other, each taking bytes: nothing is set aside for sketches that
    // are not there.
    auto read_sketches = [&](const json&, const SketchList&, std::size_t count,
                             std::vector<QuantileSketch>& into) {
        into.clear();
        for (std::size_t i = 0; i < count; ++i) {
            if (!into.emplace_back().read_binary(at, end)) return false;
        }
        return true;
    };
    if (auto error = read_partial(header, refuse, partial, read_sketches)) return error;
    // Every byte before the check sum must belong to a sketch.
    if (at != end) return damaged + " (bytes after its last sketch)";
    return std::nullopt;
}

std::optional<std::string> parse_json_partial(const std::string& text, const Refusal& refuse,
                                              EnsemblePartial& partial) {
    // A text that starts with neither the binary form's start nor a JSON object is refused as
    // neither form.
    const json in = json::parse(text, nullptr, false);
    if (in.is_discarded() || !in.is_object()) {
        return refuse.source +
               ": not a partial summary of an ensemble (neither its binary form nor JSON)";
    }
    if (field(in, "format") != partial_format_name) {
        return refuse.source + ": not a partial summary of an ensemble (format is not " +
               partial_format_name + ")";
    }
    if (field(in, "version") != json(json_partial_version)) return another_version(refuse);
    // In this form each list sits under its key in the scenario object, one JSON item per sketch,
    // and must have exactly `count` items.
    auto read_sketches = [](const json& s, const SketchList& list, std::size_t count,
                            std::vector<QuantileSketch>& into) {
        const json& items = field(s, list.key);
        if (!items.is_array() || items.size() != count) return false;
        into.resize(count);
        for (std::size_t i = 0; i < count; ++i) {
            if (!into[i].from_json(items[i])) return false;
        }
        return true;
    };
    return read_partial(in, refuse, partial, read_sketches);
}

}  // namespace

// Always writes the binary form at partial_format_version; the check sum appended last covers
// everything written before it.
std::string serialise_partial(const EnsemblePartial& partial) {
    std::string out(binary_partial_start);
    out += std::to_string(partial_format_version);
    out += '\n';
    const std::string header = partial_header(partial).dump();
    append_varint(out, header.size());
    out += header;
    for (const ScenarioPartial& s : partial.scenarios) {
        for (const SketchList& list : sketch_lists) {
            for (const QuantileSketch& sketch : s.*list.member) sketch.append_binary(out);
        }
    }
    // The sum is taken over the whole output so far and appended as 8 little-endian bytes,
    // matching what parse_binary_partial checks.
    append_u64(out, fnv1a(out));
    return out;
}

std::optional<std::string> parse_partial(const std::string& text, const std::string& source,
                                         EnsemblePartial& partial) {
    // Cleared first, so nothing left over from the caller's partial mixes with what is read.
    partial = EnsemblePartial{};
    const Refusal refuse{excerpt(source)};
    // The form is picked by the start text: binary when the text begins with it, JSON otherwise.
    std::optional<std::string> error = text.starts_with(binary_partial_start)
                                           ? parse_binary_partial(text, refuse, partial)
                                           : parse_json_partial(text, refuse, partial);
    // On any error the partial is cleared again, so a caller never holds a half-read one.
    if (error) partial = EnsemblePartial{};
    return error;
}

EnsembleBands ensemble_bands(const EnsemblePartial& partial,
                             const std::vector<Quantile>& quantiles) {
    EnsembleBands bands;
    bands.quantiles = quantiles;
    bands.fingerprint = partial.fingerprint;
    bands.runs = partial.runs;
    bands.runs_covered = partial.runs_covered();
    bands.seed = partial.seed;
    // One value per requested quantile, read from the sketch with each quantile's parts.
    auto values = [&](const QuantileSketch& sketch) {
        std::vector<double> v;
        for (const Quantile& q : quantiles) v.push_back(sketch.quantile(q.parts));
        return v;
    };
    for (const ScenarioPartial& s : partial.scenarios) {
        ScenarioBands out;
        out.name = s.name;
        out.days = s.days;
        out.complete = s.complete;
        out.failed = s.failed;
        out.series.resize(series_count);
        // Turns the day-major sketch layout [day × series_count + k] into
        // out.series[k][day][quantile].
        for (std::size_t k = 0; k < series_count; ++k) {
            for (int day = 0; day <= s.days; ++day) {
                out.series[k].push_back(
                    values(s.series[static_cast<std::size_t>(day) * series_count + k]));
            }
        }
        // Each figure band carries its sketch's count as n, so a reader can see how many runs a
        // band rests on.
        for (std::size_t i = 0; i < s.figures.size(); ++i) {
            out.figures.push_back(
                {ensemble_figures[i], s.figures[i].count(), values(s.figures[i])});
        }
        for (std::size_t i = 0; i < s.differences.size(); ++i) {
            out.differences.push_back(
                {ensemble_differences[i], s.differences[i].count(), values(s.differences[i])});
        }
        bands.scenarios.push_back(std::move(out));
    }
    return bands;
}

namespace {

// A band value for a table: its shortest exact form, or nothing when there is none.
void append_value(std::string& out, double v) {
    out += ',';
    if (std::isfinite(v)) out += shortest(v);
}

// One column per quantile label, after the leading columns each table names itself.
std::string quantile_header(const EnsembleBands& bands) {
    std::string header;
    for (const Quantile& q : bands.quantiles) header += "," + q.label;
    return header + "\n";
}

// JSON has no NaN or infinity, so those are written as null.
json number_or_null(double v) {
    return std::isfinite(v) ? json(v) : json(nullptr);
}

}  // namespace

// Rows run by scenario, then series, then day, with one column per quantile.
std::string bands_csv(const EnsembleBands& bands) {
    std::string out = "day,series,scenario" + quantile_header(bands);
    for (const ScenarioBands& s : bands.scenarios) {
        for (std::size_t k = 0; k < series_count; ++k) {
            for (int day = 0; day <= s.days; ++day) {
                out += std::to_string(day);
                out += ',';
                out += ensemble_series[k];
                out += ',';
                out += s.name;
                for (double v : s.series[k][static_cast<std::size_t>(day)]) append_value(out, v);
                out += '\n';
            }
        }
    }
    return out;
}

// All scenarios' figures come first, then all differences; the first scenario's difference list is
// empty, so it adds no difference rows.
std::string figures_csv(const EnsembleBands& bands) {
    std::string out = "figure,scenario,n" + quantile_header(bands);
    for (const bool differences : {false, true}) {
        for (const ScenarioBands& s : bands.scenarios) {
            for (const FigureBand& f : differences ? s.differences : s.figures) {
                out += f.name + "," + s.name + "," + std::to_string(f.n);
                for (double v : f.values) append_value(out, v);
                out += '\n';
            }
        }
    }
    return out;
}

std::string bands_json(const EnsembleBands& bands) {
    json quantiles = json::array();
    for (const Quantile& q : bands.quantiles) quantiles.push_back(q.label);
    // Each figure becomes an object holding n and one value per quantile label, in the order of
    // bands.quantiles.
    auto figure_object = [&](const std::vector<FigureBand>& list) {
        json out = json::object();
        for (const FigureBand& f : list) {
            json item = {{"n", f.n}};
            for (std::size_t q = 0; q < f.values.size(); ++q) {
                item[bands.quantiles[q].label] = number_or_null(f.values[q]);
            }
            out[f.name] = item;
        }
        return out;
    };
    json scenarios = json::array();
    for (const ScenarioBands& s : bands.scenarios) {
        json failed = json::object();
        for (const auto& [reason, f] : s.failed) {
            failed[reason] = {{"runs", f.runs}, {"first_run", f.first_run}, {"message", f.message}};
        }
        json series = json::object();
        for (std::size_t k = 0; k < series_count; ++k) {
            json item = json::object();
            for (std::size_t q = 0; q < bands.quantiles.size(); ++q) {
                json column = json::array();
                // Each quantile label maps to an array over days 0..days of that series.
                for (const auto& day : s.series[k]) column.push_back(number_or_null(day[q]));
                item[bands.quantiles[q].label] = column;
            }
            series[ensemble_series[k]] = item;
        }
        json scenario = {{"name", s.name},         {"days", s.days},
                         {"complete", s.complete}, {"failed", failed},
                         {"series", series},       {"figures", figure_object(s.figures)}};
        // Only scenarios with differences get them, along with the name of the first scenario they
        // are taken from.
        if (!s.differences.empty()) {
            scenario["differences_from"] = bands.scenarios.front().name;
            scenario["differences"] = figure_object(s.differences);
        }
        scenarios.push_back(scenario);
    }
    const json out = {{"schema_version", 1},
                      {"fingerprint", bands.fingerprint},
                      {"runs", bands.runs},
                      {"runs_covered", bands.runs_covered},
                      {"seed", bands.seed},
                      {"quantiles", quantiles},
                      {"relative_accuracy", sketch_relative_accuracy},
                      {"scenarios", scenarios}};
    return out.dump(2) + "\n";
}

std::string bands_text(const EnsembleBands& bands) {
    // Opens with the runs covered out of the ensemble's runs and the seed, then one line per
    // scenario and one per failure reason.
    std::string out = "runs " + std::to_string(bands.runs_covered) + " of " +
                      std::to_string(bands.runs) + ", seed " + std::to_string(bands.seed) + "\n";
    for (const ScenarioBands& s : bands.scenarios) {
        std::uint64_t failed = 0;
        for (const auto& [reason, f] : s.failed) failed += f.runs;
        out += "scenario " + s.name + ": " + std::to_string(s.complete) + " runs complete, " +
               std::to_string(failed) + " failed\n";
        for (const auto& [reason, f] : s.failed) {
            out += "  " + reason + ": " + std::to_string(f.runs) + " runs, the first is run " +
                   std::to_string(f.first_run) + ": " + f.message + "\n";
        }
    }
    std::string header = "figure                   scenario      ";
    for (const Quantile& q : bands.quantiles) {
        std::string label = q.label;
        // Labels are right-aligned in 11 characters; a label of 11 or more gets no space before
        // it.
        header += std::string(label.size() < 11 ? 11 - label.size() : 0, ' ') + label;
    }
    out += header + "\n";
    for (const bool differences : {false, true}) {
        for (const ScenarioBands& s : bands.scenarios) {
            for (const FigureBand& f : differences ? s.differences : s.figures) {
                std::string line = f.name;
                // Pads the figure name to 25 characters and, below, the scenario to 39; a longer
                // name still gets one space after it.
                line.resize(std::max<std::size_t>(line.size() + 1, 25), ' ');
                line += s.name;
                line.resize(std::max<std::size_t>(line.size() + 1, 39), ' ');
                for (double v : f.values) {
                    // Six significant digits; a value that is not finite shows as "-". Numbers are
                    // right-aligned in 11 characters, and one of 11 or more gets one space.
                    const std::string number = std::isfinite(v) ? format("%.6g", {v}) : "-";
                    line += std::string(number.size() < 11 ? 11 - number.size() : 1, ' ') + number;
                }
                out += line + "\n";
            }
        }
    }
    return out;
}

}  // namespace kiv::analysis
