// kiv-run's scenarios: settings and their normalisation (the dialogs' own), scenario files,
// windows and sweep ranges.
#include "analysis/scenario.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>

#include "analysis/input_text.h"
#include "analysis/sweep.h"
#include "model/numbers.h"
#include "support/case_name.h"
#include "support/log_file.h"
#include "ui/dialog_logic.h"

namespace kiv::analysis {
namespace {

// The same typed values through the main-parameter dialog and through kiv-run's options.
struct MainCase {
    const char* name;
    double I, R, T_max;
};

class OptionsNormalise : public ::testing::TestWithParam<MainCase> {};

TEST_P(OptionsNormalise, Like_the_main_parameter_dialog) {
    const MainCase& c = GetParam();
    auto state = std::make_unique<ModelState>();
    const std::map<int, std::string> typed = {{210, "2.5"},
                                              {211, "4.8"},
                                              {212, "2.3"},
                                              {213, "0"},
                                              {214, std::to_string(c.T_max)},
                                              {217, std::to_string(c.I)},
                                              {218, std::to_string(c.R)}};
    ASSERT_EQ(accept_dialog(*state, DialogId::CngPara0, [&](int id) { return typed.at(id); }),
              dialog_accepted);

    Scenario scenario;
    set_setting(scenario, "I_init", std::stod(typed.at(217)));
    set_setting(scenario, "R_init", std::stod(typed.at(218)));
    set_setting(scenario, "T_max", std::stod(typed.at(214)));
    normalise(scenario);
    EXPECT_EQ(scenario.params.S_init, state->params.S_init);
    EXPECT_EQ(scenario.params.I_init, state->params.I_init);
    EXPECT_EQ(scenario.params.R_init, state->params.R_init);
    EXPECT_EQ(scenario.params.n_steps, state->params.n_steps);
    EXPECT_EQ(scenario.T_max, t_max(state->params));
}

INSTANTIATE_TEST_SUITE_P(DialogCases, OptionsNormalise,
                         ::testing::Values(MainCase{"some_recovered", 10, 5, 200},
                                           MainCase{"too_many_recovered", 90000, 20000, 200},
                                           MainCase{"too_many_infectious", 120000, 0, 200},
                                           MainCase{"fraction_of_a_day", 1, 0, 200.9},
                                           MainCase{"capped_run", 1, 0, 12345.6},
                                           MainCase{"less_than_a_day", 1, 0, 0.9},
                                           MainCase{"negative_recovered", 5, -5, 200}),
                         kiv::testing::case_name);

TEST(OptionsNormaliseWindows, Like_the_one_time_and_intermittent_dialogs) {
    Scenario scenario;
    // set_window returns no message when it accepts the text, which reads
    // index=reduction,start,stop with a one-based index, as the round-trip test below confirms for
    // window 3. Window 1 here stops at 10, before its start of 30.
    ASSERT_FALSE(set_window(scenario, "1=0.5,30,10"));
    ASSERT_FALSE(set_window(scenario, "2=0.2,20,25"));
    normalise(scenario);
    // Traced: window 1's stop of 10 is raised to its own start, 30.
    EXPECT_EQ(scenario.params.windows[0].t_stp, 30.0);
    // Window 2, typed as 20 to 25, now starts at window 1's stop of 30, and its stop of 25 is
    // raised to that start as well.
    EXPECT_EQ(scenario.params.windows[1].t_srt, 30.0);
    EXPECT_EQ(scenario.params.windows[1].t_stp, 30.0);

    Scenario intermittent;
    // Intermittent mode treats the same kind of window differently: a start and stop both of 20
    // leave a stop of 19.75 rather than a stop equal to the start.
    intermittent.mode = InterventionMode::Intermittent;
    ASSERT_FALSE(set_window(intermittent, "1=0.8,20,20"));
    normalise(intermittent);
    EXPECT_EQ(intermittent.params.windows[0].t_stp, 19.75);

    Scenario shorter;
    shorter.mode = InterventionMode::Intermittent;
    // No window is set here, so the first window keeps what the Scenario held; with T_max 50 its
    // stop comes out as 50.
    set_setting(shorter, "T_max", 50);
    normalise(shorter);
    EXPECT_EQ(shorter.params.windows[0].t_stp, 50.0);
}

TEST(Windows, Name_the_culprit_when_malformed) {
    Scenario scenario;
    // Each text must be refused with a message quoting it whole: an index of 6 or 0, an index that
    // is not a number or not whole, two or four values instead of three, values that are not
    // numbers, and no index at all.
    for (const char* bad : {"6=0.5,1,2", "0=0.5,1,2", "x=1,2,3", "1=0.5,1", "1=0.5,1,2,3",
                            "1=a,b,c", "1.5=0,1,2", "10,20,30"}) {
        const std::optional<std::string> error = set_window(scenario, bad);
        ASSERT_TRUE(error) << bad;
        EXPECT_NE(error->find(bad), std::string::npos) << *error;
    }
}

// Each numeric setting must read back bit for bit; 1/3 has no finite decimal form, so the writer
// must print enough digits for the same double to come back.
TEST(ScenarioFile, Round_trips_every_value_exactly) {
    kiv::testing::TempDir dir;
    Scenario original;
    set_setting(original, "R_0", 1.0 / 3.0);
    set_setting(original, "on-threshold", 123.456789);
    set_setting(original, "xmax", 365);
    original.params.distribution = DistributionKind::SeirModel;
    original.mode = InterventionMode::OneTime;
    ASSERT_FALSE(set_window(original, "3=0.25,5.5,17.125"));
    {
        // The inner scope closes the stream, flushing the file before read_scenario_file opens it.
        std::ofstream out(dir.file("s.toml"));
        write_scenario(original, out);
    }
    Scenario read;
    ASSERT_FALSE(read_scenario_file(dir.file("s.toml"), read));
    // Compares every setting numeric_settings lists, not just the three set above, so no value may
    // be lost or altered on the way through the file.
    for (const ParameterInfo* s : numeric_settings()) {
        EXPECT_EQ(get_setting(read, s->key), get_setting(original, s->key)) << s->key;
    }
    EXPECT_EQ(read.params.distribution, DistributionKind::SeirModel);
    EXPECT_EQ(read.mode, InterventionMode::OneTime);
    // window.3 in the file lands in windows[2].
    EXPECT_EQ(read.params.windows[2].redct, 0.25);
    EXPECT_EQ(read.params.windows[2].t_stp, 17.125);
}

TEST(ScenarioFile, Keeps_unnamed_values_and_reads_integers_as_numbers) {
    kiv::testing::TempDir dir;
    // The key "to" sets a window's stop; the file names neither sd nor the window's start.
    std::ofstream(dir.file("s.toml")) << "mean = 5\n[window.2]\nto = 90\n";
    Scenario scenario;
    ASSERT_FALSE(read_scenario_file(dir.file("s.toml"), scenario));
    EXPECT_EQ(scenario.params.mean, 5.0);
    // A value the file leaves out keeps what the Scenario already held, here an sd of 2.3.
    EXPECT_EQ(scenario.params.sd, 2.3);
    EXPECT_EQ(scenario.params.windows[1].t_stp, 90.0);
    // The second window's start is 70 although the file gave only its stop.
    EXPECT_EQ(scenario.params.windows[1].t_srt, 70.0);
}

// culprit is a piece of text the error message must contain.
struct BadFile {
    const char* name;
    const char* text;
    const char* culprit;
};

class ScenarioFileErrors : public ::testing::TestWithParam<BadFile> {};

// Each message must name the file, contain the culprit and stay on a single line.
TEST_P(ScenarioFileErrors, Name_the_file_and_the_culprit) {
    kiv::testing::TempDir dir;
    std::ofstream(dir.file("bad.toml")) << GetParam().text;
    Scenario scenario;
    const std::optional<std::string> error = read_scenario_file(dir.file("bad.toml"), scenario);
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("bad.toml"), std::string::npos) << *error;
    EXPECT_NE(error->find(GetParam().culprit), std::string::npos) << *error;
    EXPECT_EQ(error->find('\n'), std::string::npos) << *error;
}

// not_toml's culprit is the location ":1:", since "mean = = 3" is a syntax error on the first
// line; the other cases expect the offending key, value or window path, such as window.1.start.
INSTANTIATE_TEST_SUITE_P(
    Files, ScenarioFileErrors,
    ::testing::Values(BadFile{"unknown_key", "R0 = 2\n", "R0"},
                      BadFile{"string_for_a_number", "mean = \"long\"\n", "mean"},
                      BadFile{"unknown_distribution", "distribution = \"cauchy\"\n", "cauchy"},
                      BadFile{"unknown_mode", "mode = \"sometimes\"\n", "sometimes"},
                      BadFile{"window_out_of_range", "[window.7]\nredct = 1\n", "window.7"},
                      BadFile{"unknown_window_key", "[window.1]\nstart = 1\n", "window.1.start"},
                      BadFile{"not_toml", "mean = = 3\n", ":1:"},
                      BadFile{"not_a_finite_number", "R_0 = nan\n", "must be a finite"},
                      BadFile{"infinite_window", "[window.1]\nto = inf\n", "window.1.to"}),
    kiv::testing::case_name);

// A path that cannot be opened must come back as a message naming the path; a thrown exception
// would fail the test.
TEST(ScenarioFile, That_cannot_be_read_is_an_error) {
    Scenario scenario;
    const std::optional<std::string> error = read_scenario_file("/nonexistent/s.toml", scenario);
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("/nonexistent/s.toml"), std::string::npos);
}

TEST(ScenarioText, Refuses_characters_outside_ascii_outside_strings) {
    Scenario scenario;
    const std::optional<std::string> bare =
        read_scenario_text("mean = 5\n\xc3\xa9 = 1\n", "s", scenario);
    ASSERT_TRUE(bare);
    // The second argument is the name used in messages, which locate an error as name:line, here
    // s:2: for the bare key on the second line.
    EXPECT_NE(bare->find("s:2:"), std::string::npos) << *bare;
    // Inside strings and comments they are TOML; the keys and values are then judged as ever.
    const std::optional<std::string> quoted =
        read_scenario_text("# caf\xc3\xa9\n\"\xc3\xa9\" = 1\n", "s", scenario);
    ASSERT_TRUE(quoted);
    // The quoted key is valid TOML, so the refusal comes from the key lookup instead.
    EXPECT_NE(quoted->find("unknown key"), std::string::npos) << *quoted;
    // A comment holding a non-ASCII character after a value is accepted, and the value before it
    // is kept.
    EXPECT_FALSE(read_scenario_text("mean = 6 # \xc3\xa9\n", "s", scenario));
    EXPECT_EQ(scenario.params.mean, 6.0);
}

// Nesting costs the TOML parser stack in proportion to the file: it is refused, with the line,
// before the parser sees it, wherever the levels come from.
TEST(ScenarioText, Refuses_deep_nesting_before_parsing_it) {
    // Builds n copies of piece, for texts too long to write out.
    auto repeated = [](std::string_view piece, int n) {
        std::string text;
        for (int i = 0; i < n; ++i) text += piece;
        return text;
    };
    // Five texts, each going past 16 levels by a different route: table header, dotted key, inline
    // tables, open arrays and quoted key parts. Only the first exceeds 500 000 bytes.
    const std::string deep_files[] = {
        "[a" + repeated(".a", 300'000) + "]\n",                // 600 kB of table header
        "mean = 5\n\nwindow" + repeated(".1", 17) + " = 2\n",  // a dotted key
        "mean = 5\n\nx = " + repeated("{a=", 20) + "1" + repeated("}", 20) + "\n",  // inline
        "mean = 5\n\nx = " + repeated("[", 100'000) + "\n",     // arrays, left open
        "mean = 5\n\n[[a" + repeated(" . \"a\"", 15) + "]]\n",  // quoted parts
    };
    for (const std::string& text : deep_files) {
        Scenario scenario;
        const std::optional<std::string> error = read_scenario_text(text, "s", scenario);
        ASSERT_TRUE(error) << text.substr(0, 60);
        EXPECT_NE(error->find(text.size() > 500'000 ? "s:1: " : "s:3: "), std::string::npos)
            << *error;
        EXPECT_NE(error->find("nest more than 16 levels"), std::string::npos) << *error;
    }
    // Dots in numbers, strings and comments are not levels; a scenario's own depth is fine.
    Scenario scenario;
    // A hundred dots inside a string add no level: the text passes the nesting check and is
    // refused only because no mode has that name.
    const std::optional<std::string> quoted =
        read_scenario_text("mode = \"" + repeated(".", 100) + "\"\n", "s", scenario);
    ASSERT_TRUE(quoted);
    EXPECT_NE(quoted->find("no mode named"), std::string::npos) << *quoted;
    // Dots in a comment count for nothing either, and the window table of an ordinary scenario is
    // read as usual.
    EXPECT_FALSE(read_scenario_text(
        "R_0 = 2.5\n[window.1]\nredct = 0.5 # " + repeated(".", 100) + "\n", "s", scenario));
    EXPECT_EQ(scenario.params.windows[0].redct, 0.5);
}

// Random texts made of TOML's pieces and of bytes outside ASCII: the reader answers each with
// a scenario or a message, never with undefined behaviour (the sanitizer build runs this too).
TEST(ScenarioText, Survives_random_texts) {
    // The pieces mix TOML syntax, known keys and values, an out-of-range number, special floats, a
    // date, hex, and stray or partial UTF-8 sequences.
    const std::vector<std::string> pieces = {"R_0",        "mean",
                                             "window",     "1",
                                             "redct",      "distribution",
                                             "mode",       " = ",
                                             "=",          "[",
                                             "]",          ".",
                                             "\"",         "'",
                                             "\"\"\"",     "'''",
                                             "\n",         "#",
                                             " ",          "2.5",
                                             "-1e400",     "nan",
                                             "inf",        "{",
                                             "}",          ",",
                                             "\\",         "\xc3",
                                             "\xa9",       "\xff",
                                             "\x80",       "\xe2\x80\x8b",
                                             "gamma",      "true",
                                             "1979-05-27", "0x1F",
                                             "_",          "\t",
                                             "\r\n",       "\xc3\xa9"};
    // A fixed seed makes every run draw the same 5000 texts, so a failing text can be reproduced.
    std::mt19937 random(2024);
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    // Each text joins 1 to 40 pieces.
    std::uniform_int_distribution<int> length(1, 40);
    for (int i = 0; i < 5000; ++i) {
        std::string text;
        for (int n = length(random); n > 0; --n) text += pieces[pick(random)];
        Scenario scenario;
        const std::optional<std::string> error = read_scenario_text(text, "fuzz", scenario);
        // Success and refusal are both allowed; only a message containing a line break fails.
        if (error) {
            ASSERT_EQ(error->find('\n'), std::string::npos) << *error;
        }
    }
}

// text is KEY=FROM:TO:STEP; values are the exact doubles the axis must yield, in order.
struct AxisCase {
    const char* name;
    const char* text;
    std::vector<double> values;
};

class SweepAxes : public ::testing::TestWithParam<AxisCase> {};

// Values are the exact decimals FROM + i STEP read as doubles, the end included.
TEST_P(SweepAxes, Give_exact_decimal_values) {
    SweepAxis axis;
    ASSERT_FALSE(SweepAxis::parse(GetParam().text, axis));
    // The count must equal the list: for 0:1:0.3 it stops at 0.9, since 1.2 would pass the end of
    // 1.
    ASSERT_EQ(axis.count(), GetParam().values.size());
    for (std::size_t i = 0; i < axis.count(); ++i) {
        EXPECT_EQ(axis.value(i), GetParam().values[i]) << i;
    }
}

// A negative step counts down when FROM exceeds TO; eighteen digits on either side of the point
// must still be accepted; a zero with an exponent of 999 is still zero.
INSTANTIATE_TEST_SUITE_P(
    Ranges, SweepAxes,
    ::testing::Values(AxisCase{"tenths", "R_0=2.5:3:0.1", {2.5, 2.6, 2.7, 2.8, 2.9, 3.0}},
                      AxisCase{"end_not_on_the_grid", "mean=0:1:0.3", {0, 0.3, 0.6, 0.9}},
                      AxisCase{"one_value", "on-threshold=100:100:5", {100}},
                      AxisCase{"downwards", "gamma0=0.3:0.1:-0.1", {0.3, 0.2, 0.1}},
                      AxisCase{"exponents", "I_init=1e-3:3e-3:1e-3", {0.001, 0.002, 0.003}},
                      AxisCase{"negative", "R_init=-0.2:0.2:0.2", {-0.2, 0, 0.2}},
                      AxisCase{"eighteen_digits_each_way",
                               "R_0=-999999999999999999:999999999999999999:999999999999999999",
                               {-999999999999999999.0, 0, 999999999999999999.0}},
                      AxisCase{"eighteen_places",
                               "mean=0.000000000000000001:3e-18:0.000000000000000001",
                               {1e-18, 2e-18, 3e-18}},
                      AxisCase{"zero_with_a_huge_exponent", "sd=0e999:2:1", {0, 1, 2}}),
    kiv::testing::case_name);

TEST(SweepAxesErrors, Name_the_culprit_and_what_is_accepted) {
    SweepAxis axis;
    // Refused in turn: unknown key R0, a missing step, a step of 0, a step pointing away from TO,
    // non-numbers, no '=', nan, inf, a decimal comma, and an axis of 10^10 + 1 values.
    for (const char* bad :
         {"R0=1:2:0.1", "R_0=1:2", "R_0=1:2:0", "R_0=2:1:0.1", "R_0=1:2:-0.1", "R_0=a:b:c", "R_0",
          "R_0=nan:1:1", "R_0=1:inf:1", "R_0=1,5:2:1", "R_0=0:1e10:1"}) {
        const std::optional<std::string> error = SweepAxis::parse(bad, axis);
        ASSERT_TRUE(error) << bad;
        EXPECT_NE(error->find(bad), std::string::npos) << *error;
    }
}

// Numbers that need more digits than the exact arithmetic holds at their common scale are
// refused, naming the axis, never wrapped around into other values.
TEST(SweepAxesErrors, Refuse_numbers_beyond_eighteen_digits) {
    SweepAxis axis;
    // At a common scale the digits add up: 340 with a step of 1e-36 would need 39 digits, and 1e18
    // alone has 19.
    for (const char* bad :
         {"R_0=340:340:1e-36", "R_0=1:2:0.0000000000000000001", "R_0=1e18:1e18:1",
          "R_0=1234567890123456789:1234567890123456789:1", "R_0=1:1:1e-19", "R_0=1e400:1e400:1",
          "R_0=100:100:0.0000000000000001", "mean=0:1:1e-300"}) {
        const std::optional<std::string> error = SweepAxis::parse(bad, axis);
        ASSERT_TRUE(error) << bad;
        EXPECT_NE(error->find(bad), std::string::npos) << *error;
        EXPECT_NE(error->find("too many digits"), std::string::npos) << *error;
    }
}

// EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value; a
// refused text marks the test failed and returns the axis as parse left it.
SweepAxis axis_of(const char* text) {
    SweepAxis axis;
    EXPECT_FALSE(SweepAxis::parse(text, axis)) << text;
    return axis;
}

TEST(SweepPlan, Refuses_repeated_axes_and_more_than_a_billion_runs_without_overflow) {
    SweepPlan plan;
    // Two axes on the same key are refused even when their ranges differ.
    EXPECT_TRUE(plan_sweep({axis_of("R_0=1:2:1"), axis_of("R_0=1:3:1")}, {}, plan));
    const SweepAxis big = axis_of("mean=1:100000:1");
    // 100 000 × 100 000 = 10^10 runs, over the billion limit.
    EXPECT_TRUE(plan_sweep({big, axis_of("sd=1:100000:1")}, {}, plan));
    // 10^5 × 10^5 × 10^5 × 10^5 would wrap 64 bits if multiplied blindly.
    EXPECT_TRUE(plan_sweep(
        {big, axis_of("sd=1:100000:1"), axis_of("R_0=1:100000:1"), axis_of("gamma0=1:100000:1")},
        {}, plan));
    // 100 000 × 10 000 is exactly a billion, so the limit includes its end, and total reports that
    // count.
    ASSERT_FALSE(plan_sweep({big, axis_of("sd=1:10000:1")}, {}, plan));
    EXPECT_EQ(plan.total, 1'000'000'000u);
}

TEST(SweepPlan, Shards_are_consecutive_slices_that_cover_the_runs_once) {
    // 11 values of R_0 times 3 of mean give the 33 runs.
    const std::vector<SweepAxis> axes = {axis_of("R_0=1:2:0.1"), axis_of("mean=2:4:1")};  // 33
    std::uint64_t expected_first = 0;
    // Shards are numbered 1 to n. Each must start where the previous one stopped, so last is
    // exclusive, and the fourth must end at 33.
    for (int k = 1; k <= 4; ++k) {
        SweepPlan plan;
        ASSERT_FALSE(plan_sweep(axes, Shard{static_cast<std::uint64_t>(k), 4}, plan));
        EXPECT_EQ(plan.first, expected_first);
        // Only the first shard writes the header.
        EXPECT_EQ(plan.writes_header, k == 1);
        expected_first = plan.last;
    }
    EXPECT_EQ(expected_first, 33u);
    SweepPlan plan;
    // A shard index of 0 or above the count, and a count of 0, are each refused with a message
    // quoting k/n.
    for (const Shard bad : {Shard{0, 4}, Shard{5, 4}, Shard{1, 0}}) {
        const std::optional<std::string> error = plan_sweep(axes, bad, plan);
        ASSERT_TRUE(error) << bad.k << "/" << bad.n;
        EXPECT_NE(error->find(std::to_string(bad.k) + "/" + std::to_string(bad.n)),
                  std::string::npos)
            << *error;
    }
}

// shown is the exact text excerpt must return.
struct ExcerptCase {
    const char* name;
    std::string text;
    std::string shown;
};

class Excerpts : public ::testing::TestWithParam<ExcerptCase> {};

// The user's text in a message is one line of visible characters, at most 80 of them.
TEST_P(Excerpts, Show_the_text_on_one_line_escaped) {
    // Lengths count shown characters after escaping, and an escape is never split: 79 a's and a
    // newline would need 81, so the newline's escape gives way to the ellipsis.
    EXPECT_EQ(excerpt(GetParam().text), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Excerpts,
    ::testing::Values(
        ExcerptCase{"plain", "R_0=1.5:4:0.1", "R_0=1.5:4:0.1"},
        ExcerptCase{"newline", "2\n", "2\\n"}, ExcerptCase{"return_and_tab", "a\r\tb", "a\\r\\tb"},
        ExcerptCase{"terminal_escape", "\x1b[2J\x1b]0;t\x07", "\\x1B[2J\\x1B]0;t\\x07"},
        ExcerptCase{"nul_and_del", std::string("a\0b\x7f", 4), "a\\x00b\\x7F"},
        ExcerptCase{"backslash", "a\\x1B", "a\\\\x1B"},
        ExcerptCase{"byte_order_mark",
                    "\xef\xbb\xbf"
                    "day,cases",
                    "\\uFEFFday,cases"},
        ExcerptCase{"c1_control",
                    "a\xc2\x9b"
                    "2J",
                    "a\\u009B2J"},
        ExcerptCase{"bidirectional_override",
                    "a\xe2\x80\xae"
                    "b",
                    "a\\u202Eb"},
        ExcerptCase{"line_separator",
                    "a\xe2\x80\xa8"
                    "b",
                    "a\\u2028b"},
        ExcerptCase{"utf8_kept", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
                    "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        ExcerptCase{"stray_bytes", "\xff\x80\xc3", "\\xFF\\x80\\xC3"},
        ExcerptCase{"overlong_and_surrogate", "\xc0\xaf\xed\xa0\x80", "\\xC0\\xAF\\xED\\xA0\\x80"},
        ExcerptCase{"cut_at_80", std::string(100, 'a'), std::string(80, 'a') + "..."},
        ExcerptCase{"exactly_80", std::string(80, 'a'), std::string(80, 'a')},
        ExcerptCase{"characters_not_bytes",
                    [] {
                        // Ninety two-byte characters: the cut must fall after 80 characters, which
                        // are 160 bytes.
                        std::string e;
                        for (int i = 0; i < 90; ++i) e += "\xc3\xa9";
                        return e;
                    }(),
                    [] {
                        std::string e;
                        for (int i = 0; i < 80; ++i) e += "\xc3\xa9";
                        return e + "...";
                    }()},
        ExcerptCase{"escape_not_cut", std::string(79, 'a') + "\n", std::string(79, 'a') + "..."}),
    kiv::testing::case_name);

// Any bytes at all come out as printable UTF-8 with nothing left to escape but the backslashes
// the escapes themselves wrote.
TEST(Excerpt, Leaves_nothing_to_escape_in_random_bytes) {
    // Seed 7 fixes the 2000 byte strings; lengths start at 0, so the empty string is among them.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> length(0, 120);
    for (int i = 0; i < 2000; ++i) {
        std::string text;
        for (int n = length(random); n > 0; --n) text += static_cast<char>(byte(random));
        // escaped is checked as well as excerpt, so the output of both must already be fully
        // escaped.
        for (const std::string& shown : {excerpt(text), escaped(text)}) {
            std::string backslashes_doubled;
            // Escaping the output again may only double each backslash; any other change means a
            // byte was left unescaped.
            for (char c : shown) backslashes_doubled += c == '\\' ? "\\\\" : std::string(1, c);
            ASSERT_EQ(escaped(shown), backslashes_doubled) << escaped(text);
        }
    }
}

}  // namespace
}  // namespace kiv::analysis

namespace kiv::analysis {
namespace {

// kiv-run refuses what the dialogs refuse: each value typed into its dialog field (the others
// left as filled) and given to setting_refusal. The s.d. differs on purpose: below 0 the dialog
// refuses it, kiv-run reads it as its size with a note, as scripts written for it expect.
struct RefusalCase {
    // field is the dialog's control id the value is typed into; key is the setting name given to
    // setting_refusal.
    const char* name;
    DialogId dialog;
    int field;
    const char* key;
    double value;
};

class RefusedLikeTheDialogs : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RefusedLikeTheDialogs, Value_by_value) {
    const RefusalCase& c = GetParam();
    auto state = std::make_unique<ModelState>();
    std::map<int, std::string> typed;
    // Starts from the texts the dialog is filled with for a fresh state, so only the field under
    // test differs from them.
    for (const FieldText& f : fill_dialog(*state, c.dialog)) typed[f.id] = f.text;
    // The value goes in as the text shortest gives for it, while setting_refusal receives the same
    // number as a double.
    typed[c.field] = shortest(c.value);
    const DialogAnswer answer = answer_ok(*state, c.dialog, [&](int id) { return typed.at(id); });
    const std::optional<std::string> refused = setting_refusal(c.key, c.value);
    // Agreement both ways: setting_refusal refuses exactly when the dialog's answer names this
    // field; a refusal blamed on another field counts as acceptance of this one.
    EXPECT_EQ(refused.has_value(), answer.field == c.field)
        << c.key << " " << c.value << ": " << answer.message << " / " << refused.value_or("");
}

// Each key is tried at or just past a boundary, such as 0 and -0.5 for R_0 or 0 and 0.1 for mean;
// the test fixes only that both paths agree, not which way.
INSTANTIATE_TEST_SUITE_P(
    Values, RefusedLikeTheDialogs,
    ::testing::Values(RefusalCase{"R_0_below_0", DialogId::CngPara0, 210, "R_0", -0.5},
                      RefusalCase{"R_0_of_0", DialogId::CngPara0, 210, "R_0", 0},
                      RefusalCase{"mean_of_0", DialogId::CngPara0, 211, "mean", 0},
                      RefusalCase{"mean_above_0", DialogId::CngPara0, 211, "mean", 0.1},
                      RefusalCase{"T_max_below_0", DialogId::CngPara0, 214, "T_max", -1},
                      RefusalCase{"I_init_below_0", DialogId::CngPara0, 217, "I_init", -1},
                      RefusalCase{"R_init_below_0", DialogId::CngPara0, 218, "R_init", -5},
                      RefusalCase{"reduction_of_60", DialogId::CngPara2, 251, "reduction", 60},
                      RefusalCase{"reduction_below_0", DialogId::CngPara2, 251, "reduction", -0.1},
                      RefusalCase{"reduction_of_1", DialogId::CngPara2, 251, "reduction", 1},
                      RefusalCase{"on_threshold_below_0", DialogId::CngPara2, 252, "on_threshold",
                                  -1},
                      RefusalCase{"redct_above_1", DialogId::CngPara1, 220, "redct", 1.5},
                      RefusalCase{"redct_of_0", DialogId::CngPara1, 220, "redct", 0}),
    kiv::testing::case_name);

}  // namespace
}  // namespace kiv::analysis
