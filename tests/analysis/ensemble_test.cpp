// Ensembles: bucket sketches against exact quantiles, the draws, runs split over threads and
// shards, partial files and their merge.
#include "analysis/ensemble.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's own count of the bytes allocated (GCC ships no header declaring it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string_view>

#include "analysis/summary.h"
#include "support/case_name.h"

namespace kiv::analysis {
namespace {

// The inverted-CDF quantile of values (NumPy's method "inverted_cdf"): sort, take rank r.
double exact_quantile(std::vector<double> values, std::int64_t parts) {
    // Sorts the copy it was given, then takes the value at the 1-based rank from quantile_rank.
    // For example, 10,000 values at 5% give rank 500, which is values[499].
    std::sort(values.begin(), values.end());
    return values[quantile_rank(values.size(), parts) - 1];
}

// Within the sketch's documented accuracy of the exact value.
::testing::AssertionResult within_accuracy(double reported, double exact) {
    // The allowed error is relative to the exact value, plus an absolute floor. Without the floor,
    // zeros and values below the sketch's zero threshold would get no slack at all, because their
    // relative error has no meaning.
    const double allowed = sketch_relative_accuracy * std::fabs(exact) + sketch_zero_below;
    if (std::fabs(reported - exact) <= allowed) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "reported " << reported << ", exact " << exact << ", allowed " << allowed;
}

// Records a test failure if the text is refused. It still returns whatever parse_quantiles left in
// q, so callers carry on with it.
std::vector<Quantile> quantiles(const std::string& text) {
    std::vector<Quantile> q;
    EXPECT_EQ(parse_quantiles(text, q), std::nullopt);
    return q;
}

TEST(QuantileRank, Is_the_smallest_rank_whose_share_reaches_the_quantile) {
    // Parts are millionths of a percent: 5% is 5,000,000. Rank is the ceiling of n times the
    // share. 10,000 × 5% = 500 exactly gives 500, and 10,001 × 5% = 500.05 gives 501. 3 × 50% =
    // 1.5 gives 2, and 4 × 50% = 2 gives 2.
    EXPECT_EQ(quantile_rank(10000, 5'000'000), 500u);
    EXPECT_EQ(quantile_rank(10001, 5'000'000), 501u);
    EXPECT_EQ(quantile_rank(3, 50'000'000), 2u);
    EXPECT_EQ(quantile_rank(4, 50'000'000), 2u);
    // Zero parts still give rank 1, so the 0% quantile is the smallest value rather than an index
    // before it.
    EXPECT_EQ(quantile_rank(7, 0), 1u);
    EXPECT_EQ(quantile_rank(7, quantile_denominator), 7u);
    // 10^12 values at one part give 10^12 / 10^8 = 10,000 exactly. This holds even though 10^12 ×
    // 100,000,000 is past 2^64, so the rank cannot come from that product in 64 bits.
    EXPECT_EQ(quantile_rank(1'000'000'000'000ULL, 1), 10'000u);
}

TEST(ParseQuantiles, Reads_percentages_and_labels_them) {
    // Labels pad the whole part to two digits ("q02.5") and keep the fraction as written
    // ("q97.125"). 100 stays "q100".
    const std::vector<Quantile> q = quantiles("0,2.5,5,50,97.125,100");
    ASSERT_EQ(q.size(), 6u);
    const std::vector<std::string> labels = {"q00", "q02.5", "q05", "q50", "q97.125", "q100"};
    for (std::size_t i = 0; i < q.size(); ++i) EXPECT_EQ(q[i].label, labels[i]);
    EXPECT_EQ(q[1].parts, 2'500'000);
    EXPECT_EQ(q[4].parts, 97'125'000);
    // Each of these is refused: empty text or an empty field, a list that is not strictly rising
    // ("50,5", "5,5"), a value above 100 or below 0, a percent sign, more decimals than a
    // millionth of a percent holds, an exponent, and another separator.
    for (const char* bad :
         {"", "5,,50", "50,5", "5,5", "101", "-5", "5%", "1.0000001", "1e1", "5;50"}) {
        std::vector<Quantile> out;
        const auto error = parse_quantiles(bad, out);
        ASSERT_TRUE(error.has_value()) << bad;
        // Every refusal names "percentages", whatever the cause.
        EXPECT_NE(error->find("percentages"), std::string::npos) << *error;
    }
}

// Values of every kind a band meets: spread over many binary orders, repeated, zeros, below the
// zero threshold, negative.
std::vector<double> awkward_values(std::size_t n, std::uint64_t seed) {
    // Lognormal with log-mean 2 and log-SD 4 spreads draws over many binary orders. Kind picks one
    // of ten cases: zero, negated, scaled by 1e-14 to fall below the zero threshold, the repeated
    // 99999, or (six in ten) the draw itself.
    std::mt19937_64 engine(seed);
    std::lognormal_distribution<double> spread(2.0, 4.0);
    std::uniform_int_distribution<int> kind(0, 9);
    std::vector<double> values;
    for (std::size_t i = 0; i < n; ++i) {
        // The draw is taken on every pass, even when it is discarded for 0.0 or 99999. This keeps
        // the engine's stream, and so the values for a seed, fixed.
        const double v = spread(engine);
        switch (kind(engine)) {
            case 0:
                values.push_back(0.0);
                break;
            case 1:
                values.push_back(-v);
                break;
            case 2:
                values.push_back(1e-14 * v);
                break;
            case 3:
                values.push_back(99999.0);
                break;
            default:
                values.push_back(v);
                break;
        }
    }
    return values;
}

TEST(QuantileSketch, Every_quantile_is_within_the_accuracy_of_the_exact_one) {
    const std::vector<Quantile> asked = quantiles("0,1,2.5,5,25,50,75,95,97.5,99,100");
    // Sizes of 1 and 2 make every quantile the minimum or maximum. Seeding with n gives each size
    // its own values.
    for (std::size_t n : {1u, 2u, 7u, 1000u, 10007u}) {
        const std::vector<double> values = awkward_values(n, n);
        QuantileSketch sketch;
        for (double v : values) sketch.add(v);
        EXPECT_EQ(sketch.count(), n);
        for (const Quantile& q : asked) {
            EXPECT_TRUE(within_accuracy(sketch.quantile(q.parts), exact_quantile(values, q.parts)))
                << "n " << n << " " << q.label;
        }
    }
    // An empty sketch has no quantile and answers NaN, not a number that could pass for data.
    EXPECT_TRUE(std::isnan(QuantileSketch().quantile(50'000'000)));
}

// The sketch's exact form, for comparisons.
std::string bytes(const QuantileSketch& sketch) {
    std::string out;
    // The bytes are the exact form, so two sketches with equal bytes hold the same counts, bounds
    // and buckets.
    sketch.append_binary(out);
    return out;
}

// A sketch read back from its bytes.
QuantileSketch read_back(const QuantileSketch& sketch) {
    const std::string b = bytes(sketch);
    // read_binary moves `at` forward as it reads; the binary-form test checks where it stops.
    const auto* at = reinterpret_cast<const unsigned char*>(b.data());
    QuantileSketch read;
    EXPECT_TRUE(read.read_binary(at, at + b.size()));
    return read;
}

// Merged in any order, and whether the parts were read from their bytes or not, the counts
// are those of the whole; values added to a sketch read count as anywhere else.
TEST(QuantileSketch, Merges_to_the_same_counts_in_any_order_and_form) {
    // Values go to three parts in turn (i % 3), so each part spans the whole range and the merge
    // has to combine buckets of every kind.
    const std::vector<double> values = awkward_values(3000, 5);
    QuantileSketch whole, parts[3];
    for (std::size_t i = 0; i < values.size(); ++i) {
        whole.add(values[i]);
        parts[i % 3].add(values[i]);
    }
    const std::string expected = bytes(whole);
    // Merging forwards (0, 1, 2) and backwards (2, 1, 0) must give the bytes of the whole. This
    // shows merge is independent of order.
    QuantileSketch forward = parts[0], backward = parts[2];
    forward.merge(parts[1]);
    forward.merge(parts[2]);
    backward.merge(parts[1]);
    backward.merge(parts[0]);
    EXPECT_EQ(bytes(forward), expected);
    EXPECT_EQ(bytes(backward), expected);
    // The same check with parts read back from their bytes on either side of the merge. It proves
    // a sketch that was read holds nothing a built sketch lacks.
    QuantileSketch read_first = read_back(parts[0]), made_first = parts[1];
    read_first.merge(parts[1]);
    read_first.merge(read_back(parts[2]));
    made_first.merge(read_back(parts[2]));
    made_first.merge(read_back(parts[0]));
    EXPECT_EQ(bytes(read_first), expected);
    EXPECT_EQ(bytes(made_first), expected);
    // A sketch read from part 0 then gets the values of parts 1 and 2 added one by one, and must
    // end as the whole.
    QuantileSketch added = read_back(parts[0]);
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i % 3 != 0) added.add(values[i]);
    }
    EXPECT_EQ(bytes(added), expected);
    // Rank 0 and the full denominator ask for the minimum and maximum. The others ask for interior
    // ranks. All are compared for exact equality, not within accuracy.
    const std::int64_t asked[] = {0,          1'000'000,  33'000'000,
                                  50'000'000, 99'000'000, quantile_denominator};
    for (const std::int64_t parts_per : asked) {
        EXPECT_EQ(read_first.quantile(parts_per), whole.quantile(parts_per)) << parts_per;
    }
}

// The binary form holds the sketch exactly, for an empty sketch, one of zeros alone and one of
// both signs with counts above a byte's worth; cut short, it is refused.
TEST(QuantileSketch, Binary_form_reads_back_the_same_sketch) {
    // Three sketches cover the edge cases: one empty, one with zeros only and no buckets, and one
    // with both signs.
    QuantileSketch zeros, mixed;
    for (int i = 0; i < 3; ++i) zeros.add(0.0);
    for (double v : awkward_values(3000, 9)) mixed.add(v);
    for (int i = 0; i < 300; ++i) mixed.add(-2.5);  // a count that takes two bytes
    const QuantileSketch empty;
    for (const QuantileSketch* sketch :
         std::initializer_list<const QuantileSketch*>{&empty, &zeros, &mixed}) {
        std::string b = bytes(*sketch);
        b += 'x';  // what follows is left alone
        const auto* at = reinterpret_cast<const unsigned char*>(b.data());
        const auto* end = at + b.size();
        QuantileSketch read;
        ASSERT_TRUE(read.read_binary(at, end));
        // The reader stops at the end of the sketch and leaves the trailing 'x' unread, so
        // sketches can sit back to back in one buffer.
        EXPECT_EQ(end - at, 1);
        EXPECT_EQ(bytes(read), bytes(*sketch));
        if (sketch->count() > 0) EXPECT_EQ(read.quantile(95'000'000), sketch->quantile(95'000'000));
        // Every proper prefix of the sketch's own bytes, from empty to one byte short, must be
        // refused. `at` is reset each time because read_binary takes it by reference.
        for (std::size_t cut = 0; cut + 1 < b.size(); ++cut) {
            at = reinterpret_cast<const unsigned char*>(b.data());
            EXPECT_FALSE(read.read_binary(at, at + cut)) << cut;
        }
    }
}

// The bucket of a value of magnitude 2^-40 or more.
std::int64_t bucket(double magnitude) {
    // Shifting the bits right by 44 keeps the 11 exponent bits and the top 8 mantissa bits, so
    // each binary order holds 256 buckets. Subtracting (983 << 8) puts 2^-40 at bucket 0. For
    // example, 1.0 (biased exponent 1023, mantissa 0) lands at 40 × 256 = 10,240, and 2.0 at
    // 10,496.
    return static_cast<std::int64_t>(std::bit_cast<std::uint64_t>(magnitude) >> 44) -
           ((1023 - 40) << 8);
}
// (2047 − 1023 + 40) × 256 = 272,384. The largest double (exponent 2046, top mantissa bits 255)
// lands at 1063 × 256 + 255 = 272,383, so this is one past the last finite bucket.
constexpr std::int64_t bucket_end = (2047 - 1023 + 40) << 8;  // of the largest finite values
constexpr double largest = std::numeric_limits<double>::max();

// A sketch as its files give it: n, zeros, min, max and for either sign the counts of buckets
// offset, offset + 1, … (empty ones included).
struct SketchForm {
    // The name is used for the parameterised case's label.
    const char* name;
    bool sound;  // what a sketch writes
    std::uint64_t n, zeros;
    double min, max;
    // The index of the first bucket in pos. neg counts by magnitude from its own offset.
    std::int64_t pos_offset;
    std::vector<std::uint64_t> pos;
    std::int64_t neg_offset = 0;
    std::vector<std::uint64_t> neg = {};
};

void append_counts(std::string& out, std::int64_t offset,
                   const std::vector<std::uint64_t>& counts) {
    // The count of buckets comes first. When there are any, the offset follows, then one varint
    // per item. A run of z empty buckets is written as (z << 1) | 1 and a nonzero count c as c <<
    // 1, so the low bit tells them apart. For example, {0, 0, 1} gives 3, offset, 5, 2.
    append_varint(out, counts.size());
    // With no buckets, only the size 0 is written and the offset is left out.
    if (counts.empty()) return;
    append_varint(out, static_cast<std::uint64_t>(offset));
    for (std::size_t i = 0; i < counts.size();) {
        std::size_t z = 0;
        while (i + z < counts.size() && counts[i + z] == 0) ++z;
        append_varint(out, z > 0 ? (z << 1) | 1 : counts[i] << 1);
        i += z > 0 ? z : 1;
    }
}

std::string binary_form(const SketchForm& f) {
    std::string out;
    // Layout: n and zeros as varints, then min and max as their IEEE bits in 8 little-endian bytes
    // each, then the positive buckets, then the negative buckets.
    append_varint(out, f.n);
    append_varint(out, f.zeros);
    for (double v : {f.min, f.max}) {
        const auto bits = std::bit_cast<std::uint64_t>(v);
        for (int i = 0; i < 8; ++i) out += static_cast<char>((bits >> (8 * i)) & 0xff);
    }
    append_counts(out, f.pos_offset, f.pos);
    append_counts(out, f.neg_offset, f.neg);
    return out;
}

nlohmann::json json_form(const SketchForm& f) {
    // JSON has no infinities, so the infinite bounds of an empty sketch become null. A bucket list
    // is [offset, counts], with offset 0 when the list is empty.
    auto bound = [](double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(); };
    return {{"n", f.n},
            {"zeros", f.zeros},
            {"min", bound(f.min)},
            {"max", bound(f.max)},
            {"pos", {f.pos.empty() ? 0 : f.pos_offset, f.pos}},
            {"neg", {f.neg.empty() ? 0 : f.neg_offset, f.neg}}};
}

// A count of 1 in the first and the last bucket with every bucket between them empty. With
// bucket_end, these are buckets 0 and 272,383: 2^-40 and the largest double.
std::vector<std::uint64_t> apart(std::size_t buckets) {
    std::vector<std::uint64_t> counts(buckets);
    counts.front() = counts.back() = 1;
    return counts;
}

// A count in the last of `buckets` buckets alone.
std::vector<std::uint64_t> last_of(std::size_t buckets) {
    std::vector<std::uint64_t> counts(buckets);
    counts.back() = 1;
    return counts;
}

class SketchForms : public ::testing::TestWithParam<SketchForm> {};

// Each form is read as what a sketch writes or refused; a sketch read writes the same bytes.
TEST_P(SketchForms, Are_read_as_a_sketch_writes_them_or_refused) {
    // Both readers must accept exactly the sound forms. The JSON text goes through dump and parse,
    // so it is read as a file would be.
    const SketchForm& f = GetParam();
    const std::string b = binary_form(f);
    const auto* at = reinterpret_cast<const unsigned char*>(b.data());
    QuantileSketch from_binary, from_json;
    EXPECT_EQ(from_binary.read_binary(at, at + b.size()), f.sound);
    // The JSON check is skipped for a non-finite min in a non-empty sketch. There a null bound
    // could not carry the NaN of the binary form.
    if (std::isfinite(f.min) || f.n == 0) {
        EXPECT_EQ(from_json.from_json(nlohmann::json::parse(json_form(f).dump())), f.sound);
    }
    // A sound form must re-serialise to its own bytes, so each sketch has exactly one binary form.
    if (f.sound) EXPECT_EQ(bytes(from_binary), b);
}

// Buckets 10,240 and 10,496. one_and_two spans the 257 buckets from 1.0 to 2.0, counting only the
// two ends.
const std::int64_t one = bucket(1.0), two = bucket(2.0);
const std::vector<std::uint64_t> one_and_two = [] {
    std::vector<std::uint64_t> counts(static_cast<std::size_t>(bucket(2.0) - bucket(1.0)) + 1);
    counts.front() = counts.back() = 1;
    return counts;
}();

// The sound forms are kept as written. Each refused form breaks one rule, such as buckets at the
// ends of a list left empty, buckets outside finite values or outside min and max, bucket counts
// that do not sum to n, zeros without a zero bound or beyond n, a count past 32 bits, bounds on an
// empty sketch, min above max, or a NaN bound.
INSTANTIATE_TEST_SUITE_P(
    Files, SketchForms,
    ::testing::Values(
        SketchForm{"empty", true, 0, 0, INFINITY, -INFINITY, 0, {}},
        SketchForm{"one_value", true, 1, 0, 1.0, 1.0, one, {1}},
        SketchForm{"both_signs_and_zeros", true, 4, 1, -2.0, 1.0, one, {1}, one, one_and_two},
        // Two values as far apart as values go: a few bytes, and few in memory.
        SketchForm{"values_far_apart", true, 2, 0, 0x1p-40, largest, 0, apart(bucket_end)},
        SketchForm{"leading_empty_buckets", false, 2, 1, 0.0, 1.0, one - 2, {0, 0, 1}},
        SketchForm{"leading_run_of_every_bucket", false, 2, 1, 0.0, largest, 0,
                   last_of(bucket_end)},
        SketchForm{"trailing_empty_buckets", false, 2, 1, 0.0, 1.0, one, {1, 0, 0}},
        SketchForm{
            "buckets_beyond_finite_values", false, 2, 0, largest, largest, bucket_end - 1, {1, 1}},
        SketchForm{"offset_beyond_finite_values", false, 1, 0, largest, largest, bucket_end, {1}},
        SketchForm{"bucket_above_the_max", false, 2, 0, 1.0, 1.0, one, {1, 1}},
        SketchForm{"bucket_below_the_min", false, 2, 0, 2.0, 2.0, two - 1, {1, 1}},
        SketchForm{"negative_bucket_beyond_the_min", false, 1, 0, -1.0, -1.0, 0, {}, two, {1}},
        SketchForm{"more_buckets_than_values", false, 1, 0, 1.0, 1.0, one, {1, 1}},
        SketchForm{"counts_short_of_n", false, 3, 0, 1.0, 1.0, one, {1}},
        SketchForm{"zeros_outside_min_and_max", false, 2, 1, 1.0, 1.0, one, {1}},
        SketchForm{"zero_min_without_zeros", false, 1, 0, 0.0, 1.0, one, {1}},
        SketchForm{"zeros_above_n", false, 1, 2, 0.0, 0.0, 0, {}},
        SketchForm{"count_beyond_32_bits", false, 1ULL << 33, 0, 1.0, 1.0, one, {1ULL << 33}},
        SketchForm{"bounds_of_an_empty_sketch", false, 0, 0, 1.0, 1.0, 0, {}},
        SketchForm{"min_above_max", false, 2, 0, 2.0, 1.0, one, one_and_two},
        SketchForm{"bound_not_a_number", false, 1, 1, NAN, 0.0, 0, {}}),
    testing::case_name);

// The heap in use now: what the process has allocated and not freed.
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
    // Under AddressSanitizer, allocations go through the sanitizer's allocator, so the sanitizer's
    // own count is used instead of mallinfo2.
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    // uordblks counts bytes in use in malloc's arenas. hblkhd counts bytes in blocks that glibc
    // maps on their own, which is where very large allocations go. Both are needed to catch a
    // dense bucket array.
    return info.uordblks + info.hblkhd;
#endif
}

// Sketches whose two values lie at either end of the range hold two buckets each, read or
// merged, not the 272,384 between them.
TEST(QuantileSketch, Memory_of_sketches_read_follows_their_bytes) {
    // Densely, each read of this form would hold 272,384 counts, about 1 MB at 4 bytes each, and
    // 200 of them would need over 200 MB. The 1 MiB bound allows only sparse storage.
    const SketchForm far_apart{"", true, 2, 0, 0x1p-40, largest, 0, apart(bucket_end)};
    const std::string b = binary_form(far_apart);
    // Measured before the 200 sketches are made and checked while they are all still alive, so
    // memory the reads keep is counted.
    const std::size_t before = heap_in_use();
    std::vector<QuantileSketch> read(200);
    QuantileSketch merged;
    for (QuantileSketch& sketch : read) {
        const auto* at = reinterpret_cast<const unsigned char*>(b.data());
        ASSERT_TRUE(sketch.read_binary(at, at + b.size()));
        merged.merge(sketch);
    }
    EXPECT_LT(heap_in_use() - before, std::size_t{1} << 20);  // 200 MB as 4-byte counts
    EXPECT_EQ(merged.count(), 400u);
    // The merged sketch holds 200 copies of 2^-40 and 200 of the largest double. The median's rank
    // is 400 × 50% = 200, which is the last of the small values. The maximum is the bound kept
    // exactly.
    EXPECT_TRUE(within_accuracy(merged.quantile(50'000'000), 0x1p-40));
    EXPECT_EQ(merged.quantile(quantile_denominator), largest);
}

struct BadVary {
    // A case label, the vary text, and a part the error message must contain.
    const char* name;
    const char* text;
    const char* message;
};

class ParseVary : public ::testing::TestWithParam<BadVary> {};

// Only a substring of the message is checked, so wording around it can change without breaking
// these cases.
TEST_P(ParseVary, Names_what_is_wrong) {
    VarySpec spec;
    const auto error = parse_vary(GetParam().text, spec);
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->find(GetParam().message), std::string::npos) << *error;
}

// Names must be drawable settings (T_max is not). Ranges must be non-empty and inside the
// setting's own range. Each family checks its parameters, and a normal almost wholly outside the
// range is refused. A malformed text is answered with the expected uniform form. A csv: text names
// the file it cannot read.
INSTANTIATE_TEST_SUITE_P(
    Bad, ParseVary,
    ::testing::Values(
        BadVary{"unknown_name", "R_00=uniform:2:3", "'R_00' is not a setting"},
        BadVary{"days_of_the_run", "T_max=uniform:100:200", "'T_max' is not a setting"},
        BadVary{"inverted_range", "R_0=uniform:3:2", "LO must be below HI"},
        BadVary{"empty_range", "R_0=uniform:2:2", "LO must be below HI"},
        BadVary{"beyond_the_range", "R_0=uniform:2:31", "R_0's range 0 to 30"},
        BadVary{"zero_sd", "mean=normal:4.8:0", "SD must be above 0"},
        BadVary{"negative_sd", "mean=normal:4.8:-1", "SD must be above 0"},
        BadVary{"normal_outside_range", "mean=normal:500:1", "almost none of it"},
        BadVary{"gsd_one", "mean=lognormal:4.8:1", "GSD must be above 1"},
        BadVary{"negative_median", "mean=lognormal:-1:2", "MEDIAN must be above 0"},
        BadVary{"mode_outside", "R_0=triangular:2:4:3", "MODE must lie from LO to HI"},
        BadVary{"unknown_family", "R_0=gamma:2:3", "expected NAME=uniform:LO:HI"},
        BadVary{"missing_number", "R_0=uniform:2", "expected NAME=uniform:LO:HI"},
        BadVary{"not_a_number", "R_0=uniform:2:x", "'x' is not a finite number"},
        BadVary{"comma_decimal", "R_0=uniform:2,5:3", "is not a finite number"},
        BadVary{"no_name", "uniform:2:3", "expected NAME=uniform:LO:HI"},
        BadVary{"missing_file", "csv:/nonexistent/draws.csv", "/nonexistent/draws.csv"}),
    testing::case_name);

TEST(ParseVaryTable, Reads_joint_draws_and_names_a_bad_line) {
    VarySpec spec;
    // A space after the header comma is trimmed ("mean" is found) and the blank line is skipped,
    // leaving two rows.
    ASSERT_EQ(parse_vary_table("R_0, mean\n2.5,4.5\n\n3,5\n", "draws.csv", spec), std::nullopt);
    EXPECT_EQ(spec.names, (std::vector<std::string>{"R_0", "mean"}));
    ASSERT_EQ(spec.rows.size(), 2u);
    // value(u, column) picks a row by u. With two rows, u 0.49 gives the first row's mean (4.5)
    // and u 0.51 the second row's R_0 (3.0).
    EXPECT_EQ(spec.value(0.49, 1), 4.5);
    EXPECT_EQ(spec.value(0.51, 0), 3.0);
    const struct {
        const char* csv;
        const char* message;
    } bad[] = {
        {"R_0,mean\n2.5,4.5\n2.6\n", "draws.csv line 3: 1 fields, the header has 2"},
        {"R_0,mean\n2.5,x\n", "draws.csv line 2: mean 'x' is not a finite number"},
        {"R_0\n31\n", "draws.csv line 2: R_0 31 is outside its range 0 to 30"},
        {"R_0,R_00\n", "draws.csv line 1: 'R_00' is not a setting"},
        {"R_0,R_0\n", "R_0 is named twice"},
        {"R_0\n", "no draws after the header"},
        {"", "no header line"},
    };
    for (const auto& b : bad) {
        const auto error = parse_vary_table(b.csv, "draws.csv", spec);
        ASSERT_TRUE(error.has_value()) << b.csv;
        EXPECT_NE(error->find(b.message), std::string::npos) << *error;
    }
}

TEST(VarySpec, Draws_stay_in_the_distribution_and_the_parameter_range) {
    const struct {
        const char* text;
        double low, high;
    } cases[] = {{"R_0=uniform:2:3", 2, 3},
                 {"mean=normal:1:2", 0.5, 40},  // truncated at mean's lowest value
                 {"mean=lognormal:4.8:1.5", 0.5, 40},
                 {"R_0=triangular:1:1:4", 1, 4},
                 {"reduction=normal:0.99:0.5", 0, 1}};
    // Each u runs from 2^-54 to 1 − 2^-53, out into both tails. Every value must stay in bounds
    // and never fall as u rises.
    for (const auto& c : cases) {
        VarySpec spec;
        ASSERT_EQ(parse_vary(c.text, spec), std::nullopt) << c.text;
        double previous = -INFINITY;
        // Near 0 and 1 an untruncated normal or lognormal would run past the setting's range, so
        // the bounds test truncation as well as the family.
        for (double u : {0x1p-54, 1e-9, 0.01, 0.3, 0.5, 0.7, 0.99, 1 - 0x1p-53}) {
            const double v = spec.value(u);
            EXPECT_GE(v, c.low) << c.text << " u " << u;
            EXPECT_LE(v, c.high) << c.text << " u " << u;
            EXPECT_GE(v, previous) << c.text << ": the inverse distribution function rises";
            previous = v;
        }
    }
    VarySpec normal;
    ASSERT_EQ(parse_vary("mean=normal:4.8:0.5", normal), std::nullopt);
    // u 0.5 gives the median. 0.8413447… is the standard normal CDF at 1, so it gives the mean
    // plus one SD: 4.8 + 0.5 = 5.3.
    EXPECT_NEAR(normal.value(0.5), 4.8, 1e-12);
    EXPECT_NEAR(normal.value(0.8413447460685429), 5.3, 1e-9);
    VarySpec triangle;
    ASSERT_EQ(parse_vary("R_0=triangular:1:2:4", triangle), std::nullopt);
    // The triangular CDF at the mode is (2 − 1) / (4 − 1) = 1/3, so u 1/3 gives the mode, 2.
    EXPECT_NEAR(triangle.value(1.0 / 3.0), 2.0, 1e-12);
}

TEST(DesignPoints, Latin_hypercube_puts_one_run_in_each_stratum_of_every_coordinate) {
    // Each size gets its own design over 3 dimensions with seed 7. One run leaves a single
    // stratum, and 17 does not divide evenly into anything.
    for (std::uint64_t runs : {1u, 2u, 3u, 17u, 1000u}) {
        DesignPoints points({Sampling::LatinHypercube, 7, runs, 3});
        std::vector<std::vector<int>> hits(3, std::vector<int>(runs));
        std::vector<double> u(3);
        for (std::uint64_t k = 0; k < runs; ++k) {
            points.point(k, u);
            for (std::size_t d = 0; d < 3; ++d) {
                ASSERT_GT(u[d], 0.0);
                ASSERT_LT(u[d], 1.0);
                // Stratum floor(u × runs). Every stratum of every dimension must be hit exactly
                // once, so no two runs share a stratum and none is left empty.
                ++hits[d][static_cast<std::size_t>(u[d] * static_cast<double>(runs))];
            }
        }
        for (const auto& h : hits) {
            EXPECT_TRUE(std::all_of(h.begin(), h.end(), [](int c) { return c == 1; })) << runs;
        }
    }
}

// Points are taken in reverse from a second design and must match those taken forwards. So a point
// does not depend on which points were asked for before it.
TEST(DesignPoints, A_point_depends_on_the_seed_and_its_index_alone) {
    for (Sampling sampling : {Sampling::LatinHypercube, Sampling::Sobol}) {
        DesignPoints forward({sampling, 11, 500, 2}), backward({sampling, 11, 500, 2});
        DesignPoints other_seed({sampling, 12, 500, 2});
        std::vector<std::vector<double>> ahead(500, std::vector<double>(2));
        for (std::uint64_t k = 0; k < 500; ++k) forward.point(k, ahead[k]);
        std::vector<double> u(2), v(2);
        int differ = 0;
        for (std::uint64_t k = 500; k-- > 0;) {
            backward.point(k, u);
            EXPECT_EQ(u, ahead[k]) << k;
            other_seed.point(k, v);
            differ += v != u;
            for (double x : u) ASSERT_TRUE(x > 0.0 && x < 1.0);
        }
        // Another seed must change at least 491 of the 500 points. This allows a handful to match
        // by chance.
        EXPECT_GT(differ, 490);
    }
}

// A small ensemble: R_0 and mean drawn, no intervention against a window, 60 days.
struct Ensemble : ::testing::Test {
    // Each test gets a fresh plan from SetUp and may change it before running.
    EnsemblePlan plan;

    // A fatal assertion here ends SetUp, and GoogleTest then skips the test body, so no test runs
    // on a half-built plan.
    void SetUp() override {
        Scenario none;
        none.T_max = 60;
        Scenario window = none;
        window.mode = InterventionMode::OneTime;
        ASSERT_EQ(set_window(window, "1=0.6,20,40"), std::nullopt);
        plan.scenarios = {{"none", none}, {"window", window}};
        plan.runs = 240;
        plan.seed = 42;
        for (const char* text : {"R_0=uniform:2:3", "mean=normal:4.8:0.5"}) {
            VarySpec spec;
            ASSERT_EQ(parse_vary(text, spec), std::nullopt);
            plan.vary.push_back(spec);
        }
        // The plan must pass check_plan before any test runs it, as a plan given by a user would.
        ASSERT_EQ(check_plan(plan), std::nullopt);
    }
};

// The runs batched through the engine against the runs made one by one: the same partial,
// bands included, for the fixture's plan and for one with an intermittent scenario of another
// length whose runs fail, on several thread counts and in shards.
TEST_F(Ensemble, Batched_runs_give_the_partial_of_runs_made_one_by_one) {
    EnsemblePlan failing = plan;
    Scenario intermittent;
    intermittent.T_max = 90;
    intermittent.mode = InterventionMode::Intermittent;
    // A third scenario, 90 days long against the fixture's 60, puts scenarios of unequal length in
    // one partial.
    failing.scenarios.push_back({"intermittent", intermittent});
    failing.scenarios.back().scenario.params.gamma0 = -40.0;  // its runs cannot be made
    // check_plan accepts this plan. The failure shows up only when runs are made, and is recorded
    // in the partial.
    ASSERT_EQ(check_plan(failing), std::nullopt);
    const std::vector<Quantile> q = quantiles("5,50,95");
    for (const EnsemblePlan* p : {&plan, &failing}) {
        // The reference partial. Its explicit trailing arguments give the one-by-one path that the
        // default calls below are compared to.
        const EnsemblePartial one_by_one =
            run_ensemble_range(*p, 0, p->runs, 1, nullptr, nullptr, false);
        const std::string expected = serialise_partial(one_by_one);
        for (int threads : {1, 2, 3}) {
            SCOPED_TRACE(threads);
            EXPECT_EQ(serialise_partial(run_ensemble_range(*p, 0, p->runs, threads)), expected);
        }
        // The cut at 77 splits the runs unevenly, and the two shards use different thread counts.
        // Merging them must give the reference's bytes and bands.
        EnsemblePartial shards = run_ensemble_range(*p, 0, 77, 2);
        ASSERT_EQ(shards.merge(run_ensemble_range(*p, 77, p->runs, 1)), std::nullopt);
        EXPECT_EQ(serialise_partial(shards), expected);
        EXPECT_EQ(bands_csv(ensemble_bands(shards, q)), bands_csv(ensemble_bands(one_by_one, q)));
    }
    // Every run of the failing scenario fails, so it has no complete runs but a recorded failure.
    const EnsemblePartial failed = run_ensemble_range(failing, 0, failing.runs, 2);
    EXPECT_EQ(failed.scenarios[2].complete, 0u);
    EXPECT_FALSE(failed.scenarios[2].failed.empty());
}

TEST_F(Ensemble, Threads_and_shards_give_the_same_bits) {
    // Serialised partials are compared byte for byte, so any difference in floating-point order
    // between thread counts would show.
    const std::string one = serialise_partial(run_ensemble_range(plan, 0, plan.runs, 1));
    const std::string two = serialise_partial(run_ensemble_range(plan, 0, plan.runs, 2));
    EXPECT_EQ(one, two);
    // Four shards of unequal size, run on different thread counts, merged in a shuffled order
    // after a trip through their files.
    const std::uint64_t cuts[] = {0, 1, 100, 101, 240};
    std::vector<EnsemblePartial> shards;
    for (int i = 0; i < 4; ++i) {
        EnsemblePartial read;
        ASSERT_EQ(parse_partial(
                      serialise_partial(run_ensemble_range(plan, cuts[i], cuts[i + 1], 1 + i % 3)),
                      "shard", read),
                  std::nullopt);
        shards.push_back(std::move(read));
    }
    // Merged in the order 2, 0, 3, 1, the four adjacent ranges must join into one range, [0, 240).
    EnsemblePartial merged = shards[2];
    for (int i : {0, 3, 1})
        ASSERT_EQ(merged.merge(shards[static_cast<std::size_t>(i)]), std::nullopt);
    EXPECT_EQ(merged.ranges.size(), 1u);
    EXPECT_EQ(serialise_partial(merged), one);
    const std::vector<Quantile> q = quantiles("5,25,50,75,95");
    EnsemblePartial whole;
    ASSERT_EQ(parse_partial(one, "whole", whole), std::nullopt);
    // Bands from the merged partial and from the whole run read back must match as JSON.
    EXPECT_EQ(bands_json(ensemble_bands(merged, q)), bands_json(ensemble_bands(whole, q)));
}

TEST_F(Ensemble, Merge_refuses_another_plan_and_runs_held_twice) {
    const EnsemblePartial first = run_ensemble_range(plan, 0, 10, 1);
    EnsemblePartial merged = first;
    // [5, 20) overlaps the held [0, 10) in runs 5 to 9, and the error names that overlap.
    const auto twice = merged.merge(run_ensemble_range(plan, 5, 20, 1));
    ASSERT_TRUE(twice.has_value());
    EXPECT_NE(twice->find("runs 5 to 9 a second time"), std::string::npos) << *twice;
    // A refused merge leaves the partial as it was, so a failure part-way never half-merges.
    EXPECT_EQ(serialise_partial(merged), serialise_partial(first));  // unchanged

    EnsemblePlan other = plan;
    other.seed = 43;
    // merged still holds [0, 10), so [10, 20) does not overlap. The refusal comes from the seed
    // alone.
    const auto foreign = merged.merge(run_ensemble_range(other, 10, 20, 1));
    ASSERT_TRUE(foreign.has_value());
    EXPECT_NE(foreign->find("another ensemble"), std::string::npos) << *foreign;

    EnsemblePartial huge = first;  // counts no file can hold
    // With complete at UINT64_MAX, any added complete run would wrap. The merge must refuse this
    // and leave the partial unchanged.
    huge.scenarios[1].complete = UINT64_MAX;
    const std::string before = serialise_partial(huge);
    const auto overflow = huge.merge(run_ensemble_range(plan, 10, 20, 1));
    ASSERT_TRUE(overflow.has_value());
    EXPECT_NE(overflow->find("overflow"), std::string::npos) << *overflow;
    EXPECT_EQ(serialise_partial(huge), before);
}

// FNV-1a, as the binary partial's check sum.
std::uint64_t fnv1a(std::string_view bytes) {
    // The 64-bit FNV offset basis and prime. Each byte is XORed in before the multiply, which is
    // what makes this the 1a variant.
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return h;
}

// The checked-in partials: runs 0 to 5 of 12 of two scenarios over 8 days, 2 of them failed,
// in the JSON form of version 1 that earlier versions wrote and in the binary form.
std::string fixture(const char* name) {
    // KIV_PARTIALS_DIR comes from the build. The file is read whole in binary mode so the bytes of
    // the binary form come through as stored.
    std::ifstream in(std::string(KIV_PARTIALS_DIR) + "/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A binary form of the header and sketch bytes given, with its check sum.
std::string sealed(const nlohmann::json& header, const std::string& sketches) {
    // Layout: the magic line with version 2, the header JSON's length as a varint, the header, the
    // sketch bytes, then the FNV-1a of everything before it in 8 little-endian bytes. Resealing an
    // edited header lets the parser get past the check sum to the field checks.
    std::string out = "kiv-ensemble-partial 2\n";
    const std::string text = header.dump();
    append_varint(out, text.size());
    out += text + sketches;
    const std::uint64_t h = fnv1a(out);
    for (int i = 0; i < 8; ++i) out += static_cast<char>((h >> (8 * i)) & 0xff);
    return out;
}

// The header and the sketch bytes of a binary form.
std::pair<nlohmann::json, std::string> opened(const std::string& binary) {
    // The inverse of sealed. It skips the magic line, stops 8 bytes from the end before the check
    // sum, reads the header length, and splits the header from the sketches.
    const auto* at = reinterpret_cast<const unsigned char*>(binary.data()) + binary.find('\n') + 1;
    const auto* end = reinterpret_cast<const unsigned char*>(binary.data()) + binary.size() - 8;
    std::uint64_t size = 0;
    EXPECT_TRUE(read_varint(at, end, size));
    return {
        nlohmann::json::parse(at, at + size),
        std::string(reinterpret_cast<const char*>(at + size), reinterpret_cast<const char*>(end))};
}

TEST(PartialFile, The_json_form_of_earlier_versions_reads_as_its_binary_twin) {
    // The fixture's JSON is version 1 and its binary is version 2. Both forms must serialise to
    // the binary bytes, so serialise_partial writes version 2.
    const std::string binary = fixture("runs-0-6.kivp");
    EnsemblePartial from_json, from_binary;
    ASSERT_EQ(parse_partial(fixture("runs-0-6.json"), "runs-0-6.json", from_json), std::nullopt);
    ASSERT_EQ(parse_partial(binary, "runs-0-6.kivp", from_binary), std::nullopt);
    EXPECT_EQ(serialise_partial(from_json), binary);
    EXPECT_EQ(serialise_partial(from_binary), binary);
    ASSERT_EQ(from_json.scenarios.size(), 2u);
    // Runs 0 to 5 are six runs. Two failed in the second scenario, which leaves four complete.
    EXPECT_EQ(from_json.scenarios[1].failed.at("no_kernel").runs, 2u);
    // Differences are taken over the four complete runs.
    EXPECT_EQ(from_json.scenarios[1].differences[0].count(), 4u);
}

// An edit of the header fields, which both forms share.
struct HeaderEdit {
    // A case label, the edit, and a part the error message must contain.
    const char* name;
    std::function<void(nlohmann::json&)> edit;
    const char* message;
};

class PartialHeaders : public ::testing::TestWithParam<HeaderEdit> {};

// What the writer never writes, or what contradicts the rest, is refused in either form with
// the field or the contradiction named, and nothing is read.
TEST_P(PartialHeaders, Are_refused_in_either_form_naming_what_is_wrong) {
    // The same edit goes into the version-1 JSON and into the binary header, which is then
    // resealed. So both forms reach the same field check and must refuse it.
    nlohmann::json text = nlohmann::json::parse(fixture("runs-0-6.json"));
    GetParam().edit(text);
    auto [header, sketches] = opened(fixture("runs-0-6.kivp"));
    GetParam().edit(header);
    for (const std::string& form : {text.dump(), sealed(header, sketches)}) {
        EnsemblePartial read;
        const auto error = parse_partial(form, "p", read);
        ASSERT_TRUE(error.has_value()) << form.substr(0, 30);
        EXPECT_NE(error->find(GetParam().message), std::string::npos) << *error;
        // The error stays on one line, and a refused read leaves no scenarios behind.
        EXPECT_EQ(error->find('\n'), std::string::npos) << *error;
        EXPECT_TRUE(read.scenarios.empty());
    }
}

// Edits of the first scenario, of its failures and of the plan (with its fingerprint).
auto first(std::function<void(nlohmann::json&)> edit) {
    // Captures edit by value, because the returned lambda is called after first has returned.
    return [edit](nlohmann::json& h) { edit(h["scenarios"][0]); };
}
auto failure(std::function<void(nlohmann::json&)> edit) {
    return [edit](nlohmann::json& h) { edit(h["scenarios"][0]["failed"]["no_kernel"]); };
}
// Also used inside first and failure, so key is relative to whichever JSON part they pass in.
auto set(const char* key, nlohmann::json value) {
    return [key, value](nlohmann::json& j) { j[key] = value; };
}
auto plan_text(std::string text) {
    // Replaces the plan text and writes its FNV-1a as 16 lowercase hex digits, so the fingerprint
    // matches. The refusal then comes from the plan itself.
    return [text](nlohmann::json& h) {
        h["plan"] = text;
        const std::uint64_t f = fnv1a(text);
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(f));
        h["fingerprint"] = hex;
    };
}

// The "p" that begins each message is the file name passed at the parse.
const char* const damaged = "p: the partial summary is damaged at ";
const char* const contradicts = "p: the partial summary contradicts itself: ";

// The fixture has 12 runs and seed 1. Field cases cover values out of range, negative, or written
// as a fraction (8.0 against the integer written), runs outside 1 to 1,000,000,000, counts near
// 2^64, bad failure entries, ranges that are not rising, non-overlapping pairs inside the runs,
// names that are empty, too long, or contain commas or control characters, and a plan that is not
// JSON or does not match its fingerprint. The later cases are consistent field by field but
// contradict each other.
INSTANTIATE_TEST_SUITE_P(
    Fields, PartialHeaders,
    ::testing::Values(
        HeaderEdit{"days_far_beyond_an_int", first(set("days", 1e30)), "\"days\" of scenario 1"},
        HeaderEdit{"days_negative", first(set("days", -1)), "\"days\" of scenario 1"},
        HeaderEdit{"days_not_written_whole", first(set("days", 8.0)), "\"days\" of scenario 1"},
        HeaderEdit{"days_beyond_the_longest_run", first(set("days", 10001)), "\"days\""},
        HeaderEdit{"runs_far_beyond", set("runs", 1e30), "damaged at \"runs\""},
        HeaderEdit{"runs_zero", set("runs", 0), "damaged at \"runs\""},
        HeaderEdit{"runs_beyond_the_most", set("runs", 1'000'000'001), "damaged at \"runs\""},
        HeaderEdit{"seed_far_beyond", set("seed", 1e30), "damaged at \"seed\""},
        HeaderEdit{"complete_far_beyond", first(set("complete", 1e30)), "\"complete\" of"},
        HeaderEdit{"complete_near_2_64", first(set("complete", UINT64_MAX - 1)), "\"complete\""},
        HeaderEdit{"failed_runs_near_2_64", failure(set("runs", UINT64_MAX - 2)),
                   "\"failed\" of scenario 1"},
        HeaderEdit{"failed_runs_zero", failure(set("runs", 0)), "\"failed\" of scenario 1"},
        HeaderEdit{"first_failure_far_beyond", failure(set("first_run", 1e30)), "\"failed\""},
        HeaderEdit{"failure_message_of_two_lines", failure(set("message", "a\nb")), "\"failed\""},
        HeaderEdit{"failure_reason_unknown", first([](nlohmann::json& s) {
                       // Replaces the failures with one under an unknown reason containing a
                       // newline, keeping the original counts.
                       s["failed"] = {{"no kernel\n", s["failed"]["no_kernel"]}};
                   }),
                   "\"failed\" of scenario 1"},
        HeaderEdit{"ranges_far_beyond", set("ranges", nlohmann::json::parse("[[0, 1e30]]")),
                   "damaged at \"ranges\""},
        HeaderEdit{"ranges_beyond_the_runs", set("ranges", nlohmann::json::parse("[[0, 13]]")),
                   "damaged at \"ranges\""},
        HeaderEdit{"ranges_inverted", set("ranges", nlohmann::json::parse("[[6, 0]]")),
                   "damaged at \"ranges\""},
        HeaderEdit{"ranges_overlapping", set("ranges", nlohmann::json::parse("[[0, 4], [3, 6]]")),
                   "damaged at \"ranges\""},
        HeaderEdit{"range_of_three_numbers", set("ranges", nlohmann::json::parse("[[0, 3, 6]]")),
                   "damaged at \"ranges\""},
        HeaderEdit{"name_with_a_newline", first(set("name", "no\nne")), "\"name\" of scenario 1"},
        HeaderEdit{"name_with_a_comma", first(set("name", "no,ne")), "\"name\" of scenario 1"},
        HeaderEdit{"name_with_an_escape", first(set("name", "\x1b[31mnone")), "\"name\""},
        HeaderEdit{"name_empty", first(set("name", "")), "\"name\" of scenario 1"},
        HeaderEdit{"name_of_5000_characters", first(set("name", std::string(5000, 'n'))),
                   "\"name\" of scenario 1"},
        HeaderEdit{"fingerprint_not_the_plans", set("fingerprint", "0123456789abcdef"),
                   "damaged at \"fingerprint\""},
        HeaderEdit{"plan_not_json", plan_text("{"), "damaged at \"plan\""},
        HeaderEdit{"empty_ranges_with_data", set("ranges", nlohmann::json::array()),
                   "contradicts itself: the complete and failed runs of scenario none are not "
                   "the 0 runs of its ranges"},
        HeaderEdit{"more_runs_than_its_ranges", first(set("complete", 5)), contradicts},
        HeaderEdit{"the_same_runs_under_other_indices",
                   set("ranges", nlohmann::json::parse("[[6, 12]]")),
                   "failed runs of scenario none are not the 6 runs"},
        HeaderEdit{"runs_not_the_plans", set("runs", 11),
                   "its runs 11 and seed 1 are not its plan's"},
        HeaderEdit{"seed_not_the_plans", set("seed", 2), "and seed 2 are not its plan's"},
        HeaderEdit{"scenarios_swapped",
                   [](nlohmann::json&
                          h) { std::swap(h["scenarios"][0]["name"], h["scenarios"][1]["name"]); },
                   "its scenarios are not its plan's"},
        HeaderEdit{"a_scenario_left_out", [](nlohmann::json& h) { h["scenarios"].erase(1); },
                   "its scenarios are not its plan's"},
        HeaderEdit{"values_of_more_runs_than_complete", first([](nlohmann::json& s) {
                       // Three complete and three failed runs still add up to the six runs of the
                       // ranges. Only the series, which hold four values each, give the
                       // contradiction away.
                       s["complete"] = 3;
                       s["failed"]["no_kernel"]["runs"] = 3;
                   }),
                   "the series of scenario none do not hold a value per complete run"}),
    testing::case_name);

TEST(PartialFile, Damage_of_either_form_is_named_with_the_file_quoted) {
    const std::string text = fixture("runs-0-6.json"), binary = fixture("runs-0-6.kivp");
    // Replaces the first match only. It fails the test if the text is missing, so a change to the
    // fixture cannot silently make a case pass.
    auto edited = [](std::string t, const std::string& from, const std::string& to) {
        const std::size_t at = t.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return t.replace(at, from.size(), to);
    };
    auto [header, sketches] = opened(binary);
    // The first sketch of the binary form replaced: its length found by reading it.
    auto first_sketch = [&sketches = sketches](const std::string& replacement) {
        const auto* start = reinterpret_cast<const unsigned char*>(sketches.data());
        const auto* at = start;
        QuantileSketch sketch;
        EXPECT_TRUE(sketch.read_binary(at, start + sketches.size()));
        return replacement + sketches.substr(static_cast<std::size_t>(at - start));
    };
    // A run of every bucket but the last, empty: what made merge set aside 44 GB for a 1 MB
    // file when every sketch began so.
    const std::string empty_run =
        binary_form({"", false, 4, 3, 0.0, largest, 0, last_of(bucket_end)});
    nlohmann::json counts = nlohmann::json::parse(text);
    nlohmann::json& sketch = counts["scenarios"][0]["series"][5];
    // A bucket of 2^32 − 1 values, n to match: a sketch of more values than complete runs.
    sketch["n"] =
        sketch["n"].get<std::uint64_t>() + 4294967295ULL - sketch["pos"][1][0].get<std::uint64_t>();
    sketch["pos"][1][0] = 4294967295ULL;
    nlohmann::json leading_zero = nlohmann::json::parse(text);
    // pos is [offset, counts]. A 0 put before the counts makes a leading empty bucket, which a
    // sketch never writes.
    leading_zero["scenarios"][1]["figures"][2]["pos"][1].insert(
        leading_zero["scenarios"][1]["figures"][2]["pos"][1].begin(), 0);
    const struct {
        std::string text;
        const char* message;
    } bad[] = {
        {"{", ": not a partial summary of an ensemble"},
        {"\x01\x02", ": not a partial summary of an ensemble"},
        {"{\"format\":\"other\"}", "format is not kiv-ensemble-partial"},
        {edited(text, "\"version\":1", "\"version\":2"), "another version"},
        {edited(text, "\"version\":1", "\"version\":1e30"), "another version"},
        {edited(binary, "partial 2", "partial 3"),
         "another version; this program reads versions 1 and 2"},
        {binary.substr(0, binary.size() / 2), "damaged (its check sum does not match)"},
        {binary.substr(0, 25), "damaged (cut short)"},
        {edited(binary, "\"seed\":1", "\"seed\":3"), "damaged (its check sum does not match)"},
        {sealed(header, sketches + "x"), "damaged (bytes after its last sketch)"},
        {sealed(header, sketches.substr(0, sketches.size() / 2)), "damaged at the series"},
        {edited(text, "\"days\":8", "\"days\":9"), "damaged at the series of scenario 1"},
        {sealed(header, first_sketch(empty_run)), "damaged at the series of scenario 1"},
        {leading_zero.dump(), "damaged at the figures of scenario 2"},
        {counts.dump(), "the series of scenario none do not hold a value per complete run"},
    };
    for (const auto& b : bad) {
        EnsemblePartial read;
        // The file name holds an escape sequence and a newline. The message must begin with it
        // written as visible escapes, so the error stays one printable line.
        const auto error = parse_partial(b.text, "p\x1b[2J\n.kivp", read);
        ASSERT_TRUE(error.has_value()) << b.message;
        // rfind with position 0 checks only a prefix match.
        EXPECT_EQ(error->rfind("p\\x1B[2J\\n.kivp: ", 0), 0u) << *error;
        EXPECT_NE(error->find(b.message), std::string::npos) << *error;
        EXPECT_TRUE(read.scenarios.empty());
    }
}

TEST_F(Ensemble, Bands_hold_the_exact_quantiles_of_the_same_runs) {
    // 10,000 runs of one scenario give the sketch enough values for the accuracy bound to be
    // tested well inside the bands.
    plan.runs = 10000;
    plan.scenarios.resize(1);
    const std::vector<Quantile> q = quantiles("5,25,50,75,95");
    const EnsembleBands bands = ensemble_bands(run_ensemble_range(plan, 0, plan.runs, 2), q);
    const ScenarioBands& s = bands.scenarios[0];
    ASSERT_EQ(s.complete, plan.runs);
    ASSERT_EQ(s.days, 60);

    // The same runs, made one by one, with every value kept.
    std::vector<std::vector<double>> values(series_count * 61);
    std::vector<std::vector<double>> figures(figure_count);
    auto state = std::make_unique<ModelState>();
    SummarySink summary;
    // The same design and seed as the ensemble, so run k here gets the same draws as run k there.
    DesignPoints points({plan.sampling, plan.seed, plan.runs, plan.vary.size()});
    std::vector<double> u(plan.vary.size());
    for (std::uint64_t k = 0; k < plan.runs; ++k) {
        points.point(k, u);
        Scenario scenario = plan.scenarios[0].scenario;
        for (std::size_t d = 0; d < u.size(); ++d) plan.vary[d].apply(u[d], scenario);
        // Draws are applied in the plan's order, then the scenario is normalised before it runs,
        // as the ensemble's runs are.
        normalise(scenario);
        ASSERT_EQ(run_scenario(scenario, *state, {&summary}), RunResult::Complete);
        for (int day = 0; day <= 60; ++day) {
            const ResultRow& r = state->results.rows[day * 4];
            for (std::size_t k2 = 0; k2 < series_count; ++k2) {
                const double v[] = {r.S, r.I, r.R, r.B};
                // The order S, I, R, B must match the series index, or each series would be
                // compared with another's quantiles.
                values[static_cast<std::size_t>(day) * series_count + k2].push_back(v[k2]);
            }
        }
        const RunSummary& f = summary.summary();
        // The order peak day, peak infectious, final size, days under intervention must match the
        // figure index.
        for (std::size_t i = 0; i < figure_count; ++i) {
            const double v[] = {f.peak_day, f.peak_infectious, f.final_size,
                                f.days_under_intervention};
            figures[i].push_back(v[i]);
        }
    }
    for (std::size_t k = 0; k < series_count; ++k) {
        for (std::size_t day = 0; day <= 60; ++day) {
            for (std::size_t i = 0; i < q.size(); ++i) {
                // Every series on every day and every figure is checked against the exact
                // inverted-CDF quantile of the same runs.
                ASSERT_TRUE(
                    within_accuracy(s.series[k][day][i],
                                    exact_quantile(values[day * series_count + k], q[i].parts)))
                    << ensemble_series[k] << " day " << day << " " << q[i].label;
            }
        }
    }
    for (std::size_t f = 0; f < figure_count; ++f) {
        for (std::size_t i = 0; i < q.size(); ++i) {
            EXPECT_TRUE(
                within_accuracy(s.figures[f].values[i], exact_quantile(figures[f], q[i].parts)))
                << ensemble_figures[f] << " " << q[i].label;
        }
    }
}

TEST_F(Ensemble, Differences_are_paired_and_failed_runs_are_counted) {
    plan.runs = 60;
    // Both scenarios are identical, so every paired difference must be exactly zero.
    plan.scenarios[1].scenario = plan.scenarios[0].scenario;  // the same scenario twice
    // sd above the mean has no Weibull kernel: about a third of the runs fail, in both.
    VarySpec sd;
    ASSERT_EQ(parse_vary("sd=uniform:1:7", sd), std::nullopt);
    plan.vary.push_back(sd);
    const EnsembleBands bands =
        ensemble_bands(run_ensemble_range(plan, 0, plan.runs, 2), quantiles("0,50,100"));
    const ScenarioBands& first = bands.scenarios[0];
    const ScenarioBands& second = bands.scenarios[1];
    // Both scenarios get the same draws, so they must fail on the same runs, starting from the
    // same first run.
    ASSERT_EQ(first.failed.count("no_kernel"), 1u);
    const FailureCount& f = first.failed.at("no_kernel");
    EXPECT_GT(f.runs, 5u);
    // Every run is either complete or counted under no_kernel, and none is dropped.
    EXPECT_EQ(first.complete + f.runs, plan.runs);
    EXPECT_NE(f.message.find("s.d."), std::string::npos) << f.message;
    EXPECT_EQ(second.failed.at("no_kernel").first_run, f.first_run);
    ASSERT_EQ(second.differences.size(), difference_count);
    for (const FigureBand& d : second.differences) {
        // Differences pair complete runs of this scenario with complete runs of the first. Here
        // that is first.complete pairs, each with zero difference at 0%, 50% and 100%.
        EXPECT_EQ(d.n, first.complete) << d.name;  // pairs of complete runs only
        EXPECT_EQ(d.values, (std::vector<double>{0, 0, 0})) << d.name;
    }
    // The first scenario is the baseline, so it has no differences of its own.
    EXPECT_TRUE(first.differences.empty());
    // The failures are in every output.
    EXPECT_NE(bands_text(bands).find("no_kernel: " + std::to_string(f.runs) + " runs"),
              std::string::npos);
    const nlohmann::json json = nlohmann::json::parse(bands_json(bands));
    EXPECT_EQ(json["scenarios"][0]["failed"]["no_kernel"]["runs"], f.runs);
}

TEST(EnsemblePlanCheck, Names_what_cannot_be_an_ensemble) {
    EnsemblePlan plan;
    // A plan with no scenarios is refused.
    EXPECT_NE(check_plan(plan), std::nullopt);
    plan.scenarios = {{"a", Scenario{}}, {"a", Scenario{}}};
    EXPECT_NE(check_plan(plan)->find("'a' is given twice"), std::string::npos);
    plan.scenarios = {{"a b", Scenario{}}};
    // A name with a space is refused and quoted.
    EXPECT_NE(check_plan(plan)->find("'a b'"), std::string::npos);
    plan.scenarios = {{"a", Scenario{}}};
    VarySpec spec;
    ASSERT_EQ(parse_vary("R_0=uniform:2:3", spec), std::nullopt);
    plan.vary = {spec, spec};
    EXPECT_NE(check_plan(plan)->find("R_0 is drawn twice"), std::string::npos);
    plan.vary = {spec};
    // runs 0 is tested last, after vary is valid again, so this is the error found.
    plan.runs = 0;
    EXPECT_NE(check_plan(plan)->find("runs 0"), std::string::npos);
}

TEST(CompareFile, Reads_one_scenario_per_table_in_file_order) {
    std::vector<EnsembleScenario> scenarios;
    Scenario base;
    base.params.R_0 = 2.2;
    // Tables keep their order in the file (zeta before alpha). The dotted table sets window 1 of
    // alpha, and settings not named come from base, such as R_0 2.2.
    ASSERT_EQ(read_compare_text("[zeta]\nmode = \"none\"\n\n[alpha]\nmode = \"onetime\"\n"
                                "[alpha.window.1]\nredct = 0.6\nfrom = 20\nto = 80\n",
                                "c.toml", base, scenarios),
              std::nullopt);
    ASSERT_EQ(scenarios.size(), 2u);
    EXPECT_EQ(scenarios[0].name, "zeta");
    EXPECT_EQ(scenarios[1].name, "alpha");
    EXPECT_EQ(scenarios[1].scenario.mode, InterventionMode::OneTime);
    EXPECT_EQ(scenarios[1].scenario.params.windows[0].redct, 0.6);
    EXPECT_EQ(scenarios[1].scenario.params.R_0, 2.2);
    scenarios.clear();
    const auto error = read_compare_text("[a]\nR_00 = 2\n", "c.toml", base, scenarios);
    ASSERT_TRUE(error.has_value());
    // The error names both the file and the table, "c.toml [a]".
    EXPECT_NE(error->find("c.toml [a]"), std::string::npos) << *error;
    // A key outside any table is refused.
    EXPECT_NE(read_compare_text("mode = 1\n", "c.toml", base, scenarios), std::nullopt);
}

}  // namespace
}  // namespace kiv::analysis
