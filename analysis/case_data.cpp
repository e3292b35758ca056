// Reading daily case counts, and the daily infections and reproduction numbers of a run.
#include "analysis/case_data.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string_view>

#include "analysis/input_text.h"
#include "analysis/random.h"
#include "model/numbers.h"

namespace kiv::analysis {

namespace {

// Drops spaces and tabs from both ends, and a carriage return from the end only, so a CRLF line
// loses its trailing '\r'. An all-blank input gives an empty view.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

}  // namespace

// Takes exactly ten characters with dashes at positions 4 and 7, so "2026-3-01" fails on length
// alone. The calendar check below then refuses dates that do not exist, such as 2026-02-30.
std::optional<long> parse_iso_date(std::string_view text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    auto number = [&](std::size_t from, std::size_t length) -> std::optional<unsigned> {
        unsigned v = 0;
        const char* first = text.data() + from;
        const char* last = first + length;
        if (*first < '0' || *first > '9') return std::nullopt;  // no sign
        const auto [end, error] = std::from_chars(first, last, v);
        // A partial parse leaves end before last, so a piece like "2x" is refused rather than read
        // as 2.
        if (error != std::errc() || end != last) return std::nullopt;
        return v;
    };
    const auto y = number(0, 4), m = number(5, 2), d = number(8, 2);
    if (!y || !m || !d) return std::nullopt;
    // The month and day reach chrono without a range check of their own; ok() below is what
    // refuses month 13 or day 31 of April.
    const std::chrono::year_month_day date{std::chrono::year{static_cast<int>(*y)},
                                           std::chrono::month{*m}, std::chrono::day{*d}};
    if (!date.ok()) return std::nullopt;
    // Counts whole days from 1970-01-01 in the proleptic Gregorian calendar: 1970-01-02 gives 1,
    // and 1969-12-31 gives -1.
    return static_cast<long>(std::chrono::sys_days{date}.time_since_epoch().count());
}

// Turns days back into text for years 0 to 9999. Any other year gives an empty string, which
// day_label reads as "no date" and falls back to a number.
std::string iso_date(long days) {
    const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{days}}};
    const int year = static_cast<int>(date.year());
    // Keeping the year within four digits means the text has the ten-character shape that
    // parse_iso_date accepts.
    if (year < 0 || year > 9999) return {};
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", year, static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()));
    return text;
}

// Only first_day and day0 change. first_date stays the date of cases[0], so the offset is always
// taken from the file's own first date, and calling this twice does not add the shifts together.
std::optional<std::string> set_day0(DailyCases& data, std::string_view date) {
    const std::optional<long> day0 = parse_iso_date(date);
    if (!day0) return excerpt(date) + ": expected a date YYYY-MM-DD that exists, e.g. 2026-03-01";
    if (!data.dated()) {
        return excerpt(date) +
               ": dates are for case files with dates (date,cases); a file's day numbers are "
               "model days as they stand";
    }
    // This parse succeeds because dated() means first_date came from a key that append_row stored
    // after row_day had parsed it as a date.
    const long first = *parse_iso_date(data.first_date);
    // Example: cases starting 2026-03-05 with day0 2026-03-01 give an offset of 4, so cases[0]
    // becomes model day 4. A day0 after the first date gives a negative first_day.
    const long offset = first - *day0;
    // The bound keeps the offset well inside int before the cast below.
    const long limit = 1000000000L;
    if (offset > limit || offset < -limit) {
        return excerpt(date) + ": more than 1e9 days from the cases' first date";
    }
    data.first_day = static_cast<int>(offset);
    data.day0 = std::string(date);
    return std::nullopt;
}

std::string day_label(const DailyCases& data, double day) {
    // Only whole days within 1e9 of day 0 are shown as dates. For example, day 3 with day0
    // 2026-03-01 gives 2026-03-04. Fractional days, undated cases and years outside 0 to 9999 fall
    // back to the shortest number text.
    if (data.dated() && day == std::floor(day) && std::fabs(day) < 1e9) {
        const std::string date = iso_date(*parse_iso_date(data.day0) + static_cast<long>(day));
        if (!date.empty()) return date;
    }
    return shortest(day);
}

std::optional<double> model_day(const DailyCases& data, std::string_view text) {
    // For dated cases a valid date is tried first and is counted from day0. Any other text,
    // including a date that does not exist, is then tried as a plain number, which must be finite.
    if (data.dated()) {
        if (const std::optional<long> date = parse_iso_date(text)) {
            return static_cast<double>(*date - *parse_iso_date(data.day0));
        }
    }
    const std::optional<double> v = parse_number(text);
    if (!v || !std::isfinite(*v)) return std::nullopt;
    return v;
}

namespace {

// Splits a CSV line at its commas, outside double quotes; a quoted field loses its quotes and
// reads "" as one ". Fields are trimmed.
std::vector<std::string> csv_fields(std::string_view line) {
    // Starting with one empty field means an empty line yields one field, and a trailing comma
    // yields a final empty field.
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '"') {
            // Only inside a quoted field does a doubled quote stand for one literal quote.
            // Outside, the pair simply opens and closes an empty quoted span.
            if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                fields.back() += '"';
                ++i;
            } else {
                quoted = !quoted;
            }
        } else if (c == ',' && !quoted) {
            fields.emplace_back();
        } else {
            fields.back() += c;
        }
    }
    // Trimming runs after unquoting, so spaces just inside the quotes at a field's ends are
    // removed as well.
    for (std::string& f : fields) f = std::string(trimmed(f));
    return fields;
}

// Lowers ASCII letters only, so header names match in any case, independent of locale; all other
// bytes pass through unchanged.
std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Where the columns a case file is read by stand, from its header.
struct CaseColumns {
    // Which kind of key the header named: Day keeps model day numbers as they stand, while Date
    // and WeekStart read ISO dates.
    enum class Key { Day, Date, WeekStart } key = Key::Day;
    std::size_t key_column = 0;
    std::size_t count_column = 0;
    // Empty when the header has no imported column; DailyCases::imported then stays empty.
    std::optional<std::size_t> imported_column;
    // The header's field count, which every data row must match exactly.
    std::size_t fields = 0;
    // The count column's header text as written, not lowered.
    std::string count_name;
};

// Scans the header once. The first day, date or week_start column becomes the key, the first
// matching count column wins, and the last column named imported wins.
std::optional<std::string> find_columns(const std::vector<std::string>& header,
                                        const CaseReading& reading, CaseColumns& columns) {
    std::optional<std::size_t> key, count, imported;
    const std::string wanted = lower(reading.column);
    for (std::size_t i = 0; i < header.size(); ++i) {
        const std::string name = lower(header[i]);
        // Once the key is found, a later day, date or week_start column falls through to the tests
        // below, so it can still be the count column if --column names it.
        if (!key && (name == "day" || name == "date" || name == "week_start")) {
            key = i;
            columns.key = name == "day"    ? CaseColumns::Key::Day
                          : name == "date" ? CaseColumns::Key::Date
                                           : CaseColumns::Key::WeekStart;
        } else if (!wanted.empty() ? name == wanted : (name == "cases" || name == "local")) {
            if (!count) count = i;
        } else if (name == "imported") {
            imported = i;
        }
    }
    if (!key) return std::string("no day, date or week_start column");
    if (!count) {
        return !wanted.empty() ? "no column " + excerpt(reading.column)
                               : std::string("no cases or local column (--column names another)");
    }
    columns.key_column = *key;
    columns.count_column = *count;
    columns.imported_column = imported;
    columns.fields = header.size();
    columns.count_name = header[*count];
    return std::nullopt;
}

// The text in double quotes, control characters escaped.
std::string quoted(std::string_view text) {
    std::string q(1, '"');
    q += excerpt(text);
    q += '"';
    return q;
}

// A count of a row: a number from 0 to max_daily_count, whole when `counts` is Whole.
std::optional<std::string> read_count(std::string_view text, CaseCounts counts, double& value) {
    // The checks run in order, so "-1.5" read with Whole counts is reported as below 0, not as a
    // fraction.
    const std::optional<double> count = parse_number(text);
    if (!count || !std::isfinite(*count)) {
        return quoted(text) + " is not a count (a finite number with a decimal point)";
    }
    if (*count < 0) return "a count below 0 (" + excerpt(text) + ")";
    if (*count > max_daily_count) {
        return "a count above " + shortest(max_daily_count) + " (" + excerpt(text) + ")";
    }
    // Whole counts are for likelihood fitting: 3.5 is refused there but accepted under Any.
    if (counts == CaseCounts::Whole && *count != std::floor(*count)) {
        return quoted(text) + " is not a whole number of cases (the fit's likelihood is of counts)";
    }
    value = *count;
    return std::nullopt;
}

// A row's day: its number, or its date as days since 1970-01-01.
std::optional<std::string> row_day(const CaseColumns& columns, const std::string& key, long& day) {
    // Date and week_start keys share the ISO date parser. The 7-day spacing of week_start rows is
    // checked later, in append_row, not here.
    if (columns.key != CaseColumns::Key::Day) {
        const std::optional<long> d = parse_iso_date(key);
        if (!d) return quoted(key) + " is not a date YYYY-MM-DD";
        day = *d;
        return std::nullopt;
    }
    const std::optional<double> d = parse_number(key);
    // A day number must be integral and within 1e9 of zero: "12.0" gives 12, while "12.5" or "2e9"
    // is refused. This keeps the later casts to long and int exact.
    if (!d || *d != std::trunc(*d) || std::fabs(*d) > 1e9) {
        return quoted(key) + " is not a whole day number";
    }
    day = static_cast<long>(*d);
    return std::nullopt;
}

// Appends a row's counts to `data`, the row's day `day` after the one before (`previous`):
// the first row sets the first day, a row that does not follow is refused, and so is a gap
// unless missing rows count as 0.
std::optional<std::string> append_row(DailyCases& data, const CaseColumns& columns,
                                      const CaseReading& reading, const std::string& key, long day,
                                      double count, double imported, long& previous) {
    const bool dates = columns.key != CaseColumns::Key::Day;
    const long step = columns.key == CaseColumns::Key::WeekStart ? 7 : 1;
    const std::string what = (dates ? "date " : "day ") + excerpt(key);
    // The first row fixes the origin. A day file keeps its own first day number, while a dated
    // file makes its first date model day 0 by setting both first_date and day0.
    if (data.cases.empty()) {
        data.first_day = dates ? 0 : static_cast<int>(day);
        if (dates) data.first_date = data.day0 = key;
    } else if (day != previous + step) {
        // Example with weekly rows: previous 14, day 35 and step 7 give missing = 21/7 − 1 = 2
        // rows to fill.
        const long missing = (day - previous) / step - 1;
        // A row at or before the previous one, or off the step grid, is refused whether or not
        // gaps may be filled.
        if (day <= previous || (day - previous) % step != 0) {
            return what + " does not follow the row before (each row is " +
                   (step == 1 ? std::string("the next day)") : "7 days after the one before)");
        }
        // The cap bounds how many zero rows one gap can insert.
        if (!reading.fill_missing || missing > 100000) {
            return what + " leaves a gap of " + std::to_string(missing * step) +
                   " day(s) after the row before (" +
                   (step == 1 ? "each row is the next day" : "each row 7 days on") +
                   "; --fill-missing counts missing rows as 0)";
        }
        // Filling zeros in both vectors keeps cases and imported the same length, and keeps each
        // index tied to consecutive days.
        data.cases.insert(data.cases.end(), static_cast<std::size_t>(missing), 0.0);
        if (columns.imported_column) {
            data.imported.insert(data.imported.end(), static_cast<std::size_t>(missing), 0.0);
        }
    }
    // previous advances only once the row is accepted, because it is the reference for the next
    // row's gap check.
    previous = day;
    data.cases.push_back(count);
    if (columns.imported_column) data.imported.push_back(imported);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> read_case_csv(const std::string& path, DailyCases& data,
                                         CaseCounts counts) {
    // Delegates with no named count column and with gaps refused.
    return read_case_csv(path, data, CaseReading{counts, {}, false});
}

std::optional<std::string> read_case_csv(const std::string& path, DailyCases& data,
                                         const CaseReading& reading) {
    // Messages say "(standard input)" instead of a bare dash.
    const std::string name = path == "-" ? "(standard input)" : path;
    std::string text;
    if (auto error = read_input_text(path, text))
        return "case file " + excerpt(name) + ": " + *error;
    return read_case_text(text, name, data, reading);
}

std::optional<std::string> read_case_text(const std::string& text, const std::string& source,
                                          DailyCases& data, CaseCounts counts) {
    return read_case_text(text, source, data, CaseReading{counts, {}, false});
}

std::optional<std::string> read_case_text(const std::string& text, const std::string& source,
                                          DailyCases& data, const CaseReading& reading) {
    // Resetting first means that on an error, data holds only the rows appended before the failing
    // line and nothing from an earlier read.
    data = DailyCases{};
    const std::string where = "case file " + excerpt(source);
    CaseColumns columns;
    bool header_seen = false;
    int step = 1;  // days between rows
    long previous = 0;
    std::size_t line_number = 0;
    // A UTF-8 byte order mark, as spreadsheets write one, is no part of the header.
    std::size_t start = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    // Lines are split at '\n', and trimmed drops a trailing '\r', so CRLF files read the same.
    // Blank lines still count, so line numbers match an editor's.
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view line = trimmed(std::string_view(text).substr(start, end - start));
        start = end + 1;
        ++line_number;
        const std::string at = where + ":" + std::to_string(line_number) + ": ";
        // Blank lines are skipped anywhere, both before the header and between rows.
        if (line.empty()) continue;
        const std::vector<std::string> fields = csv_fields(line);
        // The first non-blank line is always taken as the header, so a file of bare rows fails
        // here with the header error.
        if (!header_seen) {
            if (auto error = find_columns(fields, reading, columns)) {
                return at + *error +
                       "; expected a header such as day,cases or date,cases, found \"" +
                       excerpt(line) + "\"";
            }
            // step is needed only for days_per_count at the end; append_row derives its own step
            // from the columns.
            step = columns.key == CaseColumns::Key::WeekStart ? 7 : 1;
            header_seen = true;
            continue;
        }
        // Fields are counted after quote handling, so a comma inside quotes does not add a field.
        if (fields.size() != columns.fields) {
            return at + "expected " + std::to_string(columns.fields) +
                   " fields as the header has, found \"" + excerpt(line) + "\"";
        }
        const std::string& key = fields[columns.key_column];
        long day = 0;
        if (auto error = row_day(columns, key, day)) return at + *error;
        double count = 0.0, imported = 0.0;
        if (auto error = read_count(fields[columns.count_column], reading.counts, count)) {
            return at + *error;
        }
        if (columns.imported_column) {
            if (auto error =
                    read_count(fields[*columns.imported_column], reading.counts, imported)) {
                return at + "imported: " + *error;
            }
        }
        if (auto error = append_row(data, columns, reading, key, day, count, imported, previous)) {
            return at + *error;
        }
    }
    // Text holding only blank lines, or only a byte order mark, never sets header_seen.
    if (!header_seen) return where + ": empty; expected a header such as day,cases or date,cases";
    if (data.cases.empty()) return where + ": no rows of counts after the header";
    data.days_per_count = step;
    return std::nullopt;
}

// steps_per_day is 1/dt rounded: dt 0.25 gives 4. daily[d], model day d + 1, sums B·dt over steps
// 4d+1 to 4d+4, the steps ending in (d, d+1], so row 0 at time 0 is never counted. Steps after the
// last whole day are dropped by the integer division.
std::vector<double> daily_infections(const ModelState& state) {
    const ModelParameters& p = state.params;
    const int steps_per_day = static_cast<int>(std::lround(1.0 / p.dt));
    const int days = p.n_steps / steps_per_day;
    // A run too short for one whole day gives an empty vector rather than a negative size.
    std::vector<double> daily(static_cast<std::size_t>(std::max(days, 0)), 0.0);
    for (int d = 0; d < days; ++d) {
        double sum = 0.0;
        for (int j = d * steps_per_day + 1; j <= (d + 1) * steps_per_day; ++j) {
            sum += state.results.rows[j].B * p.dt;
        }
        daily[static_cast<std::size_t>(d)] = sum;
    }
    return daily;
}

RunCases run_cases(const ModelState& state) {
    RunCases cases;
    cases.local = daily_infections(state);
    // Prepending 0 shifts the series so that index d is model day d. Day 0 then holds no local
    // cases, and all of I_init goes in as imported, with imported zero on every later day.
    cases.local.insert(cases.local.begin(), 0.0);
    cases.imported.assign(cases.local.size(), 0.0);
    cases.imported[0] = state.params.I_init;
    return cases;
}

// One generator is drawn from in order, so each count depends on every mean before it; reordering
// or dropping means changes the later draws.
std::vector<double> poisson_counts(const std::vector<double>& means, std::uint64_t seed) {
    Random random(seed);
    std::vector<double> counts;
    counts.reserve(means.size());
    for (const double mean : means) counts.push_back(random.poisson(mean));
    return counts;
}

bool InstantaneousR::begin(const ModelState& state, InterventionMode, const RunSetup& setup) {
    // Clears any earlier run's values, so one sink can collect several runs in turn, each
    // replacing the last.
    weight_ = setup.surviving_kernel_weight(state.params.d_age);
    dt_ = state.params.dt;
    values_.clear();
    return true;
}

void InstantaneousR::step(const StepReport& r) {
    // Step 0 is the initial state, not the end of a day.
    if (r.j == 0) return;
    // At the end of each whole day: beta_eff / 1e-5 is R_0 less the reduction in force.
    const double day = r.t;
    // Only reports at whole-day times are kept, giving one value per day; with dt 0.25 that is
    // every fourth step.
    if (day != std::floor(day)) return;
    // S / population is the susceptible share, so with S equal to population the value is beta_eff
    // · population · weight_.
    values_.push_back(r.beta_eff * population * (r.S / population) * weight_);
}

// Nothing to finish, since values_ is complete after the last step.
void InstantaneousR::end(RunResult, bool) {}

}  // namespace kiv::analysis
