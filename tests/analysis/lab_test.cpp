// The lab's library: R(t) recovered from renewal series of every interval family, the posterior
// in closed form and at counts beyond Boost's series, KiV fitted back to its own noisy epidemic,
// fits that cannot be made or are refused, case counts read by rule, and the portable random
// draws.
#include <gtest/gtest.h>

#include <boost/math/distributions/gamma.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "analysis/case_data.h"
#include "analysis/fit.h"
#include "analysis/random.h"
#include "analysis/renewal.h"
#include "engine/simulation.h"
#include "model/distribution_info.h"
#include "support/case_name.h"

namespace kiv::analysis {
namespace {

TEST(RtPosterior, Equals_the_closed_form_for_a_small_series) {
    // w(1) = w(2) = 1/2; Λ_1 = 5, Λ_2 = 15, Λ_3 = 25.
    const SerialInterval interval{{0.0, 0.5, 0.5}, "by hand"};
    RtOptions options;
    options.window_days = 2;
    const std::vector<RtWindow> windows = estimate_rt({10, 20, 30, 40}, 1, interval, options);
    ASSERT_EQ(windows.size(), 2u);
    // Window of days 2 and 3: shape 1 + 20 + 30, rate 1/5 + 5 + 15.
    EXPECT_EQ(windows[0].t_start, 2);
    EXPECT_EQ(windows[0].t_end, 3);
    EXPECT_DOUBLE_EQ(windows[0].shape, 51.0);
    EXPECT_DOUBLE_EQ(windows[0].rate, 20.2);
    EXPECT_DOUBLE_EQ(windows[0].mean, 51.0 / 20.2);
    EXPECT_DOUBLE_EQ(windows[1].mean, 71.0 / 40.2);
    // The Wilson–Hilferty cube-root normal approximation is good to 1e-4 at these shapes.
    for (const RtWindow& w : windows) {
        const double a = w.shape;
        auto wilson_hilferty = [&](double z) {
            return a / w.rate * std::pow(1.0 - 1.0 / (9 * a) + z * std::sqrt(1.0 / (9 * a)), 3);
        };
        EXPECT_NEAR(w.median, wilson_hilferty(0.0), 1e-3 * w.mean);
        EXPECT_NEAR(w.q025, wilson_hilferty(-1.959963984540054), 2e-3 * w.mean);
        EXPECT_NEAR(w.q975, wilson_hilferty(1.959963984540054), 2e-3 * w.mean);
    }
    // Pressure below 12 in the first window: flagged, not hidden.
    EXPECT_TRUE(windows[0].pressure == 20.0 && !windows[0].flagged);
    const std::vector<RtWindow> thin = estimate_rt({1, 2, 1, 2}, 1, interval, options);
    EXPECT_TRUE(thin[0].flagged);
}

// Boost's incomplete gamma gives up on shapes of a few times 1e10 (about 1e11 cases a day over
// a week): from 1e9 on the quantiles come from the cube-root approximation, which must agree
// with Boost where both work and keep going where Boost cannot.
TEST(RtPosterior, Of_huge_counts_is_computed_beyond_boosts_series) {
    const SerialInterval interval{{0.0, 0.5, 0.5}, "by hand"};
    RtOptions options;
    options.window_days = 1;
    // One-day windows of shape 1 + c just below and above the switch, R close to 1.
    for (const double c : {1e9 - 2.0, 1e9, 4e9}) {
        const std::vector<RtWindow> w = estimate_rt({c, c, c}, 0, interval, options);
        ASSERT_EQ(w.size(), 2u);
        const boost::math::gamma_distribution<double> exact(w[1].shape, 1.0 / w[1].rate);
        // Boost's own answers are good to a few units of 1e-16; the approximation's error is
        // below 1e-15 relative from shape 1e9 on. 1e-14 leaves room for both.
        EXPECT_NEAR(w[1].median, boost::math::median(exact), 1e-14 * w[1].mean) << c;
        EXPECT_NEAR(w[1].q025, boost::math::quantile(exact, 0.025), 1e-14 * w[1].mean) << c;
        EXPECT_NEAR(w[1].q975, boost::math::quantile(exact, 0.975), 1e-14 * w[1].mean) << c;
    }
    // A week of 1e11 a day (shape 7e11), where Boost throws: an estimate all the same.
    options.window_days = 7;
    const std::vector<double> huge(30, 1e11);
    const std::vector<RtWindow> windows = estimate_rt(huge, 0, interval, options);
    ASSERT_FALSE(windows.empty());
    for (const RtWindow& w : windows) {
        EXPECT_TRUE(w.q025 < w.median && w.median < w.mean && w.mean < w.q975) << w.t_start;
        EXPECT_DOUBLE_EQ(w.mean, w.shape / w.rate);
        // Nearly normal: the band is 2 × 1.96 standard deviations, mean / √shape each.
        const double width = 2 * 1.959963984540054 * w.mean / std::sqrt(w.shape);
        EXPECT_NEAR(w.q975 - w.q025, width, 1e-9 * width) << w.t_start;
        EXPECT_FALSE(w.flagged);
    }
    EXPECT_NEAR(windows.back().mean, 1.0, 1e-11);
    // Sums beyond the range of numbers: no estimate, flagged, nothing thrown.
    options.window_days = 2;
    const std::vector<RtWindow> overflow = estimate_rt({1e308, 1e308, 1e308}, 0, interval, options);
    ASSERT_EQ(overflow.size(), 1u);
    EXPECT_TRUE(std::isnan(overflow[0].mean) && std::isnan(overflow[0].q975));
    EXPECT_TRUE(overflow[0].flagged);
}

// A renewal series I_t = R_t Σ_{s ≥ 0} w(s) I_{t−s} from 10 cases on day 0, as expected counts:
// I_t = R_t Σ_{s ≥ 1} w(s) I_{t−s} / (1 − R_t w(0)).
std::vector<double> renewal_series(const SerialInterval& w, const std::vector<double>& R) {
    std::vector<double> cases(R.size(), 0.0);
    cases[0] = 10.0;
    for (std::size_t t = 1; t < R.size(); ++t) {
        double pressure = 0.0;
        for (std::size_t s = 1; s < w.weights.size() && s <= t; ++s) {
            pressure += w.weights[s] * cases[t - s];
        }
        cases[t] = R[t] * pressure / (1.0 - R[t] * w.weights[0]);
    }
    return cases;
}

struct RecoveryCase {
    const char* name;
    DistributionKind kind;
    double before;  // R up to day 80
    double after;   // R from day 80 on
};

class RtRecovery : public ::testing::TestWithParam<RecoveryCase> {};

// The true R of every unflagged window lies in its 95 % band, but for the windows that straddle
// a change of R: at least 95 % of them.
TEST_P(RtRecovery, Finds_the_true_R_inside_the_band) {
    const RecoveryCase& c = GetParam();
    SerialInterval interval;
    ASSERT_FALSE(serial_interval_of(c.kind, 6.0, 2.5, interval));
    std::vector<double> R(200);
    for (std::size_t t = 0; t < R.size(); ++t) R[t] = t < 80 ? c.before : c.after;
    const std::vector<double> cases = renewal_series(interval, R);
    const std::vector<RtWindow> windows = estimate_rt(cases, 0, interval, RtOptions{});
    int counted = 0, inside = 0;
    for (const RtWindow& w : windows) {
        if (w.flagged) continue;
        double truth = 0.0;
        for (int t = w.t_start; t <= w.t_end; ++t) truth += R[static_cast<std::size_t>(t)];
        truth /= w.t_end - w.t_start + 1;
        ++counted;
        inside += w.q025 <= truth && truth <= w.q975;
    }
    ASSERT_GT(counted, 150);
    EXPECT_GE(inside, 0.95 * counted) << inside << " of " << counted;
}

INSTANTIATE_TEST_SUITE_P(
    Families, RtRecovery,
    ::testing::Values(RecoveryCase{"weibull_constant", DistributionKind::Weibull, 1.1, 1.1},
                      RecoveryCase{"gamma_constant", DistributionKind::Gamma, 1.1, 1.1},
                      RecoveryCase{"lognormal_constant", DistributionKind::LogNormal, 1.1, 1.1},
                      RecoveryCase{"exponential_constant", DistributionKind::Exponential, 1.1, 1.1},
                      RecoveryCase{"seir_constant", DistributionKind::SeirModel, 1.1, 1.1},
                      RecoveryCase{"weibull_step", DistributionKind::Weibull, 1.3, 0.8},
                      RecoveryCase{"gamma_step", DistributionKind::Gamma, 1.3, 0.8},
                      RecoveryCase{"lognormal_step", DistributionKind::LogNormal, 1.3, 0.8},
                      RecoveryCase{"exponential_step", DistributionKind::Exponential, 1.3, 0.8},
                      RecoveryCase{"seir_step", DistributionKind::SeirModel, 1.3, 0.8}),
    kiv::testing::case_name);

TEST(SerialInterval, Of_a_family_sums_to_one_on_whole_days_from_day_zero) {
    SerialInterval interval;
    ASSERT_FALSE(serial_interval_of(DistributionKind::Exponential, 4.8, 4.8, interval));
    EXPECT_GT(interval.weights[0], 0.05);  // same-day transmission is kept
    ASSERT_FALSE(serial_interval_of(DistributionKind::Gamma, 4.8, 2.3, interval));
    double sum = 0.0, mean = 0.0;
    for (std::size_t s = 0; s < interval.weights.size(); ++s) {
        sum += interval.weights[s];
        mean += s * interval.weights[s];
    }
    EXPECT_NEAR(sum, 1.0, 1e-12);
    // Half a step later than the kernel: a run's step takes the mean of two pressures.
    EXPECT_NEAR(mean, 4.8 + 0.125, 0.05);
    EXPECT_TRUE(serial_interval_of(DistributionKind::Weibull, 4.8, 0.0, interval));
    EXPECT_TRUE(serial_interval_of(DistributionKind::Gamma, 4.8, -1.0, interval));
    EXPECT_TRUE(serial_interval_of(DistributionKind::Gamma, -4.8, 2.0, interval));
}

// KiV's own noise-free run read with the run's own interval: while the epidemic grows, each
// window's estimate lies within 4 % of the run's true R half a window before its end (the
// middle of the window). Windows start after the first two weeks, when the cases of the
// seeding have passed, end on a day whose cases rose, and see the true R change by less than
// 10 %: a window's estimate is one R for all its days, so where R falls fast (near the peak)
// it follows the later days, which hold the most cases.
class RtOfKivRuns : public ::testing::TestWithParam<DistributionKind> {};

TEST_P(RtOfKivRuns, Finds_the_true_R_while_the_epidemic_grows) {
    Scenario scenario;
    scenario.params.distribution = GetParam();
    normalise(scenario);
    auto state = std::make_unique<ModelState>();
    InstantaneousR truth;
    ASSERT_EQ(run_scenario(scenario, *state, {&truth}), RunResult::Complete);
    const std::vector<double> cases = daily_infections(*state);
    const std::vector<double>& true_r = truth.values();
    SerialInterval interval;
    ASSERT_FALSE(
        serial_interval_of(GetParam(), scenario.params.mean, scenario.params.sd, interval));
    const RtOptions options;
    const std::vector<RtWindow> windows = estimate_rt(cases, 1, interval, options);
    // The count of day d is cases[d − 1], the true R at its end true_r[d − 1].
    const auto at = [](double d) { return static_cast<std::size_t>(d) - 1; };
    int compared = 0;
    double worst = 0.0;
    for (const RtWindow& w : windows) {
        if (w.t_start <= 14 || !(cases[at(w.t_end)] > cases[at(w.t_end - 1)])) continue;
        if (true_r[at(w.t_start - 1)] > 1.1 * true_r[at(w.t_end)]) continue;
        const double back = w.t_end - options.window_days / 2.0;
        const double below = std::floor(back), share = back - below;
        const double r = (1 - share) * true_r[at(below)] + share * true_r[at(below + 1)];
        worst = std::max(worst, std::fabs(w.mean / r - 1.0));
        ++compared;
    }
    EXPECT_GT(compared, 5);
    EXPECT_LT(worst, 0.04) << compared << " windows";
}

INSTANTIATE_TEST_SUITE_P(Families, RtOfKivRuns,
                         ::testing::Values(DistributionKind::Weibull, DistributionKind::Gamma,
                                           DistributionKind::LogNormal,
                                           DistributionKind::Exponential,
                                           DistributionKind::SeirModel),
                         [](const auto& info) {
                             return std::string(find_distribution(info.param)->key);
                         });

// KiV's own epidemic with a one-time window, counted with Poisson noise, fitted back: the truth
// lies in every profile interval and each estimate within 5 % of it.
TEST(Fit, Recovers_a_noisy_kiv_epidemic_with_a_window) {
    Scenario truth;
    truth.mode = InterventionMode::OneTime;
    truth.params.R_0 = 2.2;
    truth.params.I_init = 5.0;
    truth.params.windows[0] = {0.6, 40.0, 80.0};
    FitOptions options;
    ASSERT_FALSE(parse_fit_list("R_0,I_init,window1.redct", 150, options.parameters));
    const std::optional<std::vector<double>> expected = expected_cases(truth, 150, options);
    ASSERT_TRUE(expected);
    DailyCases data;
    data.cases = poisson_counts(*expected, 11);
    data.first_day = 1;

    Scenario base = truth;  // the fit starts away from the truth
    base.params.R_0 = 3.0;
    base.params.I_init = 1.0;
    base.params.windows[0].redct = 0.3;
    FitResult result;
    ASSERT_FALSE(fit_cases(base, data, options, result));
    EXPECT_EQ(result.stop, FitStop::Converged);
    const double truths[] = {2.2, 5.0, 0.6};
    ASSERT_EQ(result.estimates.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const FitEstimate& e = result.estimates[i];
        EXPECT_LE(e.lower, truths[i]) << e.name;
        EXPECT_GE(e.upper, truths[i]) << e.name;
        EXPECT_NEAR(e.value, truths[i], 0.05 * truths[i]) << e.name;
    }
    // The fitted scenario repeats the fitted run.
    const std::optional<std::vector<double>> again = expected_cases(result.scenario, 150, options);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, result.expected);
}

// KiV's own run with a window (lognormal 4.6/2.4, R_0 2.3, I(0) 3, 0.55 removed from day 28 to
// 58) over 140 days, counted with negative binomial noise of size 12 drawn with seed `seed`.
DailyCases noisy_window_epidemic(std::uint64_t seed, const FitOptions& options) {
    Scenario truth;
    truth.mode = InterventionMode::OneTime;
    truth.params.distribution = DistributionKind::LogNormal;
    truth.params.mean = 4.6;
    truth.params.sd = 2.4;
    truth.params.R_0 = 2.3;
    truth.params.I_init = 3.0;
    truth.params.windows[0] = {0.55, 28.0, 58.0};
    const std::optional<std::vector<double>> expected = expected_cases(truth, 140, options);
    DailyCases data;
    if (!expected) return data;
    Random random(seed);
    for (const double mu : *expected) {
        // A Poisson count of a Gamma(k, mu / k) mean: negative binomial of size k.
        const double k = *options.overdispersion;
        const double u = std::clamp(random.uniform(), 1e-300, 1.0 - 1e-16);
        const double mean = boost::math::quantile(boost::math::gamma_distribution<>(k, mu / k), u);
        data.cases.push_back(random.poisson(mean));
    }
    data.first_day = 1;
    return data;
}

// The profile log-likelihood of `name` at `value`: the other parameters fitted again with
// several starts.
double profile_at(const Scenario& base, const DailyCases& data, const FitOptions& options,
                  const std::string& name, double value) {
    Scenario fixed = base;
    set_fit_parameter(fixed, name, value);
    FitOptions others = options;
    others.parameters.clear();
    for (const FitParameter& p : options.parameters) {
        if (p.name != name) others.parameters.push_back(p);
    }
    others.starts = 6;
    FitResult result;
    EXPECT_FALSE(fit_cases(fixed, data, others, result));
    return result.log_likelihood;
}

// Each end of each profile interval lies where the profile log-likelihood has fallen by half
// the chi-square quantile (1.92), within 0.05, as a refit with several starts measures it; and
// the estimate's neighbourhood is inside. Starts far from the truth, as a user's guess may be.
class ProfileEnds : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(ProfileEnds, Lie_where_the_profile_has_fallen_by_1_92) {
    FitOptions options;
    options.overdispersion = 12.0;
    ASSERT_FALSE(parse_fit_list("R_0,I_init,window1.redct", 140, options.parameters));
    const DailyCases data = noisy_window_epidemic(GetParam(), options);
    ASSERT_EQ(data.cases.size(), 140u);
    Scenario base;
    base.mode = InterventionMode::OneTime;
    base.params.distribution = DistributionKind::LogNormal;
    base.params.mean = 4.6;
    base.params.sd = 2.4;
    base.params.R_0 = 1.4;
    base.params.I_init = 12.0;
    base.params.windows[0] = {0.8, 28.0, 58.0};
    FitResult result;
    ASSERT_FALSE(fit_cases(base, data, options, result));
    Scenario fitted = base;
    for (const FitEstimate& e : result.estimates) set_fit_parameter(fitted, e.name, e.value);
    for (const FitEstimate& e : result.estimates) {
        EXPECT_LT(e.lower, e.value) << e.name;
        EXPECT_GT(e.upper, e.value) << e.name;
        for (const auto& [end, at_bound] :
             {std::pair{e.lower, e.lower_at_bound}, std::pair{e.upper, e.upper_at_bound}}) {
            if (at_bound) continue;
            const double drop =
                result.log_likelihood - profile_at(fitted, data, options, e.name, end);
            EXPECT_NEAR(drop, 1.92, 0.05) << e.name << " at " << end << " (estimate " << e.value
                                          << ", seed " << GetParam() << ")";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, ProfileEnds, ::testing::Values(1));
// All 16 seeds: --gtest_also_run_disabled_tests --gtest_filter='*ProfileEnds*'.
INSTANTIATE_TEST_SUITE_P(DISABLED_AllSeeds, ProfileEnds, ::testing::Range<std::uint64_t>(1, 17));

TEST(Fit, Names_what_cannot_be_fitted) {
    std::vector<FitParameter> parameters;
    const std::optional<std::string> error = parse_fit_list("R_0,gamma0", 100, parameters);
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("gamma0"), std::string::npos);
    EXPECT_TRUE(parse_fit_list("R_0,R_0", 100, parameters));
}

// A fit that cannot be made or is refused says why and leaves the result as it was.
struct RefusedFit {
    const char* name;
    void (*change)(Scenario&, DailyCases&, FitOptions&);
    const char* reason;  // a part of the message
};

class RefusedFits : public ::testing::TestWithParam<RefusedFit> {};

TEST_P(RefusedFits, Say_why_and_leave_the_result_alone) {
    Scenario base;
    DailyCases data;
    data.cases.assign(30, 4.0);
    data.first_day = 1;
    FitOptions options;
    options.starts = 1;
    ASSERT_FALSE(parse_fit_list("R_0", 30, options.parameters));
    GetParam().change(base, data, options);
    FitResult result;
    result.log_likelihood = 7.0;
    const std::optional<std::string> error = fit_cases(base, data, options, result);
    ASSERT_TRUE(error);
    EXPECT_NE(error->find(GetParam().reason), std::string::npos) << *error;
    EXPECT_TRUE(result.estimates.empty() && result.expected.empty());
    EXPECT_EQ(result.log_likelihood, 7.0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedFits,
    ::testing::Values(
        // No run at any R_0: the reason of the run, not an estimate of nothing.
        RefusedFit{"no_kernel_for_the_sd",
                   [](Scenario& s, DailyCases&, FitOptions&) { s.params.sd = 100.0; },
                   "No interval distribution can be fitted"},
        RefusedFit{"no_kernel_for_the_mean",
                   [](Scenario& s, DailyCases&, FitOptions&) { s.params.mean = 1.0; },
                   "No interval distribution can be fitted"},
        RefusedFit{"longer_than_a_run",
                   [](Scenario&, DailyCases& d, FitOptions&) { d.cases.assign(10001, 4.0); },
                   "10001 days"},
        RefusedFit{"count_not_whole",
                   [](Scenario&, DailyCases& d, FitOptions&) { d.cases[4] = 3.5; }, "day 5 (3.5)"},
        RefusedFit{"no_starts", [](Scenario&, DailyCases&, FitOptions& o) { o.starts = 0; },
                   "starts"},
        RefusedFit{"population_zero",
                   [](Scenario&, DailyCases&, FitOptions& o) { o.population_size = 0.0; },
                   "population_size"},
        RefusedFit{"population_not_a_number",
                   [](Scenario&, DailyCases&, FitOptions& o) { o.population_size = NAN; },
                   "population_size"},
        RefusedFit{"reporting_zero",
                   [](Scenario&, DailyCases&, FitOptions& o) { o.reporting = 0.0; }, "reporting"},
        RefusedFit{"reporting_above_one",
                   [](Scenario&, DailyCases&, FitOptions& o) { o.reporting = 1.5; }, "reporting"},
        RefusedFit{"overdispersion_zero",
                   [](Scenario&, DailyCases&, FitOptions& o) { o.overdispersion = 0.0; },
                   "overdispersion"},
        RefusedFit{"overdispersion_infinite",
                   [](Scenario&, DailyCases&, FitOptions& o) { o.overdispersion = INFINITY; },
                   "overdispersion"},
        RefusedFit{"range_inverted",
                   [](Scenario&, DailyCases&, FitOptions& o) {
                       o.parameters[0].lowest = 5.0;
                       o.parameters[0].highest = 1.0;
                   },
                   "range of R_0"}),
    kiv::testing::case_name);

TEST(Fit, Follows_as_many_days_as_the_longest_run) {
    EXPECT_EQ(max_fit_days(Scenario{}), 10000);
}

// The data's days are model days: a run seeded on model day t0 expects on day d what the run
// seeded on day 0 expects on day d − t0, and nothing up to day t0; the seeded run moves the
// windows with it.
TEST(Fit, Seeds_the_run_on_day_t0_of_the_model) {
    Scenario s;
    s.params.R_0 = 2.0;
    FitOptions options;
    const std::optional<std::vector<double>> from_0 = expected_cases(s, 1, 50, 0.0, options);
    ASSERT_TRUE(from_0);
    EXPECT_EQ(*from_0, *expected_cases(s, 50, options));
    for (const int t0 : {-5, 3, 100}) {
        const std::optional<std::vector<double>> moved =
            expected_cases(s, t0 - 2, 45, static_cast<double>(t0), options);
        ASSERT_TRUE(moved);
        for (int i = 0; i < 45; ++i) {
            const int run_day = i - 2;  // model day t0 − 2 + i
            const double want =
                run_day >= 1 ? (*from_0)[static_cast<std::size_t>(run_day - 1)] : 0.0;
            EXPECT_EQ((*moved)[static_cast<std::size_t>(i)], want) << t0 << " " << i;
        }
    }
    // A quarter-day seed takes the run's steps a quarter day apart: the cases of days 1..40
    // seeded on day 0.25 add up to those of the run's first 39.75 days.
    const std::optional<std::vector<double>> quarter = expected_cases(s, 1, 40, 0.25, options);
    ASSERT_TRUE(quarter);
    const double quarter_total = std::accumulate(quarter->begin(), quarter->end(), 0.0);
    EXPECT_GT(quarter_total, std::accumulate(from_0->begin(), from_0->begin() + 39, 0.0));
    EXPECT_LT(quarter_total, std::accumulate(from_0->begin(), from_0->begin() + 40, 0.0));
    EXPECT_GT((*quarter)[0], 0.0);
    EXPECT_LT((*quarter)[0], (*from_0)[0]);  // three quarters of the first day

    s.mode = InterventionMode::OneTime;
    s.params.windows[0] = {0.5, 10.0, 70.0};
    const Scenario run = seeded_run(s, 4.0, 50);
    EXPECT_EQ(run.params.windows[0].t_srt, 6.0);
    EXPECT_EQ(run.params.windows[0].t_stp, 66.0);
    EXPECT_EQ(run.T_max, 46.0);
}

// The same counts numbered from day 0, 1 or 101, or dated, fit to the same R_0 and I_init,
// their seed's day t0 moved with the numbering.
TEST(Fit, Of_the_same_counts_moves_t0_with_their_day_numbers) {
    Scenario truth;
    truth.params.R_0 = 2.4;
    truth.params.I_init = 4.0;
    FitOptions options;
    options.starts = 2;
    const std::optional<std::vector<double>> expected = expected_cases(truth, 1, 50, 3.0, options);
    ASSERT_TRUE(expected);
    const std::vector<double> counts = poisson_counts(*expected, 7);
    std::string dated = "date,cases\n";
    for (std::size_t i = 0; i < counts.size(); ++i) {
        dated += iso_date(20500 + static_cast<long>(i)) + "," + std::to_string(counts[i]) + "\n";
    }
    struct Numbering {
        const char* name;
        int first_day;     // for day numbers
        const char* day0;  // for the dated file: the date of day 0, or null for its first
        double shift;      // of t0 from the fit of the file from day 1
    };
    const Numbering numberings[] = {{"day 1", 1, nullptr, 0},
                                    {"day 0", 0, nullptr, -1},
                                    {"day 101", 101, nullptr, 100},
                                    {"dated", 0, "", -1},
                                    {"dated, day 0 the day before", 0, "2026-02-15", 0}};
    std::optional<FitResult> reference;
    for (const Numbering& n : numberings) {
        DailyCases data;
        if (n.day0 == nullptr) {
            data.cases = counts;
            data.first_day = n.first_day;
        } else {
            ASSERT_FALSE(read_case_text(dated, "dated.csv", data, CaseCounts::Whole));
            ASSERT_EQ(data.first_date, "2026-02-16");
            if (*n.day0 != '\0') ASSERT_FALSE(set_day0(data, n.day0));
        }
        ASSERT_FALSE(parse_fit_list("R_0,I_init,t0", static_cast<int>(data.cases.size()),
                                    options.parameters, data.first_day));
        FitResult result;
        ASSERT_FALSE(fit_cases(Scenario{}, data, options, result)) << n.name;
        ASSERT_EQ(result.estimates.size(), 3u);
        EXPECT_EQ(result.estimates[2].name, "t0");
        EXPECT_EQ(result.t0, result.estimates[2].value);
        if (!reference) {
            reference = result;
            // The truth: seeded on day 3 with I(0) 4 and R_0 2.4.
            EXPECT_NEAR(result.estimates[0].value, 2.4, 0.05);
            EXPECT_NEAR(result.t0, 3.0, 1.0);
            continue;
        }
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(result.estimates[i].value, reference->estimates[i].value) << n.name;
            EXPECT_EQ(result.estimates[i].lower, reference->estimates[i].lower) << n.name;
            EXPECT_EQ(result.estimates[i].upper, reference->estimates[i].upper) << n.name;
        }
        EXPECT_EQ(result.t0, reference->t0 + n.shift) << n.name;
        EXPECT_EQ(result.estimates[2].lower, reference->estimates[2].lower + n.shift) << n.name;
        EXPECT_EQ(result.log_likelihood, reference->log_likelihood) << n.name;
        EXPECT_EQ(result.expected, reference->expected) << n.name;
    }
}

// What the days of the data allow: t0 and the window's start search the data's days, not both
// at once; without t0 the data must reach past the seed on day 0, and the runs stay within the
// longest.
TEST(Fit, Searches_t0_and_the_window_s_start_over_the_data_s_days) {
    std::vector<FitParameter> parameters;
    ASSERT_FALSE(parse_fit_list("t0", 30, parameters, 101));
    EXPECT_EQ(parameters[0].lowest, 70.0);
    EXPECT_EQ(parameters[0].highest, 129.0);
    ASSERT_FALSE(parse_fit_list("t0", 6000, parameters, 1));  // runs of at most 10,000 days
    EXPECT_EQ(parameters[0].lowest, -4000.0);
    EXPECT_EQ(parameters[0].highest, 5999.0);
    ASSERT_FALSE(parse_fit_list("window1.from", 30, parameters, 101));
    EXPECT_EQ(parameters[0].lowest, 100.0);
    EXPECT_EQ(parameters[0].highest, 130.0);
    const std::optional<std::string> both = parse_fit_list("R_0,window1.from,t0", 30, parameters);
    ASSERT_TRUE(both);
    EXPECT_NE(both->find("not fitted together"), std::string::npos) << *both;

    FitOptions options;
    options.starts = 1;
    DailyCases before;
    before.cases.assign(10, 3.0);
    before.first_day = -9;  // ends on day 0
    ASSERT_FALSE(parse_fit_list("R_0", 10, options.parameters, before.first_day));
    FitResult result;
    std::optional<std::string> error = fit_cases(Scenario{}, before, options, result);
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("end on model day 0"), std::string::npos) << *error;

    DailyCases late;
    late.cases.assign(10, 3.0);
    late.first_day = 9995;
    ASSERT_FALSE(parse_fit_list("R_0", 10, options.parameters, late.first_day));
    error = fit_cases(Scenario{}, late, options, result);
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("runs of 10004 days"), std::string::npos) << *error;
}

// Dates by the calendar: leap years, days that do not exist, and the days of dated cases
// counted from their day 0.
TEST(CaseDates, Count_days_by_the_calendar) {
    EXPECT_EQ(parse_iso_date("1970-01-01"), 0L);
    EXPECT_EQ(parse_iso_date("2028-03-01").value() - parse_iso_date("2028-02-28").value(), 2);
    EXPECT_EQ(parse_iso_date("2100-03-01").value() - parse_iso_date("2100-02-28").value(), 1);
    EXPECT_EQ(parse_iso_date("2000-02-29").value() - parse_iso_date("1999-12-31").value(), 60);
    for (const char* bad : {"2026-02-29", "2100-02-29", "2026-13-01", "2026-00-10", "2026-04-31",
                            "2026-4-01", "+026-04-01", "2026/04/01", "", "2026-04-01x"}) {
        EXPECT_FALSE(parse_iso_date(bad)) << bad;
    }
    EXPECT_EQ(iso_date(*parse_iso_date("2024-02-29")), "2024-02-29");
    EXPECT_EQ(iso_date(-1), "1969-12-31");

    DailyCases data;
    ASSERT_FALSE(read_case_text("date,cases\n2026-03-01,1\n2026-03-02,2\n", "c.csv", data));
    EXPECT_EQ(data.first_day, 0);
    EXPECT_EQ(data.day0, "2026-03-01");
    ASSERT_FALSE(set_day0(data, "2026-02-27"));  // 2026 is not a leap year
    EXPECT_EQ(data.first_day, 2);
    EXPECT_EQ(data.last_day(), 3);
    EXPECT_EQ(day_label(data, 3), "2026-03-02");
    EXPECT_EQ(model_day(data, "2026-03-10"), 11.0);
    EXPECT_EQ(model_day(data, "12.5"), 12.5);
    EXPECT_FALSE(model_day(data, "March"));
    const std::optional<std::string> bad = set_day0(data, "2026-02-30");
    ASSERT_TRUE(bad);
    EXPECT_NE(bad->find("expected a date YYYY-MM-DD"), std::string::npos) << *bad;
    EXPECT_EQ(data.first_day, 2);  // left as it was

    DailyCases numbered;
    ASSERT_FALSE(read_case_text("day,cases\n101,1\n102,2\n", "c.csv", numbered));
    EXPECT_EQ(numbered.first_day, 101);
    EXPECT_EQ(day_label(numbered, 102), "102");
    EXPECT_TRUE(set_day0(numbered, "2026-02-27"));
    EXPECT_FALSE(model_day(numbered, "2026-03-10"));
}

// Counts by rule: any number for R(t), whole numbers for a fit, nothing above the largest.
struct CountRule {
    const char* name;
    const char* text;
    CaseCounts counts;
    const char* error;  // a part of the message, or null when the file is read
};

class CaseCountRules : public ::testing::TestWithParam<CountRule> {};

TEST_P(CaseCountRules, Read_or_refuse_the_count_at_its_line) {
    DailyCases data;
    const std::optional<std::string> error =
        read_case_text(GetParam().text, "cases.csv", data, GetParam().counts);
    if (GetParam().error == nullptr) {
        EXPECT_FALSE(error) << *error;
    } else {
        ASSERT_TRUE(error);
        EXPECT_NE(error->find(GetParam().error), std::string::npos) << *error;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, CaseCountRules,
    ::testing::Values(
        CountRule{"fraction_for_rt", "day,cases\n1,3\n2,3.5\n", CaseCounts::Any, nullptr},
        CountRule{"fraction_for_a_fit", "day,cases\n1,3\n2,3.5\n", CaseCounts::Whole,
                  "cases.csv:3: \"3.5\" is not a whole number"},
        CountRule{"whole_for_a_fit", "day,cases\n1,3\n2,3.0\n3,1e15\n", CaseCounts::Whole, nullptr},
        CountRule{"above_the_largest_for_rt", "day,cases\n1,3\n2,1e20\n", CaseCounts::Any,
                  "cases.csv:3: a count above"},
        CountRule{"above_the_largest_for_a_fit", "day,cases\n1,3\n2,1e20\n", CaseCounts::Whole,
                  "cases.csv:3: a count above"}),
    kiv::testing::case_name);

// The generator against the reference definitions: SplitMix64 from state 0 gives
// 0xe220a8397b1dcdaf first (its published value), and xoshiro256** seeded with its outputs
// gives these words, as an independent implementation of both papers gives them.
TEST(Random, Gives_the_reference_words_for_a_seed) {
    SplitMix64 splitmix(0);
    EXPECT_EQ(splitmix.next(), 0xe220a8397b1dcdafu);
    EXPECT_EQ(splitmix.next(), 0x6e789e6aa1b965f4u);
    const struct {
        std::uint64_t seed;
        std::uint64_t words[3];
    } table[] = {
        {0, {0x99ec5f36cb75f2b4u, 0xbf6e1f784956452au, 0x1a5f849d4933e6e0u}},
        {1, {0xb3f2af6d0fc710c5u, 0x853b559647364ceau, 0x92f89756082a4514u}},
        {11, {0x39287fc26939a7dfu, 0x1654fe5f5c55a081u, 0x3ec96828463614adu}},
        {20261212, {0xec0d2f586d5322b8u, 0x5801ad799da919b4u, 0x83d6dd5302e1884fu}},
    };
    for (const auto& row : table) {
        Random random(row.seed);
        for (const std::uint64_t word : row.words) EXPECT_EQ(random.next(), word) << row.seed;
    }
}

// The first counts of each seed for means on both sides of the switch from inversion to PTRS:
// the noise a seed gives with any compiler and library.
TEST(Random, Gives_the_same_poisson_counts_for_a_seed) {
    const std::vector<double> means = {0.5, 3.0, 9.5, 10.0, 42.0, 1000.0, 1e7};
    const struct {
        std::uint64_t seed;
        std::vector<double> counts;
    } table[] = {
        {0, {0, 4, 6, 9, 43, 1054, 9993980}},
        {1, {1, 3, 10, 9, 34, 989, 10000460}},
        {11, {0, 1, 7, 9, 38, 973, 9998521}},
        {20261212, {2, 2, 9, 8, 49, 1023, 10005080}},
    };
    for (const auto& row : table) {
        Random random(row.seed);
        std::vector<double> counts;
        for (const double mean : means) counts.push_back(random.poisson(mean));
        EXPECT_EQ(counts, row.counts) << row.seed;
        EXPECT_EQ(poisson_counts(means, row.seed), row.counts) << row.seed;
    }
    EXPECT_EQ(poisson_counts({0.0, -1.0, NAN}, 3), (std::vector<double>{0, 0, 0}));
}

// Mean and variance of many draws on both methods: both equal the mean of the distribution.
TEST(Random, Draws_poisson_counts_with_the_right_mean_and_variance) {
    for (const double mean : {0.7, 6.0, 10.0, 55.0, 3000.0}) {
        Random random(static_cast<std::uint64_t>(mean * 1000));
        constexpr int n = 40000;
        double sum = 0.0, squares = 0.0;
        for (int i = 0; i < n; ++i) {
            const double k = random.poisson(mean);
            ASSERT_EQ(k, std::floor(k));
            sum += k;
            squares += k * k;
        }
        const double m = sum / n;
        const double variance = squares / n - m * m;
        // Five standard errors: the sample mean's is √(mean/n), the sample variance's about
        // mean √(2/n) (plus the fourth cumulant's share, mean/n, negligible here).
        EXPECT_NEAR(m, mean, 5 * std::sqrt(mean / n)) << mean;
        EXPECT_NEAR(variance, mean, 5 * mean * std::sqrt(2.0 / n) + 5 * std::sqrt(mean / n))
            << mean;
    }
}

TEST(Random, Takes_log_factorials_from_stirlings_series_to_the_last_digits) {
    for (double k = 0; k <= 2000; k += k < 30 ? 1 : 37) {
        EXPECT_NEAR(log_factorial(k), std::lgamma(k + 1), 4e-16 * std::max(1.0, std::lgamma(k + 1)))
            << k;
    }
}

}  // namespace
}  // namespace kiv::analysis
