// kiv-run: the KiV model from the command line, for scripted scenarios, sweeps, tables and
// figures. Exit codes: 0 done, 1 a run or an output failed (nothing written), 2 the command
// line or the scenario file is wrong (nothing written), 128 + N after signal N (nothing left).
#include <unistd.h>

#include <QGuiApplication>

#include <CLI/CLI.hpp>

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
    Output* table =
        outputs.add("--sweep-csv", request.sweep_csv, request.scenario_file, error, true);
    if (table == nullptr) return fail(error);
    Output* saved = nullptr;
    if (!request.save_scenario.empty()) {
        saved = outputs.add("--save-scenario", request.save_scenario, "", error);
        if (saved == nullptr) return fail(error);
    }

    std::uint64_t failed = 0;
    auto take = [&](const SweepRow& row) {
        const std::string line = sweep_csv_row(row);
        std::fwrite(line.data(), 1, line.size(), table->stream());
        failed += row.result != RunResult::Complete;
    };
    if (plan.writes_header) std::fputs(sweep_csv_header(plan).c_str(), table->stream());
    const bool show_progress = isatty(fileno(stderr)) != 0 && plan.last - plan.first >= 200;
    Progress progress;
    run_sweep(base, plan, request.threads, take,
              show_progress ? std::function<void(std::uint64_t, std::uint64_t)>(std::ref(progress))
                            : nullptr);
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
    for (Wanted& w : wanted) {
        if (!w.given) continue;
        const std::string& input =
            std::string(w.option) == "--save-scenario" ? std::string() : request.scenario_file;
        w.output = outputs.add(w.option, *w.path, input, error);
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
        if (!write_chart(*state, format, file->stream(), width, height)) {
            return fail(exit_failed, "cannot write " + file->path());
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

}  // namespace

int main(int argc, char** argv) {
    guard_standard_streams();
    remove_temporaries_on_signals();

    CLI::App app{
        "kiv-run: runs the KiV epidemic model (an age-of-infection SIR model of 100,000\n"
        "persons) from the command line. Parameters start from KiV's defaults, are read\n"
        "from a scenario file and then from the options, and are normalised as KiV's\n"
        "dialogs normalise them. Numbers take a decimal point in every locale. With no\n"
        "output option, a summary goes to standard output.",
        "kiv-run"};
    app.set_version_flag("--version", "kiv-run " KIV_VERSION);
    app.get_formatter()->column_width(38);

    Request request;
    const Scenario defaults;
    std::map<std::string, CLI::Option*> number_options;
    for (const ParameterInfo* s : numeric_settings()) {
        std::string description = s->description;
        if (*s->unit != '\0') description += std::string(" (") + s->unit + ")";
        std::string names = std::string("--") + s->key;
        if (s->former_key != nullptr) names += std::string(",--") + s->former_key;
        number_options[s->key] = app.add_option(names, request.numbers[s->key], description)
                                     ->default_str(shortest(*get_setting(defaults, s->key)))
                                     ->type_name("NUMBER")
                                     ->group("Model");
    }
    std::vector<std::string> distributions;
    for (const DistributionInfo& d : distribution_infos) distributions.emplace_back(d.key);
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
         "read parameters from a TOML scenario file (- for standard input); options override "
         "it",
         "Scenario"},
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
    std::map<std::string, CLI::Option*> file_option_of;
    for (const auto& o : file_options) {
        file_option_of[o.name] =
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
                   "per run; NAME is a model option without its dashes, the range is inclusive "
                   "and exact in decimals")
        ->type_name("NAME=FROM:TO:STEP")
        ->group("Sweep");
    app.add_option("--sweep-csv", request.sweep_csv,
                   "where the sweep's table goes (- for standard output)")
        ->capture_default_str()
        ->type_name("FILE")
        ->group("Sweep");
    app.add_option("--shard", request.shard,
                   "run the K-th of N consecutive slices of the sweep; the N tables, "
                   "concatenated in order, are the whole table (only slice 1 has the header)")
        ->type_name("K/N")
        ->group("Sweep");
    app.add_option("--threads", request.threads,
                   "threads for a sweep (results do not depend on it)")
        ->capture_default_str()
        ->check(CLI::Range(1, 1024))
        ->group("Sweep");

    // The lab: estimating R(t) and fitting KiV to cases. The model's options and the outputs
    // above may follow the subcommand.
    LabRequest lab;
    LabNumbers lab_numbers;
    std::string noise_seed;
    CLI::App* rt =
        app.add_subcommand("rt",
                           "estimate R(t) from daily cases (--cases) or from the daily new "
                           "infections of a KiV run (--from-run): a Gamma posterior over sliding "
                           "windows; --csv for the table, --json, and --png/--svg/--pdf")
            ->fallthrough();
    CLI::App* fit =
        app.add_subcommand("fit",
                           "fit parameters of KiV (--fit) to daily cases (--cases) by maximum "
                           "likelihood, with 95% profile intervals; --summary, --csv, the chart "
                           "and --save-scenario of the fitted run")
            ->fallthrough();
    for (CLI::App* command : {rt, fit}) {
        command
            ->add_option("--cases", lab.cases,
                         "CSV of daily counts with the header day,cases or date,cases "
                         "(- for standard input)")
            ->type_name("FILE");
    }
    rt->add_flag("--from-run", lab.from_run,
                 "estimate from the daily new infections of the run the options describe");
    rt->add_option("--noise-seed", noise_seed,
                   "with --from-run: Poisson counts drawn from the run's daily infections")
        ->type_name("N");
    rt->add_option("--si-distribution", lab.si_distribution,
                   "serial interval family (default: the run's --distribution)")
        ->check(CLI::IsMember(distributions));
    rt->add_option("--si-mean", lab_numbers.si_mean, "serial interval mean (default: --mean)")
        ->type_name("DAYS");
    rt->add_option("--si-sd", lab_numbers.si_sd, "serial interval s.d. (default: --sd)")
        ->type_name("DAYS");
    rt->add_option("--si-file", lab.si_file,
                   "a discrete serial interval instead: CSV day,weight from day 1")
        ->type_name("FILE");
    rt->add_option("--window-days", lab.window_days, "days of each estimation window")
        ->capture_default_str();
    rt->add_option("--json", lab.json, "the estimate as JSON")->type_name("FILE");
    fit->add_option("--fit", lab.fit,
                    "parameters to fit: R_0, I_init, mean, window1.redct, window1.from")
        ->type_name("LIST");
    fit->add_option("--population", lab_numbers.population,
                    "persons the counts are of (default 100000)")
        ->type_name("N");
    fit->add_option("--overdispersion", lab_numbers.overdispersion,
                    "negative binomial counts of size k (default: Poisson counts)")
        ->type_name("K");
    fit->add_option("--reporting", lab_numbers.reporting,
                    "fraction of infections counted as cases (default 1)")
        ->type_name("FRACTION");
    fit->add_option("--starts", lab.starts, "starting points of the local searches")
        ->capture_default_str();

    EnsembleRequest ensemble;
    const EnsembleCommands ensemble_commands = add_ensemble_commands(app, ensemble);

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
        return fail(exit_usage, message.substr(0, 300));
    }
    for (const auto& [name, option] : file_option_of) {
        if (option->count() > 0 && option->as<std::string>().empty()) {
            return fail(exit_usage, name + " '': the file name is empty");
        }
    }

    Scenario scenario;
    if (!request.scenario_file.empty()) {
        if (auto error = read_scenario_file(request.scenario_file, scenario)) {
            return fail(exit_usage, *error);
        }
    }
    for (const auto& [key, option] : number_options) {
        if (option->count() == 0) continue;
        double value = 0.0;
        if (auto error = read_number("--" + key, request.numbers[key], value)) {
            return fail(exit_usage, *error);
        }
        set_setting(scenario, key, value);
    }
    if (distribution->count() > 0) {
        scenario.params.distribution = *distribution_by_key(request.distribution);
    }
    if (mode->count() > 0) scenario.mode = *parse_mode(request.mode);
    for (const std::string& text : request.windows) {
        if (auto error = set_window(scenario, text)) return fail(exit_usage, "--window " + *error);
    }
    if (auto error = check_scenario(scenario)) return fail(exit_usage, *error);

    if (ensemble_commands.ensemble->parsed() || ensemble_commands.merge->parsed()) {
        return run_ensemble_command(
            ensemble_commands, ensemble, scenario,
            {request.csv, request.png, request.svg, request.pdf, request.summary, request.size,
             request.shard, request.scenario_file, request.threads,
             !request.log.empty() || !request.sweeps.empty() || !request.save_scenario.empty()},
            argv[0]);
    }
    if (rt->parsed() || fit->parsed()) {
        if (!request.log.empty() || !request.sweeps.empty() || !request.shard.empty()) {
            return fail(exit_usage, "--log, --sweep and --shard are not for rt and fit");
        }
        if (auto error = lab_numbers.read(lab)) return fail(exit_usage, *error);
        if (!noise_seed.empty()) {
            const std::optional<double> seed = parse_number(noise_seed);
            if (!seed || *seed < 0 || *seed != std::trunc(*seed) || *seed > 9e15) {
                return fail(exit_usage, "--noise-seed " + excerpt(noise_seed) +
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
        const auto gui = charts_need_qt(request, argv[0]);
        return rt->parsed() ? run_rt(lab, scenario) : run_fit(lab, scenario);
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
    if (!request.shard.empty()) return fail(exit_usage, "--shard divides a sweep; give --sweep");

    const auto gui = charts_need_qt(request, argv[0]);
    return run_single(request, scenario);
}
