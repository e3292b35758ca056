// What kiv-run does to the files it is told to write: an existing file keeps its mode, a link
// keeps pointing at the replaced file, devices and FIFOs are written through, and a failure, a
// full disk or a signal replaces nothing and leaves no temporary behind.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "support/case_name.h"
#include "support/kiv_run.h"

extern char** environ;

namespace kiv {
namespace {

namespace fs = std::filesystem;
using kiv::testing::KivRun;
using kiv::testing::Outcome;

mode_t mode_of(const std::string& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode;
}

// Hidden temporaries (".NAME.XXXXXX") left in a folder.
std::vector<std::string> leftovers(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.size() > 7 && name[0] == '.' && name[name.size() - 7] == '.')
            names.push_back(name);
    }
    return names;
}

void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

struct TargetCase {
    const char* name;
    std::function<void(const kiv::testing::TempDir&)> prepare;  // the files before the run
    const char* args;
    int code;
    std::function<void(const KivRun&)> check;  // the files after it
    const char* prefix = "";                   // environment and umask for the run
    const char* redirect = "";                 // standard output elsewhere
};

class Targets : public KivRun, public ::testing::WithParamInterface<TargetCase> {};

TEST_P(Targets, Are_written_as_promised_and_leave_no_temporary) {
    const TargetCase& c = GetParam();
    if (c.prepare) c.prepare(work);
    const Outcome o = run(c.args, c.prefix, c.redirect);
    EXPECT_EQ(o.code, c.code) << o.err;
    if (c.code != 0) {
        EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
    }
    if (c.check) c.check(*this);
    EXPECT_TRUE(leftovers(work.path()).empty()) << leftovers(work.path()).front();
}

const std::string log_start = "% KiV : R_0 =";

INSTANTIATE_TEST_SUITE_P(
    Cases, Targets,
    ::testing::Values(
        TargetCase{"existing_file_keeps_its_mode",
                   [](const auto& dir) {
                       write(dir.file("out.dat"), "old");
                       ::chmod(dir.file("out.dat").c_str(), 0600);
                   },
                   "--log out.dat", 0,
                   [](const KivRun& k) {
                       EXPECT_EQ(mode_of(k.work.file("out.dat")) & 07777, 0600u);
                       EXPECT_EQ(k.read("out.dat").rfind(log_start, 0), 0u);
                   }},
        TargetCase{
            "new_file_takes_the_mode_the_umask_gives", nullptr, "--log out.dat", 0,
            [](const KivRun& k) { EXPECT_EQ(mode_of(k.work.file("out.dat")) & 07777, 0640u); },
            "umask 027 && "},
        TargetCase{"symlink_stays_and_its_target_is_replaced",
                   [](const auto& dir) {
                       write(dir.file("target.dat"), "old");
                       fs::create_symlink("target.dat", dir.file("link.dat"));
                   },
                   "--log link.dat", 0,
                   [](const KivRun& k) {
                       EXPECT_TRUE(S_ISLNK(mode_of(k.work.file("link.dat"))));
                       EXPECT_EQ(k.read("target.dat").rfind(log_start, 0), 0u);
                   }},
        TargetCase{"dangling_symlink_gets_its_target_created",
                   [](const auto& dir) { fs::create_symlink("made.dat", dir.file("link.dat")); },
                   "--log link.dat", 0,
                   [](const KivRun& k) {
                       EXPECT_TRUE(S_ISLNK(mode_of(k.work.file("link.dat"))));
                       EXPECT_EQ(k.read("made.dat").rfind(log_start, 0), 0u);
                   }},
        TargetCase{"one_failing_output_replaces_none",
                   [](const auto& dir) {
                       write(dir.file("l.dat"), "keep");
                       fs::create_directory(dir.file("adir"));
                   },
                   "--log l.dat --csv a.csv --summary adir", 1,
                   [](const KivRun& k) {
                       EXPECT_EQ(k.read("l.dat"), "keep");
                       EXPECT_FALSE(fs::exists(k.work.file("a.csv")));
                   }},
        TargetCase{"failed_run_replaces_none",
                   [](const auto& dir) { write(dir.file("l.dat"), "keep"); },
                   "--sd 0 --log l.dat --csv a.csv", 1,
                   [](const KivRun& k) {
                       EXPECT_EQ(k.read("l.dat"), "keep");
                       EXPECT_FALSE(fs::exists(k.work.file("a.csv")));
                   }},
        TargetCase{"same_file_twice_is_refused", nullptr, "--log x --csv x", 2,
                   [](const KivRun& k) { EXPECT_FALSE(fs::exists(k.work.file("x"))); }},
        TargetCase{"same_file_through_dot_dot_is_refused",
                   [](const auto& dir) { fs::create_directory(dir.file("sub")); },
                   "--log x --csv sub/../x", 2, nullptr},
        TargetCase{"same_file_through_a_symlink_is_refused",
                   [](const auto& dir) { fs::create_symlink("x", dir.file("y")); },
                   "--log x --csv y", 2, nullptr},
        TargetCase{"output_over_the_scenario_read_is_refused",
                   [](const auto& dir) { write(dir.file("s.toml"), "R_0 = 3\n"); },
                   "--scenario s.toml --log s.toml", 2,
                   [](const KivRun& k) { EXPECT_EQ(k.read("s.toml"), "R_0 = 3\n"); }},
        TargetCase{"saving_over_the_scenario_read_is_allowed",
                   [](const auto& dir) { write(dir.file("s.toml"), "R_0 = 3\n"); },
                   "--scenario s.toml --save-scenario s.toml", 0,
                   [](const KivRun& k) {
                       EXPECT_NE(k.read("s.toml").find("R_0 = 3"), std::string::npos);
                   }},
        TargetCase{"empty_path_is_refused", nullptr, "--log ''", 2, nullptr},
        TargetCase{"folder_path_is_a_directory",
                   [](const auto& dir) { fs::create_directory(dir.file("adir")); }, "--log adir/",
                   1, nullptr},
        TargetCase{"missing_tmpdir_is_not_needed", nullptr, "--log out.dat --summary -", 0,
                   [](const KivRun& k) { EXPECT_TRUE(fs::exists(k.work.file("out.dat"))); },
                   "TMPDIR=/nonexistent/tmp "},
        TargetCase{"full_standard_output_fails", nullptr, "--log -", 1, nullptr, "", ">/dev/full"},
        TargetCase{"full_device_fails",
                   [](const auto& dir) { write(dir.file("keep.csv"), "keep"); },
                   "--log /dev/full --csv keep.csv", 1,
                   [](const KivRun& k) { EXPECT_TRUE(k.read("keep.csv") == "keep"); }},
        TargetCase{"closed_standard_output_fails", nullptr, "--summary -", 1, nullptr, "", ">&-"}),
    kiv::testing::case_name);

TEST_F(KivRun, Fifo_and_process_substitution_are_written_through) {
    ASSERT_EQ(run("--csv plain.csv").code, 0);
    const std::string fifo = work.file("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string got;
    std::thread reader([&] { got = kiv::testing::read_file(fifo); });
    const Outcome o = run("--csv pipe");
    reader.join();
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(got, read("plain.csv"));
    EXPECT_TRUE(S_ISFIFO(mode_of(fifo)));

    // /dev/stdout and a process substitution reach their readers as they are.
    const Outcome to_stdout = run("--csv /dev/stdout");
    EXPECT_EQ(to_stdout.out, read("plain.csv"));
    ASSERT_EQ(std::system(("bash -c \"cd '" + work.path().string() +
                           "' && '" KIV_RUN_PATH "' --csv >(cat > substituted.csv)\" && sleep 0.2")
                              .c_str()),
              0);
    EXPECT_EQ(read("substituted.csv"), read("plain.csv"));
}

TEST_F(KivRun, Device_node_is_written_through_not_replaced) {
    if (::geteuid() != 0) GTEST_SKIP() << "making a device node needs root";
    const std::string device = work.file("null");
    ASSERT_EQ(::mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    const Outcome o = run("--log null --csv null");  // a device may be named twice
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_TRUE(S_ISCHR(mode_of(device)));
    EXPECT_TRUE(leftovers(work.path()).empty());
}

TEST_F(KivRun, Full_file_system_keeps_the_old_file) {
    const std::string small = work.file("small");
    fs::create_directory(small);
    if (::geteuid() != 0 || ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0) {
        GTEST_SKIP() << "mounting a small file system needs root";
    }
    write(small + "/run.dat", "keep");
    const Outcome o = run("--T_max 10000 --log small/run.dat");
    EXPECT_EQ(o.code, 1);
    EXPECT_NE(o.err.find("No space left on device"), std::string::npos) << o.err;
    EXPECT_EQ(kiv::testing::read_file(small + "/run.dat"), "keep");
    EXPECT_TRUE(leftovers(small).empty());
    ::umount(small.c_str());
}

struct SignalCase {
    const char* name;
    int signal;
};

class Signals : public KivRun, public ::testing::WithParamInterface<SignalCase> {};

// A long sweep is stopped once its temporary exists: it ends with 128 + the signal, the old
// table stays and no temporary is left.
TEST_P(Signals, End_the_program_and_remove_its_temporaries) {
    write(work.file("sweep.csv"), "keep");
    const std::string program = KIV_RUN_PATH;
    const std::string csv = work.file("sweep.csv");
    std::vector<std::string> args = {program,       "--sweep", "R_0=1:5:0.00001", "--threads", "1",
                                     "--sweep-csv", csv};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (leftovers(work.path()).empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(leftovers(work.path()).empty()) << "the sweep never started its table";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // rows are being written
    ::kill(pid, GetParam().signal);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + GetParam().signal);
    EXPECT_EQ(read("sweep.csv"), "keep");
    EXPECT_TRUE(leftovers(work.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(Each, Signals,
                         ::testing::Values(SignalCase{"interrupt", SIGINT},
                                           SignalCase{"terminate", SIGTERM},
                                           SignalCase{"hang_up", SIGHUP}),
                         kiv::testing::case_name);

TEST_F(KivRun, Scenario_is_read_from_standard_input_a_fifo_and_a_substitution) {
    const Outcome piped = run("--scenario - --log -", "printf 'R_0 = 3\\n' | ");
    EXPECT_EQ(piped.code, 0) << piped.err;
    EXPECT_EQ(piped.out.rfind("% KiV : R_0 = 3.000", 0), 0u);

    ASSERT_EQ(::mkfifo(work.file("s.fifo").c_str(), 0600), 0);
    std::thread writer([&] { write(work.file("s.fifo"), "R_0 = 4\n"); });
    const Outcome fifo = run("--scenario s.fifo --log -");
    writer.join();
    EXPECT_EQ(fifo.out.rfind("% KiV : R_0 = 4.000", 0), 0u) << fifo.err;

    fs::create_directory(work.file("adir"));
    const Outcome folder = run("--scenario adir");
    EXPECT_EQ(folder.code, 2);
    EXPECT_NE(folder.err.find("is a directory"), std::string::npos);
}

TEST_F(KivRun, Error_messages_quote_at_most_80_characters_of_the_input) {
    write(work.file("s.toml"), "distribution = \"" + std::string(100000, 'x') + "\"\n");
    const Outcome o = run("--scenario s.toml");
    EXPECT_EQ(o.code, 2);
    EXPECT_LT(o.err.size(), 300u);
    const Outcome option = run("--R_0 " + std::string(5000, '7') + "x");
    EXPECT_EQ(option.code, 2);
    EXPECT_LT(option.err.size(), 300u);
}

}  // namespace
}  // namespace kiv
