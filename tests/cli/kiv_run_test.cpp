// The kiv-run program as scripts use it: outputs, exit codes, messages, and that nothing is
// left behind when it fails.
#include <gtest/gtest.h>

#include <QImage>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include "engine/simulation.h"
#include "support/case_name.h"
#include "support/kiv_run.h"
#include "support/log_file.h"

namespace kiv {
namespace {

using kiv::testing::KivRun;
using kiv::testing::Outcome;

// Runs the kiv-run program through the KivRun fixture as a script would and checks what it leaves
// behind. Covered are its outputs and their byte contents, its exit codes and one-line messages,
// and its refusal to leave files when it fails. Tests pass arguments to run(), an optional
// environment prefix in front, then read the work directory with files() and read(). Later tests
// show that the bytes stay the same under a German locale and match stored FNV-1a fingerprints of
// the log and the CSV.
TEST_F(KivRun, Log_equals_the_programs_temp_dat_byte_for_byte) {
    ASSERT_EQ(run("--log run.dat").code, 0);
    // The program's "&Calculate" runs the same engine on the defaults and logs to temp.dat.
    const std::filesystem::path old = std::filesystem::current_path();
    // The engine runs inside the capture directory, so its temp.dat lands there. The working
    // directory is restored before comparing.
    std::filesystem::current_path(capture.path());
    auto state = std::make_unique<ModelState>();
    state->params.intervention_mode = InterventionMode::None;
    ASSERT_EQ(run_simulation(*state, InterventionMode::None), RunResult::Complete);
    std::filesystem::current_path(old);
    EXPECT_EQ(read("run.dat"), kiv::testing::read_file(capture.file("temp.dat")));

    // "-" sends the log to stdout instead of a file.
    const Outcome to_stdout = run("--log -");
    EXPECT_EQ(to_stdout.code, 0);
    EXPECT_EQ(to_stdout.out, read("run.dat"));
}

TEST_F(KivRun, Without_outputs_prints_a_summary) {
    const Outcome o = run("--R_0 3");
    EXPECT_EQ(o.code, 0);
    EXPECT_NE(o.out.find("final_size"), std::string::npos);
    EXPECT_TRUE(o.err.empty()) << o.err;
    // With no output option, nothing is written to the work directory.
    EXPECT_TRUE(files().empty());
}

TEST_F(KivRun, Chart_files_are_written_and_the_png_holds_the_four_curve_colours) {
    const Outcome o = run("--ymax 100000 --png c.png --svg c.svg --pdf c.pdf --size 1200x700");
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_TRUE(o.err.empty()) << o.err;
    EXPECT_EQ(files(), (std::set<std::string>{"c.png", "c.svg", "c.pdf"}));
    EXPECT_EQ(read("c.pdf").substr(0, 5), "%PDF-");
    EXPECT_NE(read("c.svg").find("<svg"), std::string::npos);
    QImage image(QString::fromStdString(work.file("c.png")));
    ASSERT_EQ(image.size(), QSize(1200, 700));
    std::set<QRgb> colours;
    for (int y = 0; y < image.height(); ++y) {
        // Masking drops the alpha byte, so only the RGB colour is compared.
        for (int x = 0; x < image.width(); ++x) colours.insert(image.pixel(x, y) & 0xffffff);
    }
    // Blue, red, green and black must each appear in at least one pixel.
    for (QRgb c : {0x0000ffu, 0xff0000u, 0x00ff00u, 0x000000u}) {
        EXPECT_TRUE(colours.count(c)) << std::hex << c;
    }
}

TEST_F(KivRun, Scenario_file_repeats_a_run_and_options_override_it) {
    ASSERT_EQ(
        run("--mode onetime --window 2=0.5,80,100 --mean 5 --save-scenario s.toml --log a.dat")
            .code,
        0);
    // Reloading the saved scenario must reproduce the first log exactly.
    ASSERT_EQ(run("--scenario s.toml --log b.dat").code, 0);
    EXPECT_EQ(read("a.dat"), read("b.dat"));
    // An option given after --scenario overrides the file's value, while the saved window 2 stays.
    ASSERT_EQ(run("--scenario s.toml --mean 6 --log c.dat").code, 0);
    EXPECT_NE(read("c.dat").find("mean = 6.000"), std::string::npos);
    EXPECT_NE(read("c.dat").find("2( 0.500,   80.00,  100.00)"), std::string::npos);
}

TEST_F(KivRun, Sweep_writes_one_row_per_combination) {
    const Outcome o = run("--sweep R_0=1.5:2.5:0.5 --sweep mean=4:5:1 --threads 2");
    ASSERT_EQ(o.code, 0) << o.err;
    std::istringstream lines(o.out);
    std::string line;
    int rows = 0;
    while (std::getline(lines, line)) ++rows;
    // R_0 takes 1.5, 2.0 and 2.5 and the mean takes 4 and 5, giving 6 rows plus the header.
    EXPECT_EQ(rows, 1 + 3 * 2);
    EXPECT_EQ(o.out.substr(0, 19), "R_0,mean,result,pea");
    EXPECT_NE(o.out.find("\n2.5,5,complete,"), std::string::npos) << o.out;
}

TEST_F(KivRun, Help_lists_every_option_with_defaults_and_version_answers) {
    const Outcome help = run("--help");
    EXPECT_EQ(help.code, 0);
    for (const char* option : {"--R_0",
                               "--mean",
                               "--sd",
                               "--gamma0",
                               "--T_max",
                               "--I_init",
                               "--R_init",
                               "--distribution",
                               "--mode",
                               "--window",
                               "--reduction",
                               "--on-threshold",
                               "--off-threshold",
                               "--scenario",
                               "--save-scenario",
                               "--log",
                               "--csv",
                               "--png",
                               "--svg",
                               "--pdf",
                               "--summary",
                               "--sweep",
                               "--threads",
                               "--version",
                               "days",
                               "4.8",
                               "350"}) {
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    }
    const Outcome version = run("--version");
    EXPECT_EQ(version.code, 0);
    EXPECT_NE(version.out.find("kiv-run 1."), std::string::npos);
}

struct ErrorCase {
    const char* name;
    const char* args;
    int code;
    const char* culprit;
};

class KivRunErrors : public KivRun, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(KivRunErrors, Give_one_line_the_exit_code_and_no_file) {
    // Four output options are added to every case, and none of them may be created.
    const Outcome o =
        run(std::string(GetParam().args) + " --log l.dat --csv l.csv --png l.png --summary s.txt");
    // The cases use exit 2 for refused arguments and exit 1 for runs or writes that fail.
    EXPECT_EQ(o.code, GetParam().code) << o.err;
    ASSERT_FALSE(o.err.empty());
    EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;  // exactly one line
    EXPECT_EQ(o.err.rfind("kiv-run: ", 0), 0u) << o.err;
    EXPECT_NE(o.err.find(GetParam().culprit), std::string::npos) << o.err;
    // The streamed expression is evaluated only on failure, when the set is not empty, so
    // dereferencing begin() is valid there.
    EXPECT_TRUE(files().empty()) << *files().begin();
    EXPECT_TRUE(o.out.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KivRunErrors,
    ::testing::Values(
        ErrorCase{"unknown_option", "--frobnicate", 2, "--frobnicate"},
        ErrorCase{"letters_for_a_number", "--R_0 abc", 2, "abc"},
        ErrorCase{"unknown_distribution", "--distribution cauchy", 2, "cauchy"},
        ErrorCase{"unknown_mode", "--mode sometimes", 2, "sometimes"},
        ErrorCase{"missing_scenario", "--scenario missing.toml", 2, "missing.toml"},
        ErrorCase{"window_out_of_range", "--window 7=1,2,3", 2, "7=1,2,3"},
        ErrorCase{"malformed_size", "--size 12by7", 2, "12by7"},
        ErrorCase{"no_kernel", "--sd 0", 1, "could not be made"},
        ErrorCase{"not_converged", "--R_0 30 --mean 0.5 --sd 0.1", 1, "did not converge"},
        ErrorCase{"nan", "--R_0 nan", 2, "--R_0 nan: must be a finite number"},
        ErrorCase{"unwritable_output", "--pdf no/such/dir/c.pdf", 1, "no/such/dir/c.pdf"},
        ErrorCase{"decimal_comma", "--R_0 1,5", 2, "--R_0 1,5: not a number; use a decimal point"},
        ErrorCase{"letters_after_a_number", "--mean 12abc", 2, "--mean 12abc: not a number"},
        ErrorCase{"infinite", "--gamma0 -inf", 2, "--gamma0 -inf: must be a finite number"},
        ErrorCase{"nan_in_a_window", "--window 1=0.5,nan,3", 2, "1=0.5,nan,3"},
        ErrorCase{"empty_x_range", "--xmin 5 --xmax 5", 2, "xmin (5) must lie below xmax (5)"},
        ErrorCase{"inverted_y_range", "--ymin 10 --ymax 1", 2, "ymin (10) must lie below ymax (1)"},
        ErrorCase{"counts_leave_the_doubles", "--I_init 1e308 --R_init -1e308", 1,
                  "range of numbers"},
        ErrorCase{"huge_R_0", "--R_0 1e300", 1, "R_0 is too large"}),
    kiv::testing::case_name);

class SweepErrors : public KivRun, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(SweepErrors, Are_refused_before_any_run) {
    // The sweep CSV must not be created either.
    const Outcome o = run(std::string(GetParam().args) + " --sweep-csv t.csv");
    EXPECT_EQ(o.code, GetParam().code) << o.err;
    EXPECT_NE(o.err.find(GetParam().culprit), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
    EXPECT_TRUE(files().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SweepErrors,
    ::testing::Values(
        ErrorCase{"zero_step", "--sweep R_0=1:2:0", 2, "STEP must not be 0"},
        ErrorCase{"step_of_the_wrong_sign", "--sweep R_0=2:1:0.1", 2, "STEP must be negative"},
        ErrorCase{"more_than_a_billion_runs", "--sweep mean=1:100000:1 --sweep sd=1:100000:1", 2,
                  "10^9 runs"},
        ErrorCase{"repeated_axis", "--sweep R_0=1:2:1 --sweep R_0=1:3:1", 2, "given twice"},
        ErrorCase{"shard_beyond_the_count", "--sweep R_0=1:2:1 --shard 3/2", 2, "--shard 3/2"},
        ErrorCase{"shard_without_sweep", "--shard 1/2", 2, "--shard divides a sweep"}),
    kiv::testing::case_name);

// Whether the system has the German UTF-8 locale (dev.sh generates it).
bool have_german_locale() {
    // std::system returns 0 only if grep matched. The pattern accepts "utf8" and "utf-8" in any
    // case.
    return std::system("locale -a 2>/dev/null | grep -qi '^de_DE\\.utf-\\?8$'") == 0;
}

TEST_F(KivRun, Every_output_is_the_same_under_a_german_locale) {
    if (!have_german_locale()) GTEST_SKIP() << "the locale de_DE.UTF-8 is not installed";
    const std::string german = "LC_ALL=de_DE.UTF-8 LANG=de_DE.UTF-8 ";
    // The chart makes kiv-run start Qt, which takes the locale of the environment.
    const std::vector<std::string> commands = {
        "--mode intermittent --gamma0 0.05 --log l.dat --csv l.csv --svg l.svg --summary s.json "
        "--summary-format json --save-scenario s.toml",
        "--sweep R_0=1.5:2.5:0.5 --sweep-csv c-sweep.csv",
        "rt --from-run --noise-seed 3 --csv rt.csv --json rt.json --svg rt.svg",
    };
    // The plain runs come first and their files are saved. The German runs then overwrite the same
    // names, and each file must come out identical.
    for (const std::string& command : commands) ASSERT_EQ(run(command).code, 0) << command;
    std::map<std::string, std::string> plain;
    for (const std::string& name : files()) plain[name] = read(name.c_str());
    for (const std::string& command : commands) {
        const Outcome o = run(command, german);
        ASSERT_EQ(o.code, 0) << command << ": " << o.err;
    }
    for (const auto& [name, text] : plain) {
        EXPECT_EQ(read(name.c_str()), text) << name;
    }
    EXPECT_NE(plain["l.dat"].find(" 5.000"), std::string::npos);  // a decimal point, not a comma
}

// 64-bit FNV-1a of a file's bytes.
std::uint64_t fingerprint(const std::string& bytes) {
    // The 64-bit FNV offset basis. Each byte is XORed in, then the value is multiplied by the FNV
    // prime, wrapping modulo 2^64.
    std::uint64_t h = 0xcbf29ce484222325u;
    for (const unsigned char c : bytes) h = (h ^ c) * 0x100000001b3u;
    return h;
}

struct BitsCase {
    const char* name;
    const char* args;
    std::uint64_t log;  // fingerprints of the run log and the results CSV as first released
    std::uint64_t csv;
};

class SameBits : public KivRun, public ::testing::WithParamInterface<BitsCase> {};

// The run log and the results table (every double in its shortest exact form) of a table of
// runs over every kind, mode, gamma0 > 0 and the longest kernel keep the bytes they had before
// the engine was made faster.
TEST_P(SameBits, As_the_first_release_for_every_kind_mode_and_length) {
    // A single differing byte in either file changes its fingerprint.
    ASSERT_EQ(run(std::string(GetParam().args) + " --log run.dat --csv run.csv").code, 0);
    EXPECT_EQ(fingerprint(read("run.dat")), GetParam().log);
    EXPECT_EQ(fingerprint(read("run.csv")), GetParam().csv);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, SameBits,
    ::testing::Values(
        BitsCase{"def", "", 0x3dff4d85b38faa33u, 0x5349f62f589b37b0u},
        BitsCase{"weib_onetime", "--mode onetime", 0xa5f479332f0d93c0u, 0x61722d538c99f830u},
        BitsCase{"weib_inter", "--mode intermittent", 0xe407492e85692371u, 0x15bd701e3e4fa23bu},
        BitsCase{"gamma", "--distribution gamma", 0x954417285168260au, 0x47cf38c172d55263u},
        BitsCase{"gamma_inter", "--distribution gamma --mode intermittent", 0x0b9e708c5b0749c5u,
                 0xc8e20ad758284a98u},
        BitsCase{"lognormal", "--distribution lognormal --mode onetime", 0x6445d5a4dc2e17d9u,
                 0x7828ba011b6b275cu},
        BitsCase{"expo", "--distribution exponential", 0x43387751db5499d7u, 0xb6b6b77567d206d8u},
        BitsCase{"seir", "--distribution seir --mode intermittent", 0xba20fab685da3712u,
                 0x8a8277a84f5c6b0cu},
        BitsCase{"seir2", "--distribution seir --sd 4 --gamma0 0.05", 0x5b113531730bf81au,
                 0xfd3d2df766d8d95bu},
        BitsCase{"g0", "--gamma0 0.1", 0xccbbb37eb377d0ccu, 0xe3cd59de5f2bae7eu},
        BitsCase{"g0b", "--gamma0 0.2 --distribution gamma --mode onetime", 0x2d16a2e55b8ec24cu,
                 0x3055df5204a67aa9u},
        BitsCase{"survival_underflows",
                 "--gamma0 60 --distribution exponential --mean 27.86 --T_max 400",
                 0xd98b070fd75598edu, 0xb6d5c3ebdc3d933eu},
        BitsCase{"long", "--T_max 10000", 0xf72a89fa557d8ba0u, 0x28e8f170c14bf58eu},
        BitsCase{"worst", "--T_max 10000 --distribution exponential --mean 27.86",
                 0x8ac960fa900142cdu, 0xca230c9d5fcacee0u},
        BitsCase{"worst_g", "--T_max 10000 --distribution exponential --mean 27.86 --gamma0 0.03",
                 0x50f62f9c329d4276u, 0x38db40f8555b6186u},
        BitsCase{
            "iinit",
            "--I_init 50 --R_init 50000 --mode intermittent --on-threshold 100 --off-threshold 20",
            0x92eaa17960bdb5b1u, 0x476de768688cb61fu},
        BitsCase{"r0", "--R_0 5 --mean 3 --sd 1.2 --distribution weibull", 0x4095e1a71f51b0bau,
                 0xc45faaf58dd44680u}),
    kiv::testing::case_name);

TEST_F(KivRun, Sweep_saves_its_base_scenario_normalised) {
    ASSERT_EQ(run("--sweep R_0=1:2:1 --T_max 200.9 --I_init 10 --sweep-csv t.csv "
                  "--save-scenario s.toml")
                  .code,
              0);
    const std::string saved = read("s.toml");
    // T_max 200.9 is saved as 200.0 and I_init as 10.0, the values after normalisation.
    EXPECT_NE(saved.find("T_max = 200.0"), std::string::npos) << saved;
    EXPECT_NE(saved.find("I_init = 10.0"), std::string::npos) << saved;
}

TEST_F(KivRun, Sweep_refuses_single_run_outputs) {
    // A chart output is refused with exit 2 when a sweep is given, and nothing is written.
    const Outcome o = run("--sweep R_0=1:2:1 --png x.png");
    EXPECT_EQ(o.code, 2);
    EXPECT_TRUE(files().empty());
}

}  // namespace
}  // namespace kiv
