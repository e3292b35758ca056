// Scenario settings from Python values, refused with kiv-run's texts.
#include "settings.h"

#include <cmath>

#include "analysis/input_text.h"
#include "model/distribution_info.h"
#include "model/numbers.h"

namespace kiv::python {

namespace {

// Every refusal in this file is a ValueError carrying the message given.
[[noreturn]] void refuse(const std::string& message) {
    throw py::value_error(message);
}

// A Python number (int, float, NumPy scalar; not bool, not text) as a double.
double number_of(const std::string& name, py::handle value) {
    // bool is refused explicitly because it is an int subclass. str and bytes are refused before
    // the general number test.
    if (PyBool_Check(value.ptr()) || PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) ||
        !PyNumber_Check(value.ptr())) {
        refuse(analysis::not_a_number_text(name));
    }
    // The conversion can fail, for example when __float__ raises or when an int is too large for a
    // float. The Python error is cleared so that only the ValueError below is raised.
    PyObject* as_float = PyNumber_Float(value.ptr());
    if (as_float == nullptr) {
        PyErr_Clear();
        refuse(name + " must be a finite number");
    }
    const double v = PyFloat_AsDouble(as_float);
    Py_DECREF(as_float);
    // inf and NaN are refused with kiv-run's text.
    if (!std::isfinite(v)) refuse(analysis::not_finite_text(name, v));
    return v;
}

std::string text_of(const char* name, py::handle value) {
    // Only a Python str is accepted; bytes and other objects are refused.
    if (!PyUnicode_Check(value.ptr())) refuse(std::string(name) + " must be a string");
    return value.cast<std::string>();
}

}  // namespace

std::string accepted_keys() {
    return analysis::setting_names() + ", mode, distribution and windows";
}

void set_number(Scenario& scenario, const std::string& name, py::handle value) {
    // The lookup also accepts the older spellings, and the value is stored under info->key. An
    // unknown name gets a message that lists every accepted key.
    const ParameterInfo* info = analysis::find_setting(name);
    if (info == nullptr) refuse(analysis::unknown_key_text(name, accepted_keys()));
    analysis::set_setting(scenario, info->key, number_of(name, value));
}

void set_mode(Scenario& scenario, py::handle value) {
    const std::string text = text_of("mode", value);
    // parse_mode gives no value for unknown text, and the refusal names the key first.
    const auto mode = analysis::parse_mode(text);
    if (!mode) {
        refuse("mode: " + analysis::no_mode_text(text));
    }
    scenario.mode = *mode;
}

void set_distribution(Scenario& scenario, py::handle value) {
    const std::string text = text_of("distribution", value);
    const auto kind = distribution_by_key(text);
    if (!kind) {
        refuse("distribution: " + analysis::no_distribution_text(text));
    }
    scenario.params.distribution = *kind;
}

void set_windows(Scenario& scenario, py::handle value) {
    const char* accepts =
        "windows: expected {K: (redct, from, to)} with K from 1 to 5, or a list of up to five "
        "(redct, from, to)";
    // Each window goes through the text kiv-run's --window reads, so that the same checks apply.
    auto set = [&](long k, py::handle triple) {
        // A str is a sequence, so it is excluded explicitly. A window must have exactly three
        // items.
        if (!py::isinstance<py::sequence>(triple) || py::isinstance<py::str>(triple) ||
            py::len(triple) != 3) {
            refuse("windows: window " + std::to_string(k) +
                   " must be three numbers (redct, from, to)");
        }
        const py::sequence fields = py::reinterpret_borrow<py::sequence>(triple);
        // Builds the text that --window reads: window 2 as (0.5, 10, 30) becomes "2=0.5,10,30".
        std::string text = std::to_string(k) + "=";
        const char* names[] = {"redct", "from", "to"};
        for (int i = 0; i < 3; ++i) {
            const std::string field = "window " + std::to_string(k) + " " + names[i];
            text += (i > 0 ? "," : "") + shortest(number_of(field, fields[i]));
        }
        // set_window's message is prefixed with "windows ". Windows applied before a refusal stay
        // changed in the scenario.
        if (auto error = analysis::set_window(scenario, text)) refuse("windows " + *error);
    };
    if (py::isinstance<py::dict>(value)) {
        for (auto [key, triple] : py::reinterpret_borrow<py::dict>(value)) {
            // Keys must be real ints from 1 to window_count. bool is refused even though it is an
            // int.
            if (!PyLong_Check(key.ptr()) || PyBool_Check(key.ptr())) refuse(accepts);
            const long k = key.cast<long>();
            if (k < 1 || k > window_count) refuse(accepts);
            set(k, triple);
        }
    } else if (py::isinstance<py::sequence>(value) && !py::isinstance<py::str>(value)) {
        const py::sequence all = py::reinterpret_borrow<py::sequence>(value);
        // A list longer than window_count is refused. A shorter one sets windows 1, 2, ... in
        // order and leaves the rest as they were.
        if (py::len(all) > window_count) refuse(accepts);
        for (std::size_t i = 0; i < py::len(all); ++i) set(static_cast<long>(i) + 1, all[i]);
    } else {
        refuse(accepts);
    }
}

py::tuple windows_of(const Scenario& scenario) {
    // Each window becomes a (redct, t_srt, t_stp) tuple, window 1 first.
    py::tuple all(window_count);
    for (int k = 0; k < window_count; ++k) {
        const InterventionWindow& w = scenario.params.windows[k];
        all[k] = py::make_tuple(w.redct, w.t_srt, w.t_stp);
    }
    return all;
}

void set_any(Scenario& scenario, const std::string& name, py::handle value) {
    // Anything that is not mode, distribution or windows is passed to set_number, which refuses
    // unknown keys.
    if (name == "mode") {
        set_mode(scenario, value);
    } else if (name == "distribution") {
        set_distribution(scenario, value);
    } else if (name == "windows") {
        set_windows(scenario, value);
    } else {
        set_number(scenario, name, value);
    }
}

void check(const Scenario& scenario) {
    // check_scenario's error comes first. refuse_values then refuses single values, with a message
    // such as "key value: why".
    if (auto error = analysis::check_scenario(scenario)) refuse(*error);
    // A value that can only make a run fail is refused, as kiv-run refuses it.
    if (const auto refused = analysis::refuse_values(scenario)) {
        refuse(refused->key + " " + shortest(refused->value) + ": " + refused->why);
    }
}

Scenario scenario_with(py::handle base, const py::dict& overrides) {
    Scenario scenario;
    if (!base.is_none()) {
        if (!py::isinstance<Scenario>(base)) refuse("scenario must be a kiv.Scenario or None");
        // The base is copied, so its own settings are never changed.
        scenario = base.cast<const Scenario&>();
    }
    // Overrides are applied in dict order, and the check comes only after all of them. A
    // combination that is valid only once complete is therefore not refused halfway.
    for (auto [key, value] : overrides) set_any(scenario, key.cast<std::string>(), value);
    check(scenario);
    return scenario;
}

}  // namespace kiv::python
