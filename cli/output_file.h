// The outputs of one kiv-run invocation, written so that nothing is replaced unless everything
// succeeded: regular files are written to a temporary beside their target and put in place at
// the end (a symlink's target is replaced, the link stays; an existing file keeps its mode,
// owner and group); devices, FIFOs, process substitutions and standard output are written
// through when everything else has succeeded, never replaced. Every write, flush and close is
// checked, standard output's included. No output may be a file the invocation reads, nor the
// file of another output: files are compared by device and inode, so "./x", "a/../x", a
// symbolic link and a hard link to x are all x.
#pragma once

#include <sys/types.h>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace kiv::cli {

// Why an output cannot be written, and the exit code that says so: 2 when the command line
// names it wrongly (an empty path, the same file twice, a file being read), 1 when it cannot
// be written.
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
    // File: the folder of the target (a symlink's target) as an open descriptor, the target's
    // name in it, and the name of its temporary there. Working from the folder's descriptor
    // keeps every path short, whatever the length of the path given.
    int folder_fd_ = -1;
    std::string name_;
    std::string temp_name_;
    std::string identity_;   // the canonical folder and the name, for a target not made yet
    bool existing_ = false;  // the target exists: the temporary takes its mode, owner, group
    dev_t device_ = 0;
    ino_t inode_ = 0;
    // Through: the descriptor the content is written to, and whether it is streamed as it
    // comes (a sweep's table) or held in memory until the commit.
    int through_fd_ = -1;
    bool owns_fd_ = false;
    bool streaming_ = false;
    char* memory_ = nullptr;
    std::size_t memory_size_ = 0;
    std::FILE* stream_ = nullptr;
    int temp_slot_ = -1;  // in the table of temporaries removed on a signal
    // The descriptor a file's or a streamed output's stream writes to, and the error of its
    // first failed write, which the commit reports.
    struct Sink {
        int fd = -1;
        int error = 0;
    } sink_;
};

class Outputs {
public:
    Outputs() = default;
    ~Outputs();  // removes every temporary that was not committed
    Outputs(const Outputs&) = delete;
    Outputs& operator=(const Outputs&) = delete;

    // Names a file the invocation reads (`option` "--cases" at `path`), which no output
    // declared after this may replace, except the output of `may_replace` (e.g. "--save-scenario"
    // rewriting the scenario read). The file is taken by its identity now. An empty path,
    // a missing file, a FIFO, a device and standard input on a pipe need no protection; "-"
    // on a regular file protects that file.
    void reads(const std::string& option, const std::string& path,
               const std::string& may_replace = "");

    // Declares the output of `option` at `path` ("-" for standard output). `stream_through`
    // asks that content reaching a device or standard output go out as it is written, for
    // tables too long to hold. Null, with `error` set, when the path is empty, names a
    // directory, is the file of another output or a file read, or its temporary cannot be
    // created.
    Output* add(const std::string& option, const std::string& path, OutputError& error,
                bool stream_through = false);

    // Makes every output final: flushes, syncs and closes the temporaries, writes the held
    // content through, then puts the temporaries in place one after another. When a write,
    // close or flush fails, nothing is replaced. When putting one in place fails, those put
    // in place before it are put back (the old file returns, a new one is removed); an output
    // that cannot be put back is named in the message. False, with `error` set, on failure;
    // every temporary is removed either way. From the first file put in place on, SIGINT,
    // SIGTERM and SIGHUP are held until the program ends: a signal then no longer interrupts
    // the commit, and the program ends with the commit's own status.
    bool commit(OutputError& error);

private:
    struct Input {
        std::string option;
        std::string path;
        std::string may_replace;
        dev_t device;
        ino_t inode;
    };
    std::vector<Input> inputs_;
    std::vector<std::unique_ptr<Output>> outputs_;
};

// Makes sure descriptors 0, 1 and 2 are open (on /dev/null where they were closed), so that no
// output file takes their numbers; writing to "-" after standard output was closed fails.
// Call once at start-up.
void guard_standard_streams();

// Removes the outputs' temporaries and ends the program with 128 + the signal's number when
// SIGINT, SIGTERM or SIGHUP arrives. SIGPIPE is ignored: when the reader of a pipe quits, the
// write fails and is reported as any failed write. Call once at start-up.
void handle_signals();

}  // namespace kiv::cli
