// The lab: R(t) recovered from renewal series of every interval family, the posterior in closed
// form, KiV fitted back to its own noisy epidemic, and case files that are refused line by line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <set>
#include <vector>

#include "analysis/case_data.h"
#include "analysis/fit.h"
#include "analysis/renewal.h"
#include "support/case_name.h"
#include "support/kiv_run.h"

namespace kiv::analysis {
namespace {

using kiv::testing::KivRun;
using kiv::testing::Outcome;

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

// A renewal series I_t = R_t Σ w(s) I_{t−s} from 10 cases on day 0, as expected counts.
std::vector<double> renewal_series(const SerialInterval& w, const std::vector<double>& R) {
    std::vector<double> cases(R.size(), 0.0);
    cases[0] = 10.0;
    for (std::size_t t = 1; t < R.size(); ++t) {
        double pressure = 0.0;
        for (std::size_t s = 1; s < w.weights.size() && s <= t; ++s) {
            pressure += w.weights[s] * cases[t - s];
        }
        cases[t] = R[t] * pressure;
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

TEST(SerialInterval, Of_a_family_sums_to_one_on_whole_days_from_day_one) {
    SerialInterval interval;
    ASSERT_FALSE(serial_interval_of(DistributionKind::Gamma, 4.8, 2.3, interval));
    EXPECT_EQ(interval.weights[0], 0.0);
    double sum = 0.0, mean = 0.0;
    for (std::size_t s = 0; s < interval.weights.size(); ++s) {
        sum += interval.weights[s];
        mean += s * interval.weights[s];
    }
    EXPECT_NEAR(sum, 1.0, 1e-12);
    EXPECT_NEAR(mean, 4.8, 0.15);  // day 0 left out: a little above the kernel's mean
    EXPECT_TRUE(serial_interval_of(DistributionKind::Weibull, 4.8, 0.0, interval));
}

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

TEST(Fit, Names_what_cannot_be_fitted) {
    std::vector<FitParameter> parameters;
    const std::optional<std::string> error = parse_fit_list("R_0,gamma0", 100, parameters);
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("gamma0"), std::string::npos);
    EXPECT_TRUE(parse_fit_list("R_0,R_0", 100, parameters));
}

struct BadCases {
    const char* name;
    const char* text;
    const char* where;  // the file and line the message names
};

class BadCaseFiles : public KivRun, public ::testing::WithParamInterface<BadCases> {};

TEST_P(BadCaseFiles, Are_refused_with_their_line_and_write_nothing) {
    std::ofstream(work.file("cases.csv"), std::ios::binary) << GetParam().text;
    for (const char* command : {"rt --cases cases.csv --csv out.csv",
                                "fit --cases cases.csv --fit R_0 --summary out.txt"}) {
        const Outcome o = run(command);
        EXPECT_EQ(o.code, 2) << command << ": " << o.err;
        EXPECT_NE(o.err.find(GetParam().where), std::string::npos) << o.err;
        EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
        EXPECT_EQ(files(), (std::set<std::string>{"cases.csv"}));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, BadCaseFiles,
    ::testing::Values(BadCases{"no_header", "1,5\n2,6\n", "cases.csv:1:"},
                      BadCases{"short_row", "day,cases\n1,5\n2\n", "cases.csv:3:"},
                      BadCases{"gap", "day,cases\n1,5\n3,6\n", "cases.csv:3:"},
                      BadCases{"repeated_day", "day,cases\n1,5\n1,6\n", "cases.csv:3:"},
                      BadCases{"negative_count", "day,cases\n1,5\n2,-2\n", "cases.csv:3:"},
                      BadCases{"letters", "day,cases\n1,abc\n", "cases.csv:2:"},
                      BadCases{"decimal_comma", "day,cases\n1,\"1,5\"\n", "cases.csv:2:"},
                      BadCases{"impossible_date", "date,cases\n2026-02-29,4\n", "cases.csv:2:"},
                      BadCases{"date_gap", "date,cases\n2026-01-30,4\n2026-02-01,5\n",
                               "cases.csv:3:"},
                      BadCases{"header_only", "day,cases\n", "no rows"},
                      BadCases{"empty", "", "empty"}),
    kiv::testing::case_name);

TEST_F(KivRun, Rt_reads_dated_cases_and_writes_its_table) {
    std::string text = "date,cases\n";
    for (int d = 1; d <= 28; ++d) {
        text += "2026-02-" + std::string(d < 10 ? "0" : "") + std::to_string(d) + "," +
                std::to_string(10 * d) + "\n";
    }
    std::ofstream(work.file("cases.csv"), std::ios::binary) << text;
    const Outcome o = run("rt --cases cases.csv --json rt.json --csv rt.csv");
    ASSERT_EQ(o.code, 0) << o.err;
    const std::string csv = read("rt.csv");
    EXPECT_EQ(csv.substr(0, csv.find('\n')), "t_start,t_end,mean,median,q025,q975,flag");
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 1 + 28 - 7);
    EXPECT_NE(read("rt.json").find("\"first_date\": \"2026-02-01\""), std::string::npos);
}

}  // namespace
}  // namespace kiv::analysis
