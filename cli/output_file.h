// Output files that appear only when complete: written to a temporary file beside the target
// and renamed over it when the run has succeeded, so that a failed run leaves nothing behind.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

namespace kiv::cli {

class OutputFile {
public:
    // Creates the temporary file for `path` ("-" is standard output: the content waits in a
    // temporary file and is copied there on commit). Null, with `error` set, when it cannot.
    static std::unique_ptr<OutputFile> create(const std::string& path, std::string& error);

    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    const std::string& path() const { return path_; }
    // Where writers write: an open stream, or the temporary file's path for writers that open
    // files themselves (close the stream first with close_stream()).
    std::FILE* stream() { return stream_; }
    const std::string& temp_path() const { return temp_path_; }
    void close_stream();

    // Moves the complete file into place (or copies it to standard output). False, with
    // `error` set, when that fails.
    bool commit(std::string& error);

private:
    OutputFile() = default;

    std::string path_;
    std::string temp_path_;
    std::FILE* stream_ = nullptr;
    bool to_stdout_ = false;
    bool committed_ = false;
};

}  // namespace kiv::cli
