// kiv-run: the KiV model from the command line, for scripted scenarios, sweeps, tables and
// figures. Exit codes: 0 done, 1 a run or an output failed (nothing written), 2 the command
// line or an input file is wrong (nothing written), 128 + N after signal N (nothing left). A
// signal that arrives once the outputs are being put in place waits until they all are.
#include <unistd.h>

#include <QGuiApplication>

#include <CLI/CLI.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "analysis/input_text.h"
#include "analysis/scenario.h"
#include "analysis/summary.h"
#include "analysis/sweep.h"
#include "cli/ensemble_command.h"
#include "cli/exit_status.h"
#include "cli/exports.h"
#include "cli/lab.h"
#include "cli/output_file.h"
#include "engine/simulation.h"
#include "kiv/version.h"
#include "model/distribution_info.h"
#include "model/numbers.h"
#include "ui/chart_painter.h"

namespace {

using namespace kiv;
using namespace kiv::analysis;
using namespace kiv::cli;

// What the command line asks for.
struct Request {
    std::map<std::string, std::string> numbers;  // setting key → text as given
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
    std::string shard;
    int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
};

// A progress line on standard error, redrawn in place: runs done, rate and time left.
class Progress {
public:
    void operator()(std::uint64_t done, std::uint64_t total) {
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        const double rate = seconds > 0 ? done / seconds : 0.0;
        std::string line = "\r" + std::to_string(done) + "/" + std::to_string(total) + " runs";
        if (rate > 0) {
            line += format(", %.0f runs/s, %.0f s left  ", {rate, (total - done) / rate});
        }
        if (done == total) line += "\n";
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
    }

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// --shard "K/N": whole numbers 1 ≤ K ≤ N ≤ 10^9; empty for the whole sweep.
std::optional<Shard> read_shard(const std::string& text) {
    if (text.empty()) return Shard{};
    const std::size_t slash = text.find('/');
    if (slash == std::string::npos) return std::nullopt;
    const std::optional<double> k = parse_number(std::string_view(text).substr(0, slash));
    const std::optional<double> n = parse_number(std::string_view(text).substr(slash + 1));
    if (!k || !n || *k != std::trunc(*k) || *n != std::trunc(*n) || *n < 1 ||
        *n > static_cast<double>(max_sweep_runs) || *k < 1 || *k > *n) {
        return std::nullopt;
    }
    return Shard{static_cast<std::uint64_t>(*k), static_cast<std::uint64_t>(*n)};
}

int run_sweeps(const Request& request, Scenario base) {
    std::vector<SweepAxis> axes;
    for (const std::string& text : request.sweeps) {
        SweepAxis axis;
        if (auto error = SweepAxis::parse(text, axis)) return fail(exit_usage, "--sweep " + *error);
        axes.push_back(axis);
    }
    const std::optional<Shard> shard = read_shard(request.shard);
    if (!shard) {
        return fail(exit_usage, "--shard " + excerpt(request.shard) +
                                    ": expected K/N with whole numbers 1 ≤ K ≤ N (e.g. 3/8)");
    }
    SweepPlan plan;
    if (auto error = plan_sweep(std::move(axes), *shard, plan)) {
        return fail(exit_usage, "--sweep " + *error);
    }

    OutputError error;
    Outputs outputs;
    outputs.reads("--scenario", request.scenario_file, "--save-scenario");
    Output* table = outputs.add("--sweep-csv", request.sweep_csv, error, true);
    if (table == nullptr) return fail(error);
    Output* saved = nullptr;
    if (!request.save_scenario.empty()) {
        saved = outputs.add("--save-scenario", request.save_scenario, error);
        if (saved == nullptr) return fail(error);
    }

    // A table that cannot be written (a full disk, a reader that quit) stops the sweep; the
    // commit reports why.
    std::uint64_t failed = 0;
    std::atomic<bool> stop = false;
    auto take = [&](const SweepRow& row) {
        const std::string line = sweep_csv_row(row);
        std::fwrite(line.data(), 1, line.size(), table->stream());
        if (std::ferror(table->stream())) stop = true;
        failed += row.result != RunResult::Complete;
    };
    if (plan.writes_header) std::fputs(sweep_csv_header(plan).c_str(), table->stream());
    const bool show_progress = isatty(fileno(stderr)) != 0 && plan.last - plan.first >= 200;
    Progress progress;
    run_sweep(base, plan, request.threads, take,
              show_progress ? std::function<void(std::uint64_t, std::uint64_t)>(std::ref(progress))
                            : nullptr,
              &stop);
    if (saved != nullptr) {
        normalise(base);
        std::ostringstream text;
        write_scenario(base, text);
        std::fputs(text.str().c_str(), saved->stream());
    }
    if (!outputs.commit(error)) return fail(error);
    if (failed > 0) {
        std::fprintf(stderr,
                     "kiv-run: %llu of %llu runs could not be made (see the result column)\n",
                     static_cast<unsigned long long>(failed),
                     static_cast<unsigned long long>(plan.last - plan.first));
    }
    return 0;
}

// Charts need Qt's painting; it runs offscreen, with no display. Qt's own warnings (about the
// environment it finds) are not this program's messages; errors still show. Null when no chart
// is asked for.
std::unique_ptr<QGuiApplication> charts_need_qt(const Request& request, char* program) {
    if (request.png.empty() && request.svg.empty() && request.pdf.empty()) return nullptr;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
        if (type == QtCriticalMsg || type == QtFatalMsg) {
            std::fprintf(stderr, "kiv-run: %s\n", qPrintable(text));
        }
    });
    static int qt_argc = 1;
    static char* qt_argv[] = {program, nullptr};
    return std::make_unique<QGuiApplication>(qt_argc, qt_argv);
}

// The text of a numeric option as a finite number; an error text naming the option otherwise.
std::optional<std::string> read_number(const std::string& option, const std::string& text,
                                       double& value) {
    const std::optional<double> v = parse_number(text);
    if (!v) return option + " " + excerpt(text) + ": not a number; use a decimal point, e.g. 1.5";
    if (!std::isfinite(*v)) return option + " " + excerpt(text) + ": must be a finite number";
    value = *v;
    return std::nullopt;
}

// The lab's numeric options as given, read exactly as the model's.
struct LabNumbers {
    std::string si_mean, si_sd, population, overdispersion, reporting;

    std::optional<std::string> read(LabRequest& lab) const {
        auto number = [](const char* option, const std::string& text,
                         std::optional<double>& into) -> std::optional<std::string> {
            if (text.empty()) return std::nullopt;
            double value = 0.0;
            if (auto error = read_number(option, text, value)) return error;
            into = value;
            return std::nullopt;
        };
        std::optional<double> population_value, reporting_value;
        for (auto error :
             {number("--si-mean", si_mean, lab.si_mean), number("--si-sd", si_sd, lab.si_sd),
              number("--population", population, population_value),
              number("--overdispersion", overdispersion, lab.overdispersion),
              number("--reporting", reporting, reporting_value)}) {
            if (error) return error;
        }
        if (population_value) lab.population = *population_value;
        if (reporting_value) lab.reporting = *reporting_value;
        return std::nullopt;
    }
};

// --size "WIDTHxHEIGHT", each a whole number from 16 to 20000; an error text otherwise.
std::optional<std::string> read_size(const std::string& text, int& width, int& height) {
    const std::size_t x = text.find('x');
    auto whole = [&](std::string_view part) -> std::optional<int> {
        const std::optional<double> v = parse_number(part);
        if (!v || *v != std::trunc(*v) || *v < 16 || *v > 20000) return std::nullopt;
        return static_cast<int>(*v);
    };
    const std::optional<int> w =
        x == std::string::npos ? std::nullopt : whole(std::string_view(text).substr(0, x));
    const std::optional<int> h =
        x == std::string::npos ? std::nullopt : whole(std::string_view(text).substr(x + 1));
    if (!w || !h) {
        return "--size " + excerpt(text) +
               ": expected WIDTHxHEIGHT, whole numbers from 16 to 20000 (e.g. 1200x700)";
    }
    width = *w;
    height = *h;
    return std::nullopt;
}

int run_single(const Request& request, Scenario scenario) {
    int width = 0, height = 0;
    if (auto error = read_size(request.size, width, height)) return fail(exit_usage, *error);
    normalise(scenario);

    // Every output is declared first (so that a wrong or unwritable one stops us before the
    // run) and replaces its target only when everything has succeeded.
    const bool any_output = !request.log.empty() || !request.csv.empty() || !request.png.empty() ||
                            !request.svg.empty() || !request.pdf.empty() ||
                            !request.summary.empty() || !request.save_scenario.empty();
    struct Wanted {
        const char* option;
        const std::string* path;
        bool given;
        Output* output = nullptr;
    };
    const std::string default_summary = "-";
    Wanted wanted[] = {
        {"--log", &request.log, !request.log.empty()},
        {"--csv", &request.csv, !request.csv.empty()},
        {"--png", &request.png, !request.png.empty()},
        {"--svg", &request.svg, !request.svg.empty()},
        {"--pdf", &request.pdf, !request.pdf.empty()},
        {"--summary", any_output ? &request.summary : &default_summary,
         !request.summary.empty() || !any_output},
        {"--save-scenario", &request.save_scenario, !request.save_scenario.empty()},
    };
    OutputError error;
    Outputs outputs;
    outputs.reads("--scenario", request.scenario_file, "--save-scenario");
    for (Wanted& w : wanted) {
        if (!w.given) continue;
        w.output = outputs.add(w.option, *w.path, error);
        if (w.output == nullptr) return fail(error);
    }
    auto [log, csv, png, svg, pdf, summary, saved] =
        std::tuple{wanted[0].output, wanted[1].output, wanted[2].output, wanted[3].output,
                   wanted[4].output, wanted[5].output, wanted[6].output};

    auto state = std::make_unique<ModelState>();
    init_curve_colours(*state);
    SummarySink figures;
    RunLog run_log = run_log_to_stream(log != nullptr ? log->stream() : nullptr);
    RunLogSink log_sink(run_log);
    const RunResult result =
        run_scenario(scenario, *state, {log != nullptr ? &log_sink : nullptr, &figures});
    if (result != RunResult::Complete) {
        return fail(exit_failed, "the run could not be made: " +
                                     run_failure_reason(*state, scenario.mode, result));
    }

    if (csv != nullptr) write_results_csv(csv->stream(), *state);
    const std::pair<Output*, ChartFormat> charts[] = {
        {png, ChartFormat::Png}, {svg, ChartFormat::Svg}, {pdf, ChartFormat::Pdf}};
    for (const auto& [file, format] : charts) {
        if (file == nullptr) continue;
        if (auto failure = write_chart(*state, format, file->stream(), width, height)) {
            return fail(exit_failed, "cannot write " + file->path() + ": " + *failure);
        }
    }
    if (summary != nullptr) {
        const std::string text = request.summary_format == "json"
                                     ? summary_json(figures.summary(), *state, scenario.mode)
                                     : summary_text(figures.summary());
        std::fputs(text.c_str(), summary->stream());
    }
    if (saved != nullptr) {
        std::ostringstream text;
        write_scenario(scenario, text);
        std::fputs(text.str().c_str(), saved->stream());
    }
    if (!outputs.commit(error)) return fail(error);
    return 0;
}

// The command line: every option declared on `app`, its value landing in `request`, `lab`,
// `lab_numbers` or `noise_seed`.
struct CommandLine {
    CLI::App app{
        "kiv-run: runs the KiV epidemic model (an age-of-infection SIR model of 100,000\n"
        "persons) from the command line. Parameters start from KiV's defaults, are read\n"
        "from a scenario file and then from the options, and are normalised as KiV's\n"
        "dialogs normalise them. Numbers take a decimal point in every locale. With no\n"
        "output option, a summary goes to standard output.",
        "kiv-run"};
    Request request;
    LabRequest lab;
    LabNumbers lab_numbers;
    std::string noise_seed;
    std::map<std::string, CLI::Option*> number_options;  // setting key → its option
    std::map<std::string, CLI::Option*> file_options;    // "--log" → its option
    CLI::Option* distribution = nullptr;
    CLI::Option* mode = nullptr;
    CLI::App* rt = nullptr;
    CLI::App* fit = nullptr;
    EnsembleRequest ensemble;
    EnsembleCommands ensemble_commands;
};

// The model's options: one per numeric setting, with its default, then the interval family,
// the intervention and its windows.
void declare_model_options(CommandLine& c) {
    const Scenario defaults;
    for (const ParameterInfo* s : numeric_settings()) {
        std::string description = s->description;
        if (*s->unit != '\0') description += std::string(" (") + s->unit + ")";
        std::string names = std::string("--") + s->key;
        if (s->former_key != nullptr) names += std::string(",--") + s->former_key;
        c.number_options[s->key] = c.app.add_option(names, c.request.numbers[s->key], description)
                                       ->default_str(shortest(*get_setting(defaults, s->key)))
                                       ->type_name("NUMBER")
                                       ->group("Model");
    }
    std::vector<std::string> distributions;
    for (const DistributionInfo& d : distribution_infos) distributions.emplace_back(d.key);
    std::vector<std::string> modes(std::begin(mode_names), std::end(mode_names));
    c.distribution =
        c.app.add_option("--distribution", c.request.distribution, "interval distribution")
            ->check(CLI::IsMember(distributions))
            ->default_str("weibull")
            ->group("Model");
    c.mode = c.app.add_option("--mode", c.request.mode, "intervention of the run")
                 ->check(CLI::IsMember(modes))
                 ->default_str("none")
                 ->group("Model");
    c.app
        .add_option("--window", c.request.windows,
                    "one-time window K (1..5): fraction removed, start and stop day; "
                    "defaults 1=0.8,10,70 and K=0,70,70")
        ->type_name("K=REDCT,FROM,TO")
        ->group("Model");
}

// The options that name a file, the chart's size and the summary's format.
void declare_file_options(CommandLine& c) {
    Request& r = c.request;
    const struct {
        const char* name;
        std::string* file;
        const char* description;
        const char* group;
    } files[] = {
        {"--scenario", &r.scenario_file,
         "read parameters from a TOML scenario file (- for standard input); options override "
         "it",
         "Scenario"},
        {"--save-scenario", &r.save_scenario,
         "write the normalised parameters as a scenario file that repeats this run", "Scenario"},
        {"--log", &r.log, "the run log in the temp.dat format (- for standard output)", "Output"},
        {"--csv", &r.csv, "the results table: time, S, I, R, daily infected", "Output"},
        {"--png", &r.png, "the chart as a PNG image", "Output"},
        {"--svg", &r.svg, "the chart as an SVG drawing", "Output"},
        {"--pdf", &r.pdf, "the chart as a one-page PDF", "Output"},
        {"--summary", &r.summary,
         "peak, final size, days under intervention (- for standard output)", "Output"},
    };
    for (const auto& f : files) {
        c.file_options[f.name] =
            c.app.add_option(f.name, *f.file, f.description)->type_name("FILE")->group(f.group);
    }
    c.app.add_option("--size", r.size, "size of the chart files (pixels; points for PDF)")
        ->capture_default_str()
        ->type_name("WxH")
        ->group("Output");
    c.app.add_option("--summary-format", r.summary_format, "text or json")
        ->check(CLI::IsMember({"text", "json"}))
        ->capture_default_str()
        ->group("Output");
}

void declare_sweep_options(CommandLine& c) {
    Request& r = c.request;
    c.app
        .add_option("--sweep", r.sweeps,
                    "run every combination of the ranges (repeatable) and write one summary row "
                    "per run; NAME is a model option without its dashes, the range is inclusive "
                    "and exact in decimals")
        ->type_name("NAME=FROM:TO:STEP")
        ->group("Sweep");
    c.app
        .add_option("--sweep-csv", r.sweep_csv,
                    "where the sweep's table goes (- for standard output)")
        ->capture_default_str()
        ->type_name("FILE")
        ->group("Sweep");
    c.app
        .add_option("--shard", r.shard,
                    "run the K-th of N consecutive slices of the sweep; the N tables, "
                    "concatenated in order, are the whole table (only slice 1 has the header)")
        ->type_name("K/N")
        ->group("Sweep");
    c.app.add_option("--threads", r.threads, "threads for a sweep (results do not depend on it)")
        ->capture_default_str()
        ->check(CLI::Range(1, 1024))
        ->group("Sweep");
}

// The lab: estimating R(t) and fitting KiV to cases. The model's options and the outputs
// declared before may follow the subcommand.
void declare_lab_commands(CommandLine& c) {
    LabRequest& lab = c.lab;
    c.rt = c.app
               .add_subcommand("rt",
                               "estimate R(t) from daily cases (--cases) or from the daily new "
                               "infections of a KiV run (--from-run): a Gamma posterior over "
                               "sliding windows; --csv for the table, --json, and "
                               "--png/--svg/--pdf")
               ->fallthrough();
    c.fit = c.app
                .add_subcommand("fit",
                                "fit parameters of KiV (--fit) to daily cases (--cases) by "
                                "maximum likelihood, with 95% profile intervals; --summary, "
                                "--csv, the chart and --save-scenario of the fitted run")
                ->fallthrough();
    for (CLI::App* command : {c.rt, c.fit}) {
        command
            ->add_option("--cases", lab.cases,
                         "CSV of daily counts with the header day,cases or date,cases "
                         "(- for standard input)")
            ->type_name("FILE");
    }
    std::vector<std::string> distributions;
    for (const DistributionInfo& d : distribution_infos) distributions.emplace_back(d.key);
    c.rt->add_flag("--from-run", lab.from_run,
                   "estimate from the daily new infections of the run the options describe");
    c.rt->add_option("--noise-seed", c.noise_seed,
                     "with --from-run: Poisson counts drawn from the run's daily infections")
        ->type_name("N");
    c.rt->add_option("--si-distribution", lab.si_distribution,
                     "serial interval family (default: the run's --distribution)")
        ->check(CLI::IsMember(distributions));
    // Options given as text and read as numbers later, as the model's are.
    const struct {
        CLI::App* command;
        const char* name;
        std::string* text;
        const char* description;
        const char* type;
    } numbers[] = {
        {c.rt, "--si-mean", &c.lab_numbers.si_mean, "serial interval mean (default: --mean)",
         "DAYS"},
        {c.rt, "--si-sd", &c.lab_numbers.si_sd, "serial interval s.d. (default: --sd)", "DAYS"},
    };
    for (const auto& n : numbers)
        n.command->add_option(n.name, *n.text, n.description)->type_name(n.type);
    c.rt->add_option("--si-file", lab.si_file,
                     "a discrete serial interval instead: CSV day,weight from day 1")
        ->type_name("FILE");
    c.rt->add_option("--window-days", lab.window_days, "days of each estimation window")
        ->capture_default_str();
    c.rt->add_option("--json", lab.json, "the estimate as JSON")->type_name("FILE");
    c.fit
        ->add_option("--fit", lab.fit,
                     "parameters to fit: R_0, I_init, mean, window1.redct, window1.from")
        ->type_name("LIST");
    const struct {
        const char* name;
        std::string* text;
        const char* description;
        const char* type;
    } fit_numbers[] = {
        {"--population", &c.lab_numbers.population, "persons the counts are of (default 100000)",
         "N"},
        {"--overdispersion", &c.lab_numbers.overdispersion,
         "negative binomial counts of size k (default: Poisson counts)", "K"},
        {"--reporting", &c.lab_numbers.reporting,
         "fraction of infections counted as cases (default 1)", "FRACTION"},
    };
    for (const auto& n : fit_numbers)
        c.fit->add_option(n.name, *n.text, n.description)->type_name(n.type);
    c.fit->add_option("--starts", lab.starts, "starting points of the local searches")
        ->capture_default_str();
}

// Parses the command line; an exit code when the program is done (help, version, an error).
std::optional<int> parse(CommandLine& c, int argc, char** argv) {
    try {
        c.app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return c.app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return c.app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return c.app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::string message = e.what();
        for (char& ch : message) ch = ch == '\n' ? ' ' : ch;
        return fail(exit_usage, message.substr(0, 300));
    }
    for (const auto& [name, option] : c.file_options) {
        if (option->count() > 0 && option->as<std::string>().empty()) {
            return fail(exit_usage, name + " '': the file name is empty");
        }
    }
    return std::nullopt;
}

// The scenario the options describe: KiV's defaults, then the scenario file, then the model's
// options. An error text naming the culprit otherwise.
std::optional<std::string> read_scenario(const CommandLine& c, Scenario& scenario) {
    const Request& r = c.request;
    if (!r.scenario_file.empty()) {
        if (auto error = read_scenario_file(r.scenario_file, scenario)) return error;
    }
    for (const auto& [key, option] : c.number_options) {
        if (option->count() == 0) continue;
        double value = 0.0;
        if (auto error = read_number("--" + key, r.numbers.at(key), value)) return error;
        set_setting(scenario, key, value);
    }
    if (c.distribution->count() > 0) {
        scenario.params.distribution = *distribution_by_key(r.distribution);
    }
    if (c.mode->count() > 0) scenario.mode = *parse_mode(r.mode);
    for (const std::string& text : r.windows) {
        if (auto error = set_window(scenario, text)) return "--window " + *error;
    }
    return check_scenario(scenario);
}

// `kiv-run rt` and `kiv-run fit`: the lab's own options read, the outputs handed on.
int run_lab(CommandLine& c, const Scenario& scenario, char* program) {
    const Request& request = c.request;
    LabRequest& lab = c.lab;
    if (!request.log.empty() || !request.sweeps.empty() || !request.shard.empty()) {
        return fail(exit_usage, "--log, --sweep and --shard are not for rt and fit");
    }
    if (auto error = c.lab_numbers.read(lab)) return fail(exit_usage, *error);
    if (!c.noise_seed.empty()) {
        const std::optional<double> seed = parse_number(c.noise_seed);
        if (!seed || *seed < 0 || *seed != std::trunc(*seed) || *seed > 9e15) {
            return fail(exit_usage, "--noise-seed " + excerpt(c.noise_seed) +
                                        ": expected a whole number from 0 on");
        }
        lab.noise_seed = static_cast<std::uint64_t>(*seed);
    }
    if (auto error = read_size(request.size, lab.width, lab.height)) {
        return fail(exit_usage, *error);
    }
    lab.csv = request.csv;
    lab.png = request.png;
    lab.svg = request.svg;
    lab.pdf = request.pdf;
    lab.summary = request.summary;
    lab.summary_format = request.summary_format;
    lab.save_scenario = request.save_scenario;
    lab.scenario_file = request.scenario_file;
    const auto gui = charts_need_qt(request, program);
    return c.rt->parsed() ? run_rt(lab, scenario) : run_fit(lab, scenario);
}

// The command asked for: an ensemble, the lab, a sweep, or a single run.
int dispatch(CommandLine& c, const Scenario& scenario, char* program) {
    const Request& request = c.request;
    if (c.ensemble_commands.ensemble->parsed() || c.ensemble_commands.merge->parsed()) {
        return run_ensemble_command(
            c.ensemble_commands, c.ensemble, scenario,
            {request.csv, request.png, request.svg, request.pdf, request.summary, request.size,
             request.shard, request.scenario_file, request.threads,
             !request.log.empty() || !request.sweeps.empty() || !request.save_scenario.empty()},
            program);
    }
    if (c.rt->parsed() || c.fit->parsed()) return run_lab(c, scenario, program);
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
    if (!request.shard.empty()) return fail(exit_usage, "--shard divides a sweep; give --sweep");
    const auto gui = charts_need_qt(request, program);
    return run_single(request, scenario);
}

int run_command_line(int argc, char** argv) {
    auto c = std::make_unique<CommandLine>();
    c->app.set_version_flag("--version", "kiv-run " KIV_VERSION);
    c->app.get_formatter()->column_width(38);
    declare_model_options(*c);
    declare_file_options(*c);
    declare_sweep_options(*c);
    declare_lab_commands(*c);
    c->ensemble_commands = add_ensemble_commands(c->app, c->ensemble);
    if (auto done = parse(*c, argc, argv)) return *done;
    Scenario scenario;
    if (auto error = read_scenario(*c, scenario)) return fail(exit_usage, *error);
    return dispatch(*c, scenario, argv[0]);
}

// An exception's text on one line, at most 200 characters.
std::string one_line(const char* text) {
    std::string line(text);
    for (char& ch : line) ch = ch == '\n' || ch == '\r' ? ' ' : ch;
    return line.substr(0, 200);
}

}  // namespace

int main(int argc, char** argv) {
    guard_standard_streams();
    handle_signals();
    // Nothing may leave the program unhandled: what no step caught ends it with a message and
    // exit 1, after the outputs' destructors removed their temporaries.
    try {
        return run_command_line(argc, argv);
    } catch (const std::bad_alloc&) {
        return fail(exit_failed, "out of memory");
    } catch (const std::exception& e) {
        return fail(exit_failed, "stopped by an unexpected error: " + one_line(e.what()));
    } catch (...) {
        return fail(exit_failed, "stopped by an unexpected error");
    }
}
