// Speed of the kernel build and of whole runs against their arithmetic bound, the cost of the
// run log, and the heap allocations a run makes.
#include <benchmark/benchmark.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "engine/batch.h"
#include "engine/distributions.h"
#include "engine/simulation.h"

// Every heap allocation of the process goes through malloc; count them so that a run can show
// it allocates nothing (glibc exports its allocator as __libc_malloc and friends).
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
std::atomic<long> heap_allocations{0};
void* malloc(std::size_t size) {
    heap_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
    heap_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, size);
}
void* realloc(void* p, std::size_t size) {
    heap_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, size);
}
}

namespace {

using kiv::DistributionKind;
using kiv::InterventionMode;

void BM_build_kernel(benchmark::State& bench) {
    auto state = std::make_unique<kiv::ModelState>();
    const auto kind = static_cast<DistributionKind>(bench.range(0));
    double kernel[kiv::kernel_cells];
    for (auto _ : bench) {
        state->params.sd = 2.3;
        benchmark::DoNotOptimize(kiv::build_kernel(*state, kernel, 0.25, kind));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_build_kernel)->DenseRange(0, 4)->ArgName("kind");

// A whole run; range(0) = steps, range(1) = mode, range(2) = 1 to write temp.dat.
void BM_run_simulation(benchmark::State& bench) {
    auto state = std::make_unique<kiv::ModelState>();
    state->params.n_steps = static_cast<int>(bench.range(0));
    const auto mode = static_cast<InterventionMode>(bench.range(1));
    const bool logged = bench.range(2) != 0;
    long allocations = 0;
    for (auto _ : bench) {
        const long before = heap_allocations.load();
        const kiv::RunResult result =
            logged ? kiv::run_simulation(*state, mode) : kiv::run_simulation(*state, mode, nullptr);
        allocations += heap_allocations.load() - before;
        benchmark::DoNotOptimize(result);
    }
    bench.counters["allocs_per_run"] =
        benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
    std::remove(kiv::default_log_path);
}
BENCHMARK(BM_run_simulation)
    ->ArgNames({"steps", "mode", "log"})
    ->Args({800, 0, 0})
    ->Args({800, 0, 1})
    ->Args({800, 1, 1})
    ->Args({800, 2, 1})
    ->Args({40000, 0, 0})
    ->Args({40000, 0, 1})
    ->Unit(benchmark::kMicrosecond);

// The longest run the dialogs allow with the longest kernel: 40000 steps, exponential with
// mean 27.86 (401 cells), everything else at its default, no intervention.
void worst_case(kiv::ModelParameters& p) {
    p.n_steps = kiv::max_steps;
    p.distribution = DistributionKind::Exponential;
    p.mean = 27.86;
}

// range(0) = 1 to write the run log as well.
void BM_run_worst_case(benchmark::State& bench) {
    auto state = std::make_unique<kiv::ModelState>();
    worst_case(state->params);
    const bool logged = bench.range(0) != 0;
    for (auto _ : bench) {
        benchmark::DoNotOptimize(
            logged ? kiv::run_simulation(*state, InterventionMode::None)
                   : kiv::run_simulation(*state, InterventionMode::None, nullptr));
    }
    std::remove(kiv::default_log_path);
}
BENCHMARK(BM_run_worst_case)->ArgName("log")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Nanoseconds of one addition that waits for the one before: the latency every sum of the
// engine pays once per cell, since its order of additions is fixed.
double add_latency_ns() {
    volatile double start = 1e-300;
    double x = start;
    const double step = start;
    constexpr long adds = 50'000'000;
    const auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < adds; ++i) x = x + step;
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(x);
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / adds;
}

// A run beside its arithmetic bound: (fixed-point passes) × (kernel cells) × (add latency),
// the time of the kernel sums alone. range(0): 0 the worst case, 1 the 40000-step default,
// 2 the worst case with gamma0 = 0.03, 3 the 40000-step default with gamma0 = 0.1.
void BM_run_against_bound(benchmark::State& bench) {
    auto state = std::make_unique<kiv::ModelState>();
    state->params.n_steps = kiv::max_steps;
    const int which = static_cast<int>(bench.range(0));
    if (which == 0 || which == 2) worst_case(state->params);
    if (which == 2) state->params.gamma0 = 0.03;
    if (which == 3) state->params.gamma0 = 0.1;
    const double latency = add_latency_ns();
    double seconds = 0.0;
    for (auto _ : bench) {
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(kiv::run_simulation(*state, InterventionMode::None, nullptr));
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    const double cells = state->derived.kernel_last_index + 1.0;
    const double bound_ms = state->derived.fixed_point_passes * cells * latency * 1e-6;
    const double run_ms = seconds * 1e3 / static_cast<double>(bench.iterations());
    bench.counters["passes"] = static_cast<double>(state->derived.fixed_point_passes);
    bench.counters["cells"] = cells;
    bench.counters["add_ns"] = latency;
    bench.counters["bound_ms"] = bound_ms;
    bench.counters["run_per_bound"] = run_ms / bound_ms;
}
BENCHMARK(BM_run_against_bound)->ArgName("case")->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// Seconds of CPU time of this thread: the machine may be shared.
double thread_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Nanoseconds per addition when eight chains of additions run side by side: what the adder
// gives to sums that do not wait for each other.
double add_throughput_ns() {
    volatile double start = 1e-300;
    double x[8];
    for (double& v : x) v = start;
    const double step = start;
    constexpr long rounds = 20'000'000;
    const double t0 = thread_seconds();
    for (long i = 0; i < rounds; ++i) {
        for (double& v : x) v = v + step;
    }
    const double t1 = thread_seconds();
    for (double& v : x) benchmark::DoNotOptimize(v);
    return (t1 - t0) * 1e9 / (rounds * 8.0);
}

// batch_lanes runs of a sweep over R_0 (2.0, 2.1, ...), made one after the other and then
// together by run_batch with a kernel cache, timed in turn. range(0): 0 the 40000-step default,
// 1 the worst case (exponential, mean 27.86, 401 cells); range(1): the lanes to a register the
// batch may use (8 AVX-512F, 4 AVX2, 2 SSE2; the processor's widest when it has fewer). Counters:
// the time of each way in ms (thread CPU time), their ratio, and the batch beside its bound,
// (fixed-point passes of all runs) × (kernel cells) × (time of one addition among independent
// ones).
void BM_batch_against_one_by_one(benchmark::State& bench) {
    const bool worst = bench.range(0) == 1;
    const auto width = static_cast<kiv::VectorWidth>(bench.range(1));
    std::vector<std::unique_ptr<kiv::ModelState>> states;
    std::vector<kiv::BatchJob> jobs;
    for (int k = 0; k < kiv::batch_lanes; ++k) {
        states.push_back(std::make_unique<kiv::ModelState>());
        kiv::ModelParameters& p = states.back()->params;
        p.n_steps = kiv::max_steps;
        if (worst) worst_case(p);
        p.R_0 = 2.0 + 0.1 * k;
        jobs.push_back({states.back().get(), InterventionMode::None, {}, 0});
    }
    std::vector<kiv::RunResult> results(jobs.size());
    const double add_ns = add_throughput_ns();
    double one_by_one = 0.0;
    double batched = 0.0;
    for (auto _ : bench) {
        double t0 = thread_seconds();
        for (const kiv::BatchJob& job : jobs) {
            benchmark::DoNotOptimize(kiv::run_simulation(*job.state, job.mode, nullptr));
        }
        one_by_one += thread_seconds() - t0;
        t0 = thread_seconds();
        kiv::KernelCache cache;
        kiv::run_batch(jobs, results, &cache, width);
        batched += thread_seconds() - t0;
        benchmark::DoNotOptimize(results.data());
    }
    double passes = 0.0;
    for (const auto& state : states)
        passes += static_cast<double>(state->derived.fixed_point_passes);
    const double cells = states[0]->derived.kernel_last_index + 1.0;
    const double iterations = static_cast<double>(bench.iterations());
    const double bound_ms = passes * cells * add_ns * 1e-6;
    bench.counters["one_by_one_ms"] = one_by_one * 1e3 / iterations;
    bench.counters["batch_ms"] = batched * 1e3 / iterations;
    bench.counters["batch_per_one_by_one"] = batched / one_by_one;
    bench.counters["add_ns"] = add_ns;
    bench.counters["bound_ms"] = bound_ms;
    bench.counters["batch_per_bound"] = batched * 1e3 / iterations / bound_ms;
}
BENCHMARK(BM_batch_against_one_by_one)
    ->ArgNames({"case", "lanes_per_register"})
    ->ArgsProduct({{0, 1}, {8, 4, 2}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
