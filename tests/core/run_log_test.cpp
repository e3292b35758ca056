// The run log: its header lines, row format, line ends and line counts, and how a new run
// replaces an earlier run's file.
#include "engine/run_log.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "engine/simulation.h"
#include "support/case_name.h"
#include "support/file_size_limit.h"
#include "support/log_file.h"

namespace kiv {
namespace {

using kiv::testing::FileSizeLimit;

// Each test gets a fresh default ModelState and its own temporary folder with the log at temp.dat,
// so tests share no file or state.
struct Log : ::testing::Test {
    std::unique_ptr<ModelState> state = std::make_unique<ModelState>();
    kiv::testing::TempDir dir;
    std::string path = dir.file("temp.dat");

    // Each call opens a new log, so a later call replaces the earlier run's file. The file is read
    // while log is still alive, so the text has to be complete on disk once run_simulation
    // returns.
    std::vector<std::string> run(InterventionMode mode) {
        RunLog log = run_log_to_file(path);
        EXPECT_EQ(run_simulation(*state, mode, &log), RunResult::Complete);
        return kiv::testing::crlf_lines(kiv::testing::read_file(path));
    }
};

// Three header lines and the column heading come before row 0, so row i is line i + 4. Since t =
// 0.25 i, lines[804] is row 800 at t = 200.000.
TEST_F(Log, Default_run_begins_with_the_documented_five_lines) {
    const std::vector<std::string> lines = run(InterventionMode::None);
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0], "% KiV : R_0 = 2.500,  gamma0 = 0.000000");
    EXPECT_EQ(lines[1], "% Weibull-d.,  mean = 4.800,  s.d. =  2.300,  m =  2.203,  eta =  5.420");
    EXPECT_EQ(lines[2], "% No intervention.");
    EXPECT_EQ(lines[3],
              "%  i         t   on_flag      B          S          I          R         N");
    EXPECT_EQ(lines[4],
              "    0      0.000     0    1.00000  99999.000      1.000      0.000 100000.000");
    EXPECT_EQ(lines[804].substr(0, 17), "  800    200.000 ");
}

TEST_F(Log, Every_line_ends_in_cr_lf) {
    run(InterventionMode::None);
    const std::string text = kiv::testing::read_file(path);
    ASSERT_GE(text.size(), 2u);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') {
            ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << "bare LF at " << i;
        }
    }
}

struct LineCount {
    const char* name;
    InterventionMode mode;
    std::size_t lines;
};

class LogLength : public Log, public ::testing::WithParamInterface<LineCount> {};

TEST_P(LogLength, Is_header_plus_one_row_per_step) {
    EXPECT_EQ(run(GetParam().mode).size(), GetParam().lines);
}

// Rows 0 to 800 plus four header lines give 805. A one-time run has 806 because its five windows
// take two header lines, as the next test shows.
INSTANTIATE_TEST_SUITE_P(Modes, LogLength,
                         ::testing::Values(LineCount{"none", InterventionMode::None, 805},
                                           LineCount{"one_time", InterventionMode::OneTime, 806},
                                           LineCount{"intermittent", InterventionMode::Intermittent,
                                                     805}),
                         kiv::testing::case_name);

// Window 1 reduces transmission by 0.8 from day 10 to day 70. The other four have no reduction and
// an empty range at day 70. The intermittent line prints the reduction as a percentage.
TEST_F(Log, Intervention_lines_print_the_defaults) {
    std::vector<std::string> lines = run(InterventionMode::OneTime);
    EXPECT_EQ(lines[2],
              "% One-time intervention: (redct, from, to) = 1( 0.800,   10.00,   70.00) : "
              "2( 0.000,   70.00,   70.00) :");
    EXPECT_EQ(lines[3],
              "%   3( 0.000,   70.00,   70.00) : 4( 0.000,   70.00,   70.00) : "
              "5( 0.000,   70.00,   70.00)");
    lines = run(InterventionMode::Intermittent);
    EXPECT_EQ(lines[2],
              "% Intermittent intervention: Reduction =80.000%,  On-threshold =350.00,  "
              "Off-threshold = 50.00");
}

struct DistributionLine {
    const char* name;
    DistributionKind kind;
    const char* line;
};

class DistributionLines : public Log, public ::testing::WithParamInterface<DistributionLine> {};

TEST_P(DistributionLines, Show_the_fitted_parameters_after_the_build) {
    state->params.distribution = GetParam().kind;
    EXPECT_EQ(run(InterventionMode::None)[1], GetParam().line);
}

// The printed values agree with mean 4.8 and s.d. 2.3. For gamma, m = (4.8/2.3)² = 4.355 and eta =
// 2.3²/4.8 = 1.102. For the exponential, gamma = 1/4.8 = 0.208, with s.d. equal to the mean. For
// SEIR, epsilon = gamma = 2/4.8 = 0.417 and s.d. = 4.8/√2 = 3.394.
INSTANTIATE_TEST_SUITE_P(
    AllKinds, DistributionLines,
    ::testing::Values(
        DistributionLine{"gamma", DistributionKind::Gamma,
                         "% Gamma-d.,  mean = 4.800,  s.d. =  2.300,  m =  4.355,  eta =  1.102"},
        DistributionLine{
            "lognormal", DistributionKind::LogNormal,
            "% Log-Normal-d.,  mean = 4.800,  s.d. =  2.300,  mu' =  1.465,  sigma' =  0.455"},
        DistributionLine{"exponential", DistributionKind::Exponential,
                         "% Exponential-d.,  mean = 4.800,  s.d. =  4.800,  gamma =  0.208"},
        DistributionLine{
            "seir", DistributionKind::SeirModel,
            "% SEIR-model-d.,  mean = 4.800,  s.d. =  3.394,  epsilon =  0.417,  gamma =  0.417"}),
    kiv::testing::case_name);

TEST_F(Log, N_column_is_the_population_in_every_row) {
    for (InterventionMode mode :
         {InterventionMode::None, InterventionMode::OneTime, InterventionMode::Intermittent}) {
        int rows = 0;
        for (const std::string& line : run(mode)) {
            kiv::testing::LogRow r;
            // Header lines and lines that do not parse are skipped, so rows counts only the
            // numeric rows.
            if (line[0] == '%' || !kiv::testing::parse_log_row(line, r)) continue;
            ++rows;
            // Printed to three decimals: the sum is 100000 to within the last printed place.
            ASSERT_NEAR(r.N, 100000.0, 1e-3) << line;
            ASSERT_NEAR(r.S + r.I + r.R, 100000.0, 3e-3) << line;
        }
        EXPECT_EQ(rows, 801);
    }
}

// With S_init 999999 and one infected, N = 1000000.000 takes 11 bytes in a 10-byte column, so the
// line grows by one byte instead of losing digits. n_steps 0 limits the table to row 0.
TEST_F(Log, A_count_beyond_the_field_widens_the_line) {
    state->params.S_init = 999999.0;
    state->params.n_steps = 0;
    const std::vector<std::string> lines = run(InterventionMode::None);
    EXPECT_EQ(lines[4],
              "    0      0.000     0    1.00000 999999.000      1.000      0.000 1000000.000");
}

TEST_F(Log, Cannot_be_created_in_a_missing_directory) {
    RunLog log = run_log_to_file(dir.file("missing/temp.dat"));
    state->results.rows[1] = {1.0, 2.0, 3.0, 4.0};
    state->derived.beta_eff = 0.125;
    state->params.R_0 = 3.0;
    // Set-up still runs: beta0 becomes R_0 / 100000 = 3e-5 and row 0 is filled. The stale row 1
    // and every row up to n_steps are cleared, while beta_eff keeps its earlier 0.125.
    EXPECT_EQ(run_simulation(*state, InterventionMode::None, &log), RunResult::LogNotCreated);
    // Row 0 and beta0 are the new run's; the rows it could not compute hold no data.
    EXPECT_EQ(state->derived.beta0, 3.0 * 1e-5);
    EXPECT_EQ(state->derived.beta_eff, 0.125);
    EXPECT_TRUE(row_has_data(state->results.rows[0]));
    for (int j = 1; j <= 800; ++j) ASSERT_FALSE(row_has_data(state->results.rows[j]));
}

TEST_F(Log, An_earlier_log_is_replaced_with_its_mode) {
    // For each mode, a full run makes the file, chmod changes its bits, and a 4-step run replaces
    // it. The bits stay, and only 4 header lines plus 5 rows remain. n_steps returns to 800 for
    // the next mode.
    for (const mode_t mode : {0600, 0640, 0664}) {
        run(InterventionMode::None);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        state->params.n_steps = 4;
        const std::vector<std::string> lines = run(InterventionMode::None);
        state->params.n_steps = 800;
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, mode);
        EXPECT_EQ(lines.size(), 4u + 5u);  // the new run's text alone
    }
}

TEST_F(Log, A_log_with_a_second_name_is_rewritten_in_place) {
    run(InterventionMode::None);
    const std::string other = dir.file("kept.dat");
    // A hard link gives the file a second name. After the shorter run both names show the same
    // text, so the log rewrote the existing file rather than putting a new one under path.
    ASSERT_EQ(::link(path.c_str(), other.c_str()), 0);
    state->params.n_steps = 4;
    run(InterventionMode::None);
    EXPECT_EQ(kiv::testing::read_file(other), kiv::testing::read_file(path));
}

TEST_F(Log, A_write_cut_short_is_reported_and_the_part_removed) {
    RunLog log = run_log_to_file(path);
    {
        // The limit is lifted at the closing brace, before the next run. Writing past 4096 bytes
        // fails with EFBIG, yet run_simulation still returns Complete.
        const FileSizeLimit limit(4096);  // about 50 of the 805 lines
        EXPECT_EQ(run_simulation(*state, InterventionMode::None, &log), RunResult::Complete);
    }
    EXPECT_EQ(log.write_error, std::strerror(EFBIG));
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(row_has_data(state->results.rows[800]));  // the run itself is whole

    // The next run with room writes the whole table and clears the report.
    EXPECT_EQ(run(InterventionMode::None).size(), 805u);
    RunLog again = run_log_to_file(path);
    run_simulation(*state, InterventionMode::None, &again);
    EXPECT_EQ(again.write_error, "");
}

TEST(LogToStream, A_failed_write_is_reported_and_the_stream_left_open) {
    std::FILE* full = std::fopen("/dev/full", "wb");
    // Every write to /dev/full fails with ENOSPC. The log records the error text, and the caller
    // still closes the stream.
    if (full == nullptr) GTEST_SKIP() << "no /dev/full";
    auto state = std::make_unique<ModelState>();
    RunLog log = run_log_to_stream(full);
    EXPECT_EQ(run_simulation(*state, InterventionMode::None, &log), RunResult::Complete);
    EXPECT_EQ(log.write_error, std::strerror(ENOSPC));
    std::fclose(full);
}

// Two windows in one folder each keep a log of "temp.dat": at the end each removes the file only
// while it is still the one that its own last run wrote.
TEST_F(Log, Is_removed_at_the_end_only_while_it_is_this_logs_last_file) {
    RunLog first = run_log_to_file(path);
    // Both logs name the same path. second's run overwrites first's file, so removing through
    // first leaves the file, and removing through second deletes it.
    RunLog second = run_log_to_file(path);
    run_simulation(*state, InterventionMode::None, &first);
    run_simulation(*state, InterventionMode::Intermittent, &second);
    run_log_remove(first);  // the second window's file stays
    ASSERT_TRUE(std::filesystem::exists(path));
    EXPECT_NE(kiv::testing::read_file(path).find("Intermittent"), std::string::npos);
    run_log_remove(second);
    EXPECT_FALSE(std::filesystem::exists(path));

    // The same inode with other text, as when the system hands a removed file's inode number to
    // the file that replaced it, or someone rewrites it in place: it stays.
    run_simulation(*state, InterventionMode::None, &first);
    // Appending keeps the inode but changes the text after first's run, and first then leaves the
    // file in place.
    std::ofstream(path, std::ios::app) << "% a note\r\n";
    run_log_remove(first);
    EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(LogToStream, Writes_the_same_bytes_as_the_file) {
    kiv::testing::TempDir dir;
    auto state = std::make_unique<ModelState>();
    RunLog file_log = run_log_to_file(dir.file("a.dat"));
    run_simulation(*state, InterventionMode::OneTime, &file_log);

    std::FILE* stream = std::fopen(dir.file("b.dat").c_str(), "wb");
    ASSERT_NE(stream, nullptr);
    RunLog stream_log = run_log_to_stream(stream);
    // The same one-time scenario runs again on the same state, so the two outputs can be compared
    // byte for byte: header, rows and CR LF ends.
    run_simulation(*state, InterventionMode::OneTime, &stream_log);
    std::fclose(stream);
    EXPECT_EQ(kiv::testing::read_file(dir.file("a.dat")),
              kiv::testing::read_file(dir.file("b.dat")));
}

}  // namespace
}  // namespace kiv
