// Reading a whole input file for kiv-run: a path, "-" for standard input, a FIFO or a process
// substitution read until its writer closes it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kiv::analysis {

// Reads all of `path` into `text`; a short reason ("is a directory, not a file", "cannot be
// opened: No such file or directory") when it cannot.
std::optional<std::string> read_input_text(const std::string& path, std::string& text);

// A piece of the user's text for a message: at most 80 characters of it.
std::string excerpt(std::string_view text);

}  // namespace kiv::analysis
