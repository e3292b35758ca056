// kiv.estimate_rt and kiv.fit: the lab of kiv-run rt and kiv-run fit.

#include <cmath>
#include <sstream>

#include "analysis/case_data.h"
#include "analysis/fit.h"
#include "analysis/input_text.h"
#include "analysis/lab_report.h"
#include "analysis/renewal.h"
#include "bindings.h"
#include "model/distribution_info.h"
#include "model/numbers.h"
#include "settings.h"

namespace kiv::python {

namespace {

using namespace kiv::analysis;

[[noreturn]] void refuse(const std::string& message) {
    throw py::value_error(message);
}

// A refusal of the analysis layer with the argument that gives the field.
[[noreturn]] void refuse(const LabRefusal& refusal) {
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
    refuse(refusal.text);
}

// Daily cases from a CSV file (a str or path: day,cases or date,cases, read as kiv-run reads
// --cases) or from a sequence of counts, the first of day `first_day`.
struct Cases {
    DailyCases data;
    std::string file;  // the CSV's path as given; empty for counts from Python
};

Cases cases_of(const py::object& cases, const py::object& first_day, int default_first_day = 0) {
    Cases out;
    const py::module_ os = py::module_::import("os");
    if (py::isinstance<py::str>(cases) || py::hasattr(cases, "__fspath__")) {
        out.file = py::str(os.attr("fspath")(cases));
        if (auto error = read_case_csv(out.file, out.data)) refuse(*error);
        if (!first_day.is_none()) refuse("first_day is for counts, not for a case file");
        return out;
    }
    const py::array_t<double, py::array::c_style | py::array::forcecast> counts =
        py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(cases);
    if (!counts || counts.ndim() != 1) {
        refuse("cases: expected a CSV file's path or a sequence of daily counts");
    }
    out.data.cases.assign(counts.data(), counts.data() + counts.size());
    for (std::size_t i = 0; i < out.data.cases.size(); ++i) {
        const double c = out.data.cases[i];
        if (!std::isfinite(c) || c < 0) {
            refuse("cases[" + std::to_string(i) + "] = " + shortest(c) +
                   ": expected a finite count, 0 or more");
        }
    }
    out.data.first_day = first_day.is_none() ? default_first_day : first_day.cast<int>();
    return out;
}

// The serial interval as kiv-run rt takes it: a scenario's interval (by default KiV's), a
// (distribution, mean, sd) triple, a CSV file day,weight, or the weights of days 1, 2, ...
SerialInterval serial_interval_from(const py::object& given) {
    SerialInterval interval;
    auto of_kernel = [&](DistributionKind kind, double mean, double sd) {
        if (auto error = stated_serial_interval(kind, mean, sd, interval)) {
            refuse("serial_interval: " + *error);
        }
    };
    if (given.is_none() || py::isinstance<Scenario>(given)) {
        const Scenario scenario = given.is_none() ? Scenario{} : given.cast<Scenario>();
        of_kernel(scenario.params.distribution, scenario.params.mean, scenario.params.sd);
    } else if (py::isinstance<py::str>(given) || py::hasattr(given, "__fspath__")) {
        const std::string path = py::str(py::module_::import("os").attr("fspath")(given));
        if (auto error = read_serial_interval(path, interval)) refuse(*error);
    } else if (py::isinstance<py::tuple>(given) && py::len(given) == 3 &&
               py::isinstance<py::str>(py::tuple(given)[0])) {
        const py::tuple t = given;
        Scenario scenario;
        set_distribution(scenario, t[0]);
        set_number(scenario, "mean", t[1]);
        set_number(scenario, "sd", t[2]);
        of_kernel(scenario.params.distribution, scenario.params.mean, scenario.params.sd);
    } else {
        const auto weights =
            py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(given);
        if (!weights || weights.ndim() != 1) {
            refuse(
                "serial_interval: expected a kiv.Scenario, (distribution, mean, sd), a CSV "
                "file day,weight or the weights of days 1, 2, ...");
        }
        // As a file day,weight is read: day 0 has no weight, the rest is scaled to sum to 1.
        interval.weights = {0.0};
        for (py::ssize_t i = 0; i < weights.size(); ++i) {
            const double w = weights.data()[i];
            if (!std::isfinite(w) || w < 0) {
                refuse("serial_interval: weight of day " + std::to_string(i + 1) +
                       " must be a finite number, not below 0");
            }
            interval.weights.push_back(w);
        }
        double total = 0.0;
        for (double w : interval.weights) total += w;
        if (!(total > 0.0)) refuse("serial_interval: no weights (expected weights from day 1)");
        for (double& w : interval.weights) w /= total;
        interval.description = "weights of " + std::to_string(weights.size()) + " days";
    }
    return interval;
}

struct RtEstimate {
    std::vector<RtWindow> windows;
    SerialInterval interval;
    int window_days = 7;
    std::string first_date;

    py::array_t<double> column(double RtWindow::*field) const {
        std::vector<double> values;
        for (const RtWindow& w : windows) values.push_back(w.*field);
        return to_array(values);
    }
    py::array_t<std::int32_t> days(int RtWindow::*field) const {
        std::vector<std::int32_t> values;
        for (const RtWindow& w : windows) values.push_back(w.*field);
        return to_array(values);
    }

    std::string source;
    RtOptions options;

    // The table of kiv-run rt --csv.
    std::string to_csv() const { return rt_csv(windows, first_date); }
    // The document of kiv-run rt --json.
    std::string to_json() const {
        return rt_json(RtReport{source, first_date, options, interval, windows, {}, first_date});
    }
};

RtEstimate estimate(const py::object& cases, const py::object& serial_interval, int window_days,
                    const py::object& first_day) {
    RtEstimate out;
    if (auto refusal = check_window_days(window_days)) refuse(*refusal);
    const Cases data = cases_of(cases, first_day);
    if (static_cast<int>(data.data.cases.size()) < window_days + 1) {
        refuse("estimate_rt needs more days of cases than window_days (" +
               std::to_string(window_days) + ")");
    }
    out.interval = serial_interval_from(serial_interval);
    out.window_days = window_days;
    out.first_date = data.data.first_date;
    out.source = data.file.empty() ? "the counts given" : excerpt(data.file);
    out.options.window_days = window_days;
    py::gil_scoped_release unlocked;
    out.windows = estimate_rt(data.data.cases, data.data.first_day, out.interval, out.options);
    return out;
}

struct Fit {
    FitResult result;
    FitOptions options;
    DailyCases data;
    std::string file;

    FitReport report() const {
        return {file, file.empty() ? "the counts given" : excerpt(file), &data, &options, &result};
    }
    // The summaries of kiv-run fit --summary.
    std::string summary_json() const { return fit_summary_json(report()); }
    std::string summary_text() const { return fit_summary_text(report()); }
    // The table of kiv-run fit --csv.
    std::string to_csv() const { return fit_csv(data, result); }
};

Fit fit(const py::object& cases, const py::object& names, const py::object& scenario,
        double population, const py::object& overdispersion, double reporting, int starts,
        const py::object& first_day) {
    Fit out;
    // Counts fit from the run's first day, model day 1, unless they say otherwise.
    const Cases data = cases_of(cases, first_day, 1);
    out.data = data.data;
    out.file = data.file;
    const Scenario base = scenario_with(scenario, py::dict());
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
    if (auto error = parse_fit_list(list, static_cast<int>(out.data.cases.size()),
                                    out.options.parameters, out.data.first_day)) {
        refuse("fit " + *error);
    }
    std::optional<double> k;
    if (!overdispersion.is_none()) k = overdispersion.cast<double>();
    if (auto refusal = check_fit_request(out.options.parameters, base.mode, population, reporting,
                                         k, starts)) {
        refuse(*refusal);
    }
    out.options.overdispersion = k;
    out.options.population_size = population;
    out.options.reporting = reporting;
    out.options.starts = starts;
    std::optional<std::string> error;
    {
        py::gil_scoped_release unlocked;
        error = fit_cases(base, out.data, out.options, out.result);
    }
    if (error) throw std::runtime_error(*error);
    return out;
}

}  // namespace

void bind_lab(py::module_& m) {
    py::class_<RtEstimate> rt(m, "RtEstimate", R"doc(
R(t) over sliding windows, as kiv-run rt: one element per window in each array.)doc");
    rt.def_property_readonly(
        "t_start", [](const RtEstimate& e) { return e.days(&RtWindow::t_start); },
        "First day of each window.");
    rt.def_property_readonly(
        "t_end", [](const RtEstimate& e) { return e.days(&RtWindow::t_end); },
        "Last day of each window.");
    const std::pair<const char*, double RtWindow::*> numbers[] = {
        {"mean", &RtWindow::mean},         {"median", &RtWindow::median}, {"q025", &RtWindow::q025},
        {"q975", &RtWindow::q975},         {"shape", &RtWindow::shape},   {"rate", &RtWindow::rate},
        {"pressure", &RtWindow::pressure},
    };
    const char* docs[] = {"Posterior mean of R.",
                          "Posterior median.",
                          "2.5 % quantile.",
                          "97.5 % quantile.",
                          "Shape of the Gamma posterior.",
                          "Rate of the Gamma posterior.",
                          "Infection pressure: the sum of Λ_t over the window."};
    for (std::size_t i = 0; i < std::size(numbers); ++i) {
        const auto field = numbers[i].second;
        rt.def_property_readonly(
            numbers[i].first, [field](const RtEstimate& e) { return e.column(field); }, docs[i]);
    }
    rt.def_property_readonly(
        "flagged",
        [](const RtEstimate& e) {
            py::array_t<bool> flags(static_cast<py::ssize_t>(e.windows.size()));
            for (std::size_t i = 0; i < e.windows.size(); ++i)
                flags.mutable_data()[i] = e.windows[i].flagged;
            return flags;
        },
        "Windows with too little information (posterior CV above 0.3 or pressure below 12).");
    rt.def_property_readonly(
        "serial_interval", [](const RtEstimate& e) { return to_array(e.interval.weights); },
        "The serial interval used: w(s) for s = 0, 1, ... days, summing to 1 (w(0): the share "
        "of transmission on the day of infection, counted in the pressure).");
    rt.def_property_readonly(
        "serial_interval_description", [](const RtEstimate& e) { return e.interval.description; },
        "How the serial interval was made (\"gamma, mean 5, s.d. 2\", a file).");
    rt.def_readonly("window_days", &RtEstimate::window_days, "Days of each window.");
    rt.def_readonly("first_date", &RtEstimate::first_date,
                    "The first date of a date,cases file; empty otherwise.");
    rt.def("to_csv", &RtEstimate::to_csv, "The table as kiv-run rt --csv writes it.");
    rt.def("to_json", &RtEstimate::to_json,
           "The document as kiv-run rt --json writes it (the source: the file or \"the counts "
           "given\").");
    rt.def("__len__", [](const RtEstimate& e) { return e.windows.size(); });
    rt.def("__repr__", [](const RtEstimate& e) {
        return "<kiv.RtEstimate " + std::to_string(e.windows.size()) + " windows of " +
               std::to_string(e.window_days) + " days>";
    });

    m.def("estimate_rt", &estimate, py::arg("cases"), py::kw_only(),
          py::arg("serial_interval") = py::none(), py::arg("window_days") = 7,
          py::arg("first_day") = py::none(), R"doc(
Estimates R(t) from daily cases with the renewal estimator over sliding windows (a Gamma
posterior), as kiv-run rt does.

cases: the path of a CSV day,cases or date,cases (read as kiv-run reads --cases), or a sequence
of daily counts, the first of day `first_day` (0 by default). serial_interval: a kiv.Scenario
(its distribution, mean and sd; by default KiV's), a (distribution, mean, sd) triple, the path
of a CSV day,weight, or the weights of days 1, 2, ... Returns a kiv.RtEstimate. Bad input
raises ValueError with kiv-run's text.)doc");

    py::class_<Fit> fit_cls(m, "Fit", R"doc(
KiV fitted to daily cases, as kiv-run fit: the estimates with 95 % profile-likelihood
intervals, the fitted scenario, and the expected cases of each day.)doc");
    fit_cls.def_property_readonly(
        "estimates",
        [](const Fit& f) {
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
        std::string text = "<kiv.Fit";
        for (const FitEstimate& e : f.result.estimates)
            text += " " + e.name + "=" + shortest(e.value);
        return text + ">";
    });

    m.def("fit", &fit, py::arg("cases"), py::kw_only(), py::arg("fit"),
          py::arg("scenario") = py::none(), py::arg("population") = 100000.0,
          py::arg("overdispersion") = py::none(), py::arg("reporting") = 1.0, py::arg("starts") = 8,
          py::arg("first_day") = py::none(), R"doc(
Fits parameters of KiV to daily cases by maximum likelihood, with 95 % profile-likelihood
intervals, as kiv-run fit does.

cases: as for estimate_rt, but counts start on model day 1 (the run's first day) unless
first_day says otherwise; a file's days are model days. fit: the parameters, ["R_0", "I_init"]
or "R_0,I_init" (R_0, I_init, mean, window1.redct, window1.from, t0 (the model day the run is
seeded on); the window's need mode "onetime"). scenario: the
values the fit starts from and keeps (a kiv.Scenario; KiV's defaults by default). population:
persons the counts are of; overdispersion: negative binomial size k (Poisson counts without
it); reporting: the fraction of infections counted; starts: starting points of the local
searches. Bad input raises ValueError with kiv-run's text; a fit that finds no run raises
RuntimeError. The GIL is released while it fits.)doc");
}

}  // namespace kiv::python
