// Numbers as text: the formatter gives printf's bytes in every locale, and the readers take a
// whole number with a decimal point or nothing.
#include "model/numbers.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include "engine/simulation.h"
#include "support/case_name.h"
#include "support/log_file.h"

namespace kiv {
namespace {

// Reference bytes from snprintf under whatever C locale is set at the moment. The 512 bytes hold
// the longest output asked for here: the 301 integer digits of 1e300 under %.0f, plus sign and
// decimals.
std::string c_printf(const char* format, double value) {
    char buffer[512];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

// Switches the whole C library to a German locale for the test (decimal comma), and back.
class GermanLocale {
public:
    // setlocale returns null when the locale is not installed. ok_ records that, so tests can skip
    // rather than compare in the unchanged C locale.
    GermanLocale() : ok_(std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr) {}
    ~GermanLocale() { std::setlocale(LC_ALL, "C"); }
    bool ok() const { return ok_; }

private:
    bool ok_;
};

// The run log's columns through their in-place writers, for comparison with printf.
std::string column(std::string_view f, double v) {
    // The writers return how many bytes they wrote, and the string is built from that count, so no
    // terminating null is needed.
    char buffer[max_fixed_chars];
    if (f == "%10.3f") return {buffer, write_fixed_column<10, 3>(buffer, v)};
    if (f == "%10.5f") return {buffer, write_fixed_column<10, 5>(buffer, v)};
    ADD_FAILURE() << "no column writer for " << f;
    return {};
}

constexpr const char* formats[] = {"%6.3f", "%8.6f", "%7.2f",  "%10.3f", "%10.5f",
                                   "%.0f",  "%9.4f", "%12.5g", "%-8.2f", "%e"};

TEST(Format, Gives_the_bytes_of_printf_for_ties_and_edge_values) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    // -0.0 and -2.5e-7 print with a minus sign ("-0.000" under %6.3f). 0.125 and 2.5 are exact
    // binary ties at some precisions, and printf settles them by its own rule (2.5 under %.0f
    // gives "2" with glibc). 1.0005 and 99999.9995 are inexact, so their binary value decides.
    // 5e-324 is the smallest subnormal.
    const double values[] = {0.0,
                             -0.0,
                             0.125,
                             0.375,
                             2.5,
                             1.0005,
                             99999.9995,
                             100000.0,
                             1234567.891,
                             1e300,
                             -1e300,
                             5e-324,
                             0.0625,
                             0.03125,
                             123456.5,
                             -2.5e-7,
                             inf,
                             -inf,
                             std::numeric_limits<double>::quiet_NaN()};
    for (const char* f : formats) {
        for (double v : values) {
            EXPECT_EQ(format(f, {v}), c_printf(f, v)) << f << " of " << v;
        }
    }
}

TEST(Format, Agrees_with_printf_on_random_values_near_rounding_ties) {
    // Values with few binary digits land exactly on decimal ties (x.xxx5); the rest near them.
    std::mt19937_64 random(12345);
    // Values reach ±62,500, so under %10.5f the largest ones, such as 62500.00000 with 11 bytes,
    // also test output wider than its field.
    std::uniform_int_distribution<int> numerator(-4000000, 4000000);
    for (int i = 0; i < 20000; ++i) {
        const double tie = numerator(random) / 64.0;  // exact, with up to six decimals
        // The value lies one ulp above the tie on even iterations and one ulp below on odd ones.
        // The output then has to round toward the side the value lies on, not by the tie rule.
        const double near = std::nextafter(tie, i % 2 == 0 ? 1e9 : -1e9);
        for (const char* f : {"%10.3f", "%10.5f", "%6.3f", "%.0f"}) {
            ASSERT_EQ(format(f, {tie}), c_printf(f, tie)) << f << " of " << tie;
            ASSERT_EQ(format(f, {near}), c_printf(f, near)) << f << " of " << near;
        }
        for (const char* f : {"%10.3f", "%10.5f"}) {
            ASSERT_EQ(column(f, tie), c_printf(f, tie)) << f << " of " << tie;
            ASSERT_EQ(column(f, near), c_printf(f, near)) << f << " of " << near;
        }
    }
}

TEST(Format, Agrees_with_printf_on_decimal_halves_of_every_size) {
    // (n + 1/2) 10^-P lies within an ulp of a tie of %.Pf, so printf's answer rests on the exact
    // binary value, from 2^-90 up to 2^40 and beyond.
    std::mt19937_64 random(77);
    std::uniform_int_distribution<int> places(0, 9);
    std::uniform_int_distribution<int> bits(1, 62);
    for (int i = 0; i < 20000; ++i) {
        const int p = places(random);
        // Shifting right by 64 − bits leaves a whole number below 2^bits, so small and large
        // magnitudes are equally likely. Above 2^53, the conversion and the added half round to a
        // nearby double.
        const auto n = static_cast<double>(random() >> (64 - bits(random)));
        // For n = 3 and p = 2 this is 0.035, whose double is not exactly 0.035, so %.2f prints
        // 0.03 or 0.04 according to the binary value. Odd iterations are negative.
        const double value = (n + 0.5) / std::pow(10.0, p) * (i % 2 == 0 ? 1 : -1);
        const std::string f = "%." + std::to_string(p) + "f";
        ASSERT_EQ(format(f, {value}), c_printf(f.c_str(), value)) << f << " of " << value;
    }
}

TEST(Column, Gives_the_bytes_of_printf_at_the_edges_of_its_width) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    // Under %10.3f, 999999.9994 fills the 10 bytes, while rounding 999999.9996 up gives
    // 1000000.000 in 11 bytes. The negatives do the same with a sign, and 9999.999995 sits at the
    // carry for %10.5f.
    const double values[] = {
        0.0,          -0.0,        0.0005,      -0.0005,
        2.5,          1.0005,      99999.9995,  999999.9994,
        999999.9995,  999999.9996, -99999.9995, -99999.9996,
        9999.999994,  9999.999995, -9999.99999, -999.999995,
        4294967.2955, 123456.5,    1e300,       -2.5e-7,
        5e-324,       inf,         -inf,        std::numeric_limits<double>::quiet_NaN()};
    for (const char* f : {"%10.3f", "%10.5f"}) {
        for (double v : values) {
            EXPECT_EQ(column(f, v), c_printf(f, v)) << f << " of " << v;
        }
    }
    // Width 5 is exceeded by 100000 and by the most negative int, so the field widens as it does
    // with %5d.
    for (int v : {0, 7, -5, 99999, 100000, -1234, std::numeric_limits<int>::min()}) {
        char buffer[max_fixed_chars];
        char expected[32];
        std::snprintf(expected, sizeof expected, "%5d", v);
        EXPECT_EQ(std::string(buffer, write_int_column<5>(buffer, v)), expected);
    }
}

// Each conversion takes the next value of the list in order, and "%%" writes one percent sign.
TEST(Format, Writes_integers_percent_signs_and_several_values) {
    EXPECT_EQ(format("%5d|%d", {7, -123}), "    7|-123");
    EXPECT_EQ(format("Reduction =%6.3f%%,", {80.0}), "Reduction =80.000%,");
    EXPECT_EQ(format("(%5.3f,%6.1f)", {0.8, 10.0}), "(0.800,  10.0)");
}

TEST(Format, Ignores_the_locale) {
    GermanLocale german;
    if (!german.ok()) GTEST_SKIP() << "no de_DE.UTF-8 locale here";
    // Shows that the locale really took effect, so the lines below test format's independence from
    // it.
    EXPECT_EQ(c_printf("%6.3f", 2.5), " 2,500");  // what printf itself does now
    EXPECT_EQ(format("%6.3f", {2.5}), " 2.500");
    EXPECT_EQ(format("%12.5g", {1234.5}), "      1234.5");
    EXPECT_EQ(parse_number("2.5"), 2.5);
    // parse_typed_number accepts surrounding blanks, which parse_number rejects (" 1" below). A
    // comma is never read as the decimal point.
    EXPECT_EQ(parse_typed_number(" 2.5 "), 2.5);
    EXPECT_EQ(parse_typed_number("2,5"), std::nullopt);
}

TEST(RunLogInGermanLocale, Has_the_same_bytes_as_in_the_c_locale) {
    kiv::testing::TempDir dir;
    auto run = [&](const char* name, InterventionMode mode) {
        auto state = std::make_unique<ModelState>();
        state->params.gamma0 = 0.0125;
        RunLog log = run_log_to_file(dir.file(name));
        EXPECT_EQ(run_simulation(*state, mode, &log), RunResult::Complete);
        return kiv::testing::read_file(dir.file(name));
    };
    for (InterventionMode mode :
         {InterventionMode::None, InterventionMode::OneTime, InterventionMode::Intermittent}) {
        // Each iteration runs the plain case before german exists, and german is destroyed at the
        // end of the iteration. Every mode's reference is therefore written in the C locale.
        const std::string plain = run("c.dat", mode);
        GermanLocale german;
        if (!german.ok()) GTEST_SKIP() << "no de_DE.UTF-8 locale here";
        EXPECT_EQ(run("de.dat", mode), plain);
    }
}

struct ReadCase {
    const char* name;
    const char* text;
    std::optional<double> value;
};

class WholeNumber : public ::testing::TestWithParam<ReadCase> {};

TEST_P(WholeNumber, Is_read_only_when_nothing_surrounds_it) {
    EXPECT_EQ(parse_number(GetParam().text), GetParam().value) << '"' << GetParam().text << '"';
}

// Overflow reads as infinity rather than failing. A plus sign, a leading blank, trailing letters,
// a comma or empty text each make the reading fail.
INSTANTIATE_TEST_SUITE_P(
    Texts, WholeNumber,
    ::testing::Values(ReadCase{"decimal", "3.756261453087405", 3.756261453087405},
                      ReadCase{"exact_nearest_double", "0.06051947413935806", 0.06051947413935806},
                      ReadCase{"exponent", "1e-3", 0.001}, ReadCase{"negative", "-2", -2.0},
                      ReadCase{"overflow_is_infinite", "1e400", INFINITY},
                      ReadCase{"comma", "1,5", std::nullopt},
                      ReadCase{"trailing_letters", "12abc", std::nullopt},
                      ReadCase{"leading_blank", " 1", std::nullopt},
                      ReadCase{"plus_sign", "+1", std::nullopt},
                      ReadCase{"empty", "", std::nullopt}),
    kiv::testing::case_name);

TEST(Shortest, Reads_back_as_the_same_double) {
    for (double v : {0.1, 2.9000000000000004, 1e-300, 123456789.125, -0.0}) {
        // The text from shortest parses back to the same double, including 2.9000000000000004,
        // which needs 17 significant digits.
        EXPECT_EQ(parse_number(shortest(v)), v);
    }
    EXPECT_EQ(shortest(2.5), "2.5");
}

}  // namespace
}  // namespace kiv
