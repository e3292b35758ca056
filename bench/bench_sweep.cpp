// How a sweep of 1000 default-length runs (R_0 × mean) scales with threads.
#include <benchmark/benchmark.h>

#include "cli/sweep.h"

namespace {

void BM_sweep_1000_runs(benchmark::State& bench) {
    std::vector<kiv::cli::SweepAxis> axes(2);
    kiv::cli::parse_sweep("R_0=1.1:5.09:0.1", axes[0]);  // 40 values
    kiv::cli::parse_sweep("mean=2:6.8:0.2", axes[1]);    // 25 values
    const int threads = static_cast<int>(bench.range(0));
    for (auto _ : bench) {
        auto rows = kiv::cli::run_sweep(kiv::cli::Scenario{}, axes, threads, nullptr);
        benchmark::DoNotOptimize(rows.data());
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
