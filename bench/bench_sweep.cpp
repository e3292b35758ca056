// Sweeps: runs made one by one against runs batched through the engine with a kernel cache,
// rows streamed to a consumer that formats them as the table does; and the cost of a row's
// text alone.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "analysis/sweep.h"

namespace {

using namespace kiv::analysis;

SweepPlan make_plan(const std::vector<std::string>& texts, Shard shard = {}) {
    std::vector<SweepAxis> axes(texts.size());
    for (std::size_t a = 0; a < texts.size(); ++a) SweepAxis::parse(texts[a], axes[a]);
    SweepPlan plan;
    plan_sweep(axes, shard, plan);
    return plan;
}

void sweep(benchmark::State& bench, const SweepPlan& plan) {
    const int threads = static_cast<int>(bench.range(0));
    const bool batched = bench.range(1) != 0;
    for (auto _ : bench) {
        std::size_t bytes = 0;
        run_sweep(
            Scenario{}, plan, threads,
            [&](const SweepRow& row) { bytes += sweep_csv_row(row).size(); }, nullptr, nullptr,
            batched);
        benchmark::DoNotOptimize(bytes);
    }
    const double runs = static_cast<double>(plan.last - plan.first);
    bench.counters["runs_per_second"] =
        benchmark::Counter(runs, benchmark::Counter::kIsIterationInvariantRate);
}

// 1000 default-length runs (R_0 × mean, 40 × 25).
void BM_sweep_1000_runs(benchmark::State& bench) {
    static const SweepPlan plan = make_plan({"R_0=1.1:5.09:0.1", "mean=2:6.8:0.2"});
    sweep(bench, plan);
}
BENCHMARK(BM_sweep_1000_runs)
    ->ArgNames({"threads", "batched"})
    ->ArgsProduct({{1, 2}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// The first 1% of the sweep of 10^6 runs over R_0 × mean (1000 × 1000): 10^4 runs, 10 values
// of R_0 by every mean, so that a tile meets as many kernels as the whole sweep's tiles do.
void BM_sweep_of_a_million_one_percent(benchmark::State& bench) {
    static const SweepPlan plan =
        make_plan({"R_0=1:4.996:0.004", "mean=2:11.99:0.01"}, Shard{1, 100});
    sweep(bench, plan);
}
BENCHMARK(BM_sweep_of_a_million_one_percent)
    ->ArgNames({"threads", "batched"})
    ->ArgsProduct({{2}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// A complete run's line of the table.
void BM_csv_row(benchmark::State& bench) {
    SweepRow row;
    row.values = {2.512, 7.33};
    row.summary.peak_day = 41.25;
    row.summary.peak_infectious = 12345.678901234;
    row.summary.peak_daily_infections = 2345.6789012345;
    row.summary.peak_daily_infections_day = 39.5;
    row.summary.final_size = 87654.32109876;
    row.summary.infectious_and_removed = 87655.0123456789;
    row.summary.analytic_final_size = 87650.987654321;
    row.summary.effective_reproduction_number = 2.512;
    row.summary.epidemic_over = true;
    row.summary.kernel_last_age = 21.75;
    row.summary.kernel_mean = 7.3300000001;
    row.summary.kernel_sd = 2.29999999;
    for (auto _ : bench) benchmark::DoNotOptimize(sweep_csv_row(row));
}
BENCHMARK(BM_csv_row);

}  // namespace

BENCHMARK_MAIN();
