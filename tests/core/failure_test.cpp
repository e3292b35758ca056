// Runs that cannot be made: each ends, says why, leaves no earlier rows or log to be taken for
// its own, and the next sound run is exactly what it would have been.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>

#include "engine/simulation.h"
#include "support/case_name.h"
#include "support/log_file.h"

namespace kiv {
namespace {

// Each case takes the parameters of a run that has just completed, spoils one or two of them, and
// names the result the run must then return and a phrase that the message to the user must contain
// somewhere.
struct FailureCase {
    const char* name;
    InterventionMode mode;
    std::function<void(ModelParameters&)> spoil;
    RunResult expected;
    const char* reason;  // what the message to the user names
};

// Every run in a test writes its log to the same file in one temporary directory, so a later run
// has to replace or remove the log of an earlier one.
class FailedRun : public ::testing::TestWithParam<FailureCase> {
protected:
    kiv::testing::TempDir dir;
    std::string path = dir.file("temp.dat");

    RunResult run(ModelState& state, InterventionMode mode) {
        RunLog log = run_log_to_file(path);
        return run_simulation(state, mode, &log);
    }
};

TEST_P(FailedRun, Ends_reports_and_leaves_the_next_run_untouched) {
    const FailureCase& c = GetParam();
    auto state = std::make_unique<ModelState>();
    // This run leaves a full table and a log behind, so the failed run that follows must either
    // clear or mark that earlier data.
    ASSERT_EQ(run(*state, InterventionMode::None), RunResult::Complete);  // rows to be replaced

    c.spoil(state->params);
    // The too_many_steps case sets n_steps above max_steps, so the checks below read rows only up
    // to max_steps.
    const int n_steps = std::min(state->params.n_steps, max_steps);
    EXPECT_EQ(run(*state, c.mode), c.expected);
    // The reason is built from the state, the mode and the expected result, and it only has to
    // contain c.reason as a substring.
    const std::string reason = run_failure_reason(*state, c.mode, c.expected);
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;

    // Every row the run did not compute is marked; no computed row holds NaN.
    int first_unmarked_gap = -1;
    // Rows with data must form a prefix of the table: first_unmarked_gap holds the first row
    // without data, and any row with data after it fails the test.
    for (int j = 0; j <= n_steps; ++j) {
        const ResultRow& r = state->results.rows[j];
        if (row_has_data(r)) {
            ASSERT_TRUE(std::isfinite(r.S) && std::isfinite(r.I) && std::isfinite(r.R) &&
                        std::isfinite(r.B))
                << "row " << j;
            ASSERT_EQ(first_unmarked_gap, -1) << "data after a marked row at " << j;
        } else if (first_unmarked_gap == -1) {
            first_unmarked_gap = j;
        }
    }
    // At least one row must lack data. Otherwise the complete rows of the first run could pass for
    // the failed run's own.
    EXPECT_NE(first_unmarked_gap, -1) << "a failed run left every row looking valid";
    // A run stopped at a step keeps the log of the steps before it.
    if (c.expected != RunResult::NotConverged && c.expected != RunResult::NotFinite) {
        EXPECT_FALSE(std::filesystem::exists(path)) << "an earlier run's log was left behind";
    }
    // Whether the failed run kept a log or not, no "nan" may appear in whatever the file holds.
    EXPECT_EQ(kiv::testing::read_file(path).find("nan"), std::string::npos);
    // Each row it kept is logged once, in order.
    int expected_row = 0;
    // Lines starting with '%' and lines that do not parse as a row are skipped. The rows that do
    // parse must have the indices 0, 1, 2, … with no gap or repeat.
    for (const std::string& line : kiv::testing::crlf_lines(kiv::testing::read_file(path))) {
        kiv::testing::LogRow r;
        if (line[0] == '%' || !kiv::testing::parse_log_row(line, r)) continue;
        ASSERT_EQ(r.i, expected_row++) << line;
    }

    // The next sound run gives exactly the results of a fresh state.
    auto fresh = std::make_unique<ModelState>();
    // The fresh state's log is read before the next run, because that run writes over the same
    // file.
    ASSERT_EQ(run(*fresh, InterventionMode::None), RunResult::Complete);
    const std::string expected_log = kiv::testing::read_file(path);
    state->params = ModelParameters{};
    ASSERT_EQ(run(*state, InterventionMode::None), RunResult::Complete);
    EXPECT_EQ(kiv::testing::read_file(path), expected_log);
    // ASSERT_EQ on doubles compares exact values, so rows 0 to 800 must match the fresh run bit
    // for bit in I.
    for (int j = 0; j <= 800; ++j) {
        ASSERT_EQ(state->results.rows[j].I, fresh->results.rows[j].I) << "row " << j;
    }
}

// GoogleTest finds this overload by argument-dependent lookup and prints a case by its name
// instead of its bytes, which include a std::function.
void PrintTo(const FailureCase& c, std::ostream* out) {
    *out << c.name;
}

// The cases cover four results: finite values out of range give NotConverged, non-finite or
// unusable settings give InvalidParameters, failed fits give NoKernel, and an I(0) near the top of
// the double range gives NotFinite.
INSTANTIATE_TEST_SUITE_P(
    Causes, FailedRun,
    ::testing::Values(
        FailureCase{"window_reduction_above_one", InterventionMode::OneTime,
                    [](ModelParameters& p) { p.windows[0].redct = 1.5; }, RunResult::NotConverged,
                    "the reduction of window 1 is above 1"},
        FailureCase{"intermittent_reduction_above_one", InterventionMode::Intermittent,
                    [](ModelParameters& p) { p.reduction = 2.0; }, RunResult::NotConverged,
                    "the intermittent reduction is above 1"},
        FailureCase{"negative_R_0", InterventionMode::None,
                    [](ModelParameters& p) { p.R_0 = -1.0; }, RunResult::NotConverged,
                    "R_0 is negative"},
        FailureCase{"negative_I_init", InterventionMode::None,
                    [](ModelParameters& p) { p.I_init = -5.0; }, RunResult::NotConverged,
                    "I(0) is negative"},
        FailureCase{"nan_R_0", InterventionMode::None, [](ModelParameters& p) { p.R_0 = NAN; },
                    RunResult::InvalidParameters, "R_0 is not a finite number"},
        FailureCase{"infinite_R_0", InterventionMode::None,
                    [](ModelParameters& p) { p.R_0 = INFINITY; }, RunResult::InvalidParameters,
                    "R_0 is not a finite number"},
        FailureCase{"nan_mean", InterventionMode::None, [](ModelParameters& p) { p.mean = NAN; },
                    RunResult::InvalidParameters, "mean is not a finite number"},
        FailureCase{"nan_gamma0", InterventionMode::None,
                    [](ModelParameters& p) { p.gamma0 = NAN; }, RunResult::InvalidParameters,
                    "gamma0 is not a finite number"},
        FailureCase{"infinite_I_init", InterventionMode::None,
                    [](ModelParameters& p) { p.I_init = INFINITY; }, RunResult::InvalidParameters,
                    "I(0) is not a finite number"},
        FailureCase{"weibull_without_root", InterventionMode::None,
                    [](ModelParameters& p) { p.sd = 0.0; }, RunResult::NoKernel,
                    "outside 0.0253 to 429.8"},
        FailureCase{"zero_mean", InterventionMode::None, [](ModelParameters& p) { p.mean = 0.0; },
                    RunResult::NoKernel, "mean must be positive"},
        FailureCase{"negative_mean_seeding_no_cell", InterventionMode::None,
                    [](ModelParameters& p) {
                        // The exponential kind is fitted from the mean alone, so this case reaches
                        // the check that the mean is positive without any s.d. involved.
                        p.distribution = DistributionKind::Exponential;
                        p.mean = -2.0;
                    },
                    RunResult::NoKernel, "mean must be positive"},
        FailureCase{"gamma_with_zero_sd", InterventionMode::None,
                    [](ModelParameters& p) {
                        p.distribution = DistributionKind::Gamma;
                        p.sd = 0.0;
                    },
                    RunResult::NoKernel, "s.d. must not be 0"},
        FailureCase{"gamma_needle_between_cells", InterventionMode::None,
                    [](ModelParameters& p) {
                        // An s.d. this small puts the gamma density's mass between two grid
                        // points, and the fit reports it as out of the range of numbers.
                        p.distribution = DistributionKind::Gamma;
                        p.sd = 1e-3;
                    },
                    RunResult::NoKernel, "out of the range of numbers"},
        FailureCase{"huge_R_0", InterventionMode::None, [](ModelParameters& p) { p.R_0 = 1e300; },
                    RunResult::NotConverged, "R_0 is too large"},
        FailureCase{"counts_beyond_the_doubles", InterventionMode::None,
                    [](ModelParameters& p) { p.I_init = 1e308; }, RunResult::NotFinite,
                    "I(0) is too large"},
        FailureCase{"survival_overflows", InterventionMode::None,
                    [](ModelParameters& p) { p.gamma0 = -1e4; }, RunResult::InvalidParameters,
                    "gamma0 is so far below 0"},
        FailureCase{"too_many_steps", InterventionMode::None,
                    [](ModelParameters& p) { p.n_steps = max_steps + 1000; },
                    RunResult::InvalidParameters, "T_max is above 10000 days"}),
    kiv::testing::case_name);

// Apart from gamma0, every parameter keeps its default, and the run must still complete.
TEST(HugeRemovalRate, Completes_without_nan) {
    // exp(−gamma0 a d_age) underflows to 0 within the kernel: every infected person is removed
    // within a step or two, and no 0/0 reaches the table or the log.
    kiv::testing::TempDir dir;
    auto state = std::make_unique<ModelState>();
    state->params.gamma0 = 1e4;
    RunLog log = run_log_to_file(dir.file("temp.dat"));
    ASSERT_EQ(run_simulation(*state, InterventionMode::None, &log), RunResult::Complete);
    for (int j = 0; j <= 800; ++j) {
        const ResultRow& r = state->results.rows[j];
        ASSERT_TRUE(std::isfinite(r.S) && std::isfinite(r.I) && std::isfinite(r.R) &&
                    std::isfinite(r.B))
            << "row " << j;
    }
    const ResultRow& end = state->results.rows[800];
    EXPECT_EQ(end.I, 0.0);
    EXPECT_NEAR(end.S + end.R, 100000.0, 1e-9);
    EXPECT_LT(end.R, 2.0);  // the first case is removed almost at once
    EXPECT_EQ(kiv::testing::read_file(dir.file("temp.dat")).find("nan"), std::string::npos);
}

// Only the log is checked here: values near the top of the double range must be written out in
// full, and the run's result is ignored.
TEST(HugeValues, Widen_the_log_without_overrunning_anything) {
    kiv::testing::TempDir dir;
    auto state = std::make_unique<ModelState>();
    state->params.mean = 1e300;
    state->params.distribution = DistributionKind::Exponential;
    // All three values of the fifth window are set to ±1e300, and the window is used because the
    // mode is OneTime.
    state->params.windows[4] = {1e300, -1e300, 1e300};
    // Four steps keep the run short; the log needs only its header lines and a few rows for the
    // width check.
    state->params.n_steps = 4;
    RunLog log = run_log_to_file(dir.file("temp.dat"));
    run_simulation(*state, InterventionMode::OneTime, &log);
    const std::vector<std::string> lines =
        kiv::testing::crlf_lines(kiv::testing::read_file(dir.file("temp.dat")));
    // At least four lines are needed before lines[1] can be read, which is the line that holds the
    // mean.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_GT(lines[1].size(), 300u);  // a 301-digit mean, printed in full
}

}  // namespace
}  // namespace kiv
