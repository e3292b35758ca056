// Logarithmic bucket counts, their merge, their quantiles and their JSON form.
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

// The buckets [first, last) of `counts` that are kept: leading and trailing empty ones are left
// out.
std::pair<std::size_t, std::size_t> kept(const std::vector<std::uint32_t>& counts) {
    std::size_t first = 0, last = counts.size();
    while (first < last && counts[first] == 0) ++first;
    while (last > first && counts[last - 1] == 0) --last;
    return {first, last};
}

}  // namespace

void QuantileSketch::Buckets::grow(std::int32_t index) {
    if (counts.empty()) {
        offset = index;
        counts.assign(1, 0);
        return;
    }
    const std::int32_t end = offset + static_cast<std::int32_t>(counts.size());
    // Room beyond the index asked for as many buckets as are held (64 at least, and no further
    // than the indices of finite values go): a sketch whose values spread over a wide range then
    // grows a few times, not once every quarter of a binary exponent, and each growth copies all
    // its counts.
    const std::int32_t room = std::max<std::int32_t>(64, static_cast<std::int32_t>(counts.size()));
    if (index < offset) {
        const std::int32_t new_offset = std::max(index - room, 0);
        counts.insert(counts.begin(), static_cast<std::size_t>(offset - new_offset), 0);
        offset = new_offset;
    } else if (index >= end) {
        const std::int32_t new_end = std::min<std::int32_t>(index + room, index_end);
        counts.resize(static_cast<std::size_t>(new_end - offset), 0);
    }
}

void QuantileSketch::Buckets::merge(const Buckets& other) {
    // The other's counts without its empty buckets at either end.
    const auto [first, last] = kept(other.counts);
    if (first == last) return;
    const auto from = other.counts.begin() + static_cast<std::ptrdiff_t>(first);
    const auto to = other.counts.begin() + static_cast<std::ptrdiff_t>(last);
    const std::int32_t low = other.offset + static_cast<std::int32_t>(first);
    if (counts.empty()) {
        offset = low;
        counts.assign(from, to);
        return;
    }
    grow(low);
    grow(low + static_cast<std::int32_t>(last - first) - 1);
    std::transform(from, to, counts.begin() + (low - offset), counts.begin() + (low - offset),
                   std::plus<>());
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
    double value = 0.0;
    std::uint64_t seen = 0;
    bool found = false;
    // The negative values from the largest magnitude down, the zeros, the positive values up.
    for (std::size_t i = negative_.counts.size(); i-- > 0 && !found;) {
        seen += negative_.counts[i];
        if (seen >= r) {
            value = -bucket_middle(negative_.offset + static_cast<std::int32_t>(i));
            found = true;
        }
    }
    if (!found) {
        seen += zeros_;
        found = seen >= r;
    }
    for (std::size_t i = 0; i < positive_.counts.size() && !found; ++i) {
        seen += positive_.counts[i];
        if (seen >= r) {
            value = bucket_middle(positive_.offset + static_cast<std::int32_t>(i));
            found = true;
        }
    }
    return std::clamp(value, min_, max_);
}

double QuantileSketch::quantile(std::int64_t parts) const {
    if (count_ == 0) return std::numeric_limits<double>::quiet_NaN();
    return value_at_rank(quantile_rank(count_, parts));
}

namespace {

nlohmann::json buckets_json(std::int32_t offset, const std::vector<std::uint32_t>& counts) {
    const auto [first, last] = kept(counts);
    if (first == last) return nlohmann::json::array({0, nlohmann::json::array()});
    return nlohmann::json::array(
        {offset + static_cast<std::int32_t>(first),
         std::vector<std::uint32_t>(counts.begin() + static_cast<std::ptrdiff_t>(first),
                                    counts.begin() + static_cast<std::ptrdiff_t>(last))});
}

// A number written by to_json: JSON has no infinities, so an empty sketch's bounds are null.
nlohmann::json bound_json(double v) {
    return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json QuantileSketch::to_json() const {
    return {{"n", count_},
            {"zeros", zeros_},
            {"min", bound_json(min_)},
            {"max", bound_json(max_)},
            {"pos", buckets_json(positive_.offset, positive_.counts)},
            {"neg", buckets_json(negative_.offset, negative_.counts)}};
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
    auto read_buckets = [&](const char* key, Buckets& into, std::uint64_t& total) {
        const auto it = json.find(key);
        if (it == json.end() || !it->is_array() || it->size() != 2 ||
            !(*it)[0].is_number_integer() || !(*it)[1].is_array()) {
            return false;
        }
        const auto offset = (*it)[0].get<std::int64_t>();
        const std::size_t size = (*it)[1].size();
        if (offset < 0 || offset + static_cast<std::int64_t>(size) > index_end) {
            return false;
        }
        into.offset = static_cast<std::int32_t>(offset);
        for (const auto& c : (*it)[1]) {
            if (!c.is_number_unsigned() || c.get<std::uint64_t>() > UINT32_MAX) return false;
            into.counts.push_back(static_cast<std::uint32_t>(c.get<std::uint64_t>()));
            total += into.counts.back();
        }
        return true;
    };
    std::uint64_t total = 0;
    if (!read_count("n", count_) || !read_count("zeros", zeros_) ||
        !read_buckets("pos", positive_, total) || !read_buckets("neg", negative_, total)) {
        return false;
    }
    total += zeros_;
    auto read_bound = [&](const char* key, double& into) {
        const auto it = json.find(key);
        if (it == json.end()) return false;
        if (it->is_null()) return count_ == 0;
        if (!it->is_number()) return false;
        into = it->get<double>();
        return count_ > 0;
    };
    return total == count_ && read_bound("min", min_) && read_bound("max", max_) &&
           (count_ == 0 || min_ <= max_);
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
        const auto [first, last] = kept(b->counts);
        append_varint(out, last - first);
        if (first == last) continue;
        append_varint(out,
                      static_cast<std::uint64_t>(b->offset + static_cast<std::int32_t>(first)));
        // A count c as 2c, a run of z empty buckets as 2z + 1: sparse counts stay small.
        for (std::size_t i = first; i < last;) {
            if (b->counts[i] != 0) {
                append_varint(out, std::uint64_t{b->counts[i++]} << 1);
                continue;
            }
            std::size_t zeros = 0;
            while (b->counts[i + zeros] == 0) ++zeros;  // the last bucket kept is not empty
            append_varint(out, (std::uint64_t{zeros} << 1) | 1);
            i += zeros;
        }
    }
}

bool QuantileSketch::read_binary(const unsigned char*& at, const unsigned char* end) {
    *this = QuantileSketch{};
    if (!read_varint(at, end, count_) || !read_varint(at, end, zeros_) || zeros_ > count_ ||
        end - at < 16) {
        return false;
    }
    min_ = read_double(at);
    max_ = read_double(at + 8);
    at += 16;
    std::uint64_t total = zeros_;
    for (Buckets* b : {&positive_, &negative_}) {
        std::uint64_t size = 0, offset = 0;
        if (!read_varint(at, end, size)) return false;
        if (size == 0) continue;
        if (!read_varint(at, end, offset) || offset >= static_cast<std::uint64_t>(index_end) ||
            size > static_cast<std::uint64_t>(index_end) - offset) {
            return false;
        }
        b->offset = static_cast<std::int32_t>(offset);
        b->counts.assign(static_cast<std::size_t>(size), 0);
        for (std::size_t i = 0; i < b->counts.size();) {
            std::uint64_t v = 0;
            if (at < end && *at < 0x80) {
                v = *at++;  // most take one byte
            } else if (!read_varint(at, end, v)) {
                return false;
            }
            if ((v & 1) != 0) {
                // Empty buckets, followed by a count.
                if ((v >> 1) == 0 || (v >> 1) >= b->counts.size() - i) return false;
                i += static_cast<std::size_t>(v >> 1);
            } else {
                if ((v >> 1) == 0 || (v >> 1) > UINT32_MAX) return false;
                b->counts[i++] = static_cast<std::uint32_t>(v >> 1);
                total += v >> 1;
            }
        }
    }
    // As from_json: the counts add up, an empty sketch has no bounds and another finite ones.
    if (total != count_) return false;
    if (count_ == 0) {
        return min_ == std::numeric_limits<double>::infinity() &&
               max_ == -std::numeric_limits<double>::infinity();
    }
    return std::isfinite(min_) && std::isfinite(max_) && min_ <= max_;
}

}  // namespace kiv::analysis
