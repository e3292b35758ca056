// Distributions of uncertain parameters and the design points that draw from them.
#include "analysis/draws.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include <boost/math/distributions/normal.hpp>
#include <boost/random/mersenne_twister.hpp>
#include <boost/random/sobol.hpp>

#include "analysis/input_text.h"
#include "model/numbers.h"

namespace kiv::analysis {

namespace {

// The accepted forms, shown in every syntax error so the user sees the whole grammar.
constexpr std::string_view vary_forms =
    "NAME=uniform:LO:HI, NAME=normal:MEAN:SD, NAME=lognormal:MEDIAN:GSD, "
    "NAME=triangular:LO:MODE:HI or csv:FILE";

// Adds a fixed increment, then xor-shifts and multiplies twice, so neighbouring inputs such as
// consecutive indices give unrelated outputs.
std::uint64_t splitmix(std::uint64_t z) {
    z += 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// 64 random bits as a number in (0, 1): the top 53 bits and half a unit of the last place.
double unit(std::uint64_t bits) {
    // The shift keeps 53 bits, the most that a double holds as an exact integer.
    return (static_cast<double>(bits >> 11) + 0.5) * 0x1p-53;
}

// A setting a draw may set: every setting but T_max. Null otherwise.
const ParameterInfo* drawable(std::string_view name) {
    // T_max is excluded by key. Every other known setting is drawable, and an unknown name gives
    // null.
    const ParameterInfo* info = find_setting(name);
    return info != nullptr && std::string_view(info->key) != "T_max" ? info : nullptr;
}

// The settings a draw may set, as "R_0, mean, ...".
std::string drawable_names() {
    std::string names;
    // Lists settings in the order numeric_settings gives them, skipping any that drawable refuses.
    for (const ParameterInfo* info : numeric_settings()) {
        if (drawable(info->key) == nullptr) continue;
        if (!names.empty()) names += ", ";
        names += info->key;
    }
    return names;
}

std::string range_text(const ParameterInfo& info) {
    return shortest(info.lowest) + " to " + shortest(info.highest);
}

// Keeps empty parts: "a,,b" gives three parts and an empty text gives one empty part, so the part
// count is always one more than the separator count.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string_view::npos ? at : at - start));
        if (at == std::string_view::npos) return parts;
        start = at + 1;
    }
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

// Φ⁻¹ of a standard normal truncated to [a, b] at coordinate u.
double truncated_normal(double a, double b, double u) {
    // Work in the lower tail, where the distribution function keeps its precision.
    if (a > 0) return -truncated_normal(-b, -a, 1.0 - u);
    // Inverse-CDF sampling maps u linearly between Φ(a) and Φ(b), then applies Φ⁻¹. Example: on
    // [-1, ∞), u = 0.5 gives p ≈ 0.159 + 0.5·0.841 ≈ 0.579, and a value near 0.2.
    const boost::math::normal standard;
    const double pa = std::isfinite(a) ? boost::math::cdf(standard, a) : 0.0;
    const double pb = std::isfinite(b) ? boost::math::cdf(standard, b) : 1.0;
    // The clamp keeps p strictly inside (0, 1), where the quantile is finite, even for u at either
    // end or an interval deep in the tail.
    const double p =
        std::clamp(pa + u * (pb - pa), std::numeric_limits<double>::min(), 1.0 - 0x1p-53);
    // Clamping to [a, b] absorbs rounding that would put the quantile just outside the interval.
    return std::clamp(boost::math::quantile(standard, p), a, b);
}

// The probability a standard normal gives to [a, b].
double normal_mass(double a, double b) {
    // Mirrors intervals that lie above 0, as truncated_normal does, so the difference of two cdf
    // values is taken in the lower tail, where small masses keep their digits.
    if (a > 0) return normal_mass(-b, -a);
    const boost::math::normal standard;
    const double pa = std::isfinite(a) ? boost::math::cdf(standard, a) : 0.0;
    const double pb = std::isfinite(b) ? boost::math::cdf(standard, b) : 1.0;
    return pb - pa;
}

}  // namespace

std::uint64_t mix_bits(std::uint64_t a, std::uint64_t b) {
    // Mixes a, adds an affine image of b and mixes again; the two arguments are treated
    // differently, so their order matters.
    return splitmix(splitmix(a) ^ (b * 0xd1342543de82ef95ULL + 0x632be59bd9b4e019ULL));
}

double VarySpec::value(double u, std::size_t i) const {
    // Maps a design coordinate u to a setting value through each kind's inverse distribution
    // function. The argument i selects the column only for Table specs.
    switch (kind) {
        case VaryKind::Uniform:
            // For Uniform, a is LO and b is HI; the clamp absorbs rounding at u near 1.
            return std::clamp(a + u * (b - a), a, b);
        case VaryKind::Normal:
            // For Normal, a is the mean and b the s.d. The standard normal is truncated to the
            // setting's [low, high] in s.d. units, so every draw lies in range.
            return std::clamp(a + b * truncated_normal((low - a) / b, (high - a) / b, u), low,
                              high);
        case VaryKind::Lognormal: {
            // For Lognormal, a is the median and b the geometric s.d., so log a and log b are the
            // mean and s.d. of the log. A low of 0 or less maps to −∞.
            const double mu = std::log(a), sigma = std::log(b);
            const double lo =
                low > 0 ? (std::log(low) - mu) / sigma : -std::numeric_limits<double>::infinity();
            const double hi = std::isfinite(high) ? (std::log(high) - mu) / sigma
                                                  : std::numeric_limits<double>::infinity();
            return std::clamp(std::exp(mu + sigma * truncated_normal(lo, hi, u)), low, high);
        }
        case VaryKind::Triangular: {
            // For Triangular, a is LO, b is MODE and c is HI, and left is the CDF at the mode.
            // With 0, 1, 4, left is 0.25, and u = 0.25 gives 1, the mode, from either branch.
            const double width = c - a;
            const double left = (b - a) / width;
            const double v = u < left ? a + std::sqrt(u * width * (b - a))
                                      : c - std::sqrt((1.0 - u) * width * (c - b));
            return std::clamp(v, a, c);
        }
        case VaryKind::Table: {
            const auto n = rows.size();
            // u picks row floor(u·n), capped at n − 1. Every name then reads the same row, which
            // keeps a row's values together.
            const auto row = std::min(static_cast<std::size_t>(u * static_cast<double>(n)), n - 1);
            return rows[row][i];
        }
    }
    return 0.0;
}

void VarySpec::apply(double u, Scenario& scenario) const {
    // Every name in the spec uses the same u, so a table row's settings stay joined.
    for (std::size_t i = 0; i < names.size(); ++i) set_setting(scenario, names[i], value(u, i));
}

std::optional<std::string> parse_vary_table(const std::string& csv, const std::string& source,
                                            VarySpec& spec) {
    // The spec is rebuilt from scratch, while table_text keeps the raw CSV as given.
    spec.kind = VaryKind::Table;
    spec.names.clear();
    spec.rows.clear();
    spec.table_text = csv;
    std::vector<const ParameterInfo*> columns;
    const std::vector<std::string_view> lines = split(csv, '\n');
    std::size_t line_number = 0;
    for (std::string_view line : lines) {
        ++line_number;
        // Blank lines are skipped, so the first non-blank line is the header.
        if (trim(line).empty()) continue;
        const std::vector<std::string_view> fields = split(line, ',');
        const std::string where = source + " line " + std::to_string(line_number);
        if (columns.empty()) {
            for (std::string_view field : fields) {
                const ParameterInfo* info = drawable(trim(field));
                if (info == nullptr) {
                    return where + ": '" + excerpt(trim(field)) +
                           "' is not a setting a draw can set; the header names settings of " +
                           drawable_names();
                }
                // Duplicates are compared by the ParameterInfo that find_setting returns, not by
                // the text typed.
                for (const ParameterInfo* seen : columns) {
                    if (seen == info) return where + ": " + info->key + " is named twice";
                }
                columns.push_back(info);
                // names holds the setting's key as the table knows it, not the header text as
                // typed.
                spec.names.emplace_back(info->key);
            }
            continue;
        }
        if (fields.size() != columns.size()) {
            return where + ": " + std::to_string(fields.size()) + " fields, the header has " +
                   std::to_string(columns.size());
        }
        std::vector<double> row;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            const std::optional<double> v = parse_number(trim(fields[i]));
            const ParameterInfo& info = *columns[i];
            if (!v || !std::isfinite(*v)) {
                return where + ": " + info.key + " '" + excerpt(trim(fields[i])) +
                       "' is not a finite number (use a decimal point)";
            }
            // Values must lie within the setting's own range, the same bounds the single-setting
            // forms use.
            if (*v < info.lowest || *v > info.highest) {
                return where + ": " + info.key + " " + shortest(*v) + " is outside its range " +
                       range_text(info);
            }
            row.push_back(*v);
        }
        spec.rows.push_back(std::move(row));
    }
    // A CSV of blank lines has no header, and a header alone gives no rows.
    if (columns.empty()) return source + ": no header line of setting names";
    if (spec.rows.empty()) return source + ": no draws after the header";
    return std::nullopt;
}

std::optional<std::string> parse_vary(std::string_view text, VarySpec& spec) {
    // Resetting keeps fields from an earlier parse out of this one.
    spec = VarySpec{};
    spec.text = std::string(text);
    const std::string quoted = excerpt(text);
    if (text.starts_with("csv:")) {
        // Everything after "csv:" is the path. Errors in the file are reported with that path as
        // their source.
        const std::string path(text.substr(4));
        std::string csv;
        if (path.empty()) return quoted + ": the file name is empty";
        if (auto error = read_input_text(path, csv)) return excerpt(path) + " " + *error;
        return parse_vary_table(csv, excerpt(path), spec);
    }
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) {
        return quoted + ": expected " + std::string(vary_forms);
    }
    // Everything before the first '=' is the setting name, with no trimming.
    const std::string_view name = text.substr(0, equals);
    const ParameterInfo* info = drawable(name);
    if (info == nullptr) {
        return quoted + ": '" + excerpt(name) + "' is not a setting a draw can set; use one of " +
               drawable_names();
    }
    spec.names.emplace_back(info->key);
    // The bounds start as the setting's own range; value() truncates Normal and Lognormal draws to
    // it.
    spec.low = info->lowest;
    spec.high = info->highest;
    // split always yields at least one part, so parts[0] exists even for "R_0=".
    const std::vector<std::string_view> parts = split(text.substr(equals + 1), ':');
    struct Form {
        const char* name;
        VaryKind kind;
        std::size_t numbers;
    };
    static constexpr Form forms[] = {{"uniform", VaryKind::Uniform, 2},
                                     {"normal", VaryKind::Normal, 2},
                                     {"lognormal", VaryKind::Lognormal, 2},
                                     {"triangular", VaryKind::Triangular, 3}};
    const Form* form = nullptr;
    for (const Form& f : forms) {
        // Form names match exactly and case-sensitively. The parts must then be the name plus
        // exactly the form's count of numbers, so uniform:1:2 has three parts.
        if (parts[0] == f.name) form = &f;
    }
    if (form == nullptr || parts.size() != form->numbers + 1) {
        return quoted + ": expected " + std::string(vary_forms);
    }
    spec.kind = form->kind;
    // values[2] stays 0 for the two-number forms, so c is 0 unless the form is triangular.
    double values[3] = {};
    for (std::size_t i = 0; i < form->numbers; ++i) {
        const std::optional<double> v = parse_number(parts[i + 1]);
        if (!v || !std::isfinite(*v)) {
            return quoted + ": '" + excerpt(parts[i + 1]) +
                   "' is not a finite number (use a decimal point)";
        }
        values[i] = *v;
    }
    spec.a = values[0];
    spec.b = values[1];
    spec.c = values[2];
    const std::string key = info->key;
    auto outside = [&](double v) { return v < info->lowest || v > info->highest; };
    switch (spec.kind) {
        case VaryKind::Uniform:
            // Uniform and triangular ranges must lie wholly inside the setting's range. Normal and
            // lognormal may reach past it, since value() truncates them.
            if (!(spec.a < spec.b)) return quoted + ": LO must be below HI";
            if (outside(spec.a) || outside(spec.b)) {
                return quoted + ": LO and HI must lie in " + key + "'s range " + range_text(*info);
            }
            break;
        case VaryKind::Triangular:
            if (!(spec.a < spec.c)) return quoted + ": LO must be below HI";
            if (spec.b < spec.a || spec.b > spec.c) {
                return quoted + ": MODE must lie from LO to HI";
            }
            if (outside(spec.a) || outside(spec.c)) {
                return quoted + ": LO and HI must lie in " + key + "'s range " + range_text(*info);
            }
            break;
        case VaryKind::Normal:
            if (!(spec.b > 0)) return quoted + ": SD must be above 0";
            // Refuses a normal with under 1e-9 of its mass inside the range, for example mean 100
            // and s.d. 1 for a setting whose highest value is 10.
            if (normal_mass((spec.low - spec.a) / spec.b, (spec.high - spec.a) / spec.b) < 1e-9) {
                return quoted + ": almost none of it lies in " + key + "'s range " +
                       range_text(*info);
            }
            break;
        case VaryKind::Lognormal:
            if (!(spec.a > 0)) return quoted + ": MEDIAN must be above 0";
            if (!(spec.b > 1)) return quoted + ": GSD must be above 1";
            // A range whose highest value is at or below 0 holds no lognormal value. Otherwise the
            // range is taken to log scale as value() does.
            if (spec.high <= 0 ||
                normal_mass(spec.low > 0
                                ? (std::log(spec.low) - std::log(spec.a)) / std::log(spec.b)
                                : -std::numeric_limits<double>::infinity(),
                            (std::log(spec.high) - std::log(spec.a)) / std::log(spec.b)) < 1e-9) {
                return quoted + ": almost none of it lies in " + key + "'s range " +
                       range_text(*info);
            }
            break;
        case VaryKind::Table:
            break;
    }
    return std::nullopt;
}

struct DesignPoints::Sobol {
    // Holds one Boost Sobol engine with one coordinate per dimension.
    explicit Sobol(std::size_t dimensions) : engine(static_cast<unsigned>(dimensions)) {}
    boost::random::sobol engine;
};

DesignPoints::DesignPoints(const DrawDesign& design) : design_(design) {
    // Only Sobol sampling with at least one dimension builds the engine and a shift per dimension.
    // Otherwise sobol_ stays empty and point() takes the Latin hypercube path.
    if (design.sampling == Sampling::Sobol && design.dimensions > 0) {
        sobol_ = std::make_unique<Sobol>(design.dimensions);
        for (std::size_t d = 0; d < design.dimensions; ++d) {
            // The per-dimension shifts randomise the Sobol set (Cranley–Patterson), and the same
            // seed always gives the same shifts.
            shift_.push_back(unit(mix_bits(design.seed, 0x50b01ULL + d)));
        }
    }
}

// Defined here, where Sobol is a complete type, because unique_ptr's deleter needs the full type.
DesignPoints::~DesignPoints() = default;

void DesignPoints::point(std::uint64_t k, std::span<double> u) {
    if (sobol_) {
        // Seeding with k moves the engine to the k-th point, so points can be requested in any
        // order.
        sobol_->engine.seed(k);
        for (std::size_t d = 0; d < u.size(); ++d) {
            // Each coordinate is shifted modulo 1, and an exact 0 becomes 2^-54 so that the
            // inverse-CDF steps in value() never receive 0.
            double v = unit(sobol_->engine()) + shift_[d];
            if (v >= 1.0) v -= 1.0;
            u[d] = v > 0.0 ? v : 0x1p-54;
        }
        return;
    }
    // Latin hypercube: the stratum from a keyed permutation, the place in it from the engine.
    const std::uint64_t n = design_.runs;
    // An even bit count that splits into equal halves. For n = 10, bit_width(9) = 4, plus 1 gives
    // 5, and rounding down to even gives 4, a domain of 16 for 10 runs.
    const int bits = std::max(2, static_cast<int>(std::bit_width(n - 1)) + 1) & ~1;
    const int half = bits / 2;
    const std::uint64_t mask = (std::uint64_t{1} << half) - 1;
    // Seeded per point, so the place within each stratum depends only on the seed and k, not on
    // call order.
    boost::random::mt19937_64 engine(mix_bits(design_.seed, k));
    for (std::size_t d = 0; d < u.size(); ++d) {
        const std::uint64_t key = mix_bits(design_.seed ^ 0x1a7e5ULL, d);
        // A four-round Feistel network keyed per dimension permutes the 2^bits domain.
        // Cycle-walking re-applies it until x < n, so for k below n each k gets a distinct stratum
        // in each dimension.
        std::uint64_t x = k;
        do {
            std::uint64_t left = x >> half, right = x & mask;
            for (int round = 0; round < 4; ++round) {
                const std::uint64_t f = mix_bits(key + static_cast<std::uint64_t>(round), right);
                const std::uint64_t next = left ^ (f & mask);
                left = right;
                right = next;
            }
            x = (left << half) | right;
        } while (x >= n);
        const double place = unit(engine());
        // Stratum x plus a place in [0, 1), divided by n, lies in [x/n, (x+1)/n): n = 10, x = 3
        // and place 0.5 give 0.35. The cap keeps the coordinate below 1.
        u[d] = std::min((static_cast<double>(x) + place) / static_cast<double>(n), 1.0 - 0x1p-53);
    }
}

}  // namespace kiv::analysis
