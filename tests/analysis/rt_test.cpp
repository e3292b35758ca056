// The R(t) lab beyond sliding windows of daily cases: delays made into whole days, imported
// cases, chosen spans and priors, an uncertain serial interval, aggregated counts and reporting
// delays, checked against closed forms and the published method's reference numbers.
#include <gtest/gtest.h>

#include <boost/math/distributions/gamma.hpp>
#include <boost/math/distributions/lognormal.hpp>
#include <boost/math/quadrature/gauss_kronrod.hpp>

#include <cmath>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "analysis/daily_delay.h"
#include "analysis/renewal.h"
#include "model/distribution_info.h"
#include "support/case_name.h"

namespace kiv::analysis {
namespace {

double mean_of(const std::vector<double>& w) {
    double m = 0.0;
    for (std::size_t k = 0; k < w.size(); ++k) m += static_cast<double>(k) * w[k];
    return m;
}

// The density of each family by its usual parameters, independent of the discretiser's
// integrated distribution functions.
struct DelayCase {
    const char* name;
    DistributionKind kind;
    double mean, sd;
    std::function<double(double)> density;  // empty: checked by its moments only
};

double seir_density(double u, double e, double g) {
    return e * g / (g - e) * (std::exp(-e * u) - std::exp(-g * u));
}

const DelayCase delay_cases[] = {
    {"gamma", DistributionKind::Gamma, 5.0, 2.0,
     [](double u) { return boost::math::pdf(boost::math::gamma_distribution<>(6.25, 0.8), u); }},
    {"lognormal", DistributionKind::LogNormal, 4.1, 2.2,
     [](double u) {
         const double v = std::log(1.0 + (2.2 / 4.1) * (2.2 / 4.1));
         const boost::math::lognormal_distribution<> d(std::log(4.1) - v / 2, std::sqrt(v));
         return boost::math::pdf(d, u);
     }},
    {"exponential", DistributionKind::Exponential, 4.8, 4.8,
     [](double u) { return std::exp(-u / 4.8) / 4.8; }},
    // mean 1/ε + 1/γ = 6, variance 1/ε² + 1/γ² = 20: rates 1/2 and 1/4.
    {"seir", DistributionKind::SeirModel, 6.0, std::sqrt(20.0),
     [](double u) { return seir_density(u, 0.5, 0.25); }},
    {"weibull", DistributionKind::Weibull, 4.8, 2.3, {}},
    {"short_gamma", DistributionKind::Gamma, 0.6, 0.3,
     [](double u) { return boost::math::pdf(boost::math::gamma_distribution<>(4.0, 0.15), u); }},
};

class DelayDays : public ::testing::TestWithParam<DelayCase> {};

// Each weight is the density against the tent of its day (Gauss–Kronrod on each half), the
// weights sum to 1 with the family's mean, and the tail left out is at most 1e-6.
TEST_P(DelayDays, Are_the_density_spread_over_the_two_days_around_each_time) {
    const DelayCase& c = GetParam();
    DailyDelay delay;
    ASSERT_FALSE(discretise_delay(c.kind, c.mean, c.sd, delay));
    const std::vector<double>& w = delay.weights;
    EXPECT_NEAR(std::accumulate(w.begin(), w.end(), 0.0), 1.0, 1e-14);
    EXPECT_NEAR(mean_of(w), c.mean, 1e-4);
    EXPECT_GT(w[0], 0.0);
    if (!c.density) return;
    using Quadrature = boost::math::quadrature::gauss_kronrod<double, 31>;
    std::vector<double> expected;
    for (std::size_t k = 0; k < w.size(); ++k) {
        const double day = static_cast<double>(k);
        const auto tent = [&](double u) { return c.density(u) * (1.0 - std::fabs(u - day)); };
        expected.push_back((k == 0 ? 0.0 : Quadrature::integrate(tent, day - 1, day, 15)) +
                           Quadrature::integrate(tent, day, day + 1, 15));
    }
    const double covered = std::accumulate(expected.begin(), expected.end(), 0.0);
    for (std::size_t k = 0; k < w.size(); ++k) EXPECT_NEAR(w[k], expected[k] / covered, 1e-12) << k;
    EXPECT_GE(covered, 1.0 - 1e-6);
    EXPECT_LT(covered, 1.0 - 1e-7);  // the weights stop at the first day that reaches 1e-6
}

INSTANTIATE_TEST_SUITE_P(Families, DelayDays, ::testing::ValuesIn(delay_cases),
                         kiv::testing::case_name);

// The stated interval is not the run's: the kernel summed to days has its mean 0.08 to 0.11 day
// away (later but for the exponential) and ends at its cut-off.
TEST(DelayDays, Differ_from_a_run_s_kernel_summed_to_days) {
    for (const DistributionInfo& family : distribution_infos) {
        SerialInterval stated, kernel;
        ASSERT_FALSE(stated_serial_interval(family.kind, 4.1, 2.2, stated));
        ASSERT_FALSE(serial_interval_of(family.kind, 4.1, 2.2, kernel));
        EXPECT_EQ(stated.source, IntervalSource::Stated);
        EXPECT_EQ(kernel.source, IntervalSource::RunKernel);
        EXPECT_EQ(stated.description, kernel.description);
        EXPECT_NEAR(mean_of(stated.weights), 4.1, 0.01) << family.key;
        EXPECT_GT(std::fabs(mean_of(kernel.weights) - 4.1), 0.05) << family.key;
        double l1 = 0.0;
        for (std::size_t k = 0; k < std::max(stated.weights.size(), kernel.weights.size()); ++k) {
            const double a = k < stated.weights.size() ? stated.weights[k] : 0.0;
            const double b = k < kernel.weights.size() ? kernel.weights[k] : 0.0;
            l1 += std::fabs(a - b);
        }
        EXPECT_GT(l1, 0.005) << family.key;
        EXPECT_LT(l1, 0.08) << family.key;
    }
}

struct BadDelay {
    const char* name;
    DistributionKind kind;
    double mean, sd;
    const char* message;
};

class BadDelays : public ::testing::TestWithParam<BadDelay> {};

TEST_P(BadDelays, Are_refused_saying_why) {
    const BadDelay& c = GetParam();
    DailyDelay delay;
    delay.weights = {1.0};
    const std::optional<std::string> error = discretise_delay(c.kind, c.mean, c.sd, delay, "delay");
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, c.message);
    EXPECT_EQ(delay.weights, std::vector<double>{1.0});
}

INSTANTIATE_TEST_SUITE_P(
    Values, BadDelays,
    ::testing::Values(
        BadDelay{"zero_mean", DistributionKind::Gamma, 0.0, 1.0,
                 "expected a mean above 0 and an s.d. of 0 or more (mean 0, s.d. 1)"},
        BadDelay{"nan_sd", DistributionKind::Gamma, 5.0, NAN,
                 "expected a mean above 0 and an s.d. of 0 or more (mean 5, s.d. nan)"},
        BadDelay{"gamma_without_spread", DistributionKind::Gamma, 5.0, 0.0,
                 "no gamma delay fits mean 5 and s.d. 0"},
        BadDelay{"weibull_sd_above_mean", DistributionKind::Weibull, 5.0, 8.0,
                 "no weibull delay fits mean 5 and s.d. 8"},
        BadDelay{"heavy_tail", DistributionKind::LogNormal, 50.0, 400.0,
                 "the lognormal delay of mean 50 and s.d. 400 reaches beyond 1000 days"}),
    kiv::testing::case_name);

// out[t] = Σ series[t − s] w[s], what has arrived by each day.
TEST(ConvolveDelay, Spreads_each_day_over_the_days_after_it) {
    EXPECT_EQ(convolve_delay({10, 0, 0, 4}, {0.5, 0.25, 0.25}),
              (std::vector<double>{5, 2.5, 2.5, 2}));
    EXPECT_EQ(convolve_delay({1, 2, 3}, {1.0}), (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(convolve_delay({}, {0.5, 0.5}), std::vector<double>{});
    EXPECT_EQ(convolve_delay({2, 4}, {0.0, 0.0, 0.0, 1.0}), (std::vector<double>{0, 0}));
}

}  // namespace
}  // namespace kiv::analysis
