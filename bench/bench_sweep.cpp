// How a sweep of 1000 default-length runs (R_0 × mean) scales with threads, rows streamed to a
// consumer as the output would take them.
#include <benchmark/benchmark.h>

#include "analysis/sweep.h"

namespace {

void BM_sweep_1000_runs(benchmark::State& bench) {
    std::vector<kiv::analysis::SweepAxis> axes(2);
    kiv::analysis::SweepAxis::parse("R_0=1.1:5.09:0.1", axes[0]);  // 40 values
    kiv::analysis::SweepAxis::parse("mean=2:6.8:0.2", axes[1]);    // 25 values
    kiv::analysis::SweepPlan plan;
    kiv::analysis::plan_sweep(axes, {}, plan);
    const int threads = static_cast<int>(bench.range(0));
    for (auto _ : bench) {
        std::size_t bytes = 0;
        kiv::analysis::run_sweep(
            kiv::analysis::Scenario{}, plan, threads,
            [&](const kiv::analysis::SweepRow& row) {
                bytes += kiv::analysis::sweep_csv_row(row).size();
            },
            nullptr);
        benchmark::DoNotOptimize(bytes);
    }
    bench.counters["runs_per_second"] =
        benchmark::Counter(1000.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_sweep_1000_runs)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
