// The outputs of one kiv-run invocation, written so that nothing is replaced unless everything
// succeeded: regular files are written to a temporary beside their target and renamed over it
// at the end (a symlink's target is replaced, the link stays; an existing file keeps its mode,
// owner and group); devices, FIFOs, process substitutions and standard output are written
// through when everything else has succeeded, never replaced. Every write, flush and close is
// checked, standard output's included.
#pragma once

#include <sys/types.h>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace kiv::cli {

// Why an output cannot be written, and the exit code that says so: 2 when the command line
// names it wrongly (an empty path, the same file twice), 1 when it cannot be written.
struct OutputError {
    int exit_code = 1;
    std::string message;
};

class Output {
public:
    ~Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    const std::string& option() const { return option_; }
    const std::string& path() const { return path_; }
    // Where the content goes until the outputs are committed.
    std::FILE* stream() { return stream_; }

private:
    friend class Outputs;
    Output() = default;

    enum class Kind { File, Through };
    std::string option_;  // "--log", for messages
    std::string path_;    // as given
    Kind kind_ = Kind::File;
    // File: the target the temporary is renamed over (a symlink's target), and its temporary.
    std::string target_;
    std::string temp_path_;
    bool existing_ = false;  // the target exists: the temporary takes its mode, owner, group
    mode_t mode_ = 0;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    // Through: the descriptor the content is written to, and whether it is streamed as it
    // comes (a sweep's table) or held in memory until the commit.
    int through_fd_ = -1;
    bool owns_fd_ = false;
    bool streaming_ = false;
    char* memory_ = nullptr;
    std::size_t memory_size_ = 0;
    std::FILE* stream_ = nullptr;
    int temp_slot_ = -1;  // in the table of temporaries removed on a signal
};

class Outputs {
public:
    Outputs() = default;
    ~Outputs();  // removes every temporary that was not committed
    Outputs(const Outputs&) = delete;
    Outputs& operator=(const Outputs&) = delete;

    // Declares the output of `option` at `path` ("-" for standard output). `stream_through`
    // asks that content reaching a device or standard output go out as it is written, for
    // tables too long to hold. Checks the path against the outputs declared before and against
    // `input` (a file the invocation reads; may be empty). Null, with `error` set, when the
    // path is empty, names a directory, names the same file as another output or the input,
    // or its temporary cannot be created.
    Output* add(const std::string& option, const std::string& path, const std::string& input,
                OutputError& error, bool stream_through = false);

    // Makes every output final: flushes, syncs and closes the temporaries and renames them over
    // their targets, then writes the held content through. When any write or close fails,
    // nothing is replaced and every temporary is removed; false, with `error` set.
    bool commit(OutputError& error);

private:
    std::vector<std::unique_ptr<Output>> outputs_;
};

// Makes sure descriptors 0, 1 and 2 are open (on /dev/null where they were closed), so that no
// output file takes their numbers; writing to "-" after standard output was closed fails.
// Call once at start-up.
void guard_standard_streams();

// Removes the outputs' temporaries and ends the program with 128 + the signal's number when
// SIGINT, SIGTERM or SIGHUP arrives. Call once at start-up.
void remove_temporaries_on_signals();

}  // namespace kiv::cli
