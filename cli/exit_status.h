// How kiv-run ends: its exit codes, and the one-line message on standard error that goes with
// a failure.
#pragma once

#include <cstdio>
#include <string>

#include "cli/output_file.h"

namespace kiv::cli {

// A run or an output failed, nothing was written; or some runs of a sweep failed, and its table
// holds them as data.
inline constexpr int exit_failed = 1;
inline constexpr int exit_usage = 2;  // the command line or an input file is wrong

// Prints "kiv-run: <message>" on standard error and returns `code`.
inline int fail(int code, const std::string& message) {
    std::fprintf(stderr, "kiv-run: %s\n", message.c_str());
    return code;
}

// The same for an output that cannot be written, with its own exit code.
inline int fail(const OutputError& error) {
    return fail(error.exit_code, error.message);
}

}  // namespace kiv::cli
