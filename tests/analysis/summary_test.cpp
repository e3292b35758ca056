// Run summaries, the results CSV and sweeps against the results table.
#include "analysis/summary.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <sstream>

#include "analysis/results_table.h"
#include "analysis/sweep.h"
#include "engine/simulation.h"
#include "model/parameters.h"
#include "support/case_name.h"
#include "support/log_file.h"

namespace kiv::analysis {
namespace {

// Checks the summary that a SummarySink collects from a finished run against that run's results
// table, and then the JSON, text and CSV forms built from it. It also checks the final-size root
// finder against a plain bisection and checks the sweep driver. The Summary fixture gives each
// test a fresh ModelState that the test may edit before calling run(). run() simulates with the
// sink attached and returns the summary, and the rows in state->results stay readable afterwards.
// A default run has 801 rows, one per quarter day (rows 0 to 800), and the index arithmetic below
// relies on that. The sweep tests gather run_sweep's rows into one CSV string, so that threads,
// shards and batching can be compared byte for byte.
struct Summary : ::testing::Test {
    // gtest builds the fixture anew for each test, so parameter edits made in one test never reach
    // another.
    std::unique_ptr<ModelState> state = std::make_unique<ModelState>();

    // EXPECT rather than ASSERT, so a run that does not complete still returns its summary and the
    // test goes on to report the mismatches.
    RunSummary run(InterventionMode mode) {
        SummarySink sink;
        EXPECT_EQ(run_simulation(*state, mode, {&sink}), RunResult::Complete);
        return sink.summary();
    }
};

TEST_F(Summary, Peaks_and_final_size_come_from_the_table) {
    // Each peak must bound every row and must be reached at its reported day. A day is turned back
    // into a row by dividing by 0.25, so day 12.5 is row 50.
    const RunSummary s = run(InterventionMode::None);
    const ResultRow* rows = state->results.rows;
    for (int j = 0; j <= 800; ++j) {
        ASSERT_LE(rows[j].I, s.peak_infectious);
        ASSERT_LE(rows[j].B, s.peak_daily_infections);
    }
    EXPECT_EQ(rows[static_cast<int>(s.peak_day / 0.25)].I, s.peak_infectious);
    EXPECT_EQ(rows[static_cast<int>(s.peak_daily_infections_day / 0.25)].B,
              s.peak_daily_infections);
    // The final size is read off the last row as R plus I.
    EXPECT_EQ(s.infectious_and_removed, rows[800].R + rows[800].I);
    EXPECT_EQ(s.final_size, rows[800].R + rows[800].I - 0.0);
    EXPECT_FALSE(s.peak_at_end);
    EXPECT_EQ(s.effective_reproduction_number, 2.5);
    EXPECT_EQ(s.days_under_intervention, 0.0);
    EXPECT_EQ(s.intermittent_switches_on, 0);
    EXPECT_FALSE(s.kernel_truncated);
    EXPECT_NEAR(s.kernel_mean, 4.8, 0.05);
    // 53 steps of a quarter day, so the last kernel age is 13.25 days.
    EXPECT_EQ(s.kernel_last_age, 53 * 0.25);
}

TEST_F(Summary, Flags_a_peak_beyond_the_run_and_an_epidemic_not_over) {
    state->params.n_steps = 120;  // 30 days: I still rising
    const RunSummary s = run(InterventionMode::None);
    EXPECT_TRUE(s.peak_at_end);
    EXPECT_FALSE(s.epidemic_over);
    // The peak falls on the last step, 120 × 0.25 = 30 days, which is why peak_at_end is set.
    EXPECT_EQ(s.peak_day, 30.0);
}

TEST_F(Summary, Flags_a_kernel_cut_by_the_longest_kernel) {
    state->params.distribution = DistributionKind::Exponential;
    state->params.mean = 60.0;
    const RunSummary s = run(InterventionMode::None);
    EXPECT_TRUE(s.kernel_truncated);
    // 100 days is where the kernel is cut, so kernel_truncated is set and the realised mean drops
    // well below the requested 60.
    EXPECT_EQ(s.kernel_last_age, 100.0);
    EXPECT_LT(s.kernel_mean, 40.0);  // far below the 60 days asked for
}

TEST_F(Summary, Counts_the_days_of_the_default_window) {
    // Rows 40 to 279 run under window 1: 240 steps of a quarter day.
    EXPECT_EQ(run(InterventionMode::OneTime).days_under_intervention, 60.0);
}

// Window 1 still covers its rows, but with redct 0 they must not count as days under intervention.
TEST_F(Summary, Counts_no_day_under_a_window_that_reduces_nothing) {
    state->params.windows[0].redct = 0.0;
    EXPECT_EQ(run(InterventionMode::OneTime).days_under_intervention, 0.0);
}

TEST_F(Summary, Counts_the_intermittent_switches_as_the_log_shows_them) {
    kiv::testing::TempDir dir;
    RunLog log = run_log_to_file(dir.file("temp.dat"));
    RunLogSink log_sink(log);
    SummarySink sink;
    ASSERT_EQ(run_simulation(*state, InterventionMode::Intermittent, {&log_sink, &sink}),
              RunResult::Complete);
    // previous starts at 0, so a run that is already on at its first row counts as one switch.
    int switches = 0, steps_on = 0, previous = 0;
    for (const std::string& line :
         kiv::testing::crlf_lines(kiv::testing::read_file(dir.file("temp.dat")))) {
        kiv::testing::LogRow r;
        // Lines starting with '%' and lines that do not parse as a row are skipped.
        if (line[0] == '%' || !kiv::testing::parse_log_row(line, r)) continue;
        // A switch on is a row with flag 9 that follows a row with flag 0. Every row with a
        // nonzero flag counts as one quarter day on.
        switches += previous == 0 && r.on_flag == 9;
        steps_on += r.on_flag != 0;
        previous = r.on_flag;
    }
    const RunSummary& s = sink.summary();
    EXPECT_GT(switches, 1);
    EXPECT_EQ(s.intermittent_switches_on, switches);
    EXPECT_EQ(s.days_under_intervention, steps_on * 0.25);
}

struct FinalSizeCase {
    const char* name;
    DistributionKind kind;
    double gamma0;
    double I_init;
    double R_init;
};

class AnalyticFinalSize : public Summary, public ::testing::WithParamInterface<FinalSizeCase> {};

// For runs long enough to end, the final-size relation with the removal rate and the initial
// state gives the run's final size to within 50 persons per 100,000 (the relation is exact for
// the continuous model; the rest is the time step).
TEST_P(AnalyticFinalSize, Agrees_with_a_run_that_has_ended) {
    // Each case sets the kernel kind, the removal rate gamma0 and the initial infectious and
    // removed counts. The last three cases vary the initial state rather than the kernel.
    const FinalSizeCase& c = GetParam();
    ModelParameters& p = state->params;
    p.distribution = c.kind;
    p.gamma0 = c.gamma0;
    normalise_main_parameters(p, 0.0);  // S_init from I_init and R_init
    p.I_init = c.I_init;
    p.R_init = c.R_init;
    normalise_main_parameters(p, 2000.0);
    const RunSummary s = run(InterventionMode::None);
    // ASSERT, so the analytic value is compared only with runs that have truly ended.
    ASSERT_TRUE(s.epidemic_over);
    EXPECT_NEAR(s.analytic_final_size, s.final_size, 50.0)
        << "R_eff " << s.effective_reproduction_number;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AnalyticFinalSize,
    ::testing::Values(FinalSizeCase{"weibull", DistributionKind::Weibull, 0.0, 1.0, 0.0},
                      FinalSizeCase{"gamma", DistributionKind::Gamma, 0.0, 1.0, 0.0},
                      FinalSizeCase{"lognormal", DistributionKind::LogNormal, 0.0, 1.0, 0.0},
                      FinalSizeCase{"exponential", DistributionKind::Exponential, 0.0, 1.0, 0.0},
                      FinalSizeCase{"seir", DistributionKind::SeirModel, 0.0, 1.0, 0.0},
                      FinalSizeCase{"removal_0_1", DistributionKind::Weibull, 0.1, 1.0, 0.0},
                      FinalSizeCase{"removal_0_2", DistributionKind::Weibull, 0.2, 1.0, 0.0},
                      FinalSizeCase{"gamma_removal_0_05", DistributionKind::Gamma, 0.05, 1.0, 0.0},
                      FinalSizeCase{"half_recovered", DistributionKind::Weibull, 0.0, 1.0, 50000.0},
                      FinalSizeCase{"many_infectious", DistributionKind::Weibull, 0.0, 1000.0, 0.0},
                      FinalSizeCase{"seir_many_infectious", DistributionKind::SeirModel, 0.1, 500.0,
                                    20000.0}),
    kiv::testing::case_name);

// The final-size root is a bisection on ln S∞ that skips evaluating the relation where its sign
// is certain. Every step must go the way the plain bisection's evaluation sends it: the roots
// are the same to the bit, also where the relation barely falls (R_eff near 1), where the
// infectious at the start weigh much or nothing, and where the susceptibles are few or many.
TEST(SusceptiblesLeft, Are_the_plain_bisections_to_the_bit) {
    // Reference root. Degenerate input (S0 not positive or NaN, A or c not finite) returns S0
    // unchanged. A not positive makes the relation linear in ln x, so the root is S0·e^(−c).
    // Otherwise it bisects f(ln x) = ln S0 − ln x − A(S0 − x) − c.
    const auto plain = [](double S0, double A, double c) {
        if (!(S0 > 0.0) || !std::isfinite(A) || !std::isfinite(c)) return S0;
        if (!(A > 0.0)) return S0 * std::exp(-c);
        const double log_S0 = std::log(S0);
        auto f = [&](double log_x) { return log_S0 - log_x - A * (S0 - std::exp(log_x)) - c; };
        // f falls as ln x rises while x < 1/A and has its minimum at x = 1/A. The root therefore
        // lies below min(S0, 1/A). For S0 = 1e5 and R = 2.5, A = 2.5e-5 and hi = ln 40000.
        double hi = std::log(std::min(S0, 1.0 / A));
        double lo = hi - 800.0;
        // If f is already non-negative at hi, no lower root exists and hi itself is returned.
        if (f(hi) >= 0.0) return std::exp(hi);
        // f(mid) > 0 means the root lies above mid. Bisection stops after 200 halvings or once the
        // bracket is narrower than 1e-15 relative to |hi|, whichever comes first.
        for (int i = 0; i < 200 && hi - lo > 1e-15 * std::max(1.0, std::fabs(hi)); ++i) {
            const double mid = 0.5 * (lo + hi);
            (f(mid) > 0.0 ? lo : hi) = mid;
        }
        return std::exp(0.5 * (lo + hi));
    };
    // A is set so that A·S0 equals R, which puts the grid's R values on both sides of 1 and at the
    // extremes.
    for (const double S0 : {1e-3, 1.0, 99'999.0, 1e5, 3e7}) {
        for (const double R :
             {0.2, 0.999999, 1.0, 1.000001, 1.0001, 1.05, 1.5, 2.5, 4.0, 12.0, 60.0, 900.0}) {
            for (const double c : {0.0, 1e-9, 1e-5, 0.01, 1.0, 30.0}) {
                const double A = R / S0;
                SCOPED_TRACE(::testing::Message() << "S0 " << S0 << " R " << R << " c " << c);
                // bit_cast compares exact bit patterns, so even a last-bit difference or a
                // different NaN fails.
                EXPECT_EQ(std::bit_cast<std::uint64_t>(susceptibles_left(S0, A, c)),
                          std::bit_cast<std::uint64_t>(plain(S0, A, c)));
            }
        }
    }
    // Zero, negative and NaN S0 all take the reference's first return.
    for (const double x : {0.0, -1.0, std::nan("")}) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(susceptibles_left(x, 1e-5, 0.1)),
                  std::bit_cast<std::uint64_t>(plain(x, 1e-5, 0.1)));
    }
    // With A = 0 the result must equal 1e5·e^(−0.5) exactly.
    EXPECT_EQ(susceptibles_left(1e5, 0.0, 0.5), 1e5 * std::exp(-0.5));
    // Densely, as a sweep over R_0 meets them.
    for (int k = 0; k < 2000; ++k) {
        // R runs from 0.9 to about 5.098 in steps of 0.0021. c cycles through seven multiples of
        // R·3.1e-5.
        const double R = 0.9 + 0.0021 * k;
        const double A = R * 1e-5;
        const double c = R * 3.1e-5 * (1 + k % 7);
        ASSERT_EQ(std::bit_cast<std::uint64_t>(susceptibles_left(99'999.0, A, c)),
                  std::bit_cast<std::uint64_t>(plain(99'999.0, A, c)))
            << "R " << R;
    }
}

TEST_F(Summary, Json_has_one_key_style_a_schema_version_and_the_parameters) {
    const RunSummary s = run(InterventionMode::OneTime);
    const nlohmann::ordered_json json =
        nlohmann::ordered_json::parse(summary_json(s, *state, InterventionMode::OneTime));
    EXPECT_EQ(json.at("schema_version").get<int>(), summary_schema_version);
    EXPECT_EQ(json.at("peak_infectious").get<double>(), s.peak_infectious);
    EXPECT_EQ(json.at("final_size").get<double>(),
              state->results.rows[800].R + state->results.rows[800].I);
    EXPECT_EQ(json.at("days_under_intervention").get<double>(), 60.0);
    EXPECT_EQ(json.at("peak_at_end").get<bool>(), false);
    EXPECT_EQ(json.at("parameters").at("mode").get<std::string>(), "onetime");
    EXPECT_EQ(json.at("parameters").at("on_threshold").get<double>(), 350.0);
    // The default window 1 ends at day 70, that is, row 280, which matches the rows 40 to 279
    // counted above.
    EXPECT_EQ(json.at("parameters").at("windows").at(0).at("to").get<double>(), 70.0);
    // Only the top-level keys are checked: none may contain a hyphen or a capital letter.
    for (const auto& [key, value] : json.items()) {
        EXPECT_EQ(key.find_first_of("-ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos) << key;
    }
    // The text form lists the same figures in the same order.
    std::istringstream text(summary_text(s));
    std::string line;
    // Each text line must begin with the next JSON key, starting after schema_version. The
    // iterator must end on "parameters", so the text lists every top-level figure in between and
    // nothing else.
    auto key = json.begin();
    ++key;  // schema_version
    while (std::getline(text, line)) {
        ASSERT_EQ(line.substr(0, line.find(' ')), key.key());
        ++key;
    }
    EXPECT_EQ(key.key(), "parameters");
}

TEST_F(Summary, Results_csv_reads_back_to_the_table_exactly) {
    run(InterventionMode::None);
    std::istringstream in(results_csv(*state));
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "time,S,I,R,daily_infected");
    int j = 0;
    while (std::getline(in, line)) {
        double t, S, I, R, B;
        // Each field must parse back to the stored double exactly, so the CSV must print doubles
        // with enough digits to round-trip.
        ASSERT_EQ(std::sscanf(line.c_str(), "%lf,%lf,%lf,%lf,%lf", &t, &S, &I, &R, &B), 5) << line;
        const ResultRow& row = state->results.rows[j];
        ASSERT_EQ(t, j * 0.25);
        ASSERT_EQ(S, row.S);
        ASSERT_EQ(I, row.I);
        ASSERT_EQ(R, row.R);
        ASSERT_EQ(B, row.B);
        ++j;
    }
    EXPECT_EQ(j, 801);
}

std::string sweep_csv(int threads, Shard shard = {}, bool batched = true,
                      const std::vector<std::string>& axis_texts = {"R_0=1.1:5.09:0.1",
                                                                    "mean=2:6.8:0.2"},
                      const Scenario& base = {}) {
    // SweepAxis::parse and plan_sweep return false on success. The default axes give 40 R_0 values
    // (1.1 to 5.0) times 25 means (2.0 to 6.8), which is 1000 runs.
    std::vector<SweepAxis> axes(axis_texts.size());
    for (std::size_t a = 0; a < axes.size(); ++a) {
        EXPECT_FALSE(SweepAxis::parse(axis_texts[a], axes[a]));
    }
    SweepPlan plan;
    EXPECT_FALSE(plan_sweep(axes, shard, plan));
    // A shard that the plan marks as not writing the header contributes rows only, so the shards
    // can be concatenated.
    std::string table = plan.writes_header ? sweep_csv_header(plan) : "";
    std::uint64_t expected = plan.first;
    run_sweep(
        base, plan, threads,
        [&](const SweepRow& row) {
            // Rows must reach the callback in index order, with no gaps, whatever the thread
            // count.
            EXPECT_EQ(row.index, expected++);
            table += sweep_csv_row(row);
        },
        nullptr, nullptr, batched);
    // plan.last is one past the final index of the shard.
    EXPECT_EQ(expected, plan.last);
    return table;
}

// The batched runs against the runs made one by one: the same table, byte for byte, whatever
// the axes (a kernel axis varying fastest or slowest, runs of different lengths, runs that
// fail), the mode, the threads and the shards.
TEST(Sweep, Batched_runs_make_the_table_of_runs_made_one_by_one) {
    Scenario intermittent;
    intermittent.mode = InterventionMode::Intermittent;
    Scenario window;
    window.mode = InterventionMode::OneTime;
    // set_window also returns false on success.
    ASSERT_FALSE(set_window(window, "1=0.6,20,80"));
    const struct {
        const char* what;
        std::vector<std::string> axes;
        Scenario base;
    } cases[] = {
        {"R_0 by mean", {"R_0=1.1:5.09:0.1", "mean=2:6.8:0.2"}, {}},
        {"mean by R_0", {"mean=2:6.8:0.4", "R_0=0.5:4:0.25"}, {}},
        {"sd with failures by T_max",
         {"sd=0:4.6:0.23", "T_max=10:250:40"},
         {}},  // sd 0 has no kernel; runs of 7 lengths
        {"intermittent, gamma0 by R_0", {"gamma0=0:0.5:0.05", "R_0=1:6:0.5"}, intermittent},
        {"one-time window, R_0 by mean", {"R_0=1:4:0.1", "mean=3:5:0.5"}, window},
    };
    // Every case compares the one-by-one run on one thread with batched runs on 1 and 3 threads,
    // and with three shards run on 2 threads each and joined in order.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string one_by_one = sweep_csv(1, {}, false, c.axes, c.base);
        EXPECT_EQ(sweep_csv(1, {}, true, c.axes, c.base), one_by_one);
        EXPECT_EQ(sweep_csv(3, {}, true, c.axes, c.base), one_by_one);
        std::string joined;
        for (std::uint64_t k = 1; k <= 3; ++k) joined += sweep_csv(2, {k, 3}, true, c.axes, c.base);
        EXPECT_EQ(joined, one_by_one);
    }
}

TEST(Sweep, Of_a_thousand_runs_is_the_same_on_one_and_on_more_threads) {
    const std::string one = sweep_csv(1);
    EXPECT_EQ(sweep_csv(2), one);
    EXPECT_EQ(sweep_csv(3), one);
    // The header lists the axis names, then "result", then the summary's columns.
    EXPECT_EQ(one.substr(0, one.find('\n')), "R_0,mean,result," + summary_csv_header());
    // 1000 rows plus the header line.
    EXPECT_EQ(std::count(one.begin(), one.end(), '\n'), 1001);
}

TEST(Sweep, Shards_concatenated_are_the_whole_table) {
    const std::string whole = sweep_csv(2);
    std::string joined;
    // Seven shards do not divide 1000 evenly, so the split is uneven.
    for (int k = 1; k <= 7; ++k) joined += sweep_csv(2, Shard{static_cast<std::uint64_t>(k), 7});
    EXPECT_EQ(joined, whole);
}

TEST(Sweep, Rows_match_single_runs_and_mark_failures) {
    std::vector<SweepAxis> axes(1);
    ASSERT_FALSE(SweepAxis::parse("sd=0:2.3:2.3", axes[0]));  // sd 0: no Weibull fit
    SweepPlan plan;
    ASSERT_FALSE(plan_sweep(axes, {}, plan));
    std::vector<SweepRow> rows;
    run_sweep(
        Scenario{}, plan, 2, [&](const SweepRow& row) { rows.push_back(row); }, nullptr);
    // The axis gives two runs, sd 0 and sd 2.3.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].result, RunResult::NoKernel);
    EXPECT_EQ(rows[1].result, RunResult::Complete);
    auto state = std::make_unique<ModelState>();
    SummarySink sink;
    run_simulation(*state, InterventionMode::None, {&sink});
    // The completed row must carry the same final size as a plain default run.
    EXPECT_EQ(rows[1].summary.final_size, sink.summary().final_size);
    // A failed row writes its axis value, the result name and empty summary fields.
    EXPECT_EQ(sweep_csv_row(rows[0]).substr(0, 13), "0,no_kernel,,");
}

TEST(Sweep, Stops_early_when_asked) {
    std::vector<SweepAxis> axes(1);
    ASSERT_FALSE(SweepAxis::parse("R_0=1:1000:1", axes[0]));
    SweepPlan plan;
    ASSERT_FALSE(plan_sweep(axes, {}, plan));
    std::atomic<bool> stop{false};
    std::size_t taken = 0;
    run_sweep(
        Scenario{}, plan, 2,
        [&](const SweepRow&) {
            // Two threads may deliver a few more rows after the flag is set, so the test only
            // requires far fewer than the 1000 planned.
            if (++taken == 10) stop = true;
        },
        nullptr, &stop);
    EXPECT_LT(taken, 100u);
}

}  // namespace
}  // namespace kiv::analysis
