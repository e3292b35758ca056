// Daily case counts as the lab reads them: a CSV of `day,cases` or `date,cases`, or the daily
// new infections of a KiV run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/simulation.h"
#include "model/model_state.h"

namespace kiv::analysis {

// Counts of consecutive days on the model's time axis: cases[i] is the count of model day
// first_day + i, the day (first_day + i − 1, first_day + i] of the model's clock. A `day` file's
// numbers are model days as they stand; a `date` file's dates count from `day0`, the date of
// model day 0 (its first date unless set_day0 moves it).
struct DailyCases {
    std::vector<double> cases;     // one per day (or per days_per_count days), from the first on
    std::vector<double> imported;  // of an `imported` column; empty without one
    int days_per_count = 1;        // 7 for a file by week_start
    int first_day = 0;
    std::string first_date;  // "YYYY-MM-DD" of cases[0] for date files, empty otherwise
    std::string day0;        // "YYYY-MM-DD" of model day 0 for date files, empty otherwise

    bool dated() const { return !first_date.empty(); }
    int last_day() const { return first_day + static_cast<int>(cases.size()) - 1; }
};

// An ISO date YYYY-MM-DD of the proleptic Gregorian calendar as days since 1970-01-01; nothing
// for any other text or a date that does not exist.
std::optional<long> parse_iso_date(std::string_view text);
// Days since 1970-01-01 as an ISO date YYYY-MM-DD (years 0 to 9999; "" outside).
std::string iso_date(long days);

// Makes `date` (YYYY-MM-DD) model day 0 of dated cases, renumbering their days. An error text
// (what the value must be) when `date` is not an ISO date, the cases are not dated, or the
// days would leave the range of day numbers.
std::optional<std::string> set_day0(DailyCases& data, std::string_view date);

// How the user names model day `day`: its date for dated cases, its number otherwise.
std::string day_label(const DailyCases& data, double day);

// A model day given as a number of days or, for dated cases, as a date YYYY-MM-DD counted from
// their day 0; nothing for any other text.
std::optional<double> model_day(const DailyCases& data, std::string_view text);

// The largest count of a day that is read: no population has more cases, and up to it a double
// holds every whole number exactly and sums of years of counts stay far inside its range.
inline constexpr double max_daily_count = 1e15;

// What counts a case file may hold: any number from 0 to max_daily_count (averages, rates), or
// only whole numbers (a fit's likelihood is of counts).
enum class CaseCounts { Any, Whole };

// How a case file is read: what its counts may be, the column of counts (empty: `cases` or
// `local`), and whether missing rows count as 0.
struct CaseReading {
    CaseCounts counts = CaseCounts::Any;
    std::string column;
    bool fill_missing = false;
};

// Reads a CSV of counts with a header line, as spreadsheets and dashboards export them (a
// UTF-8 byte order mark, quoted fields, CRLF line ends, any case of the header's names, other
// columns beside): a key column `day` (whole day numbers, each one more than the one before,
// model days as they stand), `date` (ISO dates YYYY-MM-DD one day apart; the first is model day
// 0) or `week_start` (dates 7 days apart: counts per 7 days), the counts in `cases` or `local`
// (or the column `reading.column` names), and imported cases in `imported` if the file has
// one. Counts are numbers from 0 to max_daily_count with a decimal point, whole numbers when
// the reading says so. A missing row is refused naming the gap, or counts 0 with fill_missing.
// An error text naming the file, the line and what is wrong otherwise. "-" is standard input.
std::optional<std::string> read_case_csv(const std::string& path, DailyCases& data,
                                         const CaseReading& reading);
std::optional<std::string> read_case_csv(const std::string& path, DailyCases& data,
                                         CaseCounts counts = CaseCounts::Any);
// The same from a CSV's text; `source` names it in messages.
std::optional<std::string> read_case_text(const std::string& text, const std::string& source,
                                          DailyCases& data, const CaseReading& reading);
std::optional<std::string> read_case_text(const std::string& text, const std::string& source,
                                          DailyCases& data, CaseCounts counts = CaseCounts::Any);

// The new infections of each whole day of a complete run: day d (1..T_max) holds
// Σ B_j dt over the steps j of (d − 1, d]. Per 100,000 persons.
std::vector<double> daily_infections(const ModelState& state);

// The cases of a complete run for the R(t) estimator: day 0 holds the run's seed infections
// I(0) as imported cases (nothing in the run caused them), days 1..T_max its daily new
// infections (daily_infections) as local ones. Per 100,000 persons.
struct RunCases {
    std::vector<double> local;
    std::vector<double> imported;
};
RunCases run_cases(const ModelState& state);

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
