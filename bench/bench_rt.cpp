// The R(t) lab's estimator on a year of daily counts: the plain estimator over sliding weekly
// windows at several levels of counts (the posterior's quantiles cost most: Boost's inverse up
// to shape 200, Newton's method on Temme's expansion above), and the uncertain serial interval
// with N1 = 500 intervals and N2 = 50 posterior draws on one thread. Series per second are
// the items processed.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "analysis/renewal.h"
#include "analysis/rt_lab.h"

namespace {

using namespace kiv::analysis;

// A year of counts around `level` a day, rising and falling.
std::vector<double> year_of_counts(double level) {
    std::vector<double> cases(365);
    for (std::size_t t = 0; t < cases.size(); ++t) {
        cases[t] = std::round(level * (1.0 + 0.5 * std::sin(static_cast<double>(t) * 0.05)));
    }
    return cases;
}

SerialInterval gamma_interval() {
    SerialInterval interval;
    stated_serial_interval(kiv::DistributionKind::Gamma, 5.0, 2.0, interval);
    return interval;
}

void BM_rt_plain_year(benchmark::State& bench) {
    const SerialInterval interval = gamma_interval();
    const std::vector<double> cases = year_of_counts(static_cast<double>(bench.range(0)));
    for (auto _ : bench) benchmark::DoNotOptimize(estimate_rt(cases, 1, interval, RtOptions{}));
    bench.SetItemsProcessed(bench.iterations());
    bench.SetLabel("counts about " + std::to_string(bench.range(0)) + " a day");
}
BENCHMARK(BM_rt_plain_year)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);

void BM_rt_uncertain_year(benchmark::State& bench) {
    const Incidence incidence{year_of_counts(1000), {}, 1};
    const std::vector<DaySpan> spans = sliding_spans(1, 365, 7);
    UncertainInterval u;
    u.kind = kiv::DistributionKind::Gamma;
    u.mean = {5.0, 1.0, 3.0, 7.0};
    u.sd = {2.0, 0.5, 1.0, 3.0};
    u.draws = 500;
    u.posterior_draws = 50;
    for (auto _ : bench) {
        std::vector<RtWindow> windows;
        benchmark::DoNotOptimize(
            estimate_rt_uncertain(incidence, u, RtOptions{}, spans, 1, windows));
    }
    bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_rt_uncertain_year)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
