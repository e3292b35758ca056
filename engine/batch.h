// Many independent runs made together, and a cache of the kernels they share.
//
// A single run waits on its sums: each adds its terms one after the other, so the adder works
// on one addition at a time. run_batch advances up to batch_lanes runs side by side, their
// cells interleaved so that each pass over the cells adds one term to every run's sum at
// once. Each run still makes exactly its own operations, in its own order, on its own numbers:
// its results, rows and sinks' calls are bit for bit those of run_simulation on the same state.
// Runs of different lengths, kernels, modes and results go together; when a run ends (complete
// or failed) its lane takes the next run from the source.
//
// How a caller makes its runs (a sweep, an ensemble, a profile or a multi-start search):
//
//   1. Keep batch_lanes ModelStates (and each run's sinks) for the runs in flight: a state
//      belongs to its run from the source's next() until the source's done() for that run.
//   2. Derive a BatchSource: next() fills in the next job (its state with the run's
//      parameters, the mode, up to batch_max_sinks sinks and a tag of the caller's) or
//      returns false when no runs are left; done() receives each run as it ends, with its
//      state holding the results, derived values and failed step exactly as run_simulation
//      leaves them and its sinks ended. Runs end in no fixed order: use the tag.
//      A sink's begin() sees the RunSetup's arrays only while it runs (as any sink should).
//   3. Call run_batch(source, &cache) on one thread; it returns once every run handed out has
//      ended. Threads each run their own batches, with their own sources and caches.
//
// A fixed list of jobs can go through the second overload instead.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/simulation.h"

namespace kiv {

// Runs a batch advances together: enough that a pass over the cells keeps the adder busy.
inline constexpr int batch_lanes = 16;  // a multiple of 8
// Sinks one run of a batch reports to.
inline constexpr int batch_max_sinks = 4;

// The kernels and survival factors of earlier runs, for runs that share the distribution,
// mean, s.d., gamma0 and d_age (a sweep over R_0 builds one kernel). Holds up to `capacity`
// of them and replaces the least recently used. Not for use by two threads at once.
class KernelCache {
public:
    explicit KernelCache(std::size_t capacity = 16);

    // build_kernel(state, kernel, d_age, distribution, truncated_at_max) followed, when a
    // kernel exists, by fill_survival(survival, d_age, gamma0, n), from state.params: the same
    // result, the same cells and the same changes to `state` (the fitted parameters and the
    // s.d. that build_kernel rewrites), whether the kernel is built or found.
    int build(ModelState& state, double (&kernel)[kernel_cells], double (&survival)[kernel_cells],
              bool* truncated_at_max = nullptr);

    std::uint64_t hits() const { return hits_; }
    std::uint64_t misses() const { return misses_; }

private:
    struct Key {
        DistributionKind kind;
        std::uint64_t mean, sd, gamma0, d_age;  // the bits of the doubles
        bool operator==(const Key&) const = default;
    };
    struct Entry {
        Key key;
        std::uint64_t last_use = 0;
        int n = -1;
        bool truncated = false;
        double param1 = 0.0;
        double param2 = 0.0;
        bool writes_param2 = true;
        double sd = 0.0;  // the s.d. build_kernel leaves in the parameters
        double kernel[kernel_cells];
        double survival[kernel_cells];
    };
    std::size_t capacity_;
    std::vector<Entry> entries_;
    std::uint64_t clock_ = 0;
    std::uint64_t hits_ = 0;
    std::uint64_t misses_ = 0;
};

// One run of a batch.
struct BatchJob {
    ModelState* state = nullptr;  // its params set; receives what run_simulation writes
    InterventionMode mode = InterventionMode::None;
    std::array<RunSink*, batch_max_sinks> sinks{};  // null entries are skipped
    std::uint64_t tag = 0;                          // the caller's, handed back in done()
    // False: the run leaves state->results as it was, its rows going to its sinks only (for
    // callers that read nothing else, such as a sweep's summaries: the tables of a batch's
    // runs are more than the processor's caches hold).
    bool store_rows = true;
};

// Where a batch takes its runs from and hands them back.
class BatchSource {
public:
    virtual ~BatchSource() = default;
    // The next run, or false when there is none; once it has returned false it is not asked
    // again.
    virtual bool next(BatchJob& job) = 0;
    // The run of `job` has ended with `result`.
    virtual void done(const BatchJob& job, RunResult result) = 0;
};

// The registers a batch's passes over the cells use, as lanes to a register: SSE2 on every
// x86-64 processor, AVX2 and AVX-512F where the processor has them (asked at run time).
// Every width gives the same bits.
enum class VectorWidth { Sse2 = 2, Avx2 = 4, Avx512 = 8 };

// Makes every run of `source`, up to batch_lanes at a time, taking kernels from `cache` when
// one is given (else each run builds its own, as run_simulation does). Returns the number of
// runs made (failed ones included). The passes use the widest registers the processor has, up
// to `widest`.
std::uint64_t run_batch(BatchSource& source, KernelCache* cache = nullptr,
                        VectorWidth widest = VectorWidth::Avx512);

// Makes the runs `jobs` (each with its own state) and stores their results in `results`
// (same size, same order). The jobs' tags are not used.
void run_batch(std::span<const BatchJob> jobs, std::span<RunResult> results,
               KernelCache* cache = nullptr, VectorWidth widest = VectorWidth::Avx512);

}  // namespace kiv
