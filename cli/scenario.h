// A scenario of the command-line front end: the model's parameters as options and TOML files
// name them, the mode of the run, and the normalisations the dialogs apply.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/model_state.h"

namespace kiv::cli {

struct Scenario {
    ModelParameters params;
    double T_max = 200.0;  // as given; normalise() turns it into n_steps
    InterventionMode mode = InterventionMode::None;
};

// A numeric setting that options, scenario files and sweeps name. `unit` is for --help.
struct Setting {
    const char* name;
    const char* description;
    const char* unit;
};

// Every numeric setting, in the order --help and scenario files list them: R_0, mean, sd,
// gamma0, T_max, I_init, R_init, reduction, on-threshold, off-threshold, xmin, xmax, ymin, ymax.
const std::vector<Setting>& numeric_settings();

// The value of a numeric setting in a scenario (T_max as given), or nothing for an unknown name.
std::optional<double> get_setting(const Scenario& scenario, std::string_view name);
// Sets a numeric setting; false for an unknown name.
bool set_setting(Scenario& scenario, std::string_view name, double value);

// A whole text as a number (as from_chars reads it: no blanks, no trailing characters).
std::optional<double> parse_number(std::string_view text);

// Names of the distributions and modes, as options and files spell them.
inline constexpr const char* distribution_names[] = {"weibull", "gamma", "lognormal", "exponential",
                                                     "seir"};
inline constexpr const char* mode_names[] = {"none", "onetime", "intermittent"};

std::optional<DistributionKind> parse_distribution(std::string_view name);
std::optional<InterventionMode> parse_mode(std::string_view name);
const char* distribution_name(DistributionKind kind);
const char* mode_name(InterventionMode mode);

// "K=REDCT,FROM,TO" for K = 1..5 into window K; an error text naming the culprit otherwise.
std::optional<std::string> set_window(Scenario& scenario, std::string_view text);

// What the dialogs do before a run of this mode: the main-parameter normalisation (S(0) from
// I(0) and R(0) with its clamps; T_max to whole days and steps, at most 40000), the ordering
// of the one-time windows, and, for an intermittent run, the adjustment of window 1. The same
// code as the dialogs'. Afterwards T_max is n_steps × dt.
void normalise(Scenario& scenario);

// Reads a TOML scenario file over `scenario`: the keys it names replace the values, the others
// stay. An error text naming the file and the culprit when the file cannot be read or holds an
// unknown key or a value of the wrong kind.
std::optional<std::string> read_scenario_file(const std::string& path, Scenario& scenario);

// Writes the scenario as a TOML file that read_scenario_file reads back to the same values.
void write_scenario(const Scenario& scenario, std::ostream& out);

}  // namespace kiv::cli
