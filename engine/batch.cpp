// Runs advanced side by side: the cells of batch_lanes runs interleaved lane by lane, each
// lane's sums kept apart, and a cache of kernels.
//
// The columns of a lane hold its run's kernel, survival factors and profiles over cells
// 0..n and zeros beyond. A pass over the cells goes to the longest kernel of the batch; in a
// shorter run's lane the cells beyond its n add +0 to its sums after its last term, which
// leaves them as they were (a sum that starts at +0 never becomes −0), and its masked shift
// keeps those cells at 0.
#include "engine/batch.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>

#include "engine/distributions.h"
#include "engine/run_steps.h"

namespace kiv {

KernelCache::KernelCache(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {
    entries_.reserve(capacity_);
}

int KernelCache::build(ModelState& state, double (&kernel)[kernel_cells],
                       double (&survival)[kernel_cells], bool* truncated_at_max) {
    const ModelParameters& p = state.params;
    const Key key{p.distribution, std::bit_cast<std::uint64_t>(p.mean),
                  std::bit_cast<std::uint64_t>(p.sd), std::bit_cast<std::uint64_t>(p.gamma0),
                  std::bit_cast<std::uint64_t>(p.d_age)};
    ++clock_;
    Entry* entry = nullptr;
    for (Entry& e : entries_) {
        if (e.key == key) entry = &e;
    }
    if (entry != nullptr) {
        ++hits_;
    } else {
        ++misses_;
        if (entries_.size() < capacity_) {
            entry = &entries_.emplace_back();
        } else {
            entry = &*std::min_element(
                entries_.begin(), entries_.end(),
                [](const Entry& a, const Entry& b) { return a.last_use < b.last_use; });
        }
        entry->key = key;
        // Built on the state itself, so that what build_kernel changes is what it always
        // changes; then the changes are noted for the runs that find the entry.
        entry->truncated = false;
        entry->n = build_kernel(state, entry->kernel, p.d_age, p.distribution, &entry->truncated);
        if (entry->n >= 0) {
            fill_survival(entry->survival, p.d_age, p.gamma0, entry->n);
            entry->param1 = state.derived.dist_param1;
            entry->param2 = state.derived.dist_param2;
            // The exponential kernel has one parameter and leaves dist_param2 as it was.
            entry->writes_param2 = p.distribution != DistributionKind::Exponential;
            entry->sd = p.sd;
        }
    }
    entry->last_use = clock_;
    if (entry->n < 0) return entry->n;
    std::copy_n(entry->kernel, entry->n + 1, kernel);
    std::copy_n(entry->survival, entry->n + 1, survival);
    if (truncated_at_max != nullptr) *truncated_at_max = entry->truncated;
    state.derived.dist_param1 = entry->param1;
    if (entry->writes_param2) state.derived.dist_param2 = entry->param2;
    state.params.sd = entry->sd;
    return entry->n;
}

namespace {

constexpr int lanes = batch_lanes;
// Cells 0..kernel_cells: a pass reads cell a + 1 of every a up to the longest kernel's n.
constexpr int rows = kernel_cells + 1;

// A quantity over the cells of every lane: v[cell][lane].
struct alignas(64) Columns {
    double v[rows][lanes];
};

struct LaneSums {
    double count[lanes];
    double pressure[lanes];
    double removal[lanes];
};

// down[a] is survival[a] for a < n and 0 beyond (up[a] = survival[a + 1] there): its sign
// masks the shift of every cell from n on, and of cells whose survival has underflowed.
struct Work {
    Columns kernel;
    Columns up;
    Columns down;
    Columns profile[2];
    double kernel_sum[lanes];
    LaneSums sums;
    // A run's set-up, before it goes into its lane's columns.
    double kernel_cells_of_run[kernel_cells];
    double survival_of_run[kernel_cells];
    double infected_of_run[kernel_cells];
};

#if KIV_ENGINE_SSE2

constexpr int pairs = lanes / 2;

// Ages every lane's profile by one cell up to cell `last` + 1 and makes each lane's three sums
// of the step, as age_unit_survival and age_with_survival of simulation.cpp do for one run.
// `unit`: every lane's survival factors are 1, so the shift needs no product or quotient.
template <bool unit>
void age_lanes(const Work& w, const Columns& current, Columns& next, int last, LaneSums& out) {
    const __m128d zero = _mm_setzero_pd();
    __m128d count[pairs];
    __m128d pressure[pairs];
    __m128d removal[pairs];
    for (int g = 0; g < pairs; ++g) {
        const __m128d c = _mm_load_pd(current.v[0] + 2 * g);
        _mm_store_pd(next.v[0] + 2 * g, c);
        count[g] = _mm_add_pd(zero, c);
        pressure[g] = _mm_add_pd(zero, _mm_mul_pd(_mm_load_pd(w.kernel.v[0] + 2 * g), c));
        removal[g] = zero;
    }
    for (int a = 0; a < last; ++a) {
        for (int g = 0; g < pairs; ++g) {
            const __m128d c = _mm_load_pd(current.v[a] + 2 * g);
            const __m128d down = _mm_load_pd(w.down.v[a] + 2 * g);
            __m128d shifted = c;
            if (!unit) {
                shifted = _mm_div_pd(_mm_mul_pd(c, _mm_load_pd(w.up.v[a] + 2 * g)), down);
            }
            shifted = _mm_and_pd(_mm_cmpgt_pd(down, zero), shifted);
            _mm_store_pd(next.v[a + 1] + 2 * g, shifted);
            removal[g] = _mm_add_pd(removal[g], _mm_sub_pd(c, shifted));
            count[g] = _mm_add_pd(count[g], _mm_load_pd(current.v[a + 1] + 2 * g));
            pressure[g] = _mm_add_pd(pressure[g],
                                     _mm_mul_pd(_mm_load_pd(w.kernel.v[a + 1] + 2 * g), shifted));
        }
    }
    for (int g = 0; g < pairs; ++g) {
        removal[g] = _mm_add_pd(removal[g], _mm_load_pd(current.v[last] + 2 * g));
        _mm_storeu_pd(out.count + 2 * g, count[g]);
        _mm_storeu_pd(out.pressure + 2 * g, pressure[g]);
        _mm_storeu_pd(out.removal + 2 * g, removal[g]);
    }
}

// Σ kernel[a] profile[a], a = 0..last, in every lane.
void kernel_sums(const Columns& kernel, const Columns& profile, int last, double* out) {
    __m128d sum[pairs];
    for (int g = 0; g < pairs; ++g) sum[g] = _mm_setzero_pd();
    for (int a = 0; a <= last; ++a) {
        for (int g = 0; g < pairs; ++g) {
            sum[g] = _mm_add_pd(sum[g], _mm_mul_pd(_mm_load_pd(kernel.v[a] + 2 * g),
                                                   _mm_load_pd(profile.v[a] + 2 * g)));
        }
    }
    for (int g = 0; g < pairs; ++g) _mm_storeu_pd(out + 2 * g, sum[g]);
}

#else

template <bool unit>
void age_lanes(const Work& w, const Columns& current, Columns& next, int last, LaneSums& out) {
    for (int l = 0; l < lanes; ++l) {
        const double c = current.v[0][l];
        next.v[0][l] = c;
        out.count[l] = 0.0 + c;
        out.pressure[l] = 0.0 + w.kernel.v[0][l] * c;
        out.removal[l] = 0.0;
    }
    for (int a = 0; a < last; ++a) {
        for (int l = 0; l < lanes; ++l) {
            const double c = current.v[a][l];
            const double down = w.down.v[a][l];
            const double shifted = down > 0.0 ? (unit ? c : c * w.up.v[a][l] / down) : 0.0;
            next.v[a + 1][l] = shifted;
            out.removal[l] = out.removal[l] + (c - shifted);
            out.count[l] = out.count[l] + current.v[a + 1][l];
            out.pressure[l] = out.pressure[l] + w.kernel.v[a + 1][l] * shifted;
        }
    }
    for (int l = 0; l < lanes; ++l) out.removal[l] = out.removal[l] + current.v[last][l];
}

void kernel_sums(const Columns& kernel, const Columns& profile, int last, double* out) {
    for (int l = 0; l < lanes; ++l) out[l] = 0.0;
    for (int a = 0; a <= last; ++a) {
        for (int l = 0; l < lanes; ++l) out[l] = out[l] + kernel.v[a][l] * profile.v[a][l];
    }
}

#endif

struct Lane {
    BatchJob job;
    detail::RunSteps run;
    bool active = false;
    bool stepping = false;
};

class Batch {
public:
    Batch(BatchSource& source, KernelCache* cache)
        : source_(source), cache_(cache), work_(std::make_unique<Work>()) {}

    std::uint64_t run() {
        for (int l = 0; l < lanes; ++l) load(l);
        for (;;) {
            int last = 0;
            bool unit = true;
            bool any = false;
            for (const Lane& lane : lanes_) {
                if (!lane.active) continue;
                any = true;
                last = std::max(last, lane.run.n());
                unit = unit && lane.run.unit_survival();
            }
            if (!any) break;
            step(last, unit);
        }
        return made_;
    }

private:
    // One step of every lane's run; a run that ends gives its lane to the next.
    void step(int last, bool unit) {
        Work& w = *work_;
        const Columns& current = w.profile[current_];
        Columns& next = w.profile[1 - current_];
        if (unit) {
            age_lanes<true>(w, current, next, last, w.sums);
        } else {
            age_lanes<false>(w, current, next, last, w.sums);
        }
        bool iterating = false;
        for (int l = 0; l < lanes; ++l) {
            Lane& lane = lanes_[l];
            if (!lane.active) continue;
            lane.stepping =
                lane.run.begin_step(w.sums.count[l], w.sums.pressure[l], w.sums.removal[l]);
            if (!lane.stepping) continue;
            lane.run.pass(next.v[0][l], w.sums.pressure[l]);
            iterating = iterating || lane.run.iterating();
        }
        while (iterating) {
            kernel_sums(w.kernel, next, last, w.kernel_sum);
            iterating = false;
            for (int l = 0; l < lanes; ++l) {
                Lane& lane = lanes_[l];
                if (!lane.stepping || !lane.run.iterating()) continue;
                lane.run.pass(next.v[0][l], w.kernel_sum[l]);
                iterating = iterating || lane.run.iterating();
            }
        }
        for (Lane& lane : lanes_) {
            if (lane.stepping) lane.stepping = lane.run.end_step();
        }
        current_ = 1 - current_;
        for (int l = 0; l < lanes; ++l) {
            Lane& lane = lanes_[l];
            if (!lane.active || (lane.stepping && lane.run.more_steps())) continue;
            end(l);
            load(l);
        }
    }

    void end(int l) {
        Lane& lane = lanes_[l];
        const Columns& current = work_->profile[current_];
        double total = 0.0;
        if (lane.run.row_pending()) {
            for (int a = 0; a <= lane.run.n(); ++a) total = total + current.v[a][l];
        }
        const RunResult result = lane.run.finish(total);
        lane.active = false;
        clear(l);
        ++made_;
        source_.done(lane.job, result);
    }

    void clear(int l) {
        Work& w = *work_;
        for (Columns* c : {&w.kernel, &w.up, &w.down, &w.profile[0], &w.profile[1]}) {
            for (int a = 0; a < rows; ++a) c->v[a][l] = 0.0;
        }
    }

    // Gives lane l the next run of the source that has steps to make; runs that end at once
    // (before their first step, or with none) are handed back on the way.
    void load(int l) {
        Work& w = *work_;
        Lane& lane = lanes_[l];
        while (!source_empty_) {
            lane.job = BatchJob{};
            if (!source_.next(lane.job)) {
                source_empty_ = true;
                return;
            }
            lane.run = detail::RunSteps(*lane.job.state, lane.job.mode, lane.job.sinks);
            if (!lane.run.start(w.kernel_cells_of_run, w.survival_of_run, w.infected_of_run,
                                cache_)) {
                ++made_;
                source_.done(lane.job, lane.run.result());
                continue;
            }
            if (!lane.run.more_steps()) {
                const RunResult result = lane.run.finish(0.0);
                ++made_;
                source_.done(lane.job, result);
                continue;
            }
            const int n = lane.run.n();
            Columns& current = w.profile[current_];
            for (int a = 0; a <= n; ++a) {
                w.kernel.v[a][l] = w.kernel_cells_of_run[a];
                current.v[a][l] = w.infected_of_run[a];
            }
            for (int a = 0; a < n; ++a) {
                w.up.v[a][l] = w.survival_of_run[a + 1];
                w.down.v[a][l] = w.survival_of_run[a];
            }
            lane.active = true;
            return;
        }
    }

    BatchSource& source_;
    KernelCache* cache_;
    std::unique_ptr<Work> work_;
    Lane lanes_[lanes];
    int current_ = 0;
    bool source_empty_ = false;
    std::uint64_t made_ = 0;
};

class ListSource final : public BatchSource {
public:
    ListSource(std::span<const BatchJob> jobs, std::span<RunResult> results)
        : jobs_(jobs), results_(results) {}
    bool next(BatchJob& job) override {
        if (next_ >= jobs_.size()) return false;
        job = jobs_[next_];
        job.tag = next_++;
        return true;
    }
    void done(const BatchJob& job, RunResult result) override { results_[job.tag] = result; }

private:
    std::span<const BatchJob> jobs_;
    std::span<RunResult> results_;
    std::size_t next_ = 0;
};

}  // namespace

std::uint64_t run_batch(BatchSource& source, KernelCache* cache) {
    return Batch(source, cache).run();
}

void run_batch(std::span<const BatchJob> jobs, std::span<RunResult> results, KernelCache* cache) {
    ListSource source(jobs, results);
    run_batch(source, cache);
}

}  // namespace kiv
