// Daily case counts as the lab reads them: a CSV of `day,cases` or `date,cases`, or the daily
// new infections of a KiV run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/simulation.h"
#include "model/model_state.h"

namespace kiv::analysis {

// Counts of consecutive days. day[0] is the first day's number (for `date` files, the days
// since the first date, which becomes day 0); the label names it in tables and charts.
struct DailyCases {
    std::vector<double> cases;  // one per day, from the first day on
    int first_day = 0;
    std::string first_date;  // "YYYY-MM-DD" for date files, empty otherwise
};

// The largest count of a day that is read: no population has more cases, and up to it a double
// holds every whole number exactly and sums of years of counts stay far inside its range.
inline constexpr double max_daily_count = 1e15;

// What counts a case file may hold: any number from 0 to max_daily_count (averages, rates), or
// only whole numbers (a fit's likelihood is of counts).
enum class CaseCounts { Any, Whole };

// Reads a CSV of daily counts with a header line: `day,cases` (whole day numbers, each one
// more than the one before) or `date,cases` (ISO dates YYYY-MM-DD, one day apart). Counts are
// numbers from 0 to max_daily_count with a decimal point, whole numbers when `counts` is
// Whole. An error text naming the file, the line and what is wrong (a bad row, a gap, a count
// below 0, above the largest or not whole) otherwise. "-" is standard input.
std::optional<std::string> read_case_csv(const std::string& path, DailyCases& data,
                                         CaseCounts counts = CaseCounts::Any);
// The same from a CSV's text; `source` names it in messages.
std::optional<std::string> read_case_text(const std::string& text, const std::string& source,
                                          DailyCases& data, CaseCounts counts = CaseCounts::Any);

// The new infections of each whole day of a complete run: day d (1..T_max) holds
// Σ B_j dt over the steps j of (d − 1, d]. Per 100,000 persons.
std::vector<double> daily_infections(const ModelState& state);

// Counts drawn from Poisson distributions with the given means, in order, by one Random seeded
// with `seed` (analysis/random.h): the same seed gives the same counts with any compiler and
// library. A mean not above 0 gives 0.
std::vector<double> poisson_counts(const std::vector<double>& means, std::uint64_t seed);

// The instantaneous reproduction number of each whole day of a run: R_0 S(t)/N (1 − the
// reduction in force) Σ p(a) e^(−gamma0 a) d_age at the end of day d, collected as the run is
// made.
class InstantaneousR final : public RunSink {
public:
    bool begin(const ModelState& state, InterventionMode mode, const RunSetup& setup) override;
    void step(const StepReport& report) override;
    void end(RunResult result, bool begun) override;

    // One value per whole day 1..T_max.
    const std::vector<double>& values() const { return values_; }

private:
    double weight_ = 0.0;  // Σ p(a) survival(a) d_age
    double dt_ = 0.25;
    std::vector<double> values_;
};

}  // namespace kiv::analysis
