// Time stepping: set-up, the intervention rules and what a run leaves in the results table.
#include "engine/simulation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "support/log_file.h"

namespace kiv {
namespace {

using kiv::testing::LogRow;

struct Run : ::testing::Test {
    std::unique_ptr<ModelState> state = std::make_unique<ModelState>();
    kiv::testing::TempDir dir;
    std::string log_path = dir.file("run.dat");

    RunResult run(InterventionMode mode) {
        RunLog log = run_log_to_file(log_path);
        return run_simulation(*state, mode, &log);
    }
    const ResultRow& row(int j) const { return state->results.rows[j]; }

    // The numeric rows of the log the last run wrote.
    std::vector<LogRow> log_rows() const {
        std::vector<LogRow> rows;
        for (const std::string& line :
             kiv::testing::crlf_lines(kiv::testing::read_file(log_path))) {
            LogRow r;
            if (line[0] != '%' && kiv::testing::parse_log_row(line, r)) rows.push_back(r);
        }
        return rows;
    }
};

TEST(ArrayOperations, Accumulate_from_index_zero_and_scale_at_the_end) {
    const double v[] = {1.0, 2.0, 3.0};
    const double u[] = {0.5, 0.25, 2.0};
    EXPECT_EQ(rect_sum(v, 0.25, 2), 1.5);
    EXPECT_EQ(rect_dot(u, v, 0.5, 2), 0.5 * (0.5 + 0.5 + 6.0));
    EXPECT_EQ(rect_sum(v, 0.25, 0), 0.25);
}

TEST(ArrayOperations, Survival_factors_and_the_shift_of_a_cell) {
    double survival[4];
    fill_survival(survival, 0.25, 0.0, 3);
    for (double s : survival) EXPECT_EQ(s, 1.0);
    const double infected[4] = {1.0, 2.0, 3.0, 4.0};
    EXPECT_EQ(shifted_cell(survival, infected, 2), 3.0);
    fill_survival(survival, 0.25, 4.0, 3);  // survival factor e^-1 per cell
    EXPECT_NEAR(shifted_cell(survival, infected, 0), std::exp(-1.0), 1e-15);
    survival[1] = 0.0;  // underflowed: the cell is removed whole
    EXPECT_EQ(shifted_cell(survival, infected, 1), 0.0);
}

TEST_F(Run, Defaults_complete_with_no_removal_before_the_first_cohort_ages_out) {
    ASSERT_EQ(run(InterventionMode::None), RunResult::Complete);
    // Kernel n = 53, seed_count = 14: the oldest seeded cell reaches age 53 in step 40.
    for (int j = 0; j <= 39; ++j) EXPECT_EQ(row(j).R, 0.0) << "row " << j;
    EXPECT_GT(row(40).R, 0.0);
    EXPECT_EQ(row(0).B, 0.0);
    EXPECT_EQ(row(0).S, 99999.0);
    EXPECT_EQ(state->derived.beta0, 2.5e-5);
    EXPECT_EQ(state->derived.beta_eff, 2.5e-5);
    const std::vector<LogRow> rows = log_rows();
    ASSERT_EQ(rows.size(), 801u);
    EXPECT_EQ(rows[800].t, 200.0);
}

TEST_F(Run, With_no_steps_holds_row_zero_only) {
    state->params.n_steps = 0;
    state->results.rows[1] = {1.0, 2.0, 3.0, 4.0};
    EXPECT_EQ(run(InterventionMode::None), RunResult::Complete);
    EXPECT_EQ(log_rows().size(), 1u);
    EXPECT_EQ(state->results.rows[1].S, 1.0);  // rows beyond n_steps are left alone
}

TEST_F(Run, With_no_infectious_persons_nothing_happens) {
    state->params.I_init = 0.0;
    state->params.S_init = 99990.0;
    state->params.R_init = 10.0;
    ASSERT_EQ(run(InterventionMode::None), RunResult::Complete);
    for (int j = 0; j <= 800; ++j) {
        ASSERT_EQ(row(j).S, 99990.0);
        ASSERT_EQ(row(j).I, 0.0);
        ASSERT_EQ(row(j).R, 10.0);
        ASSERT_EQ(row(j).B, 0.0);
    }
}

TEST_F(Run, Default_windows_reduce_transmission_from_day_10_to_day_70) {
    ASSERT_EQ(run(InterventionMode::OneTime), RunResult::Complete);
    const std::vector<LogRow> rows = log_rows();
    ASSERT_EQ(rows.size(), 801u);
    for (const LogRow& r : rows) {
        const int expected = (r.i >= 40 && r.i <= 279) ? 1 : 0;
        ASSERT_EQ(r.on_flag, expected) << "row " << r.i;
    }
    // The last step is outside every window.
    EXPECT_EQ(state->derived.beta_eff, state->derived.beta0);
}

TEST_F(Run, Overlapping_windows_give_the_lower_number) {
    state->params.windows[0] = {0.5, 10.0, 20.0};
    state->params.windows[1] = {0.9, 15.0, 30.0};
    ASSERT_EQ(run(InterventionMode::OneTime), RunResult::Complete);
    const std::vector<LogRow> rows = log_rows();
    EXPECT_EQ(rows[60].on_flag, 1);   // day 15: both windows, window 1 wins
    EXPECT_EQ(rows[79].on_flag, 1);   // day 19.75
    EXPECT_EQ(rows[80].on_flag, 2);   // day 20: window 1 has stopped
    EXPECT_EQ(rows[120].on_flag, 0);  // day 30: window 2 has stopped
}

TEST_F(Run, A_window_removing_all_transmission_freezes_S) {
    state->params.windows[0] = {1.0, 10.0, 70.0};
    ASSERT_EQ(run(InterventionMode::OneTime), RunResult::Complete);
    for (int j = 40; j <= 279; ++j) {
        ASSERT_EQ(row(j).S, row(39).S) << "row " << j;
        ASSERT_EQ(row(j).B, 0.0) << "row " << j;
    }
    EXPECT_LT(row(39).S, row(38).S);  // transmission before the window
}

// Runs the first steps of an intermittent run and returns the log's on_flag column.
struct Intermittent : Run {
    std::vector<int> flags(double on, double off) {
        state->params.on_threshold = on;
        state->params.off_threshold = off;
        state->params.n_steps = 6;
        EXPECT_EQ(run(InterventionMode::Intermittent), RunResult::Complete);
        std::vector<int> f;
        for (const LogRow& r : log_rows()) f.push_back(r.on_flag);
        return f;
    }
};

TEST_F(Intermittent, Switches_on_at_exactly_the_on_threshold) {
    // Step 1 tests I(0) = I_init = 1.
    EXPECT_EQ(flags(1.0, -1.0), (std::vector<int>{0, 9, 9, 9, 9, 9, 9}));
    EXPECT_EQ(flags(std::nextafter(1.0, 2.0), -1.0)[1], 0);
}

TEST_F(Intermittent, Switches_off_at_exactly_the_off_threshold) {
    flags(1.0, -1.0);
    const double I1 = row(1).I;  // the count step 2 tests
    // Off in step 2; on again in step 3, since I is still at or above the on-threshold.
    EXPECT_EQ(flags(1.0, I1), (std::vector<int>{0, 9, 0, 9, 9, 9, 9}));
    EXPECT_EQ(flags(1.0, std::nextafter(I1, 0.0))[2], 9);
}

TEST_F(Intermittent, Alternates_when_on_threshold_is_below_off_threshold) {
    // I stays between 0.5 and 100 in the first steps: on, off, on, ...
    EXPECT_EQ(flags(0.5, 100.0), (std::vector<int>{0, 9, 0, 9, 0, 9, 0}));
}

TEST_F(Intermittent, Keeps_the_switch_within_a_run_and_restarts_it_off) {
    state->params.n_steps = 800;
    ASSERT_EQ(run(InterventionMode::Intermittent), RunResult::Complete);
    const std::vector<LogRow> full = log_rows();
    int switches_on = 0;
    int previous = 0;
    int first_on = 0;
    for (const LogRow& r : full) {
        ASSERT_TRUE(r.on_flag == 0 || r.on_flag == 9);
        if (r.on_flag == 9 && previous == 0 && ++switches_on == 1) first_on = r.i;
        previous = r.on_flag;
    }
    EXPECT_GE(switches_on, 1);
    EXPECT_EQ(full[1].on_flag, 0);

    // A run that ends with the switch on, in the same process...
    state->params.n_steps = first_on + 4;
    ASSERT_EQ(run(InterventionMode::Intermittent), RunResult::Complete);
    ASSERT_EQ(log_rows().back().on_flag, 9);
    // ...leaves nothing to the next one, which starts off and repeats the first to the bit.
    state->params.n_steps = 800;
    ASSERT_EQ(run(InterventionMode::Intermittent), RunResult::Complete);
    const std::vector<LogRow> again = log_rows();
    ASSERT_EQ(again.size(), full.size());
    for (std::size_t k = 0; k < full.size(); ++k) {
        ASSERT_EQ(again[k].on_flag, full[k].on_flag) << "row " << k;
        ASSERT_EQ(again[k].I, full[k].I) << "row " << k;
    }
}

TEST_F(Run, Longest_run_fills_the_whole_table) {
    state->params.n_steps = max_steps;
    state->derived.curve_colours[2] = 0x00ff00;
    ASSERT_EQ(run(InterventionMode::None), RunResult::Complete);
    EXPECT_TRUE(row_has_data(row(max_steps)));
    EXPECT_EQ(state->derived.curve_colours[2], 0x00ff00u);
    const double N = row(max_steps).S + row(max_steps).I + row(max_steps).R;
    EXPECT_NEAR(N, 100000.0, 1e-6);
}

TEST_F(Run, Program_run_writes_temp_dat_in_the_working_directory) {
    std::filesystem::path old = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    const RunResult result = run_simulation(*state, InterventionMode::None);
    const bool exists = std::filesystem::exists("temp.dat");
    std::filesystem::current_path(old);
    EXPECT_EQ(result, RunResult::Complete);
    EXPECT_TRUE(exists);
}

TEST(IndependentStates, Give_the_same_results_whatever_ran_before) {
    auto first = std::make_unique<ModelState>();
    auto second = std::make_unique<ModelState>();
    second->params.R_0 = 4.0;
    run_simulation(*second, InterventionMode::Intermittent, nullptr);
    second->params = ModelParameters{};
    run_simulation(*first, InterventionMode::None, nullptr);
    run_simulation(*second, InterventionMode::None, nullptr);
    for (int j = 0; j <= 800; ++j) {
        ASSERT_EQ(first->results.rows[j].S, second->results.rows[j].S);
        ASSERT_EQ(first->results.rows[j].B, second->results.rows[j].B);
    }
}

}  // namespace
}  // namespace kiv
