// Speed of the lab: a two-parameter fit to 200 days of cases, R(t) of a year of cases, and the
// Poisson noise of a year of counts by inversion and by PTRS.
#include <benchmark/benchmark.h>

#include <cmath>

#include "analysis/case_data.h"
#include "analysis/fit.h"
#include "analysis/random.h"
#include "analysis/renewal.h"

namespace {

using namespace kiv::analysis;

// R_0 and I_init fitted to 200 days of a KiV epidemic counted with Poisson noise, intervals
// included; one core.
void BM_fit_two_parameters_to_200_days(benchmark::State& bench) {
    Scenario truth;
    truth.params.R_0 = 1.8;
    truth.params.I_init = 3.0;
    FitOptions options;
    parse_fit_list("R_0,I_init", 200, options.parameters);
    DailyCases data;
    data.cases = poisson_counts(*expected_cases(truth, 200, options), 5);
    data.first_day = 1;
    long evaluations = 0;
    for (auto _ : bench) {
        FitResult result;
        benchmark::DoNotOptimize(fit_cases(Scenario{}, data, options, result));
        evaluations = result.evaluations;
    }
    bench.counters["runs"] = static_cast<double>(evaluations);
}
BENCHMARK(BM_fit_two_parameters_to_200_days)->Unit(benchmark::kMillisecond);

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
