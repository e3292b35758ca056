// kiv-run ensemble and merge end to end: the same bands however the runs are split, refused
// draws and partials that leave nothing behind, and the chart files.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <set>
#include <string>

#include "support/case_name.h"
#include "support/kiv_run.h"

namespace kiv::cli {
namespace {

using kiv::testing::KivRun;
using kiv::testing::Outcome;
using kiv::testing::read_file;

// Runs kiv-run's ensemble and merge commands end to end through the KivRun fixture, whose run()
// returns the exit code, stdout and stderr, and whose work directory holds every file read or
// written. Before each test the Ensemble fixture writes two scenario files. ensemble() puts a
// fixed 90-run plan with two drawn parameters and seed 5 before the given options, so tests that
// differ only in threads, shards or locale must produce identical bands. Most refusal tests take
// files() before and after the command to show that a failing command leaves the directory
// unchanged. They also check that the message is one line.
struct Ensemble : KivRun {
    void SetUp() override {
        // A one-time scenario with window 1 reducing by 0.6 from day 20 to day 50, and a scenario
        // with no intervention.
        write("window.toml", "mode = \"onetime\"\n[window.1]\nredct = 0.6\nfrom = 20\nto = 50\n");
        write("none.toml", "mode = \"none\"\n");
    }
    void write(const char* name, const std::string& text) {
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before any command reads it.
        std::ofstream(work.file(name)) << text;
    }
    // A small ensemble of two scenarios, its options before the given ones.
    Outcome ensemble(const std::string& more, const std::string& prefix = "") {
        // The prefix goes in front of the command line and carries environment assignments such as
        // LC_ALL.
        return run(
            "ensemble --T_max 60 --vary R_0=uniform:2:3 --vary mean=normal:4.8:0.5 "
            "--runs 90 --seed 5 --scenario none.toml --scenario window.toml " +
                more,
            prefix);
    }
};

TEST_F(Ensemble, Threads_shards_and_locales_give_the_same_bands) {
    ASSERT_EQ(ensemble("--threads 1 --csv one.csv --json one.json --figures-csv one-f.csv").code,
              0);
    // The second run uses two threads and a German locale, and must still match the first run byte
    // for byte.
    ASSERT_EQ(ensemble("--threads 2 --csv two.csv --json two.json", "LC_ALL=de_DE.UTF-8 ").code, 0);
    for (int k = 1; k <= 4; ++k) {
        // Four shards of the same 90 runs, each written only as a partial file.
        const Outcome o = ensemble("--threads 2 --shard " + std::to_string(k) +
                                   "/4 --partial part" + std::to_string(k) + ".kivp");
        ASSERT_EQ(o.code, 0) << o.err;
        EXPECT_EQ(o.out, "");  // a shard writes its partial only
    }
    // The partials are merged out of order, so merge must not depend on the order of its
    // arguments.
    const Outcome merged =
        run("merge part3.kivp part1.kivp part4.kivp part2.kivp --csv m.csv "
            "--json m.json --figures-csv m-f.csv");
    ASSERT_EQ(merged.code, 0) << merged.err;
    const std::string csv = read("one.csv");
    EXPECT_EQ(csv.substr(0, csv.find('\n')), "day,series,scenario,q05,q25,q50,q75,q95");
    // Day 60 is the last day of a T_max of 60.
    EXPECT_NE(csv.find("\n60,daily_infected,window,"), std::string::npos);
    EXPECT_EQ(read("two.csv"), csv);
    EXPECT_EQ(read("m.csv"), csv);
    EXPECT_EQ(read("two.json"), read("one.json"));
    EXPECT_EQ(read("m.json"), read("one.json"));
    EXPECT_EQ(read("m-f.csv"), read("one-f.csv"));
    // The figures CSV reports averted infections for the window scenario over all 90 runs.
    EXPECT_NE(read("one-f.csv").find("\ninfections_averted,window,90,"), std::string::npos);
}

// The checked-in partial of runs 0 to 5 in the JSON form of earlier versions, merged with the
// runs 6 to 11 made now, gives the bands of all 12 made now.
TEST_F(Ensemble, A_partial_in_the_json_form_of_earlier_versions_merges_with_binary_ones) {
    write("none.toml", "mode = \"none\"\n");
    // Both scenario files are rewritten so that the window (days 2 to 5) fits inside the 8-day
    // plan.
    write("window.toml", "mode = \"onetime\"\n[window.1]\nredct = 0.6\nfrom = 2\nto = 5\n");
    const std::string plan =
        "ensemble --T_max 8 --vary R_0=uniform:2:3 --vary sd=uniform:1:7 --runs 12 --seed 1 "
        "--scenario none.toml --scenario window.toml ";
    ASSERT_EQ(run(plan + "--csv whole.csv --figures-csv whole-f.csv").code, 0);
    // Shard 2 of 2 holds runs 6 to 11 of the 12.
    ASSERT_EQ(run(plan + "--shard 2/2 --partial later.kivp").code, 0);
    // The single quotes keep the partials directory a single word for the shell.
    const Outcome mixed = run("merge later.kivp '" + std::string(KIV_PARTIALS_DIR) +
                              "/runs-0-6.json' --csv mixed.csv --figures-csv mixed-f.csv");
    ASSERT_EQ(mixed.code, 0) << mixed.err;
    EXPECT_EQ(read("mixed.csv"), read("whole.csv"));
    EXPECT_EQ(read("mixed-f.csv"), read("whole-f.csv"));
}

TEST_F(Ensemble, Merge_refuses_partials_of_another_ensemble_and_writes_nothing) {
    ASSERT_EQ(ensemble("--shard 1/2 --partial a.json").code, 0);
    // Seed 6, one drawn parameter and no scenarios, so b.json belongs to a different ensemble than
    // a.json.
    ASSERT_EQ(run("ensemble --T_max 60 --vary R_0=uniform:2:3 --runs 90 --seed 6 --shard 2/2 "
                  "--partial b.json")
                  .code,
              0);
    const std::set<std::string> before = files();
    Outcome o = run("merge a.json b.json --csv m.csv");
    EXPECT_EQ(o.code, 2);
    EXPECT_NE(o.err.find("b.json: it is of another ensemble"), std::string::npos) << o.err;
    o = run("merge a.json a.json --csv m.csv");
    EXPECT_EQ(o.code, 2);
    EXPECT_NE(o.err.find("a second time"), std::string::npos) << o.err;
    // A file with only the format and version fields must be refused, naming that file.
    write("broken.json", "{\"format\":\"kiv-ensemble-partial\",\"version\":1}");
    o = run("merge a.json broken.json --csv m.csv");
    EXPECT_EQ(o.code, 2);
    EXPECT_NE(o.err.find("broken.json"), std::string::npos) << o.err;
    // broken.json is the only new file, because the test itself wrote it.
    std::set<std::string> after = before;
    after.insert("broken.json");
    EXPECT_EQ(files(), after);
}

// Partials that contradict themselves or each other, made from the checked-in one: each merge
// ends with exit 2 and one line naming the file, and writes nothing.
TEST_F(Ensemble, Merge_refuses_partials_that_contradict_themselves_and_writes_nothing) {
    const std::string text = read_file(std::string(KIV_PARTIALS_DIR) + "/runs-0-6.json");
    // Replaces the first occurrence of from, and fails the test if the text does not contain it.
    auto edited = [&text](const std::string& from, const std::string& to) {
        std::string t = text;
        const std::size_t at = t.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return t.replace(at, from.size(), to);
    };
    write("a.json", text);
    write("no-ranges.json", edited("\"ranges\":[[0,6]]", "\"ranges\":[]"));
    write("days.json", edited("\"days\":8", "\"days\":1e30"));
    write("relabelled.json", edited("\"ranges\":[[0,6]]", "\"ranges\":[[6,12]]"));
    // A file name holding an escape sequence, with contents that are not a partial.
    write("bad\x1b[2Jname.json", "{");
    const std::set<std::string> before = files();
    const struct {
        const char* files;
        const char* message;
    } cases[] = {
        {"no-ranges.json no-ranges.json",
         "no-ranges.json: the partial summary contradicts itself: the complete and failed runs "
         "of scenario none are not the 0 runs of its ranges"},
        {"a.json days.json", "days.json: the partial summary is damaged at \"days\" of scenario 1"},
        {"a.json relabelled.json", "relabelled.json: the partial summary contradicts itself"},
        {"a.json a.json", "a.json: it holds runs 0 to 5 a second time"},
        {"a.json bad*name.json", "bad\\x1B[2Jname.json: not a partial summary"},
    };
    for (const auto& c : cases) {
        const Outcome o = run(std::string("merge ") + c.files + " --csv m.csv --json m.json");
        EXPECT_EQ(o.code, 2) << c.files;
        // rfind at position 0 checks that the message starts with the prefix.
        EXPECT_EQ(o.err.rfind(std::string("kiv-run: ") + c.message, 0), 0u) << o.err;
        // The only newline must be the last character.
        EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << "one line: " << o.err;
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(files(), before);
    }
}

// A compare file is checked as a scenario file is before the TOML parser sees it: a key of
// 100,001 parts took the parser's stack and ended the program.
TEST_F(Ensemble, A_compare_file_nested_deeper_than_a_scenario_is_refused_before_it_is_parsed) {
    // A table header followed by a dotted key of 100,001 parts.
    std::string deep = "[a]\nb";
    for (int i = 0; i < 100'000; ++i) deep += ".b";
    write("deep.toml", deep + " = 1\n");
    const std::set<std::string> before = files();
    const Outcome o = run("ensemble --runs 4 --T_max 5 --compare deep.toml --csv bands.csv");
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.err,
              "kiv-run: --compare deep.toml:2: keys, tables and values nest more than 16 levels "
              "deep (a scenario needs three: window.1.redct)\n");
    EXPECT_EQ(files(), before);
}

// Names from the command line and the files read reach messages escaped on one line; a
// scenario name that a table's field or a message cannot carry is refused naming the option.
struct BadName {
    const char* name;
    std::string arguments;
    std::string message;
};

class BadNames : public Ensemble, public ::testing::WithParamInterface<BadName> {};

TEST_P(BadNames, End_with_exit_2_and_one_line_quoting_them) {
    write("none.toml", "mode = \"none\"\n");
    // TOML table names containing a comma and an escaped newline, for the compare cases.
    write("commas.toml", "[\"a,b\"]\nmode = \"none\"\n");
    write("newlines.toml", "[\"a\\nb\"]\nmode = \"none\"\n");
    const std::set<std::string> before = files();
    // Only the ensemble cases get the short-run options. merge takes no such options.
    const bool ensemble = GetParam().arguments.starts_with("ensemble");
    const Outcome o =
        run(GetParam().arguments + (ensemble ? " --runs 4 --T_max 5" : "") + " --csv bands.csv");
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.err, "kiv-run: " + GetParam().message + "\n");
    EXPECT_EQ(files(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, BadNames,
    ::testing::Values(
        BadName{"merge_of_a_file_name_with_a_newline", "merge \"$(printf 'no\\nsuch.bin')\"",
                "no\\nsuch.bin cannot be opened: No such file or directory"},
        BadName{"merge_of_a_file_name_with_an_escape", "merge \"$(printf 'j\\033[31mred.bin')\"",
                "j\\x1B[31mred.bin cannot be opened: No such file or directory"},
        BadName{"merge_of_an_empty_file_name", "merge ''", "merge '': the file name is empty"},
        BadName{"compare_file_name_with_a_newline",
                "ensemble --compare \"$(printf 'no\\nsuch.toml')\"",
                "--compare no\\nsuch.toml cannot be opened: No such file or directory"},
        BadName{"scenario_name_with_a_newline",
                "ensemble --scenario \"$(printf 'a\\nb=none.toml')\"",
                "--scenario a\\nb=none.toml: scenario name 'a\\nb': use 1 to 64 letters, digits, "
                "'_', '-' and '.'"},
        BadName{"scenario_name_with_a_comma", "ensemble --scenario a,b=none.toml",
                "--scenario a,b=none.toml: scenario name 'a,b': use 1 to 64 letters, digits, "
                "'_', '-' and '.'"},
        BadName{"scenario_name_with_an_escape",
                "ensemble --scenario \"$(printf 'a\\033[2J=none.toml')\"",
                "--scenario a\\x1B[2J=none.toml: scenario name 'a\\x1B[2J': use 1 to 64 "
                "letters, digits, '_', '-' and '.'"},
        BadName{"scenario_name_empty", "ensemble --scenario =none.toml",
                "--scenario =none.toml: scenario name '': use 1 to 64 letters, digits, '_', '-' "
                "and '.'"},
        BadName{"scenario_name_of_5000_characters",
                "ensemble --scenario " + std::string(5000, 'n') + "=none.toml",
                "--scenario " + std::string(80, 'n') + "...: scenario name '" +
                    std::string(80, 'n') + "...': use 1 to 64 letters, digits, '_', '-' and '.'"},
        BadName{"scenario_file_named_as_no_name_can_be", "ensemble --scenario 'my none.toml'",
                "--scenario my none.toml: scenario name 'my none': use 1 to 64 letters, digits, "
                "'_', '-' and '.'; name it as NAME=FILE"},
        BadName{"compare_table_name_with_a_comma", "ensemble --compare commas.toml",
                "--compare commas.toml: scenario name 'a,b': use 1 to 64 letters, digits, '_', "
                "'-' and '.'"},
        BadName{"compare_table_name_with_a_newline", "ensemble --compare newlines.toml",
                "--compare newlines.toml: scenario name 'a\\nb': use 1 to 64 letters, digits, "
                "'_', '-' and '.'"}),
    kiv::testing::case_name);

struct BadDraw {
    const char* name;
    const char* option;
    const char* message;
};

class BadDraws : public Ensemble, public ::testing::WithParamInterface<BadDraw> {};

TEST_P(BadDraws, End_with_exit_2_naming_the_draw_and_write_nothing) {
    write("draws.csv", "R_0,mean\n2.5,4.5\n2.6,four\n");
    const std::set<std::string> before = files();
    // Each refused option is given with three outputs, and none of them may be created.
    const Outcome o = run(std::string("ensemble --runs 10 ") + GetParam().option +
                          " --csv bands.csv --png bands.png --partial p.json");
    EXPECT_EQ(o.code, 2);
    EXPECT_NE(o.err.find(GetParam().message), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << "one line: " << o.err;
    EXPECT_EQ(files(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Vary, BadDraws,
    ::testing::Values(
        BadDraw{"unknown_name", "--vary R0=uniform:2:3", "--vary R0=uniform:2:3: 'R0' is not"},
        BadDraw{"inverted_range", "--vary R_0=uniform:3:2", "LO must be below HI"},
        BadDraw{"zero_sd", "--vary mean=normal:4.8:0", "SD must be above 0"},
        BadDraw{"bad_row", "--vary csv:draws.csv", "--vary draws.csv line 3: mean 'four'"},
        BadDraw{"file_name_with_control_characters", "--vary \"csv:$(printf 'dr\\033aws.csv')\"",
                "--vary dr\\x1Baws.csv cannot be opened"},
        BadDraw{"drawn_twice", "--vary R_0=uniform:2:3 --vary R_0=normal:2.5:1",
                "R_0 is drawn twice"},
        BadDraw{"shard_without_partial", "--shard 1/2 --partial ''", "--partial"},
        BadDraw{"bad_quantiles", "--quantiles 50,5", "--quantiles 50,5"}),
    kiv::testing::case_name);

TEST_F(Ensemble, Draws_the_ribbons_as_png_and_svg) {
    const Outcome o = ensemble("--png bands.png --svg bands.svg --size 400x240");
    ASSERT_EQ(o.code, 0) << o.err;
    // Bytes 1 to 3 of a PNG file's signature are "PNG".
    EXPECT_EQ(read("bands.png").substr(1, 3), "PNG");
    const std::string svg = read("bands.svg");
    EXPECT_NE(svg.find("<svg"), std::string::npos);
    EXPECT_NE(svg.find("KiV ensemble: window, 90 runs"), std::string::npos);
}

}  // namespace
}  // namespace kiv::cli
