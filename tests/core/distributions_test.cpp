// Fitting and discretising the interval distributions.
#include "engine/distributions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace kiv {
namespace {

// Fitted values are known to four decimals: half a unit of the last place.
constexpr double four_decimals = 5e-5;
// A kernel of at most 401 cells, each rounded once by the division: the weighted sum of a
// normalised kernel is 1 to within a few hundred units of 2^-53.
constexpr double normalised = 1e-13;

struct KernelFixture : ::testing::Test {
    std::unique_ptr<ModelState> state = std::make_unique<ModelState>();
    double kernel[kernel_cells] = {};

    int build(DistributionKind kind) {
        return build_kernel(*state, kernel, state->params.d_age, kind);
    }
    double weighted_sum(int n) const {
        double sum = 0.0;
        for (int i = 0; i <= n; ++i) sum += kernel[i];
        return state->params.d_age * sum;
    }
};

TEST(LnGamma, Matches_known_values_of_the_gamma_function) {
    // The Lanczos series with six terms is accurate to about 2e-10 for x > 0.
    EXPECT_NEAR(ln_gamma(1.0), 0.0, 1e-9);
    EXPECT_NEAR(ln_gamma(2.0), 0.0, 1e-9);
    EXPECT_NEAR(ln_gamma(0.5), 0.5 * std::log(M_PI), 1e-9);
    EXPECT_NEAR(ln_gamma(10.0), std::log(362880.0), 1e-9);
    EXPECT_NEAR(ln_gamma(4.3554), std::lgamma(4.3554), 1e-9);
}

TEST(WeibullMomentRatio, Is_one_half_for_the_exponential_shape) {
    // Shape 1: Γ(2)² / Γ(3) = 1/2, so mean² / second moment = 1/2, s.d. = mean.
    EXPECT_NEAR(weibull_moment_ratio(1.0), 0.5, 1e-9);
    EXPECT_LT(weibull_moment_ratio(2.0), weibull_moment_ratio(3.0));
}

struct DefaultKernelCase {
    DistributionKind kind;
    double param1;
    double param2;  // NaN: the kind leaves dist_param2 as it was
    double sd_after;
    int n;
};

class DefaultKernels : public KernelFixture,
                       public ::testing::WithParamInterface<DefaultKernelCase> {};

TEST_P(DefaultKernels, Fit_the_defaults_as_tabled) {
    const DefaultKernelCase& c = GetParam();
    state->derived.dist_param2 = -7.0;  // shows whether the build writes it
    const int n = build(c.kind);
    EXPECT_EQ(n, c.n);
    EXPECT_NEAR(state->derived.dist_param1, c.param1, four_decimals);
    if (std::isnan(c.param2)) {
        EXPECT_EQ(state->derived.dist_param2, -7.0);
    } else {
        EXPECT_NEAR(state->derived.dist_param2, c.param2, four_decimals);
    }
    EXPECT_NEAR(state->params.sd, c.sd_after, four_decimals);
    EXPECT_NEAR(weighted_sum(n), 1.0, normalised);
    for (int i = 0; i <= n; ++i) {
        EXPECT_TRUE(std::isfinite(kernel[i]) && kernel[i] >= 0.0) << "cell " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    AllKinds, DefaultKernels,
    ::testing::Values(DefaultKernelCase{DistributionKind::Weibull, 2.2034, 5.4199, 2.3, 53},
                      DefaultKernelCase{DistributionKind::Gamma, 4.3554, 1.1021, 2.3, 59},
                      DefaultKernelCase{DistributionKind::LogNormal, 1.4653, 0.4546, 2.3, 63},
                      DefaultKernelCase{DistributionKind::Exponential, 0.2083, NAN, 4.8, 103},
                      DefaultKernelCase{DistributionKind::SeirModel, 0.4167, 0.4167, 3.3941, 79}));

using Kernel = KernelFixture;

TEST_F(Kernel, Seir_with_sd_equal_to_mean_caps_sd_and_takes_two_rates) {
    state->params.sd = 4.8;
    EXPECT_EQ(build(DistributionKind::SeirModel), 190);
    EXPECT_DOUBLE_EQ(state->params.sd, 0.99 * 4.8);
    EXPECT_NEAR(state->derived.dist_param1, 20.728, 5e-4);
    EXPECT_NEAR(state->derived.dist_param2, 0.21045, 5e-6);
}

TEST_F(Kernel, Seir_with_two_distinct_rates_keeps_sd) {
    state->params.sd = 4.0;
    EXPECT_EQ(build(DistributionKind::SeirModel), 114);
    EXPECT_EQ(state->params.sd, 4.0);
    EXPECT_NEAR(state->derived.dist_param1, 1.1070, four_decimals);
    EXPECT_NEAR(state->derived.dist_param2, 0.25663, 5e-6);
}

TEST_F(Kernel, Seir_with_sd_exactly_mean_over_root_two_takes_equal_rates) {
    // 2 sd² − mean² is exactly 0 in doubles for this pair: D = 0 is not positive.
    state->params.mean = 9.0;
    state->params.sd = 6.363961030678928;
    ASSERT_EQ(2.0 * (state->params.sd * state->params.sd) - 81.0, 0.0);
    build(DistributionKind::SeirModel);
    EXPECT_EQ(state->derived.dist_param1, 2.0 / 9.0);
    EXPECT_EQ(state->derived.dist_param2, 2.0 / 9.0);
    EXPECT_EQ(state->params.sd, 1.41421356 / (2.0 / 9.0));
}

TEST_F(Kernel, Weibull_fit_fails_outside_its_bracket_and_changes_nothing) {
    for (double sd : {0.0, 0.02 * 4.8, 500.0 * 4.8}) {
        state->params.sd = sd;
        state->derived.dist_param1 = 11.0;
        state->derived.dist_param2 = 12.0;
        for (double& p : kernel) p = 13.0;
        EXPECT_EQ(build(DistributionKind::Weibull), no_kernel) << "sd " << sd;
        EXPECT_EQ(state->params.sd, sd);
        EXPECT_EQ(state->derived.dist_param1, 11.0);
        EXPECT_EQ(state->derived.dist_param2, 12.0);
        for (double p : kernel) ASSERT_EQ(p, 13.0);
    }
}

TEST_F(Kernel, Exponential_cut_off_reaches_both_ends) {
    state->params.mean = 500.0;
    EXPECT_EQ(build(DistributionKind::Exponential), 400);
    EXPECT_NEAR(weighted_sum(400), 1.0, normalised);
    state->params.mean = 2000.0;
    EXPECT_EQ(build(DistributionKind::Exponential), 4);
    EXPECT_NEAR(weighted_sum(4), 1.0, normalised);
}

TEST_F(Kernel, Late_rising_weibull_ends_at_the_shortest_kernel) {
    state->params.mean = 20.0;
    state->params.sd = 2.0;
    EXPECT_EQ(build(DistributionKind::Weibull), 4);
    EXPECT_NEAR(state->derived.dist_param1, 12.15, 5e-3);
    EXPECT_NEAR(weighted_sum(4), 1.0, normalised);
}

TEST_F(Kernel, Density_at_age_zero_follows_the_shape) {
    build(DistributionKind::LogNormal);
    EXPECT_EQ(kernel[0], 0.0);
    build(DistributionKind::Weibull);
    EXPECT_EQ(kernel[0], 0.0);
    build(DistributionKind::Gamma);
    EXPECT_EQ(kernel[0], 0.0);
    build(DistributionKind::SeirModel);
    EXPECT_EQ(kernel[0], 0.0);
    state->params.sd = 4.0;
    build(DistributionKind::SeirModel);
    EXPECT_EQ(kernel[0], 0.0);
    // Exponential: the largest value is at age 0.
    state->params.sd = 2.3;
    build(DistributionKind::Exponential);
    EXPECT_GT(kernel[0], kernel[1]);
}

TEST_F(Kernel, Gamma_with_sd_equal_to_mean_has_shape_one_and_density_at_age_zero) {
    state->params.sd = 4.8;
    const int n = build(DistributionKind::Gamma);
    EXPECT_EQ(state->derived.dist_param1, 1.0);
    EXPECT_GT(kernel[0], kernel[1]);
    // Shape 1 is the exponential density: the kernel equals the exponential kind's.
    double gamma_kernel[kernel_cells];
    for (int i = 0; i <= n; ++i) gamma_kernel[i] = kernel[i];
    EXPECT_EQ(build(DistributionKind::Exponential), n);
    for (int i = 0; i <= n; ++i) EXPECT_NEAR(gamma_kernel[i], kernel[i], 1e-12);
}

// Parameters that no formula can serve: every kind reports no kernel and changes nothing.
struct BadInput {
    DistributionKind kind;
    double mean;
    double sd;
};

class NoKernel : public KernelFixture, public ::testing::WithParamInterface<BadInput> {};

TEST_P(NoKernel, Is_reported_and_leaves_the_model_alone) {
    const BadInput& c = GetParam();
    state->params.mean = c.mean;
    state->params.sd = c.sd;
    state->derived.dist_param1 = 11.0;
    state->derived.dist_param2 = 12.0;
    EXPECT_EQ(build(c.kind), no_kernel);
    EXPECT_EQ(state->derived.dist_param1, 11.0);
    EXPECT_EQ(state->derived.dist_param2, 12.0);
    if (std::isnan(c.sd)) {
        EXPECT_TRUE(std::isnan(state->params.sd));
    } else {
        EXPECT_EQ(state->params.sd, c.sd);
    }
}

INSTANTIATE_TEST_SUITE_P(OutOfDomain, NoKernel,
                         ::testing::Values(BadInput{DistributionKind::Weibull, 0.0, 2.3},
                                           BadInput{DistributionKind::Gamma, -4.8, 2.3},
                                           BadInput{DistributionKind::LogNormal, 0.0, 2.3},
                                           BadInput{DistributionKind::Exponential, -1.0, 2.3},
                                           BadInput{DistributionKind::SeirModel, -4.8, 2.3},
                                           BadInput{DistributionKind::Gamma, 4.8, 0.0},
                                           BadInput{DistributionKind::LogNormal, 4.8, 0.0},
                                           // shape below 1: the density is unbounded at age 0
                                           BadInput{DistributionKind::Gamma, 4.8, 6.0},
                                           BadInput{DistributionKind::Weibull, 4.8, 6.0},
                                           // Γ(m) and eta^m leave the double range
                                           BadInput{DistributionKind::Gamma, 4.8, 1e-3},
                                           BadInput{DistributionKind::Gamma, 1e200, 1e-200},
                                           BadInput{DistributionKind::Weibull, NAN, 2.3},
                                           BadInput{DistributionKind::Gamma, 4.8, NAN},
                                           BadInput{DistributionKind::LogNormal, INFINITY, 2.3},
                                           BadInput{DistributionKind::SeirModel, 4.8, INFINITY},
                                           BadInput{static_cast<DistributionKind>(5), 4.8, 2.3}));

}  // namespace
}  // namespace kiv
