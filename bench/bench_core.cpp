// Speed of the kernel build and of whole runs, and the heap allocations a run makes.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>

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

}  // namespace

BENCHMARK_MAIN();
