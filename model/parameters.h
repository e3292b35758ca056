// The model's parameters as the user names them, each declared once: the dialogs bind their
// fields to these rows, kiv-run declares its options, reads and writes scenario files, names
// sweep axes and prints summaries from them.
#pragma once

#include <limits>
#include <string_view>

#include "model/model_state.h"

namespace kiv {

struct ParameterInfo {
    const char* key;           // options, scenario files, sweeps, JSON: "R_0", "on_threshold"
    const char* description;   // one line for --help
    const char* unit;          // "days", "persons per 100,000", or "" for a pure number
    const char* field_format;  // how a dialog field shows it
    // Where the model keeps it; null for T_max, which the model keeps as n_steps (the main
    // dialog and kiv-run hold a new T_max until the normalisation turns it into steps).
    double& (*field)(ModelParameters&);
    bool settable;  // false for S_init, which follows from I_init and R_init
    // The range in which a fit searches it.
    double lowest;
    double highest;
    // The name earlier releases gave it, still read as a second name; null for most.
    const char* former_key = nullptr;
};

inline constexpr double unbounded = std::numeric_limits<double>::infinity();

inline constexpr ParameterInfo parameter_table[] = {
    {"R_0", "basic reproduction number", "", "%6.3f",
     [](ModelParameters& p) -> double& { return p.R_0; }, true, 0.0, 30.0},
    {"mean", "mean of the interval distribution", "days", "%6.3f",
     [](ModelParameters& p) -> double& { return p.mean; }, true, 0.5, 40.0},
    {"sd", "standard deviation of the interval distribution", "days", "%6.3f",
     [](ModelParameters& p) -> double& { return p.sd; }, true, 0.1, 40.0},
    {"gamma0", "removal rate at every age of infection", "per day", "%8.6f",
     [](ModelParameters& p) -> double& { return p.gamma0; }, true, 0.0, 2.0},
    {"T_max", "length of the run, cut to whole days; at most 10000", "days", "%8.2f", nullptr, true,
     1.0, 10000.0},
    {"S_init", "susceptible persons at time 0 (follows from I_init and R_init)",
     "persons per 100,000", "%9.4f", [](ModelParameters& p) -> double& { return p.S_init; }, false,
     0.0, population},
    {"I_init", "infectious persons at time 0", "persons per 100,000", "%9.4f",
     [](ModelParameters& p) -> double& { return p.I_init; }, true, 1e-3, 1e4},
    {"R_init", "recovered persons at time 0", "persons per 100,000", "%9.4f",
     [](ModelParameters& p) -> double& { return p.R_init; }, true, 0.0, 9e4},
    {"reduction", "fraction of transmission the intermittent intervention removes", "", "%6.3f",
     [](ModelParameters& p) -> double& { return p.reduction; }, true, 0.0, 1.0},
    {"on_threshold", "infectious count I at or above which it switches on", "persons per 100,000",
     "%6.2f", [](ModelParameters& p) -> double& { return p.on_threshold; }, true, 0.0, population,
     "on-threshold"},
    {"off_threshold", "infectious count I at or below which it switches off", "persons per 100,000",
     "%6.2f", [](ModelParameters& p) -> double& { return p.off_threshold; }, true, 0.0, population,
     "off-threshold"},
    {"xmin", "left end of the chart's time axis", "days", "%12.5g",
     [](ModelParameters& p) -> double& { return p.scale.xmin; }, true, -unbounded, unbounded},
    {"xmax", "right end of the chart's time axis", "days", "%12.5g",
     [](ModelParameters& p) -> double& { return p.scale.xmax; }, true, -unbounded, unbounded},
    {"ymin", "bottom of the chart's person axis", "persons per 100,000", "%12.5g",
     [](ModelParameters& p) -> double& { return p.scale.ymin; }, true, -unbounded, unbounded},
    {"ymax", "top of the chart's person axis", "persons per 100,000", "%12.5g",
     [](ModelParameters& p) -> double& { return p.scale.ymax; }, true, -unbounded, unbounded},
};

// The row named `key`, or by its former name; null for any other name.
const ParameterInfo* find_parameter(std::string_view key);

// The parameter's value in `p` (T_max as n_steps × dt).
double parameter_value(const ModelParameters& p, const ParameterInfo& info);

// One field of a one-time window, as scenario files, --window and the window dialog name it.
struct WindowFieldInfo {
    const char* key;  // "redct", "from", "to"
    const char* field_format;
    double InterventionWindow::*field;
};

inline constexpr WindowFieldInfo window_fields[] = {
    {"redct", "%6.3f", &InterventionWindow::redct},
    {"from", "%6.2f", &InterventionWindow::t_srt},
    {"to", "%6.2f", &InterventionWindow::t_stp},
};

// The normalisations that a complete OK of a dialog applies, and kiv-run to its options.
//
// Main parameters: S_init = 100000 − I_init − R_init, clamped at 0 by taking from R_init and
// then I_init; n_steps = whole days of t_max ÷ dt, at most max_steps (no lower bound, so a
// negative T_max gives a negative step count; a count beyond 32 bits is clamped to it).
void normalise_main_parameters(ModelParameters& p, double t_max);
// One-time windows: t_srt1 ≥ 0 and t_srt1 ≤ t_stp1 ≤ t_srt2 ≤ t_stp2 ≤ … ≤ t_stp5.
void normalise_one_time_windows(ModelParameters& p);
// Intermittent intervention: window 1 of the one-time intervention starts at 0 or later, stops
// dt before its start when it does not stop after it, and stops at the end of the run at the
// latest.
void normalise_intermittent(ModelParameters& p);

}  // namespace kiv
