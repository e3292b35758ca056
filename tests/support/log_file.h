// Helpers for tests that read run logs: temporary paths and the lines of a file.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kiv::testing {

// A fresh directory under the system's temporary directory, removed with the object.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kiv-test-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string file(const char* name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The lines of a CR LF file, without their line ends. A trailing text without CR LF counts as
// a last line, so that a missing line end shows up as a difference.
inline std::vector<std::string> crlf_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

// One numeric row of the log, split into its eight columns.
struct LogRow {
    int i;
    double t;
    int on_flag;
    double B, S, I, R, N;
};

inline bool parse_log_row(const std::string& line, LogRow& row) {
    return std::sscanf(line.c_str(), "%d %lf %d %lf %lf %lf %lf %lf", &row.i, &row.t, &row.on_flag,
                       &row.B, &row.S, &row.I, &row.R, &row.N) == 8;
}

}  // namespace kiv::testing
