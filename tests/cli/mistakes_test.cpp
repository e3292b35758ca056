// Common mistakes on kiv-run's command line, run against the real program: each is caught before
// any run with one line naming the option and what it accepts, or, where the dialogs normalise
// the value, the run goes ahead with a note saying what was changed.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "support/case_name.h"
#include "support/kiv_run.h"

namespace kiv {
namespace {

using kiv::testing::KivRun;
using kiv::testing::Outcome;

// One row of the table: name is handed to kiv::testing::case_name to label the case, args is the
// command line after the program name, code is the expected exit status, and message is compared
// with standard error in full.
struct Mistake {
    const char* name;
    const char* args;
    int code;
    const char* message;  // the whole line on standard error, "kiv-run: " omitted
};

// KivRun supplies run, files and read against a fresh work folder, and WithParamInterface turns
// each Mistake row into its own test.
class Mistakes : public KivRun, public ::testing::WithParamInterface<Mistake> {};

// The whole message is compared, so that a case shows what a user reads.
TEST_P(Mistakes, Are_refused_with_one_line_and_no_file) {
    // run gives back the exit code and the whole of standard output and standard error.
    const Outcome o = run(GetParam().args);
    // Standard error is streamed on failure, so a wrong code shows the message the program gave
    // instead.
    EXPECT_EQ(o.code, GetParam().code) << o.err;
    EXPECT_EQ(o.err, std::string("kiv-run: ") + GetParam().message + "\n");
    // A refused command line writes nothing to standard output, not even a partial log or summary.
    EXPECT_TRUE(o.out.empty()) << o.out;
    // The streamed message is only built when the check fails, that is when files() is not empty,
    // so dereferencing begin() there always has a file to name.
    EXPECT_TRUE(files().empty()) << *files().begin();
}

// Every row expects exit 2. A token starting with "--" is never taken as a value: "--csv --png"
// reports --csv as having no value instead of writing to a file named --png. A single-dash
// negative number, as in --xmin -10 below, is taken as a value. A percentage-looking fraction such
// as 60 is refused with the fraction it most likely meant, 0.6, and a range is refused even in a
// mode that does not use it.
INSTANTIATE_TEST_SUITE_P(
    Table, Mistakes,
    ::testing::Values(
        Mistake{"file_option_takes_the_next_option", "--csv --png", 2,
                "--csv needs a value (FILE) before --png; a value that starts with - is written "
                "--csv=VALUE"},
        Mistake{"number_option_takes_the_next_option", "--R_0 --mean 5", 2,
                "--R_0 needs a value (NUMBER) before --mean; a value that starts with - is "
                "written --R_0=VALUE"},
        Mistake{"misspelt_option", "--R0 3", 2,
                "--R0: no such option; did you mean --R_0? (kiv-run --help lists them)"},
        Mistake{"value_missing_at_the_end", "--csv out.csv --R_0", 2,
                "--R_0 needs a value (NUMBER)"},
        Mistake{"misspelt_option_of_a_subcommand", "rt --from-run --R0 3", 2,
                "--R0: no such option; did you mean --R_0? (kiv-run rt --help lists them)"},
        Mistake{"option_in_the_wrong_case", "--t_max 100", 2,
                "--t_max: no such option; did you mean --T_max? (kiv-run --help lists them)"},
        Mistake{"misspelt_subcommand", "ft --cases c.csv", 2,
                "ft: no such subcommand; did you mean rt? The subcommands are rt, fit, ensemble "
                "and merge (kiv-run --help lists them)"},
        Mistake{"a_second_value", "--R_0 2 3", 2,
                "3: not expected; every option takes one value (kiv-run --help lists them)"},
        Mistake{"cases_without_a_subcommand", "--cases c.csv", 2,
                "--cases belongs to rt and fit: kiv-run rt --cases ... (kiv-run rt --help lists "
                "its options)"},
        Mistake{"option_rt_does_not_read", "rt --from-run --summary x.txt", 2,
                "--summary is not read by kiv-run rt (kiv-run rt --help lists what it reads)"},
        Mistake{"option_fit_does_not_read", "fit --cases c.csv --fit R_0 --threads 2", 2,
                "--threads is not read by kiv-run fit (kiv-run fit --help lists what it reads)"},
        Mistake{"two_outputs_to_standard_output", "--log - --csv -", 2,
                "--log - and --csv - both write to standard output; give one of them a file"},
        Mistake{"sweep_table_without_a_sweep", "--sweep-csv t.csv", 2,
                "--sweep-csv is the table of a sweep; give --sweep"},
        Mistake{"days_with_a_unit", "--T_max 1y", 2,
                "--T_max 1y: not a number; give days, e.g. 365"},
        Mistake{"a_percent_sign", "--reduction 60%", 2,
                "--reduction 60%: not a number; give a plain number, e.g. 0.6 for 60 %"},
        Mistake{"a_percentage_for_a_fraction", "--reduction 60", 2,
                "--reduction 60: a fraction from 0 to 1; 60 % is 0.6"},
        Mistake{"a_window_percentage", "--window 1=80,10,70", 2,
                "--window 1 redct 80: a fraction from 0 to 1; 80 % is 0.8"},
        Mistake{"negative_R_0", "--R_0 -1", 2, "--R_0 -1: below 0: R_0 is 0 or more, e.g. 2.5"},
        Mistake{"negative_I_init", "--I_init -5", 2,
                "--I_init -5: below 0: a number of persons, 0 or more, e.g. 1"},
        Mistake{"mean_of_zero", "--mean 0", 2,
                "--mean 0: not above 0: the mean interval is a number of days, e.g. 4.8"},
        Mistake{"gamma0_below_the_range", "--gamma0 -3000", 2,
                "--gamma0 -3000: so far below 0 that the survival factors overflow; a removal "
                "rate per day, e.g. 0"},
        Mistake{"negative_threshold", "--mode intermittent --on-threshold -1", 2,
                "--on_threshold -1: below 0: a number of infectious persons, 0 or more, e.g. 350"},
        // Refused in every mode, not only where the value is used.
        Mistake{"unused_value_still_refused", "--mode none --reduction 2", 2,
                "--reduction 2: a fraction from 0 to 1; 2 % is 0.02"},
        Mistake{"bad_value_before_rt", "rt --from-run --R_0 -2", 2,
                "--R_0 -2: below 0: R_0 is 0 or more, e.g. 2.5"},
        Mistake{"malformed_shard", "--sweep R_0=1:2:1 --shard 2of3", 2,
                "--shard 2of3: expected K/N with whole numbers 1 ≤ K ≤ N (e.g. 3/8)"}),
    kiv::testing::case_name);

// One case where the program corrects a value instead of refusing it: note is the single line it
// prints, without the "kiv-run: note: " prefix.
struct Normalised {
    const char* name;
    const char* args;
    const char* note;  // the whole of standard error, "kiv-run: note: " omitted
};

// Each Normalised row becomes its own test, with the same work folder and run helper as Mistakes.
class Notes : public KivRun, public ::testing::WithParamInterface<Normalised> {};

TEST_P(Notes, Say_what_the_normalisation_changed_and_the_run_goes_ahead) {
    // --summary s.txt is appended so that the run leaves a file to compare with the quiet run
    // below.
    const Outcome o = run(std::string(GetParam().args) + " --summary s.txt");
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.err, std::string("kiv-run: note: ") + GetParam().note + "\n");
    EXPECT_FALSE(read("s.txt").empty());
    // The same arguments with --quiet must print nothing to standard error and write the same
    // summary, which shows that --quiet only silences the note and does not change the run.
    const Outcome quiet = run(std::string(GetParam().args) + " --quiet --summary q.txt");
    EXPECT_EQ(quiet.code, 0);
    EXPECT_TRUE(quiet.err.empty()) << quiet.err;
    EXPECT_EQ(read("q.txt"), read("s.txt"));
}

// Each row still exits 0. For example, --T_max 20000 is capped at 10000 days, and --I_init 200000
// is capped at the population of 100000 that the note reports.
INSTANTIATE_TEST_SUITE_P(
    Table, Notes,
    ::testing::Values(
        Normalised{"T_max_above_the_longest_run", "--T_max 20000",
                   "--T_max 20000 is above 10000 days; running 10000"},
        Normalised{"negative_sd", "--sd -1", "--sd -1 is below 0; read as 1"},
        Normalised{"sd_of_the_exponential", "--distribution exponential --sd 3",
                   "--sd is not used: the exponential distribution's s.d. is its mean"},
        Normalised{"window_that_stops_before_it_starts", "--mode onetime --window 2=0.5,80,75",
                   "--window 2 from 80 to 75 is dropped (it ends before it starts, or inside an "
                   "earlier window)"},
        Normalised{"I_init_above_the_population", "--I_init 200000",
                   "--I_init 200000 is above the population; running 100000"}),
    kiv::testing::case_name);

// Both spellings of a negative value are accepted: "-10" as the next token and "-5" after "=".
// --summary - sends the summary to standard output, so the run has an output to write.
TEST_F(KivRun, Negative_numbers_are_still_values) {
    const Outcome o = run("--xmin -10 --ymin=-5 --summary -");
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_TRUE(o.err.empty()) << o.err;
}

TEST_F(KivRun, Sweep_with_failed_runs_writes_the_whole_table_and_exits_1) {
    // sd=0:1:1 gives two runs, with sd 0 and sd 1. The one with sd 0 cannot be made, so the sweep
    // exits 1 but still writes a row for each run.
    const Outcome o = run("--sweep sd=0:1:1 --sweep-csv t.csv");
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, "kiv-run: 1 of 2 runs could not be made (see the result column)\n");
    std::istringstream lines(read("t.csv"));
    std::string header, failed, complete;
    // The rows are read in order: the header, then sd 0, then sd 1, which follows the order of the
    // sweep values.
    std::getline(lines, header);
    std::getline(lines, failed);
    std::getline(lines, complete);
    // The 10 characters are "0," plus the first 8 letters of the result, so any result beginning
    // "no_kerne" passes.
    EXPECT_EQ(failed.substr(0, 10), "0,no_kerne") << failed;
    EXPECT_EQ(complete.substr(0, 11), "1,complete,") << complete;
}

// Every line of a help text fits `width` columns.
void expect_fits(const std::string& help, std::size_t width, const std::string& what) {
    std::istringstream lines(help);
    std::string line;
    while (std::getline(lines, line)) EXPECT_LE(line.size(), width) << what << ": " << line;
}

TEST_F(KivRun, Help_starts_with_usage_fits_the_terminal_and_ends_with_examples) {
    const Outcome help = run("--help");
    ASSERT_EQ(help.code, 0);
    // rfind with position 0 can only match at the start, so comparing with 0 is a starts-with
    // check.
    EXPECT_EQ(help.out.rfind("Usage: kiv-run [OPTIONS]", 0), 0u) << help.out;
    expect_fits(help.out, 80, "--help");
    // The second argument of run is put before the command, so COLUMNS=100 reaches the program
    // through its environment.
    expect_fits(run("--help", "COLUMNS=100 ").out, 100, "COLUMNS=100");
    // Wrapping at 100 columns breaks fewer lines, so there are fewer continuation indents and the
    // text is shorter. This shows that COLUMNS is read and that 80 is the width used without it.
    EXPECT_LT(run("--help", "COLUMNS=100 ").out.size(), help.out.size());
    // Each group heading must stand on its own line.
    for (const char* group :
         {"\nModel:\n", "\nIntervention:\n", "\nOutput:\n", "\nSweep:\n", "\nSubcommands:\n"}) {
        EXPECT_NE(help.out.find(group), std::string::npos) << group;
    }
    // The Examples heading must be followed directly by an indented kiv-run command line.
    const std::size_t examples = help.out.find("\nExamples:\n  kiv-run ");
    ASSERT_NE(examples, std::string::npos);
    // Searching from examples + 1 skips the newline before the heading, so any blank line found
    // would come after it. Finding none means Examples is the last paragraph.
    EXPECT_EQ(help.out.find("\n\n", examples + 1), std::string::npos);  // the last paragraph
    // The help does not bake in the build machine's CPU count.
    EXPECT_NE(help.out.find("default: the CPUs this process may use"), std::string::npos);
}

// reads must appear at the start of an indented help line, and refuses must not. The trailing
// space in "--sweep " makes that entry match only --sweep itself, so a longer option such as
// --sweep-csv would not count.
TEST_F(KivRun, Each_subcommands_help_lists_every_option_it_reads) {
    const struct {
        const char* command;
        std::vector<const char*> reads;
        std::vector<const char*> refuses;
    } commands[] = {
        {"rt",
         {"--cases", "--from-run", "--json", "--csv", "--png", "--svg", "--pdf", "--R_0", "--mean",
          "--window", "--scenario", "--quiet", "--threads", "--span", "--delay-mean"},
         {"--summary", "--log", "--sweep"}},
        {"fit",
         {"--cases", "--fit", "--summary", "--save-scenario", "--csv", "--png", "--R_0",
          "--I_init"},
         {"--log", "--sweep", "--json", "--threads"}},
        {"ensemble",
         {"--vary", "--runs", "--csv", "--summary", "--shard", "--threads", "--R_0"},
         {"--log", "--sweep ", "--save-scenario"}},
    };
    for (const auto& c : commands) {
        // Each subcommand's help must exit 0, fit 80 columns and begin with its own usage line.
        const Outcome help = run(std::string(c.command) + " --help");
        ASSERT_EQ(help.code, 0) << c.command;
        expect_fits(help.out, 80, c.command);
        EXPECT_EQ(help.out.rfind(std::string("Usage: kiv-run ") + c.command, 0), 0u);
        for (const char* option : c.reads) {
            // The two leading spaces match the indent of an option line, so an option that is only
            // mentioned inside a description does not count as listed.
            EXPECT_NE(help.out.find(std::string("  ") + option), std::string::npos)
                << c.command << " " << option;
        }
        for (const char* option : c.refuses) {
            EXPECT_EQ(help.out.find(std::string("  ") + option), std::string::npos)
                << c.command << " " << option;
        }
    }
}

}  // namespace
}  // namespace kiv
