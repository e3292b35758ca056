// Whole input files, and quoting input in messages.
#include "analysis/input_text.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string_view>

namespace kiv::analysis {

std::string excerpt(std::string_view text) {
    constexpr std::size_t limit = 80;
    if (text.size() <= limit) return std::string(text);
    return std::string(text.substr(0, limit)) + "...";
}

std::optional<std::string> read_input_text(const std::string& path, std::string& text) {
    if (path == "-") {
        text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
        if (std::cin.bad()) return std::string("cannot read standard input");
        return std::nullopt;
    }
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        return std::string("is a directory, not a file");
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::string("cannot be opened: ") + std::strerror(errno);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return std::string("cannot be read");
    return std::nullopt;
}

}  // namespace kiv::analysis
