// A scenario of the command-line front end: the model's parameters as options and TOML files
// name them, the mode of the run, and the normalisations the dialogs apply.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/batch.h"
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

// The same run as a job of run_batch: the parameters and mode go into `state`, the run
// reports to `sink` (when given), and `tag` comes back with it.
BatchJob scenario_job(const Scenario& scenario, ModelState& state, RunSink* sink = nullptr,
                      std::uint64_t tag = 0);

// Reads a TOML scenario over `scenario` from the file at `path` ("-" is standard input; a FIFO
// or a process substitution is read as it comes): the keys it names replace the values, the
// others stay. An error text naming the file and the culprit (quoting at most 80 characters of
// it) when the file cannot be read, is not TOML, or holds an unknown key or a value of the
// wrong kind.
std::optional<std::string> read_scenario_file(const std::string& path, Scenario& scenario);

// What the TOML parser must not be given: a character outside ASCII outside a string or comment,
// or keys and values nested more than 16 levels deep (the parser's stack grows with them).
// ":LINE: what" of the first such thing, or nothing.
std::optional<std::string> check_toml_shape(std::string_view text);

// The same for a scenario's text; `source` names it in messages.
std::optional<std::string> read_scenario_text(const std::string& text, const std::string& source,
                                              Scenario& scenario);

// Writes the scenario as a TOML file that read_scenario_file reads back to the same values.
void write_scenario(const Scenario& scenario, std::ostream& out);

}  // namespace kiv::analysis

namespace kiv::analysis {

// The texts that refuse a setting, as scenario files and the Python module word them: an
// unknown key (`accepted` lists what is accepted), a value that is not a number or not finite,
// and a mode or distribution that does not exist.
std::string unknown_key_text(std::string_view name, std::string_view accepted);
std::string not_a_number_text(std::string_view name);
std::string not_finite_text(std::string_view name, double value);
std::string no_mode_text(std::string_view name);
std::string no_distribution_text(std::string_view name);

// A value that can only make a run fail, or that the dialogs refuse: `key` names the setting or
// the window field ("window.2.redct"), `why` says what is accepted, with an example.
struct SettingRefusal {
    std::string key;
    double value = 0.0;
    std::string why;
};

// Why a run cannot use `value` for the setting or window field `key` ("reduction", "redct");
// nothing when it can. The dialogs' rules: fractions from 0 to 1, a mean above 0, counts,
// rates and lengths not below 0; and a gamma0 so far below 0 that the survival factors
// overflow.
std::optional<std::string> setting_refusal(std::string_view key, double value);

// The first value of `scenario` that setting_refusal refuses, settings first, then the
// windows; nothing when every value is usable.
std::optional<SettingRefusal> refuse_values(const Scenario& scenario);

// What normalise() changes in `scenario`, one line each, each starting with the key of the
// setting or window it is about ("T_max 20000 is above 10000 days; running 10000").
struct NormalisationNote {
    std::string key;  // "T_max", "I_init", "window.2"
    std::string text;
};
std::vector<NormalisationNote> normalisation_notes(const Scenario& scenario);

}  // namespace kiv::analysis
