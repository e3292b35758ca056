// Serial intervals on whole days and the renewal estimator of R(t).
#include "analysis/renewal.h"

#include <boost/math/distributions/gamma.hpp>
#include <boost/math/special_functions/erf.hpp>
#include <boost/math/special_functions/gamma.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <numeric>
#include <string_view>

#include "analysis/case_data.h"
#include "analysis/daily_delay.h"
#include "analysis/input_text.h"
#include "engine/distributions.h"
#include "model/distribution_info.h"
#include "model/numbers.h"

namespace kiv::analysis {

namespace {

// From this shape on the posterior's quantiles come from the Wilson–Hilferty approximation:
// Boost's incomplete gamma gives up on shapes of a few times 1e10 (a year of a large country's
// counts), and from 1e9 on the approximation agrees with it to a few units of the last place.
constexpr double huge_shape = 1e9;

// The p-quantile of Gamma(shape, rate) for a huge shape: (shape / rate) (1 − 1/(9 shape) +
// z_p / (3 √shape))³, the cube-root normal approximation, whose relative error falls as
// shape^(-3/2): below 1e-15 from 1e9 on.
double wilson_hilferty(double shape, double rate, double z) {
    const double c = 1.0 / (9.0 * shape);
    const double root = 1.0 - c + z * std::sqrt(c);
    return shape / rate * root * root * root;
}

// The standard normal quantiles of 2.5 % and 97.5 %.
constexpr double z975 = 1.959963984540054;

// Up to this shape Boost's quantiles (computed in double: promoting to long double, Boost's
// default, takes five times as long for the same digits); above it Newton's method on Temme's
// expansion (Boost 1.74's inverse is slow there: above x = 1000 it sums a slowly converging
// series for the incomplete gamma).
constexpr double boost_shape = 200.0;
using InDouble = boost::math::policies::policy<boost::math::policies::promote_double<false>>;

// z_p, the standard normal p-quantile, exactly the constants above for 2.5 %, 50 % and 97.5 %.
double normal_quantile(double p) {
    if (p == 0.5) return 0.0;
    if (p == 0.025) return -z975;
    if (p == 0.975) return z975;
    return -std::sqrt(2.0) * boost::math::erfc_inv(2.0 * p);
}

// The p-quantile (normal quantile z) of Gamma(shape, 1) for shapes above boost_shape, or
// nothing where Temme's expansion does not hold (|x − a| above √(20 a), extreme quantiles):
// DiDonato and Morris's expansion (ACM TOMS 12, 1986, eq. 31; good to 1e-7 at shape 200) as
// the start, then Newton's steps on P(a, x) − p with P or Q from Temme's uniform expansion
// (Boost's, good to a few units of 1e-15 where it holds) until a step is below 4 units of the
// last place.
std::optional<double> newton_gamma_quantile(double a, double p, double z) {
    const double r = std::sqrt(a);
    double x = a + z * r + (z * z - 1) / 3 + (z * z * z - 7 * z) / (36 * r) -
               (3 * z * z * z * z + 7 * z * z - 16) / (810 * a) +
               (9 * z * z * z * z * z + 256 * z * z * z - 433 * z) / (38880 * a * r);
    using Tag = boost::integral_constant<int, 53>;
    const boost::math::policies::policy<> policy;
    for (int i = 0; i < 8; ++i) {
        if (!(x > 0) || (x - a) * (x - a) >= 20 * a) return std::nullopt;
        // Temme's expansion gives P below a and Q from a on.
        const double tail =
            boost::math::detail::igamma_temme_large(a, x, policy, static_cast<const Tag*>(nullptr));
        const double f = x < a ? tail - p : (1.0 - p) - tail;
        const double step = f / boost::math::gamma_p_derivative(a, x);
        x -= step;
        if (std::fabs(step) <= 4 * std::numeric_limits<double>::epsilon() * x) return x;
    }
    return std::nullopt;
}

// The p-quantile of Gamma(shape, rate) (z its normal quantile).
double posterior_quantile(double shape, double rate, double p, double z) {
    if (shape >= huge_shape) return wilson_hilferty(shape, rate, z);
    if (shape > boost_shape) {
        if (const std::optional<double> x = newton_gamma_quantile(shape, p, z)) {
            return *x * (1.0 / rate);
        }
    }
    const boost::math::gamma_distribution<double, InDouble> posterior(shape, 1.0 / rate);
    return p == 0.5 ? boost::math::median(posterior) : boost::math::quantile(posterior, p);
}

}  // namespace

double gamma_quantile(double shape, double p) {
    return posterior_quantile(shape, 1.0, p, normal_quantile(p));
}

void summarise_posterior(RtWindow& w, const RtOptions& options) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    w.quantiles.clear();
    if (!(std::isfinite(w.shape) && w.shape > 0 && std::isfinite(w.rate) && w.rate > 0)) {
        w.mean = w.sd = w.median = w.q025 = w.q975 = nan;
        w.quantiles.assign(options.quantiles.size(), nan);
        return;
    }
    const boost::math::gamma_distribution<double> posterior(w.shape, 1.0 / w.rate);
    w.mean = boost::math::mean(posterior);
    w.sd = std::sqrt(w.shape) / w.rate;
    w.median = posterior_quantile(w.shape, w.rate, 0.5, 0.0);
    if (options.quantiles.empty()) {
        w.q025 = posterior_quantile(w.shape, w.rate, 0.025, -z975);
        w.q975 = posterior_quantile(w.shape, w.rate, 0.975, z975);
        return;
    }
    w.q025 = w.q975 = nan;
    for (const double p : options.quantiles) {
        w.quantiles.push_back(posterior_quantile(w.shape, w.rate, p, normal_quantile(p)));
    }
}

std::optional<std::string> set_prior(RtOptions& options, double mean, double sd) {
    if (!(std::isfinite(mean) && mean > 0 && std::isfinite(sd) && sd > 0)) {
        return "expected a prior mean and s.d. above 0 (mean " + shortest(mean) + ", s.d. " +
               shortest(sd) + ")";
    }
    const double cv = sd / mean;
    options.prior_shape = 1.0 / (cv * cv);
    options.prior_scale = sd * sd / mean;
    if (!(std::isfinite(options.prior_shape) && options.prior_shape > 0 &&
          std::isfinite(options.prior_scale) && options.prior_scale > 0)) {
        return "the prior of mean " + shortest(mean) + " and s.d. " + shortest(sd) +
               " leaves the range of numbers";
    }
    return std::nullopt;
}

const char* interval_source_key(IntervalSource source) {
    switch (source) {
        case IntervalSource::Stated:
            return "stated_distribution";
        case IntervalSource::RunKernel:
            return "run_kernel";
        case IntervalSource::Weights:
            break;
    }
    return "weights";
}

std::optional<std::string> stated_serial_interval(DistributionKind kind, double mean, double sd,
                                                  SerialInterval& interval) {
    DailyDelay delay;
    if (auto error = discretise_delay(kind, mean, sd, delay, "serial interval")) return error;
    const DistributionInfo* info = find_distribution(kind);
    interval.weights = std::move(delay.weights);
    interval.description =
        std::string(info->key) + ", mean " + shortest(mean) + ", s.d. " + shortest(delay.sd);
    interval.source = IntervalSource::Stated;
    return std::nullopt;
}

std::optional<std::string> serial_interval_of(DistributionKind kind, double mean, double sd,
                                              SerialInterval& interval) {
    if (!(std::isfinite(mean) && mean > 0) || !(std::isfinite(sd) && sd >= 0)) {
        return "expected a mean above 0 and an s.d. of 0 or more (mean " + shortest(mean) +
               ", s.d. " + shortest(sd) + ")";
    }
    auto state = std::make_unique<ModelState>();
    state->params.mean = mean;
    state->params.sd = sd;
    const double d_age = state->params.d_age;
    double kernel[kernel_cells];
    const int n = build_kernel(*state, kernel, d_age, kind);
    const DistributionInfo* info = find_distribution(kind);
    const std::string family = info != nullptr ? info->key : "unknown";
    if (n == no_kernel) {
        return "no " + family + " serial interval fits mean " + shortest(mean) + " and s.d. " +
               shortest(sd);
    }
    // Daily counts gather the infections of whole days, so a transmission at age a links the
    // counts of days s = floor(a) and s + 1 apart in the shares 1 − (a − s) and a − s: each
    // age's weight goes to the two days around it, as discretised serial intervals are made for
    // daily data. A run's step takes the mean of the infection pressure at its start and at its
    // end (the trapezoid rule), so cell i acts half at age i d_age and half at (i + 1) d_age.
    // Day 0 keeps its weight: the infections of a day that come from cases of the same day,
    // which the pressure counts.
    const int days = static_cast<int>(std::ceil((n + 1) * d_age)) + 1;
    std::vector<double> weights(static_cast<std::size_t>(days) + 1, 0.0);
    for (int i = 0; i <= n; ++i) {
        for (const int end : {i, i + 1}) {
            const double age = end * d_age;
            const int s = static_cast<int>(std::floor(age));
            const double part = age - s;
            const double weight = 0.5 * kernel[i] * d_age;
            weights[static_cast<std::size_t>(s)] += weight * (1.0 - part);
            weights[static_cast<std::size_t>(s) + 1] += weight * part;
        }
    }
    const double total = std::accumulate(weights.begin(), weights.end(), 0.0);
    if (!(total > 0.0) || !(weights[0] < total)) {
        return "the " + family + " serial interval puts all its weight on day 0";
    }
    for (double& w : weights) w /= total;
    interval.weights = std::move(weights);
    interval.description =
        family + ", mean " + shortest(mean) + ", s.d. " + shortest(state->params.sd);
    interval.source = IntervalSource::RunKernel;
    return std::nullopt;
}

std::optional<std::string> read_serial_interval(const std::string& path, SerialInterval& interval) {
    const std::string where = "serial interval file " + excerpt(path);
    std::string text;
    if (auto error = read_input_text(path, text)) return where + ": " + *error;
    std::vector<double> weights;
    bool header_seen = false;
    std::size_t line_number = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view line = std::string_view(text).substr(start, end - start);
        start = end + 1;
        ++line_number;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
        if (line.empty()) continue;
        const std::string at = where + ":" + std::to_string(line_number) + ": ";
        if (!header_seen) {
            if (line != "day,weight") {
                return at + "expected the header line day,weight, found \"" + excerpt(line) + "\"";
            }
            header_seen = true;
            continue;
        }
        const std::size_t comma = line.find(',');
        const std::optional<double> day =
            comma == std::string_view::npos ? std::nullopt : parse_number(line.substr(0, comma));
        const std::optional<double> weight =
            comma == std::string_view::npos ? std::nullopt : parse_number(line.substr(comma + 1));
        if (!day || !weight) {
            return at + "expected day,weight with two numbers, found \"" + excerpt(line) + "\"";
        }
        // The first row is day 0 or day 1 (day 0 then has no weight), the others follow.
        if (weights.empty() && *day == 1.0) weights.push_back(0.0);
        if (*day != static_cast<double>(weights.size())) {
            return at + "day \"" + excerpt(line.substr(0, comma)) + "\" is not the next day (" +
                   std::to_string(weights.size()) +
                   (weights.empty() ? "; days start at 0 or 1)" : ")");
        }
        if (!std::isfinite(*weight) || *weight < 0) {
            return at + "a weight must be a finite number, not below 0, found \"" +
                   excerpt(line.substr(comma + 1)) + "\"";
        }
        weights.push_back(*weight);
    }
    const double total = std::accumulate(weights.begin(), weights.end(), 0.0);
    if (!header_seen || weights.empty() || !(total > 0.0)) {
        return where + ": no weights (expected day,weight and rows from day 0 or 1)";
    }
    if (!(weights[0] < total)) {
        return where + ": all the weight is on day 0 (expected weight on later days)";
    }
    if (!std::isfinite(total)) {
        return where + ": the weights add up beyond the range of numbers; scale them down";
    }
    for (double& w : weights) w /= total;
    interval.weights = std::move(weights);
    interval.description = "from " + excerpt(path);
    interval.source = IntervalSource::Weights;
    return std::nullopt;
}

std::vector<double> infection_pressure(const std::vector<double>& cases,
                                       const SerialInterval& interval) {
    return convolve_delay(cases, interval.weights);
}

std::vector<DaySpan> sliding_spans(int first_day, int days, int window_days, int step) {
    std::vector<DaySpan> spans;
    const int length = std::max(window_days, 1);
    for (int start = 1; start + length <= days; start += std::max(step, 1)) {
        spans.push_back({first_day + start, first_day + start + length - 1});
    }
    return spans;
}

namespace {

// All cases of each day, local and imported.
std::vector<double> all_cases(const Incidence& incidence) {
    std::vector<double> total = incidence.local;
    if (!incidence.imported.empty()) {
        for (std::size_t t = 0; t < total.size(); ++t) total[t] += incidence.imported[t];
    }
    return total;
}

}  // namespace

std::vector<RtWindow> estimate_rt(const Incidence& incidence, const SerialInterval& interval,
                                  const RtOptions& options, const std::vector<DaySpan>& spans) {
    const std::vector<double>& local = incidence.local;
    const std::vector<double> pressure = infection_pressure(all_cases(incidence), interval);
    std::vector<RtWindow> windows;
    windows.reserve(spans.size());
    for (const DaySpan& span : spans) {
        const auto first = static_cast<std::size_t>(span.start - incidence.first_day);
        const auto last = static_cast<std::size_t>(span.end - incidence.first_day);
        double cases = 0.0, window_pressure = 0.0;
        for (std::size_t t = first; t <= last; ++t) {
            // The first day's cases count as imported: nothing before them caused them.
            if (t > 0) cases += local[t];
            window_pressure += pressure[t];
        }
        RtWindow w{};
        w.t_start = span.start;
        w.t_end = span.end;
        w.shape = options.prior_shape + cases;
        w.rate = 1.0 / options.prior_scale + window_pressure;
        w.pressure = window_pressure;
        summarise_posterior(w, options);
        w.flagged = !std::isfinite(w.mean) || 1.0 / std::sqrt(w.shape) > options.max_cv ||
                    window_pressure < options.min_pressure;
        windows.push_back(std::move(w));
    }
    return windows;
}

std::vector<RtWindow> estimate_rt(const std::vector<double>& cases, int first_day,
                                  const SerialInterval& interval, const RtOptions& options) {
    const int days = static_cast<int>(cases.size());
    return estimate_rt(Incidence{cases, {}, first_day}, interval, options,
                       sliding_spans(first_day, days, options.window_days));
}

std::vector<RtWindow> estimate_rt_of_run(const ModelState& state, const SerialInterval& interval,
                                         const RtOptions& options) {
    RunCases cases = run_cases(state);
    const int days = static_cast<int>(cases.local.size());
    return estimate_rt(Incidence{std::move(cases.local), std::move(cases.imported), 0}, interval,
                       options, sliding_spans(0, days, options.window_days));
}

std::optional<SpanRefusal> check_spans(const Incidence& incidence, const SerialInterval& interval,
                                       const std::vector<DaySpan>& spans,
                                       const std::function<std::string(int)>& label) {
    const int first = incidence.first_day;
    const int last = first + static_cast<int>(incidence.local.size()) - 1;
    // The first day with pressure from the cases of earlier days.
    const std::vector<double> total = all_cases(incidence);
    int pressed = last + 1;
    for (std::size_t t = 1; t < total.size() && pressed > last; ++t) {
        for (std::size_t s = 1; s < interval.weights.size() && s <= t; ++s) {
            if (interval.weights[s] * total[t - s] > 0) {
                pressed = first + static_cast<int>(t);
                break;
            }
        }
    }
    for (std::size_t k = 0; k < spans.size(); ++k) {
        const DaySpan& span = spans[k];
        const std::string days = label(span.start) + " to " + label(span.end);
        if (span.end < span.start) return SpanRefusal{k, days + ": ends before it starts"};
        if (span.start < first || span.end > last) {
            return SpanRefusal{
                k, days + ": outside the data (" + label(first) + " to " + label(last) + ")"};
        }
        if (span.start == first) {
            return SpanRefusal{k, days +
                                      ": starts on the first day, whose cases count as "
                                      "imported; start on " +
                                      label(first + 1) + " or later"};
        }
        if (span.start < pressed) {
            return SpanRefusal{
                k, days +
                       ": starts before the first day with infection pressure from earlier "
                       "cases (" +
                       (pressed > last ? std::string("none in the data") : label(pressed)) + ")"};
        }
    }
    return std::nullopt;
}

}  // namespace kiv::analysis
