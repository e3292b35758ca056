// The lab's outputs as texts, and the checks of what the lab is asked for.
#include "analysis/lab_report.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "model/distribution_info.h"
#include "model/numbers.h"

namespace kiv::analysis {

namespace {

// The date `days` after the ISO date `day0`; empty when `day0` is not such a date.
std::string date_after(const std::string& day0, int days) {
    // The date becomes a whole number, `days` is added to that number, and the sum is turned back
    // into a date, so `days` may cross month and year ends. An unreadable `day0` yields an empty
    // cell rather than an error.
    const std::optional<long> first = parse_iso_date(day0);
    return first ? iso_date(*first + days) : std::string();
}

}  // namespace

// Builds the same label for a column as the fraction p has in rt_csv and rt_json, so a quantile's
// CSV column and JSON key always agree.
std::string quantile_label(double p) {
    // p is counted in parts per 10^8 of the whole and rounded to the nearest, so p = 0.05 gives
    // exactly 5,000,000 parts despite binary rounding. `whole` is then the percentage's integer
    // part and `fraction` its six decimals.
    const long long parts = std::llround(p * 1e8);
    const long long whole = parts / 1000000, fraction = parts % 1000000;
    // Pads to two digits: p = 0.05 gives whole 5 and the label "q05", while p = 0.5 gives "q50".
    std::string label = whole < 10 ? "q0" : "q";
    label += std::to_string(whole);
    if (fraction > 0) {
        // Adding 10^6 and dropping the leading "1" keeps the decimals' leading zeros. p = 0.975
        // gives fraction 500000, then "500000", trimmed to "5", for "q97.5". A fraction of 50000
        // would give "050000", trimmed to "05".
        std::string decimal = std::to_string(1000000 + fraction).substr(1);
        while (decimal.back() == '0') decimal.pop_back();
        label += '.';
        label += decimal;
    }
    return label;
}

// The two thresholds that window_json's "flagged" reports on, written with shortest() as they
// appear elsewhere in the outputs.
std::string flag_rule(const RtOptions& options) {
    return "posterior coefficient of variation above " + shortest(options.max_cv) +
           " or infection pressure below " + shortest(options.min_pressure);
}

// Any non-default prior or explicit quantile list makes the outputs extended, even without a
// request. Defaults are read from a freshly built RtOptions, so changing them there moves this
// test along.
bool rt_extended(const RtReport& report) {
    if (!report.options.quantiles.empty() ||
        report.options.prior_shape != RtOptions{}.prior_shape ||
        report.options.prior_scale != RtOptions{}.prior_scale) {
        return true;
    }
    const RtRequest* r = report.request;
    // Without a request, only the options decide.
    if (r == nullptr) return false;
    const std::vector<double>& imported = r->cases.imported;
    // Imported cases on the first day do not count: the scan starts at index 1. The min keeps that
    // start within an empty vector.
    return !r->spans.empty() || r->span_step != 1 || r->uncertain || !r->delay.empty() ||
           r->days_per_count != 1 ||
           std::any_of(imported.begin() + std::min<std::ptrdiff_t>(1, std::ssize(imported)),
                       imported.end(), [](double c) { return c != 0.0; });
}

// The header is built in the same order as each row below: counts, quantiles, flag, dates, sd,
// incomplete. A column added to one must be added to the other. The rows assume each window holds
// one value per requested quantile.
std::string rt_csv(const RtReport& report) {
    // Dates use day0 when it is given, else first_date. Even a day0 alone, as the two-argument
    // overload passes, adds the date columns.
    const std::string& day0 = report.day0.empty() ? report.first_date : report.day0;
    const bool dated = !day0.empty();
    const std::vector<double>& quantiles = report.options.quantiles;
    // The incomplete column appears only when the analysis found an incomplete first day.
    const bool incomplete = report.analysis != nullptr && report.analysis->first_incomplete_day;
    std::string csv = "t_start,t_end,mean,median";
    if (quantiles.empty()) csv += ",q025,q975";
    for (const double p : quantiles) {
        csv += ',';
        csv += quantile_label(p);
    }
    csv += ",flag";
    const bool extended = rt_extended(report);
    if (dated) csv += ",date_start,date_end";
    if (extended) csv += ",sd";
    csv += incomplete ? ",incomplete\n" : "\n";
    for (const RtWindow& w : report.windows) {
        // Field by field: GCC 12 warns of overlapping copies in long chains of '+'.
        const auto field = [&csv](const std::string& text) {
            csv += ',';
            csv += text;
        };
        csv += std::to_string(w.t_start);
        field(std::to_string(w.t_end));
        field(shortest(w.mean));
        field(shortest(w.median));
        if (quantiles.empty()) {
            field(shortest(w.q025));
            field(shortest(w.q975));
        }
        for (const double q : w.quantiles) field(shortest(q));
        csv += w.flagged ? ",1" : ",0";
        if (dated) {
            csv += ',';
            // An unreadable day0 leaves both date cells empty, but the commas keep the column
            // count.
            csv += date_after(day0, w.t_start);
            csv += ',';
            csv += date_after(day0, w.t_end);
        }
        if (extended) field(shortest(w.sd));
        if (incomplete) csv += w.incomplete ? ",1" : ",0";
        csv += "\n";
    }
    return csv;
}

// A report with default options, no request and no analysis: the columns are q025 and q975, there
// is no sd and no incomplete column, and dates appear only when day0 is not empty.
std::string rt_csv(const std::vector<RtWindow>& windows, const std::string& day0) {
    RtReport report;
    report.windows = windows;
    report.day0 = day0;
    return rt_csv(report);
}

namespace {

nlohmann::ordered_json normal_json(const TruncatedNormal& t) {
    return {{"mean", t.mean}, {"sd", t.sd}, {"min", t.min}, {"max", t.max}};
}

// What a request added to daily cases, sliding windows and a fixed interval.
void add_request(nlohmann::ordered_json& json, const RtRequest& r, const RtAnalysis& a) {
    // The case totals appear only when imported counts were given, with the note on how the first
    // day is treated.
    if (!r.cases.imported.empty()) {
        double local = 0.0, imported = 0.0;
        for (const double c : r.cases.local) local += c;
        for (const double c : r.cases.imported) imported += c;
        json["cases"] = {
            {"local", local}, {"imported", imported}, {"first_day_counts_as", "imported"}};
    }
    // Given spans take precedence, and the step is reported only for sliding windows with a step
    // other than one day.
    if (!r.spans.empty()) {
        json["windows_given"] = "spans";
    } else if (r.span_step != 1) {
        json["window_step_days"] = r.span_step;
    }
    if (r.uncertain) {
        const UncertainInterval& u = *r.uncertain;
        json["uncertain_serial_interval"] = {{"family", find_distribution(u.kind)->key},
                                             {"mean", normal_json(u.mean)},
                                             {"sd", normal_json(u.sd)},
                                             {"interval_draws", u.draws},
                                             {"posterior_draws", u.posterior_draws},
                                             {"seed", u.seed},
                                             {"description", a.interval_description}};
    }
    // Observed incidence adds nothing more. The other kinds report their method and the daily
    // incidence the windows were estimated from.
    if (a.kind == IncidenceKind::Observed) return;
    nlohmann::ordered_json incidence = {{"kind", incidence_kind_key(a.kind)}};
    // Reconstruction from counts that each cover several days, with a fixed number of
    // expectation-maximisation rounds. The other branch is deconvolution of a reporting delay,
    // with its completeness threshold.
    if (a.kind == IncidenceKind::Reconstructed) {
        incidence["days_per_count"] = r.days_per_count;
        incidence["method"] = "expectation-maximisation (Nash, Nouvellet and Cori 2023), " +
                              std::to_string(aggregation_rounds) + " rounds";
    } else {
        incidence["delay"] = r.delay_description;
        incidence["delay_weights"] = r.delay;
        incidence["method"] = "Richardson-Lucy deconvolution";
        incidence["reported_share"] = a.reported_share;
        incidence["complete_when_reported_share_at_least"] = min_reported_share;
        if (a.first_incomplete_day) incidence["first_incomplete_day"] = *a.first_incomplete_day;
    }
    incidence["first_day"] = a.first_day;
    incidence["daily"] = a.incidence;
    json["incidence"] = incidence;
}

// A window's row of the JSON document.
nlohmann::ordered_json window_json(const RtReport& report, const RtWindow& w, bool extended) {
    // Quantile keys are labelled from the options by index, so the options must hold at least as
    // many quantiles as the window.
    const std::vector<double>& quantiles = report.options.quantiles;
    nlohmann::ordered_json row = {
        {"t_start", w.t_start}, {"t_end", w.t_end}, {"mean", w.mean}, {"median", w.median}};
    if (quantiles.empty()) {
        row["q025"] = w.q025;
        row["q975"] = w.q975;
    }
    for (std::size_t i = 0; i < w.quantiles.size(); ++i) {
        row[quantile_label(quantiles[i])] = w.quantiles[i];
    }
    row["flagged"] = w.flagged;
    row["shape"] = w.shape;
    row["rate"] = w.rate;
    row["pressure"] = w.pressure;
    // Unlike rt_csv, dates are written only when first_date is known. A day0 alone adds none.
    if (!report.first_date.empty()) {
        const std::string& day0 = report.day0.empty() ? report.first_date : report.day0;
        row["date_start"] = date_after(day0, w.t_start);
        row["date_end"] = date_after(day0, w.t_end);
    }
    if (extended) row["sd"] = w.sd;
    if (report.analysis != nullptr && report.analysis->first_incomplete_day) {
        row["incomplete"] = w.incomplete;
    }
    return row;
}

}  // namespace

// ordered_json keeps the keys in the order they are set here, so the document's layout follows
// this sequence.
std::string rt_json(const RtReport& report) {
    const RtOptions& options = report.options;
    nlohmann::ordered_json json;
    json["schema_version"] = 1;
    json["source"] = report.source;
    if (!report.first_date.empty()) {
        json["first_date"] = report.first_date;
        json["day0"] = report.day0.empty() ? report.first_date : report.day0;
    }
    json["window_days"] = options.window_days;
    const bool extended = rt_extended(report);
    json["prior"] = {{"shape", options.prior_shape}, {"scale", options.prior_scale}};
    if (extended) {
        // The prior's mean and s.d. as a gamma with this shape and scale: shape 1 and scale 5 give
        // mean 5 and s.d. 5.
        json["prior"]["mean"] = options.prior_shape * options.prior_scale;
        json["prior"]["sd"] = std::sqrt(options.prior_shape) * options.prior_scale;
    }
    json["flag_when"] = {{"cv_above", options.max_cv}, {"pressure_below", options.min_pressure}};
    if (extended) json["flag_rule"] = flag_rule(options);
    const std::vector<double>& weights = report.interval.weights;
    json["serial_interval"] = {{"description", report.interval.description},
                               {"made_from", interval_source_key(report.interval.source)},
                               {"w0", weights.empty() ? 0.0 : weights[0]},
                               {"weights", weights}};
    if (!options.quantiles.empty()) {
        nlohmann::ordered_json labels = nlohmann::ordered_json::array();
        for (const double p : options.quantiles) labels.push_back(quantile_label(p));
        json["quantiles"] = options.quantiles;
        json["quantile_columns"] = labels;
    }
    // The request's additions need both the request and its analysis.
    if (report.request != nullptr && report.analysis != nullptr) {
        add_request(json, *report.request, *report.analysis);
    }
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (const RtWindow& w : report.windows) rows.push_back(window_json(report, w, extended));
    json["windows"] = rows;
    if (!report.true_r.empty()) json["true_R"] = report.true_r;
    // Indented by two spaces and ended with a newline, as is fit_summary_json.
    return json.dump(2) + "\n";
}

std::string likelihood_name(const FitOptions& options) {
    return options.overdispersion ? "negative binomial, k = " + shortest(*options.overdispersion)
                                  : std::string("Poisson");
}

// options, result and data must all be set; each is dereferenced without a check.
std::string fit_summary_json(const FitReport& report) {
    const FitOptions& options = *report.options;
    const FitResult& result = *report.result;
    nlohmann::ordered_json json;
    json["schema_version"] = 1;
    if (!report.cases.empty()) json["cases"] = report.cases;
    const DailyCases& data = *report.data;
    json["days"] = data.cases.size();
    json["first_day"] = data.first_day;
    json["last_day"] = data.last_day();
    if (data.dated()) {
        json["first_date"] = data.first_date;
        json["day0"] = data.day0;
    }
    json["t0"] = result.t0;
    // The key form of the likelihood. likelihood_name gives the wording for the text summary.
    json["likelihood"] = options.overdispersion ? "negative_binomial" : "poisson";
    if (options.overdispersion) json["overdispersion"] = *options.overdispersion;
    json["population"] = options.population_size;
    json["reporting"] = options.reporting;
    if (!options.delay.empty()) {
        json["delay"] = {{"description", options.delay_description}, {"weights", options.delay}};
    }
    json["log_likelihood"] = result.log_likelihood;
    json["evaluations"] = result.evaluations;
    json["stop"] = fit_stop_key(result.stop);
    nlohmann::ordered_json estimates = nlohmann::ordered_json::array();
    for (const FitEstimate& e : result.estimates) {
        estimates.push_back({{"name", e.name},
                             {"value", e.value},
                             {"lower", e.lower},
                             {"upper", e.upper},
                             {"lower_at_bound", e.lower_at_bound},
                             {"upper_at_bound", e.upper_at_bound},
                             {"value_at_bound", e.value_at_bound}});
    }
    json["estimates"] = estimates;
    return json.dump(2) + "\n";
}

// report.options is read through likelihood_name and for the delay, so it must be set as well as
// result and data.
std::string fit_summary_text(const FitReport& report) {
    const FitResult& result = *report.result;
    const DailyCases& data = *report.data;
    std::string text = "fit of " + std::to_string(data.cases.size()) + " days of " +
                       report.description + ", " + likelihood_name(*report.options) + " counts\n";
    text += "days           model days " + std::to_string(data.first_day) + " to " +
            std::to_string(data.last_day());
    if (data.dated()) {
        text += ", " + data.first_date + " to " + day_label(data, data.last_day()) +
                " (day 0 = " + data.day0 + ")";
    }
    text += "\n";
    if (!report.options->delay.empty()) {
        text += "reported       after a delay: " + report.options->delay_description + "\n";
    }
    bool t0_fitted = false;
    // The seed's day is worth a line when t0 was not fitted, since no estimate row shows it, or
    // when dates can place it.
    for (const FitEstimate& e : result.estimates) t0_fitted = t0_fitted || e.name == "t0";
    // The seed's day, with its time by the calendar for dated cases: time t0 is the end of
    // model day t0 when it is whole, and lies within day ⌈t0⌉ otherwise.
    if (!t0_fitted || data.dated()) {
        text += "seed           on model day " + shortest(result.t0);
        if (!t0_fitted) text += " (t0, not fitted)";
        if (data.dated()) {
            // Traced: t0 = 3 equals its ceiling and reads "at the end of" day 3. t0 = 2.25 has
            // ceiling 3 and reads "0.25 day into" day 3.
            const double day = std::ceil(result.t0);
            text += result.t0 == day ? ", at the end of " + day_label(data, day)
                                     : ", " + shortest(1.0 - (day - result.t0)) + " day into " +
                                           day_label(data, day);
        }
        text += "\n";
    }
    for (const FitEstimate& e : result.estimates) {
        std::string name = e.name;
        // Names shorter than 14 characters are padded with spaces so the values line up. Longer
        // names are kept whole and push their row right.
        name.resize(std::max<std::size_t>(name.size(), 14), ' ');
        text += name + format("%14.6g   95%% interval ", {e.value});
        // An interval end on the search range is shown as a bound beyond it, since the true end
        // lies outside.
        text += e.lower_at_bound ? format("below %.6g (the range's end)", {e.lower})
                                 : format("%.6g", {e.lower});
        text += " to ";
        text += e.upper_at_bound ? format("above %.6g (the range's end)", {e.upper})
                                 : format("%.6g", {e.upper});
        if (e.value_at_bound) text += "; the estimate lies on the range's end";
        text += "\n";
    }
    text += format("log-likelihood %14.6f\n", {result.log_likelihood});
    text += std::string("search         ") + fit_stop_text(result.stop) + "\n";
    return text;
}

// result.expected is read at every data index, so it needs at least as many entries as there are
// days of cases.
std::string fit_csv(const DailyCases& data, const FitResult& result) {
    std::string csv = data.dated() ? "day,observed,expected,date\n" : "day,observed,expected\n";
    for (std::size_t d = 0; d < data.cases.size(); ++d) {
        // Rows use model days counted from data.first_day, not indexes from 0.
        const int day = data.first_day + static_cast<int>(d);
        csv += std::to_string(day) + "," + shortest(data.cases[d]) + "," +
               shortest(result.expected[d]);
        if (data.dated()) {
            csv += ',';
            csv += day_label(data, day);
        }
        csv += "\n";
    }
    return csv;
}

std::optional<LabRefusal> check_window_days(int window_days) {
    // 0, negatives and anything above 365 are refused, and the value is quoted in the text.
    if (window_days < 1 || window_days > 365) {
        return LabRefusal{
            LabField::WindowDays,
            std::to_string(window_days) + ": expected a whole number of days from 1 to 365"};
    }
    return std::nullopt;
}

std::optional<LabRefusal> check_fit_request(const std::vector<FitParameter>& parameters,
                                            InterventionMode mode, double population,
                                            double reporting, std::optional<double> overdispersion,
                                            int starts) {
    // rfind from position 0 is a prefix test. Any parameter named "window1." fitted outside the
    // one-time mode is refused first, before the numbers are checked.
    for (const FitParameter& p : parameters) {
        if (p.name.rfind("window1.", 0) == 0 && mode != InterventionMode::OneTime) {
            return LabRefusal{LabField::Fit, p.name + " fits a one-time window", true};
        }
    }
    // Written as !(population > 0) so that NaN is refused too, and infinity is refused by the
    // isfinite test.
    if (!(population > 0) || !std::isfinite(population)) {
        return LabRefusal{LabField::Population, "expected a positive number of persons"};
    }
    // Both comparisons fail for NaN, so a NaN reporting fraction is refused. Exactly 1 is
    // accepted, 0 is not.
    if (!(reporting > 0 && reporting <= 1)) {
        return LabRefusal{LabField::Reporting, "expected a fraction above 0 and at most 1"};
    }
    // Only a given overdispersion is checked. Its absence means the Poisson likelihood.
    if (overdispersion && !(*overdispersion > 0 && std::isfinite(*overdispersion))) {
        return LabRefusal{LabField::Overdispersion, "expected a positive size k"};
    }
    // Starts are checked last, so a request with several faults gets only the first in this order.
    if (starts < 1 || starts > 1000) {
        return LabRefusal{LabField::Starts, "expected a whole number from 1 to 1000"};
    }
    return std::nullopt;
}

}  // namespace kiv::analysis
