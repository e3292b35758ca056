// A scenario of the command-line front end: the model's parameters as options and TOML files
// name them, the mode of the run, and the normalisations the dialogs apply.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/simulation.h"
#include "model/model_state.h"
#include "model/parameters.h"

namespace kiv::analysis {

struct Scenario {
    ModelParameters params;
    double T_max = 200.0;  // as given; normalise() turns it into n_steps
    InterventionMode mode = InterventionMode::None;
};

// Every parameter that options, scenario files and sweeps set, in the order --help and
// scenario files list them (the settable rows of the parameter table).
const std::vector<const ParameterInfo*>& numeric_settings();

// The settings' names, as "R_0, mean, sd, ...", for messages that say what is accepted.
std::string setting_names();

// The settable parameter named `name` (or its older spelling); null for any other name.
const ParameterInfo* find_setting(std::string_view name);

// The value of a setting in a scenario (T_max as given), or nothing for an unknown name.
std::optional<double> get_setting(const Scenario& scenario, std::string_view name);
// Sets a setting; false for an unknown name.
bool set_setting(Scenario& scenario, std::string_view name, double value);

// Names of the modes, as options and files spell them.
inline constexpr const char* mode_names[] = {"none", "onetime", "intermittent"};

std::optional<InterventionMode> parse_mode(std::string_view name);
const char* mode_name(InterventionMode mode);

// "K=REDCT,FROM,TO" for K = 1..5 into window K; an error text naming the culprit otherwise.
std::optional<std::string> set_window(Scenario& scenario, std::string_view text);

// What no run can use, before any run: a value that is not a finite number (naming the setting
// or window field), or axis ranges that are empty or inverted (xmin ≥ xmax, ymin ≥ ymax). An
// error text naming the culprit and what it accepts; nothing when the scenario can be run.
std::optional<std::string> check_scenario(const Scenario& scenario);

// What the dialogs do before a run of this mode: the main-parameter normalisation (S(0) from
// I(0) and R(0) with its clamps; T_max to whole days and steps, at most 40000), the ordering
// of the one-time windows, and, for an intermittent run, the adjustment of window 1. The same
// code as the dialogs'. Afterwards T_max is n_steps × dt.
void normalise(Scenario& scenario);

// Runs a normalised scenario: its parameters and mode go into `state`, and the run reports to
// `sinks` as run_simulation does.
RunResult run_scenario(const Scenario& scenario, ModelState& state,
                       std::initializer_list<RunSink*> sinks = {});

// Reads a TOML scenario over `scenario` from the file at `path` ("-" is standard input; a FIFO
// or a process substitution is read as it comes): the keys it names replace the values, the
// others stay. An error text naming the file and the culprit (quoting at most 80 characters of
// it) when the file cannot be read, is not TOML, or holds an unknown key or a value of the
// wrong kind.
std::optional<std::string> read_scenario_file(const std::string& path, Scenario& scenario);

// The same for a scenario's text; `source` names it in messages.
std::optional<std::string> read_scenario_text(const std::string& text, const std::string& source,
                                              Scenario& scenario);

// Writes the scenario as a TOML file that read_scenario_file reads back to the same values.
void write_scenario(const Scenario& scenario, std::ostream& out);

}  // namespace kiv::analysis
