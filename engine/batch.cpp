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
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>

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

// Every function below ages every lane's profile by one cell up to cell `last` + 1 and makes
// each lane's sums of the step, as age_unit_survival and age_with_survival of simulation.cpp do
// for one run; or makes Σ kernel[a] profile[a], a = 0..last, in every lane. With `unit` (every
// lane's survival factors are 1) the shift needs no product, quotient or mask: it moves each
// lane's oldest cell n on to cell n + 1, where the kernel is 0, and the caller puts that cell
// back to 0 and makes the removals (see Batch::step).
#if KIV_ENGINE_SSE2

// The passes, once for every register width: V is a vector of GCC's (so many doubles, each
// operation lane by lane with the bits of the scalar one; no fused multiply-add), `regs`
// registers of them from lane `first`. Inlined into functions compiled for the width's
// instructions (below), as the loads and stores are: no vector crosses a call.
// (Plain typedefs: GCC drops the attribute from an alias template's dependent size.)
typedef double Doubles2 __attribute__((vector_size(16)));
typedef double Doubles4 __attribute__((vector_size(32)));
typedef double Doubles8 __attribute__((vector_size(64)));

template <class V, bool unit, int regs>
__attribute__((always_inline)) inline void age_lanes_of(const Work& w, const Columns& current,
                                                        Columns& next, int last, LaneSums& out,
                                                        int first) {
    constexpr int n = sizeof(V) / sizeof(double);
    const V zero = {};
    V count[regs];
    V pressure[regs];
    V removal[regs];
    for (int g = 0; g < regs; ++g) {
        const int l = first + n * g;
        V c, k;
        std::memcpy(&c, current.v[0] + l, sizeof c);
        std::memcpy(&k, w.kernel.v[0] + l, sizeof k);
        std::memcpy(next.v[0] + l, &c, sizeof c);
        count[g] = zero + c;
        pressure[g] = zero + k * c;
        removal[g] = zero;
    }
    for (int a = 0; a < last; ++a) {
        for (int g = 0; g < regs; ++g) {
            const int l = first + n * g;
            V c, c_next, k;
            std::memcpy(&c, current.v[a] + l, sizeof c);
            std::memcpy(&c_next, current.v[a + 1] + l, sizeof c_next);
            std::memcpy(&k, w.kernel.v[a + 1] + l, sizeof k);
            V shifted = c;
            if (!unit) {
                V up, down;
                std::memcpy(&up, w.up.v[a] + l, sizeof up);
                std::memcpy(&down, w.down.v[a] + l, sizeof down);
                shifted = down > zero ? c * up / down : zero;
                removal[g] = removal[g] + (c - shifted);
            }
            std::memcpy(next.v[a + 1] + l, &shifted, sizeof shifted);
            count[g] = count[g] + c_next;
            pressure[g] = pressure[g] + k * shifted;
        }
    }
    for (int g = 0; g < regs; ++g) {
        const int l = first + n * g;
        V c;
        std::memcpy(&c, current.v[last] + l, sizeof c);
        removal[g] = removal[g] + c;
        std::memcpy(out.count + l, &count[g], sizeof c);
        std::memcpy(out.pressure + l, &pressure[g], sizeof c);
        std::memcpy(out.removal + l, &removal[g], sizeof c);
    }
}

template <class V, int regs>
__attribute__((always_inline)) inline void kernel_sums_of(const Columns& kernel,
                                                          const Columns& profile, int last,
                                                          double* out, int first) {
    constexpr int n = sizeof(V) / sizeof(double);
    V sum[regs];
    for (int g = 0; g < regs; ++g) sum[g] = V{};
    for (int a = 0; a <= last; ++a) {
        for (int g = 0; g < regs; ++g) {
            V k, v;
            std::memcpy(&k, kernel.v[a] + first + n * g, sizeof k);
            std::memcpy(&v, profile.v[a] + first + n * g, sizeof v);
            sum[g] = sum[g] + k * v;
        }
    }
    for (int g = 0; g < regs; ++g) std::memcpy(out + first + n * g, &sum[g], sizeof sum[g]);
}

// SSE2: eight lanes at a time, four registers of two.
template <bool unit>
void age_lanes_sse2(const Work& w, const Columns& current, Columns& next, int last, LaneSums& out,
                    int first) {
    age_lanes_of<Doubles2, unit, 4>(w, current, next, last, out, first);
}

void kernel_sums_sse2(const Columns& kernel, const Columns& profile, int last, double* out,
                      int first) {
    kernel_sums_of<Doubles2, 4>(kernel, profile, last, out, first);
}

#if KIV_ENGINE_AVX2

// Four lanes to a register on processors that have AVX2, eight on those with AVX-512F (asked
// at run time).
template <bool unit, int regs>
__attribute__((target("avx2"))) void age_lanes_avx2(const Work& w, const Columns& current,
                                                    Columns& next, int last, LaneSums& out,
                                                    int first) {
    age_lanes_of<Doubles4, unit, regs>(w, current, next, last, out, first);
}

template <int regs>
__attribute__((target("avx2"))) void kernel_sums_avx2(const Columns& kernel, const Columns& profile,
                                                      int last, double* out, int first) {
    kernel_sums_of<Doubles4, regs>(kernel, profile, last, out, first);
}

template <bool unit, int regs>
__attribute__((target("avx512f"))) void age_lanes_avx512(const Work& w, const Columns& current,
                                                         Columns& next, int last, LaneSums& out,
                                                         int first) {
    age_lanes_of<Doubles8, unit, regs>(w, current, next, last, out, first);
}

template <int regs>
__attribute__((target("avx512f"))) void kernel_sums_avx512(const Columns& kernel,
                                                           const Columns& profile, int last,
                                                           double* out, int first) {
    kernel_sums_of<Doubles8, regs>(kernel, profile, last, out, first);
}

#endif

// Lanes 0..width − 1, width a multiple of 8 (the lanes from width on are idle, their cells 0,
// and are left as they are), on the widest registers allowed: several chains of additions per
// sum where the lanes allow, so that the adder does not wait.
template <bool unit>
void age_lanes(VectorWidth vectors, const Work& w, const Columns& current, Columns& next, int last,
               LaneSums& out, int width) {
#if KIV_ENGINE_AVX2
    if (vectors == VectorWidth::Avx512) {
        if (width <= 8) return age_lanes_avx512<unit, 1>(w, current, next, last, out, 0);
        return age_lanes_avx512<unit, lanes / 8>(w, current, next, last, out, 0);
    }
    if (vectors == VectorWidth::Avx2 && unit) {
        if (width <= 8) return age_lanes_avx2<true, 2>(w, current, next, last, out, 0);
        return age_lanes_avx2<true, lanes / 4>(w, current, next, last, out, 0);
    }
    if (vectors == VectorWidth::Avx2) {
        // With the quotients, eight lanes at a time keep the sums in registers.
        for (int first = 0; first < width; first += 8) {
            age_lanes_avx2<false, 2>(w, current, next, last, out, first);
        }
        return;
    }
#endif
    (void)vectors;
    for (int first = 0; first < width; first += 8) {
        age_lanes_sse2<unit>(w, current, next, last, out, first);
    }
}

void kernel_sums(VectorWidth vectors, const Columns& kernel, const Columns& profile, int last,
                 double* out, int width) {
#if KIV_ENGINE_AVX2
    if (vectors == VectorWidth::Avx512) {
        if (width <= 8) return kernel_sums_avx512<1>(kernel, profile, last, out, 0);
        return kernel_sums_avx512<lanes / 8>(kernel, profile, last, out, 0);
    }
    if (vectors == VectorWidth::Avx2) {
        if (width <= 8) return kernel_sums_avx2<2>(kernel, profile, last, out, 0);
        return kernel_sums_avx2<lanes / 4>(kernel, profile, last, out, 0);
    }
#endif
    (void)vectors;
    for (int first = 0; first < width; first += 8) {
        kernel_sums_sse2(kernel, profile, last, out, first);
    }
}

#else

template <bool unit>
void age_lanes(VectorWidth, const Work& w, const Columns& current, Columns& next, int last,
               LaneSums& out, int width) {
    for (int l = 0; l < width; ++l) {
        const double c = current.v[0][l];
        next.v[0][l] = c;
        out.count[l] = 0.0 + c;
        out.pressure[l] = 0.0 + w.kernel.v[0][l] * c;
        out.removal[l] = 0.0;
    }
    for (int a = 0; a < last; ++a) {
        for (int l = 0; l < width; ++l) {
            const double c = current.v[a][l];
            const double down = unit ? 0.0 : w.down.v[a][l];
            const double shifted = unit ? c : down > 0.0 ? c * w.up.v[a][l] / down : 0.0;
            next.v[a + 1][l] = shifted;
            if (!unit) out.removal[l] = out.removal[l] + (c - shifted);
            out.count[l] = out.count[l] + current.v[a + 1][l];
            out.pressure[l] = out.pressure[l] + w.kernel.v[a + 1][l] * shifted;
        }
    }
    for (int l = 0; l < width; ++l) out.removal[l] = out.removal[l] + current.v[last][l];
}

void kernel_sums(VectorWidth, const Columns& kernel, const Columns& profile, int last, double* out,
                 int width) {
    for (int l = 0; l < width; ++l) out[l] = 0.0;
    for (int a = 0; a <= last; ++a) {
        for (int l = 0; l < width; ++l) out[l] = out[l] + kernel.v[a][l] * profile.v[a][l];
    }
}

#endif

// The widest registers the processor has (asked at run time) that this build uses.
VectorWidth processor_vectors() {
#if KIV_ENGINE_AVX2
    if (__builtin_cpu_supports("avx512f")) return VectorWidth::Avx512;
    if (__builtin_cpu_supports("avx2")) return VectorWidth::Avx2;
#endif
    return VectorWidth::Sse2;
}

// The runs that have only plain steps left (RunSteps::plain), made here side by side rather
// than lane by lane: the numbers each run carries (RunSteps::Carry), its constants, and what
// the step being made makes of them, column by column.
struct PlainLanes {
    std::int64_t in[lanes];  // 1: the lane's run is made here
    std::int64_t j[lanes];   // as wide as the other columns, for the vectors
    std::int64_t passes[lanes];
    double j_double[lanes], S[lanes], I[lanes], R[lanes], P[lanes];
    double pending_t[lanes], pending_B[lanes], pending_S[lanes], pending_R[lanes];
    double half_step[lanes], d_age[lanes], dt[lanes], inverse_dt[lanes];
    // The step: its time, the row before's I, the new S, P and R, the new infections (cell 0
    // and B), whether the first pass converged, and whether the step went through (0 where
    // RunSteps is to make it, and the run's failure).
    double t[lanes], I_next[lanes], S_next[lanes], P_next[lanes], R_next[lanes], cell0[lanes];
    std::int64_t one_pass[lanes];
    std::int64_t ok[lanes];
};

inline bool is_finite(double x) {
    return std::fabs(x) <= std::numeric_limits<double>::max();  // false for ±inf and NaN
}

// One plain step of every lane, with the operations of RunSteps::begin_step, one pass and
// end_step in their order; `cell0` holds each lane's cell 0 as the shift left it. Lanes whose
// runs are not made here compute numbers nobody reads. A loop the compiler makes vectors of.
__attribute__((always_inline)) inline void plain_step_of_lanes(PlainLanes& p, const LaneSums& sums,
                                                               const double* cell0) {
    for (int l = 0; l < lanes; ++l) {
        const double t = (p.j_double[l] + 1.0) * p.dt[l];
        const double I = p.d_age[l] * sums.count[l];
        // Every test is made, without branches (& and |), so that the loop makes vectors.
        const bool row_ok =
            is_finite(p.pending_S[l] + I + p.pending_R[l]) & is_finite(p.pending_B[l]);
        const double numerator = p.S[l] * (1.0 - p.half_step[l] * p.P[l]);
        const double P_next = p.d_age[l] * sums.pressure[l];
        const double S_next = numerator / (1.0 + p.half_step[l] * P_next);
        const double x = cell0[l];
        const double c = (p.S[l] - S_next) * p.inverse_dt[l];
        const bool first = std::fabs(c - x) <= 1e-13 * x;
        // Cell 0 has no weight in the kernel sum: the second pass compares c with itself.
        const bool second = std::fabs(c - c) <= 1e-13 * c;
        p.t[l] = t;
        p.I_next[l] = I;
        p.S_next[l] = S_next;
        p.P_next[l] = P_next;
        p.R_next[l] = p.R[l] + p.dt[l] * sums.removal[l];
        p.cell0[l] = c;
        p.one_pass[l] = first;
        p.ok[l] = row_ok & is_finite(c) & (first | second);
    }
}

// The step made: each lane whose run is made here (and went through) takes what it made, its
// cell 0 among them. The other lanes' columns here are read by nobody (a run that enters is
// given all of them), so they take theirs too, which spares the selects; only cell 0, which
// belongs to every lane, is chosen.
__attribute__((always_inline)) inline void take_plain_step_of_lanes(PlainLanes& p, double* cell0) {
    for (int l = 0; l < lanes; ++l) cell0[l] = p.in[l] != 0 ? p.cell0[l] : cell0[l];
    for (int l = 0; l < lanes; ++l) {
        p.j[l] += 1;
        p.j_double[l] = p.j_double[l] + 1.0;
        p.passes[l] += 2 - p.one_pass[l];
        p.S[l] = p.S_next[l];
        p.I[l] = p.I_next[l];
        p.R[l] = p.R_next[l];
        p.P[l] = p.P_next[l];
        p.pending_t[l] = p.t[l];
        p.pending_B[l] = p.cell0[l];
        p.pending_S[l] = p.S_next[l];
        p.pending_R[l] = p.R_next[l];
    }
}

#if KIV_ENGINE_AVX2
__attribute__((target("avx512f"))) void plain_step_avx512(PlainLanes& p, const LaneSums& sums,
                                                          const double* cell0) {
    plain_step_of_lanes(p, sums, cell0);
}
__attribute__((target("avx2"))) void plain_step_avx2(PlainLanes& p, const LaneSums& sums,
                                                     const double* cell0) {
    plain_step_of_lanes(p, sums, cell0);
}
__attribute__((target("avx512f"))) void take_plain_step_avx512(PlainLanes& p, double* cell0) {
    take_plain_step_of_lanes(p, cell0);
}
__attribute__((target("avx2"))) void take_plain_step_avx2(PlainLanes& p, double* cell0) {
    take_plain_step_of_lanes(p, cell0);
}
#endif

void plain_step(VectorWidth vectors, PlainLanes& p, const LaneSums& sums, const double* cell0) {
#if KIV_ENGINE_AVX2
    if (vectors == VectorWidth::Avx512) return plain_step_avx512(p, sums, cell0);
    if (vectors == VectorWidth::Avx2) return plain_step_avx2(p, sums, cell0);
#endif
    (void)vectors;
    plain_step_of_lanes(p, sums, cell0);
}

void take_plain_step(VectorWidth vectors, PlainLanes& p, double* cell0) {
#if KIV_ENGINE_AVX2
    if (vectors == VectorWidth::Avx512) return take_plain_step_avx512(p, cell0);
    if (vectors == VectorWidth::Avx2) return take_plain_step_avx2(p, cell0);
#endif
    (void)vectors;
    take_plain_step_of_lanes(p, cell0);
}

// The calling thread's work space, all zero. Kept from batch to batch: callers such as a fit's
// searches make batches of a few runs thousands of times, and a fresh allocation of this size
// costs more in page faults than clearing it.
Work* cleared_work() {
    static_assert(std::is_trivially_copyable_v<Work>);
    thread_local const std::unique_ptr<Work> work = std::make_unique<Work>();
    std::memset(static_cast<void*>(work.get()), 0, sizeof(Work));
    return work.get();
}

struct Lane {
    BatchJob job;
    RunSink* sinks[batch_max_sinks];  // the job's sinks without the null entries
    std::size_t sink_count = 0;
    detail::RunSteps run;
    bool active = false;
    bool stepping = false;
    bool ended_step = false;  // the step's single pass has ended it
};

class Batch {
public:
    Batch(BatchSource& source, KernelCache* cache, VectorWidth widest)
        : source_(source),
          cache_(cache),
          vectors_(std::min(widest, processor_vectors())),
          work_(cleared_work()) {}

    std::uint64_t run() {
        for (int l = 0; l < lanes; ++l) load(l);
        for (;;) {
            int last = 0;
            bool unit = true;
            int width = 0;  // past the last active lane
            for (int l = 0; l < lanes; ++l) {
                const Lane& lane = lanes_[l];
                if (!lane.active) continue;
                width = l + 1;
                last = std::max(last, lane.run.n());
                unit = unit && lane.run.unit_survival();
            }
            if (width == 0) break;
            // Idle lanes at the end (a batch of fewer runs than lanes) are left out of the
            // passes, eight at a time.
            step(last, unit, (width + 7) / 8 * 8);
        }
        return made_;
    }

private:
    // One step of every lane's run; a run that ends gives its lane to the next.
    void step(int last, bool unit, int width) {
        Work& w = *work_;
        const Columns& current = w.profile[current_];
        Columns& next = w.profile[1 - current_];
        if (unit) {
            age_lanes<true>(vectors_, w, current, next, last, w.sums, width);
        } else {
            age_lanes<false>(vectors_, w, current, next, last, w.sums, width);
        }
        if (unit) {
            for (int l = 0; l < lanes; ++l) {
                if (lanes_[l].active) unit_sums(current, next, l, lanes_[l].run.n(), last);
            }
        }
        // A lane whose step takes one pass ends it at once, while its numbers are at hand; the
        // others iterate together, each pass on the kernel sums of every lane.
        if (plain_count_ > 0) plain_steps(next);
        bool iterating = false;
        for (int l = 0; l < lanes; ++l) {
            Lane& lane = lanes_[l];
            if (plain_.in[l]) continue;
            lane.stepping = lane.active && lane.run.begin_step(w.sums.count[l], w.sums.pressure[l],
                                                               w.sums.removal[l]);
            if (!lane.stepping) continue;
            lane.run.pass(next.v[0][l], w.sums.pressure[l]);
            if (lane.run.iterating()) {
                iterating = true;
            } else {
                lane.stepping = lane.run.end_step();
                lane.ended_step = true;
            }
        }
        if (iterating) {
            do {
                kernel_sums(vectors_, w.kernel, next, last, w.kernel_sum, width);
                iterating = false;
                for (int l = 0; l < lanes; ++l) {
                    Lane& lane = lanes_[l];
                    if (!lane.stepping || lane.ended_step || !lane.run.iterating()) continue;
                    lane.run.pass(next.v[0][l], w.kernel_sum[l]);
                    iterating = iterating || lane.run.iterating();
                }
            } while (iterating);
            for (Lane& lane : lanes_) {
                if (lane.stepping && !lane.ended_step) lane.stepping = lane.run.end_step();
            }
        }
        for (Lane& lane : lanes_) lane.ended_step = false;
        current_ = 1 - current_;
        for (int l = 0; l < lanes; ++l) {
            Lane& lane = lanes_[l];
            if (!lane.active) continue;
            if (plain_.in[l]) {
                if (plain_.j[l] < lane.run.n_steps()) continue;
                leave_plain(l);
            } else if (lane.stepping && lane.run.more_steps()) {
                if (lane.run.plain()) enter_plain(l);
                continue;
            }
            end(l);
            load(l);
        }
    }

    // The plain steps of the lanes whose runs are made side by side. A run that fails in its
    // step goes back to RunSteps, which makes the step again (nothing has changed) and ends it.
    void plain_steps(Columns& next) {
        PlainLanes& p = plain_;
        plain_step(vectors_, p, work_->sums, next.v[0]);
        for (int l = 0; l < lanes; ++l) {
            if (!p.in[l]) continue;
            Lane& lane = lanes_[l];
            if (!p.ok[l]) {
                leave_plain(l);
                continue;
            }
            if (lane.sink_count > 0) {
                lane.run.report({static_cast<int>(p.j[l]), p.pending_t[l], 0, lane.run.beta0(),
                                 p.pending_B[l], p.pending_S[l], p.I_next[l], p.pending_R[l]});
            }
            lane.run.store_row(static_cast<int>(p.j[l]), p.pending_S[l], p.I_next[l],
                               p.pending_R[l], p.pending_B[l]);
            lane.stepping = true;
            lane.ended_step = true;
        }
        take_plain_step(vectors_, p, next.v[0]);
    }

    // Lane l's run goes on side by side with the others' (RunSteps::plain).
    void enter_plain(int l) {
        PlainLanes& p = plain_;
        const detail::RunSteps& run = lanes_[l].run;
        const detail::RunSteps::Carry c = run.carry();
        p.in[l] = 1;
        p.j[l] = c.j;
        p.passes[l] = c.passes;
        p.j_double[l] = c.j_double;
        p.S[l] = c.S;
        p.I[l] = c.I;
        p.R[l] = c.R;
        p.P[l] = c.P;
        p.pending_t[l] = c.pending.t;
        p.pending_B[l] = c.pending.B;
        p.pending_S[l] = c.pending.S;
        p.pending_R[l] = c.pending.R;
        p.half_step[l] = run.plain_half_step();
        p.d_age[l] = run.d_age();
        p.dt[l] = run.dt();
        p.inverse_dt[l] = run.inverse_dt();
        ++plain_count_;
    }

    // Lane l's run goes on (or ends) step by step, with what it carries now.
    void leave_plain(int l) {
        PlainLanes& p = plain_;
        detail::RunSteps& run = lanes_[l].run;
        run.resume({static_cast<int>(p.j[l]), p.j_double[l], p.S[l], p.I[l], p.R[l], p.P[l],
                    p.passes[l],
                    StepReport{static_cast<int>(p.j[l]), p.pending_t[l], 0, run.beta0(),
                               p.pending_B[l], p.pending_S[l], 0.0, p.pending_R[l]}});
        p.in[l] = 0;
        --plain_count_;
    }

    // After a pass with every survival factor 1, in lane l (kernel ending at n): puts cell n + 1
    // back to 0 and makes the removals. Each v − v of a finite v is +0, so they add up to +0 and
    // the oldest cell; a finite count shows that every v is finite. Then the kernel sum is
    // exact too: the oldest cell went to cell n + 1 with the kernel's 0, and 0 × v = ±0 leaves
    // the sum as it was. Otherwise both are made as age_unit_survival of simulation.cpp makes
    // them (and the count, not finite, stops the run unless this is its first step).
    void unit_sums(const Columns& current, Columns& next, int l, int n, int last) {
        LaneSums& sums = work_->sums;
        if (n < last) next.v[n + 1][l] = 0.0;
        if (std::isfinite(sums.count[l])) {
            sums.removal[l] = 0.0 + current.v[n][l];
            return;
        }
        const Columns& kernel = work_->kernel;
        double removal = 0.0;
        double pressure = 0.0 + kernel.v[0][l] * current.v[0][l];
        for (int a = 0; a < n; ++a) {
            removal += current.v[a][l] - current.v[a][l];
            pressure = pressure + kernel.v[a + 1][l] * current.v[a][l];
        }
        sums.removal[l] = removal + current.v[n][l];
        sums.pressure[l] = pressure;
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
        clear(l, lane.run.n());
        ++made_;
        source_.done(lane.job, result);
    }

    // Puts lane l's cells back to 0 after a run whose kernel ended at n: only cells 0..n + 1
    // of its columns can hold anything else (see unit_sums and the masks of the shift).
    void clear(int l, int n) {
        Work& w = *work_;
        const int end = std::min(n + 2, rows);
        for (Columns* c : {&w.kernel, &w.up, &w.down, &w.profile[0], &w.profile[1]}) {
            for (int a = 0; a < end; ++a) c->v[a][l] = 0.0;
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
            lane.sink_count = 0;
            for (RunSink* sink : lane.job.sinks) {
                if (sink != nullptr) lane.sinks[lane.sink_count++] = sink;
            }
            lane.run = detail::RunSteps(*lane.job.state, lane.job.mode,
                                        {lane.sinks, lane.sink_count}, lane.job.store_rows);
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
    VectorWidth vectors_;
    Work* work_;
    PlainLanes plain_{};
    int plain_count_ = 0;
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

std::uint64_t run_batch(BatchSource& source, KernelCache* cache, VectorWidth widest) {
    return Batch(source, cache, widest).run();
}

void run_batch(std::span<const BatchJob> jobs, std::span<RunResult> results, KernelCache* cache,
               VectorWidth widest) {
    ListSource source(jobs, results);
    run_batch(source, cache, widest);
}

}  // namespace kiv
