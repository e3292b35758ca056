// Numbers as text, the same in every locale: printf-style formatting through std::to_chars, and
// reading through std::from_chars. Every number the programs write or read goes through here.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kiv {

// One value for a conversion of `format`: a double for %f, %e and %g, an int for %d.
class FormatArg {
public:
    FormatArg(double value) : number_(value), integer_(false) {}
    FormatArg(int value) : number_(value), integer_(true) {}

    double number() const { return number_; }
    bool integer() const { return integer_; }

private:
    double number_;
    bool integer_;
};

// Appends `format` to `out` with each conversion replaced by the next argument, giving exactly
// the text that snprintf gives in the "C" locale, whatever the process's locale. Conversions:
// "%%", and "%[-][width][.precision]c" with c one of f, e, g (a double) or d (an int; a double
// argument is truncated toward zero). A conversion without an argument, or of another kind, is
// copied as it stands; that is a programming error that the tests show.
void append_format(std::string& out, std::string_view format, std::span<const FormatArg> args);
std::string format(std::string_view format, std::initializer_list<FormatArg> args);

// printf's "%W.Pf" and "%Wd", for writers that build long tables without parsing a format: the
// value right-aligned in at least `width` characters.
void append_fixed(std::string& out, double value, int width, int precision);
void append_int(std::string& out, long long value, int width);

// The same written at `out`, returning the end of the text: room for max(width,
// max_fixed_chars) characters is needed (max_fixed_chars for the widest double).
inline constexpr int max_fixed_chars = 440;
char* write_fixed(char* out, double value, int width, int precision);
char* write_int(char* out, long long value, int width);

// printf's "%W.Pf" for the columns of long tables, written at `out` (room for
// max(Width, max_fixed_chars) characters), returning the end. Gives the bytes of write_fixed:
// a value whose text fits the width and whose scaled value lies clear of a rounding tie is
// written in place with constant divisors; the rest take write_fixed.
template <int Width, int Precision>
char* write_fixed_column(char* out, double value);
// printf's "%Wd" the same way.
template <int Width>
char* write_int_column(char* out, int value);

// The shortest text that reads back as exactly the same double ("0.1", "2.5e-07", "inf").
std::string shortest(double value);

// A whole text as a double: an optional minus sign, then a decimal number as strtod reads it in
// the "C" locale ("1.5", "1e-3", ".5", "inf", "nan"), nothing before or after it. A magnitude
// beyond the double range reads as ±inf, one below it as 0. Nothing for any other text ("1,5",
// "12abc", " 1", "").
std::optional<double> parse_number(std::string_view text);

// A number typed into a field, read as "%lf" would read it but whole: blanks before and after
// are allowed, a leading '+' or '-', decimal ("2.5", "1e3", "inf", "nan") or hexadecimal
// ("0x1.8p1") with a decimal point in every locale; anything else after the number makes the
// text not a number ("1,5", "12abc").
std::optional<double> parse_typed_number(std::string_view text);

namespace detail {

inline constexpr char digit_pairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

constexpr std::uint64_t power_of_ten(int n) {
    return n == 0 ? 1 : 10 * power_of_ten(n - 1);
}

// Rounds `scaled` = |value| 10^P, made in double arithmetic and below 2^52, to the integer `q`.
// The product is off the exact one by at most half an ulp, so unless its fraction lies that
// close to one half it rounds as the exact value does (printf's rounding): true then; false
// when only exact arithmetic can tell.
inline bool round_clear_of_tie(double scaled, std::uint64_t& q) {
    const auto whole = static_cast<std::uint64_t>(scaled);        // floor: scaled ≥ 0
    const double fraction = scaled - static_cast<double>(whole);  // exact
    q = whole + (fraction > 0.5 ? 1 : 0);
    return std::fabs(fraction - 0.5) > scaled * 0x1p-51;
}

// Writes the `Count` low decimal digits of `value` (with leading zeros) backwards from `end`.
template <int Count>
inline char* put_fixed_digits(char* end, std::uint32_t value) {
    char* p = end;
    for (int i = 0; i + 2 <= Count; i += 2) {
        std::memcpy(p -= 2, digit_pairs + (value % 100) * 2, 2);
        value /= 100;
    }
    if constexpr (Count % 2 != 0) *--p = static_cast<char>('0' + value % 10);
    return p;
}

}  // namespace detail

template <int Width, int Precision>
inline char* write_fixed_column(char* out, double value) {
    static_assert(Precision >= 0 && Precision <= 9 && Width >= Precision + 3 && Width <= 11);
    // The integer q = round(|value| 10^P) fits in place when it has at most Width − 1 digits
    // (room for the point), Width − 2 for a negative value (and its sign).
    constexpr double scale = static_cast<double>(detail::power_of_ten(Precision));
    constexpr std::uint64_t limit_positive = detail::power_of_ten(Width - 1);
    constexpr std::uint64_t limit_negative = detail::power_of_ten(Width - 2);
    const std::uint64_t limit = std::signbit(value) ? limit_negative : limit_positive;
    const double scaled = std::fabs(value) * scale;
    std::uint64_t q = 0;
    if (!(scaled < static_cast<double>(limit)) ||  // also for NaN
        !detail::round_clear_of_tie(scaled, q) || q >= limit) {
        return write_fixed(out, value, Width, Precision);
    }
    std::memset(out, ' ', Width);
    char* p = out + Width;
    std::uint64_t integer = q;
    if constexpr (Precision > 0) {
        constexpr std::uint64_t unit = detail::power_of_ten(Precision);
        p = detail::put_fixed_digits<Precision>(p, static_cast<std::uint32_t>(q % unit));
        *--p = '.';
        integer = q / unit;
    }
    while (integer >= 100) {
        std::memcpy(p -= 2, detail::digit_pairs + (integer % 100) * 2, 2);
        integer /= 100;
    }
    if (integer >= 10) {
        std::memcpy(p -= 2, detail::digit_pairs + integer * 2, 2);
    } else {
        *--p = static_cast<char>('0' + integer);
    }
    if (std::signbit(value)) *--p = '-';
    return out + Width;
}

template <int Width>
inline char* write_int_column(char* out, int value) {
    static_assert(Width >= 1 && Width <= 9);
    if (value < 0 || value >= static_cast<int>(detail::power_of_ten(Width))) {
        return write_int(out, value, Width);
    }
    std::memset(out, ' ', Width);
    char* p = out + Width;
    auto rest = static_cast<std::uint32_t>(value);
    do {
        *--p = static_cast<char>('0' + rest % 10);
        rest /= 10;
    } while (rest != 0);
    return out + Width;
}

}  // namespace kiv
