// Reading a whole input file for kiv-run: a path, "-" for standard input, a FIFO or a process
// substitution read until its writer closes it; and the user's text made safe to quote.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kiv::analysis {

// Reads all of `path` into `text`; a short reason ("is a directory, not a file", "cannot be
// opened: No such file or directory") when it cannot.
std::optional<std::string> read_input_text(const std::string& path, std::string& text);

// The user's text as it can be shown on one line of a terminal: printable UTF-8 as it stands,
// everything else escaped — a backslash as \\, a newline, return and tab as \n, \r and \t, other
// control characters (NUL and DEL too) and bytes that are not UTF-8 as \xHH, and invisible or
// reordering characters (C1 controls, byte order mark, zero-width, bidirectional and line
// separator characters) as \uHHHH.
std::string escaped(std::string_view text);

// A piece of the user's text for a message: escaped() of it, at most 80 characters (an escape
// counts by its length, and is never cut), followed by "..." when the text does not fit.
std::string excerpt(std::string_view text);

}  // namespace kiv::analysis
