// Scenario files, the results table and R(t) for the window, on the analysis layer.
#include "platform/window_analysis.h"

#include <sstream>

#include "analysis/renewal.h"
#include "analysis/results_table.h"
#include "analysis/scenario.h"
#include "model/numbers.h"

namespace kiv {

// A file that cannot be read returns its own error text; every later refusal is prefixed with the
// file's path. Each early return leaves `params` as it was, because `params` is only assigned once
// every check has passed.
std::optional<std::string> read_window_scenario(const std::string& path, ModelParameters& params) {
    using namespace analysis;
    Scenario scenario;
    if (auto error = read_scenario_file(path, scenario)) return error;
    if (auto error = check_scenario(scenario)) return "scenario file " + path + ": " + *error;
    if (const std::optional<SettingRefusal> refused = refuse_values(scenario)) {
        return "scenario file " + path + ": " + refused->key + " = " + shortest(refused->value) +
               ": " + refused->why;
    }
    // Normalising comes only after all checks. The mode is copied into the parameters because the
    // scenario holds it apart from them.
    normalise(scenario);
    params = scenario.params;
    params.intervention_mode = scenario.mode;
    return std::nullopt;
}

std::string window_scenario_text(const ModelParameters& params) {
    analysis::Scenario scenario;
    scenario.params = params;
    scenario.T_max = t_max(params);
    // A negative intervention mode is written as None. The same mode goes into both the scenario
    // and its parameters, so the text agrees with itself.
    scenario.mode = static_cast<int>(params.intervention_mode) < 0 ? InterventionMode::None
                                                                   : params.intervention_mode;
    scenario.params.intervention_mode = scenario.mode;
    std::ostringstream text;
    analysis::write_scenario(scenario, text);
    return text.str();
}

std::string results_table_csv(const ModelState& state) {
    return analysis::results_csv(state);
}

std::optional<std::string> estimate_run_rt(const ModelState& state, RtCurves& curves) {
    using namespace analysis;
    const ModelParameters& p = state.params;
    SerialInterval interval;
    if (auto error = serial_interval_of(p.distribution, p.mean, p.sd, interval)) return error;
    const RtOptions options;
    // Cleared before the length check, so a run that is too short leaves no estimate. A serial
    // interval that cannot be made returns earlier and leaves `curves` unchanged.
    curves.estimate.clear();
    const std::vector<double> cases = daily_infections(state);
    // Windows of 7 days need at least 8 days of infections; with 7 or fewer the call refuses.
    if (static_cast<int>(cases.size()) < options.window_days + 1) {
        return "the run is too short for windows of " + std::to_string(options.window_days) +
               " days";
    }
    for (const RtWindow& w : estimate_rt_of_run(state, interval, options)) {
        // Each window gives one point at its end day, carrying w.mean, w.q025, w.q975 and
        // w.flagged.
        curves.estimate.push_back(
            {static_cast<double>(w.t_end), w.mean, w.q025, w.q975, w.flagged});
    }
    curves.estimate_text = "estimate: windows of " + std::to_string(options.window_days) +
                           " days, serial interval " + interval.description +
                           "; none where the infections say too little";
    return std::nullopt;
}

}  // namespace kiv
