// Ensembles: the runs of 3 uncertain parameters over 2 scenarios with their bands, and the
// pieces of a run's share: the design point, the bucket count of one value, a plain run.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>

#include "analysis/ensemble.h"
#include "analysis/summary.h"

namespace {

using namespace kiv;
using namespace kiv::analysis;

EnsemblePlan example_plan(std::uint64_t runs) {
    EnsemblePlan plan;
    plan.runs = runs;
    Scenario none;
    Scenario window;
    window.mode = InterventionMode::OneTime;
    set_window(window, "1=0.6,20,80");
    plan.scenarios = {{"none", none}, {"window", window}};
    for (const char* text : {"R_0=uniform:2:3", "mean=normal:4.8:0.5", "sd=uniform:1.5:2.5"}) {
        VarySpec spec;
        parse_vary(text, spec);
        plan.vary.push_back(spec);
    }
    return plan;
}

// 1000 runs of each of 2 scenarios, bands included: the goal is 10^6 of them in 60 s on two
// cores, so about 120 ms per 1000 on two threads. range(1): 1 batched through the engine with
// a kernel cache, 0 one by one.
void BM_ensemble_1000_runs(benchmark::State& bench) {
    const EnsemblePlan plan = example_plan(1000);
    const int threads = static_cast<int>(bench.range(0));
    const bool batched = bench.range(1) != 0;
    for (auto _ : bench) {
        EnsemblePartial partial =
            run_ensemble_range(plan, 0, 1000, threads, nullptr, nullptr, batched);
        benchmark::DoNotOptimize(partial.scenarios[0].complete);
    }
    bench.counters["runs_per_second"] =
        benchmark::Counter(1000.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ensemble_1000_runs)
    ->ArgNames({"threads", "batched"})
    ->ArgsProduct({{1, 2}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// The same 2000 runs without any band: the simulations alone.
void BM_plain_2000_runs(benchmark::State& bench) {
    const EnsemblePlan plan = example_plan(1000);
    auto state = std::make_unique<ModelState>();
    SummarySink summary;
    DesignPoints points({plan.sampling, plan.seed, plan.runs, plan.vary.size()});
    std::vector<double> u(plan.vary.size());
    for (auto _ : bench) {
        for (std::uint64_t k = 0; k < 1000; ++k) {
            points.point(k, u);
            for (const EnsembleScenario& s : plan.scenarios) {
                Scenario scenario = s.scenario;
                for (std::size_t d = 0; d < u.size(); ++d) plan.vary[d].apply(u[d], scenario);
                normalise(scenario);
                benchmark::DoNotOptimize(run_scenario(scenario, *state, {&summary}));
            }
        }
    }
}
BENCHMARK(BM_plain_2000_runs)->Unit(benchmark::kMillisecond);

// One value into a bucket sketch.
void BM_sketch_add(benchmark::State& bench) {
    std::mt19937_64 engine(1);
    std::lognormal_distribution<double> values(8.0, 2.0);
    std::vector<double> input(4096);
    for (double& v : input) v = values(engine);
    QuantileSketch sketch;
    for (auto _ : bench) {
        for (double v : input) sketch.add(v);
    }
    benchmark::DoNotOptimize(sketch.count());
    bench.SetItemsProcessed(bench.iterations() * static_cast<std::int64_t>(input.size()));
}
BENCHMARK(BM_sketch_add);

void BM_design_point(benchmark::State& bench) {
    const auto sampling = bench.range(0) == 0 ? Sampling::LatinHypercube : Sampling::Sobol;
    DesignPoints points({sampling, 1, 1'000'000, 3});
    std::vector<double> u(3);
    std::uint64_t k = 0;
    for (auto _ : bench) {
        points.point(k++ % 1'000'000, u);
        benchmark::DoNotOptimize(u.data());
    }
}
BENCHMARK(BM_design_point)->ArgName("sobol")->Arg(0)->Arg(1);

// A partial summary of 10000 runs of the default scenario (2 uncertain parameters), as a Dask
// task sends it back: made once for the benchmarks below.
const EnsemblePartial& example_partial() {
    static const EnsemblePartial partial = [] {
        EnsemblePlan plan = example_plan(10000);
        plan.scenarios.resize(1);
        plan.vary.resize(2);
        return run_ensemble_range(plan, 0, plan.runs, 2);
    }();
    return partial;
}

// Writing it in its binary form.
void BM_partial_write(benchmark::State& bench) {
    const EnsemblePartial& partial = example_partial();
    std::size_t bytes = 0;
    for (auto _ : bench) {
        const std::string text = serialise_partial(partial);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    bench.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_partial_write)->Unit(benchmark::kMillisecond);

// Reading it back.
void BM_partial_read(benchmark::State& bench) {
    const std::string text = serialise_partial(example_partial());
    for (auto _ : bench) {
        EnsemblePartial read;
        if (parse_partial(text, "partial", read)) bench.SkipWithError("not read");
        benchmark::DoNotOptimize(read.scenarios.data());
    }
}
BENCHMARK(BM_partial_read)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
