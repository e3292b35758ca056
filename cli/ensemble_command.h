// kiv-run ensemble: many runs of one or more scenarios over draws of uncertain parameters,
// written as quantile bands (CSV, JSON, a ribbon chart) or as a partial summary of a shard;
// kiv-run merge: partial summaries combined into the bands of the whole ensemble.
#pragma once

#include <string>
#include <vector>

#include "analysis/scenario.h"

namespace CLI {
class App;
}

namespace kiv::cli {

// The ensemble's own options; the model's options and the outputs shared with a run are given
// as for a run and arrive in EnsembleOutputs.
struct EnsembleRequest {
    std::vector<std::string> vary;
    std::string runs = "1000";
    std::string seed = "1";
    std::string sampling = "lhs";
    std::string quantiles = "5,25,50,75,95";
    std::vector<std::string> scenarios;  // FILE or NAME=FILE
    std::string compare;
    std::string partial;
    std::string json;
    std::string figures_csv;
    std::vector<std::string> partials;  // merge's inputs
};

// What kiv-run's shared options say.
struct EnsembleOutputs {
    std::string csv, png, svg, pdf, summary, size, shard;
    std::string scenario_file;  // the base scenario file, read: no output may replace it
    int threads = 1;
    bool run_only_options = false;  // --log, --sweep or --save-scenario was given
};

struct EnsembleCommands {
    CLI::App* ensemble = nullptr;
    CLI::App* merge = nullptr;
};

// Adds the `ensemble` and `merge` subcommands and their options to kiv-run.
EnsembleCommands add_ensemble_commands(CLI::App& app, EnsembleRequest& request);

// Runs the parsed subcommand over `base` (the scenario the model's options describe). Exit codes
// as kiv-run's: 0 done, 1 a run or an output failed, 2 the command line or an input is wrong
// (nothing written). `program` is argv[0], for Qt when a chart is drawn.
int run_ensemble_command(const EnsembleCommands& commands, const EnsembleRequest& request,
                         const analysis::Scenario& base, const EnsembleOutputs& outputs,
                         char* program);

}  // namespace kiv::cli
