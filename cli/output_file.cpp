// Temporary-file-and-rename outputs.
#include "cli/output_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace kiv::cli {

std::unique_ptr<OutputFile> OutputFile::create(const std::string& path, std::string& error) {
    std::unique_ptr<OutputFile> out(new OutputFile);
    out->path_ = path;
    out->to_stdout_ = path == "-";
    std::string pattern;
    if (out->to_stdout_) {
        pattern = (std::filesystem::temp_directory_path() / "kiv-run-XXXXXX").string();
    } else {
        const std::filesystem::path target(path);
        const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : ".";
        std::string name = ".";  // hidden, beside the target, so that rename stays on one disk
        name += target.filename().string();
        name += ".XXXXXX";
        pattern = (dir / name).string();
    }
    const int fd = mkstemp(pattern.data());
    if (fd < 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    out->temp_path_ = pattern;
    out->stream_ = fdopen(fd, "wb");
    if (out->stream_ == nullptr) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    return out;
}

OutputFile::~OutputFile() {
    close_stream();
    if (!temp_path_.empty() && (!committed_ || to_stdout_)) std::remove(temp_path_.c_str());
}

void OutputFile::close_stream() {
    if (stream_ != nullptr) {
        std::fclose(stream_);
        stream_ = nullptr;
    }
}

bool OutputFile::commit(std::string& error) {
    if (stream_ != nullptr) {
        const bool failed = std::ferror(stream_) != 0;
        const bool closed = std::fclose(stream_) == 0;
        stream_ = nullptr;
        if (failed || !closed) {
            error = "cannot write " + path_;
            return false;
        }
    }
    if (to_stdout_) {
        std::FILE* in = std::fopen(temp_path_.c_str(), "rb");
        if (in == nullptr) {
            error = "cannot write to standard output";
            return false;
        }
        char buffer[65536];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0)
            std::fwrite(buffer, 1, n, stdout);
        std::fclose(in);
        std::fflush(stdout);
    } else {
        // mkstemp makes the file private; outputs get the usual permissions.
        std::error_code ignored;
        std::filesystem::permissions(
            temp_path_,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                std::filesystem::perms::group_read | std::filesystem::perms::others_read,
            ignored);
        if (std::rename(temp_path_.c_str(), path_.c_str()) != 0) {
            error = "cannot write " + path_ + ": " + std::strerror(errno);
            return false;
        }
    }
    committed_ = true;
    return true;
}

}  // namespace kiv::cli
