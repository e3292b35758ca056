// kiv.Scenario: the model's settings, read and written as kiv-run's scenario files.
#include <sstream>

#include "analysis/scenario.h"
#include "bindings.h"
#include "model/distribution_info.h"
#include "model/numbers.h"
#include "settings.h"

namespace kiv::python {

namespace {

// Writes through analysis::write_scenario into a string stream, so the text is the same as a
// scenario file's.
std::string to_toml(const Scenario& scenario) {
    std::ostringstream text;
    analysis::write_scenario(scenario, text);
    return text.str();
}

// "(text)" stands in for a file name in the messages of read_scenario_text. A parse error, or a
// value that check() refuses, raises ValueError.
Scenario from_toml(const std::string& text) {
    Scenario scenario;
    if (auto error = analysis::read_scenario_text(text, "(text)", scenario)) {
        throw py::value_error(*error);
    }
    check(scenario);
    return scenario;
}

// kiv.Scenario(R_0=3.0, mode='onetime'): the settings that differ from the defaults.
std::string repr(const Scenario& scenario) {
    // A default-constructed Scenario gives the values to compare against, so only settings that
    // differ from KiV's defaults appear.
    const Scenario defaults;
    std::string text = "kiv.Scenario(";
    bool first = true;
    auto add = [&](const std::string& item) {
        text += (first ? "" : ", ") + item;
        first = false;
    };
    for (const ParameterInfo* info : analysis::numeric_settings()) {
        // get_setting is dereferenced without a test because every key comes from
        // numeric_settings() itself.
        const double value = *analysis::get_setting(scenario, info->key);
        if (value != *analysis::get_setting(defaults, info->key)) {
            add(std::string(info->key) + "=" + shortest(value));
        }
    }
    if (scenario.params.distribution != defaults.params.distribution) {
        add(std::string("distribution='") + find_distribution(scenario.params.distribution)->key +
            "'");
    }
    if (scenario.mode != defaults.mode) {
        add(std::string("mode='") + analysis::mode_name(scenario.mode) + "'");
    }
    for (int k = 0; k < window_count; ++k) {
        const InterventionWindow& w = scenario.params.windows[k];
        const InterventionWindow& d = defaults.params.windows[k];
        // A window counts as changed when any of its three fields differs. Each changed window
        // adds its own windows={K: ...} item, with K counted from 1.
        if (w.redct != d.redct || w.t_srt != d.t_srt || w.t_stp != d.t_stp) {
            add("windows={" + std::to_string(k + 1) + ": (" + shortest(w.redct) + ", " +
                shortest(w.t_srt) + ", " + shortest(w.t_stp) + ")}");
        }
    }
    return text + ")";
}

}  // namespace

void bind_scenario(py::module_& m) {
    py::class_<Scenario> scenario(m, "Scenario", R"doc(
The settings of a KiV run: the model's parameters, the intervention windows, the mode and the
interval distribution.

Scenario(**settings) starts from KiV's defaults and sets the keys given: the parameter table's
keys (R_0, mean, sd, gamma0, T_max, I_init, R_init, reduction, on_threshold, off_threshold,
xmin, xmax, ymin, ymax), mode ("none", "onetime", "intermittent"), distribution ("weibull",
"gamma", "lognormal", "exponential", "seir") and windows ({K: (redct, from, to)} for K = 1..5).
An unknown key or a bad value raises ValueError naming the key and what it accepts, with the
texts of kiv-run. Each key is also an attribute. A scenario pickles as its TOML text.)doc");

    // scenario_with with None starts from the defaults, applies the keywords in the order given
    // and checks the result.
    scenario.def(
        py::init([](const py::kwargs& settings) { return scenario_with(py::none(), settings); }),
        "A scenario with KiV's defaults and the settings given.");
    scenario.def_static("from_toml", &from_toml, py::arg("text"),
                        "A scenario from the text of a kiv-run scenario file (TOML); the keys it "
                        "does not name keep KiV's defaults.");
    scenario.def_static(
        "read",
        [](const py::object& path) {
            Scenario s;
            // os.fspath accepts a str or any path-like object and returns its text.
            const std::string name = py::str(py::module_::import("os").attr("fspath")(path));
            if (auto error = analysis::read_scenario_file(name, s)) throw py::value_error(*error);
            check(s);
            return s;
        },
        py::arg("path"), "A scenario from a kiv-run scenario file (TOML).");
    scenario.def("to_toml", &to_toml,
                 "The scenario as a kiv-run scenario file; Scenario.from_toml reads it back to "
                 "the same values.");
    scenario.def(
        "copy",
        [](const Scenario& s, const py::kwargs& overrides) {
            // The scenario is cast back to Python to serve as the base. The copy gets the
            // overrides and is checked, and s itself is unchanged.
            return scenario_with(py::cast(s), overrides);
        },
        "A copy with the settings given changed.");
    scenario.def(
        "normalised",
        [](Scenario s) {
            analysis::normalise(s);
            return s;
        },
        "The scenario as a run uses it: S(0) from I(0) and R(0), T_max in whole days, the "
        "windows ordered, as KiV's dialogs normalise them.");

    // Registers one attribute per numeric setting. Each getter and setter captures its key by
    // value, and the doc gets the unit appended when the table gives one.
    for (const ParameterInfo* info : analysis::numeric_settings()) {
        const std::string key = info->key;
        std::string doc = info->description;
        if (*info->unit != '\0') doc += std::string(" (") + info->unit + ")";
        scenario.def_property(
            info->key, [key](const Scenario& s) { return *analysis::get_setting(s, key); },
            [key](Scenario& s, py::handle value) { set_number(s, key, value); }, doc.c_str());
    }
    scenario.def_property(
        "mode", [](const Scenario& s) { return std::string(analysis::mode_name(s.mode)); },
        [](Scenario& s, py::handle value) { set_mode(s, value); },
        "The intervention of the run: \"none\", \"onetime\" or \"intermittent\".");
    scenario.def_property(
        "distribution",
        [](const Scenario& s) {
            return std::string(find_distribution(s.params.distribution)->key);
        },
        [](Scenario& s, py::handle value) { set_distribution(s, value); },
        "The interval distribution: \"weibull\", \"gamma\", \"lognormal\", \"exponential\" or "
        "\"seir\".");
    scenario.def_property("windows", &windows_of, &set_windows,
                          "The five one-time windows as (redct, from, to): the fraction of "
                          "transmission removed from day `from` up to day `to`. Set a dict "
                          "{K: (redct, from, to)} or a list; windows not named keep their "
                          "values.");
    // S_init is read-only, and it is only recomputed by normalisation, so setting I_init or R_init
    // leaves it as it was.
    scenario.def_property_readonly(
        "S_init", [](const Scenario& s) { return s.params.S_init; },
        "Susceptible persons at time 0, as the last normalisation set it (it follows from I_init "
        "and R_init).");

    scenario.def("__repr__", &repr);
    // Two scenarios are equal when they write the same TOML text. Anything that is not a Scenario
    // compares unequal.
    scenario.def("__eq__", [](const Scenario& a, const py::object& b) {
        return py::isinstance<Scenario>(b) && to_toml(a) == to_toml(b.cast<const Scenario&>());
    });
    // The scenario is mutable and defines __eq__, so it is made unhashable.
    scenario.attr("__hash__") = py::none();
    // Scenario holds only values, so a shallow copy and a deep copy are the same C++ copy.
    scenario.def("__copy__", [](const Scenario& s) { return s; });
    scenario.def("__deepcopy__", [](const Scenario& s, const py::object&) { return s; });
    // Unpickling goes through from_toml, so the text is parsed and checked again.
    scenario.def(py::pickle([](const Scenario& s) { return to_toml(s); },
                            [](const std::string& text) { return from_toml(text); }));
}

}  // namespace kiv::python
