// Locale-independent number formatting and reading on std::to_chars and std::from_chars.
#include "model/numbers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

namespace kiv {

namespace {

// Room for the longest fixed-point double: 309 integer digits, a sign, a point and the
// largest precision we accept.
constexpr int max_precision = 100;
constexpr int number_buffer = 309 + 2 + max_precision + 8;

void pad_to(std::string& out, std::size_t start, int width, bool left) {
    const std::size_t length = out.size() - start;
    if (width <= 0 || length >= static_cast<std::size_t>(width)) return;
    const std::size_t fill = static_cast<std::size_t>(width) - length;
    if (left) {
        out.append(fill, ' ');
    } else {
        out.insert(start, fill, ' ');
    }
}

void append_chars(std::string& out, double value, std::chars_format style, int precision) {
    char buffer[number_buffer];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, style,
                                      std::min(precision, max_precision));
    out.append(buffer, result.ptr);
}

// Reads a decimal number (no sign handling beyond from_chars's own minus) covering all of
// `text`; magnitudes out of the double range become ±inf or 0 as strtod makes them.
std::optional<double> read_whole(std::string_view text, std::chars_format style) {
    if (text.empty()) return std::nullopt;
    const char* first = text.data();
    const char* last = first + text.size();
    double value = 0.0;
    auto [end, error] = std::from_chars(first, last, value, style);
    if (error == std::errc::result_out_of_range) {
        // from_chars leaves the value alone; the wider type holds the magnitude, and its
        // conversion gives the infinity or the (signed) zero that strtod would.
        long double wide = 0.0L;
        const auto [wide_end, wide_error] = std::from_chars(first, last, wide, style);
        if (wide_error != std::errc() && wide_error != std::errc::result_out_of_range) {
            return std::nullopt;
        }
        if (wide_error == std::errc::result_out_of_range) {
            // Beyond even long double: tell overflow from underflow by the exponent's sign.
            const std::string_view digits(first, static_cast<std::size_t>(wide_end - first));
            const std::size_t exponent =
                digits.find_first_of(style == std::chars_format::hex ? "pP" : "eE");
            const bool tiny = exponent != std::string_view::npos &&
                              digits.find('-', exponent) != std::string_view::npos;
            wide = tiny ? 0.0L : HUGE_VALL;
            if (digits.front() == '-') wide = -wide;
        }
        value = static_cast<double>(wide);
        end = wide_end;
        error = std::errc();
    }
    if (error != std::errc() || end != last) return std::nullopt;
    return value;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

void append_fixed(std::string& out, double value, int width, int precision) {
    const std::size_t start = out.size();
    append_chars(out, value, std::chars_format::fixed, precision);
    pad_to(out, start, width, false);
}

void append_int(std::string& out, long long value, int width) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    const std::size_t start = out.size();
    out.append(buffer, result.ptr);
    pad_to(out, start, width, false);
}

void append_format(std::string& out, std::string_view format, std::span<const FormatArg> args) {
    std::size_t next_arg = 0;
    std::size_t i = 0;
    while (i < format.size()) {
        const std::size_t percent = format.find('%', i);
        if (percent == std::string_view::npos) {
            out.append(format.substr(i));
            return;
        }
        out.append(format.substr(i, percent - i));
        std::size_t k = percent + 1;
        if (k < format.size() && format[k] == '%') {
            out.push_back('%');
            i = k + 1;
            continue;
        }
        const bool left = k < format.size() && format[k] == '-';
        if (left) ++k;
        int width = 0;
        while (k < format.size() && format[k] >= '0' && format[k] <= '9') {
            width = width * 10 + (format[k++] - '0');
        }
        int precision = 6;
        if (k < format.size() && format[k] == '.') {
            ++k;
            precision = 0;
            while (k < format.size() && format[k] >= '0' && format[k] <= '9') {
                precision = precision * 10 + (format[k++] - '0');
            }
        }
        const char conversion = k < format.size() ? format[k] : '\0';
        const bool known =
            conversion == 'f' || conversion == 'e' || conversion == 'g' || conversion == 'd';
        if (!known || next_arg >= args.size()) {
            out.append(format.substr(percent, k + 1 - percent));
            i = k + 1;
            continue;
        }
        const FormatArg& arg = args[next_arg++];
        const std::size_t start = out.size();
        switch (conversion) {
            case 'f':
                append_chars(out, arg.number(), std::chars_format::fixed, precision);
                break;
            case 'e':
                append_chars(out, arg.number(), std::chars_format::scientific, precision);
                break;
            case 'g':
                append_chars(out, arg.number(), std::chars_format::general, std::max(precision, 1));
                break;
            default:
                append_int(out, static_cast<long long>(arg.number()), 0);
                break;
        }
        pad_to(out, start, width, left);
        i = k + 1;
    }
}

std::string format(std::string_view format, std::initializer_list<FormatArg> args) {
    std::string out;
    append_format(out, format, std::span<const FormatArg>(args.begin(), args.size()));
    return out;
}

std::string shortest(double value) {
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

std::optional<double> parse_number(std::string_view text) {
    return read_whole(text, std::chars_format::general);
}

std::optional<double> parse_typed_number(std::string_view text) {
    std::size_t first = 0;
    std::size_t last = text.size();
    while (first < last && is_blank(text[first])) ++first;
    while (last > first && is_blank(text[last - 1])) --last;
    std::string_view number = text.substr(first, last - first);
    bool negative = false;
    if (!number.empty() && (number.front() == '+' || number.front() == '-')) {
        negative = number.front() == '-';
        number.remove_prefix(1);
    }
    // A second sign ("+-1") is not a number; from_chars would take the minus.
    if (number.empty() || number.front() == '+' || number.front() == '-') return std::nullopt;
    std::optional<double> value;
    if (number.size() > 2 && number[0] == '0' && (number[1] == 'x' || number[1] == 'X')) {
        if (number[2] == '-') return std::nullopt;
        value = read_whole(number.substr(2), std::chars_format::hex);
    } else {
        value = read_whole(number, std::chars_format::general);
    }
    if (value && negative) *value = -*value;
    return value;
}

}  // namespace kiv
