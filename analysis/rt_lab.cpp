// The R(t) lab's estimate: aggregated counts made daily, reports deconvolved, an uncertain
// serial interval, and the checks of a request.
#include "analysis/rt_lab.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include "analysis/daily_delay.h"
#include "analysis/random.h"
#include "model/distribution_info.h"
#include "model/numbers.h"

namespace kiv::analysis {

namespace {

// Fills the values a mixture window cannot give: its single rate, and q025 and q975 when other
// quantiles are asked for.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// The random stream of draw `i` and window `j` (j = 0: the interval itself) of `seed`: the same
// whichever thread makes it.
Random stream(std::uint64_t seed, std::uint64_t i, std::uint64_t j) {
    // Three SplitMix64 steps fold in seed, i and j in turn. Each (draw, window) pair so gets a
    // stream that depends only on these three numbers, not on thread order or on how many draws
    // came before.
    std::uint64_t h = SplitMix64(seed).next();
    h = SplitMix64(h ^ i).next();
    return Random(SplitMix64(h ^ j).next());
}

// A standard normal draw by Marsaglia's polar method.
double normal(Random& random) {
    // Points outside the unit disc, or at its centre where log(s)/s has no value, are drawn again.
    // Only one of the pair's two normals is returned; the other is dropped.
    while (true) {
        const double u = 2.0 * random.uniform() - 1.0;
        const double v = 2.0 * random.uniform() - 1.0;
        const double s = u * u + v * v;
        if (s > 0.0 && s < 1.0) return u * std::sqrt(-2.0 * std::log(s) / s);
    }
}

// Gamma(shape, 1) draws by Marsaglia and Tsang's method (ACM TOMS 26, 2000), with U^(1/a) for a
// shape below 1.
class GammaDraw {
public:
    // A shape below 1 is drawn at shape + 1 and later scaled by U^(1/shape). Then d = a − 1/3 and
    // c = 1/√(9d); for shape 0.5, d = 1.5 − 1/3 ≈ 1.1667 and c = 1/√10.5 ≈ 0.3086.
    explicit GammaDraw(double shape)
        : boost_(shape < 1.0),
          d_((boost_ ? shape + 1.0 : shape) - 1.0 / 3.0),
          c_(1.0 / std::sqrt(9.0 * d_)),
          inverse_shape_(1.0 / shape) {}

    double operator()(Random& random) const {
        while (true) {
            const double x = normal(random);
            double v = 1.0 + c_ * x;
            // v = (1 + c·x)³ must be positive, so x at or below −1/c is rejected before cubing.
            if (v <= 0.0) continue;
            v = v * v * v;
            const double u = random.uniform();
            // The first test is a cheap squeeze that accepts most draws without a logarithm; only
            // when it fails is the exact test on log u made.
            if (u < 1.0 - 0.0331 * (x * x) * (x * x) ||
                std::log(u) < 0.5 * x * x + d_ * (1.0 - v + std::log(v))) {
                const double g = d_ * v;
                // g follows Gamma(d + 1/3). For a small shape that is Gamma(shape + 1), and
                // multiplying by U^(1/shape) brings it down to Gamma(shape).
                return boost_ ? g * std::pow(random.uniform(), inverse_shape_) : g;
            }
        }
    }

private:
    bool boost_;
    double d_, c_, inverse_shape_;
};

// A draw of the truncated normal by rejection; nothing when it keeps falling outside.
std::optional<double> truncated_normal(const TruncatedNormal& t, Random& random) {
    // A zero s.d. gives the mean without drawing, so the stream is not advanced. After 100000
    // draws all outside [min, max] it gives up, which draw_intervals turns into an error asking to
    // widen the bounds.
    if (t.sd == 0.0) return t.mean;
    for (int tries = 0; tries < 100000; ++tries) {
        const double x = t.mean + t.sd * normal(random);
        if (x >= t.min && x <= t.max) return x;
    }
    return std::nullopt;
}

// The type-7 sample quantile (linear between order statistics, R's default) of `values`,
// which it reorders.
double sample_quantile(std::vector<double>& values, double p) {
    // h = (n − 1)·p. With 5 values and p = 0.5, h = 2: the third smallest. With p = 0.975, h =
    // 3.9: the fourth smallest plus 0.9 of the gap to the fifth. `values` must not be empty.
    const double h = (static_cast<double>(values.size()) - 1.0) * p;
    const auto below = static_cast<std::size_t>(std::floor(h));
    // nth_element puts the order statistic at `below` and leaves only values at least as large
    // after it. The next order statistic is therefore the minimum of that tail, with no second
    // partial sort.
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(below),
                     values.end());
    const double low = values[below];
    // When h lands on the last index there is no next value to interpolate toward.
    if (below + 1 >= values.size()) return low;
    const double high =
        *std::min_element(values.begin() + static_cast<std::ptrdiff_t>(below) + 1, values.end());
    return low + (h - std::floor(h)) * (high - low);
}

// Runs work(j) for j in [0, n) on up to `threads` threads, in contiguous parts.
template <typename Work>
void parallel_for(std::size_t n, int threads, Work work) {
    // The parts run from n·p/parts to n·(p + 1)/parts. With 10 items on 4 threads that gives
    // [0,2), [2,5), [5,7) and [7,10).
    const std::size_t parts = std::clamp<std::size_t>(static_cast<std::size_t>(threads), 1, n);
    // With one part the work runs on the calling thread and no thread is made.
    if (parts <= 1) {
        for (std::size_t j = 0; j < n; ++j) work(j);
        return;
    }
    std::vector<std::thread> pool;
    for (std::size_t p = 0; p < parts; ++p) {
        // Calls for different j run at the same time, so each must touch only its own j's data, as
        // mixture_window does with windows[j]. The joins below keep the captured references alive
        // until every part ends.
        pool.emplace_back([&, p] {
            for (std::size_t j = n * p / parts; j < n * (p + 1) / parts; ++j) work(j);
        });
    }
    for (std::thread& t : pool) t.join();
}

// All cases of each day.
std::vector<double> total_cases(const Incidence& incidence) {
    std::vector<double> total = incidence.local;
    // imported is either empty or as long as local, so looping over its length adds nothing when
    // there are no imported cases.
    for (std::size_t t = 0; t < incidence.imported.size(); ++t) total[t] += incidence.imported[t];
    return total;
}

}  // namespace

// Observed falls out of the switch to the common return, which also catches any other value.
const char* incidence_kind_key(IncidenceKind kind) {
    switch (kind) {
        case IncidenceKind::Reconstructed:
            return "reconstructed";
        case IncidenceKind::Deconvolved:
            return "deconvolved";
        case IncidenceKind::Observed:
            break;
    }
    return "observed";
}

// Each count of k days is first spread evenly, so 70 over k = 7 gives 10 a day. aggregation_rounds
// passes then reshape every block after the first to follow the renewal equation's expected
// growth, keeping each block's total equal to its count.
std::vector<double> reconstruct_daily(const std::vector<double>& counts, int k,
                                      const SerialInterval& interval, const RtOptions& options) {
    const auto width = static_cast<std::size_t>(k);
    std::vector<double> daily(counts.size() * width);
    for (std::size_t b = 0; b < counts.size(); ++b) {
        for (std::size_t d = 0; d < width; ++d) daily[b * width + d] = counts[b] / k;
    }
    const std::vector<double>& w = interval.weights;
    for (int round = 0; round < aggregation_rounds; ++round) {
        const std::vector<double> pressure = infection_pressure(daily, interval);
        std::vector<double> next = daily;
        // Block 0 is skipped because it has no earlier days to shape it, so it stays evenly split;
        // daily_series has windows start after it for this reason.
        for (std::size_t b = 1; b < counts.size(); ++b) {
            // The block's R from the current series, then its days' expected cases R Λ_t from
            // the days before (the block's own earlier days as expected), scaled to its count.
            double cases = 0.0, block_pressure = 0.0;
            for (std::size_t t = b * width; t < (b + 1) * width; ++t) {
                cases += daily[t];
                block_pressure += pressure[t];
            }
            // r is the block's posterior mean under the prior, (a + cases)/(1/b + pressure), taken
            // from the series of the previous pass.
            const double r =
                (options.prior_shape + cases) / (1.0 / options.prior_scale + block_pressure);
            double expected_total = 0.0;
            for (std::size_t t = b * width; t < (b + 1) * width; ++t) {
                double lambda = 0.0;
                // The sum starts at s = 1 and reads `next`, so days already reshaped in this pass
                // feed later ones, including the block's own earlier days. The condition s ≤ t
                // keeps the index at day 0 or above.
                for (std::size_t s = 1; s < w.size() && s <= t; ++s) lambda += w[s] * next[t - s];
                next[t] = r * lambda;
                expected_total += next[t];
            }
            for (std::size_t t = b * width; t < (b + 1) * width; ++t) {
                // The scaling restores the block's count: expected cases of 4, 6 and 10 with a
                // count of 40 become 8, 12 and 20. When nothing is expected, because all earlier
                // days are zero, the block is spread evenly.
                next[t] = expected_total > 0 ? counts[b] * next[t] / expected_total : counts[b] / k;
            }
        }
        daily = std::move(next);
    }
    return daily;
}

std::vector<double> deconvolve_reports(const std::vector<double>& reports,
                                       const std::vector<double>& delay,
                                       std::vector<double>& reported_share) {
    const std::size_t n = reports.size();
    // reported_share[j] is the part of the delay's mass that falls inside the data for infections
    // of day j. It is the whole delay sum far from the end and shrinks for the last days, whose
    // reports would come after the data end.
    reported_share.assign(n, 0.0);
    for (std::size_t j = 0; j < n; ++j) {
        for (std::size_t s = 0; s < delay.size() && j + s < n; ++s) reported_share[j] += delay[s];
    }
    // Start: the reports moved back by the delay's mean.
    double mean = 0.0;
    for (std::size_t s = 0; s < delay.size(); ++s) mean += static_cast<double>(s) * delay[s];
    // The starting guess gives each day the reports of round(mean) days later, and days near the
    // end the last day's reports. A mean of 2.4 shifts by 2.
    const auto shift = static_cast<std::size_t>(std::lround(mean));
    std::vector<double> infections(n);
    for (std::size_t j = 0; j < n; ++j) infections[j] = reports[std::min(j + shift, n - 1)];
    // At most 100 rounds of a Richardson–Lucy style multiplicative update. It stops once the
    // Pearson chi-square of the expected against the observed reports, per day, falls below 1.
    for (int round = 0; round < 100; ++round) {
        const std::vector<double> expected = convolve_delay(infections, delay);
        double chi2 = 0.0;
        for (std::size_t t = 0; t < n; ++t) {
            // Days with no expected reports are left out, so nothing is divided by zero.
            if (expected[t] > 0)
                chi2 += (expected[t] - reports[t]) * (expected[t] - reports[t]) / expected[t];
        }
        if (chi2 / static_cast<double>(n) < 1.0) break;
        for (std::size_t j = 0; j < n; ++j) {
            // A day whose reports all fall outside the data keeps its value; the negated test also
            // skips a NaN share.
            if (!(reported_share[j] > 0)) continue;
            double sum = 0.0;
            for (std::size_t s = 0; s < delay.size() && j + s < n; ++s) {
                if (expected[j + s] > 0) sum += delay[s] * reports[j + s] / expected[j + s];
            }
            // Each infection day is scaled by the delay-weighted ratio of observed to expected
            // reports over the days it reports on, divided by its share. Where expected matches
            // observed, the factor is 1.
            infections[j] *= sum / reported_share[j];
        }
    }
    return infections;
}

namespace {

// The N₁ intervals, each from its own stream: a pair the family cannot take is drawn again.
std::optional<std::string> draw_intervals(const UncertainInterval& u,
                                          std::vector<std::vector<double>>& intervals) {
    const std::string family = find_distribution(u.kind)->key;
    intervals.assign(static_cast<std::size_t>(u.draws), {});
    for (std::size_t i = 0; i < intervals.size(); ++i) {
        // Interval i draws from stream (seed, i, 0), so it is the same whatever the other draws;
        // windows use j + 1, so they never share this stream.
        Random random = stream(u.seed, i, 0);
        // A (mean, s.d.) pair the family rejects is drawn again from the same stream. A thousand
        // rejections for one interval end the whole estimate with an error.
        for (int tries = 0;; ++tries) {
            if (tries == 1000) {
                return "no " + family +
                       " serial interval could be drawn in 1000 tries: the truncated normals of "
                       "its mean and s.d. give pairs the family cannot take";
            }
            const std::optional<double> mean = truncated_normal(u.mean, random);
            const std::optional<double> sd = truncated_normal(u.sd, random);
            if (!mean || !sd) {
                return "the truncated normal of the serial interval's " +
                       std::string(!mean ? "mean" : "s.d.") +
                       " falls outside its bounds nearly always: widen them";
            }
            DailyDelay delay;
            // discretise_delay gives an error text on failure, so an empty result means the pair
            // was taken.
            if (!discretise_delay(u.kind, *mean, *sd, delay)) {
                intervals[i] = std::move(delay.weights);
                break;
            }
        }
    }
    return std::nullopt;
}

// Each span's posterior under each interval: the shape, the same for all, and the rates
// (rates[i · spans + j] of interval i and span j), with the mean pressure of each span.
struct Posteriors {
    std::vector<double> shapes, rates, pressures;
};

Posteriors posteriors_of(const Incidence& incidence, const RtOptions& options,
                         const std::vector<DaySpan>& spans,
                         const std::vector<std::vector<double>>& intervals) {
    const std::size_t n1 = intervals.size();
    // The pressure comes from all cases, local and imported, while only local cases enter the
    // shape below.
    const std::vector<double> total = total_cases(incidence);
    Posteriors out{std::vector<double>(spans.size()), std::vector<double>(n1 * spans.size()),
                   std::vector<double>(spans.size())};
    for (std::size_t i = 0; i < n1; ++i) {
        // Λ_t depends on the interval, so it is made once per interval and reused for every span.
        const std::vector<double> pressure = convolve_delay(total, intervals[i]);
        for (std::size_t j = 0; j < spans.size(); ++j) {
            // Span days become indices from first_day. The spans must already lie inside the data,
            // as check_spans or the sliding-window loop of spans_of leaves them.
            const auto first = static_cast<std::size_t>(spans[j].start - incidence.first_day);
            const auto last = static_cast<std::size_t>(spans[j].end - incidence.first_day);
            double cases = 0.0, sum = 0.0;
            for (std::size_t t = first; t <= last; ++t) {
                // Day 0's local cases are left out because they count as imported.
                if (t > 0) cases += incidence.local[t];
                sum += pressure[t];
            }
            // The shape does not depend on the interval, so every interval writes the same value
            // here.
            out.shapes[j] = options.prior_shape + cases;
            out.rates[i * spans.size() + j] = 1.0 / options.prior_scale + sum;
            // This builds the mean pressure over the intervals: with n1 = 4 and sums of 10, 12, 14
            // and 16, it gives 13.
            out.pressures[j] += sum / static_cast<double>(n1);
        }
    }
    return out;
}

// Span j's window from the mixture of its posteriors: the mean and s.d. exactly, the median and
// quantiles of N₂ draws from each.
void mixture_window(const Posteriors& p, std::size_t j, std::size_t spans,
                    const UncertainInterval& u, const RtOptions& options, RtWindow& w) {
    const auto n1 = static_cast<std::size_t>(u.draws);
    const auto n2 = static_cast<std::size_t>(u.posterior_draws);
    w.shape = p.shapes[j];
    // A mixture of rates has no single rate.
    w.rate = nan;
    w.pressure = p.pressures[j];
    const double a = p.shapes[j];
    double mean = 0.0, inverse_square = 0.0;
    std::vector<double> values;
    values.reserve(n1 * n2);
    // One Gamma(a, 1) generator serves every component, since a Gamma(a, rate b) draw is a
    // Gamma(a, 1) draw divided by b.
    const GammaDraw gamma(a);
    for (std::size_t i = 0; i < n1; ++i) {
        const double b = p.rates[i * spans + j];
        mean += a / b / static_cast<double>(n1);
        inverse_square += 1.0 / (b * b) / static_cast<double>(n1);
        // Stream (seed, i, j + 1) makes the draws of each interval and window the same whichever
        // thread computes the window.
        Random random = stream(u.seed, i, j + 1);
        for (std::size_t k = 0; k < n2; ++k) values.push_back(gamma(random) / b);
    }
    w.mean = mean;
    // Each component's second moment is a(a + 1)/b², so the mixture variance is a(a +
    // 1)·mean(1/b²) − mean². For a = 3 with rates 1 and 2, the mean is 2.25, mean(1/b²) = 0.625
    // and the variance 7.5 − 5.0625 = 2.4375. The max with 0 keeps rounding from going below zero.
    w.sd = std::sqrt(std::max(a * (a + 1.0) * inverse_square - mean * mean, 0.0));
    // sample_quantile reorders `values`, which does not matter since every quantile is taken from
    // the same set.
    w.median = sample_quantile(values, 0.5);
    if (options.quantiles.empty()) {
        w.q025 = sample_quantile(values, 0.025);
        w.q975 = sample_quantile(values, 0.975);
    } else {
        w.q025 = w.q975 = nan;
        for (const double q : options.quantiles) w.quantiles.push_back(sample_quantile(values, q));
    }
    // A window is flagged when the mean is not finite, the coefficient of variation exceeds
    // max_cv, or the mean pressure is below min_pressure.
    w.flagged = !std::isfinite(w.mean) || w.sd / w.mean > options.max_cv ||
                w.pressure < options.min_pressure;
}

}  // namespace

std::optional<std::string> estimate_rt_uncertain(const Incidence& incidence,
                                                 const UncertainInterval& u,
                                                 const RtOptions& options,
                                                 const std::vector<DaySpan>& spans, int threads,
                                                 std::vector<RtWindow>& windows) {
    // Without spread the interval is fixed: its posterior exactly.
    if (u.mean.sd == 0.0 && u.sd.sd == 0.0) {
        // The fixed case uses the stated interval at the normals' means and estimate_rt's exact
        // quantiles instead of sampled ones.
        SerialInterval fixed;
        if (auto error = stated_serial_interval(u.kind, u.mean.mean, u.sd.mean, fixed)) {
            return error;
        }
        windows = estimate_rt(incidence, fixed, options, spans);
        return std::nullopt;
    }
    std::vector<std::vector<double>> intervals;
    // The intervals are drawn on this thread, one after another; only the windows below run in
    // parallel.
    if (auto error = draw_intervals(u, intervals)) return error;
    const Posteriors posteriors = posteriors_of(incidence, options, spans, intervals);
    // The windows are sized before the threads start, so each thread writes only its own
    // windows[j] and nothing reallocates.
    windows.assign(spans.size(), RtWindow{});
    parallel_for(spans.size(), threads, [&](std::size_t j) {
        windows[j].t_start = spans[j].start;
        windows[j].t_end = spans[j].end;
        mixture_window(posteriors, j, spans.size(), u, options, windows[j]);
    });
    return std::nullopt;
}

namespace {

std::optional<RtRefusal> check_request(const RtRequest& r) {
    const RtOptions& o = r.options;
    for (std::size_t i = 0; i < o.quantiles.size(); ++i) {
        const double p = o.quantiles[i];
        // The negated comparisons also refuse NaN. Each quantile must lie strictly above the one
        // before, so a repeat such as 0.5, 0.5 is refused.
        if (!(p > 0 && p < 1) || (i > 0 && !(p > o.quantiles[i - 1]))) {
            return RtRefusal{RtField::Quantiles,
                             "expected increasing fractions above 0 and below 1"};
        }
    }
    // The prior's shape and scale must be positive and finite, since both enter every posterior
    // rate and shape.
    if (!(o.prior_shape > 0 && std::isfinite(o.prior_shape) && o.prior_scale > 0 &&
          std::isfinite(o.prior_scale))) {
        return RtRefusal{RtField::Prior, "expected a prior mean and s.d. above 0"};
    }
    if (r.span_step < 1 || r.span_step > 365) {
        return RtRefusal{RtField::SpanStep, std::to_string(r.span_step) +
                                                ": expected a whole number of days from 1 to 365"};
    }
    if (r.days_per_count < 1 || r.days_per_count > 365) {
        return RtRefusal{
            RtField::DaysPerCount,
            std::to_string(r.days_per_count) + ": expected a whole number of days from 1 to 365"};
    }
    if (r.threads < 1) return RtRefusal{RtField::Threads, "expected 1 thread or more"};
    const bool imported = !r.cases.imported.empty();
    // daily_series takes the reconstruction path before any deconvolution, and reconstruction
    // reads only the local cases. Counts of several days therefore refuse imported cases and a
    // delay.
    if (r.days_per_count > 1 && (imported || !r.delay.empty())) {
        return RtRefusal{RtField::DaysPerCount,
                         std::string("counts of several days are read without ") +
                             (imported ? "imported cases" : "a reporting delay")};
    }
    // deconvolve_reports works on the local cases alone, so cases by report date refuse imported
    // ones.
    if (!r.delay.empty() && imported) {
        return RtRefusal{RtField::Delay, "cases by report date are read without imported cases"};
    }
    if (r.uncertain) {
        const UncertainInterval& u = *r.uncertain;
        for (const TruncatedNormal* t : {&u.mean, &u.sd}) {
            // The test is negated so that NaN values are refused too. Requiring min ≤ mean ≤ max
            // also keeps truncated_normal's zero-s.d. shortcut inside the bounds.
            if (!(std::isfinite(t->mean) && std::isfinite(t->sd) && t->sd >= 0 &&
                  t->min <= t->mean && t->mean <= t->max)) {
                return RtRefusal{RtField::Uncertain,
                                 std::string("the ") + (t == &u.mean ? "mean's" : "s.d.'s") +
                                     " normal needs a finite mean within its bounds and an s.d. "
                                     "of 0 or more"};
            }
        }
        if (u.draws < 1 || u.draws > 100000 || u.posterior_draws < 1 ||
            u.posterior_draws > 100000) {
            return RtRefusal{RtField::Uncertain, "expected 1 to 100000 draws of each kind"};
        }
    }
    return std::nullopt;
}

}  // namespace

namespace {

// The daily series the estimate works from: the cases as given, reconstructed from aggregated
// counts, or deconvolved from reports (with its incomplete days); the days before the first
// window may start.
int daily_series(const RtRequest& r, Incidence& daily, RtAnalysis& out) {
    // The request's cases are copied, then the local series is replaced when it needs
    // reconstructing or deconvolving; imported cases stay as given.
    daily = r.cases;
    out.first_day = daily.first_day;
    if (r.days_per_count > 1) {
        daily.local = reconstruct_daily(r.cases.local, r.days_per_count, r.interval, r.options);
        out.kind = IncidenceKind::Reconstructed;
        out.incidence = daily.local;
        // The return value is how many days windows must skip: a whole first block for
        // reconstructed counts, whose days stay evenly split, and otherwise 1, because the first
        // day's cases count as imported.
        return r.days_per_count;
    }
    if (!r.delay.empty()) {
        daily.local = deconvolve_reports(r.cases.local, r.delay, out.reported_share);
        out.kind = IncidenceKind::Deconvolved;
        out.incidence = daily.local;
        // first_incomplete_day is the first day whose reported share falls below
        // min_reported_share. analyse_rt then marks every window that ends on or after it.
        for (std::size_t t = 0; t < out.reported_share.size(); ++t) {
            if (out.reported_share[t] < min_reported_share) {
                out.first_incomplete_day = daily.first_day + static_cast<int>(t);
                break;
            }
        }
    }
    return 1;
}

// The spans of the request, or its sliding windows from `skipped` days in; a refusal when a
// span cannot be estimated or no window fits.
std::optional<RtRefusal> spans_of(const RtRequest& r, const Incidence& daily, int skipped,
                                  std::vector<DaySpan>& spans) {
    // Without a day_label in the request, days are named by their number.
    const auto label = r.day_label ? r.day_label : [](int day) { return std::to_string(day); };
    spans = r.spans;
    if (spans.empty()) {
        const int days = static_cast<int>(daily.local.size());
        const int length = r.options.window_days;
        // Sliding windows start `skipped` days in and advance by span_step. With 20 days, a window
        // of 7, skipped 1 and step 1, they start on indices 1 to 13, giving 13 windows.
        for (int start = skipped; start + length <= days; start += r.span_step) {
            spans.push_back({daily.first_day + start, daily.first_day + start + length - 1});
        }
        if (spans.empty()) {
            return RtRefusal{RtField::Cases, "needs more days of cases than a window and the " +
                                                 std::to_string(skipped) +
                                                 " day(s) before the first window"};
        }
        return std::nullopt;
    }
    // Given spans are checked against the data and interval first, and the refusal keeps
    // check_spans' span index.
    if (auto refusal = check_spans(daily, r.interval, spans, label)) {
        return RtRefusal{RtField::Spans, refusal->text, refusal->index};
    }
    for (std::size_t k = 0; k < spans.size(); ++k) {
        // check_spans refuses only a start on the first day. Reconstructed counts must also avoid
        // their whole first block, so this test uses `skipped`.
        if (spans[k].start < daily.first_day + skipped) {
            return RtRefusal{RtField::Spans,
                             label(spans[k].start) + " to " + label(spans[k].end) +
                                 ": starts in the first block of counts, which is split evenly; "
                                 "start on " +
                                 label(daily.first_day + skipped) + " or later",
                             k};
        }
    }
    return std::nullopt;
}

std::string uncertain_description(const UncertainInterval& u) {
    auto normal = [](const TruncatedNormal& t) {
        return "N(" + shortest(t.mean) + ", " + shortest(t.sd) + ") in [" + shortest(t.min) + ", " +
               shortest(t.max) + "]";
    };
    return std::string(find_distribution(u.kind)->key) + ", mean ~ " + normal(u.mean) +
           ", s.d. ~ " + normal(u.sd);
}

}  // namespace

std::optional<RtRefusal> analyse_rt(const RtRequest& r, RtAnalysis& out) {
    // The request is checked before `out` is reset, so a refused request leaves `out` as it was. A
    // refusal from spans_of leaves it partly filled.
    if (auto refusal = check_request(r)) return refusal;
    out = RtAnalysis{};
    Incidence daily;
    const int skipped = daily_series(r, daily, out);
    std::vector<DaySpan> spans;
    if (auto refusal = spans_of(r, daily, skipped, spans)) return refusal;
    // With an uncertain interval, the request's fixed interval still shapes the reconstruction and
    // the span checks, but not the estimate.
    if (r.uncertain) {
        if (auto error = estimate_rt_uncertain(daily, *r.uncertain, r.options, spans, r.threads,
                                               out.windows)) {
            return RtRefusal{RtField::Uncertain, *error};
        }
        out.interval_description = uncertain_description(*r.uncertain);
    } else {
        out.windows = estimate_rt(daily, r.interval, r.options, spans);
        out.interval_description = r.interval.description;
    }
    // Windows ending on or after the first incomplete day are marked incomplete and flagged,
    // whatever their posterior.
    if (out.first_incomplete_day) {
        for (RtWindow& w : out.windows) {
            if (w.t_end >= *out.first_incomplete_day) w.incomplete = w.flagged = true;
        }
    }
    return std::nullopt;
}

}  // namespace kiv::analysis
