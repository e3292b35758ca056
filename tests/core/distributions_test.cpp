// Fitting and discretising the interval distributions.
#include "engine/distributions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include "support/case_name.h"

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
    const char* name;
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
    ::testing::Values(
        DefaultKernelCase{"weibull", DistributionKind::Weibull, 2.2034, 5.4199, 2.3, 53},
        DefaultKernelCase{"gamma", DistributionKind::Gamma, 4.3554, 1.1021, 2.3, 59},
        DefaultKernelCase{"lognormal", DistributionKind::LogNormal, 1.4653, 0.4546, 2.3, 63},
        DefaultKernelCase{"exponential", DistributionKind::Exponential, 0.2083, NAN, 4.8, 103},
        DefaultKernelCase{"seir", DistributionKind::SeirModel, 0.4167, 0.4167, 3.3941, 79}),
    kiv::testing::case_name);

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

// The kernel's own mean: the rectangle-rule mean of the ages it weighs.
double realised_mean(const double* kernel, int n, double d_age) {
    double sum = 0.0;
    for (int i = 0; i <= n; ++i) sum += i * d_age * kernel[i];
    return d_age * sum;
}

struct PeakedCase {
    const char* name;
    DistributionKind kind;
    double mean;
    double sd;
};

class PeakedKernel : public KernelFixture, public ::testing::WithParamInterface<PeakedCase> {};

// A density that rises only after the first day is sampled until its mass has come and gone,
// so the run uses the interval that was asked for.
TEST_P(PeakedKernel, Has_the_requested_mean_within_one_percent) {
    const PeakedCase& c = GetParam();
    state->params.mean = c.mean;
    state->params.sd = c.sd;
    const int n = build(c.kind);
    ASSERT_NE(n, no_kernel);
    EXPECT_LT(n, kernel_last_index);
    EXPECT_NEAR(weighted_sum(n), 1.0, normalised);
    EXPECT_NEAR(realised_mean(kernel, n, state->params.d_age), c.mean, 0.01 * c.mean);
}

INSTANTIATE_TEST_SUITE_P(
    RisingLate, PeakedKernel,
    ::testing::Values(PeakedCase{"gamma_4_8_sd_1_5", DistributionKind::Gamma, 4.8, 1.5},
                      PeakedCase{"gamma_7_sd_2", DistributionKind::Gamma, 7.0, 2.0},
                      PeakedCase{"gamma_measles_12_sd_2_5", DistributionKind::Gamma, 12.0, 2.5},
                      PeakedCase{"lognormal_4_8_sd_1_5", DistributionKind::LogNormal, 4.8, 1.5},
                      PeakedCase{"lognormal_narrow_20_sd_1", DistributionKind::LogNormal, 20.0,
                                 1.0},
                      PeakedCase{"weibull_14_sd_4", DistributionKind::Weibull, 14.0, 4.0},
                      PeakedCase{"weibull_20_sd_2", DistributionKind::Weibull, 20.0, 2.0}),
    kiv::testing::case_name);

TEST_F(Kernel, Late_rising_weibull_ends_after_its_mass) {
    state->params.mean = 20.0;
    state->params.sd = 2.0;
    EXPECT_EQ(build(DistributionKind::Weibull), 100);
    EXPECT_NEAR(state->derived.dist_param1, 12.15, 5e-3);
}

TEST_F(Kernel, Density_already_fallen_to_zero_ends_at_the_shortest_kernel) {
    // Exponential with a very short mean: the density falls at once and is 0 from index 1 on.
    state->params.mean = 1e-3;
    EXPECT_EQ(build(DistributionKind::Exponential), 4);
    EXPECT_NEAR(weighted_sum(4), 1.0, normalised);
}

TEST_F(Kernel, Reports_truncation_only_where_the_longest_kernel_cuts_the_density) {
    bool truncated = true;
    build_kernel(*state, kernel, state->params.d_age, DistributionKind::Weibull, &truncated);
    EXPECT_FALSE(truncated);
    state->params.mean = 60.0;
    EXPECT_EQ(build_kernel(*state, kernel, state->params.d_age, DistributionKind::Exponential,
                           &truncated),
              kernel_last_index);
    EXPECT_TRUE(truncated);
}

// Over the grid of means of 1 to 30 days and s.d.s of 0.5 to 15 days with s.d. ≤ mean, the
// kernel's realised mean lies within 5 % of the requested one almost everywhere for the four
// families with a shape. What misses are wide densities whose tail the cut-off level removes
// (shape near 1, heavy log-normal tails), as it does for every exponential from a mean of about
// 12 days: the level stays, so the exponential kernels are the same as ever.
TEST(KernelGrid, Realised_mean_is_within_five_percent_at_95_percent_of_the_points) {
    auto state = std::make_unique<ModelState>();
    double kernel[kernel_cells];
    int points = 0;
    int close = 0;
    int exponential_close = 0;
    for (const DistributionKind kind :
         {DistributionKind::Weibull, DistributionKind::Gamma, DistributionKind::LogNormal,
          DistributionKind::Exponential, DistributionKind::SeirModel}) {
        for (int mean = 1; mean <= 30; ++mean) {
            for (int half_sd = 1; half_sd <= 30 && half_sd <= 2 * mean; ++half_sd) {
                state->params.mean = mean;
                state->params.sd = 0.5 * half_sd;
                const int n = build_kernel(*state, kernel, state->params.d_age, kind);
                const bool within =
                    n != no_kernel &&
                    std::fabs(realised_mean(kernel, n, state->params.d_age) - mean) <= 0.05 * mean;
                if (kind == DistributionKind::Exponential) {
                    exponential_close += within;
                } else {
                    ++points;
                    close += within;
                }
            }
        }
    }
    const double share = static_cast<double>(close) / points;
    std::printf(
        "realised mean within 5%%: %d of %d points with a shape (%.1f%%), exponential "
        "%d of %d\n",
        close, points, 100.0 * share, exponential_close, points / 4);
    EXPECT_GE(share, 0.95);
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
    const char* name;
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

INSTANTIATE_TEST_SUITE_P(
    OutOfDomain, NoKernel,
    ::testing::Values(
        BadInput{"weibull_zero_mean", DistributionKind::Weibull, 0.0, 2.3},
        BadInput{"gamma_negative_mean", DistributionKind::Gamma, -4.8, 2.3},
        BadInput{"lognormal_zero_mean", DistributionKind::LogNormal, 0.0, 2.3},
        BadInput{"exponential_negative_mean", DistributionKind::Exponential, -1.0, 2.3},
        BadInput{"seir_negative_mean", DistributionKind::SeirModel, -4.8, 2.3},
        BadInput{"gamma_zero_sd", DistributionKind::Gamma, 4.8, 0.0},
        BadInput{"lognormal_zero_sd", DistributionKind::LogNormal, 4.8, 0.0},
        // shape below 1: the density is unbounded at age 0
        BadInput{"gamma_sd_above_mean", DistributionKind::Gamma, 4.8, 6.0},
        BadInput{"weibull_sd_above_mean", DistributionKind::Weibull, 4.8, 6.0},
        // all the mass between two grid points, or out of the double range
        BadInput{"gamma_needle", DistributionKind::Gamma, 4.8, 1e-3},
        BadInput{"gamma_out_of_range", DistributionKind::Gamma, 1e200, 1e-200},
        BadInput{"weibull_nan_mean", DistributionKind::Weibull, NAN, 2.3},
        BadInput{"gamma_nan_sd", DistributionKind::Gamma, 4.8, NAN},
        BadInput{"lognormal_infinite_mean", DistributionKind::LogNormal, INFINITY, 2.3},
        BadInput{"seir_infinite_sd", DistributionKind::SeirModel, 4.8, INFINITY},
        BadInput{"unknown_kind", static_cast<DistributionKind>(5), 4.8, 2.3}),
    kiv::testing::case_name);

}  // namespace
}  // namespace kiv
