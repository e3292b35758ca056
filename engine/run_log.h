// The run log: a plain-text record of a run's parameters and of every step, "temp.dat" by
// default. Lines end in CR LF on every platform, so the same run gives the same bytes anywhere.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "model/model_state.h"

namespace kiv {

// The file every run of the program writes, in the working directory.
inline constexpr const char* default_log_path = "temp.dat";

// The lines that state a run's parameters above its table and above its chart: the parameter
// line, the distribution line, and one or two intervention lines. The run log prefixes "% "
// and uses its own one-time format; the chart's lines end as the chart has always drawn them.
enum class HeaderStyle { RunLog, Chart };

// The header lines of a run of `mode`, from the parameters and the fitted values that
// build_kernel stored. An unknown distribution gives an empty distribution line, which the run
// log leaves out and the chart leaves blank.
std::vector<std::string> header_lines(const ModelState& state, InterventionMode mode,
                                      HeaderStyle style);

// Where a run's log goes: a file that each run writes anew at `path`, or a stream that is
// already open (standard output), which the log writes to and leaves open.
struct RunLog {
    std::string path = default_log_path;
    std::FILE* stream = nullptr;
    bool owns_stream = true;
    std::string pending;  // text not yet handed to the stream, written in large blocks
    std::string error;    // why the file could not be created, for messages
    // Why the last run's text did not all reach the file or stream (a full disk, a file size
    // limit); empty when every write and the close succeeded.
    std::string write_error;
    // The file the last run wrote as it was when the run closed it (device, inode, size and
    // times), so that only that file, unchanged since, is removed at the end.
    bool wrote_file = false;
    unsigned long long file_device = 0;
    unsigned long long file_inode = 0;
    long long file_size = 0;
    long long file_mtime_ns = 0;
    long long file_ctime_ns = 0;
};

// A log to the named file.
RunLog run_log_to_file(std::string path);
// A log to an open stream, left open after the run.
RunLog run_log_to_stream(std::FILE* stream);

// Opens the file for a new run (binary mode: the writer puts CR LF itself). An earlier log of
// ours is replaced by a new file with its mode; a file of another owner, or one with other
// names, is truncated and rewritten in place. A symbolic link of that name is replaced by the
// file itself, never written through; a directory, FIFO or device of that name is refused
// rather than written to or waited on. False, with `log.error` set, when the file cannot be
// created; nothing is written then.
bool run_log_open(RunLog& log);

// Writes the parameter line, the distribution line (none for an unknown distribution), the
// intervention line(s) of `mode` and the column header. Reads the fitted parameters that
// build_kernel has just stored, so it follows the kernel build.
void run_log_write_header(RunLog& log, const ModelState& state, InterventionMode mode);

// Writes one row; the N column is S + I + R, added in that order.
void run_log_write_row(RunLog& log, int j, double t, int on_flag, double B, double S, double I,
                       double R);

// Ends the run's log: closes the file or flushes the borrowed stream. A write, flush or close
// that failed on the way (the first one stops all further writing) leaves its cause in
// `log.write_error`; a file of ours cut short that way is removed, so that no part of a table
// stands on disk as if it were the whole run.
void run_log_close(RunLog& log);

// Removes the log file of a run that failed before it could write anything, so that an earlier
// run's file is not taken for this run's. Removes only a regular file; does nothing for a
// stream.
void run_log_discard(RunLog& log);

// Removes the file when it is still the regular file that the last run of this log wrote,
// unchanged since (same inode, size and times); anything else of that name (a directory, a
// link, a file another program or another window wrote since) stays. For the end of the
// program.
void run_log_remove(RunLog& log);

}  // namespace kiv
