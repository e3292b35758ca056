// kiv-run ensemble and merge end to end: the same bands however the runs are split, refused
// draws and partials that leave nothing behind, and the chart files.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <set>
#include <string>

#include "analysis/ensemble.h"
#include "support/case_name.h"
#include "support/kiv_run.h"

namespace kiv::cli {
namespace {

using kiv::testing::KivRun;
using kiv::testing::Outcome;

struct Ensemble : KivRun {
    void SetUp() override {
        write("window.toml", "mode = \"onetime\"\n[window.1]\nredct = 0.6\nfrom = 20\nto = 50\n");
        write("none.toml", "mode = \"none\"\n");
    }
    void write(const char* name, const std::string& text) {
        std::ofstream(work.file(name)) << text;
    }
    // A small ensemble of two scenarios, its options before the given ones.
    Outcome ensemble(const std::string& more, const std::string& prefix = "") {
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
    ASSERT_EQ(ensemble("--threads 2 --csv two.csv --json two.json", "LC_ALL=de_DE.UTF-8 ").code, 0);
    for (int k = 1; k <= 4; ++k) {
        const Outcome o = ensemble("--threads 2 --shard " + std::to_string(k) +
                                   "/4 --partial part" + std::to_string(k) + ".kivp");
        ASSERT_EQ(o.code, 0) << o.err;
        EXPECT_EQ(o.out, "");  // a shard writes its partial only
    }
    const Outcome merged =
        run("merge part3.kivp part1.kivp part4.kivp part2.kivp --csv m.csv "
            "--json m.json --figures-csv m-f.csv");
    ASSERT_EQ(merged.code, 0) << merged.err;
    const std::string csv = read("one.csv");
    EXPECT_EQ(csv.substr(0, csv.find('\n')), "day,series,scenario,q05,q25,q50,q75,q95");
    EXPECT_NE(csv.find("\n60,daily_infected,window,"), std::string::npos);
    EXPECT_EQ(read("two.csv"), csv);
    EXPECT_EQ(read("m.csv"), csv);
    EXPECT_EQ(read("two.json"), read("one.json"));
    EXPECT_EQ(read("m.json"), read("one.json"));
    EXPECT_EQ(read("m-f.csv"), read("one-f.csv"));
    EXPECT_NE(read("one-f.csv").find("\ninfections_averted,window,90,"), std::string::npos);

    // A partial in the JSON form that earlier versions wrote merges with the binary ones.
    analysis::EnsemblePartial part;
    ASSERT_EQ(analysis::parse_partial(read("part2.kivp"), "part2.kivp", part), std::nullopt);
    write("part2.json", analysis::partial_json(part));
    const Outcome mixed = run("merge part3.kivp part2.json part1.kivp part4.kivp --csv mixed.csv");
    ASSERT_EQ(mixed.code, 0) << mixed.err;
    EXPECT_EQ(read("mixed.csv"), csv);
}

TEST_F(Ensemble, Merge_refuses_partials_of_another_ensemble_and_writes_nothing) {
    ASSERT_EQ(ensemble("--shard 1/2 --partial a.json").code, 0);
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
    write("broken.json", "{\"format\":\"kiv-ensemble-partial\",\"version\":1}");
    o = run("merge a.json broken.json --csv m.csv");
    EXPECT_EQ(o.code, 2);
    EXPECT_NE(o.err.find("broken.json"), std::string::npos) << o.err;
    std::set<std::string> after = before;
    after.insert("broken.json");
    EXPECT_EQ(files(), after);
}

struct BadDraw {
    const char* name;
    const char* option;
    const char* message;
};

class BadDraws : public Ensemble, public ::testing::WithParamInterface<BadDraw> {};

TEST_P(BadDraws, End_with_exit_2_naming_the_draw_and_write_nothing) {
    write("draws.csv", "R_0,mean\n2.5,4.5\n2.6,four\n");
    const std::set<std::string> before = files();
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
    EXPECT_EQ(read("bands.png").substr(1, 3), "PNG");
    const std::string svg = read("bands.svg");
    EXPECT_NE(svg.find("<svg"), std::string::npos);
    EXPECT_NE(svg.find("KiV ensemble: window, 90 runs"), std::string::npos);
}

}  // namespace
}  // namespace kiv::cli
