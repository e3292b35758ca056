// The engine's bits: the fingerprinted runs as first released, and runs made in batches, which
// must be the runs made alone, byte for byte, whatever runs share the batch.
#include "engine/batch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/distributions.h"
#include "engine_runs.h"
#include "support/case_name.h"
#include "support/log_file.h"

namespace kiv {
namespace {

using kiv::testing::EngineRun;

class EngineSameBits : public ::testing::TestWithParam<EngineRun> {};

// The log and every double of the results table keep the bits the engine first gave them; a
// build without SSE2 (KIV_SCALAR) must give them too.
TEST_P(EngineSameBits, As_the_first_release) {
    kiv::testing::TempDir dir;
    auto state = std::make_unique<ModelState>();
    kiv::testing::prepare(GetParam(), *state);
    RunLog log = run_log_to_file(dir.file("run.dat"));
    ASSERT_EQ(run_simulation(*state, GetParam().mode, &log), RunResult::Complete);
    EXPECT_EQ(kiv::testing::fingerprint(kiv::testing::read_file(dir.file("run.dat"))),
              GetParam().log);
    EXPECT_EQ(kiv::testing::results_fingerprint(*state), GetParam().results);
}

INSTANTIATE_TEST_SUITE_P(Runs, EngineSameBits,
                         ::testing::ValuesIn(kiv::testing::fingerprinted_runs()),
                         kiv::testing::case_name);

// Every call a run makes to a sink, with the bits of every number it hands over.
class RecordingSink final : public RunSink {
public:
    bool begin(const ModelState& state, InterventionMode mode, const RunSetup& setup) override {
        add("begin", &mode, sizeof mode);
        add("params", &state.params, sizeof state.params);
        add("n", &setup.n, sizeof setup.n);
        add("truncated", &setup.kernel_truncated, sizeof setup.kernel_truncated);
        add("kernel", setup.kernel, sizeof(double) * (setup.n + 1));
        add("survival", setup.survival, sizeof(double) * (setup.n + 1));
        add("infected", setup.infected_by_age, sizeof(double) * (setup.n + 1));
        return true;
    }
    void step(const StepReport& r) override {
        add("step", &r.j, sizeof r.j);
        const double values[] = {r.t, r.beta_eff, r.B, r.S, r.I, r.R};
        add("", values, sizeof values);
        add("", &r.on_flag, sizeof r.on_flag);
    }
    void end(RunResult result, bool begun) override {
        add("end", &result, sizeof result);
        add("", &begun, sizeof begun);
    }
    std::string text;

private:
    void add(const char* what, const void* data, std::size_t size) {
        text += what;
        text.append(static_cast<const char*>(data), size);
    }
};

// What a run leaves: its result, its log, its sink calls, its state.
struct Outcome {
    RunResult result = RunResult::Complete;
    bool log_exists = false;
    std::string log;
    std::string calls;
    std::string derived;  // the bits of the derived values (curve colours aside)
    std::string rows;     // the bits of rows 0..n_steps
    double sd = 0.0;      // the s.d. the kernel leaves in the parameters
};

// A run of the table below: a fingerprinted run, or one that ends early, fails or is short.
struct BatchCase {
    std::string name;
    InterventionMode mode;
    double T_max;
    std::function<void(ModelParameters&)> set;
    bool log_in_missing_directory = false;
};

std::vector<BatchCase> batch_cases() {
    std::vector<BatchCase> cases;
    for (const EngineRun& r : kiv::testing::fingerprinted_runs()) {
        cases.push_back({r.name, r.mode, r.T_max, r.set});
    }
    using P = ModelParameters;
    using M = InterventionMode;
    using D = DistributionKind;
    const auto with = [](auto f) { return std::function<void(P&)>(f); };
    cases.push_back({"weibull_onetime_gamma0", M::OneTime, 150, with([](P& p) {
                         p.gamma0 = 0.07;
                         p.windows[1] = {0.3, 80, 95};
                     })});
    cases.push_back({"lognormal_intermittent_gamma0", M::Intermittent, 300, with([](P& p) {
                         p.distribution = D::LogNormal;
                         p.gamma0 = 0.02;
                         p.on_threshold = 200;
                     })});
    cases.push_back({"exponential_onetime", M::OneTime, 120,
                     with([](P& p) { p.distribution = D::Exponential; })});
    cases.push_back({"seir_onetime_gamma0", M::OneTime, 180, with([](P& p) {
                         p.distribution = D::SeirModel;
                         p.sd = 1.0;  // below mean/√2: the equal-rates kernel
                         p.gamma0 = 0.15;
                     })});
    cases.push_back({"gamma_wide", M::None, 90, with([](P& p) {
                         p.distribution = D::Gamma;
                         p.mean = 20;
                         p.sd = 19;
                     })});
    cases.push_back({"survival_gone_in_a_cell", M::None, 200, with([](P& p) { p.gamma0 = 1e4; })});
    cases.push_back({"no_steps", M::None, 0, with([](P&) {})});
    cases.push_back({"one_step", M::Intermittent, 0.25, with([](P&) {})});
    cases.push_back({"three_days", M::OneTime, 3, with([](P& p) { p.R_0 = 9; })});
    cases.push_back({"not_converged", M::Intermittent, 200, with([](P& p) { p.reduction = 2; })});
    cases.push_back({"not_converged_at_step_one", M::None, 200, with([](P& p) { p.R_0 = -1; })});
    cases.push_back({"counts_leave_the_doubles", M::None, 200, with([](P& p) {
                         p.I_init = 1e308;
                         p.R_init = -1e308;
                     })});
    cases.push_back({"no_kernel", M::None, 200, with([](P& p) { p.sd = 0; })});
    cases.push_back({"survival_overflows", M::None, 200, with([](P& p) { p.gamma0 = -1e4; })});
    cases.push_back({"not_a_number", M::OneTime, 200, with([](P& p) { p.R_0 = NAN; })});
    cases.push_back({"log_not_created", M::None, 200, with([](P&) {}), true});
    return cases;
}

// Makes the table's runs, alone or in batches, each logged to its own file and recorded.
class Batch : public ::testing::Test {
protected:
    kiv::testing::TempDir dir;
    std::vector<BatchCase> cases = batch_cases();

    std::string log_path(std::size_t i, const char* how) const {
        if (cases[i].log_in_missing_directory) return dir.file("missing") + "/run.dat";
        return dir.file((cases[i].name + "." + how).c_str());
    }

    // Each run starts from the derived values of a fresh state: a run leaves some of them as
    // it found them (dist_param2 of an exponential kernel, all of them before its kernel).
    static void prepare(const BatchCase& c, ModelState& state) {
        kiv::testing::prepare({c.name.c_str(), c.mode, c.T_max, c.set, 0, 0}, state);
        state.derived = DerivedValues{};
    }

    static Outcome outcome(const ModelState& state, RunResult result, const std::string& path,
                           const RecordingSink& sink) {
        Outcome o;
        o.result = result;
        o.log_exists = std::filesystem::exists(path);
        if (o.log_exists) o.log = kiv::testing::read_file(path);
        o.calls = sink.text;
        DerivedValues d = state.derived;
        std::fill(std::begin(d.curve_colours), std::end(d.curve_colours), 0u);
        o.derived.assign(reinterpret_cast<const char*>(&d), sizeof d);
        const int rows = std::clamp(state.params.n_steps, 0, max_steps) + 1;
        o.rows.assign(reinterpret_cast<const char*>(state.results.rows), sizeof(ResultRow) * rows);
        o.sd = state.params.sd;
        return o;
    }

    std::vector<Outcome> alone() {
        std::vector<Outcome> outcomes;
        auto state = std::make_unique<ModelState>();
        for (std::size_t i = 0; i < cases.size(); ++i) {
            prepare(cases[i], *state);
            RunLog log = run_log_to_file(log_path(i, "alone"));
            RunLogSink log_sink(log);
            RecordingSink recording;
            const RunResult result = run_simulation(*state, cases[i].mode, {&log_sink, &recording});
            outcomes.push_back(outcome(*state, result, log_path(i, "alone"), recording));
        }
        return outcomes;
    }

    // A source that hands out the cases in `order` from a pool of batch_lanes states, as a
    // sweep would, and takes each run's outcome as it ends.
    class Source final : public BatchSource {
    public:
        // With `store_rows` false the runs are asked to leave their tables alone, which hold
        // marker_row throughout.
        Source(Batch& batch, std::vector<std::size_t> order, bool store_rows = true)
            : batch_(batch),
              order_(std::move(order)),
              store_rows_(store_rows),
              outcomes_(batch.cases.size()) {
            for (int k = 0; k < batch_lanes; ++k) {
                free_.push_back(std::make_unique<ModelState>());
            }
        }
        bool next(BatchJob& job) override {
            if (next_ == order_.size()) return false;
            EXPECT_FALSE(free_.empty()) << "more runs in flight than lanes";
            const std::size_t i = order_[next_++];
            Flight& f = flights_.emplace_back();
            f.index = i;
            f.state = std::move(free_.back());
            free_.pop_back();
            f.state->results.rows[1] = {1, 2, 3, 4};  // an earlier run's row, for no_steps
            if (!store_rows_) {
                std::fill(std::begin(f.state->results.rows), std::end(f.state->results.rows),
                          marker_row);
            }
            prepare(batch_.cases[i], *f.state);
            f.log = std::make_unique<RunLog>(run_log_to_file(batch_.log_path(i, "batch")));
            f.log_sink = std::make_unique<RunLogSink>(*f.log);
            f.recording = std::make_unique<RecordingSink>();
            job.state = f.state.get();
            job.mode = batch_.cases[i].mode;
            job.sinks = {f.log_sink.get(), nullptr, f.recording.get(), nullptr};
            job.tag = i;
            job.store_rows = store_rows_;
            return true;
        }
        void done(const BatchJob& job, RunResult result) override {
            auto f = std::find_if(flights_.begin(), flights_.end(),
                                  [&](const Flight& x) { return x.index == job.tag; });
            ASSERT_NE(f, flights_.end());
            ASSERT_EQ(job.state, f->state.get());
            EXPECT_FALSE(outcomes_[job.tag].has_value()) << "a run ended twice";
            outcomes_[job.tag] =
                outcome(*f->state, result, batch_.log_path(job.tag, "batch"), *f->recording);
            free_.push_back(std::move(f->state));
            flights_.erase(f);
        }
        std::vector<std::optional<Outcome>>& outcomes() { return outcomes_; }

    private:
        struct Flight {
            std::size_t index;
            std::unique_ptr<ModelState> state;
            std::unique_ptr<RunLog> log;
            std::unique_ptr<RunLogSink> log_sink;
            std::unique_ptr<RecordingSink> recording;
        };
        Batch& batch_;
        std::vector<std::size_t> order_;
        bool store_rows_;
        std::size_t next_ = 0;
        std::vector<std::unique_ptr<ModelState>> free_;
        std::deque<Flight> flights_;
        std::vector<std::optional<Outcome>> outcomes_;
    };

    static constexpr ResultRow marker_row{-7.0, -7.0, -7.0, -7.0};

    // The runs `which` (all when empty) of `source` against the runs made alone.
    void expect_same(const std::vector<Outcome>& alone, Source& source,
                     std::vector<std::size_t> which = {}, bool rows_stored = true) {
        if (which.empty()) which = in_order();
        for (const std::size_t i : which) {
            SCOPED_TRACE(cases[i].name);
            ASSERT_TRUE(source.outcomes()[i].has_value()) << "the run never ended";
            const Outcome& a = alone[i];
            const Outcome& b = *source.outcomes()[i];
            EXPECT_EQ(b.result, a.result);
            EXPECT_EQ(b.log_exists, a.log_exists);
            EXPECT_TRUE(b.log == a.log) << "the logs differ";
            EXPECT_TRUE(b.calls == a.calls) << "the sinks were told different things";
            EXPECT_TRUE(b.derived == a.derived) << "the derived values differ";
            if (rows_stored) {
                EXPECT_TRUE(b.rows == a.rows) << "the results differ";
            } else {
                std::vector<ResultRow> untouched(a.rows.size() / sizeof(ResultRow), marker_row);
                EXPECT_TRUE(b.rows == std::string(reinterpret_cast<const char*>(untouched.data()),
                                                  a.rows.size()))
                    << "a run without its table wrote to it";
            }
            EXPECT_EQ(std::bit_cast<std::uint64_t>(b.sd), std::bit_cast<std::uint64_t>(a.sd));
        }
    }

    std::vector<std::size_t> in_order() const {
        std::vector<std::size_t> order(cases.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        return order;
    }
};

TEST_F(Batch, Table_covers_every_result) {
    const std::vector<Outcome> outcomes = alone();
    std::vector<RunResult> seen;
    for (const Outcome& o : outcomes) seen.push_back(o.result);
    for (RunResult r :
         {RunResult::Complete, RunResult::LogNotCreated, RunResult::NoKernel,
          RunResult::InvalidParameters, RunResult::NotConverged, RunResult::NotFinite}) {
        EXPECT_NE(std::find(seen.begin(), seen.end(), r), seen.end()) << static_cast<int>(r);
    }
}

TEST_F(Batch, Every_run_is_the_run_made_alone) {
    const std::vector<Outcome> expected = alone();
    Source source(*this, in_order());
    EXPECT_EQ(run_batch(source), cases.size());
    expect_same(expected, source);
}

TEST_F(Batch, Whatever_runs_share_the_lanes_and_with_cached_kernels) {
    const std::vector<Outcome> expected = alone();
    std::vector<std::size_t> order = in_order();
    std::reverse(order.begin(), order.end());
    KernelCache cache(4);
    Source reversed(*this, order);
    EXPECT_EQ(run_batch(reversed, &cache), cases.size());
    expect_same(expected, reversed);

    // Interleaved another way, with the cache as the first batch left it, and with narrower
    // registers than the processor's widest (where it has them).
    std::vector<std::size_t> shuffled;
    for (std::size_t k = 0; k < cases.size(); ++k) shuffled.push_back((k * 7) % cases.size());
    for (const VectorWidth width : {VectorWidth::Avx2, VectorWidth::Sse2}) {
        SCOPED_TRACE(static_cast<int>(width));
        Source again(*this, shuffled);
        run_batch(again, &cache, width);
        expect_same(expected, again);
    }
    EXPECT_GT(cache.hits(), 0u);
}

// Batches of fewer runs than lanes, as a fit's searches make them: the idle lanes are left out
// of the passes, and every run keeps its bits, with eight lanes to a register, four and two.
TEST_F(Batch, Of_a_few_runs_is_each_run_made_alone) {
    const std::vector<Outcome> expected = alone();
    for (const VectorWidth width : {VectorWidth::Avx512, VectorWidth::Avx2, VectorWidth::Sse2}) {
        SCOPED_TRACE(std::to_string(static_cast<int>(width)) + " lanes to a register");
        for (std::size_t first = 0; first < cases.size(); first += 5) {
            std::vector<std::size_t> few;
            for (std::size_t i = first; i < std::min(first + 5, cases.size()); ++i) {
                few.push_back(i);
            }
            Source source(*this, few);
            EXPECT_EQ(run_batch(source, nullptr, width), few.size());
            expect_same(expected, source, few);
        }
    }
}

// Runs whose callers read only their sinks (a sweep) leave their tables as they were and tell
// the sinks, the log among them, what the runs made alone tell them.
TEST_F(Batch, Without_their_tables_tells_the_sinks_the_same) {
    const std::vector<Outcome> expected = alone();
    Source source(*this, in_order(), false);
    EXPECT_EQ(run_batch(source), cases.size());
    expect_same(expected, source, {}, false);
}

TEST(BatchList, Stores_each_result_in_its_jobs_place) {
    std::vector<std::unique_ptr<ModelState>> states;
    std::vector<BatchJob> jobs;
    for (double R_0 : {1.5, -1.0, 2.5}) {
        states.push_back(std::make_unique<ModelState>());
        states.back()->params.R_0 = R_0;
        jobs.push_back({states.back().get(), InterventionMode::None, {}, 0});
    }
    std::vector<RunResult> results(jobs.size(), RunResult::LogNotCreated);
    run_batch(jobs, results);
    EXPECT_EQ(results, (std::vector<RunResult>{RunResult::Complete, RunResult::NotConverged,
                                               RunResult::Complete}));
    EXPECT_GT(states[2]->results.rows[800].R, states[0]->results.rows[800].R);
}

// The cache's kernel is build_kernel's, with the same changes to the state, hit or miss.
TEST(KernelCache, Gives_what_build_kernel_gives_and_changes_what_it_changes) {
    KernelCache cache(8);
    struct Kind {
        DistributionKind kind;
        double mean, sd, gamma0;
    };
    const Kind kinds[] = {{DistributionKind::Weibull, 4.8, 2.3, 0.0},
                          {DistributionKind::Exponential, 27.86, 2.3, 0.03},
                          {DistributionKind::SeirModel, 5.0, 9.0, 0.1},
                          {DistributionKind::Gamma, 4.8, 0.0, 0.0},  // no kernel
                          {DistributionKind::Weibull, 4.8, 2.3, 0.0},
                          {DistributionKind::Weibull, 4.8, 2.3, 0.5}};
    auto built = std::make_unique<ModelState>();
    auto cached = std::make_unique<ModelState>();
    for (int round = 0; round < 2; ++round) {
        for (const Kind& k : kinds) {
            for (ModelState* s : {built.get(), cached.get()}) {
                s->params.distribution = k.kind;
                s->params.mean = k.mean;
                s->params.sd = k.sd;
                s->params.gamma0 = k.gamma0;
                s->derived.dist_param2 = -7.0;  // the exponential kernel leaves it
            }
            double kernel_a[kernel_cells], survival_a[kernel_cells];
            double kernel_b[kernel_cells], survival_b[kernel_cells];
            bool truncated_a = true, truncated_b = false;
            const int n = build_kernel(*built, kernel_a, 0.25, k.kind, &truncated_a);
            if (n >= 0) fill_survival(survival_a, 0.25, k.gamma0, n);
            ASSERT_EQ(cache.build(*cached, kernel_b, survival_b, &truncated_b), n);
            EXPECT_EQ(cached->params.sd, built->params.sd);
            EXPECT_EQ(cached->derived.dist_param1, built->derived.dist_param1);
            EXPECT_EQ(cached->derived.dist_param2, built->derived.dist_param2);
            if (n < 0) continue;
            EXPECT_EQ(truncated_b, truncated_a);
            for (int a = 0; a <= n; ++a) {
                ASSERT_EQ(kernel_b[a], kernel_a[a]) << a;
                ASSERT_EQ(survival_b[a], survival_a[a]) << a;
            }
        }
    }
    // gamma0 is part of the key: five entries, and the repeated kernel found in the first round.
    EXPECT_EQ(cache.misses(), 5u);
    EXPECT_EQ(cache.hits(), 7u);
}

}  // namespace
}  // namespace kiv
