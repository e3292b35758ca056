// The R(t) lab beyond sliding windows of daily cases: delays made into whole days, imported
// cases, chosen spans and priors, an uncertain serial interval, aggregated counts and reporting
// delays, checked against closed forms and the published method's reference numbers.
#include <gtest/gtest.h>

#include <boost/math/distributions/gamma.hpp>
#include <boost/math/distributions/lognormal.hpp>
#include <boost/math/quadrature/gauss_kronrod.hpp>

#include <cmath>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "analysis/case_data.h"
#include "analysis/daily_delay.h"
#include "analysis/renewal.h"
#include "analysis/rt_lab.h"
#include "analysis/scenario.h"
#include "engine/simulation.h"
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

// Imported cases add to the pressure but not to the posterior's shape: a hand-worked table.
// w(1) = w(2) = 1/2; local 0, 4, 6, 8 and imported 10, 2, 0, 0 on days 0..3 (day 0's local
// cases would count as imported too). Λ_1 = 5, Λ_2 = 8, Λ_3 = 6 from all cases.
TEST(ImportedCases, Add_to_the_pressure_only) {
    const SerialInterval interval{{0.0, 0.5, 0.5}, "by hand", IntervalSource::Weights};
    const Incidence incidence{{3, 4, 6, 8}, {7, 2, 0, 0}, 0};
    RtOptions options;
    struct Row {
        DaySpan span;
        double shape, rate;
    } rows[] = {
        {{1, 1}, 1 + 4, 0.2 + 5},
        {{1, 3}, 1 + 4 + 6 + 8, 0.2 + 5 + 8 + 6},
        {{2, 3}, 1 + 6 + 8, 0.2 + 8 + 6},
    };
    for (const Row& row : rows) {
        const std::vector<RtWindow> w = estimate_rt(incidence, interval, options, {row.span});
        ASSERT_EQ(w.size(), 1u);
        EXPECT_DOUBLE_EQ(w[0].shape, row.shape) << row.span.start << "-" << row.span.end;
        EXPECT_DOUBLE_EQ(w[0].rate, row.rate) << row.span.start << "-" << row.span.end;
        EXPECT_DOUBLE_EQ(w[0].mean, row.shape / row.rate);
        EXPECT_DOUBLE_EQ(w[0].sd, std::sqrt(row.shape) / row.rate);
    }
}

// A chosen prior: Gamma(mean²/sd², scale sd²/mean); mean 2, s.d. 1 gives shape 4, rate 1/2.
TEST(RtPrior, Of_a_chosen_mean_and_sd_enters_the_posterior) {
    RtOptions options;
    ASSERT_FALSE(set_prior(options, 2.0, 1.0));
    EXPECT_DOUBLE_EQ(options.prior_shape, 4.0);
    EXPECT_DOUBLE_EQ(options.prior_scale, 0.5);
    const SerialInterval interval{{0.0, 1.0}, "one day", IntervalSource::Weights};
    const std::vector<RtWindow> w =
        estimate_rt(Incidence{{10, 20, 30}, {}, 0}, interval, options, {{1, 2}});
    EXPECT_DOUBLE_EQ(w[0].shape, 4.0 + 50.0);
    EXPECT_DOUBLE_EQ(w[0].rate, 2.0 + 30.0);
    EXPECT_TRUE(set_prior(options, 0.0, 1.0));
    EXPECT_TRUE(set_prior(options, 2.0, NAN));
}

// One window over the whole series (but the first day) is the posterior of all its cases.
TEST(RtSpans, Of_the_whole_series_sum_every_day) {
    const SerialInterval interval{{0.1, 0.6, 0.3}, "by hand", IntervalSource::Weights};
    const std::vector<double> cases = {5, 8, 13, 20, 26, 30, 31};
    const std::vector<double> pressure = infection_pressure(cases, interval);
    const std::vector<RtWindow> w =
        estimate_rt(Incidence{cases, {}, 10}, interval, RtOptions{}, {{11, 16}});
    double shape = 1.0, rate = 0.2;
    for (std::size_t t = 1; t < cases.size(); ++t) {
        shape += cases[t];
        rate += pressure[t];
    }
    EXPECT_DOUBLE_EQ(w[0].shape, shape);
    EXPECT_DOUBLE_EQ(w[0].rate, rate);
    // Sliding windows are spans too: the same numbers as the sliding estimate.
    RtOptions options;
    options.window_days = 3;
    const std::vector<RtWindow> sliding = estimate_rt(cases, 10, interval, options);
    const std::vector<RtWindow> spans =
        estimate_rt(Incidence{cases, {}, 10}, interval, options, sliding_spans(10, 7, 3));
    ASSERT_EQ(sliding.size(), spans.size());
    for (std::size_t i = 0; i < spans.size(); ++i) EXPECT_EQ(sliding[i].q975, spans[i].q975);
}

struct BadSpan {
    const char* name;
    DaySpan span;
    const char* text;
};

class BadSpans : public ::testing::TestWithParam<BadSpan> {};

TEST_P(BadSpans, Are_refused_naming_the_span) {
    const SerialInterval interval{{0.0, 0.5, 0.5}, "by hand", IntervalSource::Weights};
    const Incidence incidence{{0, 0, 4, 6, 8, 9}, {}, 1};
    const auto label = [](int day) { return "day " + std::to_string(day); };
    const std::optional<SpanRefusal> refused =
        check_spans(incidence, interval, {{4, 6}, GetParam().span}, label);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->index, 1u);
    EXPECT_EQ(refused->text, GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Spans, BadSpans,
    ::testing::Values(
        BadSpan{"backwards", {5, 4}, "day 5 to day 4: ends before it starts"},
        BadSpan{"past_the_end", {4, 7}, "day 4 to day 7: outside the data (day 1 to day 6)"},
        BadSpan{"first_day",
                {1, 3},
                "day 1 to day 3: starts on the first day, whose cases count as imported; start "
                "on day 2 or later"},
        BadSpan{"before_pressure",
                {2, 3},
                "day 2 to day 3: starts before the first day with infection pressure from earlier "
                "cases (day 4)"}),
    kiv::testing::case_name);

// Quantiles above shape 20 by Newton's method agree with Boost's inverse.
TEST(GammaQuantile, Agrees_with_boost_above_shape_20) {
    for (const double a : {3.0, 20.5, 47.0, 150.0, 201.0, 999.5, 5000.0, 2e5, 3e7}) {
        for (const double p : {0.001, 0.025, 0.1, 0.5, 0.9, 0.975, 0.999}) {
            const double expected = boost::math::quantile(boost::math::gamma_distribution<>(a), p);
            EXPECT_NEAR(gamma_quantile(a, p), expected, 1e-14 * expected) << a << " " << p;
        }
    }
}

// A year-long daily renewal series of R = 1.3 then 0.8 (as expected counts, 100 cases a day to
// start) with the interval `w`.
std::vector<double> renewal_counts(const std::vector<double>& w, int days, double start = 100) {
    std::vector<double> cases(static_cast<std::size_t>(days), 0.0);
    cases[0] = start;
    for (std::size_t t = 1; t < cases.size(); ++t) {
        const double r = t < 40 ? 1.3 : 0.8;
        double pressure = 0.0;
        for (std::size_t s = 1; s < w.size() && s <= t; ++s) pressure += w[s] * cases[t - s];
        cases[t] = r * pressure / (1.0 - r * w[0]);
    }
    return cases;
}

// The uncertain interval: with both s.d.s 0 the fixed interval's result exactly; the same
// numbers for any number of threads; and N1 = 500 within 2 % of N1 = 4000.
TEST(UncertainInterval, Converges_and_reduces_to_the_fixed_one) {
    SerialInterval fixed;
    ASSERT_FALSE(stated_serial_interval(DistributionKind::Gamma, 5.0, 2.0, fixed));
    const Incidence incidence{renewal_counts(fixed.weights, 60), {}, 0};
    const std::vector<DaySpan> spans = sliding_spans(0, 60, 7);
    UncertainInterval u;
    u.kind = DistributionKind::Gamma;
    u.mean = {5.0, 0.0, 5.0, 5.0};
    u.sd = {2.0, 0.0, 2.0, 2.0};
    std::vector<RtWindow> exact, one, two, many;
    ASSERT_FALSE(estimate_rt_uncertain(incidence, u, RtOptions{}, spans, 1, exact));
    const std::vector<RtWindow> plain = estimate_rt(incidence, fixed, RtOptions{}, spans);
    for (std::size_t i = 0; i < spans.size(); ++i) {
        EXPECT_EQ(exact[i].mean, plain[i].mean);
        EXPECT_EQ(exact[i].q975, plain[i].q975);
    }
    u.mean = {5.0, 1.0, 3.0, 7.0};
    u.sd = {2.0, 0.5, 1.0, 3.0};
    ASSERT_FALSE(estimate_rt_uncertain(incidence, u, RtOptions{}, spans, 1, one));
    ASSERT_FALSE(estimate_rt_uncertain(incidence, u, RtOptions{}, spans, 3, two));
    u.draws = 4000;
    ASSERT_FALSE(estimate_rt_uncertain(incidence, u, RtOptions{}, spans, 2, many));
    for (std::size_t i = 0; i < spans.size(); ++i) {
        EXPECT_EQ(one[i].q025, two[i].q025);
        EXPECT_EQ(one[i].median, two[i].median);
        for (const auto field : {&RtWindow::q025, &RtWindow::median, &RtWindow::q975}) {
            EXPECT_NEAR(one[i].*field, many[i].*field, 0.02 * many[i].*field) << i;
        }
        // The mixture is wider than the fixed interval's posterior.
        EXPECT_GT(one[i].q975 - one[i].q025, plain[i].q975 - plain[i].q025) << i;
    }
}

// KiV's own run with Poisson noise, `reported` by report date or summed by week, read back.
struct RunCounts {
    std::vector<double> daily;   // new infections of days 1.., Poisson
    std::vector<double> true_r;  // of days 1..
    SerialInterval interval;     // the run's own
};

RunCounts noisy_run() {
    Scenario scenario;
    scenario.params.R_0 = 1.8;
    normalise(scenario);
    auto state = std::make_unique<ModelState>();
    InstantaneousR truth;
    EXPECT_EQ(run_scenario(scenario, *state, {&truth}), RunResult::Complete);
    RunCounts out;
    std::vector<double> means = daily_infections(*state);
    for (double& m : means) m *= 10;  // a million persons
    out.daily = poisson_counts(means, 11);
    out.true_r = truth.values();
    EXPECT_FALSE(serial_interval_of(scenario.params.distribution, scenario.params.mean,
                                    scenario.params.sd, out.interval));
    return out;
}

// Weekly sums of a noisy run: while the epidemic grows, R(t) within 10 % of the daily data's
// from the fourth week on (the first week is split evenly, and the two after it lean on it).
TEST(AggregatedCounts, Give_the_daily_estimate_while_the_epidemic_grows) {
    const RunCounts run = noisy_run();
    const std::size_t weeks = 12;
    std::vector<double> weekly(weeks, 0.0);
    for (std::size_t d = 0; d < 7 * weeks; ++d) weekly[d / 7] += run.daily[d];
    const std::vector<double> daily = reconstruct_daily(weekly, 7, run.interval, RtOptions{});
    ASSERT_EQ(daily.size(), 7 * weeks);
    const std::vector<DaySpan> spans = sliding_spans(1, 7 * weeks, 7, 7);
    const std::vector<RtWindow> from_weeks =
        estimate_rt(Incidence{daily, {}, 1}, run.interval, RtOptions{}, spans);
    const std::vector<RtWindow> from_days =
        estimate_rt(Incidence{{run.daily.begin(), run.daily.begin() + 7 * weeks}, {}, 1},
                    run.interval, RtOptions{}, spans);
    int compared = 0;
    for (std::size_t i = 3; i < spans.size(); ++i) {
        if (from_days[i].flagged || from_days[i].mean < 1.05) continue;
        EXPECT_NEAR(from_weeks[i].mean, from_days[i].mean, 0.1 * from_days[i].mean)
            << i << " " << from_days[i].pressure;
        ++compared;
    }
    EXPECT_GT(compared, 3);
}

// Reports after a delay, deconvolved: R(t) within 10 % of the run's true R where complete,
// from the third week on (the deconvolution starts from the reports moved back by the mean).
TEST(ReportingDelay, Deconvolved_gives_the_true_r_where_the_data_are_complete) {
    const RunCounts run = noisy_run();
    DailyDelay delay;
    ASSERT_FALSE(discretise_delay(DistributionKind::Gamma, 4.0, 2.0, delay));
    const std::size_t days = 100;
    std::vector<double> infections(run.daily.begin(), run.daily.begin() + days);
    const std::vector<double> reports = convolve_delay(infections, delay.weights);
    RtRequest request;
    request.cases = Incidence{reports, {}, 1};
    request.interval = run.interval;
    request.delay = delay.weights;
    RtAnalysis analysis;
    ASSERT_FALSE(analyse_rt(request, analysis));
    ASSERT_TRUE(analysis.first_incomplete_day);
    EXPECT_GT(*analysis.first_incomplete_day, 90);
    int compared = 0;
    for (const RtWindow& w : analysis.windows) {
        if (w.t_start < 20) continue;
        EXPECT_EQ(w.incomplete, w.t_end >= *analysis.first_incomplete_day);
        if (w.incomplete) continue;
        const double truth = run.true_r[static_cast<std::size_t>(w.t_end) - 4];
        EXPECT_NEAR(w.mean, truth, 0.1 * truth) << w.t_start << " " << w.t_end;
        ++compared;
    }
    EXPECT_GT(compared, 50);
}

// Reference numbers of the renewal estimator made once by tests/analysis/reference/
// renewal_reference.R with Debian's r-cran-epiestim 2.2.4 (estimate_R with the interval as
// explicit daily weights 0, 0.2, 0.5, 0.3): t_start, t_end, mean, s.d., 2.5 %, median, 97.5 %.
struct ReferenceRow {
    int t_start, t_end;
    double mean, sd, q025, median, q975;
};

const std::vector<double> reference_local = {10, 12, 15, 20, 24, 30, 33, 41, 45, 52,
                                             60, 64, 70, 71, 75, 73, 70, 66, 60, 55};
const std::vector<double> reference_imported = {0, 0, 3, 0, 0, 5, 0, 0, 0, 2,
                                                0, 0, 0, 0, 4, 0, 0, 0, 0, 0};

const ReferenceRow reference_sliding[] = {
    {2, 8, 1.6176470588235294, 0.12193473493953676, 1.3874802572714531, 1.6145843670316005,
     1.8652176328549845},
    {3, 9, 1.487544483985765, 0.10289560352171502, 1.2926963654502859, 1.485172678606449,
     1.6958705604752686},
    {4, 10, 1.4260869565217391, 0.090923983428163033, 1.2534318651493015, 1.4241550555534803,
     1.6097203169897667},
    {5, 11, 1.3903743315508021, 0.082214557731102395, 1.2338895339079654, 1.3887541848400287,
     1.5560658820528288},
    {6, 12, 1.3465510119785213, 0.074578562929648026, 1.2043304045955352, 1.3451744210112797,
     1.4965943687732917},
    {7, 13, 1.3015647226173541, 0.068033877915039093, 1.171620311149093, 1.3003795188147078,
     1.438244316829097},
    {8, 14, 1.2577833125778333, 0.062577058662022983, 1.1381094236325338, 1.2567456899272673,
     1.3833537409222443},
    {9, 15, 1.2139689578713968, 0.058005680533415593, 1.1029273915891951, 1.2130452100959959,
     1.3302599550550835},
    {10, 16, 1.169091821374812, 0.05415713282720247, 1.0653415999667126, 1.1682556675576499,
     1.2775937070654322},
    {11, 17, 1.118816458622284, 0.050855293573740176, 1.0213490931237661, 1.1180460182839087,
     1.2206620586771275},
    {12, 18, 1.0642919200695049, 0.048079808039050077, 0.97213103141925483, 1.0635679995854228,
     1.1605666830027475},
    {13, 19, 1.0146137787056366, 0.046023815626406263, 0.92640209761600689, 1.0139179693975253,
     1.1067795838637742},
    {14, 20, 0.9679408138101111, 0.044600358434465082, 0.88248816817067399, 0.96725587471802832,
     1.0572858073542797},
};
const ReferenceRow reference_imported_rows[] = {
    {2, 8, 1.5264527320034691, 0.11506070391519166, 1.3092615090297839, 1.5235626984652049,
     1.7600665954433854},
    {3, 9, 1.4074074074074074, 0.097352406025595695, 1.2230561572105398, 1.4051633760552598,
     1.604510530281315},
    {4, 10, 1.3628808864265929, 0.08689411158647159, 1.1978780982728783, 1.3610346098779798,
     1.5383753721924363},
    {5, 11, 1.3395784543325526, 0.079210934544673359, 1.1888106656902513, 1.3380174979934139,
     1.4992166367131938},
    {6, 12, 1.3071371291098637, 0.072395629852717677, 1.1690793542605415, 1.3058008313024492,
     1.4527886795509779},
    {7, 13, 1.2699514226231785, 0.066381424252980548, 1.143163190475798, 1.2687950058663977,
     1.4033112487589943},
    {8, 14, 1.2347188264058682, 0.061429557586313514, 1.1172394464265583, 1.2337002310655203,
     1.3579866185336944},
    {9, 15, 1.2023057919297282, 0.05744839290819749, 1.0923310537616842, 1.2013909190300174,
     1.317479527268389},
    {10, 16, 1.1609367214748381, 0.053779355119389395, 1.0579102186017231, 1.1601064003200776,
     1.2686817429902373},
    {11, 17, 1.106538637402835, 0.050297210791037952, 1.0101408726230936, 1.1057766518281182,
     1.2072665902691482},
    {12, 18, 1.0515021459227467, 0.047502024938151616, 0.96044877009747831, 1.0507869249122932,
     1.1466199589151607},
    {13, 19, 1.0049627791563276, 0.045586037396709266, 0.91759016699352225, 1.0042735883817508,
     1.0962519037856657},
    {14, 20, 0.96004891969017536, 0.044236719148411555, 0.87529299354229495, 0.95936956509945481,
     1.0486654583338615},
};
// Spans 2-7, 8-20 and 5-5 with a prior of mean 2.6 and s.d. 2.
const ReferenceRow reference_spans[] = {
    {2, 7, 1.6866376631448103, 0.1447931021342721, 1.4147985571065049, 1.6824961172617532,
     1.9820106346412576},
    {8, 20, 1.080155903501109, 0.038101507697017006, 1.0067593265760295, 1.0797079379824268,
     1.1560981915178192},
    {5, 5, 1.6311111111111112, 0.32181145136442374, 1.0624753262923707, 1.6099966051347205,
     2.3196789553389459},
};

void expect_reference(const std::vector<RtWindow>& windows, const ReferenceRow* rows,
                      std::size_t count) {
    ASSERT_EQ(windows.size(), count);
    for (std::size_t i = 0; i < count; ++i) {
        const RtWindow& w = windows[i];
        const ReferenceRow& r = rows[i];
        EXPECT_EQ(w.t_start, r.t_start);
        EXPECT_EQ(w.t_end, r.t_end);
        for (const auto& [ours, theirs] :
             {std::pair{w.mean, r.mean}, std::pair{w.sd, r.sd}, std::pair{w.q025, r.q025},
              std::pair{w.median, r.median}, std::pair{w.q975, r.q975}}) {
            EXPECT_NEAR(ours, theirs, 1e-13 * theirs) << r.t_start << "-" << r.t_end;
        }
    }
}

TEST(RtReference, Agrees_with_the_published_method_s_numbers) {
    const SerialInterval interval{{0.0, 0.2, 0.5, 0.3}, "reference", IntervalSource::Weights};
    RtOptions options;
    const Incidence local{reference_local, {}, 1};
    expect_reference(estimate_rt(local, interval, options, sliding_spans(1, 20, 7)),
                     reference_sliding, std::size(reference_sliding));
    const Incidence both{reference_local, reference_imported, 1};
    expect_reference(estimate_rt(both, interval, options, sliding_spans(1, 20, 7)),
                     reference_imported_rows, std::size(reference_imported_rows));
    ASSERT_FALSE(set_prior(options, 2.6, 2.0));
    expect_reference(estimate_rt(local, interval, options, {{2, 7}, {8, 20}, {5, 5}}),
                     reference_spans, std::size(reference_spans));
}

}  // namespace
}  // namespace kiv::analysis
