// Running the real kiv-run from a test: in its own working directory, with its standard
// output, standard error and exit code captured.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/log_file.h"

namespace kiv::testing {

struct Outcome {
    int code;  // the exit code, or 128 + N after signal N
    std::string out;
    std::string err;
};

struct KivRun : ::testing::Test {
    TempDir work;     // the program's working directory: outputs only
    TempDir capture;  // its standard output and error

    // Runs `prefix kiv-run args` through the shell in the working directory; `prefix` sets the
    // environment ("LC_ALL=de_DE.UTF-8 ") and `redirect` sends standard output elsewhere
    // (">/dev/full", ">&-").
    Outcome run(const std::string& args, const std::string& prefix = "",
                const std::string& redirect = "") {
        const std::string out = redirect.empty() ? "> '" + capture.file("out") + "'" : redirect;
        const std::string command = "cd '" + work.path().string() + "' && " + prefix + "'" +
                                    KIV_RUN_PATH + "' " + args + " " + out + " 2> '" +
                                    capture.file("err") + "'";
        const int status = std::system(command.c_str());
        int code = -1;
        if (WIFEXITED(status)) code = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) code = 128 + WTERMSIG(status);
        return {code, read_file(capture.file("out")), read_file(capture.file("err"))};
    }
    // The names in the working directory, hidden ones included.
    std::set<std::string> files() const {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(work.path())) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }
    std::string read(const char* name) const { return read_file(work.file(name)); }
};

}  // namespace kiv::testing
