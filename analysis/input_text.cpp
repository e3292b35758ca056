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

namespace {

// Characters a terminal shows as nothing, or that change how the rest of the line is shown.
bool invisible(char32_t c) {
    return (c >= 0x80 && c <= 0x9f) || c == 0xad || c == 0x61c || c == 0x180e ||
           (c >= 0x200b && c <= 0x200f) || (c >= 0x2028 && c <= 0x202e) ||
           (c >= 0x2060 && c <= 0x206f) || c == 0xfeff || (c >= 0xfff9 && c <= 0xfffb) ||
           (c >= 0xe0000 && c <= 0xe007f);
}

// The length of the well-formed UTF-8 sequence at the start of `text` (1 to 4), with its code
// point; 0 when the first byte does not start one (a stray byte, an overlong form, a surrogate,
// a code point beyond U+10FFFF, or a sequence cut short).
int utf8_sequence(std::string_view text, char32_t& c) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char b = byte(0);
    int length = 0;
    unsigned char low = 0x80, high = 0xbf;  // the range of the second byte
    if (b < 0x80) {
        c = b;
        return 1;
    } else if (b >= 0xc2 && b <= 0xdf) {
        length = 2;
        c = b & 0x1f;
    } else if (b >= 0xe0 && b <= 0xef) {
        length = 3;
        c = b & 0x0f;
        if (b == 0xe0) low = 0xa0;
        if (b == 0xed) high = 0x9f;
    } else if (b >= 0xf0 && b <= 0xf4) {
        length = 4;
        c = b & 0x07;
        if (b == 0xf0) low = 0x90;
        if (b == 0xf4) high = 0x8f;
    } else {
        return 0;
    }
    if (text.size() < static_cast<std::size_t>(length)) return 0;
    for (int i = 1; i < length; ++i) {
        const unsigned char next = byte(static_cast<std::size_t>(i));
        if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xbf)) return 0;
        c = (c << 6) | (next & 0x3f);
    }
    return length;
}

void append_hex(std::string& out, unsigned value, int digits) {
    static constexpr char hex[] = "0123456789ABCDEF";
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += hex[(value >> shift) & 0xf];
}

// Appends escaped() of the first character (or stray byte) of `text`; returns the bytes used.
std::size_t escape_one(std::string_view text, std::string& out) {
    char32_t c = 0;
    const int length = utf8_sequence(text, c);
    if (length == 0) {
        out += "\\x";
        append_hex(out, static_cast<unsigned char>(text[0]), 2);
        return 1;
    }
    if (c == '\\') {
        out += "\\\\";
    } else if (c == '\n') {
        out += "\\n";
    } else if (c == '\r') {
        out += "\\r";
    } else if (c == '\t') {
        out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
        out += "\\x";
        append_hex(out, static_cast<unsigned>(c), 2);
    } else if (invisible(c)) {
        out += "\\u";
        append_hex(out, static_cast<unsigned>(c), c > 0xffff ? 5 : 4);
    } else {
        out.append(text.substr(0, static_cast<std::size_t>(length)));
    }
    return static_cast<std::size_t>(length);
}

}  // namespace

std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) i += escape_one(text.substr(i), out);
    return out;
}

std::string excerpt(std::string_view text) {
    constexpr std::size_t limit = 80;  // characters shown
    std::string out;
    std::size_t shown = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        std::string piece;
        const std::size_t used = escape_one(text.substr(i), piece);
        // A printable character is one character wide, an escape as wide as it is long.
        const std::size_t width = piece[0] == '\\' ? piece.size() : 1;
        if (shown + width > limit) break;
        out += piece;
        shown += width;
        i += used;
    }
    if (i < text.size()) out += "...";
    return out;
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
