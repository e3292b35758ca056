// kiv.estimate_rt and kiv.fit: the lab of kiv-run rt and kiv-run fit.

#include <cmath>
#include <sstream>

#include "analysis/case_data.h"
#include "analysis/daily_delay.h"
#include "analysis/fit.h"
#include "analysis/input_text.h"
#include "analysis/lab_report.h"
#include "analysis/renewal.h"
#include "analysis/rt_lab.h"
#include "bindings.h"
#include "model/distribution_info.h"
#include "model/numbers.h"
#include "settings.h"

namespace kiv::python {

namespace {

using namespace kiv::analysis;
using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Throws pybind11's value_error, which reaches Python as ValueError; every refusal in this binding
// goes through here, so all bad input surfaces as ValueError carrying the analysis layer's text.
[[noreturn]] void refuse(const std::string& message) {
    throw py::value_error(message);
}

// A refusal of the analysis layer with the argument that gives the field.
[[noreturn]] void refuse(const LabRefusal& refusal) {
    // Maps the field to the Python argument that gave it and prefixes its name. For example, a
    // WindowDays refusal with text "must be at least 1" becomes "window_days must be at least 1".
    // Each case calls a [[noreturn]] overload, so no break is needed.
    switch (refusal.field) {
        case LabField::WindowDays:
            refuse("window_days " + refusal.text);
        case LabField::Fit:
            refuse("fit " + refusal.text +
                   (refusal.needs_onetime_mode ? ": give a scenario with mode \"onetime\"" : ""));
        case LabField::Population:
            refuse("population: " + refusal.text);
        case LabField::Reporting:
            refuse("reporting: " + refusal.text);
        case LabField::Overdispersion:
            refuse("overdispersion: " + refusal.text);
        case LabField::Starts:
            refuse("starts: " + refusal.text);
    }
    // Reached only for a field value not listed above; the text then stands without an argument
    // name.
    refuse(refusal.text);
}

// A refusal of the R(t) analysis with the argument that gives its field.
[[noreturn]] void refuse(const RtRefusal& refusal) {
    // Indexed by the integer value of refusal.field, so these names are taken to be in the
    // enumerators' order; a new RtField needs its name at the same position. Spans and Cases
    // return before the array is read.
    const char* names[] = {"cases",     "windows",        "window_step", "days_per_count", "prior",
                           "quantiles", "si_uncertainty", "delay",       "threads"};
    const auto field = static_cast<std::size_t>(refusal.field);
    if (refusal.field == RtField::Spans) {
        // Spans refusals name the window by its index, e.g. span 2 gives "windows[2] ..." to match
        // spans_of's own messages.
        refuse("windows[" + std::to_string(refusal.span) + "] " + refusal.text);
    }
    // A cases refusal is prefixed with the function's name rather than a field, since it concerns
    // the whole series.
    if (refusal.field == RtField::Cases) refuse("estimate_rt " + refusal.text);
    refuse(std::string(names[field]) + ": " + refusal.text);
}

// The counts of a sequence, each as the case files take them: a finite number from 0 to
// max_daily_count (a whole number when `counts` is Whole). `name` names the argument.
std::vector<double> counts_of(const py::object& given, const char* name, CaseCounts counts) {
    // ensure with forcecast converts any numeric sequence to a contiguous double array and yields
    // a null array when it cannot; the ndim test rejects scalars and 2-D input. Both cases share
    // one message that also mentions paths, since paths were tried before this.
    const Doubles values = Doubles::ensure(given);
    if (!values || values.ndim() != 1) {
        refuse(std::string(name) + ": expected a CSV file's path or a sequence of daily counts");
    }
    std::vector<double> out(values.data(), values.data() + values.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double c = out[i];
        // Names the element and its value in every message, e.g. "cases[3] = -1: a count below 0".
        const std::string at = std::string(name) + "[" + std::to_string(i) + "] = " + shortest(c);
        // NaN and infinities stop here, so the comparisons below only see finite values.
        if (!std::isfinite(c)) refuse(at + ": not a count (a finite number)");
        if (c < 0) refuse(at + ": a count below 0");
        if (c > max_daily_count) refuse(at + ": a count above " + shortest(max_daily_count));
        // Whole mode requires the value to equal its floor: 3.0 passes, 2.5 is refused.
        if (counts == CaseCounts::Whole && c != std::floor(c)) {
            refuse(at + ": not a whole number of cases (the fit's likelihood is of counts)");
        }
    }
    return out;
}

// A str or any object with __fspath__ (such as pathlib.Path) is taken as a path; everything else
// is treated as counts or weights by the callers.
bool is_path(const py::object& given) {
    return py::isinstance<py::str>(given) || py::hasattr(given, "__fspath__");
}

std::string path_of(const py::object& given) {
    // os.fspath turns a path-like object into its string, and py::str converts that to
    // std::string.
    return py::str(py::module_::import("os").attr("fspath")(given));
}

// Daily cases from a CSV file (a str or path, read as kiv-run reads --cases) or from a sequence
// of counts, the first of day `first_day`.
struct Cases {
    DailyCases data;
    // Empty marks counts from Python; estimate and fit test this to choose the source text and to
    // refuse arguments that only counts may take.
    std::string file;  // the CSV's path as given; empty for counts from Python
};

Cases cases_of(const py::object& cases, const py::object& first_day, const CaseReading& reading,
               int default_first_day = 0) {
    Cases out;
    // From a file, the days come from the file itself, so first_day must be None. From counts,
    // first_day falls back to default_first_day: 0 for estimate_rt and 1 for fit.
    if (is_path(cases)) {
        out.file = path_of(cases);
        // A read error is reported before the first_day conflict.
        if (auto error = read_case_csv(out.file, out.data, reading)) refuse(*error);
        if (!first_day.is_none()) refuse("first_day is for counts, not for a case file");
        return out;
    }
    out.data.cases = counts_of(cases, "cases", reading.counts);
    // first_day.cast<int>() raises pybind11's cast error for a non-integer, not a refusal.
    out.data.first_day = first_day.is_none() ? default_first_day : first_day.cast<int>();
    return out;
}

// A family's interval as (distribution, mean, sd), with `noun` naming it in refusals.
struct Family {
    // The distribution and the interval's mean and sd, as a Scenario's parameters hold them.
    DistributionKind kind;
    double mean, sd;
};

std::optional<Family> family_of(const py::object& given) {
    // Returns nullopt for anything but a 3-tuple headed by a str, letting callers try the next
    // form; a list ["gamma", 5, 2] is not a tuple and so is not a family here.
    if (!py::isinstance<py::tuple>(given) || py::len(given) != 3 ||
        !py::isinstance<py::str>(py::tuple(given)[0])) {
        return std::nullopt;
    }
    const py::tuple t = given;
    // A throwaway Scenario lets the Scenario setters parse the distribution name and numbers, so
    // their conversions and checks apply unchanged.
    Scenario scenario;
    set_distribution(scenario, t[0]);
    set_number(scenario, "mean", t[1]);
    set_number(scenario, "sd", t[2]);
    return Family{scenario.params.distribution, scenario.params.mean, scenario.params.sd};
}

// Daily weights of days 1, 2, ... (day 0 none), scaled to sum to 1, as a file day,weight from
// day 1 is read.
std::vector<double> weights_of(const py::object& given, const std::string& name,
                               const char* expected) {
    const Doubles weights = Doubles::ensure(given);
    if (!weights || weights.ndim() != 1) refuse(name + ": " + expected);
    // Starts with day 0 at weight 0, so out[d] is the weight of day d.
    std::vector<double> out = {0.0};
    for (py::ssize_t i = 0; i < weights.size(); ++i) {
        const double w = weights.data()[i];
        if (!std::isfinite(w) || w < 0) {
            // Days are numbered from 1, so element i of the input is day i + 1.
            refuse(name + ": weight of day " + std::to_string(i + 1) +
                   " must be a finite number, not below 0");
        }
        out.push_back(w);
    }
    double total = 0.0;
    for (double w : out) total += w;
    // !(total > 0) also catches a NaN sum; isfinite catches a sum of large finite weights that
    // overflows. For example, [1, 3] gives {0, 1, 3}, total 4, then {0, 0.25, 0.75}.
    if (!(total > 0.0) || !std::isfinite(total)) {
        refuse(name + ": no weights (expected weights from day 1 with a finite sum)");
    }
    for (double& w : out) w /= total;
    return out;
}

// The serial interval as kiv-run rt takes it: a scenario's interval (by default KiV's), a
// (distribution, mean, sd) triple, a CSV file day,weight, or the weights of days 1, 2, ...
SerialInterval serial_interval_from(const py::object& given) {
    // Forms are tried in order: None or Scenario, then a path (so any str is read as a file), then
    // a family triple, then weights. A distribution name alone therefore is not accepted.
    SerialInterval interval;
    // Shares the "serial_interval: " prefix between the Scenario and triple forms.
    auto stated = [&](DistributionKind kind, double mean, double sd) {
        if (auto error = stated_serial_interval(kind, mean, sd, interval)) {
            refuse("serial_interval: " + *error);
        }
    };
    if (given.is_none() || py::isinstance<Scenario>(given)) {
        // None uses a default-constructed Scenario, so the default interval is whatever Scenario{}
        // holds.
        const Scenario scenario = given.is_none() ? Scenario{} : given.cast<Scenario>();
        stated(scenario.params.distribution, scenario.params.mean, scenario.params.sd);
    } else if (is_path(given)) {
        if (auto error = read_serial_interval(path_of(given), interval)) refuse(*error);
    } else if (const std::optional<Family> f = family_of(given)) {
        stated(f->kind, f->mean, f->sd);
    } else {
        interval.weights = weights_of(given, "serial_interval",
                                      "expected a kiv.Scenario, (distribution, mean, sd), a CSV "
                                      "file day,weight or the weights of days 1, 2, ...");
        // Counts the days without day 0: weights [1, 2, 3] give "weights of 3 days".
        interval.description =
            "weights of " + std::to_string(interval.weights.size() - 1) + " days";
    }
    return interval;
}

// The reporting delay: (distribution, mean, sd), a CSV file day,weight, or the weights of days
// 1, 2, ...; none for None.
void delay_from(const py::object& given, std::vector<double>& weights, std::string& description) {
    // None leaves weights and description as the caller set them, so no delay is applied.
    if (given.is_none()) return;
    if (is_path(given)) {
        // The day,weight file format is shared with the serial interval, so its reader is reused.
        SerialInterval read;
        if (auto error = read_serial_interval(path_of(given), read)) refuse("delay: " + *error);
        weights = read.weights;
        description = "from " + excerpt(path_of(given));
    } else if (const std::optional<Family> f = family_of(given)) {
        DailyDelay delay;
        // The family is discretised into daily weights. The description below reports delay.sd,
        // the s.d. that discretise_delay stored, next to the mean that was given.
        if (auto error = discretise_delay(f->kind, f->mean, f->sd, delay, "delay")) {
            refuse("delay: " + *error);
        }
        weights = std::move(delay.weights);
        description = std::string(find_distribution(f->kind)->key) + ", mean " + shortest(f->mean) +
                      ", s.d. " + shortest(delay.sd) + " (infection to report)";
    } else {
        weights = weights_of(given, "delay",
                             "expected (distribution, mean, sd), a CSV file day,weight or the "
                             "weights of days 1, 2, ...");
        description = "weights of " + std::to_string(weights.size() - 1) + " days";
    }
}

// Holds the request and the analysis together so report() can point into both; pybind11 keeps the
// struct inside the returned Python object, so the arrays built below are computed from it on each
// property access.
struct RtEstimate {
    RtRequest request;
    RtAnalysis analysis;
    int window_days = 7;
    std::string first_date;
    std::string source;

    const std::vector<RtWindow>& windows() const { return analysis.windows; }
    // Builds a fresh numpy array from one double field of every window, chosen by pointer to
    // member; days and flags do the same for int and bool fields.
    py::array_t<double> column(double RtWindow::*field) const {
        std::vector<double> values;
        for (const RtWindow& w : windows()) values.push_back(w.*field);
        return to_array(values);
    }
    py::array_t<std::int32_t> days(int RtWindow::*field) const {
        std::vector<std::int32_t> values;
        for (const RtWindow& w : windows()) values.push_back(w.*field);
        return to_array(values);
    }
    py::array_t<bool> flags(bool RtWindow::*field) const {
        // A bool array is filled in place instead of through a vector.
        py::array_t<bool> out(static_cast<py::ssize_t>(windows().size()));
        for (std::size_t i = 0; i < windows().size(); ++i)
            out.mutable_data()[i] = windows()[i].*field;
        return out;
    }
    RtReport report() const {
        RtReport r{source,    first_date, request.options, request.interval,
                   windows(), {},         first_date};
        // The report holds raw pointers into this object, so it must not outlive the RtEstimate;
        // to_csv and to_json use it at once and drop it.
        r.request = &request;
        r.analysis = &analysis;
        return r;
    }
    // The table of kiv-run rt --csv.
    std::string to_csv() const { return rt_csv(report()); }
    // The document of kiv-run rt --json.
    std::string to_json() const { return rt_json(report()); }
};

// The uncertain interval of si_uncertainty (mean_sd, mean_min, mean_max, sd_sd, sd_min, sd_max)
// around the family's mean and s.d.
UncertainInterval uncertain_of(const py::object& given, const py::object& serial_interval,
                               const py::object& draws, std::uint64_t seed) {
    // The family to perturb comes from serial_interval, not from si_uncertainty: None or a
    // Scenario gives its distribution, mean and sd, and a triple gives its own. A path or weights
    // leave f empty and are refused.
    std::optional<Family> f;
    if (serial_interval.is_none() || py::isinstance<Scenario>(serial_interval)) {
        const Scenario s =
            serial_interval.is_none() ? Scenario{} : serial_interval.cast<Scenario>();
        f = Family{s.params.distribution, s.params.mean, s.params.sd};
    } else {
        f = family_of(serial_interval);
    }
    if (!f)
        refuse(
            "si_uncertainty: draws a family's interval: give serial_interval as (distribution, "
            "mean, sd)");
    const Doubles values = Doubles::ensure(given);
    std::vector<double> v;
    // v stays empty when conversion fails, so a wrong type and a wrong length share one message.
    if (values && values.ndim() == 1) v.assign(values.data(), values.data() + values.size());
    if (v.size() != 6) {
        refuse("si_uncertainty: expected (mean_sd, mean_min, mean_max, sd_sd, sd_min, sd_max)");
    }
    UncertainInterval u;
    u.kind = f->kind;
    // Each side is {centre, sd, min, max}. For example, mean 5 and sd 2 with v = (1, 3, 7, 0.5, 1,
    // 3) give mean {5, 1, 3, 7} and sd {2, 0.5, 1, 3}.
    u.mean = {f->mean, v[0], v[1], v[2]};
    u.sd = {f->sd, v[3], v[4], v[5]};
    // py::tuple accepts any sequence, so a list [500, 50] works as well as a tuple.
    const py::tuple n = py::tuple(draws);
    if (n.size() != 2) refuse("si_draws: expected (N1, N2)");
    u.draws = n[0].cast<int>();
    u.posterior_draws = n[1].cast<int>();
    u.seed = seed;
    return u;
}

// The windows as (start, end) pairs of days (or dates of a dated file).
std::vector<DaySpan> spans_of(const py::object& given, const DailyCases& data) {
    std::vector<DaySpan> spans;
    // None gives no spans, which estimate treats as sliding windows of window_days.
    if (given.is_none()) return spans;
    std::size_t k = 0;
    for (const py::handle pair : given) {
        const std::string at = "windows[" + std::to_string(k++) + "]";
        // A str is a Python sequence, so it is excluded explicitly; otherwise "ab" would pass as a
        // pair.
        if (!py::isinstance<py::sequence>(pair) || py::isinstance<py::str>(pair) ||
            py::len(pair) != 2) {
            refuse(at + ": expected a pair (start, end)");
        }
        int ends[2];
        for (int i = 0; i < 2; ++i) {
            const py::object end =
                py::reinterpret_borrow<py::sequence>(pair)[static_cast<std::size_t>(i)];
            // A str end is a date resolved by model_day against the dated cases, and is empty when
            // it cannot be resolved. Any other end is cast to double, so 3 and 3.0 both work.
            const std::optional<double> day = py::isinstance<py::str>(end)
                                                  ? model_day(data, end.cast<std::string>())
                                                  : std::optional<double>(end.cast<double>());
            // NaN fails the trunc comparison and is refused. The 1e9 bound keeps the cast to int
            // in range: 12.0 passes, 12.5 is refused.
            if (!day || *day != std::trunc(*day) || std::fabs(*day) > 1e9) {
                refuse(at + ": expected whole days (or dates YYYY-MM-DD of dated cases)");
            }
            ends[i] = static_cast<int>(*day);
        }
        spans.push_back({ends[0], ends[1]});
    }
    return spans;
}

// Bundles the 18 arguments of estimate_rt; bind_estimate_rt builds it by aggregate initialisation,
// so that call must follow this field order, not the Python parameter order.
struct RtArguments {
    py::object cases, serial_interval, first_day, imported, windows, quantiles, si_uncertainty,
        si_draws, days_per_count, delay, column;
    int window_days, window_step, threads;
    double prior_mean, prior_sd;
    std::uint64_t seed;
    bool fill_missing;
};

RtEstimate estimate(const RtArguments& a) {
    RtEstimate out;
    // window_days is checked before any file is read, so a bad window fails fast.
    if (auto refusal = check_window_days(a.window_days)) refuse(*refusal);
    // CaseCounts::Any lets R(t) take fractional counts, unlike fit; column and fill_missing only
    // affect reading a file.
    const CaseReading reading{CaseCounts::Any,
                              a.column.is_none() ? std::string() : a.column.cast<std::string>(),
                              a.fill_missing};
    Cases data = cases_of(a.cases, a.first_day, reading);
    if (!a.imported.is_none()) {
        // A case file brings its own imported column, so imported counts are only taken alongside
        // counts from Python, and their length must match the cases.
        if (!data.file.empty())
            refuse("imported is for counts; a case file has its imported column");
        data.data.imported = counts_of(a.imported, "imported", CaseCounts::Any);
        if (data.data.imported.size() != data.data.cases.size()) {
            refuse("imported: expected as many counts as cases (" +
                   std::to_string(data.data.cases.size()) + ")");
        }
    }
    RtRequest& r = out.request;
    r.interval = serial_interval_from(a.serial_interval);
    r.options.window_days = a.window_days;
    // set_prior is called only when the prior differs from the Python defaults of 5 and 5;
    // otherwise the options keep their own prior.
    if (a.prior_mean != 5.0 || a.prior_sd != 5.0) {
        if (auto error = set_prior(r.options, a.prior_mean, a.prior_sd)) refuse("prior: " + *error);
    }
    if (!a.quantiles.is_none()) {
        // Each fraction is cast to double in the order given, which is also the order of each
        // window's quantiles and of the quantiles property.
        for (const py::handle q : a.quantiles) r.options.quantiles.push_back(q.cast<double>());
    }
    if (!a.si_uncertainty.is_none()) {
        r.uncertain = uncertain_of(a.si_uncertainty, a.serial_interval, a.si_draws, a.seed);
    }
    delay_from(a.delay, r.delay, r.delay_description);
    r.spans = spans_of(a.windows, data.data);
    r.span_step = a.window_step;
    // The file's days_per_count stands unless the argument overrides it.
    r.days_per_count =
        a.days_per_count.is_none() ? data.data.days_per_count : a.days_per_count.cast<int>();
    r.threads = a.threads;
    r.cases = Incidence{data.data.cases, data.data.imported, data.data.first_day};
    const DailyCases& days = data.data;
    // The label captures a reference to the local data, so it is valid only during this call; it
    // is cleared below before returning.
    r.day_label = [&days](int day) { return day_label(days, day); };
    // Checked only for sliding windows over daily counts: with window_days 7, seven counts are
    // refused and eight are accepted.
    if (r.spans.empty() && r.days_per_count == 1 &&
        static_cast<int>(days.cases.size()) < a.window_days + 1) {
        refuse("estimate_rt needs more days of cases than window_days (" +
               std::to_string(a.window_days) + ")");
    }
    out.window_days = a.window_days;
    out.first_date = days.first_date;
    out.source = data.file.empty() ? "the counts given" : excerpt(data.file);
    std::optional<RtRefusal> refusal;
    {
        // The GIL is released for the analysis, which may run several threads, so nothing inside
        // it may touch Python objects; everything it reads was converted beforehand.
        py::gil_scoped_release unlocked;
        refusal = analyse_rt(r, out.analysis);
    }
    r.day_label = nullptr;
    // The refusal is raised after the scope closes, since raising ValueError needs the GIL again.
    if (refusal) refuse(*refusal);
    return out;
}

// Keeps a copy of the cases and their source file so report() and the properties can point at them
// after fit returns.
struct Fit {
    FitResult result;
    FitOptions options;
    DailyCases data;
    std::string file;

    FitReport report() const {
        // Like RtEstimate::report, the FitReport points into this object and is used at once.
        return {file, file.empty() ? "the counts given" : excerpt(file), &data, &options, &result};
    }
    // The summaries of kiv-run fit --summary.
    std::string summary_json() const { return fit_summary_json(report()); }
    std::string summary_text() const { return fit_summary_text(report()); }
    // The table of kiv-run fit --csv.
    std::string to_csv() const { return fit_csv(data, result); }
};

// The parameter list of `fit`: a str "R_0,I_init" or a sequence of names.
std::string fit_list(const py::object& names) {
    // A str is passed as given; names of a sequence are joined with commas, e.g. ["R_0", "I_init"]
    // becomes "R_0,I_init". An empty str or empty sequence is refused.
    std::string list;
    if (py::isinstance<py::str>(names)) {
        list = names.cast<std::string>();
    } else {
        for (py::handle name : names) {
            if (!py::isinstance<py::str>(name))
                refuse("fit: expected names such as [\"R_0\", \"I_init\"]");
            list += (list.empty() ? "" : ",") + name.cast<std::string>();
        }
    }
    if (list.empty()) refuse("fit needs the parameters to fit: fit=[\"R_0\", \"I_init\"]");
    return list;
}

Fit fit(const py::object& cases, const py::object& names, const py::object& scenario,
        double population, const py::object& overdispersion, double reporting, int starts,
        const py::object& first_day, const py::object& delay) {
    Fit out;
    // Counts fit from the run's first day, model day 1, unless they say otherwise; a fit's
    // likelihood is of whole counts.
    const Cases data = cases_of(cases, first_day, CaseReading{CaseCounts::Whole, {}, false}, 1);
    out.data = data.data;
    out.file = data.file;
    // An empty override dict builds the starting scenario from the scenario argument alone.
    const Scenario base = scenario_with(scenario, py::dict());
    // The number of counts and the first day are passed so the parameter list can be checked
    // against the data.
    if (auto error = parse_fit_list(fit_list(names), static_cast<int>(out.data.cases.size()),
                                    out.options.parameters, out.data.first_day)) {
        refuse("fit " + *error);
    }
    std::optional<double> k;
    if (!overdispersion.is_none()) k = overdispersion.cast<double>();
    // All requested values are checked together before any is stored in the options, so a refusal
    // leaves nothing half set.
    if (auto refusal = check_fit_request(out.options.parameters, base.mode, population, reporting,
                                         k, starts)) {
        refuse(*refusal);
    }
    out.options.overdispersion = k;
    out.options.population_size = population;
    out.options.reporting = reporting;
    out.options.starts = starts;
    delay_from(delay, out.options.delay, out.options.delay_description);
    std::optional<std::string> error;
    {
        py::gil_scoped_release unlocked;
        error = fit_cases(base, out.data, out.options, out.result);
    }
    // pybind11 turns std::runtime_error into RuntimeError, keeping a failed fit apart from the
    // ValueError of bad input.
    if (error) throw std::runtime_error(*error);
    return out;
}

void bind_rt_numbers(py::class_<RtEstimate>& rt) {
    rt.def_property_readonly(
        "t_start", [](const RtEstimate& e) { return e.days(&RtWindow::t_start); },
        "First day of each window.");
    rt.def_property_readonly(
        "t_end", [](const RtEstimate& e) { return e.days(&RtWindow::t_end); },
        "Last day of each window.");
    // numbers and docs are paired by index, so both must keep the same length (eight) and order.
    const std::pair<const char*, double RtWindow::*> numbers[] = {
        {"mean", &RtWindow::mean},     {"sd", &RtWindow::sd},
        {"median", &RtWindow::median}, {"q025", &RtWindow::q025},
        {"q975", &RtWindow::q975},     {"shape", &RtWindow::shape},
        {"rate", &RtWindow::rate},     {"pressure", &RtWindow::pressure},
    };
    const char* docs[] = {"Posterior mean of R.",
                          "Posterior s.d. of R.",
                          "Posterior median.",
                          "2.5 % quantile (NaN when other quantiles were asked for).",
                          "97.5 % quantile (NaN when other quantiles were asked for).",
                          "Shape of the Gamma posterior.",
                          "Rate of the Gamma posterior (NaN with an uncertain interval).",
                          "Infection pressure: the sum of Λ_t over the window."};
    for (std::size_t i = 0; i < std::size(numbers); ++i) {
        const auto field = numbers[i].second;
        rt.def_property_readonly(
            numbers[i].first, [field](const RtEstimate& e) { return e.column(field); }, docs[i]);
    }
    rt.def_property_readonly(
        "flagged", [](const RtEstimate& e) { return e.flags(&RtWindow::flagged); },
        "Windows with too little information (posterior CV above 0.3 or pressure below 12), or "
        "not all reported yet.");
    rt.def_property_readonly(
        "incomplete", [](const RtEstimate& e) { return e.flags(&RtWindow::incomplete); },
        "With a reporting delay: windows holding days whose infections are not all reported.");
    rt.def_property_readonly(
        "quantiles",
        [](const RtEstimate& e) {
            py::dict out;
            const std::vector<double>& ps = e.request.options.quantiles;
            for (std::size_t q = 0; q < ps.size(); ++q) {
                std::vector<double> values;
                // Each window's quantiles are read at index q, matching the requested fractions;
                // keys are Python floats, e.g. {0.05: array, 0.95: array}.
                for (const RtWindow& w : e.windows()) values.push_back(w.quantiles[q]);
                out[py::float_(ps[q])] = to_array(values);
            }
            return out;
        },
        "The quantiles asked for: {fraction: one value per window}.");
}

void bind_rt_estimate(py::module_& m) {
    // Registers the class that estimate_rt returns; bind_lab registers it first so the function's
    // signature names kiv.RtEstimate.
    py::class_<RtEstimate> rt(m, "RtEstimate", R"doc(
R(t) over sliding windows or the windows given, as kiv-run rt: one element per window in each
array.)doc");
    bind_rt_numbers(rt);
    rt.def_property_readonly(
        "serial_interval", [](const RtEstimate& e) { return to_array(e.request.interval.weights); },
        "The serial interval used: w(s) for s = 0, 1, ... days, summing to 1 (w(0): the share "
        "of transmission on the day of infection, counted in the pressure).");
    rt.def_property_readonly(
        "serial_interval_description",
        [](const RtEstimate& e) { return e.analysis.interval_description; },
        "How the serial interval was made (\"gamma, mean 5, s.d. 2\", a file, its uncertainty).");
    rt.def_property_readonly(
        "incidence", [](const RtEstimate& e) { return to_array(e.analysis.incidence); },
        "The daily incidence estimated from when not the counts given: reconstructed from "
        "aggregated counts or deconvolved from reports (from the cases' first day).");
    rt.def_property_readonly(
        "incidence_kind",
        [](const RtEstimate& e) { return std::string(incidence_kind_key(e.analysis.kind)); },
        "\"observed\", \"reconstructed\" or \"deconvolved\".");
    // def_readonly exposes the field itself, with no copy into an array.
    rt.def_readonly("window_days", &RtEstimate::window_days, "Days of each sliding window.");
    rt.def_readonly("first_date", &RtEstimate::first_date,
                    "The first date of a date,cases file; empty otherwise.");
    rt.def("to_csv", &RtEstimate::to_csv, "The table as kiv-run rt --csv writes it.");
    rt.def("to_json", &RtEstimate::to_json,
           "The document as kiv-run rt --json writes it (the source: the file or \"the counts "
           "given\").");
    // len() counts the windows, the length of every array property.
    rt.def("__len__", [](const RtEstimate& e) { return e.windows().size(); });
    rt.def("__repr__", [](const RtEstimate& e) {
        return "<kiv.RtEstimate " + std::to_string(e.windows().size()) + " windows of " +
               std::to_string(e.window_days) + " days>";
    });
}

void bind_estimate_rt(py::module_& m) {
    m.def(
        "estimate_rt",
        [](const py::object& cases, const py::object& serial_interval, int window_days,
           const py::object& first_day, const py::object& imported, const py::object& windows,
           int window_step, double prior_mean, double prior_sd, const py::object& quantiles,
           const py::object& si_uncertainty, const py::object& si_draws, std::uint64_t seed,
           const py::object& days_per_count, const py::object& delay, const py::object& column,
           bool fill_missing, int threads) {
            // Fields go in RtArguments order: window_days, window_step and threads come after the
            // objects, not in their place in the Python signature.
            return estimate(RtArguments{cases, serial_interval, first_day, imported, windows,
                                        quantiles, si_uncertainty, si_draws, days_per_count, delay,
                                        column, window_days, window_step, threads, prior_mean,
                                        prior_sd, seed, fill_missing});
        },
        py::arg("cases"), py::kw_only(), py::arg("serial_interval") = py::none(),
        py::arg("window_days") = 7, py::arg("first_day") = py::none(),
        py::arg("imported") = py::none(), py::arg("windows") = py::none(),
        py::arg("window_step") = 1, py::arg("prior_mean") = 5.0, py::arg("prior_sd") = 5.0,
        py::arg("quantiles") = py::none(), py::arg("si_uncertainty") = py::none(),
        py::arg("si_draws") = py::make_tuple(500, 50), py::arg("seed") = 1,
        py::arg("days_per_count") = py::none(), py::arg("delay") = py::none(),
        py::arg("column") = py::none(), py::arg("fill_missing") = false, py::arg("threads") = 1,
        R"doc(
Estimates R(t) from cases with the renewal estimator (a Gamma posterior), as kiv-run rt does.

cases: the path of a case CSV (read as kiv-run reads --cases; column names the counts, and
fill_missing counts missing rows as 0) or a sequence of daily counts, the first of day
`first_day` (0 by default); imported: imported cases of the same days (adding to the pressure,
not counted as caused). serial_interval: a kiv.Scenario (its distribution, mean and sd; by
default KiV's), a (distribution, mean, sd) triple, the path of a CSV day,weight, or the weights
of days 1, 2, ...; si_uncertainty: (mean_sd, mean_min, mean_max, sd_sd, sd_min, sd_max), the
interval's mean and s.d. drawn from truncated normals, si_draws (N1, N2) of them and of each
posterior, from `seed`. windows: (start, end) pairs in place of sliding windows of
window_days every window_step days. prior_mean, prior_sd: the Gamma prior of R; quantiles:
fractions such as [0.05, 0.5, 0.95]. days_per_count: counts of k days each (a week_start
file's 7). delay: cases by report date with this delay from infection ((distribution, mean,
sd), a CSV day,weight or weights of days 1, 2, ...). Returns a kiv.RtEstimate. Bad input raises
ValueError with kiv-run's text. The GIL is released while it estimates.)doc");
}

void bind_fit_series(py::class_<Fit>& fit_cls) {
    // Returns the fitted Scenario, converted by pybind11 on each access.
    fit_cls.def_property_readonly(
        "scenario", [](const Fit& f) { return f.result.scenario; },
        "The fitted run, normalised: kiv.run(f.scenario) repeats it.");
    fit_cls.def_property_readonly(
        "observed", [](const Fit& f) { return to_array(f.data.cases); }, "The cases fitted.");
    fit_cls.def_property_readonly(
        "expected", [](const Fit& f) { return to_array(f.result.expected); },
        "Expected cases of each day under the fit.");
    fit_cls.def_property_readonly(
        "days",
        [](const Fit& f) {
            std::vector<std::int32_t> days;
            // Day numbers run from first_day in steps of one: first_day 1 with three counts gives
            // [1, 2, 3].
            for (std::size_t d = 0; d < f.data.cases.size(); ++d) {
                days.push_back(f.data.first_day + static_cast<int>(d));
            }
            return to_array(days);
        },
        "The day of each count.");
    fit_cls.def_property_readonly(
        "summary", [](const Fit& f) { return json_to_python(f.summary_json()); },
        "The keys of kiv-run fit --summary-format json (cases only for a case file).");
    fit_cls.def("to_csv", &Fit::to_csv, "The table as kiv-run fit --csv writes it.");
    fit_cls.def("summary_text", &Fit::summary_text,
                "The summary as kiv-run fit --summary writes it as text.");
    fit_cls.def("__repr__", [](const Fit& f) {
        // Lists each estimate as name=value, e.g. "<kiv.Fit R_0=2.5 I_init=10>".
        std::string text = "<kiv.Fit";
        for (const FitEstimate& e : f.result.estimates)
            text += " " + e.name + "=" + shortest(e.value);
        return text + ">";
    });
}

void bind_fit_class(py::module_& m) {
    py::class_<Fit> fit_cls(m, "Fit", R"doc(
KiV fitted to daily cases, as kiv-run fit: the estimates with 95 % profile-likelihood
intervals, the fitted scenario, and the expected cases of each day.)doc");
    fit_cls.def_property_readonly(
        "estimates",
        [](const Fit& f) {
            // A new list of dicts is built on every access, so changing it does not change the
            // Fit.
            py::list rows;
            for (const FitEstimate& e : f.result.estimates) {
                py::dict row;
                row["name"] = e.name;
                row["value"] = e.value;
                row["lower"] = e.lower;
                row["upper"] = e.upper;
                row["lower_at_bound"] = e.lower_at_bound;
                row["upper_at_bound"] = e.upper_at_bound;
                row["value_at_bound"] = e.value_at_bound;
                rows.append(row);
            }
            return rows;
        },
        "One dict per fitted parameter: name, value, lower, upper, lower_at_bound, "
        "upper_at_bound (the profile does not fall far enough within the searched range: the "
        "interval's end lies beyond it), value_at_bound (the estimate lies on the range's end).");
    fit_cls.def_property_readonly(
        "values",
        [](const Fit& f) {
            py::dict values;
            for (const FitEstimate& e : f.result.estimates) values[py::str(e.name)] = e.value;
            return values;
        },
        "The fitted values by name.");
    fit_cls.def_property_readonly(
        "log_likelihood", [](const Fit& f) { return f.result.log_likelihood; },
        "The log-likelihood at the fit.");
    fit_cls.def_property_readonly(
        "evaluations", [](const Fit& f) { return f.result.evaluations; }, "Runs the fit made.");
    bind_fit_series(fit_cls);
}

void bind_fit_function(py::module_& m) {
    // fit has no default, so it is a required keyword; only cases may be positional.
    m.def("fit", &fit, py::arg("cases"), py::kw_only(), py::arg("fit"),
          py::arg("scenario") = py::none(), py::arg("population") = 100000.0,
          py::arg("overdispersion") = py::none(), py::arg("reporting") = 1.0, py::arg("starts") = 8,
          py::arg("first_day") = py::none(), py::arg("delay") = py::none(), R"doc(
Fits parameters of KiV to daily cases by maximum likelihood, with 95 % profile-likelihood
intervals, as kiv-run fit does.

cases: as for estimate_rt, but whole counts that start on model day 1 (the run's first day)
unless first_day says otherwise; a file's days are model days. fit: the parameters, ["R_0",
"I_init"] or "R_0,I_init" (R_0, I_init, mean, window1.redct, window1.from, t0 (the model day
the run is seeded on); the window's need mode "onetime"). scenario: the values the fit starts
from and keeps (a kiv.Scenario; KiV's defaults by default). population: persons the counts are
of; overdispersion: negative binomial size k (Poisson counts without it); reporting: the
fraction of infections counted; starts: starting points of the local searches; delay: counts
by report date, this delay after infection (as estimate_rt's). Bad input raises ValueError
with kiv-run's text; a fit that finds no run raises RuntimeError. The GIL is released while it
fits.)doc");
}

}  // namespace

// The classes are registered before the functions that return them, so the functions' signatures
// show the Python class names.
void bind_lab(py::module_& m) {
    bind_rt_estimate(m);
    bind_estimate_rt(m);
    bind_fit_class(m);
    bind_fit_function(m);
}

}  // namespace kiv::python
