// Numbers as text, the same in every locale: printf-style formatting through std::to_chars, and
// reading through std::from_chars. Every number the programs write or read goes through here.
#pragma once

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

}  // namespace kiv
