// kiv-run: the KiV model from the command line, for scripted scenarios, sweeps, tables and
// figures. Exit codes: 0 done, 1 a run or an output failed (nothing written) or some runs of a
// sweep failed (its table written whole), 2 the command line or an input file is wrong (nothing
// written), 128 + N after signal N (nothing left). A signal that arrives once the outputs are
// being put in place waits until they all are.
#include <sched.h>
#include <unistd.h>

#include <QGuiApplication>

#include <CLI/CLI.hpp>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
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
#include "cli/progress.h"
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
    // Each value is kept as the text the user gave, so that read_number can quote it and hint at
    // units. Binding an option to numbers[key] creates the entry, which read_scenario later reads
    // with at().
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
    // Replaced by available_cpus() before parsing, so --threads overrides that count rather than
    // this 1.
    int threads = 1;
    bool quiet = false;  // no notes, no progress line
};

// "kiv-run: note: <text>" on standard error, unless --quiet.
void note(const Request& request, const std::string& text) {
    if (!request.quiet) std::fprintf(stderr, "kiv-run: note: %s\n", text.c_str());
}

// Axes, shard and plan are read first, then every output is declared; each error up to there exits
// with 2 before any run. `base` is taken by copy, so normalising it for --save-scenario leaves the
// caller's scenario alone.
int run_sweeps(const Request& request, Scenario base) {
    std::vector<SweepAxis> axes;
    for (const std::string& text : request.sweeps) {
        SweepAxis axis;
        // The first axis that does not parse ends the command, with its own error text after
        // "--sweep".
        if (auto error = SweepAxis::parse(text, axis)) return fail(exit_usage, "--sweep " + *error);
        axes.push_back(axis);
    }
    Shard shard;
    if (!request.shard.empty()) {
        if (auto error = parse_shard(request.shard, shard))
            return fail(exit_usage, "--shard " + *error);
    }
    SweepPlan plan;
    if (auto error = plan_sweep(std::move(axes), shard, plan)) {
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
    // Passed to run_sweep as its stop flag: once the table's stream has an error, the sweep is
    // told to stop instead of computing rows no one can read.
    std::atomic<bool> stop = false;
    auto take = [&](const SweepRow& row) {
        const std::string line = sweep_csv_row(row);
        std::fwrite(line.data(), 1, line.size(), table->stream());
        if (std::ferror(table->stream())) stop = true;
        // A row whose result is not Complete adds one; the bool converts to 0 or 1.
        failed += row.result != RunResult::Complete;
    };
    // Only a plan that writes the header gets it, so the shards' tables can be concatenated into
    // one table with a single header.
    if (plan.writes_header) std::fputs(sweep_csv_header(plan).c_str(), table->stream());
    // A progress line needs a terminal on stderr, no --quiet, and at least 200 runs in this slice:
    // a shard of 150 runs shows none.
    const bool show_progress =
        !request.quiet && isatty(fileno(stderr)) != 0 && plan.last - plan.first >= 200;
    Progress progress;
    // std::ref hands run_sweep the one Progress object rather than a copy of it.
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
    // Nothing replaces its target before this commit; on failure the error carries its own exit
    // code and message.
    if (!outputs.commit(error)) return fail(error);
    // The table holds every row, failures as data; the exit code tells scripts that some runs
    // could not be made.
    if (failed > 0) {
        // The count is out of plan.last - plan.first, the runs of this slice only, not of the
        // whole sweep.
        std::fprintf(stderr,
                     "kiv-run: %llu of %llu runs could not be made (see the result column)\n",
                     static_cast<unsigned long long>(failed),
                     static_cast<unsigned long long>(plan.last - plan.first));
        return exit_failed;
    }
    return 0;
}

// Charts need Qt's painting; it runs offscreen, with no display. Qt's own warnings (about the
// environment it finds) are not this program's messages; errors still show. Null when no chart
// is asked for.
std::unique_ptr<QGuiApplication> charts_need_qt(const Request& request, char* program) {
    // The caller holds the returned object for as long as it draws; a null result means no chart
    // output was given.
    if (request.png.empty() && request.svg.empty() && request.pdf.empty()) return nullptr;
    // A platform the user already set in QT_QPA_PLATFORM is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Only critical and fatal messages reach stderr, in kiv-run's format; debug, info and warning
    // messages are dropped.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
        if (type == QtCriticalMsg || type == QtFatalMsg) {
            std::fprintf(stderr, "kiv-run: %s\n", qPrintable(text));
        }
    });
    // Static because QGuiApplication keeps references to argc and argv for its whole lifetime,
    // which outlives this function.
    static int qt_argc = 1;
    static char* qt_argv[] = {program, nullptr};
    return std::make_unique<QGuiApplication>(qt_argc, qt_argv);
}

// Whether `text` is a number followed by letters: "1y", "60%", "3days".
bool has_unit(const std::string& text) {
    // Strips trailing characters that are neither digits nor '.', then requires that something was
    // stripped and that a number remains: "60%" leaves "60" and is true; "5" strips nothing and
    // "abc" leaves nothing, so both are false.
    std::size_t end = text.size();
    while (end > 0 && !std::isdigit(static_cast<unsigned char>(text[end - 1])) &&
           text[end - 1] != '.') {
        --end;
    }
    return end > 0 && end < text.size() && parse_number(std::string_view(text).substr(0, end));
}

// The text of a numeric option as a finite number; an error text naming the option otherwise.
// `info`, for a model setting, gives a hint in its unit when the text carries a unit of its own.
std::optional<std::string> read_number(const std::string& option, const std::string& text,
                                       double& value, const ParameterInfo* info = nullptr) {
    // A text that fails to parse but carries a unit, for a model setting, gets a hint in that
    // setting's unit; otherwise the plain decimal-point hint follows.
    const std::optional<double> v = parse_number(text);
    if (!v && info != nullptr && has_unit(text)) {
        // The example in the hint is the setting's default value, written in its shortest form.
        const std::string example = shortest(parameter_value(ModelParameters{}, *info));
        const std::string unit = info->unit;
        std::string hint = unit.empty() ? "a plain number" : unit;
        // The reduction is a fraction, so "60%" gets the hint 0.6; T_max's example is 365 rather
        // than its default.
        if (std::string_view(info->key) == "reduction") {
            hint += ", e.g. 0.6 for 60 %";
        } else {
            hint += ", e.g. " + (std::string_view(info->key) == "T_max" ? "365" : example);
        }
        return option + " " + excerpt(text) + ": not a number; give " + hint;
    }
    if (!v) return option + " " + excerpt(text) + ": not a number; use a decimal point, e.g. 1.5";
    // Infinity and NaN parse as numbers but are refused here; `value` is written only when every
    // check has passed.
    if (!std::isfinite(*v)) return option + " " + excerpt(text) + ": must be a finite number";
    value = *v;
    return std::nullopt;
}

// The lab's numeric options as given, read exactly as the model's.
struct LabNumbers {
    std::string si_mean, si_sd, population, overdispersion, reporting;

    // An empty text leaves the lab's default alone. si_mean, si_sd and overdispersion are
    // optionals filled directly; population and reporting take plain values, so they pass through
    // temporaries and are set only when given.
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
        // The braced list calls all five readers before the loop starts; the loop then returns the
        // first error in option order.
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
    // Splits at the first 'x': "1200x700" gives 1200 and 700, "1200X700" has no 'x', and
    // "1200x700x5" fails on "700x5". A part must equal its truncation, so a fraction is refused.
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
    // width and height are written only when both parts are valid.
    width = *w;
    height = *h;
    return std::nullopt;
}

int run_single(const Request& request, Scenario scenario) {
    int width = 0, height = 0;
    // The size is checked even when no chart is asked for, so a bad --size always exits with 2.
    if (auto error = read_size(request.size, width, height)) return fail(exit_usage, *error);
    // Normalised before the run, so the run, the summary and --save-scenario all see the same
    // values.
    normalise(scenario);

    // Every output is declared first (so that a wrong or unwritable one stops us before the
    // run) and replaces its target only when everything has succeeded.
    const bool any_output = !request.log.empty() || !request.csv.empty() || !request.png.empty() ||
                            !request.svg.empty() || !request.pdf.empty() ||
                            !request.summary.empty() || !request.save_scenario.empty();
    // The order of this array matters: the structured binding below takes the outputs by position.
    struct Wanted {
        const char* option;
        const std::string* path;
        bool given;
        Output* output = nullptr;
    };
    // Lives for the whole function, because wanted[5].path may point at it.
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
    // Every output is declared before the run, so an unwritable path exits before any work; the
    // first one that fails gives its exit code.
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
    // With no --log the run log gets a null stream and run_scenario no log sink; the summary sink
    // always collects.
    RunLog run_log = run_log_to_stream(log != nullptr ? log->stream() : nullptr);
    RunLogSink log_sink(run_log);
    const RunResult result =
        run_scenario(scenario, *state, {log != nullptr ? &log_sink : nullptr, &figures});
    // A failed run returns before any output is committed, so no target is replaced.
    if (result != RunResult::Complete) {
        return fail(exit_failed, "the run could not be made: " +
                                     run_failure_reason(*state, scenario.mode, result));
    }

    if (csv != nullptr) write_results_csv(csv->stream(), *state);
    const std::pair<Output*, ChartFormat> charts[] = {
        {png, ChartFormat::Png}, {svg, ChartFormat::Svg}, {pdf, ChartFormat::Pdf}};
    for (const auto& [file, format] : charts) {
        if (file == nullptr) continue;
        // The first chart that cannot be encoded or written returns before commit, so none of the
        // outputs replaces its target.
        if (auto failure = write_chart(*state, format, file->stream(), width, height)) {
            return fail(exit_failed, "cannot write " + file->path() + ": " + *failure);
        }
    }
    if (summary != nullptr) {
        // The JSON form also reads the state and the mode; the text form uses the figures alone.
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

// The width help is set to: COLUMNS when it is a sensible number, 80 otherwise.
std::size_t help_width() {
    // COLUMNS must be a number from 60 to 250; "300", "abc" or an unset variable give 80, and a
    // fraction such as 100.5 is cut to 100.
    const char* columns = std::getenv("COLUMNS");
    const std::optional<double> n = columns != nullptr ? parse_number(columns) : std::nullopt;
    return n && *n >= 60 && *n <= 250 ? static_cast<std::size_t>(*n) : 80;
}

// `text` in lines of at most `width` characters, each after `indent` spaces but the first, which
// continues a line already `used` characters long.
std::string wrap(const std::string& text, std::size_t indent, std::size_t used, std::size_t width) {
    // Splits on whitespace and breaks before a word that would pass `width`. The first word of a
    // line is never moved, even when it is wider. Example: "aa bb cc", indent 4, used 10, width 15
    // gives "aa bb", then "cc" on a new line after 4 spaces.
    std::string out;
    std::istringstream words(text);
    std::string word;
    std::size_t column = used;
    bool first = true;
    while (words >> word) {
        if (!first && column + 1 + word.size() > width) {
            out += "\n" + std::string(indent, ' ');
            column = indent;
            first = true;
        }
        if (!first) {
            out += ' ';
            ++column;
        }
        out += word;
        column += word.size();
        first = false;
    }
    return out;
}

// Which options of kiv-run a subcommand reads besides its own; the others are refused.
using AcceptsOption = std::function<bool(const CLI::App& subcommand, const CLI::Option& option)>;

// kiv-run's help: the usage line first, then what the command does, the options in groups with
// their descriptions wrapped to the terminal's width, the options a subcommand shares with a run,
// the subcommands and the examples.
class Help : public CLI::Formatter {
public:
    explicit Help(AcceptsOption accepts) : accepts_(std::move(accepts)) {}

    std::string make_help(const CLI::App* app, std::string name,
                          CLI::AppFormatMode mode) const override {
        // When this command's help is shown within another command's help, CLI11's expanded form
        // is used instead.
        if (mode == CLI::AppFormatMode::Sub) return make_expanded(app);
        const std::size_t width = help_width();
        std::string out = make_usage(app, name);
        out += "\n" + wrap(app->get_description(), 0, 0, width) + "\n";
        // Options of the parent that this subcommand reads, chosen by accepts_, are listed with
        // its own, so `kiv-run rt --help` shows the model options it takes.
        std::vector<const CLI::Option*> shared;
        if (const CLI::App* parent = app->get_parent(); parent != nullptr) {
            for (const CLI::Option* o : parent->get_options()) {
                if (accepts_(*app, *o)) shared.push_back(o);
            }
        }
        // Groups found only among the shared options are appended after the subcommand's own
        // groups.
        std::vector<std::string> groups = app->get_groups();
        for (const CLI::Option* o : shared) {
            if (std::find(groups.begin(), groups.end(), o->get_group()) == groups.end())
                groups.push_back(o->get_group());
        }
        for (const std::string& group : groups) {
            // An option in the empty group is hidden in CLI11, so that group is skipped.
            if (group.empty()) continue;
            std::string lines;
            auto add = [&](const CLI::Option* o) {
                if (o->get_group() == group && o->nonpositional()) lines += option_line(o, width);
            };
            for (const CLI::Option* o : app->get_options()) add(o);
            for (const CLI::Option* o : shared) add(o);
            if (!lines.empty()) out += "\n" + group + ":\n" + lines;
        }
        for (const CLI::Option* o : app->get_options()) {
            if (!o->nonpositional()) {
                out += "\nPositionals:\n" + option_line(o, width);
            }
        }
        const std::vector<const CLI::App*> subcommands =
            app->get_subcommands([](const CLI::App*) { return true; });
        if (!subcommands.empty()) {
            out += "\nSubcommands:\n";
            for (const CLI::App* sub : subcommands) {
                out += entry("  " + sub->get_name(), sub->get_description(), width);
            }
        }
        if (!app->get_footer().empty()) out += "\n" + app->get_footer() + "\n";
        return out;
    }

private:
    static constexpr std::size_t left = 30;

    std::string option_line(const CLI::Option* o, std::size_t width) const {
        return entry("  " + make_option_name(o, false) + make_option_opts(o), make_option_desc(o),
                     width);
    }
    static std::string entry(const std::string& name, const std::string& description,
                             std::size_t width) {
        std::string out = name;
        // A name that leaves no room before column 30 gets its description on the next line; a
        // shorter one is padded out to column 30.
        if (out.size() + 1 >= left) {
            out += "\n" + std::string(left, ' ');
        } else {
            out += std::string(left - out.size(), ' ');
        }
        return out + wrap(description, left, left, width) + "\n";
    }

    AcceptsOption accepts_;
};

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
    // count() on these tells whether the user gave a setting; the key also names it in error
    // messages.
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
        const std::string_view key = s->key;
        // Chooses the group by key: reduction and the two thresholds go under Intervention,
        // four-letter keys starting with x or y under Chart axes, the rest under Model.
        // subcommand_reads relies on these three group names.
        const char* group = key == "reduction" || key == "on_threshold" || key == "off_threshold"
                                ? "Intervention"
                            : key.size() == 4 && (key[0] == 'x' || key[0] == 'y') ? "Chart axes"
                                                                                  : "Model";
        // The default shown in the help is taken from a default Scenario, not from the option's
        // variable, which stays empty until the option is given.
        c.number_options[s->key] = c.app.add_option(names, c.request.numbers[s->key], description)
                                       ->default_str(shortest(*get_setting(defaults, s->key)))
                                       ->type_name("NUMBER")
                                       ->group(group);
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
                 ->group("Intervention");
    c.app
        .add_option("--window", c.request.windows,
                    "one-time window K (1..5): fraction removed, start and stop day; "
                    "defaults 1=0.8,10,70 and K=0,70,70")
        ->type_name("K=REDCT,FROM,TO")
        ->group("Intervention");
}

// The options that name a file, the chart's size and the summary's format.
void declare_file_options(CommandLine& c) {
    // Each of these has the type name FILE, which check_options uses to find outputs given "-".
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
    c.app.add_flag("--quiet", r.quiet, "no notes on standard error, no progress line")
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
    c.app
        .add_option("--threads", r.threads,
                    "threads for a sweep (results do not depend on it; default: the CPUs this "
                    "process may use)")
        ->type_name("N")
        ->check(CLI::Range(1, 1024).description(""))
        ->group("Sweep");
}

// The lab: estimating R(t) and fitting KiV to cases. The model's options and the outputs
// declared before may follow the subcommand.
void declare_lab_commands(CommandLine& c) {
    LabRequest& lab = c.lab;
    // fallthrough lets options that rt does not know be parsed by kiv-run itself, so the model's
    // options may follow the subcommand.
    c.rt = c.app
               .add_subcommand("rt",
                               "estimate R(t) from daily cases (--cases) or from the daily new "
                               "infections of a KiV run (--from-run): a Gamma posterior over "
                               "sliding windows (the pressure includes the interval's day 0: "
                               "w0 times the day's own cases); --csv for the table, --json, "
                               "and --png/--svg/--pdf")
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
                         "CSV of daily counts with the header day,cases (the days are model "
                         "days) or date,cases (- for standard input)")
            ->type_name("FILE");
        command
            ->add_option("--day0", lab.day0,
                         "for dated cases: the date of model day 0 (default: the first date); "
                         "a --window may then give dates as FROM and TO")
            ->type_name("YYYY-MM-DD");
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
        {c.rt, "--si-mean", &c.lab_numbers.si_mean,
         "serial interval mean, above 0 (default: --mean)", "DAYS"},
        {c.rt, "--si-sd", &c.lab_numbers.si_sd, "serial interval s.d., 0 or more (default: --sd)",
         "DAYS"},
    };
    for (const auto& n : numbers)
        n.command->add_option(n.name, *n.text, n.description)->type_name(n.type);
    c.rt->add_option("--si-file", lab.si_file,
                     "a discrete serial interval instead: CSV day,weight from day 0 or 1 (day 0: "
                     "same-day transmission, counted in the infection pressure)")
        ->type_name("FILE");
    c.rt->add_option("--window-days", lab.window_days, "days of each estimation window")
        ->capture_default_str();
    c.rt->add_option("--json", lab.json, "the estimate as JSON")->type_name("FILE");
    c.fit
        ->add_option("--fit", lab.fit,
                     "parameters to fit: R_0, I_init, mean, window1.redct, window1.from, t0 (the "
                     "model day of the seed)")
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
    add_lab_options(*c.rt, *c.fit, lab);
}

// The options of a run that a subcommand reads besides its own: rt and fit the model's, the
// scenario and the outputs they write; ensemble the model's and the outputs of its bands; merge
// only those outputs.
bool subcommand_reads(const CLI::App& sub, const CLI::Option& option) {
    // Used both by the help, to list shared options, and by check_options, to refuse the rest. rt,
    // fit and ensemble read every option in the three model groups plus named ones; any other
    // subcommand name, merge, reads only its listed outputs.
    const std::string name = option.get_name();
    const std::string group = option.get_group();
    const bool model = group == "Model" || group == "Intervention" || group == "Chart axes";
    auto one_of = [&](std::initializer_list<const char*> names) {
        for (const char* n : names) {
            if (name == n) return true;
        }
        return false;
    };
    const std::string& command = sub.get_name();
    if (command == "rt") {
        return model || one_of({"--scenario", "--csv", "--png", "--svg", "--pdf", "--size",
                                "--threads", "--quiet"});
    }
    if (command == "fit") {
        return model || one_of({"--scenario", "--save-scenario", "--csv", "--png", "--svg", "--pdf",
                                "--size", "--summary", "--summary-format", "--quiet"});
    }
    if (command == "ensemble") {
        return model || one_of({"--csv", "--png", "--svg", "--pdf", "--size", "--summary",
                                "--shard", "--threads", "--quiet"});
    }
    return one_of({"--csv", "--png", "--svg", "--pdf", "--size", "--summary", "--quiet"});
}

// Levenshtein distance of two short names.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// Lower case, with '-' and '_' the same.
std::string fold(std::string_view name) {
    std::string out;
    for (char ch : name) {
        out += ch == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    return out;
}

// The closest of `names` to `given` when it is close enough to be a slip; empty otherwise.
std::string closest(const std::string& given, const std::vector<std::string>& names) {
    std::string best;
    // A name is a slip when its distance is at most max(2, length/4): "--R_O" (5 characters)
    // allows 2. The strict less-than keeps the first of equally close names.
    std::size_t best_distance = std::max<std::size_t>(2, given.size() / 4) + 1;
    for (const std::string& name : names) {
        // Folding first makes "--r-0" match "--R_0" at distance 0.
        const std::size_t d = edit_distance(fold(given), fold(name));
        if (d < best_distance) {
            best = name;
            best_distance = d;
        }
    }
    return best;
}

// Every long option name of `app` ("--R_0"), with the subcommand each is declared in.
std::vector<std::pair<std::string, const CLI::App*>> option_names(const CLI::App& app) {
    // CLI11 stores long names without their dashes, so "--" is put back; the subcommands are all
    // the declared ones, parsed or not.
    std::vector<std::pair<std::string, const CLI::App*>> names;
    auto add = [&](const CLI::App& command) {
        for (const CLI::Option* o : command.get_options()) {
            for (const std::string& l : o->get_lnames()) names.push_back({"--" + l, &command});
        }
    };
    add(app);
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
        add(*sub);
    }
    return names;
}

// Whether an argument reads as an option rather than a value: "--png", "-h"; not "-", "-1.5".
bool looks_like_option(const std::string& arg) {
    // A lone "-" (standard input or output) and a negative number such as "-1.5" count as values.
    return arg.size() > 1 && arg[0] == '-' && !parse_number(arg);
}

// An option given the next option as its value ("--csv --png", "--R_0 --mean 5"): the message
// naming the option that wanted a value, or nothing.
std::optional<std::string> option_taken_as_value(const CLI::App& app, int argc, char** argv) {
    // Flags expect no value and are left out, so "--quiet --png" is not reported.
    std::map<std::string, const CLI::Option*> takes_value;
    for (const auto& [name, command] : option_names(app)) {
        const CLI::Option* o = command->get_option_no_throw(name);
        if (o != nullptr && o->get_expected_min() > 0) takes_value[name] = o;
    }
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // After "--" every argument is positional, so nothing further is checked.
        if (arg == "--") break;
        const auto found = takes_value.find(arg);
        if (found == takes_value.end()) continue;
        const bool last = i + 1 == argc;
        // The next argument counts as this option's value unless it looks like an option.
        if (!last && !looks_like_option(argv[i + 1])) continue;
        std::string type = found->second->get_type_name();
        type = arg + " needs a value" +
               (type.empty() ? std::string() : " (" + type.substr(0, type.find(':')) + ")");
        if (last) return type;
        return type + " before " + excerpt(argv[i + 1]) +
               "; a value that starts with - is written " + arg + "=VALUE";
    }
    return std::nullopt;
}

// The message for arguments that no option or subcommand takes: a misspelt option with the
// closest name, an option of another subcommand with the subcommands it belongs to, a misspelt
// subcommand with the list of them.
std::string not_expected(const CLI::App& app, const std::vector<std::string>& extras) {
    const std::string first = extras.empty() ? std::string() : extras.front();
    std::string see = " (kiv-run --help lists them)";
    // Without a filter only parsed subcommands are returned; the last parsed one names the help to
    // read.
    for (const CLI::App* sub : app.get_subcommands()) {
        see = " (kiv-run " + sub->get_name() + " --help lists them)";
    }
    const auto names = option_names(app);
    std::vector<std::string> subcommands;
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
        subcommands.push_back(sub->get_name());
    }
    auto list = [](const std::vector<std::string>& items) {
        std::string out;
        for (std::size_t i = 0; i < items.size(); ++i) {
            out += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
        }
        return out;
    };
    if (first.rfind("-", 0) == 0 && first.size() > 1) {
        // "--size=100x100" is looked up as "--size".
        const std::string name = first.substr(0, first.find('='));
        std::vector<std::string> owners;
        for (const auto& [n, command] : names) {
            // An option declared only in subcommands, such as --cases given without rt or fit, is
            // reported as belonging to rt and fit.
            if (n == name && command != &app) owners.push_back(command->get_name());
        }
        if (!owners.empty()) {
            return name + " belongs to " + list(owners) + ": kiv-run " + owners.front() + " " +
                   name + " ... (kiv-run " + owners.front() + " --help lists its options)";
        }
        std::vector<std::string> all;
        for (const auto& entry : names) all.push_back(entry.first);
        const std::string guess = closest(name, all);
        if (!guess.empty()) return name + ": no such option; did you mean " + guess + "?" + see;
        return name + ": no such option" + see;
    }
    // With a subcommand given, or when the extra argument is a number, it is a stray value;
    // otherwise it is taken for a misspelt subcommand.
    if (!app.get_subcommands().empty() || parse_number(first)) {
        return excerpt(first) + ": not expected; every option takes one value" + see;
    }
    const std::string guess = closest(first, subcommands);
    return excerpt(first) + ": no such subcommand" +
           (guess.empty() ? std::string() : "; did you mean " + guess + "?") +
           " The subcommands are " + list(subcommands) + see;
}

// Parses the command line; an exit code when the program is done (help, version, an error).
std::optional<int> parse(CommandLine& c, int argc, char** argv) {
    // Checked before CLI11 parses, so that an option given another option as its value gets this
    // message rather than CLI11's.
    if (auto error = option_taken_as_value(c.app, argc, argv)) return fail(exit_usage, *error);
    try {
        c.app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return c.app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return c.app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return c.app.exit(e);
    } catch (const CLI::ExtrasError&) {
        // remaining(true) includes the arguments left over by subcommands as well.
        return fail(exit_usage, not_expected(c.app, c.app.remaining(true)));
    } catch (const CLI::ParseError& e) {
        // CLI11 quotes the user's value as given: escape it like every other quoted input.
        std::string message = e.what();
        for (char& ch : message) ch = ch == '\n' ? ' ' : ch;
        message = escaped(message);
        if (message.size() > 300) {
            // The cut backs off bytes of the form 10xxxxxx, so it lands at the start of a UTF-8
            // character.
            std::size_t cut = 300;  // not inside a character of several bytes
            while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) --cut;
            message.resize(cut);
        }
        return fail(exit_usage, message);
    }
    // An empty name would read as "not given" everywhere else, so --csv "" is refused here.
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
    // The order sets precedence: a setting from the file is overridden by the same setting given
    // as an option.
    const Request& r = c.request;
    if (!r.scenario_file.empty()) {
        if (auto error = read_scenario_file(r.scenario_file, scenario)) return error;
    }
    for (const auto& [key, option] : c.number_options) {
        // A setting not given keeps the file's value, or KiV's default.
        if (option->count() == 0) continue;
        double value = 0.0;
        if (auto error = read_number("--" + key, r.numbers.at(key), value, find_setting(key))) {
            return error;
        }
        set_setting(scenario, key, value);
    }
    if (c.distribution->count() > 0) {
        // The IsMember check on --distribution guarantees the key exists, so the dereference has a
        // value; the same holds for --mode below.
        scenario.params.distribution = *distribution_by_key(r.distribution);
    }
    if (c.mode->count() > 0) scenario.mode = *parse_mode(r.mode);
    for (const std::string& text : r.windows) {
        if (auto error = set_window(scenario, text)) return "--window " + *error;
    }
    if (auto error = check_scenario(scenario)) return error;
    // A value that can only make a run fail is refused in every mode, naming the option that gave
    // it, or the scenario file.
    if (const std::optional<SettingRefusal> refused = refuse_values(scenario)) {
        const std::string& key = refused->key;
        const auto option = c.number_options.find(key);
        // Blames the option when the user gave it, then --window when windows were given, then the
        // scenario file. A key "window.2.from" is shown as "--window 2 from".
        if (option != c.number_options.end() && option->second->count() > 0) {
            return "--" + key + " " + excerpt(r.numbers.at(key)) + ": " + refused->why;
        }
        if (key.rfind("window.", 0) == 0 && !r.windows.empty()) {
            return "--window " + key.substr(7, 1) + " " + key.substr(9) + " " +
                   shortest(refused->value) + ": " + refused->why;
        }
        return "scenario file " + excerpt(r.scenario_file) + ": " + key + " = " +
               shortest(refused->value) + ": " + refused->why;
    }
    return std::nullopt;
}

// Says on standard error what the normalisation changes in `scenario`, one line each.
void note_normalisation(const CommandLine& c, const Scenario& scenario) {
    for (const NormalisationNote& n : normalisation_notes(scenario)) {
        // "window.2.from" becomes "--window 2.from"; other keys gain two dashes.
        const std::string name =
            n.key.rfind("window.", 0) == 0 ? "--window " + n.key.substr(7) : "--" + n.key;
        note(c.request, name + " " + n.text);
    }
    if (c.number_options.at("sd")->count() > 0 &&
        scenario.params.distribution == DistributionKind::Exponential) {
        note(c.request, "--sd is not used: the exponential distribution's s.d. is its mean");
    }
}

// Options that the command asked for does not read, and two outputs to standard output: an
// error text naming them, or nothing.
std::optional<std::string> check_options(const CommandLine& c) {
    // Only options of kiv-run itself are checked, against each parsed subcommand; options declared
    // on the subcommand are its own.
    for (const CLI::App* sub : c.app.get_subcommands()) {
        for (const CLI::Option* o : c.app.get_options()) {
            if (o->count() > 0 && !subcommand_reads(*sub, *o)) {
                return o->get_name() + " is not read by kiv-run " + sub->get_name() + " (kiv-run " +
                       sub->get_name() + " --help lists what it reads)";
            }
        }
    }
    // With no subcommand, --sweep-csv needs --sweep; --shard alone is refused later, in dispatch.
    if (c.app.get_subcommands().empty() && c.request.sweeps.empty() && c.request.shard.empty()) {
        if (c.app.get_option("--sweep-csv")->count() > 0) {
            return std::string("--sweep-csv is the table of a sweep; give --sweep");
        }
    }
    std::vector<std::string> to_stdout;
    auto visit = [&](const CLI::App& command) {
        for (const CLI::Option* o : command.get_options()) {
            // Inputs are skipped, since "-" there means standard input; --sweep-csv's default "-"
            // is skipped too, because count() is 0 until the user gives it.
            if (o->count() == 0 || o->get_type_name() != "FILE") continue;
            const std::string name = o->get_name();
            if (name == "--scenario" || name == "--cases" || name == "--si-file" ||
                name == "--spans" || name == "--delay-file") {
                continue;
            }
            for (const std::string& value : o->results()) {
                if (value == "-") to_stdout.push_back(name);
            }
        }
    };
    visit(c.app);
    for (const CLI::App* sub : c.app.get_subcommands()) visit(*sub);
    if (to_stdout.size() > 1) {
        return to_stdout[0] + " - and " + to_stdout[1] +
               " - both write to standard output; give one of them a file";
    }
    return std::nullopt;
}

// `kiv-run rt` and `kiv-run fit`: the lab's own options read, the outputs handed on.
int run_lab(CommandLine& c, const Scenario& scenario, char* program) {
    // rt and fit read no run log and run no sweep, so these are refused before anything else is
    // read.
    const Request& request = c.request;
    LabRequest& lab = c.lab;
    if (!request.log.empty() || !request.sweeps.empty() || !request.shard.empty()) {
        return fail(exit_usage, "--log, --sweep and --shard are not for rt and fit");
    }
    if (auto error = c.lab_numbers.read(lab)) return fail(exit_usage, *error);
    if (!c.noise_seed.empty()) {
        const std::optional<double> seed = parse_number(c.noise_seed);
        // A seed must be whole, from 0 to 9e15; that ceiling is below 2^53, so every accepted
        // value is exact as a double before the conversion.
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
    lab.quiet = request.quiet;
    lab.threads = request.threads;
    // Kept alive in this local until run_rt or run_fit returns, so the charts can be painted.
    const auto gui = charts_need_qt(request, program);
    // One of rt and fit was parsed to get here, so a parse of neither rt means fit.
    return c.rt->parsed() ? run_rt(lab, scenario) : run_fit(lab, scenario);
}

// The command asked for: an ensemble, the lab, a sweep, or a single run.
int dispatch(CommandLine& c, const Scenario& scenario, char* program) {
    const Request& request = c.request;
    // ensemble and merge come first; they check their own outputs, and the last field tells them
    // whether a run-only option was given.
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
        // A sweep writes one table; --save-scenario is the one single-run output it still accepts.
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
    // Qt is set up only when a chart was asked for, and kept until run_single returns.
    const auto gui = charts_need_qt(request, program);
    return run_single(request, scenario);
}

int run_command_line(int argc, char** argv) {
    auto c = std::make_unique<CommandLine>();
    // Set before parsing, so a given --threads replaces it.
    c->request.threads = available_cpus();
    // Set before the subcommands are added, which take it over.
    c->app.formatter(std::make_shared<Help>(subcommand_reads));
    c->app.set_version_flag("--version", "kiv-run " KIV_VERSION);
    declare_model_options(*c);
    declare_file_options(*c);
    declare_sweep_options(*c);
    declare_lab_commands(*c);
    c->ensemble_commands = add_ensemble_commands(c->app, c->ensemble);
    // After the subcommands, which would take it over.
    c->app.footer(
        "Examples:\n"
        "  kiv-run --R_0 3 --mean 5 --csv run.csv --png run.png\n"
        "  kiv-run --mode intermittent --sweep R_0=1.5:4:0.5 --sweep-csv sweep.csv");
    if (auto done = parse(*c, argc, argv)) return *done;
    if (auto error = check_options(*c)) return fail(exit_usage, *error);
    // Windows with dates are moved to the lab before read_scenario, so set_window sees only
    // windows in model days.
    if (c->rt->parsed() || c->fit->parsed()) {
        // Windows with dates wait for the cases, whose day 0 makes them model days.
        std::vector<std::string>& windows = c->request.windows;
        for (auto w = windows.begin(); w != windows.end();) {
            if (window_has_date(*w)) {
                c->lab.dated_windows.push_back(*w);
                w = windows.erase(w);
            } else {
                ++w;
            }
        }
    }
    Scenario scenario;
    if (auto error = read_scenario(*c, scenario)) return fail(exit_usage, *error);
    // merge reads no model options, so it gets no notes about normalising them.
    if (!c->ensemble_commands.merge->parsed()) note_normalisation(*c, scenario);
    return dispatch(*c, scenario, argv[0]);
}

// An exception's text on one line, at most 200 characters.
std::string one_line(const char* text) {
    // Carriage returns and newlines become spaces, and the text is cut at 200 bytes.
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
        // Every error that a step reports ends with its own exit code from here; the handlers
        // below catch only what escaped.
        return run_command_line(argc, argv);
    } catch (const std::bad_alloc&) {
        return fail(exit_failed, "out of memory");
    } catch (const std::exception& e) {
        return fail(exit_failed, "stopped by an unexpected error: " + one_line(e.what()));
    } catch (...) {
        return fail(exit_failed, "stopped by an unexpected error");
    }
}
