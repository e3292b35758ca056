// A mergeable summary of many values from which quantiles are read: counts in logarithmic
// buckets. Two sketches merge by adding integer counts, so a sketch of a set of values is the
// same bits whatever order the values came in and however they were split and merged.
//
// Accuracy: a value v with |v| ≥ 2^-40 falls into the bucket of its sign, binary exponent and
// first 8 mantissa bits, so a bucket spans at most 2^-8 (0.39 %) of its lower end. A quantile is
// reported as the middle of the bucket that holds the value of the asked rank (clamped to the
// smallest and largest value seen), so it lies within 2^-9 (0.2 %) of that value, relative.
// Values of magnitude below 2^-40 (about 9e-13) count as zeros and are reported as 0.
#pragma once

#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kiv::analysis {

// A quantile as an exact fraction: parts per 10^8 (5 % is 5'000'000), so that the rank it
// picks is exact for any count.
struct Quantile {
    std::int64_t parts = 0;  // 0 ≤ parts ≤ quantile_denominator
    std::string label;       // "q05", "q2.5", "q50"
};
inline constexpr std::int64_t quantile_denominator = 100'000'000;

// "5,25,50,75,95": percentages from 0 to 100 with at most six decimals, increasing. An error
// text naming the culprit otherwise.
std::optional<std::string> parse_quantiles(const std::string& text, std::vector<Quantile>& out);

// The rank (1-based) of the inverted-CDF quantile of `n` sorted values: the smallest r with
// r / n ≥ q, at least 1. NumPy's method "inverted_cdf" picks the same value.
std::uint64_t quantile_rank(std::uint64_t n, std::int64_t parts);

// The bucket sketch's relative accuracy (see above) and the magnitude below which values are
// counted as zeros.
inline constexpr double sketch_relative_accuracy = 1.0 / 512.0;
inline constexpr double sketch_zero_below = 0x1p-40;

// Unsigned LEB128: seven bits a byte, the lowest first, the top bit set on all but the last.
void append_varint(std::string& out, std::uint64_t v);
// False when [at, end) ends first or the number takes more than 64 bits.
bool read_varint(const unsigned char*& at, const unsigned char* end, std::uint64_t& v);

class QuantileSketch {
public:
    // Adds a finite value.
    void add(double value) {
        ++count_;
        if (value < min_) min_ = value;
        if (value > max_) max_ = value;
        const double magnitude = value < 0 ? -value : value;
        if (!(magnitude >= sketch_zero_below)) {
            ++zeros_;
            return;
        }
        (value < 0 ? negative_ : positive_).add(index_of(magnitude));
    }

    // Asks the processor to fetch the count that add(value) will change, so that a loop of adds
    // waits for several counts at once.
    void prefetch(double value) const {
        const double magnitude = value < 0 ? -value : value;
        const Buckets& b = value < 0 ? negative_ : positive_;
        const auto i = static_cast<std::size_t>(index_of(magnitude) - b.offset);
        if (i < b.counts.size()) __builtin_prefetch(b.counts.data() + i, 1);
    }

    // Adds the other sketch's counts: exact and independent of order. The merged counts of a
    // bucket must fit in 32 bits (an ensemble has at most 10^9 runs).
    void merge(const QuantileSketch& other);

    std::uint64_t count() const { return count_; }
    double min() const { return min_; }
    double max() const { return max_; }

    // The value of the 1-based rank r (1 ≤ r ≤ count) within the accuracy above.
    double value_at_rank(std::uint64_t r) const;
    // The inverted-CDF quantile; NaN when the sketch is empty.
    double quantile(std::int64_t parts) const;

    // Reads the JSON form of version 1 partials, {"n","zeros","min","max","pos":[offset,
    // [counts]],"neg":[offset,[counts]]} (the buckets of either sign from the first non-empty
    // one to the last); false when it is not such an object or is not what a sketch writes
    // (see read_binary).
    bool from_json(const nlohmann::json& json);

    // The same exactly, compact: appended to `out` as unsigned LEB128 numbers n, zeros, the
    // 8 bytes of min and of max (little-endian bits), then for pos and neg the number of
    // buckets from the first non-empty one to the last and, when not 0, the index of the first
    // and the buckets: a count c as 2c, a run of z empty buckets as 2z + 1.
    void append_binary(std::string& out) const;
    // Reads what append_binary wrote from [at, end) and moves `at` past it; false when it is cut
    // short or is not what append_binary writes: counts that do not add up to n, more non-empty
    // buckets than n, a run of empty buckets first or last, buckets beyond the indices of
    // finite values or outside those of min and max (which are values the sketch counts).
    // A sketch read holds its non-empty buckets alone, so that its memory is in proportion to
    // the bytes read however far apart its values lie.
    bool read_binary(const unsigned char*& at, const unsigned char* end);

private:
    static constexpr int shift = 44;  // 11 exponent bits and 8 mantissa bits remain
    static constexpr std::int32_t floor_index = (1023 - 40) << 8;  // bits of 2^-40 >> shift

    // A non-empty bucket of a sketch read.
    struct Bucket {
        std::int32_t index;
        std::uint32_t count;
    };

    // The counts of one sign's buckets, in one of two forms. Adds go to `counts`, the buckets
    // offset .. offset + counts.size() − 1, grown as values arrive: 32 bits a bucket keep the
    // counts in the cache (the adds are bound by memory); a sketch takes at most 2^32 − 1
    // values of one bucket, far more than the runs of an ensemble. A sketch read from a file
    // holds its non-empty buckets in `stored` instead (and `counts` is empty): a run of empty
    // buckets costs a few bytes in a file, and must not cost memory in proportion to its
    // length. A merge with a stored sketch stores the result.
    struct Buckets {
        std::int32_t offset = 0;
        std::vector<std::uint32_t> counts;
        std::vector<Bucket> stored;  // in increasing index

        void add(std::int32_t index) {
            const auto i = static_cast<std::size_t>(index - offset);
            if (index >= offset && i < counts.size()) {
                ++counts[i];
            } else {
                grow(index);
                ++counts[static_cast<std::size_t>(index - offset)];
            }
        }
        void grow(std::int32_t index);
        void merge(const Buckets& other);
        // Calls f(index, count) for each non-empty bucket in increasing index until f returns
        // true.
        template <class F>
        void each(F&& f) const;
        // The non-empty buckets in increasing index.
        std::vector<Bucket> list() const;
        // The indices of the first and the last non-empty bucket; last < first when there is
        // none.
        std::pair<std::int32_t, std::int32_t> span() const;
    };

    // Whether the buckets agree with n, zeros, min and max as a sketch's own always do.
    bool consistent() const;
    // The bucket index of a magnitude of at least 2^-40.
    static std::int32_t index_of(double magnitude) {
        return static_cast<std::int32_t>(std::bit_cast<std::uint64_t>(magnitude) >> shift) -
               floor_index;
    }

    // The middle of bucket `index` of either sign.
    static double bucket_middle(std::int32_t index);

    std::uint64_t count_ = 0;
    std::uint64_t zeros_ = 0;
    double min_ = std::numeric_limits<double>::infinity();
    double max_ = -std::numeric_limits<double>::infinity();
    Buckets positive_;
    Buckets negative_;
};

}  // namespace kiv::analysis
