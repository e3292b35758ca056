// kiv-run's lab commands: case files refused line by line, fits that can make no run or are
// given data they cannot follow, R(t) of huge counts, and what the outputs say.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <set>
#include <string>

#include "model/numbers.h"
#include "support/case_name.h"
#include "support/kiv_run.h"

namespace kiv::cli {
namespace {

using kiv::testing::KivRun;
using kiv::testing::Outcome;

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
    ::testing::Values(
        BadCases{"no_header", "1,5\n2,6\n", "cases.csv:1:"},
        BadCases{"short_row", "day,cases\n1,5\n2\n", "cases.csv:3:"},
        BadCases{"gap", "day,cases\n1,5\n3,6\n", "cases.csv:3:"},
        BadCases{"repeated_day", "day,cases\n1,5\n1,6\n", "cases.csv:3:"},
        BadCases{"negative_count", "day,cases\n1,5\n2,-2\n", "cases.csv:3:"},
        BadCases{"letters", "day,cases\n1,abc\n", "cases.csv:2:"},
        BadCases{"decimal_comma", "day,cases\n1,\"1,5\"\n", "cases.csv:2:"},
        BadCases{"impossible_date", "date,cases\n2026-02-29,4\n", "cases.csv:2:"},
        BadCases{"date_gap", "date,cases\n2026-01-30,4\n2026-02-01,5\n", "cases.csv:3:"},
        BadCases{"count_above_the_largest", "day,cases\n1,5\n2,1e20\n", "cases.csv:3:"},
        BadCases{"header_only", "day,cases\n", "no rows"}, BadCases{"empty", "", "empty"}),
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
    EXPECT_EQ(csv.substr(0, csv.find('\n')),
              "t_start,t_end,mean,median,q025,q975,flag,date_start,date_end");
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 1 + 28 - 7);
    // The first window runs from the second day to the eighth, the last ends on the 28th.
    EXPECT_NE(csv.find(",2026-02-02,2026-02-08\n"), std::string::npos) << csv;
    EXPECT_EQ(csv.substr(csv.size() - 12), ",2026-02-28\n") << csv;
    EXPECT_NE(read("rt.json").find("\"first_date\": \"2026-02-01\""), std::string::npos);
}

// Daily counts of `days` days, all `count`.
std::string constant_cases(int days, const std::string& count) {
    std::string text = "day,cases\n";
    for (int d = 1; d <= days; ++d) text += std::to_string(d) + "," + count + "\n";
    return text;
}

// What R(t) can take and a fit cannot: counts that are not whole, and more days than a run.
struct FitOnlyCases {
    const char* name;
    int days;
    const char* count;
    const char* message;  // of the fit
};

class CasesAFitRefuses : public KivRun, public ::testing::WithParamInterface<FitOnlyCases> {};

TEST_P(CasesAFitRefuses, Are_estimated_by_rt_and_refused_by_fit) {
    std::ofstream(work.file("cases.csv"), std::ios::binary)
        << constant_cases(GetParam().days, GetParam().count);
    const Outcome rt = run("rt --cases cases.csv --csv rt.csv");
    EXPECT_EQ(rt.code, 0) << rt.err;
    const Outcome fit = run("fit --cases cases.csv --fit R_0 --starts 1 --csv fit.csv");
    EXPECT_EQ(fit.code, 2) << fit.err;
    EXPECT_NE(fit.err.find(GetParam().message), std::string::npos) << fit.err;
    EXPECT_EQ(files(), (std::set<std::string>{"cases.csv", "rt.csv"}));
}

INSTANTIATE_TEST_SUITE_P(
    Files, CasesAFitRefuses,
    ::testing::Values(FitOnlyCases{"counts_not_whole", 30, "3.5",
                                   "case file cases.csv:2: \"3.5\" is not a whole number"},
                      FitOnlyCases{"longer_than_a_run", 10001, "4",
                                   "case file cases.csv: 10001 days; a fit follows at most 10000"}),
    kiv::testing::case_name);

// No value of the fitted parameter gives a run: the fit fails with the run's reason and writes
// nothing, an earlier output included.
struct NoRun {
    const char* name;
    const char* options;
    const char* reason;
};

class FitWithoutARun : public KivRun, public ::testing::WithParamInterface<NoRun> {};

TEST_P(FitWithoutARun, Fails_with_the_reason_and_writes_nothing) {
    std::ofstream(work.file("cases.csv"), std::ios::binary) << constant_cases(40, "4");
    std::ofstream(work.file("fit.csv"), std::ios::binary) << "my old results\n";
    const Outcome o =
        run("fit --cases cases.csv --fit R_0 --starts 1 --csv fit.csv --summary s.txt " +
            std::string(GetParam().options));
    EXPECT_EQ(o.code, 1) << o.err;
    EXPECT_NE(o.err.find("no run with the fitted parameters"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find(GetParam().reason), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
    EXPECT_EQ(read("fit.csv"), "my old results\n");
    EXPECT_EQ(files(), (std::set<std::string>{"cases.csv", "fit.csv"}));
}

INSTANTIATE_TEST_SUITE_P(
    Options, FitWithoutARun,
    ::testing::Values(NoRun{"sd_too_large", "--sd 100", "No interval distribution"},
                      NoRun{"mean_below_the_sd", "--mean 1", "No interval distribution"}),
    kiv::testing::case_name);

TEST_F(KivRun, Fit_says_why_its_search_stopped) {
    std::string text = "day,cases\n";
    for (int d = 1; d <= 60; ++d) {
        text +=
            std::to_string(d) + "," + std::to_string(static_cast<int>(std::exp(0.08 * d))) + "\n";
    }
    std::ofstream(work.file("cases.csv"), std::ios::binary) << text;
    const Outcome json = run("fit --cases cases.csv --fit R_0 --starts 1 --summary-format json");
    ASSERT_EQ(json.code, 0) << json.err;
    EXPECT_NE(json.out.find("\"stop\": \"converged\""), std::string::npos) << json.out;
    const Outcome summary = run("fit --cases cases.csv --fit R_0 --starts 1");
    ASSERT_EQ(summary.code, 0) << summary.err;
    EXPECT_NE(summary.out.find("search         converged\n"), std::string::npos) << summary.out;
}

// No cases at all: R_0 is fitted to the lowest of its range, and the summaries say that the
// estimate and the interval's lower end lie on the range's end rather than give a point.
TEST_F(KivRun, Fit_says_when_an_estimate_lies_on_its_range_s_end) {
    std::ofstream(work.file("cases.csv"), std::ios::binary) << constant_cases(40, "0");
    const Outcome text = run("fit --cases cases.csv --fit R_0 --starts 1");
    ASSERT_EQ(text.code, 0) << text.err;
    EXPECT_NE(text.out.find("95% interval below 0 (the range's end) to "), std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("; the estimate lies on the range's end\n"), std::string::npos)
        << text.out;
    const Outcome json = run("fit --cases cases.csv --fit R_0 --starts 1 --summary-format json");
    ASSERT_EQ(json.code, 0) << json.err;
    EXPECT_NE(json.out.find("\"lower_at_bound\": true"), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("\"upper_at_bound\": false"), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("\"value_at_bound\": true"), std::string::npos) << json.out;
}

TEST_F(KivRun, Rt_names_the_file_too_short_for_a_window) {
    std::ofstream(work.file("cases.csv"), std::ios::binary) << constant_cases(5, "10");
    const Outcome o = run("rt --cases cases.csv --csv rt.csv");
    EXPECT_EQ(o.code, 2) << o.err;
    EXPECT_NE(o.err.find("more days of cases than --window-days (7): cases.csv has 5\n"),
              std::string::npos)
        << o.err;
    EXPECT_EQ(files(), (std::set<std::string>{"cases.csv"}));
}

// Counts of 1e11 a day give posterior shapes beyond Boost's series: estimated all the same.
TEST_F(KivRun, Rt_estimates_huge_counts) {
    std::ofstream(work.file("cases.csv"), std::ios::binary) << constant_cases(40, "1e11");
    const Outcome o = run("rt --cases cases.csv --csv rt.csv");
    ASSERT_EQ(o.code, 0) << o.err;
    const std::string csv = read("rt.csv");
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 1 + 40 - 7);
    EXPECT_EQ(csv.find("nan"), std::string::npos) << csv;
    EXPECT_EQ(csv.find("inf"), std::string::npos) << csv;
}

TEST_F(KivRun, Rt_refuses_an_interval_whose_weights_overflow) {
    std::ofstream(work.file("cases.csv"), std::ios::binary) << constant_cases(40, "10");
    std::ofstream(work.file("si.csv"), std::ios::binary) << "day,weight\n1,1e308\n2,1e308\n";
    const Outcome o = run("rt --cases cases.csv --si-file si.csv --csv rt.csv");
    EXPECT_EQ(o.code, 2) << o.err;
    EXPECT_NE(o.err.find("serial interval file si.csv"), std::string::npos) << o.err;
    EXPECT_EQ(files(), (std::set<std::string>{"cases.csv", "si.csv"}));
}

// Serial intervals rt refuses: a family's with a mean or s.d. out of range, a file whose weight
// is all on day 0 or whose days do not start at 0 or 1.
struct BadInterval {
    const char* name;
    const char* options;
    const char* file;  // si.csv, when given
    const char* message;
};

class BadIntervals : public KivRun, public ::testing::WithParamInterface<BadInterval> {};

TEST_P(BadIntervals, Are_refused_and_write_nothing) {
    std::ofstream(work.file("cases.csv"), std::ios::binary) << constant_cases(40, "10");
    std::set<std::string> before = {"cases.csv"};
    if (*GetParam().file != '\0') {
        std::ofstream(work.file("si.csv"), std::ios::binary) << GetParam().file;
        before.insert("si.csv");
    }
    const Outcome o = run("rt --cases cases.csv --csv rt.csv " + std::string(GetParam().options));
    EXPECT_EQ(o.code, 2) << o.err;
    EXPECT_NE(o.err.find(GetParam().message), std::string::npos) << o.err;
    EXPECT_EQ(files(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Intervals, BadIntervals,
    ::testing::Values(
        BadInterval{"negative_sd", "--si-sd -1", "",
                    "--si-sd: expected a mean above 0 and an s.d."},
        BadInterval{"zero_mean", "--si-mean 0", "", "--si-sd: expected a mean above 0"},
        BadInterval{"all_on_day_0", "--si-file si.csv", "day,weight\n0,1\n1,0\n",
                    "all the weight is on day 0"},
        BadInterval{"from_day_2", "--si-file si.csv", "day,weight\n2,1\n", "days start at 0 or 1"}),
    kiv::testing::case_name);

// The interval's day 0 counts in the pressure: a file's weight of day 0 is used and reported,
// and counts growing by half each day with all weight on days 0 and 1 (R (w0 + w1/1.5) = 1
// each day) read as that R.
TEST_F(KivRun, Rt_counts_the_interval_s_day_0) {
    std::string text = "day,cases\n";
    for (int d = 0; d < 30; ++d)
        text += std::to_string(d) + "," + shortest(std::pow(1.5, d)) + "\n";
    std::ofstream(work.file("cases.csv"), std::ios::binary) << text;
    std::ofstream(work.file("si.csv"), std::ios::binary) << "day,weight\n0,0.25\n1,0.75\n";
    const Outcome o = run("rt --cases cases.csv --si-file si.csv --json -");
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_NE(o.out.find("\"w0\": 0.25,"), std::string::npos) << o.out;
    const Outcome csv = run("rt --cases cases.csv --si-file si.csv --csv -");
    const std::string last = csv.out.substr(csv.out.rfind('\n', csv.out.size() - 2) + 1);
    const double mean = std::stod(last.substr(last.find(',', last.find(',') + 1) + 1));
    EXPECT_NEAR(mean, 1.0 / (0.25 + 0.75 / 1.5), 1e-5) << last;  // the prior's share
}

}  // namespace
}  // namespace kiv::cli
