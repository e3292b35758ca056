// Speed of the lab: a two-parameter fit to 200 days of cases, R(t) of a year of cases, and the
// Poisson noise of a year of counts by inversion and by PTRS.
#include <benchmark/benchmark.h>

#include <cmath>

#include "analysis/case_data.h"
#include "analysis/fit.h"
#include "analysis/random.h"
#include "analysis/renewal.h"
#include "model/distribution_info.h"

namespace {

using namespace kiv::analysis;

// R_0 and I_init fitted to 200 days of a KiV epidemic counted with Poisson noise, intervals
// included, for the family `bench.range(0)` (mean 4.8, s.d. 2.3; the exponential's s.d. is its
// mean); one core's CPU time.
void BM_fit_two_parameters_to_200_days(benchmark::State& bench) {
    Scenario truth;
    truth.params.distribution = static_cast<kiv::DistributionKind>(bench.range(0));
    truth.params.mean = 4.8;
    truth.params.sd = truth.params.distribution == kiv::DistributionKind::Exponential ? 4.8 : 2.3;
    truth.params.R_0 = 1.8;
    truth.params.I_init = 3.0;
    FitOptions options;
    parse_fit_list("R_0,I_init", 200, options.parameters);
    DailyCases data;
    data.cases = poisson_counts(*expected_cases(truth, 200, options), 5);
    data.first_day = 1;
    Scenario base;
    base.params.distribution = truth.params.distribution;
    base.params.mean = truth.params.mean;
    base.params.sd = truth.params.sd;
    long evaluations = 0;
    for (auto _ : bench) {
        FitResult result;
        benchmark::DoNotOptimize(fit_cases(base, data, options, result));
        evaluations = result.evaluations;
    }
    bench.counters["runs"] = static_cast<double>(evaluations);
    bench.SetLabel(kiv::find_distribution(truth.params.distribution)->key);
}
BENCHMARK(BM_fit_two_parameters_to_200_days)
    ->DenseRange(0, 4)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

void BM_rt_of_a_year(benchmark::State& bench) {
    SerialInterval interval;
    serial_interval_of(kiv::DistributionKind::Gamma, 5.0, 2.0, interval);
    std::vector<double> cases(365);
    for (std::size_t t = 0; t < cases.size(); ++t) cases[t] = 100.0 + 50.0 * std::sin(t * 0.05);
    for (auto _ : bench) {
        benchmark::DoNotOptimize(estimate_rt(cases, 0, interval, RtOptions{}));
    }
}
BENCHMARK(BM_rt_of_a_year)->Unit(benchmark::kMillisecond);

// A year of daily counts drawn around a mean of `bench.range(0)`: below 10 by inversion, from
// there on by PTRS.
void BM_poisson_counts_of_a_year(benchmark::State& bench) {
    const std::vector<double> means(365, static_cast<double>(bench.range(0)));
    std::uint64_t seed = 1;
    for (auto _ : bench) benchmark::DoNotOptimize(poisson_counts(means, seed++));
    bench.SetItemsProcessed(bench.iterations() * static_cast<long>(means.size()));
}
BENCHMARK(BM_poisson_counts_of_a_year)->Arg(3)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
