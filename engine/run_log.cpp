// The run log writer: header lines and one fixed-format row per step.
#include "engine/run_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <string_view>
#include <utility>

#include "model/distribution_info.h"
#include "model/numbers.h"

namespace kiv {

RunLog run_log_to_file(std::string path) {
    RunLog log;
    log.path = std::move(path);
    return log;
}

RunLog run_log_to_stream(std::FILE* stream) {
    RunLog log;
    log.path.clear();
    log.stream = stream;
    log.owns_stream = false;
    return log;
}

namespace {

const char* kind_of_file(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    return "a device";
}

bool is_regular_file(const std::string& path, struct stat& info) {
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

long long nanoseconds(const struct timespec& t) {
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// Keeps the first cause of a failed write (EIO when the stream left errno unset).
void note_write_error(RunLog& log, int error) {
    if (log.write_error.empty()) log.write_error = std::strerror(error != 0 ? error : EIO);
}

}  // namespace

bool run_log_open(RunLog& log) {
    log.error.clear();
    log.write_error.clear();
    log.pending.clear();
    if (!log.owns_stream) return log.stream != nullptr;
    struct stat info {};
    bool replaced = false;
    if (::lstat(log.path.c_str(), &info) == 0) {
        if (S_ISLNK(info.st_mode)) {
            ::unlink(log.path.c_str());  // the link goes; its target is never written
        } else if (!S_ISREG(info.st_mode)) {
            log.error = "\"" + log.path + "\" in the working directory is " +
                        kind_of_file(info.st_mode) + ", not a file; move it away to make runs.";
            return false;
        } else if (info.st_uid == ::geteuid() && info.st_nlink == 1) {
            // Our own earlier log makes way for a new file with its mode. Truncating it instead
            // would wait for the system to finish writing the old text to disk, which made
            // runs in quick succession wait on the disk. Someone else's file, or one with
            // other names, is truncated and rewritten as it stands.
            replaced = ::unlink(log.path.c_str()) == 0;
        }
    }
    const int fd =
        ::open(log.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        log.error = "\"" + log.path + "\" cannot be created: " + std::strerror(errno) + ".";
        return false;
    }
    if (replaced) ::fchmod(fd, info.st_mode & 0777);
    log.stream = ::fdopen(fd, "wb");
    if (log.stream == nullptr) {
        log.error = "\"" + log.path + "\" cannot be created: " + std::strerror(errno) + ".";
        ::close(fd);
        return false;
    }
    log.wrote_file = false;
    if (::fstat(fd, &info) == 0) {
        log.wrote_file = true;
        log.file_device = info.st_dev;
        log.file_inode = info.st_ino;
    }
    return true;
}

namespace {

// The log hands its text to the stream in blocks of about this size.
constexpr std::size_t block_size = 1 << 16;
// The longest row: eight numbers of the widest kind, their blanks and the line end.
constexpr std::size_t max_row_chars = 8 * max_fixed_chars + 16;

// Hands the pending text to the stream. After the first failed write nothing more goes to a
// file of ours: the text would have a gap in it. A borrowed stream gets every block, and its
// owner sees the stream's error state and errno as they were left by its last write.
void write_pending(RunLog& log) {
    if (!log.pending.empty() && (log.write_error.empty() || !log.owns_stream)) {
        if (std::fwrite(log.pending.data(), 1, log.pending.size(), log.stream) !=
            log.pending.size()) {
            note_write_error(log, errno);
        }
    }
    log.pending.clear();
}

const char* one_time_formats[2][2] = {
    // The run log's pair of lines.
    {"One-time intervention: (redct, from, to) = 1(%6.3f, %7.2f, %7.2f) : "
     "2(%6.3f, %7.2f, %7.2f) :",
     "  3(%6.3f, %7.2f, %7.2f) : 4(%6.3f, %7.2f, %7.2f) : 5(%6.3f, %7.2f, %7.2f)"},
    // The chart's.
    {"One-time intervention : (redct,from,to) = 1(%5.3f,%6.1f,%6.1f) : 2(%5.3f,%6.1f,%6.1f) :",
     "   3(%5.3f,%6.1f,%6.1f) : 4(%5.3f,%6.1f,%6.1f) : 5(%5.3f,%6.1f,%6.1f)"},
};

}  // namespace

std::vector<std::string> header_lines(const ModelState& state, InterventionMode mode,
                                      HeaderStyle style) {
    const ModelParameters& p = state.params;
    const DerivedValues& d = state.derived;
    const bool log = style == HeaderStyle::RunLog;
    // The log's lines begin with "% "; the chart's parameter lines end in a blank.
    const std::string_view lead = log ? "% " : "";
    const std::string_view tail = log ? "" : " ";
    std::vector<std::string> lines;
    auto add = [&](std::string_view text, std::string_view end) {
        lines.push_back(std::string(lead).append(text).append(end));
    };

    add(format("KiV : R_0 =%6.3f,  gamma0 = %8.6f", {p.R_0, p.gamma0}), tail);

    const DistributionInfo* dist = find_distribution(p.distribution);
    if (dist == nullptr) {
        lines.emplace_back();
    } else {
        std::string text = dist->header_name;
        text += format(",  mean =%6.3f,  s.d. = %6.3f,  ", {p.mean, p.sd});
        text += dist->param1_label;
        text += format(" = %6.3f", {d.dist_param1});
        if (dist->param2_label != nullptr) {
            text += ",  ";
            text += dist->param2_label;
            text += format(" = %6.3f", {d.dist_param2});
        }
        add(text, tail);
    }

    const InterventionWindow* w = p.windows;
    switch (mode) {
        case InterventionMode::OneTime: {
            const auto& formats = one_time_formats[log ? 0 : 1];
            add(format(formats[0],
                       {w[0].redct, w[0].t_srt, w[0].t_stp, w[1].redct, w[1].t_srt, w[1].t_stp}),
                "");
            add(format(formats[1], {w[2].redct, w[2].t_srt, w[2].t_stp, w[3].redct, w[3].t_srt,
                                    w[3].t_stp, w[4].redct, w[4].t_srt, w[4].t_stp}),
                "");
            break;
        }
        case InterventionMode::Intermittent:
            add(format("Intermittent intervention: Reduction =%6.3f%%,  On-threshold =%6.2f,  "
                       "Off-threshold =%6.2f",
                       {100.0 * p.reduction, p.on_threshold, p.off_threshold}),
                tail);
            break;
        default:
            add("No intervention.", "");
            break;
    }
    return lines;
}

void run_log_write_header(RunLog& log, const ModelState& state, InterventionMode mode) {
    for (const std::string& line : header_lines(state, mode, HeaderStyle::RunLog)) {
        if (line.empty()) continue;  // no distribution line for an unknown distribution
        log.pending += line;
        log.pending += "\r\n";
    }
    log.pending += "%  i         t   on_flag      B          S          I          R         N\r\n";
}

void run_log_write_row(RunLog& log, int j, double t, int on_flag, double B, double S, double I,
                       double R) {
    // "%5d %10.3f %5d %10.5f %10.3f %10.3f %10.3f %10.3f", built in place.
    char row[max_row_chars];
    char* p = write_int_column<5>(row, j);
    *p++ = ' ';
    p = write_fixed_column<10, 3>(p, t);
    *p++ = ' ';
    p = write_int_column<5>(p, on_flag);
    *p++ = ' ';
    p = write_fixed_column<10, 5>(p, B);
    for (double v : {S, I, R, S + I + R}) {
        *p++ = ' ';
        p = write_fixed_column<10, 3>(p, v);
    }
    *p++ = '\r';
    *p++ = '\n';
    log.pending.append(row, p);
    if (log.pending.size() >= block_size) write_pending(log);
}

void run_log_close(RunLog& log) {
    if (log.stream == nullptr) return;
    write_pending(log);
    if (std::fflush(log.stream) != 0) note_write_error(log, errno);
    if (!log.owns_stream) return;

    struct stat written {};
    const bool known = ::fstat(::fileno(log.stream), &written) == 0;
    if (std::fclose(log.stream) != 0) note_write_error(log, errno);
    log.stream = nullptr;
    if (!log.write_error.empty()) {
        // The file is cut short: remove it, when the name still leads to it.
        struct stat info {};
        if (known && is_regular_file(log.path, info) && info.st_dev == written.st_dev &&
            info.st_ino == written.st_ino) {
            ::unlink(log.path.c_str());
        }
        log.wrote_file = false;
        return;
    }
    if (known) {
        log.file_size = written.st_size;
        log.file_mtime_ns = nanoseconds(written.st_mtim);
        log.file_ctime_ns = nanoseconds(written.st_ctim);
    } else {
        log.wrote_file = false;
    }
}

void run_log_discard(RunLog& log) {
    struct stat info {};
    if (log.owns_stream && !log.path.empty() && is_regular_file(log.path, info)) {
        ::unlink(log.path.c_str());
    }
}

void run_log_remove(RunLog& log) {
    struct stat info {};
    // The inode alone is not enough: once another window has replaced the file, the system may
    // give the new file the inode number the old one had.
    if (log.wrote_file && is_regular_file(log.path, info) && info.st_dev == log.file_device &&
        info.st_ino == log.file_inode && info.st_size == log.file_size &&
        nanoseconds(info.st_mtim) == log.file_mtime_ns &&
        nanoseconds(info.st_ctim) == log.file_ctime_ns) {
        ::unlink(log.path.c_str());
    }
    log.wrote_file = false;
}

}  // namespace kiv
