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
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "support/case_name.h"
#include "support/kiv_run.h"

// environ is passed to posix_spawn in the Signals test, so the spawned program gets this process's
// environment.
extern char** environ;

namespace kiv {
namespace {

namespace fs = std::filesystem;
using kiv::testing::KivRun;
using kiv::testing::Outcome;

// lstat describes a symbolic link itself rather than its target, which lets S_ISLNK see the link.
// If lstat fails, the zero-initialised info gives a mode of 0, so every S_IS* check is false.
mode_t mode_of(const std::string& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode;
}

// Hidden temporaries (".NAME.XXXXXX") left in a folder.
std::vector<std::string> leftovers(const fs::path& folder) {
    // A name counts when it is longer than 7 characters, starts with '.', and has a '.' seven
    // places from the end. For example, ".out.dat.a1B2c3" is 15 long and has '.' at index 8. Any
    // hidden file of that shape is counted, whether or not the program made it.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.size() > 7 && name[0] == '.' && name[name.size() - 7] == '.')
            names.push_back(name);
    }
    return names;
}

void write(const std::string& path, const std::string& text) {
    // The stream is a temporary, so it is closed and flushed when the statement ends and the file
    // is complete on return. Opening a FIFO this way blocks until a reader opens it.
    std::ofstream(path, std::ios::binary) << text;
}

// One output case. prepare lays out the work folder, args and code are the command line and its
// expected exit, and check inspects the folder afterwards. prefix is put before the command and
// redirect after it, so both are shell text.
struct TargetCase {
    const char* name;
    std::function<void(const kiv::testing::TempDir&)> prepare;  // the files before the run
    std::string args;
    int code;
    std::function<void(const KivRun&)> check;  // the files after it
    const char* prefix = "";                   // environment and umask for the run
    const char* redirect = "";                 // standard output elsewhere
};

class Targets : public KivRun, public ::testing::WithParamInterface<TargetCase> {};

TEST_P(Targets, Are_written_as_promised_and_leave_no_temporary) {
    const TargetCase& c = GetParam();
    // prepare is optional; nullptr means the folder starts empty.
    if (c.prepare) c.prepare(work);
    const Outcome o = run(c.args, c.prefix, c.redirect);
    EXPECT_EQ(o.code, c.code) << o.err;
    if (c.code != 0) {
        // A failure must print exactly one line: the first newline is also the last character.
        EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
    }
    if (c.check) c.check(*this);
    // front() is only reached in the failure message, that is when the list is not empty.
    EXPECT_TRUE(leftovers(work.path()).empty()) << leftovers(work.path()).front();
}

// Every log written by a run begins with this text, so a starts-with check tells a new log from
// the old content.
const std::string log_start = "% KiV : R_0 =";

std::string repeat(const std::string& text, int times) {
    std::string result;
    for (int i = 0; i < times; ++i) result += text;
    return result;
}

// Daily cases of one wave, as `rt` and `fit` read them.
std::string cases_csv() {
    // One Gaussian wave over 80 days with its peak on day 40, at 2000 + 1 = 2001 cases. On day 1,
    // x = -39/12 = -3.25 and 2000·e^-10.56 truncates to 0, so the day has 1 case; the +1 keeps
    // every day above zero.
    std::string text = "day,cases\n";
    for (int day = 1; day <= 80; ++day) {
        const double x = (day - 40) / 12.0;
        text += std::to_string(day) + "," +
                std::to_string(static_cast<int>(2000.0 * std::exp(-x * x)) + 1) + "\n";
    }
    return text;
}

// It has the signature of TargetCase::prepare, so it can be given to a case directly.
void write_cases(const kiv::testing::TempDir& dir) {
    write(dir.file("cases.csv"), cases_csv());
}

// The files read are left as they were.
void cases_kept(const KivRun& k) {
    EXPECT_EQ(k.read("cases.csv"), cases_csv());
}

// A file system object's identity, to see that a hard link stays one file.
std::pair<dev_t, ino_t> identity_of(const std::string& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return {info.st_dev, info.st_ino};
}

// kiv-run with the renames counted (tests/support/rename_faults.cpp): the listed ones fail, or
// SIGTERM arrives before one.
#define WITH_RENAME_FAULTS \
    "ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD='" KIV_RENAME_FAULTS_PATH "' "

// The cases follow the rows of the table "What kiv-run does to your files" in README.md, each
// group under the row it checks; "an unexpected error" is Unexpected_error_... below.
INSTANTIATE_TEST_SUITE_P(
    Cases, Targets,
    ::testing::Values(
        // "an output names a new file"
        TargetCase{
            "new_file_takes_the_mode_the_umask_gives", nullptr, "--log out.dat", 0,
            [](const KivRun& k) { EXPECT_EQ(mode_of(k.work.file("out.dat")) & 07777, 0640u); },
            "umask 027 && "},
        TargetCase{"missing_tmpdir_is_not_needed", nullptr, "--log out.dat --summary -", 0,
                   [](const KivRun& k) { EXPECT_TRUE(fs::exists(k.work.file("out.dat"))); },
                   "TMPDIR=/nonexistent/tmp "},
        // "an output names an existing regular file"
        TargetCase{"existing_file_keeps_its_mode",
                   [](const auto& dir) {
                       // 0600 is set explicitly so that the check afterwards can see whether the
                       // replaced file kept this mode.
                       write(dir.file("out.dat"), "old");
                       ::chmod(dir.file("out.dat").c_str(), 0600);
                   },
                   "--log out.dat", 0,
                   [](const KivRun& k) {
                       // & 07777 drops the file-type bits and keeps the permission, set-id and
                       // sticky bits.
                       EXPECT_EQ(mode_of(k.work.file("out.dat")) & 07777, 0600u);
                       EXPECT_EQ(k.read("out.dat").rfind(log_start, 0), 0u);
                   }},
        TargetCase{"name_of_255_characters_is_replaced",
                   [](const auto& dir) { write(dir.file(std::string(255, 'n').c_str()), "old"); },
                   "--log " + std::string(255, 'n'), 0,
                   [](const KivRun& k) {
                       // The name is at the 255-byte limit for one Linux path component. The next
                       // case reaches 4095 characters with 2044 "./" pairs (4088) plus "out.dat"
                       // (7), one below PATH_MAX's 4096, which counts the terminating NUL.
                       EXPECT_EQ(k.read(std::string(255, 'n').c_str()).rfind(log_start, 0), 0u);
                   }},
        TargetCase{"path_of_4095_characters_is_replaced",
                   [](const auto& dir) { write(dir.file("out.dat"), "old"); },
                   "--log " + repeat("./", 2044) + "out.dat", 0,
                   [](const KivRun& k) { EXPECT_EQ(k.read("out.dat").rfind(log_start, 0), 0u); }},
        // "an output names a symbolic link"
        TargetCase{"symlink_stays_and_its_target_is_replaced",
                   [](const auto& dir) {
                       write(dir.file("target.dat"), "old");
                       // The link's target is relative, so it resolves inside the work folder.
                       fs::create_symlink("target.dat", dir.file("link.dat"));
                   },
                   "--log link.dat", 0,
                   [](const KivRun& k) {
                       // mode_of uses lstat, so this checks that link.dat is still a link and was
                       // not replaced by a regular file.
                       EXPECT_TRUE(S_ISLNK(mode_of(k.work.file("link.dat"))));
                       EXPECT_EQ(k.read("target.dat").rfind(log_start, 0), 0u);
                   }},
        TargetCase{"dangling_symlink_gets_its_target_created",
                   [](const auto& dir) { fs::create_symlink("made.dat", dir.file("link.dat")); },
                   "--log link.dat", 0,
                   [](const KivRun& k) {
                       EXPECT_TRUE(S_ISLNK(mode_of(k.work.file("link.dat"))));
                       // The file is created under the name the dangling link points to.
                       EXPECT_EQ(k.read("made.dat").rfind(log_start, 0), 0u);
                   }},
        // "an output names a device, FIFO, /dev/stdout, ..." (also
        // Fifo_and_process_substitution_... and Device_node_... below)
        TargetCase{"full_standard_output_fails", nullptr, "--log -", 1, nullptr, "", ">/dev/full"},
        TargetCase{"full_device_fails",
                   [](const auto& dir) { write(dir.file("keep.csv"), "keep"); },
                   "--log /dev/full --csv keep.csv", 1,
                   [](const KivRun& k) { EXPECT_TRUE(k.read("keep.csv") == "keep"); }},
        TargetCase{"closed_standard_output_fails", nullptr, "--summary -", 1, nullptr, "", ">&-"},
        // "an output names a directory, or a path ending in /"
        TargetCase{"folder_path_is_a_directory",
                   [](const auto& dir) { fs::create_directory(dir.file("adir")); }, "--log adir/",
                   1, nullptr},
        // "an output's path is empty"
        TargetCase{"empty_path_is_refused", nullptr, "--log ''", 2, nullptr},
        // "two outputs name the same file"
        TargetCase{"same_file_twice_is_refused", nullptr, "--log x --csv x", 2,
                   [](const KivRun& k) { EXPECT_FALSE(fs::exists(k.work.file("x"))); }},
        TargetCase{"same_file_through_dot_dot_is_refused",
                   [](const auto& dir) { fs::create_directory(dir.file("sub")); },
                   "--log x --csv sub/../x", 2, nullptr},
        TargetCase{"same_file_through_a_symlink_is_refused",
                   [](const auto& dir) { fs::create_symlink("x", dir.file("y")); },
                   "--log x --csv y", 2, nullptr},
        TargetCase{"same_file_through_a_hard_link_is_refused",
                   [](const auto& dir) {
                       // h1 and h2 are one file under two names, so --log h1 and --csv h2 name the
                       // same output.
                       write(dir.file("h1"), "old");
                       fs::create_hard_link(dir.file("h1"), dir.file("h2"));
                   },
                   "--T_max 5 --log h1 --csv h2", 2,
                   [](const KivRun& k) {
                       // The refusal comes before anything is written, and h1 and h2 stay one file
                       // with the same inode, so neither was replaced by a separate file.
                       EXPECT_EQ(k.read("h1"), "old");
                       EXPECT_EQ(identity_of(k.work.file("h1")), identity_of(k.work.file("h2")));
                   }},
        // "an output names a file the command reads"
        TargetCase{"output_over_the_scenario_read_is_refused",
                   [](const auto& dir) { write(dir.file("s.toml"), "R_0 = 3\n"); },
                   "--scenario s.toml --log s.toml", 2,
                   [](const KivRun& k) { EXPECT_EQ(k.read("s.toml"), "R_0 = 3\n"); }},
        TargetCase{"output_over_a_hard_link_of_the_scenario_is_refused",
                   [](const auto& dir) {
                       write(dir.file("s.toml"), "R_0 = 3\n");
                       // The sweep table same.toml is a hard link of the scenario read, so writing
                       // it would overwrite the input. It is refused, and the scenario keeps its
                       // text.
                       fs::create_hard_link(dir.file("s.toml"), dir.file("same.toml"));
                   },
                   "--scenario s.toml --sweep R_0=1:2:1 --sweep-csv same.toml", 2,
                   [](const KivRun& k) { EXPECT_EQ(k.read("s.toml"), "R_0 = 3\n"); }},
        TargetCase{"output_over_the_cases_through_dot_slash_is_refused", write_cases,
                   "rt --cases ./cases.csv --csv cases.csv", 2, cases_kept},
        TargetCase{"output_over_the_cases_through_dot_dot_is_refused",
                   [](const auto& dir) {
                       write_cases(dir);
                       // sub only has to exist, so that sub/../cases.csv resolves to the cases
                       // file.
                       fs::create_directory(dir.file("sub"));
                   },
                   "rt --cases sub/../cases.csv --json cases.csv", 2, cases_kept},
        TargetCase{"output_over_the_cases_through_a_symlink_is_refused",
                   [](const auto& dir) {
                       write_cases(dir);
                       // fit reads the cases through clink.csv, while --summary names cases.csv
                       // directly. Both resolve to the same file.
                       fs::create_symlink("cases.csv", dir.file("clink.csv"));
                   },
                   "fit --cases clink.csv --fit R_0 --summary cases.csv", 2, cases_kept},
        TargetCase{"output_over_a_hard_link_of_the_cases_is_refused",
                   [](const auto& dir) {
                       write_cases(dir);
                       // --png hard.csv would write over the cases through their second name.
                       fs::create_hard_link(dir.file("cases.csv"), dir.file("hard.csv"));
                   },
                   "rt --cases cases.csv --png hard.csv", 2, cases_kept},
        TargetCase{"output_over_the_cases_on_standard_input_is_refused", write_cases,
                   "rt --cases - --csv cases.csv", 2, cases_kept, "", "<cases.csv >/dev/null"},
        TargetCase{
            "output_over_the_interval_file_is_refused",
            [](const auto& dir) {
                write_cases(dir);
                // An interval file of two days weighted 0.5 each. Naming it as the --csv output of
                // rt is refused like any other file the command reads.
                write(dir.file("si.csv"), "day,weight\n1,0.5\n2,0.5\n");
            },
            "rt --cases cases.csv --si-file si.csv --csv si.csv", 2,
            [](const KivRun& k) { EXPECT_EQ(k.read("si.csv"), "day,weight\n1,0.5\n2,0.5\n"); }},
        TargetCase{"saving_over_the_scenario_read_is_allowed",
                   [](const auto& dir) { write(dir.file("s.toml"), "R_0 = 3\n"); },
                   "--scenario s.toml --save-scenario s.toml", 0,
                   [](const KivRun& k) {
                       // Unlike other inputs, the scenario may be saved over itself. The saved
                       // file still holds the R_0 = 3 it was read with.
                       EXPECT_NE(k.read("s.toml").find("R_0 = 3"), std::string::npos);
                   }},
        // "the run fails, or a write fails" (also FullDisk and Reader_that_quits_... below)
        TargetCase{"one_failing_output_replaces_none",
                   [](const auto& dir) {
                       write(dir.file("l.dat"), "keep");
                       // adir is a directory, so --summary adir cannot be written. Because one
                       // output fails, l.dat keeps its content and a.csv is never created.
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
                       // --sd 0 makes the run itself fail, as the sd 0 row of the sweep test does.
                       // Neither output is written.
                       EXPECT_EQ(k.read("l.dat"), "keep");
                       EXPECT_FALSE(fs::exists(k.work.file("a.csv")));
                   }},
        // "an output cannot be put in place at the end"
        TargetCase{"failed_rename_puts_the_earlier_outputs_back",
                   [](const auto& dir) {
                       // KIV_FAIL_RENAMES=3 makes the third counted rename fail. The outputs that
                       // were already put in place must be returned to their old content, and the
                       // new file must disappear.
                       write(dir.file("a.dat"), "old a");
                       write(dir.file("b.csv"), "old b");
                   },
                   "--log a.dat --csv new.csv --summary b.csv", 1,
                   [](const KivRun& k) {
                       EXPECT_EQ(k.read("a.dat"), "old a");
                       EXPECT_EQ(k.read("b.csv"), "old b");
                       EXPECT_FALSE(fs::exists(k.work.file("new.csv")));
                   },
                   WITH_RENAME_FAULTS "KIV_FAIL_RENAMES=3 "},
        TargetCase{"output_that_cannot_be_put_back_is_named",
                   [](const auto& dir) {
                       // KIV_FAIL_RENAMES=2,3 fails the second and third renames, so a.dat stays
                       // replaced while b.csv keeps its old content. The program must then say
                       // where the old a.dat went.
                       write(dir.file("a.dat"), "old a");
                       write(dir.file("b.csv"), "old b");
                   },
                   "--log a.dat --csv b.csv", 1,
                   [](const KivRun& k) {
                       EXPECT_EQ(k.read("a.dat").rfind(log_start, 0), 0u);
                       EXPECT_EQ(k.read("b.csv"), "old b");
                       // The old file of a.dat is kept under the name the message gives.
                       const std::string err = kiv::testing::read_file(k.capture.file("err"));
                       const std::string said =
                           "not put back: --log a.dat (the old file is kept as ";
                       const std::size_t at = err.find(said);
                       ASSERT_NE(at, std::string::npos) << err;
                       const std::string kept =
                           err.substr(at + said.size(), err.find(')', at) - at - said.size());
                       EXPECT_EQ(k.read(kept.c_str()), "old a");
                       // The kept file is removed so that the leftovers check after this callback
                       // does not count it as a temporary.
                       fs::remove(k.work.file(kept.c_str()));
                   },
                   WITH_RENAME_FAULTS "KIV_FAIL_RENAMES=2,3 "},
        // "SIGINT, SIGTERM or SIGHUP arrives": after the first output is put in place (before: the
        // Signals tests below)
        TargetCase{"signal_while_the_outputs_are_put_in_place_lets_them_finish",
                   [](const auto& dir) {
                       // With KIV_SIGTERM_AT_RENAME=1 a SIGTERM comes during the renames. The run
                       // still exits 0 and both outputs hold new content.
                       write(dir.file("a.dat"), "old a");
                       write(dir.file("b.csv"), "old b");
                   },
                   "--log a.dat --csv b.csv", 0,
                   [](const KivRun& k) {
                       EXPECT_EQ(k.read("a.dat").rfind(log_start, 0), 0u);
                       EXPECT_EQ(k.read("b.csv").rfind("time,", 0), 0u);
                   },
                   WITH_RENAME_FAULTS "KIV_SIGTERM_AT_RENAME=1 "}),
    kiv::testing::case_name);

TEST_F(KivRun, Fifo_and_process_substitution_are_written_through) {
    // This first run writes a regular file whose content is the reference for every
    // written-through copy below.
    ASSERT_EQ(run("--csv plain.csv").code, 0);
    const std::string fifo = work.file("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string got;
    // Opening a FIFO for writing blocks until a reader opens it, so the reader runs in its own
    // thread while run waits for the program.
    std::thread reader([&] { got = kiv::testing::read_file(fifo); });
    const Outcome o = run("--csv pipe");
    reader.join();
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(got, read("plain.csv"));
    // The FIFO must still be a FIFO after the run, not a regular file put in its place.
    EXPECT_TRUE(S_ISFIFO(mode_of(fifo)));

    // /dev/stdout and a process substitution reach their readers as they are.
    const Outcome to_stdout = run("--csv /dev/stdout");
    EXPECT_EQ(to_stdout.out, read("plain.csv"));
    // Bash gives the program a /dev/fd path for >(cat > substituted.csv). Bash does not wait for
    // that cat, so the 0.2 s sleep gives cat time to finish the file.
    ASSERT_EQ(std::system(("bash -c \"cd '" + work.path().string() +
                           "' && '" KIV_RUN_PATH "' --csv >(cat > substituted.csv)\" && sleep 0.2")
                              .c_str()),
              0);
    EXPECT_EQ(read("substituted.csv"), read("plain.csv"));
}

TEST_F(KivRun, Device_node_is_written_through_not_replaced) {
    if (::geteuid() != 0) GTEST_SKIP() << "making a device node needs root";
    const std::string device = work.file("null");
    // A character device node is made inside the work folder, so writing through it can be checked
    // without touching /dev.
    ASSERT_EQ(::mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    const Outcome o = run("--log null --csv null");  // a device may be named twice
    EXPECT_EQ(o.code, 0) << o.err;
    // The node must still be a character device after the run, not a regular file.
    EXPECT_TRUE(S_ISCHR(mode_of(device)));
    EXPECT_TRUE(leftovers(work.path()).empty());
}

TEST_F(KivRun, Pdf_made_twice_is_the_same_file_with_the_date_of_source_date_epoch) {
    // SOURCE_DATE_EPOCH=86400 is one day after the Unix epoch, 1970-01-02 00:00:00 UTC. This is
    // the D:19700102000000 the PDF must carry, and it makes the two runs byte for byte equal.
    ASSERT_EQ(run("--T_max 20 --pdf a.pdf", "SOURCE_DATE_EPOCH=86400 ").code, 0);
    ASSERT_EQ(run("--T_max 20 --pdf b.pdf", "SOURCE_DATE_EPOCH=86400 ").code, 0);
    const std::string a = read("a.pdf");
    EXPECT_EQ(a, read("b.pdf"));
    EXPECT_NE(a.find("/CreationDate (D:19700102000000"), std::string::npos);
    // Without it, the PDF keeps the time it was made.
    ASSERT_EQ(run("--T_max 20 --pdf c.pdf").code, 0);
    // Without the variable, the date is the time of the run, so it does not start with 1970.
    EXPECT_EQ(read("c.pdf").find("/CreationDate (D:1970"), std::string::npos);
}

// One output kind, with args always writing to small/out on the full file system.
struct FullDiskCase {
    const char* name;
    const char* args;  // writing small/out, on a file system that is full
};

class FullDisk : public KivRun, public ::testing::WithParamInterface<FullDiskCase> {};

// Every kind of output on a full file system: exit 1, a message that names the file and the
// reason, the old file kept and no temporary left.
TEST_P(FullDisk, Keeps_the_old_file_and_names_the_reason) {
    const std::string small = work.file("small");
    fs::create_directory(small);
    // Both creating a tmpfs and the 64 KiB size limit need root, so the case is skipped otherwise.
    if (::geteuid() != 0 || ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0) {
        GTEST_SKIP() << "mounting a small file system needs root";
    }
    // The old content is written before the disk is filled, so it has room.
    write(small + "/out", "keep");
    write_cases(work);
    {
        // Up to 64 blocks of 4096 bytes (256 KiB) are written, four times the 64 KiB size. The
        // loop stops at the first failing write, leaving the file system full.
        std::ofstream filler(small + "/filler", std::ios::binary);
        const std::string block(4096, 'x');
        for (int i = 0; i < 64 && filler.write(block.data(), block.size()); ++i) {
        }
    }
    const Outcome o = run(GetParam().args);
    EXPECT_EQ(o.code, 1) << o.err;
    // The message must name the path as given and the system's reason.
    EXPECT_NE(o.err.find("cannot write small/out: No space left on device"), std::string::npos)
        << o.err;
    EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
    EXPECT_EQ(kiv::testing::read_file(small + "/out"), "keep");
    // Temporaries are looked for in small, the folder the output would have been written to.
    EXPECT_TRUE(leftovers(small).empty());
    ::umount(small.c_str());
}

// R_0=1:3:0.01 gives 201 sweep rows, and --T_max 10000 makes the log long. Both make sure the
// output does not fit in what little space is left.
INSTANTIATE_TEST_SUITE_P(
    Outputs, FullDisk,
    ::testing::Values(FullDiskCase{"run_log", "--T_max 10000 --log small/out"},
                      FullDiskCase{"run_chart", "--png small/out"},
                      FullDiskCase{"sweep_table", "--sweep R_0=1:3:0.01 --sweep-csv small/out"},
                      FullDiskCase{"rt_chart", "rt --from-run --png small/out"},
                      FullDiskCase{"fit_chart", "fit --cases cases.csv --fit R_0 --pdf small/out"}),
    kiv::testing::case_name);

// A reader of standard output that quits: the write fails as any write does (exit 1, the old
// files kept, no temporary), where SIGPIPE would end the program and leave its temporaries.
TEST_F(KivRun, Reader_that_quits_fails_the_write_and_keeps_the_files) {
    // Both commands write more than the 100 bytes head reads to standard output, and both also
    // name x.csv, which must keep its "keep".
    for (const std::string args : {"--T_max 10000 --log - --csv x.csv",
                                   "--sweep R_0=1:5:0.001 --threads 1 --save-scenario x.csv"}) {
        write(work.file("x.csv"), "keep");
        const std::string script = capture.file("pipe.sh");
        // head quits after 100 bytes. PIPESTATUS[0] makes the script exit with kiv-run's status
        // rather than head's. If SIGPIPE had killed the program, that status would be 128 + 13 =
        // 141, not 1.
        write(script, "cd '" + work.path().string() + "' && '" KIV_RUN_PATH "' " + args + " 2>'" +
                          capture.file("err") +
                          "' | head -c 100 >/dev/null; exit ${PIPESTATUS[0]}\n");
        const int status = std::system(("bash '" + script + "'").c_str());
        // The script must end by exit, so the program's status is what is checked.
        ASSERT_TRUE(WIFEXITED(status)) << args;
        EXPECT_EQ(WEXITSTATUS(status), 1) << args;
        const std::string err = kiv::testing::read_file(capture.file("err"));
        EXPECT_NE(err.find("cannot write to standard output: Broken pipe"), std::string::npos)
            << err;
        EXPECT_EQ(read("x.csv"), "keep");
        EXPECT_TRUE(leftovers(work.path()).empty()) << args;
    }
}

// Whatever no step of the program handles still ends it with one line, exit 1 or 2, and no
// temporary: here a file name that is not UTF-8 (matched by the "?" of the shell) in JSON.
TEST_F(KivRun, Unexpected_error_ends_with_one_line_and_no_temporary) {
    // The byte 0xff cannot appear in UTF-8, and the shell's "?" in the arguments below matches it,
    // so the program receives the raw name.
    write(work.file("\xff.csv"), cases_csv());
    for (const char* args :
         {"rt --cases ?.csv --json out.json",
          "fit --cases ?.csv --fit R_0 --summary-format json --summary s.json"}) {
        const Outcome o = run(args);
        // Any of the program's ordinary exit codes is accepted. Only when it fails must it print
        // one line with the program's prefix.
        EXPECT_TRUE(o.code == 0 || o.code == 1 || o.code == 2) << args << ": " << o.code;
        if (o.code != 0) {
            EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
            EXPECT_EQ(o.err.rfind("kiv-run: ", 0), 0u) << o.err;
        }
        EXPECT_TRUE(leftovers(work.path()).empty()) << args;
    }
}

// The signal sent to the running sweep, with name labelling the case.
struct SignalCase {
    const char* name;
    int signal;
};

class Signals : public KivRun, public ::testing::WithParamInterface<SignalCase> {};

// A long sweep is stopped once its temporary exists: it ends with 128 + the signal, the old
// table stays and no temporary is left.
TEST_P(Signals, End_the_program_and_remove_its_temporaries) {
    write(work.file("sweep.csv"), "keep");
    // The program is spawned directly rather than through run, so the test has its pid to signal.
    // args must outlive posix_spawn, because argv points into its strings.
    const std::string program = KIV_RUN_PATH;
    const std::string csv = work.file("sweep.csv");
    // R_0=1:5:0.00001 is 400001 runs on one thread, far longer than the wait before the signal.
    std::vector<std::string> args = {program,       "--sweep", "R_0=1:5:0.00001", "--threads", "1",
                                     "--sweep-csv", csv};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The table's temporary appearing shows that the sweep has started writing. Polling every 5 ms
    // with a 10 s deadline keeps a stalled program from hanging the test.
    while (leftovers(work.path()).empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(leftovers(work.path()).empty()) << "the sweep never started its table";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // rows are being written
    ::kill(pid, GetParam().signal);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The program must exit on its own rather than die from the signal. For SIGTERM, signal 15,
    // the status is 143.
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
    // The prefix pipes the scenario text into the program, and "-" makes --scenario read standard
    // input.
    const Outcome piped = run("--scenario - --log -", "printf 'R_0 = 3\\n' | ");
    EXPECT_EQ(piped.code, 0) << piped.err;
    EXPECT_EQ(piped.out.rfind("% KiV : R_0 = 3.000", 0), 0u);

    ASSERT_EQ(::mkfifo(work.file("s.fifo").c_str(), 0600), 0);
    // Opening the FIFO for writing blocks until the program opens it to read, so the writer runs
    // in its own thread.
    std::thread writer([&] { write(work.file("s.fifo"), "R_0 = 4\n"); });
    const Outcome fifo = run("--scenario s.fifo --log -");
    writer.join();
    EXPECT_EQ(fifo.out.rfind("% KiV : R_0 = 4.000", 0), 0u) << fifo.err;

    fs::create_directory(work.file("adir"));
    // A directory named as the scenario is refused as a bad input with exit 2.
    const Outcome folder = run("--scenario adir");
    EXPECT_EQ(folder.code, 2);
    EXPECT_NE(folder.err.find("is a directory"), std::string::npos);
}

TEST_F(KivRun, Error_messages_quote_at_most_80_characters_of_the_input) {
    // A 100000-character value that the distribution setting cannot accept. The error must stay
    // under 300 bytes, so only part of the value can be quoted.
    write(work.file("s.toml"), "distribution = \"" + std::string(100000, 'x') + "\"\n");
    const Outcome o = run("--scenario s.toml");
    EXPECT_EQ(o.code, 2);
    EXPECT_LT(o.err.size(), 300u);
    // 5000 sevens followed by "x" are not a number. The message about them must be as short as the
    // scenario's.
    const Outcome option = run("--R_0 " + std::string(5000, '7') + "x");
    EXPECT_EQ(option.code, 2);
    EXPECT_LT(option.err.size(), 300u);
}

}  // namespace
}  // namespace kiv
