// Uncertain parameters and the draws of an ensemble: each parameter's distribution (or a table
// of joint draws), and the points of a Latin hypercube or a Sobol sequence that pick the values
// of run k from the seed and k alone, so that any split of the runs makes the same runs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/scenario.h"

namespace kiv::analysis {

enum class VaryKind { Uniform, Normal, Lognormal, Triangular, Table };

// One uncertain parameter, or a table of joint draws of several. A draw is made from one
// coordinate u in (0, 1) of a design point: by the inverse of the distribution function,
// truncated to the parameter's range, or by picking row ⌊u × rows⌋ of the table.
struct VarySpec {
    std::string text;  // as given
    VaryKind kind = VaryKind::Uniform;
    std::vector<std::string> names;  // the setting, or the table's columns
    // uniform LO, HI; normal MEAN, SD; lognormal MEDIAN, GSD; triangular LO, MODE, HI.
    double a = 0.0, b = 0.0, c = 0.0;
    double low = 0.0, high = 0.0;           // the parameter's range: draws are truncated to it
    std::vector<std::vector<double>> rows;  // a table's draws, one value per name
    std::string table_text;                 // the table file's text, for the fingerprint

    // Sets the draw of coordinate u on `scenario`.
    void apply(double u, Scenario& scenario) const;
    // The value of setting `i` of the draw of coordinate u.
    double value(double u, std::size_t i = 0) const;
};

// Reads "NAME=uniform:LO:HI", "NAME=normal:MEAN:SD", "NAME=lognormal:MEDIAN:GSD",
// "NAME=triangular:LO:MODE:HI" or "csv:FILE" (a header of setting names, then one draw per
// line). NAME is a setting other than T_max (which fixes the days every run is sampled on).
// An error text naming the culprit and what it accepts: an unknown name, a bound outside the
// parameter's range, LO ≥ HI, SD ≤ 0, GSD ≤ 1, a mode outside LO..HI, a file that cannot be
// read, a bad header or a bad line (by its number).
std::optional<std::string> parse_vary(std::string_view text, VarySpec& spec);

// The same for a table of draws given as text; `source` names it in messages.
std::optional<std::string> parse_vary_table(const std::string& csv, const std::string& source,
                                            VarySpec& spec);

enum class Sampling { LatinHypercube, Sobol };

inline constexpr const char* sampling_names[] = {"lhs", "sobol"};

// The design: point k of `runs`, one coordinate per uncertain parameter (or table).
//
// Latin hypercube: coordinate d of run k is (π_d(k) + v) / runs, where π_d is a permutation of
// 0..runs−1 keyed by the seed and d (a Feistel network with cycle walking) and v a uniform
// number from an engine seeded by (seed, k), so each of the runs' strata holds one run.
// Sobol: point k of Boost's Sobol sequence, shifted modulo 1 by a uniform vector drawn from the
// seed (a random shift keeps the sequence's balance and makes seeds differ).
struct DrawDesign {
    Sampling sampling = Sampling::LatinHypercube;
    std::uint64_t seed = 1;
    std::uint64_t runs = 1;
    std::size_t dimensions = 0;
};

// Makes the points of runs first..last−1 one at a time; reuse one per thread.
class DesignPoints {
public:
    explicit DesignPoints(const DrawDesign& design);
    ~DesignPoints();
    DesignPoints(const DesignPoints&) = delete;
    DesignPoints& operator=(const DesignPoints&) = delete;

    // Coordinates of point k, each in (0, 1), into u (design.dimensions of them).
    void point(std::uint64_t k, std::span<double> u);

private:
    struct Sobol;
    DrawDesign design_;
    std::vector<double> shift_;
    std::unique_ptr<Sobol> sobol_;
};

// A 64-bit mix of two values (SplitMix64's finaliser over their combination).
std::uint64_t mix_bits(std::uint64_t a, std::uint64_t b);

}  // namespace kiv::analysis
