// Logarithmic bucket counts, their merge, their quantiles and their file forms.
#include "analysis/quantile_sketch.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>

#include <nlohmann/json.hpp>

#include "analysis/input_text.h"
#include "model/numbers.h"

namespace kiv::analysis {

std::optional<std::string> parse_quantiles(const std::string& text, std::vector<Quantile>& out) {
    out.clear();
    const std::string accepts =
        ": expected increasing percentages from 0 to 100 with at most six decimals, "
        "separated by commas (e.g. 5,25,50,75,95)";
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        const std::string item = text.substr(start, comma - start);
        // Whole digits, an optional point and up to six decimals: parts per 10^8 exactly.
        std::int64_t whole = 0, fraction = 0;
        int decimals = 0;
        bool point = false, digits = false, good = !item.empty();
        for (char c : item) {
            if (c == '.' && !point) {
                point = true;
            } else if (c >= '0' && c <= '9') {
                digits = true;
                if (point) {
                    if (++decimals > 6) good = false;
                    fraction = fraction * 10 + (c - '0');
                } else {
                    whole = std::min<std::int64_t>(whole * 10 + (c - '0'), 1000);
                }
            } else {
                good = false;
            }
        }
        for (int d = decimals; d < 6; ++d) fraction *= 10;
        const std::int64_t parts = whole * 1'000'000 + fraction;
        if (!good || !digits || parts > quantile_denominator ||
            (!out.empty() && parts <= out.back().parts)) {
            return excerpt(text) + accepts;
        }
        // The label: "q" and the percentage, two digits at least (q05, q50, q2.5, q100).
        std::string label = (whole < 10 ? "q0" : "q") + std::to_string(whole);
        if (fraction > 0) {
            std::string decimal = std::to_string(1'000'000 + fraction).substr(1);
            while (decimal.back() == '0') decimal.pop_back();
            label += "." + decimal;
        }
        out.push_back({parts, label});
        start = comma + 1;
    }
    return std::nullopt;
}

std::uint64_t quantile_rank(std::uint64_t n, std::int64_t parts) {
    // ceil(n · parts / D) in 64 bits: with n = a D + b, it is a · parts + ceil(b · parts / D),
    // and b · parts < D² = 10^16 cannot overflow (parts ≤ D, a quantile is at most 100 %).
    const auto denominator = static_cast<std::uint64_t>(quantile_denominator);
    const auto p = static_cast<std::uint64_t>(parts);
    const std::uint64_t a = n / denominator;
    const std::uint64_t b = n % denominator;
    const std::uint64_t rank = a * p + (b * p + denominator - 1) / denominator;
    return std::max<std::uint64_t>(rank, 1);
}

namespace {

// Bucket indices of finite doubles from 2^-40 up lie in 0 ≤ index < index_end.
constexpr std::int32_t index_end = (2047 << 8) - ((1023 - 40) << 8);

}  // namespace

template <class F>
void QuantileSketch::Buckets::each(F&& f) const {
    if (!stored.empty()) {
        for (const Bucket& b : stored) {
            if (f(b.index, b.count)) return;
        }
        return;
    }
    for (std::size_t i = 0; i < counts.size(); ++i) {
        if (counts[i] != 0 && f(offset + static_cast<std::int32_t>(i), counts[i])) return;
    }
}

std::vector<QuantileSketch::Bucket> QuantileSketch::Buckets::list() const {
    if (!stored.empty()) return stored;
    std::vector<Bucket> out;
    each([&out](std::int32_t index, std::uint32_t count) {
        out.push_back({index, count});
        return false;
    });
    return out;
}

std::pair<std::int32_t, std::int32_t> QuantileSketch::Buckets::span() const {
    if (!stored.empty()) return {stored.front().index, stored.back().index};
    std::size_t first = 0, last = counts.size();
    while (first < last && counts[first] == 0) ++first;
    while (last > first && counts[last - 1] == 0) --last;
    return {offset + static_cast<std::int32_t>(first),
            offset + static_cast<std::int32_t>(last) - 1};
}

void QuantileSketch::Buckets::grow(std::int32_t index) {
    if (!stored.empty()) {
        // Values added to a sketch read: its buckets back in the form adds go to.
        offset = stored.front().index;
        counts.assign(static_cast<std::size_t>(stored.back().index - offset) + 1, 0);
        for (const Bucket& b : stored) counts[static_cast<std::size_t>(b.index - offset)] = b.count;
        stored = {};
    }
    if (counts.empty()) {
        offset = index;
        counts.assign(1, 0);
        return;
    }
    const std::int32_t end = offset + static_cast<std::int32_t>(counts.size());
    if (index >= offset && index < end) return;
    // Room beyond the index asked for as many buckets as are held (64 at least, and no further
    // than the indices of finite values go): a sketch whose values spread over a wide range then
    // grows a few times, not once every quarter of a binary exponent, and each growth copies all
    // its counts.
    const std::int32_t room = std::max<std::int32_t>(64, static_cast<std::int32_t>(counts.size()));
    if (index < offset) {
        const std::int32_t new_offset = std::max(index - room, 0);
        counts.insert(counts.begin(), static_cast<std::size_t>(offset - new_offset), 0);
        offset = new_offset;
    } else {
        const std::int32_t new_end = std::min<std::int32_t>(index + room, index_end);
        counts.resize(static_cast<std::size_t>(new_end - offset), 0);
    }
}

void QuantileSketch::Buckets::merge(const Buckets& other) {
    if (stored.empty() && other.stored.empty()) {
        // Both in the form adds go to: the other's counts without its empty buckets at either
        // end, added bucket by bucket.
        const auto [low, high] = other.span();
        if (high < low) return;
        const auto from = other.counts.begin() + (low - other.offset);
        const auto to = other.counts.begin() + (high + 1 - other.offset);
        if (counts.empty()) {
            offset = low;
            counts.assign(from, to);
            return;
        }
        grow(low);
        grow(high);
        std::transform(from, to, counts.begin() + (low - offset), counts.begin() + (low - offset),
                       std::plus<>());
        return;
    }
    // Either is stored: the non-empty buckets of both, in increasing index.
    const std::vector<Bucket> mine = list();
    std::vector<Bucket> merged;
    merged.reserve(mine.size() + other.stored.size());
    std::size_t i = 0;
    other.each([&](std::int32_t index, std::uint32_t count) {
        while (i < mine.size() && mine[i].index < index) merged.push_back(mine[i++]);
        if (i < mine.size() && mine[i].index == index) count += mine[i++].count;
        merged.push_back({index, count});
        return false;
    });
    merged.insert(merged.end(), mine.begin() + static_cast<std::ptrdiff_t>(i), mine.end());
    offset = 0;
    counts = {};
    stored = std::move(merged);
}

void QuantileSketch::merge(const QuantileSketch& other) {
    count_ += other.count_;
    zeros_ += other.zeros_;
    min_ = std::min(min_, other.min_);
    max_ = std::max(max_, other.max_);
    positive_.merge(other.positive_);
    negative_.merge(other.negative_);
}

double QuantileSketch::bucket_middle(std::int32_t index) {
    const auto low = static_cast<std::uint64_t>(index + floor_index) << shift;
    const auto high = static_cast<std::uint64_t>(index + floor_index + 1) << shift;
    return 0.5 * std::bit_cast<double>(low) + 0.5 * std::bit_cast<double>(high);
}

double QuantileSketch::value_at_rank(std::uint64_t r) const {
    // The negative values from the largest magnitude down, the zeros, the positive values up:
    // rank r among the negatives is the (negatives − r + 1)-th from the smallest magnitude.
    std::uint64_t negatives = 0;
    negative_.each([&negatives](std::int32_t, std::uint32_t count) {
        negatives += count;
        return false;
    });
    // The middle of the bucket in which the counts of `b` reach `rank`, or 0.
    auto middle_at = [](const Buckets& b, std::uint64_t rank) {
        double value = 0.0;
        std::uint64_t seen = 0;
        b.each([&](std::int32_t index, std::uint32_t count) {
            seen += count;
            if (seen < rank) return false;
            value = bucket_middle(index);
            return true;
        });
        return value;
    };
    double value = 0.0;
    if (r <= negatives) {
        value = -middle_at(negative_, negatives - r + 1);
    } else if (r > negatives + zeros_) {
        value = middle_at(positive_, r - negatives - zeros_);
    }
    return std::clamp(value, min_, max_);
}

double QuantileSketch::quantile(std::int64_t parts) const {
    if (count_ == 0) return std::numeric_limits<double>::quiet_NaN();
    return value_at_rank(quantile_rank(count_, parts));
}

bool QuantileSketch::consistent() const {
    if (count_ == 0) {
        return zeros_ == 0 && positive_.stored.empty() && negative_.stored.empty() &&
               min_ == std::numeric_limits<double>::infinity() &&
               max_ == -std::numeric_limits<double>::infinity();
    }
    if (!std::isfinite(min_) || !std::isfinite(max_) || min_ > max_ || zeros_ > count_) {
        return false;
    }
    // Where a value falls: -1 a negative bucket, 0 the zeros, 1 a positive bucket.
    auto side = [](double v) {
        return v >= sketch_zero_below ? 1 : v <= -sketch_zero_below ? -1 : 0;
    };
    // The buckets of one sign: they add up (with the rest) to n, each is a value, and they lie
    // from the bucket of `inner` (when it is of this sign) to the bucket of `outer`, which
    // hold values; none when `outer` is not of this sign.
    std::uint64_t total = zeros_;
    auto agrees = [&](const std::vector<Bucket>& b, int sign, double inner, double outer) {
        if (side(outer) != sign) return b.empty();
        if (b.empty() || b.back().index != index_of(sign * outer)) return false;
        if (side(inner) == sign && b.front().index != index_of(sign * inner)) return false;
        for (const Bucket& bucket : b) total += bucket.count;
        return true;
    };
    if (!agrees(positive_.stored, 1, min_, max_) || !agrees(negative_.stored, -1, max_, min_)) {
        return false;
    }
    // The zeros lie between min and max, and min or max among the zeros is one of them.
    if (zeros_ > 0 && (side(min_) > 0 || side(max_) < 0)) return false;
    if (zeros_ == 0 && (side(min_) == 0 || side(max_) == 0)) return false;
    return total == count_;
}

bool QuantileSketch::from_json(const nlohmann::json& json) {
    *this = QuantileSketch{};
    if (!json.is_object()) return false;
    auto read_count = [&](const char* key, std::uint64_t& into) {
        const auto it = json.find(key);
        if (it == json.end() || !it->is_number_unsigned()) return false;
        into = it->get<std::uint64_t>();
        return true;
    };
    // [offset, [counts]] from the first non-empty bucket to the last, or [0, []].
    auto read_buckets = [&](const char* key, Buckets& into) {
        const auto it = json.find(key);
        if (it == json.end() || !it->is_array() || it->size() != 2 ||
            !(*it)[0].is_number_unsigned() || !(*it)[1].is_array()) {
            return false;
        }
        const nlohmann::json& list = (*it)[1];
        const auto offset = (*it)[0].get<std::uint64_t>();
        if (list.empty()) return offset == 0;
        if (offset >= static_cast<std::uint64_t>(index_end) ||
            list.size() > static_cast<std::size_t>(index_end) - offset) {
            return false;
        }
        for (std::size_t i = 0; i < list.size(); ++i) {
            const nlohmann::json& c = list[i];
            if (!c.is_number_unsigned() || c.get<std::uint64_t>() > UINT32_MAX) return false;
            const auto count = static_cast<std::uint32_t>(c.get<std::uint64_t>());
            if (count == 0 && (i == 0 || i + 1 == list.size())) return false;
            if (count != 0) into.stored.push_back({static_cast<std::int32_t>(offset + i), count});
        }
        return true;
    };
    auto read_bound = [&](const char* key, double& into) {
        const auto it = json.find(key);
        if (it == json.end()) return false;
        if (it->is_null()) return count_ == 0;
        if (!it->is_number()) return false;
        into = it->get<double>();
        return true;
    };
    return read_count("n", count_) && read_count("zeros", zeros_) &&
           read_buckets("pos", positive_) && read_buckets("neg", negative_) &&
           read_bound("min", min_) && read_bound("max", max_) && consistent();
}

void append_varint(std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
        out += static_cast<char>((v & 0x7f) | 0x80);
        v >>= 7;
    }
    out += static_cast<char>(v);
}

bool read_varint(const unsigned char*& at, const unsigned char* end, std::uint64_t& v) {
    v = 0;
    for (int shift = 0; at < end && shift < 64; shift += 7) {
        const std::uint64_t byte = *at++;
        if (shift == 63 && byte > 1) return false;
        v |= (byte & 0x7f) << shift;
        if (byte < 0x80) return true;
    }
    return false;
}

namespace {

void append_double(std::string& out, double v) {
    const auto bits = std::bit_cast<std::uint64_t>(v);
    for (int i = 0; i < 8; ++i) out += static_cast<char>((bits >> (8 * i)) & 0xff);
}

double read_double(const unsigned char* at) {
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits |= static_cast<std::uint64_t>(at[i]) << (8 * i);
    return std::bit_cast<double>(bits);
}

}  // namespace

void QuantileSketch::append_binary(std::string& out) const {
    append_varint(out, count_);
    append_varint(out, zeros_);
    append_double(out, min_);
    append_double(out, max_);
    for (const Buckets* b : {&positive_, &negative_}) {
        const auto [first, last] = b->span();
        append_varint(out, static_cast<std::uint64_t>(last - first + 1));
        if (last < first) continue;
        append_varint(out, static_cast<std::uint64_t>(first));
        // A count c as 2c, a run of z empty buckets as 2z + 1: sparse counts stay small.
        std::int32_t next = first;
        b->each([&](std::int32_t index, std::uint32_t count) {
            if (index > next)
                append_varint(out, (static_cast<std::uint64_t>(index - next) << 1) | 1);
            append_varint(out, std::uint64_t{count} << 1);
            next = index + 1;
            return false;
        });
    }
}

namespace {

// Reads the buckets of one sign from `at`: `size` buckets from index `offset`, a count c as 2c
// and a run of z empty ones as 2z + 1, counts first and last, the counts adding at most `room`
// (which they are taken from). Calls `bucket(index, count)` for each count; false when they
// are not so.
template <class F>
bool read_buckets(const unsigned char*& at, const unsigned char* end, std::uint64_t offset,
                  std::uint64_t size, std::uint64_t& room, F&& bucket) {
    for (std::uint64_t i = 0; i < size;) {
        std::uint64_t v = 0;
        if (at < end && *at < 0x80) {
            v = *at++;  // most take one byte
        } else if (!read_varint(at, end, v)) {
            return false;
        }
        const std::uint64_t number = v >> 1;
        if ((v & 1) != 0) {
            // Empty buckets, between two counts.
            if (i == 0 || number == 0 || number >= size - i) return false;
            i += number;
        } else {
            // Each count is at least one of the values.
            if (number == 0 || number > UINT32_MAX || number > room) return false;
            room -= number;
            bucket(static_cast<std::int32_t>(offset + i), static_cast<std::uint32_t>(number));
            ++i;
        }
    }
    return true;
}

}  // namespace

bool QuantileSketch::read_binary(const unsigned char*& at, const unsigned char* end) {
    *this = QuantileSketch{};
    if (!read_varint(at, end, count_) || !read_varint(at, end, zeros_) || zeros_ > count_ ||
        end - at < 16) {
        return false;
    }
    min_ = read_double(at);
    max_ = read_double(at + 8);
    at += 16;
    std::uint64_t room = count_ - zeros_;  // values the buckets may still hold
    for (Buckets* b : {&positive_, &negative_}) {
        std::uint64_t size = 0, offset = 0;
        if (!read_varint(at, end, size)) return false;
        if (size == 0) continue;
        if (!read_varint(at, end, offset) || offset >= static_cast<std::uint64_t>(index_end) ||
            size > static_cast<std::uint64_t>(index_end) - offset) {
            return false;
        }
        // Read into a list kept from sketch to sketch (each count takes a byte at least), then
        // copied: the memory a sketch keeps is that of the counts read, taken once.
        static thread_local std::vector<Bucket> read;
        read.resize(std::max(read.size(), std::min<std::size_t>(size, end - at)));
        Bucket* out = read.data();
        if (!read_buckets(at, end, offset, size, room,
                          [&out](std::int32_t index, std::uint32_t count) {
                              *out++ = {index, count};
                          })) {
            return false;
        }
        b->stored.assign(read.data(), out);
    }
    return consistent();
}

}  // namespace kiv::analysis
