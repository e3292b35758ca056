// Run summaries, the results CSV and sweeps against the results table.
#include "cli/summary.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <memory>
#include <sstream>

#include "cli/exports.h"
#include "cli/sweep.h"
#include "engine/simulation.h"
#include "support/log_file.h"

namespace kiv::cli {
namespace {

// Each test gets a fresh default ModelState; run() checks the run reached Complete before
// summarising, so a failed run fails the test instead of yielding figures from a partial table.
struct Summary : ::testing::Test {
    std::unique_ptr<ModelState> state = std::make_unique<ModelState>();

    RunSummary run(InterventionMode mode) {
        EXPECT_EQ(run_simulation(*state, mode, nullptr), RunResult::Complete);
        return summarise(*state, mode);
    }
};

// The fraction z must satisfy z = 1 − exp(−R_0·z) to within 1e-15 and stay positive for each R_0
// above 1; at R_0 1, below 1 and NaN only the trivial root 0 is expected.
TEST(FinalSizeFraction, Solves_the_final_size_relation) {
    for (double R_0 : {1.2, 2.5, 4.0, 15.0}) {
        const double z = final_size_fraction(R_0);
        EXPECT_NEAR(z, 1.0 - std::exp(-R_0 * z), 1e-15) << R_0;
        EXPECT_GT(z, 0.0);
    }
    EXPECT_EQ(final_size_fraction(1.0), 0.0);
    EXPECT_EQ(final_size_fraction(0.5), 0.0);
    EXPECT_EQ(final_size_fraction(NAN), 0.0);
}

TEST_F(Summary, Peaks_and_final_size_come_from_the_table) {
    const RunSummary s = run(InterventionMode::None);
    const ResultRow* rows = state->results.rows;
    // The default run fills rows 0 to 800, quarter-day steps, and no row may exceed the reported
    // peaks.
    for (int j = 0; j <= 800; ++j) {
        ASSERT_LE(rows[j].I, s.peak_infectious);
        ASSERT_LE(rows[j].B, s.peak_daily_infections);
    }
    // Dividing a peak day by the 0.25 step gives its row, e.g. day 31.5 gives row 126; exact
    // equality means the summary takes its peaks straight from the table.
    EXPECT_EQ(rows[static_cast<int>(s.peak_day / 0.25)].I, s.peak_infectious);
    EXPECT_EQ(rows[static_cast<int>(s.peak_daily_infections_day / 0.25)].B,
              s.peak_daily_infections);
    // Final size counts those still infectious at the last row as well as those removed.
    EXPECT_EQ(s.final_size, rows[800].R + rows[800].I);
    EXPECT_NEAR(s.analytic_final_size, 89264.475, 1e-3);
    EXPECT_EQ(s.days_under_intervention, 0.0);
    EXPECT_EQ(s.intermittent_switches_on, 0);
}

TEST_F(Summary, Counts_the_days_of_the_default_window) {
    // Rows 40 to 279 run under window 1: 240 steps of a quarter day.
    EXPECT_EQ(run(InterventionMode::OneTime).days_under_intervention, 60.0);
}

// The switch count and the days under intervention are recomputed from the run's own log file and
// must agree with what summarise reads from the table.
TEST_F(Summary, Counts_the_intermittent_switches_as_the_log_shows_them) {
    kiv::testing::TempDir dir;
    RunLog log = run_log_to_file(dir.file("temp.dat"));
    ASSERT_EQ(run_simulation(*state, InterventionMode::Intermittent, &log), RunResult::Complete);
    int switches = 0, steps_on = 0, previous = 0;
    for (const std::string& line :
         kiv::testing::crlf_lines(kiv::testing::read_file(dir.file("temp.dat")))) {
        kiv::testing::LogRow r;
        // Lines starting with '%' and lines that do not parse as a log row are skipped.
        if (line[0] == '%' || !kiv::testing::parse_log_row(line, r)) continue;
        // A switch on is counted only where the flag goes from 0 straight to 9; any nonzero flag
        // counts a quarter day under intervention.
        switches += previous == 0 && r.on_flag == 9;
        steps_on += r.on_flag != 0;
        previous = r.on_flag;
    }
    const RunSummary s = summarise(*state, InterventionMode::Intermittent);
    // At least two switches ensure the count is compared on a run that really switches more than
    // once.
    EXPECT_GT(switches, 1);
    EXPECT_EQ(s.intermittent_switches_on, switches);
    EXPECT_EQ(s.days_under_intervention, steps_on * 0.25);
}

TEST_F(Summary, Json_parses_back_to_the_figures_and_parameters) {
    const RunSummary s = run(InterventionMode::OneTime);
    const nlohmann::json json =
        nlohmann::json::parse(summary_json(s, *state, InterventionMode::OneTime));
    EXPECT_EQ(json.at("peak_infectious").get<double>(), s.peak_infectious);
    EXPECT_EQ(json.at("final_size").get<double>(),
              state->results.rows[800].R + state->results.rows[800].I);
    EXPECT_EQ(json.at("days_under_intervention").get<double>(), 60.0);
    // The parameters block gives the mode by its lowercase name alongside the intervention
    // windows.
    EXPECT_EQ(json.at("parameters").at("mode").get<std::string>(), "onetime");
    EXPECT_EQ(json.at("parameters").at("windows").at(0).at("to").get<double>(), 70.0);
}

TEST_F(Summary, Results_csv_reads_back_to_the_table_exactly) {
    run(InterventionMode::None);
    kiv::testing::TempDir dir;
    std::FILE* out = std::fopen(dir.file("r.csv").c_str(), "w");
    write_results_csv(out, *state);
    std::fclose(out);
    std::istringstream in(kiv::testing::read_file(dir.file("r.csv")));
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "time,S,I,R,daily_infected");
    int j = 0;
    while (std::getline(in, line)) {
        double t, S, I, R, B;
        // Exact equality after reading back with %lf means the CSV must print each double with
        // enough digits to round-trip.
        ASSERT_EQ(std::sscanf(line.c_str(), "%lf,%lf,%lf,%lf,%lf", &t, &S, &I, &R, &B), 5) << line;
        const ResultRow& row = state->results.rows[j];
        // Times are multiples of 0.25, which a double holds exactly, so j*0.25 can be compared
        // with ==.
        ASSERT_EQ(t, j * 0.25);
        ASSERT_EQ(S, row.S);
        ASSERT_EQ(I, row.I);
        ASSERT_EQ(R, row.R);
        ASSERT_EQ(B, row.B);
        ++j;
    }
    // 801 data rows, the header not counted.
    EXPECT_EQ(j, 801);
}

// Runs a 40 by 25 grid, 1000 runs, on the given thread count and returns the CSV text, so results
// from different thread counts compare byte for byte; parse_sweep returns false on success.
std::string sweep_csv(int threads) {
    std::vector<SweepAxis> axes(2);
    EXPECT_FALSE(parse_sweep("R_0=1.1:5.09:0.1", axes[0]));  // 40 values
    EXPECT_FALSE(parse_sweep("mean=2:6.8:0.2", axes[1]));    // 25 values
    const std::vector<SweepRow> rows = run_sweep(Scenario{}, axes, threads, nullptr);
    EXPECT_EQ(rows.size(), 1000u);
    kiv::testing::TempDir dir;
    std::FILE* out = std::fopen(dir.file("sweep.csv").c_str(), "w");
    write_sweep_csv(out, axes, rows);
    std::fclose(out);
    return kiv::testing::read_file(dir.file("sweep.csv"));
}

// Equal output for 1, 2 and 3 threads means rows keep grid order, not the order runs finish.
TEST(Sweep, Of_a_thousand_runs_is_the_same_on_one_and_on_two_threads) {
    const std::string one = sweep_csv(1);
    EXPECT_EQ(sweep_csv(2), one);
    EXPECT_EQ(sweep_csv(3), one);
    EXPECT_EQ(one.substr(0, one.find('\n')),
              "R_0,mean,result,peak_day,peak_infectious,peak_daily_infections,"
              "peak_daily_infections_day,final_size,analytic_final_size,days_under_intervention,"
              "intermittent_switches_on");
}

TEST(Sweep, Rows_match_single_runs_and_mark_failures) {
    std::vector<SweepAxis> axes(1);
    // From 0 to 2.3 in steps of 2.3 gives two runs, sd 0 and sd 2.3.
    ASSERT_FALSE(parse_sweep("sd=0:2.3:2.3", axes[0]));  // sd 0: no Weibull fit
    const std::vector<SweepRow> rows = run_sweep(Scenario{}, axes, 2, nullptr);
    ASSERT_EQ(rows.size(), 2u);
    // The failed run still gets its row, marked with its result, and does not stop the sweep.
    EXPECT_EQ(rows[0].result, RunResult::NoKernel);
    EXPECT_EQ(rows[1].result, RunResult::Complete);
    // The sd 2.3 row must give the same final size as a single run from a default state.
    auto state = std::make_unique<ModelState>();
    run_simulation(*state, InterventionMode::None, nullptr);
    EXPECT_EQ(rows[1].summary.final_size, summarise(*state, InterventionMode::None).final_size);
}

}  // namespace
}  // namespace kiv::cli
