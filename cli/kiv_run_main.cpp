// kiv-run: the KiV model from the command line, for scripted scenarios, sweeps, tables and
// figures. Exit codes: 0 done, 1 a run or an output failed (nothing written), 2 the command
// line or the scenario file is wrong (nothing written).
#include <unistd.h>

#include <QGuiApplication>

#include <CLI/CLI.hpp>

#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "cli/exports.h"
#include "cli/output_file.h"
#include "cli/scenario.h"
#include "cli/summary.h"
#include "cli/sweep.h"
#include "engine/simulation.h"
#include "ui/chart_painter.h"

namespace {

using namespace kiv;
using namespace kiv::cli;

constexpr int exit_failed = 1;
constexpr int exit_usage = 2;

int fail(int code, const std::string& message) {
    std::fprintf(stderr, "kiv-run: %s\n", message.c_str());
    return code;
}

// What the command line asks for.
struct Request {
    std::map<std::string, double> numbers;
    std::string distribution;
    std::string mode;
    std::vector<std::string> windows;
    std::string scenario_file;
    std::string save_scenario;
    std::string log, csv, png, svg, pdf, summary;
    std::string summary_format = "text";
    std::string size = "1200x700";
    std::vector<std::string> sweeps;
    std::string sweep_csv = "-";
    int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
};

// A progress bar on standard error, redrawn in place.
void show_progress(std::size_t done, std::size_t total) {
    constexpr int width = 40;
    const int filled = static_cast<int>(width * done / std::max<std::size_t>(total, 1));
    std::fprintf(stderr, "\r[%.*s%*s] %zu/%zu runs", filled,
                 "========================================", width - filled, "", done, total);
    if (done == total) std::fputc('\n', stderr);
    std::fflush(stderr);
}

int run_sweeps(const Request& request, const Scenario& base) {
    std::vector<SweepAxis> axes;
    for (const std::string& text : request.sweeps) {
        SweepAxis axis;
        if (auto error = parse_sweep(text, axis)) return fail(exit_usage, *error);
        axes.push_back(axis);
    }
    std::size_t total = 1;
    for (const SweepAxis& axis : axes) total *= axis.values().size();

    std::string error;
    auto out = OutputFile::create(request.sweep_csv, error);
    if (!out) return fail(exit_failed, error);
    std::unique_ptr<OutputFile> saved;
    if (!request.save_scenario.empty()) {
        saved = OutputFile::create(request.save_scenario, error);
        if (!saved) return fail(exit_failed, error);
    }

    const bool show_bar = isatty(fileno(stderr)) != 0 && total >= 200;
    const std::vector<SweepRow> rows =
        run_sweep(base, axes, request.threads, show_bar ? show_progress : nullptr);
    write_sweep_csv(out->stream(), axes, rows);
    if (saved) {
        std::ostringstream text;
        write_scenario(base, text);
        std::fputs(text.str().c_str(), saved->stream());
        if (!saved->commit(error)) return fail(exit_failed, error);
    }
    if (!out->commit(error)) return fail(exit_failed, error);

    std::size_t failed = 0;
    for (const SweepRow& row : rows) failed += row.result != RunResult::Complete;
    if (failed > 0) {
        std::fprintf(stderr, "kiv-run: %zu of %zu runs could not be made (see the result column)\n",
                     failed, rows.size());
    }
    return 0;
}

int run_single(const Request& request, Scenario scenario) {
    int width = 0, height = 0;
    char x = 0, extra = 0;
    if (std::sscanf(request.size.c_str(), "%d%c%d%c", &width, &x, &height, &extra) != 3 ||
        x != 'x' || width < 16 || height < 16 || width > 20000 || height > 20000) {
        return fail(exit_usage,
                    "--size " + request.size + ": expected WIDTHxHEIGHT, 16 to 20000 each");
    }
    normalise(scenario);

    // Every output is created first (so that an unwritable one stops us before the run) and
    // moved into place only when everything has succeeded.
    std::string error;
    std::vector<std::unique_ptr<OutputFile>> outputs;
    auto open = [&](const std::string& path) -> OutputFile* {
        if (path.empty() || !error.empty()) return nullptr;  // not asked for, or already failed
        auto file = OutputFile::create(path, error);
        if (!file) return nullptr;
        outputs.push_back(std::move(file));
        return outputs.back().get();
    };
    const bool any_output = !request.log.empty() || !request.csv.empty() || !request.png.empty() ||
                            !request.svg.empty() || !request.pdf.empty() ||
                            !request.summary.empty() || !request.save_scenario.empty();
    const std::string summary_path = any_output ? request.summary : "-";
    OutputFile* log = open(request.log);
    OutputFile* csv = open(request.csv);
    OutputFile* png = open(request.png);
    OutputFile* svg = open(request.svg);
    OutputFile* pdf = open(request.pdf);
    OutputFile* summary = open(summary_path);
    OutputFile* saved = open(request.save_scenario);
    if (!error.empty()) return fail(exit_failed, error);

    auto state = std::make_unique<ModelState>();
    init_curve_colours(*state);
    state->params = scenario.params;
    state->params.intervention_mode = scenario.mode;
    RunResult result;
    if (log != nullptr) {
        RunLog run_log = run_log_to_stream(log->stream());
        result = run_simulation(*state, scenario.mode, &run_log);
    } else {
        result = run_simulation(*state, scenario.mode, nullptr);
    }
    if (result != RunResult::Complete) {
        return fail(exit_failed,
                    std::string("the run could not be made: ") + run_result_text(result));
    }

    if (csv != nullptr) write_results_csv(csv->stream(), *state);
    const std::pair<OutputFile*, ChartFormat> charts[] = {
        {png, ChartFormat::Png}, {svg, ChartFormat::Svg}, {pdf, ChartFormat::Pdf}};
    for (const auto& [file, format] : charts) {
        if (file == nullptr) continue;
        file->close_stream();
        if (!write_chart(*state, format, file->temp_path(), width, height)) {
            return fail(exit_failed, "cannot write " + file->path());
        }
    }
    if (summary != nullptr) {
        const RunSummary figures = summarise(*state, scenario.mode);
        const std::string text = request.summary_format == "json"
                                     ? summary_json(figures, *state, scenario.mode)
                                     : summary_text(figures);
        std::fputs(text.c_str(), summary->stream());
    }
    if (saved != nullptr) {
        std::ostringstream text;
        write_scenario(scenario, text);
        std::fputs(text.str().c_str(), saved->stream());
    }
    for (auto& file : outputs) {
        if (!file->commit(error)) return fail(exit_failed, error);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "kiv-run: runs the KiV epidemic model (an age-of-infection SIR model of 100,000\n"
        "persons) from the command line. Parameters start from KiV's defaults, are read\n"
        "from a scenario file and then from the options, and are normalised as KiV's\n"
        "dialogs normalise them. With no output option, a summary goes to standard output.",
        "kiv-run"};
    app.set_version_flag("--version", "kiv-run 1.0.0");
    app.get_formatter()->column_width(38);

    Request request;
    const Scenario defaults;
    std::map<std::string, CLI::Option*> number_options;
    for (const Setting& s : numeric_settings()) {
        std::string description = s.description;
        if (*s.unit != '\0') description += std::string(" (") + s.unit + ")";
        number_options[s.name] =
            app.add_option(std::string("--") + s.name, request.numbers[s.name], description)
                ->default_str(number_text(*get_setting(defaults, s.name)))
                ->type_name("NUMBER")
                ->group("Model");
    }
    std::vector<std::string> distributions(std::begin(distribution_names),
                                           std::end(distribution_names));
    std::vector<std::string> modes(std::begin(mode_names), std::end(mode_names));
    auto* distribution =
        app.add_option("--distribution", request.distribution, "interval distribution")
            ->check(CLI::IsMember(distributions))
            ->default_str("weibull")
            ->group("Model");
    auto* mode = app.add_option("--mode", request.mode, "intervention of the run")
                     ->check(CLI::IsMember(modes))
                     ->default_str("none")
                     ->group("Model");
    app.add_option("--window", request.windows,
                   "one-time window K (1..5): fraction removed, start and stop day; "
                   "defaults 1=0.8,10,70 and K=0,70,70")
        ->type_name("K=REDCT,FROM,TO")
        ->group("Model");
    // Options that name a file.
    const struct {
        const char* name;
        std::string* file;
        const char* description;
        const char* group;
    } file_options[] = {
        {"--scenario", &request.scenario_file,
         "read parameters from a TOML scenario file; options override it", "Scenario"},
        {"--save-scenario", &request.save_scenario,
         "write the normalised parameters as a scenario file that repeats this run", "Scenario"},
        {"--log", &request.log, "the run log in the temp.dat format (- for standard output)",
         "Output"},
        {"--csv", &request.csv, "the results table: time, S, I, R, daily infected", "Output"},
        {"--png", &request.png, "the chart as a PNG image", "Output"},
        {"--svg", &request.svg, "the chart as an SVG drawing", "Output"},
        {"--pdf", &request.pdf, "the chart as a one-page PDF", "Output"},
        {"--summary", &request.summary,
         "peak, final size, days under intervention (- for standard output)", "Output"},
    };
    for (const auto& o : file_options) {
        app.add_option(o.name, *o.file, o.description)->type_name("FILE")->group(o.group);
    }
    app.add_option("--size", request.size, "size of the chart files (pixels; points for PDF)")
        ->capture_default_str()
        ->type_name("WxH")
        ->group("Output");
    app.add_option("--summary-format", request.summary_format, "text or json")
        ->check(CLI::IsMember({"text", "json"}))
        ->capture_default_str()
        ->group("Output");
    app.add_option("--sweep", request.sweeps,
                   "run every combination of the ranges (repeatable) and write one summary row "
                   "per run; NAME is a model option without its dashes, the range is inclusive")
        ->type_name("NAME=FROM:TO:STEP")
        ->group("Sweep");
    app.add_option("--sweep-csv", request.sweep_csv,
                   "where the sweep's table goes (- for standard output)")
        ->capture_default_str()
        ->type_name("FILE")
        ->group("Sweep");
    app.add_option("--threads", request.threads,
                   "threads for a sweep (results do not depend on it)")
        ->capture_default_str()
        ->check(CLI::Range(1, 1024))
        ->group("Sweep");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::string message = e.what();
        for (char& c : message) c = c == '\n' ? ' ' : c;
        return fail(exit_usage, message);
    }

    Scenario scenario;
    if (!request.scenario_file.empty()) {
        if (auto error = read_scenario_file(request.scenario_file, scenario)) {
            return fail(exit_usage, *error);
        }
    }
    for (const auto& [name, option] : number_options) {
        if (option->count() > 0) set_setting(scenario, name, request.numbers[name]);
    }
    if (distribution->count() > 0)
        scenario.params.distribution = *parse_distribution(request.distribution);
    if (mode->count() > 0) scenario.mode = *parse_mode(request.mode);
    for (const std::string& text : request.windows) {
        if (auto error = set_window(scenario, text)) return fail(exit_usage, *error);
    }

    if (!request.sweeps.empty()) {
        for (const auto* single : {&request.log, &request.csv, &request.png, &request.svg,
                                   &request.pdf, &request.summary}) {
            if (!single->empty()) {
                return fail(exit_usage,
                            "--sweep writes one table of summaries; --log, --csv, --png, --svg, "
                            "--pdf and --summary are for a single run");
            }
        }
        return run_sweeps(request, scenario);
    }

    // Charts need Qt's painting; it runs offscreen, with no display. Qt's own warnings (about
    // the environment it finds) are not this program's messages; errors still show.
    std::unique_ptr<QGuiApplication> gui;
    if (!request.png.empty() || !request.svg.empty() || !request.pdf.empty()) {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
            if (type == QtCriticalMsg || type == QtFatalMsg) {
                std::fprintf(stderr, "kiv-run: %s\n", qPrintable(text));
            }
        });
        static int qt_argc = 1;
        static char* qt_argv[] = {argv[0], nullptr};
        gui = std::make_unique<QGuiApplication>(qt_argc, qt_argv);
    }
    return run_single(request, scenario);
}
