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
#include "support/file_size_limit.h"
#include "support/kiv_run.h"

namespace kiv::cli {
namespace {

using kiv::testing::KivRun;
using kiv::testing::Outcome;

// Tests kiv-run's rt and fit commands from the outside, through the KivRun fixture: each test
// writes input files into a work directory, runs a command line, and checks the exit code, stderr,
// stdout, output files and the set of files left behind. Parameterized suites pair a plain struct
// of case data with a fixture class deriving from KivRun and WithParamInterface, and instantiate
// it with case_name naming each case after its name field. Helpers build case files
// (epidemic_cases, constant_cases, exported) or pull values out of output (estimate). Exit code 2
// is expected where input or options are refused before any work, and 1 where a fit finds no run
// or an output cannot be written.
struct BadCases {
    const char* name;
    const char* text;
    const char* where;  // the file and line the message names
};

// Adds the gtest parameter to KivRun, so each BadCases entry gets a fresh fixture with its own
// work directory and file set.
class BadCaseFiles : public KivRun, public ::testing::WithParamInterface<BadCases> {};

// Both commands read the same refused file, so they must refuse it with the same location and
// write nothing.
TEST_P(BadCaseFiles, Are_refused_with_their_line_and_write_nothing) {
    // Binary mode writes the bytes exactly as given, so carriage returns, escape bytes and a
    // missing final newline reach the parser unchanged.
    std::ofstream(work.file("cases.csv"), std::ios::binary) << GetParam().text;
    for (const char* command : {"rt --cases cases.csv --csv out.csv",
                                "fit --cases cases.csv --fit R_0 --summary out.txt"}) {
        const Outcome o = run(command);
        // Code 2 is the refusal code here, as opposed to 1 for a run that fails later.
        EXPECT_EQ(o.code, 2) << command << ": " << o.err;
        EXPECT_NE(o.err.find(GetParam().where), std::string::npos) << o.err;
        // The first newline must be the last character, so the message is one line ending in a
        // newline.
        EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
        // Exactly one file may remain, so neither out.csv nor out.txt, nor any partial or
        // temporary file, may exist after a refusal.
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
        BadCases{"control_characters", "day,cases\n1,5\x1b[2J\n",
                 "cases.csv:2: \"5\\x1B[2J\" is not a count"},
        BadCases{"header_only", "day,cases\n", "no rows"}, BadCases{"empty", "", "empty"}),
    kiv::testing::case_name);

// With 28 dated days and the default 7-day window, windows start on days 2 to 22, since the first
// day's cases count as imported, giving 21 rows.
TEST_F(KivRun, Rt_reads_dated_cases_and_writes_its_table) {
    std::string text = "date,cases\n";
    // Days below 10 get a leading zero so each date has the YYYY-MM-DD form.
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
    // One header line plus 28 - 7 = 21 window rows, each ending in a newline.
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 1 + 28 - 7);
    // The first window runs from the second day to the eighth, the last ends on the 28th.
    EXPECT_NE(csv.find(",2026-02-02,2026-02-08\n"), std::string::npos) << csv;
    // The last 12 characters are a comma, a 10-character date and the newline: the final window
    // ends on the file's last date.
    EXPECT_EQ(csv.substr(csv.size() - 12), ",2026-02-28\n") << csv;
    // The JSON output names the file's first date, the one its model day 0 falls on when no --day0
    // is given.
    EXPECT_NE(read("rt.json").find("\"first_date\": \"2026-02-01\""), std::string::npos);
}

// The counts of a KiV run seeded on its day 3 (R_0 2.4, I(0) 4), as `day,cases` from day
// `first_day` or as `date,cases` from 2026-02-16.
std::string epidemic_cases(int first_day, bool dated) {
    // The table has 36 counts, so a file spans first_day to first_day + 35, or 36 consecutive
    // dates.
    static const int counts[] = {0,   0,   1,   3,   1,   4,   3,   5,   6,   7,    9,    15,
                                 16,  19,  23,  32,  41,  49,  60,  77,  96,  113,  140,  175,
                                 219, 260, 322, 395, 466, 581, 686, 830, 974, 1139, 1309, 1510};
    std::string text = dated ? "date,cases\n" : "day,cases\n";
    for (int i = 0; i < static_cast<int>(std::size(counts)); ++i) {
        if (dated) {
            // Indices 0 to 12 take the first month's days 16 to 28; from index 13 the next month's
            // day is i - 12, so index 13 is its day 1 and index 35 its day 23, padded to two
            // digits.
            text += (i < 13 ? "2026-02-" + std::to_string(16 + i)
                            : "2026-03-" + std::string(i - 12 < 10 ? "0" : "") +
                                  std::to_string(i - 12)) +
                    ",";
        } else {
            // Undated rows number the days from first_day, which is how the fit test shifts the
            // model days.
            text += std::to_string(first_day + i) + ",";
        }
        text += std::to_string(counts[i]) + "\n";
    }
    return text;
}

// The value of `"name": ...` of an estimate in a JSON summary.
double estimate(const std::string& json, const std::string& name) {
    // Finds the estimate's name first, then the first "value" key after it, so a value belonging
    // to an earlier estimate is not picked up.
    const std::size_t at = json.find("\"name\": \"" + name + "\"");
    const std::size_t value = json.find("\"value\": ", at);
    // The offset 9 skips the quoted key, its colon and the space; stod then reads the number and
    // stops at the following comma or newline. A name not found gives NAN.
    return at == std::string::npos ? NAN : std::stod(json.substr(value + 9));
}

// The day numbers of a case file are model days: numbered from 0, 1 or 101, or dated, the
// same counts fit to the same R_0 and I_init with the seed's day t0 moved by the numbering;
// the outputs name the user's own days and dates.
TEST_F(KivRun, Fit_takes_the_days_of_the_file_as_model_days) {
    struct File {
        const char* name;
        std::string text;
        const char* options;
        // For example, day0.csv puts every count one model day earlier than day1.csv, so the seed
        // day fitted to the same counts is one lower.
        double shift;  // of t0 from the file numbered from day 1
    };
    // Undated day 0 numbering and a dated file without --day0 both make the first row model day 0,
    // hence -1; --day0 one day before the first date makes it model day 1, as in day1.csv, hence
    // 0; numbering from 101 shifts by 100.
    const File files_[] = {{"day1.csv", epidemic_cases(1, false), "", 0},
                           {"day0.csv", epidemic_cases(0, false), "", -1},
                           {"day101.csv", epidemic_cases(101, false), "", 100},
                           {"dated.csv", epidemic_cases(0, true), "", -1},
                           {"dated.csv", epidemic_cases(0, true), "--day0 2026-02-15", 0}};
    // NAN marks that no reference fit exists yet; the first file's results become the reference
    // for the others.
    double r0 = NAN, i_init = NAN, t0 = NAN;
    for (const File& f : files_) {
        std::ofstream(work.file(f.name), std::ios::binary) << f.text;
        const Outcome o = run("fit --cases " + std::string(f.name) +
                              " --fit R_0,I_init,t0 --starts 2 --summary-format json " + f.options);
        ASSERT_EQ(o.code, 0) << f.name << ": " << o.err;
        // Only the first file is checked against the seeded values, loosely; the rest must match
        // it.
        if (std::isnan(r0)) {
            r0 = estimate(o.out, "R_0");
            i_init = estimate(o.out, "I_init");
            t0 = estimate(o.out, "t0");
            EXPECT_NEAR(r0, 2.4, 0.1);
            EXPECT_NEAR(t0, 3.0, 1.5);
            continue;
        }
        // Exact equality, not a tolerance: renumbering the days must leave the fitted R_0 and
        // I_init bit for bit the same and move t0 by exactly the shift.
        EXPECT_EQ(estimate(o.out, "R_0"), r0) << f.name << " " << f.options;
        EXPECT_EQ(estimate(o.out, "I_init"), i_init) << f.name << " " << f.options;
        EXPECT_EQ(estimate(o.out, "t0"), t0 + f.shift) << f.name << " " << f.options;
    }
    // The dated file's table and summary give its dates.
    const Outcome csv = run("fit --cases dated.csv --fit R_0,I_init,t0 --starts 2 --csv -");
    ASSERT_EQ(csv.code, 0) << csv.err;
    EXPECT_EQ(csv.out.substr(0, csv.out.find('\n')), "day,observed,expected,date");
    // Without --day0 the first row is model day 0, observed 0, and its date is the file's first
    // date.
    EXPECT_NE(csv.out.find("\n0,0,"), std::string::npos) << csv.out;
    EXPECT_NE(csv.out.find(",2026-02-16\n"), std::string::npos) << csv.out;
    EXPECT_NE(csv.out.find(",2026-03-23\n"), std::string::npos) << csv.out;
    // With --day0 one day before the file's first date, the file covers model days 1 to 36, which
    // the summary reports beside the dates.
    const Outcome text = run("fit --cases dated.csv --fit R_0 --starts 1 --day0 2026-02-15");
    ASSERT_EQ(text.code, 0) << text.err;
    EXPECT_NE(text.out.find("model days 1 to 36, 2026-02-16 to 2026-03-23 (day 0 = 2026-02-15)"),
              std::string::npos)
        << text.out;
    // With t0 not fitted the seed stays on model day 0, shown as the end of the --day0 date.
    EXPECT_NE(
        text.out.find("seed           on model day 0 (t0, not fitted), at the end of 2026-02-15\n"),
        std::string::npos)
        << text.out;
}

// A dated file's day 0 is its first date: counts on it lie before the run seeded on day 0,
// which a note says; a day 0 given as a date moves them.
TEST_F(KivRun, Fit_notes_cases_before_the_seed) {
    std::ofstream(work.file("dated.csv"), std::ios::binary) << epidemic_cases(0, true);
    std::string text = epidemic_cases(0, true);
    // Replaces the 12 characters of the first row's date and its count of 0, giving that day 2
    // cases.
    text.replace(text.find("2026-02-16,0"), 12, "2026-02-16,2");
    std::ofstream(work.file("early.csv"), std::ios::binary) << text;
    // Without --day0 the first date is model day 0, the seed's day, so its 2 cases lie on or
    // before the seed and a note goes to stderr while the fit still succeeds with code 0.
    const Outcome early = run("fit --cases early.csv --fit R_0 --starts 1 --summary s.txt");
    ASSERT_EQ(early.code, 0) << early.err;
    EXPECT_NE(early.err.find("note: 2 cases lie on or before model day 0 (2026-02-16)"),
              std::string::npos)
        << early.err;
    // Each option removes the note: --day0 one day earlier moves those cases to model day 1,
    // --quiet suppresses it, and fitting t0 as well as R_0 also leaves stderr empty.
    for (const char* quiet : {"--fit R_0 --day0 2026-02-15", "--fit R_0 --quiet", "--fit R_0,t0"}) {
        const Outcome o =
            run("fit --cases early.csv --starts 1 --summary s.txt " + std::string(quiet));
        EXPECT_EQ(o.code, 0) << o.err;
        EXPECT_EQ(o.err, "") << quiet;
    }
}

// --day0 and dates in windows: refused with the option and what it takes, writing nothing.
struct BadDay0 {
    const char* name;
    const char* file;  // dated.csv or days.csv
    const char* options;
    const char* message;
};

// Each BadDay0 entry runs in a fresh work directory holding both a dated and an undated case file.
class BadDays0 : public KivRun, public ::testing::WithParamInterface<BadDay0> {};

// Both commands must refuse the same options the same way, so the check runs once for fit and once
// for rt.
TEST_P(BadDays0, Are_refused_naming_the_option) {
    std::ofstream(work.file("dated.csv"), std::ios::binary) << epidemic_cases(0, true);
    std::ofstream(work.file("days.csv"), std::ios::binary) << epidemic_cases(1, false);
    for (const char* command : {"fit --fit R_0 --starts 1 --summary s.txt", "rt --csv rt.csv"}) {
        const Outcome o =
            run(std::string(command) + " --cases " + GetParam().file + " " + GetParam().options);
        EXPECT_EQ(o.code, 2) << command << ": " << o.err;
        // rfind with position 0 only matches at the start, so stderr must begin with "kiv-run: "
        // followed by the expected message.
        EXPECT_EQ(o.err.rfind(std::string("kiv-run: ") + GetParam().message, 0), 0u) << o.err;
        EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
        // Only the two input files remain after either refusal.
        EXPECT_EQ(files(), (std::set<std::string>{"dated.csv", "days.csv"}));
    }
}

// In control_characters the expected message holds the escape byte that printf produces, shown as
// \x1B, so the command line is expanded by a shell before kiv-run reads it. The last two cases
// refuse dates for a file with day numbers, whether given as --day0 or inside a --window.
INSTANTIATE_TEST_SUITE_P(
    Options, BadDays0,
    ::testing::Values(BadDay0{"no_such_day", "dated.csv", "--day0 2026-02-29",
                              "--day0 2026-02-29: expected a date YYYY-MM-DD that exists"},
                      BadDay0{"not_iso", "dated.csv", "--day0 16.02.2026",
                              "--day0 16.02.2026: expected a date YYYY-MM-DD"},
                      BadDay0{"control_characters", "dated.csv", "--day0 \"$(printf '2026\\033')\"",
                              "--day0 2026\\x1B: expected a date"},
                      BadDay0{"for_day_numbers", "days.csv", "--day0 2026-02-15",
                              "--day0 2026-02-15: dates are for case files with dates"},
                      BadDay0{"window_date_for_day_numbers", "days.csv",
                              "--mode onetime --window 1=0.5,2026-03-01,2026-03-10",
                              "--window 1=0.5,2026-03-01"}),
    kiv::testing::case_name);

// A window's dates are model days through day 0: it covers its dates, from the start of the
// first to the end of the last.
TEST_F(KivRun, Fit_takes_dates_for_a_window) {
    // The dated case file's first date is model day 1 once --day0 names the day before it.
    std::ofstream(work.file("dated.csv"), std::ios::binary) << epidemic_cases(0, true);
    const Outcome o =
        run("fit --cases dated.csv --day0 2026-02-15 --mode onetime --window "
            "1=0.4,2026-03-01,2026-03-10 --fit R_0 --starts 1 --save-scenario -");
    ASSERT_EQ(o.code, 0) << o.err;
    // 2026-03-01 is model day 14: the window starts at 13, the end of day 13, and stops at
    // 23, the end of 2026-03-10.
    EXPECT_NE(o.out.find("from = 13.0\nredct = 0.4\nto = 23.0\n"), std::string::npos) << o.out;
    // A value no run can use is refused as the window's numbers are.
    const Outcome bad =
        run("fit --cases dated.csv --mode onetime --window 1=2,2026-03-01,2026-03-10 --fit R_0 "
            "--save-scenario -");
    EXPECT_EQ(bad.code, 2) << bad.err;
    // The message starts with the whole --window argument, then the part refused and what it must
    // be.
    EXPECT_EQ(bad.err.rfind("kiv-run: --window 1=2,2026-03-01,2026-03-10: redct 2: a fraction", 0),
              0u)
        << bad.err;
}

// R(t) of dated cases: t_start and t_end are model days from --day0, the dates stay.
TEST_F(KivRun, Rt_counts_the_days_of_dated_cases_from_day0) {
    std::ofstream(work.file("dated.csv"), std::ios::binary) << epidemic_cases(0, true);
    // Without --day0 the first date is model day 0, so the first window runs over model days 1 to
    // 7.
    const Outcome first = run("rt --cases dated.csv --csv -");
    // This --day0 lies ten days before the file's first date, moving every model day up by 10, so
    // the first window becomes 11 to 17.
    const Outcome moved = run("rt --cases dated.csv --day0 2026-02-06 --csv -");
    ASSERT_EQ(first.code, 0) << first.err;
    ASSERT_EQ(moved.code, 0) << moved.err;
    EXPECT_NE(first.out.find("\n1,7,"), std::string::npos) << first.out;
    EXPECT_NE(moved.out.find("\n11,17,"), std::string::npos) << moved.out;
    // Collects every comma followed by a date, 11 characters each, in file order, so two tables
    // compare by their date columns alone.
    const auto dates = [](const std::string& csv) {
        std::string out;
        for (std::size_t at = csv.find(",2026-"); at != std::string::npos;
             at = csv.find(",2026-", at + 1)) {
            out += csv.substr(at, 11);
        }
        return out;
    };
    // The date columns must not change when only the model day numbering moves.
    EXPECT_EQ(dates(first.out), dates(moved.out));
    // The first window's dates are the file's second and eighth dates, matching model days 1 and
    // 7.
    EXPECT_NE(first.out.find(",2026-02-17,2026-02-23\n"), std::string::npos) << first.out;
}

// Daily counts of `days` days, all `count`.
std::string constant_cases(int days, const std::string& count) {
    // Rows are numbered from day 1, and count is inserted as given, so text such as "3.5" or
    // "1e11" reaches the parser exactly as written.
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

// rt must succeed and leave rt.csv, while fit must refuse the same file with code 2 and write no
// fit.csv.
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

// Forty days of 4 cases each; the options given per case make every value of R_0 fail before a run
// exists.
TEST_P(FitWithoutARun, Fails_with_the_reason_and_writes_nothing) {
    std::ofstream(work.file("cases.csv"), std::ios::binary) << constant_cases(40, "4");
    // A previous output at the target path must keep its contents: the failed fit writes neither
    // the table nor the summary.
    std::ofstream(work.file("fit.csv"), std::ios::binary) << "my old results\n";
    const Outcome o =
        run("fit --cases cases.csv --fit R_0 --starts 1 --csv fit.csv --summary s.txt " +
            std::string(GetParam().options));
    // Code 1 here, not 2, since the options parse and the failure comes while trying runs.
    EXPECT_EQ(o.code, 1) << o.err;
    EXPECT_NE(o.err.find("no run with the fitted parameters"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find(GetParam().reason), std::string::npos) << o.err;
    // The generic message and the run's reason are both on the one line of stderr.
    EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
    EXPECT_EQ(read("fit.csv"), "my old results\n");
    EXPECT_EQ(files(), (std::set<std::string>{"cases.csv", "fit.csv"}));
}

// Both cases fail on the interval distribution: an s.d. of 100 and a mean of 1 each give "No
// interval distribution".
INSTANTIATE_TEST_SUITE_P(
    Options, FitWithoutARun,
    ::testing::Values(NoRun{"sd_too_large", "--sd 100", "No interval distribution"},
                      NoRun{"mean_below_the_sd", "--mean 1", "No interval distribution"}),
    kiv::testing::case_name);

TEST_F(KivRun, Fit_says_why_its_search_stopped) {
    std::string text = "day,cases\n";
    // Counts grow as e^(0.08 d), cut to whole numbers: day 1 gives 1, day 60 gives 121.
    for (int d = 1; d <= 60; ++d) {
        text +=
            std::to_string(d) + "," + std::to_string(static_cast<int>(std::exp(0.08 * d))) + "\n";
    }
    std::ofstream(work.file("cases.csv"), std::ios::binary) << text;
    const Outcome json = run("fit --cases cases.csv --fit R_0 --starts 1 --summary-format json");
    ASSERT_EQ(json.code, 0) << json.err;
    // The JSON summary reports why the search ended in a "stop" field.
    EXPECT_NE(json.out.find("\"stop\": \"converged\""), std::string::npos) << json.out;
    const Outcome summary = run("fit --cases cases.csv --fit R_0 --starts 1");
    ASSERT_EQ(summary.code, 0) << summary.err;
    // The text summary pads the label "search" to the column where the values start.
    EXPECT_NE(summary.out.find("search         converged\n"), std::string::npos) << summary.out;
}

// No cases at all: R_0 is fitted to the lowest of its range, and the summaries say that the
// estimate and the interval's lower end lie on the range's end rather than give a point.
TEST_F(KivRun, Fit_says_when_an_estimate_lies_on_its_range_s_end) {
    std::ofstream(work.file("cases.csv"), std::ios::binary) << constant_cases(40, "0");
    const Outcome text = run("fit --cases cases.csv --fit R_0 --starts 1");
    ASSERT_EQ(text.code, 0) << text.err;
    // With all counts 0 the fit settles on R_0's lower bound, and the text reports the interval's
    // lower end as the range's end rather than a number.
    EXPECT_NE(text.out.find("95% interval below 0 (the range's end) to "), std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("; the estimate lies on the range's end\n"), std::string::npos)
        << text.out;
    const Outcome json = run("fit --cases cases.csv --fit R_0 --starts 1 --summary-format json");
    ASSERT_EQ(json.code, 0) << json.err;
    // The JSON gives one flag each for the interval's lower end, its upper end and the estimate
    // itself lying on the range's end.
    EXPECT_NE(json.out.find("\"lower_at_bound\": true"), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("\"upper_at_bound\": false"), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("\"value_at_bound\": true"), std::string::npos) << json.out;
}

TEST_F(KivRun, Rt_names_the_file_too_short_for_a_window) {
    // Five days cannot hold a window of the default 7 days, so rt refuses the file.
    std::ofstream(work.file("cases.csv"), std::ios::binary) << constant_cases(5, "10");
    const Outcome o = run("rt --cases cases.csv --csv rt.csv");
    EXPECT_EQ(o.code, 2) << o.err;
    // The message gives the window length in use and the file's day count.
    EXPECT_NE(o.err.find("more days of cases than --window-days (7): cases.csv has 5\n"),
              std::string::npos)
        << o.err;
    // Nothing is written on this refusal either.
    EXPECT_EQ(files(), (std::set<std::string>{"cases.csv"}));
}

// Counts of 1e11 a day give posterior shapes beyond Boost's series: estimated all the same.
TEST_F(KivRun, Rt_estimates_huge_counts) {
    // Forty days of 1e11 cases each, written in exponent form.
    std::ofstream(work.file("cases.csv"), std::ios::binary) << constant_cases(40, "1e11");
    const Outcome o = run("rt --cases cases.csv --csv rt.csv");
    ASSERT_EQ(o.code, 0) << o.err;
    const std::string csv = read("rt.csv");
    // A header plus 40 - 7 = 33 windows, each estimate written as a number.
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 1 + 40 - 7);
    // Neither nan nor inf may appear anywhere in the table.
    EXPECT_EQ(csv.find("nan"), std::string::npos) << csv;
    EXPECT_EQ(csv.find("inf"), std::string::npos) << csv;
}

TEST_F(KivRun, Rt_refuses_an_interval_whose_weights_overflow) {
    std::ofstream(work.file("cases.csv"), std::ios::binary) << constant_cases(40, "10");
    // Each weight alone is a finite double, but their sum, 2e308, exceeds the largest double and
    // overflows to infinity.
    std::ofstream(work.file("si.csv"), std::ios::binary) << "day,weight\n1,1e308\n2,1e308\n";
    const Outcome o = run("rt --cases cases.csv --si-file si.csv --csv rt.csv");
    EXPECT_EQ(o.code, 2) << o.err;
    EXPECT_NE(o.err.find("serial interval file si.csv"), std::string::npos) << o.err;
    // The refusal names the interval file, and no table is written.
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
    // An empty file field means the case uses options only and no si.csv is written; the set of
    // files expected afterwards grows with it.
    if (*GetParam().file != '\0') {
        std::ofstream(work.file("si.csv"), std::ios::binary) << GetParam().file;
        before.insert("si.csv");
    }
    const Outcome o = run("rt --cases cases.csv --csv rt.csv " + std::string(GetParam().options));
    EXPECT_EQ(o.code, 2) << o.err;
    EXPECT_NE(o.err.find(GetParam().message), std::string::npos) << o.err;
    // The files present afterwards must equal those written before the run.
    EXPECT_EQ(files(), before);
}

// Messages quote refused rows with control bytes escaped, as \x07 shows. In bad_header the line
// ends in a carriage return and a newline, and the quoted header leaves the carriage return out.
INSTANTIATE_TEST_SUITE_P(
    Intervals, BadIntervals,
    ::testing::Values(
        BadInterval{"negative_sd", "--si-sd -1", "",
                    "--si-sd: expected a mean above 0 and an s.d."},
        BadInterval{"zero_mean", "--si-mean 0", "", "--si-sd: expected a mean above 0"},
        BadInterval{"all_on_day_0", "--si-file si.csv", "day,weight\n0,1\n1,0\n",
                    "all the weight is on day 0"},
        BadInterval{"from_day_2", "--si-file si.csv", "day,weight\n2,1\n", "days start at 0 or 1"},
        BadInterval{"unreadable_row", "--si-file si.csv", "day,weight\n1,0.5\x07\n",
                    "si.csv:2: expected day,weight with two numbers, found \"1,0.5\\x07\""},
        BadInterval{"bad_header", "--si-file si.csv", "day;weight\r\n1,1\n",
                    "si.csv:1: expected the header line day,weight, found \"day;weight\""}),
    kiv::testing::case_name);

// The interval's day 0 counts in the pressure: a file's weight of day 0 is used and reported,
// and counts growing by half each day with all weight on days 0 and 1 (R (w0 + w1/1.5) = 1
// each day) read as that R.
TEST_F(KivRun, Rt_counts_the_interval_s_day_0) {
    std::string text = "day,cases\n";
    // Counts grow by a factor of 1.5 each day from day 0, written through shortest from
    // model/numbers.h.
    for (int d = 0; d < 30; ++d)
        text += std::to_string(d) + "," + shortest(std::pow(1.5, d)) + "\n";
    std::ofstream(work.file("cases.csv"), std::ios::binary) << text;
    // Weights 0.25 on day 0 and 0.75 on day 1: the pressure on day t is 0.25 I_t + 0.75 I_(t-1) =
    // I_t (0.25 + 0.75 / 1.5) = 0.75 I_t, so cases equal to I_t need R = 1 / 0.75, about 1.333.
    std::ofstream(work.file("si.csv"), std::ios::binary) << "day,weight\n0,0.25\n1,0.75\n";
    const Outcome o = run("rt --cases cases.csv --si-file si.csv --json -");
    ASSERT_EQ(o.code, 0) << o.err;
    // The JSON output reports the day-0 weight as it was read from the file.
    EXPECT_NE(o.out.find("\"w0\": 0.25,"), std::string::npos) << o.out;
    const Outcome csv = run("rt --cases cases.csv --si-file si.csv --csv -");
    // Searches for the newline before the table's final newline, so last is the final row with its
    // newline.
    const std::string last = csv.out.substr(csv.out.rfind('\n', csv.out.size() - 2) + 1);
    // Skips the first two commas, t_start and t_end, so the number read is the mean column.
    const double mean = std::stod(last.substr(last.find(',', last.find(',') + 1) + 1));
    EXPECT_NEAR(mean, 1.0 / (0.25 + 0.75 / 1.5), 1e-5) << last;  // the prior's share
}

struct IntervalMade {
    const char* name;
    const char* options;
    const char* made_from;
};

class IntervalsMade : public KivRun, public ::testing::WithParamInterface<IntervalMade> {};

// Observed cases take the stated distribution on whole days; a run's own infections its kernel.
TEST_P(IntervalsMade, Are_named_in_the_json) {
    // Twenty days of counts 10 d; si.csv is written for every case, but only the file case names
    // it.
    std::string text = "day,cases\n";
    for (int d = 1; d <= 20; ++d) text += std::to_string(d) + "," + std::to_string(10 * d) + "\n";
    std::ofstream(work.file("cases.csv"), std::ios::binary) << text;
    std::ofstream(work.file("si.csv"), std::ios::binary) << "day,weight\n1,0.5\n2,0.5\n";
    // Each case's options choose the data source, either --cases or --from-run, plus any interval
    // options.
    const Outcome o = run(std::string("rt ") + GetParam().options + " --json -");
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_NE(o.out.find(std::string("\"made_from\": \"") + GetParam().made_from + "\""),
              std::string::npos)
        << o.out;
}

// Cases from a file use the stated distribution whether or not a family is named; --from-run uses
// the run's kernel unless an interval is stated, as with --si-mean 5.
INSTANTIATE_TEST_SUITE_P(
    Sources, IntervalsMade,
    ::testing::Values(IntervalMade{"cases_by_family", "--cases cases.csv --si-distribution gamma",
                                   "stated_distribution"},
                      IntervalMade{"cases_by_default", "--cases cases.csv", "stated_distribution"},
                      IntervalMade{"file", "--cases cases.csv --si-file si.csv", "weights"},
                      IntervalMade{"run", "--from-run", "run_kernel"},
                      IntervalMade{"run_with_a_stated_interval", "--from-run --si-mean 5",
                                   "stated_distribution"}),
    kiv::testing::case_name);

struct ExportedCases {
    const char* name;
    std::string text;
    const char* options;
};

class ExportedCaseFiles : public KivRun, public ::testing::WithParamInterface<ExportedCases> {};

// Case files as exports write them read as the plain file day,cases does.
TEST_P(ExportedCaseFiles, Read_as_the_plain_file) {
    std::string plain = "day,cases\n";
    for (int d = 1; d <= 12; ++d) plain += std::to_string(d) + "," + std::to_string(5 * d) + "\n";
    std::ofstream(work.file("plain.csv"), std::ios::binary) << plain;
    std::ofstream(work.file("cases.csv"), std::ios::binary) << GetParam().text;
    const Outcome expected = run("rt --cases plain.csv --window-days 3 --csv -");
    const Outcome o =
        run(std::string("rt --cases cases.csv --window-days 3 --csv - ") + GetParam().options);
    ASSERT_EQ(o.code, 0) << o.err;
    // The exported variant must give byte for byte the same stdout as the plain file.
    EXPECT_EQ(o.out, expected.out);
}

// Builds the 12-day case file in another layout: row_format is a row template in which D becomes
// the day and C its count.
std::string exported(const std::string& header, const std::string& row_format, bool crlf) {
    std::string text = header + (crlf ? "\r\n" : "\n");
    for (int d = 1; d <= 12; ++d) {
        std::string row = row_format;
        for (const auto& [key, value] :
             {std::pair<std::string, std::string>{"D", std::to_string(d)},
              {"C", std::to_string(5 * d)}}) {
            // Each pass replaces one occurrence of the one-letter key, until none is left: "D,C"
            // on day 3 becomes "3,15".
            for (std::size_t at; (at = row.find(key)) != std::string::npos;)
                row.replace(at, 1, value);
        }
        text += row + (crlf ? "\r\n" : "\n");
    }
    return text;
}

// The first case opens with the UTF-8 byte order mark and ends each line in CR LF. The others use
// quoted and upper-case headers, a quoted field holding a comma, a column picked with --column, a
// column named local, and --fill-missing on a file without gaps, which must change nothing.
INSTANTIATE_TEST_SUITE_P(
    Exports, ExportedCaseFiles,
    ::testing::Values(
        ExportedCases{"bom_and_crlf", ("\xEF\xBB\xBF" + exported("day,cases", "D,C", true)), ""},
        ExportedCases{"quoted_header_any_case", exported("\"Day\",\"CASES\"", "D,\"C\"", false),
                      ""},
        ExportedCases{"extra_columns", exported("region,day,cases,deaths", "\"A, B\",D,C,0", false),
                      ""},
        ExportedCases{"chosen_column", exported("day,confirmed,suspected", "D,C,1", false),
                      "--column confirmed"},
        ExportedCases{"local_column", exported("day,local", "D,C", false), ""},
        ExportedCases{"gap_filled", exported("day,cases", "D,C", false), "--fill-missing"}),
    kiv::testing::case_name);

struct RtRefusalCase {
    const char* name;
    const char* options;
    const char* message;
};

class RtRefusals : public KivRun, public ::testing::WithParamInterface<RtRefusalCase> {};

// Each refusal names the option (or the row) and what it accepts, and writes nothing.
TEST_P(RtRefusals, Name_the_option_and_write_nothing) {
    std::string text = "day,cases\n";
    for (int d = 1; d <= 20; ++d) text += std::to_string(d) + "," + std::to_string(3 * d) + "\n";
    std::ofstream(work.file("cases.csv"), std::ios::binary) << text;
    std::ofstream(work.file("gap.csv"), std::ios::binary) << "day,cases\n1,4\n2,5\n5,6\n";
    std::ofstream(work.file("spans.csv"), std::ios::binary) << "start,end\n2,8\n15,25\n";
    const std::string options = GetParam().options;
    // Adds --cases cases.csv only when the case's options do not already name a case file.
    const Outcome o =
        run("rt --csv out.csv " + options +
            (options.find("--cases") == std::string::npos ? " --cases cases.csv" : ""));
    EXPECT_EQ(o.code, 2) << o.err;
    EXPECT_NE(o.err.find(GetParam().message), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
    // Only out.csv is checked; the input files stay.
    EXPECT_FALSE(files().count("out.csv"));
}

INSTANTIATE_TEST_SUITE_P(
    Options, RtRefusals,
    ::testing::Values(
        RtRefusalCase{"span_row", "--spans spans.csv",
                      "spans file spans.csv:3: 15 to 25: outside the data (1 to 20)"},
        RtRefusalCase{"span_option", "--span 1,5",
                      "--span 1,5: 1 to 5: starts on the first day, whose cases count as imported"},
        RtRefusalCase{"span_text", "--span 2-5", "--span 2-5: expected FROM,TO"},
        RtRefusalCase{"quantiles", "--quantiles 50,5", "--quantiles 50,5"},
        RtRefusalCase{"prior", "--prior-sd 0", "--prior-mean/--prior-sd: expected a prior mean"},
        RtRefusalCase{"step", "--span-step 0", "--span-step 0: expected a whole number"},
        RtRefusalCase{"uncertain", "--si-uncertain 1,2,3",
                      "--si-uncertain 1,2,3: expected MEAN_SD"},
        RtRefusalCase{"draws_alone", "--si-draws 10,10", "--si-draws is for an uncertain interval"},
        RtRefusalCase{"delay_half", "--delay-mean 3",
                      "a reporting delay needs --delay-distribution"},
        RtRefusalCase{"gap", "--cases gap.csv",
                      "gap.csv:4: day 5 leaves a gap of 2 day(s) after the row before"},
        RtRefusalCase{"no_column", "--column deaths", "cases.csv:1: no column deaths"}),
    kiv::testing::case_name);

// Chosen quantiles and a prior: the quantiles' columns, the posterior s.d., the prior in JSON.
TEST_F(KivRun, Rt_writes_the_quantiles_and_prior_asked_for) {
    std::string text = "day,cases\n";
    for (int d = 1; d <= 20; ++d) text += std::to_string(d) + "," + std::to_string(3 * d) + "\n";
    std::ofstream(work.file("cases.csv"), std::ios::binary) << text;
    // Two spans give two rows, so stdout holds the header and two rows: three newlines.
    const Outcome o =
        run("rt --cases cases.csv --quantiles 5,50,95 --prior-mean 2 --prior-sd 1 "
            "--span 2,8 --span 9,20 --csv - --json out.json");
    ASSERT_EQ(o.code, 0) << o.err;
    // Each asked-for quantile gets a column named q with its percentage, and an sd column is
    // appended.
    EXPECT_EQ(o.out.substr(0, o.out.find('\n')), "t_start,t_end,mean,median,q05,q50,q95,flag,sd");
    EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 3);
    const std::string json = read("out.json");
    // A gamma prior of mean 2 and s.d. 1 has shape (2/1)² = 4 and scale 1²/2 = 0.5, which the JSON
    // reports beside the mean and s.d.
    EXPECT_NE(
        json.find("\"shape\": 4.0,\n    \"scale\": 0.5,\n    \"mean\": 2.0,\n    \"sd\": 1.0"),
        std::string::npos)
        << json;
    EXPECT_NE(json.find("\"flag_rule\": \"posterior coefficient of variation above 0.3"),
              std::string::npos);
}

// A full disk: the table's write fails with its reason, as every other output's.
TEST_F(KivRun, Rt_names_the_reason_a_table_cannot_be_written) {
    // An existing file the failed write must leave untouched.
    std::ofstream(work.file("old.csv"), std::ios::binary) << "keep";
    Outcome o;
    {
        // The limit object exists only inside this block, so the checks after it run without it.
        const kiv::testing::FileSizeLimit limit(200);
        o = run("rt --from-run --csv old.csv");
    }
    EXPECT_EQ(o.code, 1) << o.err;
    // The error names the file and the system's reason, here "File too large".
    EXPECT_NE(o.err.find("cannot write old.csv: File too large"), std::string::npos) << o.err;
    // The earlier contents remain, so the table was not written in place.
    EXPECT_EQ(read("old.csv"), "keep");
}

// Missing rows count as 0 when asked: the same table as the file with its zeros written.
TEST_F(KivRun, Rt_fills_missing_days_with_zero_when_asked) {
    // Days 3 and 4 are missing; zeros.csv is the same file with those days written as 0.
    std::ofstream(work.file("gap.csv"), std::ios::binary)
        << "day,cases\n1,4\n2,5\n5,6\n6,9\n7,12\n8,10\n9,14\n";
    std::ofstream(work.file("zeros.csv"), std::ios::binary)
        << "day,cases\n1,4\n2,5\n3,0\n4,0\n5,6\n6,9\n7,12\n8,10\n9,14\n";
    const Outcome filled = run("rt --cases gap.csv --fill-missing --window-days 3 --csv -");
    ASSERT_EQ(filled.code, 0) << filled.err;
    // With --fill-missing the gap file must give exactly the table of the file with explicit
    // zeros.
    EXPECT_EQ(filled.out, run("rt --cases zeros.csv --window-days 3 --csv -").out);
}

}  // namespace
}  // namespace kiv::cli
