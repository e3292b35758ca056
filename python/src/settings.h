// A scenario's settings as Python gives them: keyword arguments and attributes named as the
// parameter table's keys, `mode`, `distribution` and `windows`, checked by the rules and with
// the texts of kiv-run and its scenario files. Every refusal is a ValueError naming the key and
// what it accepts.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "analysis/scenario.h"

namespace kiv::python {

namespace py = pybind11;
using analysis::Scenario;

// Sets the numeric setting `name` (a key of the parameter table, or its older spelling) from a
// Python number.
void set_number(Scenario& scenario, const std::string& name, py::handle value);

// mode: "none", "onetime" or "intermittent".
void set_mode(Scenario& scenario, py::handle value);
// distribution: "weibull", "gamma", "lognormal", "exponential" or "seir".
void set_distribution(Scenario& scenario, py::handle value);
// windows: a dict {K: (redct, from, to)} for K = 1..5, or a sequence of up to five triples
// (window 1 first); the windows not named keep their values.
void set_windows(Scenario& scenario, py::handle value);
// The five windows as a tuple of (redct, from, to) tuples.
py::tuple windows_of(const Scenario& scenario);

// Any of the above by name; a ValueError naming every accepted key for an unknown one.
void set_any(Scenario& scenario, const std::string& name, py::handle value);

// What no run can use (check_scenario): a ValueError with its text.
void check(const Scenario& scenario);

// `base` (a kiv.Scenario or None for the defaults) with the keyword settings applied, checked.
Scenario scenario_with(py::handle base, const py::dict& overrides);

// The keys a scenario takes, for messages: "R_0, mean, ..., ymax, mode, distribution and
// windows".
std::string accepted_keys();

}  // namespace kiv::python
