// kiv-run ensemble and kiv-run merge.
#include "cli/ensemble_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QGuiApplication>

#include <CLI/CLI.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>

#include "analysis/ensemble.h"
#include "analysis/input_text.h"
#include "cli/exit_status.h"
#include "cli/exports.h"
#include "cli/output_file.h"
#include "cli/progress.h"
#include "model/numbers.h"
#include "ui/band_chart.h"
#include "ui/chart_painter.h"

namespace kiv::cli {

using namespace kiv::analysis;

namespace {

// A whole number from `lowest` to `highest`; nothing otherwise.
std::optional<std::uint64_t> whole_number(const std::string& text, double lowest, double highest) {
    // parse_number gives a double, so a whole number is one whose truncation equals itself and
    // lies in range: "2.5" fails because its truncation, 2, differs from 2.5. Every caller here
    // passes a lowest of 0 or more, so the cast to an unsigned type never sees a negative value.
    const std::optional<double> v = parse_number(text);
    if (!v || *v != std::trunc(*v) || *v < lowest || *v > highest) return std::nullopt;
    return static_cast<std::uint64_t>(*v);
}

// --shard "K/N" with 1 ≤ K ≤ N; {1, 1} when empty.
std::optional<std::pair<std::uint64_t, std::uint64_t>> read_shard(const std::string& text) {
    // An empty --shard means the whole ensemble as its one and only slice.
    if (text.empty()) return std::pair<std::uint64_t, std::uint64_t>{1, 1};
    const std::size_t slash = text.find('/');
    if (slash == std::string::npos) return std::nullopt;
    // Both sides are read up to 1e9 and K may not exceed N: "3/8" gives {3, 8}, "9/8" and "3" (no
    // slash) give nothing.
    const auto k = whole_number(text.substr(0, slash), 1, 1e9);
    const auto n = whole_number(text.substr(slash + 1), 1, 1e9);
    if (!k || !n || *k > *n) return std::nullopt;
    return std::pair{*k, *n};
}

// --size "WIDTHxHEIGHT", each from 16 to 20000.
std::optional<std::pair<int, int>> read_size(const std::string& text) {
    // Only a lowercase 'x' splits the two sides, so "800x600" gives {800, 600} while "800X600" is
    // refused.
    const std::size_t x = text.find('x');
    if (x == std::string::npos) return std::nullopt;
    const auto w = whole_number(text.substr(0, x), 16, 20000);
    const auto h = whole_number(text.substr(x + 1), 16, 20000);
    if (!w || !h) return std::nullopt;
    return std::pair{static_cast<int>(*w), static_cast<int>(*h)};
}

// A scenario given as FILE or NAME=FILE: its name (NAME, or the file's name without its folder
// and extension) and its file.
struct ScenarioOption {
    std::string name;
    std::string file;
    bool named = false;  // NAME= was given
};

ScenarioOption scenario_option(const std::string& text) {
    // An '=' counts as NAME= only when it comes before any '/', so "dir/a=b.toml" is taken as a
    // path; find('/') returns npos when there is no slash, which is larger than any position of
    // '='.
    const std::size_t equals = text.find('=');
    if (equals != std::string::npos && text.find('/') > equals) {
        return {text.substr(0, equals), text.substr(equals + 1), true};
    }
    // Without NAME=, the name is what follows the last '/', with everything from the last dot
    // removed: "runs/lockdown.toml" gives "lockdown". The dot > 0 test keeps a name such as
    // ".hidden" whole.
    std::string name = text.substr(text.rfind('/') == std::string::npos ? 0 : text.rfind('/') + 1);
    if (const std::size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0) {
        name.resize(dot);
    }
    // `named` stays false here; read_scenarios uses it to suggest NAME=FILE when the derived name
    // is refused.
    return {name, text};
}

// The ribbon chart of the bands: one panel per scenario.
RibbonChart ribbon_chart(const EnsembleBands& bands) {
    RibbonChart chart;
    chart.y_caption = "persons";
    chart.x_caption = "days";
    const std::size_t n = bands.quantiles.size();
    // The median line is the quantile whose parts are half the denominator; if none is, it falls
    // back to the middle entry n / 2, and if several are, the last one found wins.
    std::size_t median = n / 2;
    for (std::size_t q = 0; q < n; ++q) {
        if (bands.quantiles[q].parts == quantile_denominator / 2) median = q;
    }
    // The light band spans the first and last quantiles, the dark band the second and
    // second-to-last when there are at least four: with five quantiles, light is 0–4 and dark 1–3;
    // with three, the dark band is the same as the light one.
    const std::size_t outer_low = 0, outer_high = n - 1;
    const std::size_t inner_low = n >= 4 ? 1 : 0, inner_high = n >= 4 ? n - 2 : n - 1;
    // Labels are indexed by series number k, alongside default_curve_colours, so their order must
    // match the order of s.series.
    const char* labels[] = {"S", "I", "R", "daily infected x10"};
    for (const ScenarioBands& s : bands.scenarios) {
        RibbonPanel panel;
        std::uint64_t failed = 0;
        // The failure count is summed over every failure reason.
        for (const auto& [reason, f] : s.failed) failed += f.runs;
        panel.header.push_back("KiV ensemble: " + s.name + ", " + std::to_string(s.complete) +
                               " runs" +
                               (failed > 0 ? " (" + std::to_string(failed) + " failed)" : "") +
                               ", seed " + std::to_string(bands.seed));
        panel.header.push_back(
            "light " + bands.quantiles[outer_low].label + "-" + bands.quantiles[outer_high].label +
            ", dark " + bands.quantiles[inner_low].label + "-" + bands.quantiles[inner_high].label +
            ", line " + bands.quantiles[median].label);
        // Each panel has one series per model curve, and each curve holds five lines per day taken
        // from that day's vector of quantile values.
        for (std::size_t k = 0; k < series_count; ++k) {
            RibbonSeries r;
            r.label = labels[k];
            r.colour = default_curve_colours[k];
            // The fourth series is multiplied by 10, both in its bands and in its median.
            const double factor = k == 3 ? 10.0 : 1.0;  // as the window draws daily infections
            // Days run from 0 through s.days inclusive, so each line has s.days + 1 points.
            for (int day = 0; day <= s.days; ++day) {
                const std::vector<double>& v = s.series[k][static_cast<std::size_t>(day)];
                r.x.push_back(day);
                r.outer_low.push_back(factor * v[outer_low]);
                r.inner_low.push_back(factor * v[inner_low]);
                r.median.push_back(factor * v[median]);
                r.inner_high.push_back(factor * v[inner_high]);
                r.outer_high.push_back(factor * v[outer_high]);
            }
            panel.series.push_back(std::move(r));
        }
        chart.panels.push_back(std::move(panel));
    }
    return chart;
}

// A file the command reads, which no output may replace, and the option that names it.
struct Input {
    // The option's name is kept so that a refused output can name the option that made the file an
    // input.
    std::string option;
    std::string path;
};

// The outputs of the bands, each null when not asked for.
struct BandOutputs {
    // Each pointer refers to an output owned by the Outputs it was declared in, and is only used
    // while that object lives.
    Output* partial = nullptr;
    Output* csv = nullptr;
    Output* figures_csv = nullptr;
    Output* json = nullptr;
    Output* png = nullptr;
    Output* svg = nullptr;
    Output* pdf = nullptr;
    Output* summary = nullptr;
};

// Declares every output asked for (the partial's when `partial`; the summary on standard
// output when nothing else is asked for). False, with `error` set, when one cannot be.
bool declare_outputs(Outputs& outputs, BandOutputs& out, const EnsembleRequest& request,
                     const EnsembleOutputs& options, bool partial, const std::vector<Input>& inputs,
                     OutputError& error) {
    // When no output at all is asked for, the summary goes to standard output ("-"). Writing a
    // partial counts as an output, so a shard's run writes only what is named.
    const bool any_output = !options.csv.empty() || !options.png.empty() || !options.svg.empty() ||
                            !options.pdf.empty() || !options.summary.empty() ||
                            !request.json.empty() || !request.figures_csv.empty() || partial;
    // One row per output, each holding the option, its path and a pointer to the member it fills,
    // lets a single loop declare them all; an empty path means the output was not asked for.
    const struct {
        const char* option;
        std::string path;
        Output* BandOutputs::*member;
    } wanted[] = {{"--partial", partial ? request.partial : "", &BandOutputs::partial},
                  {"--csv", options.csv, &BandOutputs::csv},
                  {"--figures-csv", request.figures_csv, &BandOutputs::figures_csv},
                  {"--json", request.json, &BandOutputs::json},
                  {"--png", options.png, &BandOutputs::png},
                  {"--svg", options.svg, &BandOutputs::svg},
                  {"--pdf", options.pdf, &BandOutputs::pdf},
                  {"--summary", any_output ? options.summary : "-", &BandOutputs::summary}};
    // Inputs are declared before any output, so that Outputs knows which files no output may
    // replace.
    for (const Input& input : inputs) outputs.reads(input.option, input.path);
    for (const auto& w : wanted) {
        if (w.path.empty()) continue;
        // Declaration stops at the first output that cannot be added; the outputs declared before
        // it stay in `outputs`, and `error` describes the one that failed.
        out.*w.member = outputs.add(w.option, w.path, error);
        if (out.*w.member == nullptr) return false;
    }
    return true;
}

// Draws the ribbon chart, a panel of `size` per scenario, into the chart outputs asked for.
// An exit code when one cannot be written.
std::optional<int> write_charts(const EnsembleBands& bands, const BandOutputs& out,
                                std::pair<int, int> size, char* program) {
    // The formats go in a fixed order: PNG, then SVG, then PDF.
    const std::pair<Output*, ChartFormat> charts[] = {
        {out.png, ChartFormat::Png}, {out.svg, ChartFormat::Svg}, {out.pdf, ChartFormat::Pdf}};
    // Returning before any Qt setup means a run that asks only for text outputs never creates a
    // GUI application.
    if (out.png == nullptr && out.svg == nullptr && out.pdf == nullptr) return std::nullopt;
    // The offscreen platform lets Qt draw without a display, but a QT_QPA_PLATFORM the user has
    // set is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Only critical and fatal Qt messages reach standard error, prefixed like the program's own;
    // all other Qt messages are dropped.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
        if (type == QtCriticalMsg || type == QtFatalMsg) {
            std::fprintf(stderr, "kiv-run: %s\n", qPrintable(text));
        }
    });
    // These are static because QGuiApplication requires its argc and argv to stay valid for as
    // long as it exists.
    static int qt_argc = 1;
    static char* qt_argv[] = {program, nullptr};
    QGuiApplication gui(qt_argc, qt_argv);
    const RibbonChart chart = ribbon_chart(bands);
    // The picture stacks one panel of the given height per scenario, capped at 20000: 3 scenarios
    // of 600 give 1800, while 40 scenarios of 600 would give 24000 and are cut to 20000.
    const int height = std::min<int>(20000, size.second * static_cast<int>(chart.panels.size()));
    for (const auto& [file, format] : charts) {
        if (file == nullptr) continue;
        const auto failure = write_picture(format, file->stream(), size.first, height,
                                           [&chart](Canvas& canvas, const SurfaceRect& surface) {
                                               draw_ribbon_chart(canvas, chart, surface);
                                           });
        // The first format that fails ends the whole call with exit_failed, and later formats are
        // not tried.
        if (failure) {
            return fail(exit_failed, "cannot write " + excerpt(file->path()) + ": " + *failure);
        }
    }
    return std::nullopt;
}

// Notes on standard error once the outputs are written: runs that could not be made, and bands
// of part of the runs (a shard's partial holds part of them by design).
void note_missing_runs(const EnsembleBands& bands, bool partial) {
    for (const ScenarioBands& s : bands.scenarios) {
        std::uint64_t failed = 0;
        for (const auto& [reason, f] : s.failed) failed += f.runs;
        if (failed > 0) {
            std::fprintf(stderr,
                         "kiv-run: %llu runs of scenario %s could not be made (see the "
                         "summary's failures)\n",
                         static_cast<unsigned long long>(failed), s.name.c_str());
        }
    }
    // A shard's partial covers part of the runs by design, so this note is left out when a partial
    // is being written.
    if (bands.runs_covered < bands.runs && !partial) {
        std::fprintf(stderr, "kiv-run: the bands are of %llu of the ensemble's %llu runs\n",
                     static_cast<unsigned long long>(bands.runs_covered),
                     static_cast<unsigned long long>(bands.runs));
    }
}

// Writes the bands to every output asked for and commits them.
int write_bands(const EnsembleBands& bands, const EnsembleRequest& request,
                const EnsembleOutputs& options, const std::string* partial_text,
                const std::vector<Input>& inputs, char* program) {
    // --size is checked before any output is declared, so a bad size fails before any file is
    // touched.
    const auto size = read_size(options.size);
    if (!size) {
        return fail(exit_usage, "--size " + excerpt(options.size) +
                                    ": expected WIDTHxHEIGHT, whole numbers from 16 to 20000 "
                                    "(the size of each scenario's panel)");
    }
    OutputError error;
    Outputs outputs;
    BandOutputs out;
    if (!declare_outputs(outputs, out, request, options, partial_text != nullptr, inputs, error)) {
        return fail(error);
    }
    auto put = [](Output* file, const std::string& text) {
        if (file != nullptr) std::fwrite(text.data(), 1, text.size(), file->stream());
    };
    // Text outputs are written in a fixed order: partial, bands CSV, figures CSV, JSON, summary;
    // put skips any that was not asked for.
    if (partial_text != nullptr) put(out.partial, *partial_text);
    put(out.csv, bands_csv(bands));
    put(out.figures_csv, figures_csv(bands));
    put(out.json, bands_json(bands));
    put(out.summary, bands_text(bands));
    // Charts are written before the commit, and a chart failure returns before it, so the outputs
    // are committed only when every one of them has been written.
    if (auto code = write_charts(bands, out, *size, program)) return *code;
    if (!outputs.commit(error)) return fail(error);
    // The notes on missing runs come only after a successful commit.
    note_missing_runs(bands, partial_text != nullptr);
    return 0;
}

// The scenarios of --scenario and --compare, read over `base`, and the files they come from.
// An exit code when one cannot be read or named.
std::optional<int> read_scenarios(const EnsembleRequest& request, const Scenario& base,
                                  EnsemblePlan& plan, std::vector<Input>& inputs) {
    // Each --scenario starts from `base` and its file is read over it; the name is checked before
    // the file is read.
    for (const std::string& text : request.scenarios) {
        const ScenarioOption option = scenario_option(text);
        if (auto error = check_scenario_name(option.name)) {
            return fail(exit_usage, "--scenario " + excerpt(text) + ": scenario name '" +
                                        excerpt(option.name) + "': " + *error +
                                        (option.named ? "" : "; name it as NAME=FILE"));
        }
        EnsembleScenario s{option.name, base};
        if (auto error = read_scenario_file(option.file, s.scenario)) {
            return fail(exit_usage, "--scenario " + *error);
        }
        inputs.push_back({"--scenario", option.file});
        plan.scenarios.push_back(std::move(s));
    }
    // The --compare text is read whole first, then parsed into any number of scenarios, which are
    // appended after those of --scenario.
    if (!request.compare.empty()) {
        std::string text;
        if (auto error = read_input_text(request.compare, text)) {
            return fail(exit_usage, "--compare " + excerpt(request.compare) + " " + *error);
        }
        if (auto error = read_compare_text(text, request.compare, base, plan.scenarios)) {
            return fail(exit_usage, "--compare " + *error);
        }
        inputs.push_back({"--compare", request.compare});
    }
    // With neither option given, the ensemble has one scenario, named "base", which is the model's
    // options unchanged.
    if (plan.scenarios.empty()) plan.scenarios.push_back({"base", base});
    return std::nullopt;
}

// The ensemble the options describe and the files it reads. An exit code when they describe
// none.
std::optional<int> read_plan(const EnsembleRequest& request, const Scenario& base,
                             const EnsembleOutputs& options, EnsemblePlan& plan,
                             std::vector<Input>& inputs) {
    // --runs counts the runs of each scenario, from 1 to max_ensemble_runs.
    const auto runs = whole_number(request.runs, 1, static_cast<double>(max_ensemble_runs));
    if (!runs) {
        return fail(exit_usage, "--runs " + excerpt(request.runs) +
                                    ": expected a whole number "
                                    "from 1 to " +
                                    std::to_string(max_ensemble_runs));
    }
    plan.runs = *runs;
    // The seed is read through a double, and every whole number up to 2^53 = 9007199254740992 can
    // be held exactly in a double, so the upper limit is 2^53.
    const auto seed = whole_number(request.seed, 0, 9007199254740992.0);
    if (!seed) {
        return fail(exit_usage,
                    "--seed " + excerpt(request.seed) + ": expected a whole number from 0 to 2^53");
    }
    plan.seed = *seed;
    // Any text other than "sobol" selects Latin hypercube sampling; the option's check limits the
    // text to "lhs" or "sobol".
    plan.sampling = request.sampling == "sobol" ? Sampling::Sobol : Sampling::LatinHypercube;
    if (!options.scenario_file.empty()) inputs.push_back({"--scenario", options.scenario_file});
    for (const std::string& text : request.vary) {
        VarySpec spec;
        if (auto error = parse_vary(text, spec)) return fail(exit_usage, "--vary " + *error);
        // A table draw names a file that the command reads; substr(4) removes the first four
        // characters, the length of the "csv:" prefix in the option's help.
        if (spec.kind == VaryKind::Table) inputs.push_back({"--vary", text.substr(4)});
        plan.vary.push_back(std::move(spec));
    }
    // Scenarios are read after the draws, and check_plan judges the finished plan as a whole,
    // last.
    if (auto code = read_scenarios(request, base, plan, inputs)) return code;
    if (auto error = check_plan(plan)) return fail(exit_usage, *error);
    return std::nullopt;
}

int run_ensemble(const EnsembleRequest& request, const Scenario& base,
                 const EnsembleOutputs& options, char* program) {
    // Quantiles are parsed before anything else, so a bad --quantiles fails before any file is
    // read.
    std::vector<Quantile> quantiles;
    if (auto error = parse_quantiles(request.quantiles, quantiles)) {
        return fail(exit_usage, "--quantiles " + *error);
    }
    EnsemblePlan plan;
    std::vector<Input> inputs;
    if (auto code = read_plan(request, base, options, plan, inputs)) return *code;
    const auto shard = read_shard(options.shard);
    if (!shard) {
        return fail(exit_usage, "--shard " + excerpt(options.shard) +
                                    ": expected K/N with whole numbers 1 ≤ K ≤ N (e.g. 3/8)");
    }
    // An empty --shard was already read as {1, 1}; a shard that is actually given must come with
    // --partial, because a slice alone gives bands of only part of the ensemble.
    if (!options.shard.empty() && request.partial.empty()) {
        return fail(exit_usage,
                    "--shard makes part of an ensemble; give --partial FILE for its "
                    "summary and combine the parts with kiv-run merge");
    }
    // Integer division splits the runs into slices: with 1000 runs and shard 3/8, first is 250 and
    // last is 375. Consecutive K share a bound, so the N slices together cover 0 to runs once
    // each.
    const std::uint64_t first = plan.runs * (shard->first - 1) / shard->second;
    const std::uint64_t last = plan.runs * shard->first / shard->second;

    // Progress is shown only when standard error is a terminal and the slice holds at least 200
    // runs.
    const bool show_progress = isatty(fileno(stderr)) != 0 && last - first >= 200;
    Progress progress;
    const EnsemblePartial partial = run_ensemble_range(
        plan, first, last, options.threads,
        show_progress ? std::function<void(std::uint64_t, std::uint64_t)>(std::ref(progress))
                      : nullptr);
    // The partial is turned into text only when --partial is given, but the bands are always
    // computed from it.
    const std::string partial_text = request.partial.empty() ? "" : serialise_partial(partial);
    // With --partial, the bands of these runs are written only where asked for.
    return write_bands(ensemble_bands(partial, quantiles), request, options,
                       request.partial.empty() ? nullptr : &partial_text, inputs, program);
}

int run_merge(const EnsembleRequest& request, const EnsembleOutputs& options, char* program) {
    std::vector<Quantile> quantiles;
    if (auto error = parse_quantiles(request.quantiles, quantiles)) {
        return fail(exit_usage, "--quantiles " + *error);
    }
    if (!options.shard.empty()) return fail(exit_usage, "--shard is for ensemble, not merge");
    EnsemblePartial merged;
    // The first partial becomes the merged result, and each later one is merged into it; an error
    // names the file that could not be merged.
    for (std::size_t i = 0; i < request.partials.size(); ++i) {
        const std::string& path = request.partials[i];
        // An empty file name is refused. "-" means standard input, and errors about it say
        // "(standard input)" instead of "-".
        if (path.empty()) return fail(exit_usage, "merge '': the file name is empty");
        const std::string source = path == "-" ? "(standard input)" : path;
        std::string text;
        if (auto error = read_input_text(path, text)) {
            return fail(exit_usage, excerpt(source) + " " + *error);
        }
        EnsemblePartial partial;
        if (auto error = parse_partial(text, source, partial)) return fail(exit_usage, *error);
        if (i == 0) {
            merged = std::move(partial);
        } else if (auto error = merged.merge(partial)) {
            return fail(exit_usage, excerpt(source) + ": " + *error);
        }
    }
    std::vector<Input> inputs;
    // The merged files and the scenario file are listed as inputs so that no output of the merge
    // may replace them.
    for (const std::string& path : request.partials) inputs.push_back({"merge", path});
    if (!options.scenario_file.empty()) inputs.push_back({"--scenario", options.scenario_file});
    return write_bands(ensemble_bands(merged, quantiles), request, options, nullptr, inputs,
                       program);
}

}  // namespace

// Both subcommands use fallthrough, so options unknown to the subcommand are passed on to the
// parent application.
EnsembleCommands add_ensemble_commands(CLI::App& app, EnsembleRequest& request) {
    EnsembleCommands commands;
    commands.ensemble =
        app.add_subcommand("ensemble",
                           "many runs over draws of uncertain parameters (--vary), of one or "
                           "more scenarios on the same draws; quantile bands per day (--csv), "
                           "of the summary figures and of the differences from the first "
                           "scenario (--summary, --figures-csv, --json) and a ribbon chart "
                           "(--png/--svg/--pdf, one panel per scenario of --size)")
            ->fallthrough();
    commands.merge =
        app.add_subcommand("merge",
                           "combine partial summaries of an ensemble's shards (--partial) into "
                           "the bands of the whole; outputs as for ensemble")
            ->fallthrough();
    CLI::App* e = commands.ensemble;
    e->add_option("--vary", request.vary,
                  "an uncertain parameter (repeatable): uniform:LO:HI, normal:MEAN:SD, "
                  "lognormal:MEDIAN:GSD or triangular:LO:MODE:HI, truncated to the "
                  "parameter's range; or csv:FILE of joint draws under a header of names")
        ->type_name("NAME=DIST");
    e->add_option("--runs", request.runs, "runs of each scenario")
        ->capture_default_str()
        ->type_name("N");
    e->add_option("--seed", request.seed, "run k's draw depends on the seed and k alone")
        ->capture_default_str()
        ->type_name("N");
    e->add_option("--sampling", request.sampling, "Latin hypercube or a Sobol sequence")
        ->check(CLI::IsMember({"lhs", "sobol"}))
        ->capture_default_str()
        ->type_name("NAME");
    e->add_option("--scenario", request.scenarios,
                  "a scenario file read over the model's options (repeatable; the first is "
                  "what the others are compared with); named by its file name or NAME=")
        ->type_name("[NAME=]FILE");
    e->add_option("--compare", request.compare,
                  "a TOML file of scenarios, one [NAME] table each, read over the model's "
                  "options")
        ->type_name("FILE");
    e->add_option("--partial", request.partial,
                  "write the runs' partial summary (with --shard K/N: of the K-th slice) for "
                  "kiv-run merge")
        ->type_name("FILE");
    // merge takes its partial files as a required positional list; only ensemble has --vary,
    // --runs, --seed, --sampling, --scenario, --compare and --partial.
    commands.merge->add_option("partials", request.partials, "partial summaries to combine")
        ->type_name("FILE")
        ->required();
    // --quantiles, --json and --figures-csv are added to both subcommands and write into the same
    // request fields.
    for (CLI::App* command : {commands.ensemble, commands.merge}) {
        command
            ->add_option("--quantiles", request.quantiles,
                         "percentages of the bands; the chart fills the outer two pairs")
            ->capture_default_str()
            ->type_name("LIST");
        command->add_option("--json", request.json, "the bands as JSON")->type_name("FILE");
        command
            ->add_option("--figures-csv", request.figures_csv,
                         "bands of the summary figures and of the differences")
            ->type_name("FILE");
    }
    return commands;
}

int run_ensemble_command(const EnsembleCommands& commands, const EnsembleRequest& request,
                         const Scenario& base, const EnsembleOutputs& outputs, char* program) {
    // The options that only a single run takes are refused before either subcommand does any work.
    if (outputs.run_only_options) {
        return fail(exit_usage,
                    "--log, --sweep and --save-scenario are not for ensemble and merge");
    }
    // merge is chosen only when its subcommand was parsed; every other case runs an ensemble.
    if (commands.merge->parsed()) return run_merge(request, outputs, program);
    return run_ensemble(request, base, outputs, program);
}

}  // namespace kiv::cli
