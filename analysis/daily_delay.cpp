// Continuous delays made into whole days, and daily series spread by them.
#include "analysis/daily_delay.h"

#include <boost/math/special_functions/gamma.hpp>

#include <cmath>
#include <functional>
#include <memory>

#include "engine/distributions.h"
#include "model/distribution_info.h"
#include "model/numbers.h"

namespace kiv::analysis {

namespace {

// Φ(z), the standard normal distribution function.
double normal_cdf(double z) {
    return 0.5 * std::erfc(-z / std::sqrt(2.0));
}

// G(x) = E[(x − U)₊] = x F(x) − E[U; U ≤ x] of Gamma(shape, scale).
double integrated_gamma(double x, double shape, double scale) {
    const double z = x / scale;
    return x * boost::math::gamma_p(shape, z) - shape * scale * boost::math::gamma_p(shape + 1, z);
}

// G(x) of the exponential distribution of rate `rate`: x − (1 − e^(−rate x)) / rate.
double integrated_exponential(double x, double rate) {
    return x + std::expm1(-rate * x) / rate;
}

// Rates of SEIR's two stages closer than this (relative) are taken as equal: the difference of
// two exponentials would lose more digits than the Erlang form differs from it.
constexpr double equal_rates = 1e-6;

// G of the family with the fitted parameters `p1`, `p2` (as the engine stores them), for x > 0.
std::function<double(double)> integrated_distribution(DistributionKind kind, double p1, double p2) {
    switch (kind) {
        case DistributionKind::Gamma:
            return [=](double x) { return integrated_gamma(x, p1, p2); };
        case DistributionKind::Exponential:
            return [=](double x) { return integrated_exponential(x, p1); };
        case DistributionKind::Weibull: {
            // E[U; U ≤ x] = η Γ(1 + 1/m) P(1 + 1/m, (x/η)^m).
            const double a = 1.0 + 1.0 / p1;
            const double mean = p2 * boost::math::tgamma(a);
            return [=](double x) {
                const double z = std::pow(x / p2, p1);
                return -x * std::expm1(-z) - mean * boost::math::gamma_p(a, z);
            };
        }
        case DistributionKind::LogNormal: {
            const double mean = std::exp(p1 + 0.5 * p2 * p2);
            return [=](double x) {
                const double z = (std::log(x) - p1) / p2;
                return x * normal_cdf(z) - mean * normal_cdf(z - p2);
            };
        }
        case DistributionKind::SeirModel: {
            // The sum of two exponential stages of rates ε and γ: its density is the signed
            // mixture γ/(γ − ε) f_ε − ε/(γ − ε) f_γ, and so is G.
            const double e = p1, g = p2;
            if (std::fabs(e - g) <= equal_rates * std::max(e, g)) {
                return [=](double x) { return integrated_gamma(x, 2.0, 2.0 / (e + g)); };
            }
            return [=](double x) {
                return (g * integrated_exponential(x, e) - e * integrated_exponential(x, g)) /
                       (g - e);
            };
        }
    }
    return {};
}

}  // namespace

std::optional<std::string> discretise_delay(DistributionKind kind, double mean, double sd,
                                            DailyDelay& delay, std::string_view noun) {
    if (!(std::isfinite(mean) && mean > 0) || !(std::isfinite(sd) && sd >= 0)) {
        return "expected a mean above 0 and an s.d. of 0 or more (mean " + shortest(mean) +
               ", s.d. " + shortest(sd) + ")";
    }
    const DistributionInfo* info = find_distribution(kind);
    const std::string family =
        std::string(info != nullptr ? info->key : "unknown") + " " + std::string(noun);
    // The engine's fit of the family decides which pairs it takes and gives its parameters.
    auto state = std::make_unique<ModelState>();
    state->params.mean = mean;
    state->params.sd = sd;
    double kernel[kernel_cells];
    if (info == nullptr || build_kernel(*state, kernel, state->params.d_age, kind) == no_kernel) {
        return "no " + family + " fits mean " + shortest(mean) + " and s.d. " + shortest(sd);
    }
    const std::function<double(double)> integrated =
        integrated_distribution(kind, state->derived.dist_param1, state->derived.dist_param2);
    const auto G = [&](int x) { return x <= 0 ? 0.0 : integrated(static_cast<double>(x)); };
    // w_k = H(k) − H(k − 1) with H(k) = G(k + 1) − G(k) = ∫_k^{k+1} F, the mass up to day k
    // once spread; the mass left beyond day K is 1 − H(K).
    std::vector<double> weights;
    double previous_h = 0.0;
    double g_k = G(0);
    for (int k = 0;; ++k) {
        if (k > max_delay_days) {
            return "the " + family + " of mean " + shortest(mean) + " and s.d. " + shortest(sd) +
                   " reaches beyond " + std::to_string(max_delay_days) + " days";
        }
        const double g_next = G(k + 1);
        const double h = g_next - g_k;
        if (!std::isfinite(h)) {
            return "no " + family + " fits mean " + shortest(mean) + " and s.d. " + shortest(sd);
        }
        weights.push_back(std::max(h - previous_h, 0.0));
        previous_h = h;
        g_k = g_next;
        if (1.0 - h <= delay_tail_mass) break;
    }
    double total = 0.0;
    for (const double w : weights) total += w;
    if (!(total > 0.0) || !(weights[0] < total)) {
        return "the " + family + " of mean " + shortest(mean) + " puts all its weight on day 0";
    }
    for (double& w : weights) w /= total;
    delay.weights = std::move(weights);
    delay.sd = state->params.sd;
    return std::nullopt;
}

std::vector<double> convolve_delay(const std::vector<double>& series,
                                   const std::vector<double>& weights) {
    std::vector<double> out(series.size(), 0.0);
    for (std::size_t t = 0; t < series.size(); ++t) {
        double sum = 0.0;
        for (std::size_t s = 0; s < weights.size() && s <= t; ++s) {
            sum += series[t - s] * weights[s];
        }
        out[t] = sum;
    }
    return out;
}

}  // namespace kiv::analysis
