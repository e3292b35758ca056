// kiv-run's lab: `kiv-run rt` estimates R(t) from daily cases (or from a KiV run), `kiv-run
// fit` fits KiV to daily cases. Both write their outputs as every kiv-run output is written.
#pragma once

#include <optional>
#include <string>

#include "analysis/scenario.h"

namespace kiv::cli {

using analysis::Scenario;

// What the lab's commands are asked for, beside the model's options (the scenario).
struct LabRequest {
    std::string cases;  // CSV of daily counts
    bool from_run = false;
    std::optional<std::uint64_t> noise_seed;
    std::string si_file;
    std::string si_distribution;  // empty: the scenario's interval
    std::optional<double> si_mean;
    std::optional<double> si_sd;
    int window_days = 7;
    std::string fit;  // parameter list
    double population = 100000.0;
    std::optional<double> overdispersion;
    double reporting = 1.0;
    int starts = 8;
    // Outputs: a table, JSON, a chart, a text or JSON summary, the fitted scenario.
    std::string csv, json, png, svg, pdf, summary, save_scenario;
    std::string summary_format = "text";
    int width = 1200;
    int height = 700;
    std::string scenario_file;  // read, so no output may replace it
};

// Exit codes as kiv-run's: 0 done, 1 a run or an output failed, 2 the input is wrong. Messages
// go to standard error, one line each.
int run_rt(const LabRequest& request, const Scenario& scenario);
int run_fit(const LabRequest& request, const Scenario& scenario);

}  // namespace kiv::cli
