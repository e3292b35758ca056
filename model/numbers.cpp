// Locale-independent number formatting and reading on std::to_chars and std::from_chars.
#include "model/numbers.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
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

// Writes `value` in decimal backwards from `end`, with at least `digits` digits (leading
// zeros); returns the start.
char* put_digits(char* end, std::uint64_t value, int digits) {
    const char* pairs = detail::digit_pairs;
    char* p = end;
    while (value >= 100) {
        const std::size_t i = static_cast<std::size_t>(value % 100) * 2;
        value /= 100;
        *--p = pairs[i + 1];
        *--p = pairs[i];
    }
    if (value >= 10) {
        const std::size_t i = static_cast<std::size_t>(value) * 2;
        *--p = pairs[i + 1];
        *--p = pairs[i];
    } else {
        *--p = static_cast<char>('0' + value);
    }
    while (end - p < digits) *--p = '0';
    return p;
}

// The text of q 10^−P with exactly P decimals (and the sign), written backwards from `end`.
char* fixed_text(char* end, std::uint64_t q, int precision, bool negative) {
    static constexpr std::uint64_t powers[] = {1,      10,      100,      1000,      10000,
                                               100000, 1000000, 10000000, 100000000, 1000000000};
    std::uint64_t whole_part = 0;
    std::uint64_t decimals = 0;
    switch (precision) {  // constant divisors become multiplications
        case 3:
            whole_part = q / 1000;
            decimals = q % 1000;
            break;
        case 5:
            whole_part = q / 100000;
            decimals = q % 100000;
            break;
        default:
            whole_part = q / powers[precision];
            decimals = q % powers[precision];
            break;
    }
    char* p = end;
    if (precision > 0) {
        p = put_digits(p, decimals, precision);
        *--p = '.';
    }
    p = put_digits(p, whole_part, 1);
    if (negative) *--p = '-';
    return p;
}

// An unsigned 128-bit integer in two 64-bit halves, with the few operations the exact rounding
// below needs; standard C++ has no wider integer type.
struct Wide {
    std::uint64_t high = 0;
    std::uint64_t low = 0;

    static Wide product(std::uint64_t a, std::uint64_t b) {
        const std::uint64_t a0 = a & 0xffffffff, a1 = a >> 32;
        const std::uint64_t b0 = b & 0xffffffff, b1 = b >> 32;
        const std::uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
        const std::uint64_t middle = (p00 >> 32) + (p01 & 0xffffffff) + (p10 & 0xffffffff);
        return {p11 + (p01 >> 32) + (p10 >> 32) + (middle >> 32),
                (middle << 32) | (p00 & 0xffffffff)};
    }
    Wide shifted_left(int k) const {  // 0 ≤ k < 64
        return k == 0 ? *this : Wide{(high << k) | (low >> (64 - k)), low << k};
    }
    Wide shifted_right(int k) const {  // 0 ≤ k < 128
        if (k == 0) return *this;
        if (k >= 64) return {0, high >> (k - 64)};
        return {high >> k, (low >> k) | (high << (64 - k))};
    }
    Wide low_bits(int k) const {  // the k lowest bits, 1 ≤ k < 128
        if (k >= 64) return {k == 64 ? 0 : high & ((std::uint64_t{1} << (k - 64)) - 1), low};
        return {0, low & ((std::uint64_t{1} << k) - 1)};
    }
    static Wide bit(int k) {  // 2^k, 0 ≤ k < 128
        return k >= 64 ? Wide{std::uint64_t{1} << (k - 64), 0} : Wide{0, std::uint64_t{1} << k};
    }
    friend bool operator==(const Wide&, const Wide&) = default;
    friend bool operator>(const Wide& a, const Wide& b) {
        return a.high != b.high ? a.high > b.high : a.low > b.low;
    }
};

// %.Pf of a finite double whose rounded scaled value fits 64 bits, in integer arithmetic: the
// value is m 2^e exactly, so m 10^P 2^e is rounded to an integer with ties to even, as printf
// rounds the exact binary value. Writes the digits backwards from `end`; returns their start,
// or null when the value is out of this range (the caller then uses to_chars).
char* fixed_digits(char* end, double value, int precision) {
    static constexpr std::uint64_t powers[] = {1,      10,      100,      1000,      10000,
                                               100000, 1000000, 10000000, 100000000, 1000000000};
    if (!std::isfinite(value) || precision < 0 || precision > 9) return nullptr;
    const auto bits = std::bit_cast<std::uint64_t>(value);
    const bool negative = (bits >> 63) != 0;
    const int biased = static_cast<int>((bits >> 52) & 0x7ff);
    const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
    const std::uint64_t m = biased == 0 ? fraction : fraction | (std::uint64_t{1} << 52);
    const int e = biased == 0 ? -1074 : biased - 1075;
    std::uint64_t q = 0;
    Wide n = Wide::product(m, powers[precision]);  // < 2^83
    if (e >= 0) {
        if (e > 40) return nullptr;
        n = n.shifted_left(e);
        if (n.high != 0) return nullptr;
        q = n.low;
    } else if (-e <= 90) {
        const int k = -e;
        const Wide whole = n.shifted_right(k);
        const Wide rest = n.low_bits(k);
        const Wide half = Wide::bit(k - 1);
        if (whole.high != 0) return nullptr;
        q = whole.low;
        if (rest > half || (rest == half && (q & 1) != 0)) ++q;
    }  // else below half a unit of the last place: 0
    return fixed_text(end, q, precision, negative);
}

}  // namespace

char* write_fixed(char* out, double value, int width, int precision) {
    // Most values round in double arithmetic; those near a tie take the exact way.
    static constexpr double scales[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
    const double scaled = precision >= 0 && precision <= 9
                              ? std::fabs(value) * scales[precision]
                              : std::numeric_limits<double>::quiet_NaN();
    std::uint64_t q = 0;
    if (scaled < 0x1p52 && detail::round_clear_of_tie(scaled, q)) {  // not for NaN
        char text[40];
        char* text_end = text + sizeof text;
        const char* text_start = fixed_text(text_end, q, precision, std::signbit(value));
        for (int pad = width - static_cast<int>(text_end - text_start); pad > 0; --pad) {
            *out++ = ' ';
        }
        return std::copy(text_start, static_cast<const char*>(text_end), out);
    }
    char digits[max_fixed_chars];
    char* end = digits + sizeof digits;
    const char* start = fixed_digits(end, value, precision);
    if (start == nullptr) {
        const auto result = std::to_chars(digits, end, value, std::chars_format::fixed,
                                          std::min(precision, max_precision));
        start = digits;
        end = result.ptr;
    }
    const int length = static_cast<int>(end - start);
    for (int pad = width - length; pad > 0; --pad) *out++ = ' ';
    return std::copy(start, static_cast<const char*>(end), out);
}

char* write_int(char* out, long long value, int width) {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    for (int pad = width - static_cast<int>(result.ptr - digits); pad > 0; --pad) *out++ = ' ';
    return std::copy(digits, result.ptr, out);
}

void append_fixed(std::string& out, double value, int width, int precision) {
    char buffer[max_fixed_chars];
    out.append(buffer, write_fixed(buffer, value, std::min(width, max_fixed_chars), precision));
}

void append_int(std::string& out, long long value, int width) {
    char buffer[max_fixed_chars];
    out.append(buffer, write_int(buffer, value, std::min(width, max_fixed_chars)));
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
                append_fixed(out, arg.number(), 0, precision);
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
