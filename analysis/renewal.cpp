// Serial intervals on whole days and the renewal estimator of R(t).
#include "analysis/renewal.h"

#include <boost/math/distributions/gamma.hpp>

#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <string_view>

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

// The posterior summaries of a window from its shape and rate.
void summarise_posterior(RtWindow& w) {
    if (!(std::isfinite(w.shape) && w.shape > 0 && std::isfinite(w.rate) && w.rate > 0)) {
        w.mean = w.median = w.q025 = w.q975 = std::numeric_limits<double>::quiet_NaN();
        return;
    }
    const boost::math::gamma_distribution<double> posterior(w.shape, 1.0 / w.rate);
    w.mean = boost::math::mean(posterior);
    if (w.shape >= huge_shape) {
        w.median = wilson_hilferty(w.shape, w.rate, 0.0);
        w.q025 = wilson_hilferty(w.shape, w.rate, -z975);
        w.q975 = wilson_hilferty(w.shape, w.rate, z975);
        return;
    }
    w.median = boost::math::median(posterior);
    w.q025 = boost::math::quantile(posterior, 0.025);
    w.q975 = boost::math::quantile(posterior, 0.975);
}

}  // namespace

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

std::vector<RtWindow> estimate_rt(const std::vector<double>& cases, int first_day,
                                  const SerialInterval& interval, const RtOptions& options) {
    std::vector<RtWindow> windows;
    const std::vector<double> pressure = infection_pressure(cases, interval);
    const std::size_t length = static_cast<std::size_t>(std::max(options.window_days, 1));
    for (std::size_t start = 1; start + length <= cases.size(); ++start) {
        double incidence = 0.0, window_pressure = 0.0;
        for (std::size_t t = start; t < start + length; ++t) {
            incidence += cases[t];
            window_pressure += pressure[t];
        }
        RtWindow w{};
        w.t_start = first_day + static_cast<int>(start);
        w.t_end = first_day + static_cast<int>(start + length - 1);
        w.shape = options.prior_shape + incidence;
        w.rate = 1.0 / options.prior_scale + window_pressure;
        w.pressure = window_pressure;
        summarise_posterior(w);
        w.flagged = !std::isfinite(w.mean) || 1.0 / std::sqrt(w.shape) > options.max_cv ||
                    window_pressure < options.min_pressure;
        windows.push_back(w);
    }
    return windows;
}

}  // namespace kiv::analysis
