// kiv-run's lab: `kiv-run rt` estimates R(t) from daily cases (or from a KiV run), `kiv-run
// fit` fits KiV to daily cases. Both write their outputs as every kiv-run output is written.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "analysis/scenario.h"

namespace CLI {
class App;
}

namespace kiv::cli {

using analysis::Scenario;

// What the lab's commands are asked for, beside the model's options (the scenario).
struct LabRequest {
    std::string cases;  // CSV of daily counts
    std::string day0;   // the date of model day 0 for dated cases; empty: their first date
    // One-time windows given with a date as a start or stop ("1=0.8,2026-03-01,2026-04-15"):
    // set once the cases' day 0 is known.
    std::vector<std::string> dated_windows;
    bool from_run = false;
    std::optional<std::uint64_t> noise_seed;
    std::string si_file;
    std::string si_distribution;  // empty: the scenario's interval
    std::optional<double> si_mean;
    std::optional<double> si_sd;
    int window_days = 7;
    // rt's further options, as given (numbers read when the command runs).
    std::vector<std::string> spans;  // --span FROM,TO
    std::string spans_file;          // --spans FILE
    std::string span_step, prior_mean, prior_sd, quantiles, si_uncertain, si_draws, seed;
    std::string column;  // --column NAME
    bool fill_missing = false;
    std::string days_per_count;
    // The delay from infection to report (rt and fit).
    std::string delay_distribution, delay_mean, delay_sd, delay_file;
    int threads = 1;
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
    bool quiet = false;         // no notes on standard error
};

// Declares the options of rt and fit beyond the model's, the cases and the serial interval:
// spans, the prior, quantiles, the uncertain interval, the case file's columns and gaps,
// aggregated counts and the reporting delay; their values land in `lab`.
void add_lab_options(CLI::App& rt, CLI::App& fit, LabRequest& lab);

// Whether a window's text K=REDCT,FROM,TO gives a date as its start or stop.
bool window_has_date(const std::string& text);

// Exit codes as kiv-run's: 0 done, 1 a run or an output failed, 2 the input is wrong. Messages
// go to standard error, one line each.
int run_rt(const LabRequest& request, const Scenario& scenario);
int run_fit(const LabRequest& request, const Scenario& scenario);

}  // namespace kiv::cli
