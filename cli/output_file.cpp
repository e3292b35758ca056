// Outputs that replace nothing unless everything succeeded.
#include "cli/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>

#include "analysis/input_text.h"

namespace kiv::cli {

namespace {

// ---------------------------------------------------------------------------------------------
// Temporaries to remove when a signal ends the program. The handler may only call
// async-signal-safe functions: it reads fixed buffers and calls unlinkat and _exit. A slot is
// claimed, filled, and only then marked ready, so that the handler never reads a half-written
// name.

constexpr int max_temporaries = 64;
constexpr std::size_t max_temp_name = 256;
enum SlotState : int { slot_free, slot_claimed, slot_ready };
struct TempSlot {
    std::atomic<int> state{slot_free};
    int folder = -1;
    char name[max_temp_name] = {};
};
TempSlot temp_slots[max_temporaries];

int register_temporary(int folder, const std::string& name) {
    if (name.size() >= max_temp_name) return -1;
    for (int i = 0; i < max_temporaries; ++i) {
        int expected = slot_free;
        if (temp_slots[i].state.compare_exchange_strong(expected, slot_claimed)) {
            temp_slots[i].folder = folder;
            std::memcpy(temp_slots[i].name, name.c_str(), name.size() + 1);
            temp_slots[i].state = slot_ready;
            return i;
        }
    }
    return -1;
}

void forget_temporary(int slot) {
    if (slot < 0) return;
    temp_slots[slot].state = slot_claimed;
    temp_slots[slot].name[0] = '\0';
    temp_slots[slot].state = slot_free;
}

void on_signal(int signal_number) {
    for (TempSlot& slot : temp_slots) {
        if (slot.state == slot_ready) ::unlinkat(slot.folder, slot.name, 0);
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
    std::string text = analysis::escaped(path);
    if (text.size() <= 200) return text;
    std::size_t cut = 200;  // not inside a character of several bytes
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut) + "...";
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

// A stream that writes to a descriptor and keeps the error of its first failed write, so that
// the commit can say why ("No space left on device", "Broken pipe"): a plain stream keeps only
// that some write failed. Closing the stream closes the descriptor.
template <typename Sink>
std::FILE* open_sink(Sink& sink) {
    cookie_io_functions_t functions{};
    functions.write = [](void* cookie, const char* data, std::size_t size) -> ssize_t {
        auto* s = static_cast<Sink*>(cookie);
        if (write_all(s->fd, data, size)) return static_cast<ssize_t>(size);
        if (s->error == 0) s->error = errno;
        return 0;
    };
    functions.close = [](void* cookie) -> int {
        auto* s = static_cast<Sink*>(cookie);
        const int result = ::close(s->fd);
        if (result != 0 && s->error == 0) s->error = errno;
        s->fd = -1;
        return result;
    };
    return ::fopencookie(&sink, "w", functions);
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

// A name for a file not made yet that outputs can be compared by: the canonical folder and the
// name in it, so that "a/../x", "./x" and x through a linked folder are one file.
std::string identity(const std::filesystem::path& folder, const std::string& name) {
    std::error_code ignored;
    return (std::filesystem::weakly_canonical(folder, ignored) / name).string();
}

mode_t current_umask() {
    static const mode_t mask = [] {
        const mode_t m = ::umask(0);
        ::umask(m);
        return m;
    }();
    return mask;
}

// Six random letters and digits, for the name of a temporary.
std::string random_suffix() {
    static std::mt19937_64 generator = [] {
        std::random_device device;
        return std::mt19937_64((static_cast<std::uint64_t>(device()) << 32) ^ device() ^
                               static_cast<std::uint64_t>(::getpid()));
    }();
    static constexpr char letters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string suffix(6, ' ');
    for (char& c : suffix) c = letters[generator() % (sizeof letters - 1)];
    return suffix;
}

// Creates ".NAME.XXXXXX" in `folder`, its name cut where NAME is too long for the eight
// characters added (names of 248 to 255 characters), opened for writing; −1 with errno set.
int create_temporary(int folder, const std::string& name, std::string& temp_name) {
    const long longest = ::fpathconf(folder, _PC_NAME_MAX);
    const std::size_t limit = static_cast<std::size_t>(longest > 8 ? longest : 255) - 8;
    const std::string stem = name.substr(0, std::min(name.size(), limit));
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp_name = "." + stem + "." + random_suffix();
        const int fd = ::openat(folder, temp_name.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// How an output was put in place: by exchange with the old file (which the temporary's name
// now holds), as a new file, or over the old file where the file system cannot exchange.
enum class Placed { Exchanged, Created, Replaced };

// Puts the temporary `temp` in place of `name` in `folder`; the reason when it cannot be.
std::optional<std::string> put_in_place(int folder, const std::string& temp,
                                        const std::string& name, Placed& how) {
    struct stat now {};
    if (::fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(now.st_mode)) return reason(EISDIR);
        if (!S_ISREG(now.st_mode)) return std::string("it is no longer a regular file");
        if (::renameat2(folder, temp.c_str(), folder, name.c_str(), RENAME_EXCHANGE) == 0) {
            how = Placed::Exchanged;
            return std::nullopt;
        }
        if (errno != EINVAL && errno != ENOSYS) return reason(errno);
        if (::renameat(folder, temp.c_str(), folder, name.c_str()) != 0) return reason(errno);
        how = Placed::Replaced;
        return std::nullopt;
    }
    if (errno != ENOENT) return reason(errno);
    if (::renameat2(folder, temp.c_str(), folder, name.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno != EINVAL && errno != ENOSYS) return reason(errno);
        if (::renameat(folder, temp.c_str(), folder, name.c_str()) != 0) return reason(errno);
    }
    how = Placed::Created;
    return std::nullopt;
}

// An output as a message names it.
std::string named(const Output& out) {
    return out.path() == "-" ? std::string("to standard output") : shown(out.path());
}

}  // namespace

Output::~Output() {
    if (stream_ != nullptr) std::fclose(stream_);
    std::free(memory_);
    if (!temp_name_.empty()) ::unlinkat(folder_fd_, temp_name_.c_str(), 0);
    forget_temporary(temp_slot_);
    if (folder_fd_ >= 0) ::close(folder_fd_);
    if (owns_fd_) ::close(through_fd_);
}

Outputs::~Outputs() = default;

void Outputs::reads(const std::string& option, const std::string& path,
                    const std::string& may_replace) {
    if (path.empty()) return;
    struct stat info {};
    const int found = path == "-" ? ::fstat(0, &info) : ::stat(path.c_str(), &info);
    if (found != 0 || !S_ISREG(info.st_mode)) return;
    inputs_.push_back({option, path, may_replace, info.st_dev, info.st_ino});
}

Output* Outputs::add(const std::string& option, const std::string& path, OutputError& error,
                     bool stream_through) {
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
            out->sink_.fd = ::dup(out->through_fd_);
            if (out->sink_.fd < 0) return fail(1, reason(errno));
            out->stream_ = open_sink(out->sink_);
            if (out->stream_ == nullptr) ::close(out->sink_.fd);
        } else {
            out->stream_ = ::open_memstream(&out->memory_, &out->memory_size_);
        }
        if (out->stream_ == nullptr) return fail(1, reason(errno));
        outputs_.push_back(std::move(out));
        return outputs_.back().get();
    }

    // A regular file, or a new one: a temporary beside the target, put in place at the end.
    const std::filesystem::path t(*target);
    const std::filesystem::path folder = t.has_parent_path() ? t.parent_path() : ".";
    out->name_ = t.filename().string();
    out->identity_ = identity(folder, out->name_);
    out->existing_ = exists;
    if (exists) {
        out->device_ = info.st_dev;
        out->inode_ = info.st_ino;
        for (const Input& input : inputs_) {
            if (input.device == info.st_dev && input.inode == info.st_ino &&
                input.may_replace != option) {
                return fail(2, "is the file that " + input.option + " reads; choose another name");
            }
        }
    }
    for (const auto& other : outputs_) {
        if (other->kind_ != Output::Kind::File || other->existing_ != exists) continue;
        const bool same = exists ? other->device_ == info.st_dev && other->inode_ == info.st_ino
                                 : other->identity_ == out->identity_;
        if (same) {
            return fail(2, "names the same file as " + other->option_ + " " + shown(other->path_) +
                               "; give each output its own file");
        }
    }
    out->folder_fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (out->folder_fd_ < 0) return fail(1, reason(errno));
    // A hidden name beside the target, so that it is put in place on one file system.
    const int temp_fd = create_temporary(out->folder_fd_, out->name_, out->temp_name_);
    if (temp_fd < 0) {
        const int e = errno;
        out->temp_name_.clear();
        return fail(1, reason(e));
    }
    out->temp_slot_ = register_temporary(out->folder_fd_, out->temp_name_);
    if (exists) {
        // The owner and group where we may set them (as root), at least the group where we
        // belong to it; the mode after them, since a change of owner clears set-id bits.
        if (::fchown(temp_fd, info.st_uid, info.st_gid) != 0) {
            [[maybe_unused]] const int ignored =
                ::fchown(temp_fd, static_cast<uid_t>(-1), info.st_gid);
        }
        ::fchmod(temp_fd, info.st_mode & 07777);
    } else {
        ::fchmod(temp_fd, 0666 & ~current_umask());
    }
    out->sink_.fd = temp_fd;
    out->stream_ = open_sink(out->sink_);
    if (out->stream_ == nullptr) {
        const int e = errno;
        ::close(temp_fd);
        return fail(1, reason(e));
    }
    outputs_.push_back(std::move(out));
    return outputs_.back().get();
}

bool Outputs::commit(OutputError& error) {
    // Close every temporary and held stream first, checking each: a full disk shows here.
    for (auto& out : outputs_) {
        std::FILE* stream = out->stream_;
        out->stream_ = nullptr;
        errno = 0;
        bool ok = std::ferror(stream) == 0 && std::fflush(stream) == 0;
        int e = errno;
        if (ok && out->kind_ == Output::Kind::File && ::fsync(out->sink_.fd) != 0) {
            ok = false;
            e = errno;
        }
        if (std::fclose(stream) != 0 && ok) {
            ok = false;
            e = errno;
        }
        if (out->sink_.error != 0) e = out->sink_.error;  // the first failure says most
        if (!ok) {
            error = {1, "cannot write " + named(*out) + ": " + reason(e ? e : EIO)};
            return false;  // the destructors remove every temporary
        }
    }
    // Then the content held for devices and standard output, before any file is replaced: a
    // device that cannot take it (a full disk, a closed output, a reader that quit) still
    // leaves every file as it was.
    for (auto& out : outputs_) {
        if (out->kind_ != Output::Kind::Through || out->streaming_) continue;
        if (!write_all(out->through_fd_, out->memory_, out->memory_size_)) {
            error = {1, "cannot write " + named(*out) + ": " + reason(errno)};
            return false;
        }
    }
    // Every temporary is complete: put them in place. Signals are held from here to the end of
    // the program, so that no signal ends it once the first file was replaced.
    sigset_t held;
    sigemptyset(&held);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&held, s);
    ::pthread_sigmask(SIG_BLOCK, &held, nullptr);
    std::vector<std::pair<Output*, Placed>> placed;
    for (auto& out : outputs_) {
        if (out->kind_ != Output::Kind::File) continue;
        Placed how = Placed::Created;
        if (auto failure = put_in_place(out->folder_fd_, out->temp_name_, out->name_, how)) {
            error = {1, "cannot write " + shown(out->path_) + ": " + *failure};
            // Put back what was replaced before: the old file by a second exchange, a new file
            // removed. Whatever cannot be put back is named.
            std::string not_restored;
            for (auto p = placed.rbegin(); p != placed.rend(); ++p) {
                Output& done = *p->first;
                bool restored = false;
                if (p->second == Placed::Exchanged) {
                    restored =
                        ::renameat2(done.folder_fd_, done.temp_name_.c_str(), done.folder_fd_,
                                    done.name_.c_str(), RENAME_EXCHANGE) == 0;
                } else if (p->second == Placed::Created) {
                    restored = ::unlinkat(done.folder_fd_, done.name_.c_str(), 0) == 0;
                }
                if (restored) continue;
                not_restored +=
                    (not_restored.empty() ? "" : ", ") + done.option_ + " " + shown(done.path_);
                if (p->second == Placed::Exchanged) {
                    // The temporary's name holds the old file: it stays, and is named.
                    not_restored += " (the old file is kept as " + done.temp_name_ + ")";
                    done.temp_name_.clear();
                    forget_temporary(done.temp_slot_);
                    done.temp_slot_ = -1;
                }
            }
            if (!not_restored.empty()) {
                error.message += "; already replaced and not put back: " + not_restored;
            }
            return false;
        }
        if (how != Placed::Exchanged) {
            out->temp_name_.clear();  // the name is gone: nothing is left to remove
            forget_temporary(out->temp_slot_);
            out->temp_slot_ = -1;
        }
        placed.emplace_back(out.get(), how);
        ::fsync(out->folder_fd_);
    }
    // Every file is in place; the old files the exchanges left under the temporaries' names go.
    for (auto& [out, how] : placed) {
        if (how != Placed::Exchanged) continue;
        ::unlinkat(out->folder_fd_, out->temp_name_.c_str(), 0);
        out->temp_name_.clear();
        forget_temporary(out->temp_slot_);
        out->temp_slot_ = -1;
    }
    return true;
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

void handle_signals() {
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&action.sa_mask, s);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(s, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace kiv::cli
