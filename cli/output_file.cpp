// Outputs that replace nothing unless everything succeeded.
#include "cli/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

namespace kiv::cli {

namespace {

// ---------------------------------------------------------------------------------------------
// Temporaries to remove when a signal ends the program. The handler may only call
// async-signal-safe functions: it reads fixed buffers and calls unlink and _exit.

constexpr int max_temporaries = 64;
constexpr std::size_t max_temp_path = 4096;
char temp_paths[max_temporaries][max_temp_path];
std::atomic<bool> temp_used[max_temporaries];

int register_temporary(const std::string& path) {
    if (path.size() >= max_temp_path) return -1;
    for (int i = 0; i < max_temporaries; ++i) {
        bool expected = false;
        if (temp_used[i].compare_exchange_strong(expected, true)) {
            std::memcpy(temp_paths[i], path.c_str(), path.size() + 1);
            return i;
        }
    }
    return -1;
}

void forget_temporary(int slot) {
    if (slot < 0) return;
    temp_paths[slot][0] = '\0';
    temp_used[slot] = false;
}

void on_signal(int signal_number) {
    for (int i = 0; i < max_temporaries; ++i) {
        if (temp_used[i] && temp_paths[i][0] != '\0') ::unlink(temp_paths[i]);
    }
    ::_exit(128 + signal_number);
}

// The descriptor that "-" writes to; −1 when standard output was closed at start-up.
int standard_output = 1;

// ---------------------------------------------------------------------------------------------

std::string reason(int error) {
    return std::strerror(error);
}

// A path as messages show it: at most 200 characters.
std::string shown(const std::string& path) {
    return path.substr(0, 200);
}

// Writes all of `size` bytes to `fd`, retrying after interruptions.
bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The descriptor behind /dev/stdout, /dev/stderr, /dev/fd/N and /proc/self/fd/N (also
// /proc/PID/fd/N of this process): writing to it keeps the shell's redirection as it is,
// where opening the path anew would start at its beginning.
std::optional<int> descriptor_path(const std::string& path) {
    if (path == "/dev/stdout") return 1;
    if (path == "/dev/stderr") return 2;
    std::string rest;
    const std::string own = "/proc/" + std::to_string(::getpid()) + "/fd/";
    for (const std::string& prefix :
         {std::string("/dev/fd/"), std::string("/proc/self/fd/"), own}) {
        if (path.rfind(prefix, 0) == 0) rest = path.substr(prefix.size());
    }
    if (rest.empty() || rest.find_first_not_of("0123456789") != std::string::npos ||
        rest.size() > 9) {
        return std::nullopt;
    }
    return std::atoi(rest.c_str());
}

// The file a path finally names: symbolic links followed, also a dangling one (the file it
// would create). Nothing when the links loop.
std::optional<std::string> follow_links(std::string path) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
        std::string link(4096, '\0');
        const ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
        if (n < 0) return std::nullopt;
        link.resize(static_cast<std::size_t>(n));
        if (link.empty() || link[0] != '/') {
            const std::filesystem::path parent = std::filesystem::path(path).parent_path();
            link = (parent.empty() ? std::filesystem::path(link) : parent / link).string();
        }
        path = link;
    }
    return std::nullopt;
}

// A name for a file that outputs and inputs can be compared by: the canonical folder and the
// name in it, so that "a/../x", "./x" and a link to x are one file.
std::string identity(const std::string& target) {
    const std::filesystem::path p(target);
    std::error_code ignored;
    const std::filesystem::path folder =
        std::filesystem::weakly_canonical(p.has_parent_path() ? p.parent_path() : ".", ignored);
    return (folder / p.filename()).string();
}

mode_t current_umask() {
    static const mode_t mask = [] {
        const mode_t m = ::umask(0);
        ::umask(m);
        return m;
    }();
    return mask;
}

}  // namespace

Output::~Output() {
    if (stream_ != nullptr) std::fclose(stream_);
    std::free(memory_);
    if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
    forget_temporary(temp_slot_);
    if (owns_fd_) ::close(through_fd_);
}

Outputs::~Outputs() = default;

Output* Outputs::add(const std::string& option, const std::string& path, const std::string& input,
                     OutputError& error, bool stream_through) {
    auto fail = [&](int code, const std::string& message) -> Output* {
        error = {code, option + " " + shown(path) + ": " + message};
        return nullptr;
    };
    if (path.empty()) return fail(2, "the file name is empty");
    std::unique_ptr<Output> out(new Output);
    out->option_ = option;
    out->path_ = path;

    std::optional<int> fd = path == "-" ? std::optional<int>(1) : descriptor_path(path);
    if (fd == 1) fd = standard_output;
    struct stat info {};
    const std::optional<std::string> target =
        fd ? std::optional<std::string>(path) : follow_links(path);
    if (!target) return fail(1, reason(ELOOP));
    const bool exists = !fd && ::stat(target->c_str(), &info) == 0;
    if (exists && S_ISDIR(info.st_mode)) return fail(1, reason(EISDIR));
    if (!exists && path.back() == '/') return fail(1, reason(EISDIR));

    if (fd || (exists && !S_ISREG(info.st_mode))) {
        // A device, FIFO, socket or descriptor: written through, never replaced.
        out->kind_ = Output::Kind::Through;
        if (fd) {
            out->through_fd_ = *fd;
        } else {
            out->through_fd_ = ::open(target->c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
            if (out->through_fd_ < 0) return fail(1, reason(errno));
            out->owns_fd_ = true;
        }
        out->streaming_ = stream_through;
        if (stream_through) {
            const int copy = ::dup(out->through_fd_);
            out->stream_ = copy >= 0 ? ::fdopen(copy, "wb") : nullptr;
        } else {
            out->stream_ = ::open_memstream(&out->memory_, &out->memory_size_);
        }
        if (out->stream_ == nullptr) return fail(1, reason(errno));
    } else {
        // A regular file, or a new one: a temporary beside the target, renamed over it.
        const std::string id = identity(*target);
        for (const auto& other : outputs_) {
            if (other->kind_ == Output::Kind::File && identity(other->target_) == id) {
                return fail(2, "names the same file as " + other->option_ + " " +
                                   shown(other->path_) + "; give each output its own file");
            }
        }
        if (!input.empty()) {
            const std::optional<std::string> input_target = follow_links(input);
            if (input_target && identity(*input_target) == id) {
                return fail(2, "is the scenario file being read (--scenario); write elsewhere");
            }
        }
        out->target_ = *target;
        out->existing_ = exists;
        if (exists) {
            out->mode_ = info.st_mode & 07777;
            out->uid_ = info.st_uid;
            out->gid_ = info.st_gid;
        }
        const std::filesystem::path t(*target);
        const std::filesystem::path folder = t.has_parent_path() ? t.parent_path() : ".";
        // A hidden name beside the target, so that the rename stays on one file system.
        std::string name = ".";
        name.append(t.filename().string()).append(".XXXXXX");
        std::string pattern = (folder / name).string();
        const int temp_fd = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (temp_fd < 0) return fail(1, reason(errno));
        out->temp_path_ = pattern;
        out->temp_slot_ = register_temporary(pattern);
        if (exists) {
            // The owner and group where we may set them (as root), at least the group where we
            // belong to it; the mode after them, since a change of owner clears set-id bits.
            if (::fchown(temp_fd, out->uid_, out->gid_) != 0) {
                [[maybe_unused]] const int ignored =
                    ::fchown(temp_fd, static_cast<uid_t>(-1), out->gid_);
            }
            ::fchmod(temp_fd, out->mode_);
        } else {
            ::fchmod(temp_fd, 0666 & ~current_umask());
        }
        out->stream_ = ::fdopen(temp_fd, "wb");
        if (out->stream_ == nullptr) {
            const int e = errno;
            ::close(temp_fd);
            return fail(1, reason(e));
        }
    }
    outputs_.push_back(std::move(out));
    return outputs_.back().get();
}

bool Outputs::commit(OutputError& error) {
    // Close every temporary and held stream first, checking each: a full disk shows here.
    for (auto& out : outputs_) {
        std::FILE* stream = out->stream_;
        out->stream_ = nullptr;
        bool ok = std::ferror(stream) == 0 && std::fflush(stream) == 0;
        if (ok && out->kind_ == Output::Kind::File) ok = ::fsync(::fileno(stream)) == 0;
        const int e = errno;
        ok = (std::fclose(stream) == 0) && ok;
        if (!ok) {
            error = {1, "cannot write " + shown(out->path_) + ": " + reason(e ? e : EIO)};
            return false;  // the destructors remove every temporary
        }
    }
    // Then the content held for devices and standard output, before any file is replaced: a
    // device that cannot take it (a full disk, a closed output) still leaves every file as
    // it was.
    for (auto& out : outputs_) {
        if (out->kind_ != Output::Kind::Through || out->streaming_) continue;
        if (!write_all(out->through_fd_, out->memory_, out->memory_size_)) {
            error = {
                1, "cannot write " +
                       (out->path_ == "-" ? std::string("to standard output") : shown(out->path_)) +
                       ": " + reason(errno)};
            return false;
        }
    }
    // Every temporary is complete: rename them over their targets, with signals held so that
    // the set is replaced whole.
    sigset_t held, previous;
    sigemptyset(&held);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&held, s);
    ::pthread_sigmask(SIG_BLOCK, &held, &previous);
    bool ok = true;
    for (auto& out : outputs_) {
        if (out->kind_ != Output::Kind::File || !ok) continue;
        if (::rename(out->temp_path_.c_str(), out->target_.c_str()) != 0) {
            error = {1, "cannot write " + shown(out->path_) + ": " + reason(errno)};
            ok = false;
            continue;
        }
        out->temp_path_.clear();
        forget_temporary(out->temp_slot_);
        out->temp_slot_ = -1;
        const std::string folder = std::filesystem::path(out->target_).parent_path().string();
        const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_CLOEXEC);
        if (dir >= 0) {
            ::fsync(dir);
            ::close(dir);
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return ok;
}

void guard_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0) continue;
        if (fd == 1) standard_output = -1;
        // Hold the number with /dev/null, so that no file opened later takes it.
        const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
    }
}

void remove_temporaries_on_signals() {
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&action.sa_mask, s);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(s, &action, nullptr);
}

}  // namespace kiv::cli
