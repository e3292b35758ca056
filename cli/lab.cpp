// `kiv-run rt` and `kiv-run fit`: reading the cases, estimating or fitting, writing the
// outputs.
#include "cli/lab.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <sstream>

#include "analysis/case_data.h"
#include "analysis/daily_delay.h"
#include "analysis/fit.h"
#include "analysis/input_text.h"
#include "analysis/lab_report.h"
#include "analysis/quantile_sketch.h"
#include "analysis/renewal.h"
#include "analysis/rt_lab.h"
#include "cli/exit_status.h"
#include "cli/exports.h"
#include "cli/output_file.h"
#include "model/distribution_info.h"
#include "model/numbers.h"
#include "ui/xy_chart.h"

namespace kiv::cli {

using namespace kiv::analysis;

namespace {

// Chart colours shared by the R(t), incidence and fit charts below.
constexpr ColourRef dark_red = 0x002020C0;
constexpr ColourRef light_red = 0x00D8D8F8;
constexpr ColourRef grey = 0x00A0A0A0;
constexpr ColourRef light_grey = 0x00EEEEEE;
constexpr ColourRef blue = 0x00C04010;
constexpr ColourRef black = 0x00000000;
constexpr ColourRef green = 0x00208020;
constexpr ColourRef light_blue = 0x00F0C8A0;
constexpr ColourRef orange = 0x002090F0;

// The outputs a lab command writes, all or none.
struct LabOutputs {
    // The pointers below are what set.add returned for each output asked for; one stays null when
    // its option was not given, and every writer here tests for null before using it.
    Outputs set;
    Output* csv = nullptr;
    Output* json = nullptr;
    Output* png = nullptr;
    Output* svg = nullptr;
    Output* pdf = nullptr;
    Output* summary = nullptr;
    Output* saved = nullptr;
};

// Declares the outputs asked for; `default_to_stdout` is the one standard output gets when
// none is asked for. Nothing and an error when one cannot be written.
std::optional<OutputError> declare(const LabRequest& r, LabOutputs& out,
                                   const char* default_to_stdout) {
    // True when any output option names a path; only when none does is the default option's path
    // replaced by "-" for standard output. For example, rt with only --cases writes its CSV to
    // standard output, while rt with --json out.json writes no CSV.
    const bool any = !r.csv.empty() || !r.json.empty() || !r.png.empty() || !r.svg.empty() ||
                     !r.pdf.empty() || !r.summary.empty() || !r.save_scenario.empty();
    // One output to declare: the option name used in messages, its path (empty when not asked for)
    // and the LabOutputs field that receives the declared output.
    struct Wanted {
        const char* option;
        std::string path;
        Output** slot;
    };
    // Declared in this order, so when two cannot be written the error names the earlier one, and
    // the fields filled before the failure stay set.
    const Wanted wanted[] = {
        {"--csv", !any && std::string(default_to_stdout) == "--csv" ? "-" : r.csv, &out.csv},
        {"--json", r.json, &out.json},
        {"--png", r.png, &out.png},
        {"--svg", r.svg, &out.svg},
        {"--pdf", r.pdf, &out.pdf},
        {"--summary", !any && std::string(default_to_stdout) == "--summary" ? "-" : r.summary,
         &out.summary},
        {"--save-scenario", r.save_scenario, &out.saved},
    };
    // No output may replace a file read; the scenario read may be saved over.
    out.set.reads("--scenario", r.scenario_file, "--save-scenario");
    out.set.reads("--cases", r.cases);
    out.set.reads("--si-file", r.si_file);
    out.set.reads("--spans", r.spans_file);
    out.set.reads("--delay-file", r.delay_file);
    OutputError error;
    // An empty path means the output was not asked for and its field stays null; the first refusal
    // from add ends the loop with add's error.
    for (const Wanted& w : wanted) {
        if (w.path.empty()) continue;
        *w.slot = out.set.add(w.option, w.path, error);
        if (*w.slot == nullptr) return error;
    }
    return std::nullopt;
}

// Writes the text to the output's stream; a failed write shows when the outputs are committed,
// with its reason ("No space left on device").
void write_text(Output* out, const std::string& text) {
    // A null output writes nothing, so callers may pass an output that was not asked for.
    if (out != nullptr) std::fwrite(text.data(), 1, text.size(), out->stream());
}

// Writes the charts asked for: `chart` alone, or above `below` (at the same scale, so a picture
// twice as tall as wide fits both); the message naming the file and the reason when one cannot
// be written.
std::optional<std::string> write_charts(LabOutputs& out, const LabRequest& r, const XyChart& chart,
                                        const XyChart* below = nullptr) {
    // The picture formats in a fixed order; each requested one is drawn from the same chart, and
    // the first that cannot be written ends the loop.
    const std::pair<Output*, ChartFormat> charts[] = {
        {out.png, ChartFormat::Png}, {out.svg, ChartFormat::Svg}, {out.pdf, ChartFormat::Pdf}};
    for (const auto& [file, format] : charts) {
        if (file == nullptr) continue;
        // The lambda captures the charts, so each format draws the same content; with a chart
        // below, the two extra arguments of draw_xy_chart place `chart` in the first of two parts
        // and `below` in the second.
        const auto draw = [&chart, below](Canvas& canvas, const SurfaceRect& s) {
            if (below == nullptr) {
                draw_xy_chart(canvas, chart, s);
                return;
            }
            draw_xy_chart(canvas, chart, s, 0, 2);
            draw_xy_chart(canvas, *below, s, 1, 2);
        };
        // The picture has the requested width and height whatever the format; a failure message is
        // prefixed with the file's path.
        const auto failure = write_picture(format, file->stream(), r.width, r.height, draw);
        if (failure) return "cannot write " + file->path() + ": " + *failure;
    }
    return std::nullopt;
}

// A refusal or failure of a lab command: its exit code and one-line message.
struct LabError {
    // The exit code handed to cli::fail, such as exit_usage for a refused request or exit_failed
    // for a failed run or write.
    int code;
    std::string message;
};

// Lets the helpers below return a LabError and have run_rt and run_fit turn it into the command's
// exit code in one call.
int fail(const LabError& error) {
    return cli::fail(error.code, error.message);
}

// A refusal of the analysis layer with the option that gives the field.
std::string refusal_text(const LabRefusal& refusal) {
    // Each field gets the option that sets it as a prefix; for example a refusal of the window
    // days with text "0: ..." becomes "--window-days 0: ...". A refused --fit list that needs
    // onetime mode also gets the hint to give --mode onetime.
    switch (refusal.field) {
        case LabField::WindowDays:
            return "--window-days " + refusal.text;
        case LabField::Fit:
            return "--fit " + refusal.text +
                   (refusal.needs_onetime_mode ? ": give --mode onetime" : "");
        case LabField::Population:
            return "--population: " + refusal.text;
        case LabField::Reporting:
            return "--reporting: " + refusal.text;
        case LabField::Overdispersion:
            return "--overdispersion: " + refusal.text;
        case LabField::Starts:
            return "--starts: " + refusal.text;
    }
    // Reached only for a field value outside the enumerators listed, which then gets no option
    // prefix.
    return refusal.text;
}

// --day0 of dated cases: the date of model day 0.
std::optional<LabError> apply_day0(const LabRequest& r, DailyCases& data) {
    // Without --day0 the cases keep the day numbering they were read with.
    if (r.day0.empty()) return std::nullopt;
    if (auto error = set_day0(data, r.day0)) return LabError{exit_usage, "--day0 " + *error};
    return std::nullopt;
}

// Splits a window's text K=REDCT,FROM,TO at its '=' and commas; false when it has not three
// fields after K=.
bool window_fields(std::string_view text, std::string& key, std::vector<std::string>& fields) {
    // For example "1=0.5,10,20" gives key "1" and fields "0.5", "10", "20"; "1=0.5,10" has two
    // fields and "1=a,b,c,d" four, so both give false, as does text with no '='. Empty fields
    // count: "1=,," gives three empty fields and true.
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) return false;
    key = std::string(text.substr(0, equals));
    fields.clear();
    std::string_view rest = text.substr(equals + 1);
    // Each comma ends a field; the last field runs to the end of the text, since substr with npos
    // takes the rest.
    while (true) {
        const std::size_t comma = rest.find(',');
        fields.emplace_back(rest.substr(0, comma));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return fields.size() == 3;
}

// The windows given with dates set in `scenario`, their dates made model days of `data`: a
// start date is the start of its day (time d − 1), a stop date the end of its day (time d), so
// that the window covers its dates.
std::optional<LabError> set_dated_windows(const LabRequest& r, const DailyCases& data,
                                          Scenario& scenario) {
    // The windows are rewritten and set one by one, and the first that is refused ends the loop
    // with its message.
    for (const std::string& text : r.dated_windows) {
        if (!data.dated()) {
            return LabError{exit_usage, "--window " + excerpt(text) +
                                            ": a date needs a case file with dates (date,cases)"};
        }
        const std::string expected =
            ": expected K=REDCT,FROM,TO, FROM and TO numbers of days or dates YYYY-MM-DD";
        std::string key;
        std::vector<std::string> fields;
        if (!window_fields(text, key, fields)) {
            return LabError{exit_usage, "--window " + excerpt(text) + expected};
        }
        // Only FROM and TO may be dates; a field that does not parse as a date is passed on as
        // written. For example, a FROM date that is model day 10 becomes "9" and a TO date that is
        // model day 20 stays "20", so the window runs from time 9 to 20 and covers days 10 to 20.
        for (std::size_t i = 1; i < 3; ++i) {
            if (!parse_iso_date(fields[i])) continue;
            const double day = *model_day(data, fields[i]);
            fields[i] = shortest(i == 1 ? day - 1 : day);
        }
        // The window is rebuilt as K=REDCT,FROM,TO with day numbers in place of dates; a truthy
        // result from set_window is its refusal of the text.
        if (set_window(scenario, key + "=" + fields[0] + "," + fields[1] + "," + fields[2])) {
            return LabError{exit_usage, "--window " + excerpt(text) + expected};
        }
        // The whole scenario's values are checked after each window is set, so a value out of
        // range is reported against the --window that brought it in.
        if (const std::optional<SettingRefusal> refused = refuse_values(scenario)) {
            // "window.1.redct": the field's own name.
            const std::string field =
                refused->key.rfind("window.", 0) == 0 ? refused->key.substr(9) : refused->key;
            return LabError{exit_usage, "--window " + excerpt(text) + ": " + field + " " +
                                            shortest(refused->value) + ": " + refused->why};
        }
    }
    return std::nullopt;
}

// The cases `rt` estimates from, and what the outputs say of them.
struct RtCases {
    // The counts, the imports and the day numbering, possibly dated, that the estimate reads.
    DailyCases data;
    // Empty for cases read from a file; when filled, the chart plots entry d at day d + 1.
    std::vector<double> true_r;  // the run's own R(t) when the cases come from a run
    // How the cases are named in the chart header and in messages: the case file's path or a
    // description of the run.
    std::string source;
};

// The daily infections of a run of `base` (with Poisson noise when a seed is given) and the
// run's R(t) of every day.
std::optional<LabError> cases_of_run(const LabRequest& r, const Scenario& base, RtCases& cases) {
    // The scenario is copied so that normalising it leaves the caller's base as it was.
    Scenario scenario = base;
    normalise(scenario);
    // The model state is read after the run both for the failure reason and for the run's counts.
    auto state = std::make_unique<ModelState>();
    InstantaneousR instantaneous;
    // `instantaneous` is handed to the run so that it gathers the R(t) read below through
    // values().
    const RunResult result = run_scenario(scenario, *state, {&instantaneous});
    if (result != RunResult::Complete) {
        return LabError{exit_failed, "the run could not be made: " +
                                         run_failure_reason(*state, scenario.mode, result)};
    }
    // The seed infections are imported on day 0; the run's new infections follow from day 1.
    RunCases run = run_cases(*state);
    // Day 0 holds the seed's imports, so the counts start at day 0 rather than day 1.
    cases.data.cases = std::move(run.local);
    cases.data.imported = std::move(run.imported);
    cases.data.first_day = 0;
    cases.true_r = instantaneous.values();
    // With a seed, the local counts are replaced by Poisson draws around them; the imported counts
    // stay as the run made them.
    if (r.noise_seed) cases.data.cases = poisson_counts(cases.data.cases, *r.noise_seed);
    cases.source = "a KiV run";
    if (r.noise_seed) {
        cases.source += " with Poisson noise (seed " + std::to_string(*r.noise_seed) + ")";
    }
    return std::nullopt;
}

// The cases of `rt`: the case file or a run, at least one window and a day long.
std::optional<LabError> rt_cases(const LabRequest& r, const Scenario& base, RtCases& cases) {
    // run_rt has already made sure exactly one of --from-run and --cases is given.
    if (r.from_run) {
        if (auto error = cases_of_run(r, base, cases)) return error;
    } else {
        if (auto error = read_case_csv(r.cases, cases.data,
                                       CaseReading{CaseCounts::Any, r.column, r.fill_missing})) {
            return LabError{exit_usage, *error};
        }
        cases.source = excerpt(r.cases);
    }
    // --day0 is applied to cases from either source.
    if (auto error = apply_day0(r, cases.data)) return error;
    // rt refuses any window given with dates; only fit rewrites them, through set_dated_windows.
    if (!r.dated_windows.empty()) {
        return LabError{exit_usage, "--window " + excerpt(r.dated_windows.front()) +
                                        ": dates in a window are read by fit (of dated cases)"};
    }
    // The length check covers only sliding windows over daily counts; spans, counts of several
    // days and --days-per-count are left for analyse_rt to check. For example, --window-days 7
    // needs at least 8 days of cases, and 7 are refused.
    const bool sliding = r.spans.empty() && r.spans_file.empty();
    if (sliding && cases.data.days_per_count == 1 && r.days_per_count.empty() &&
        static_cast<int>(cases.data.cases.size()) < r.window_days + 1) {
        return LabError{exit_usage, "rt needs more days of cases than --window-days (" +
                                        std::to_string(r.window_days) + "): " + cases.source +
                                        " has " + std::to_string(cases.data.cases.size())};
    }
    return std::nullopt;
}

// The serial interval of `rt`: the file's, or a family's (the scenario's unless named).
std::optional<LabError> rt_interval(const LabRequest& r, const Scenario& base,
                                    SerialInterval& interval) {
    // An interval file takes the place of every family option; none of --si-distribution,
    // --si-mean or --si-sd is read when it is given.
    if (!r.si_file.empty()) {
        if (auto error = read_serial_interval(r.si_file, interval)) {
            return LabError{exit_usage, *error};
        }
        return std::nullopt;
    }
    DistributionKind kind = base.params.distribution;
    // Each of the family, mean and s.d. falls back to the scenario's own when its option is not
    // given.
    if (!r.si_distribution.empty()) kind = *distribution_by_key(r.si_distribution);
    const double mean = r.si_mean.value_or(base.params.mean);
    const double sd = r.si_sd.value_or(base.params.sd);
    // A run's own infections follow its kernel; observed cases follow the distribution stated.
    const bool run_kernel = r.from_run && r.si_distribution.empty() && !r.si_mean && !r.si_sd;
    if (auto error = run_kernel ? serial_interval_of(kind, mean, sd, interval)
                                : stated_serial_interval(kind, mean, sd, interval)) {
        return LabError{exit_usage, "--si-distribution/--si-mean/--si-sd: " + *error};
    }
    return std::nullopt;
}

// A number of an rt or fit option: finite, with a decimal point; nothing when not given.
std::optional<LabError> lab_number(const char* option, const std::string& text,
                                   std::optional<double>& value) {
    // An option not given leaves `value` as it was, which for every caller here is empty.
    if (text.empty()) return std::nullopt;
    const std::optional<double> v = parse_number(text);
    // A text that does not parse, or parses to an infinity or NaN, is refused with the option's
    // name and an excerpt of the text.
    if (!v || !std::isfinite(*v)) {
        return LabError{exit_usage, std::string(option) + " " + excerpt(text) +
                                        ": expected a finite number with a decimal point"};
    }
    value = *v;
    return std::nullopt;
}

// A whole number of an option from `lowest` to `highest`.
std::optional<LabError> lab_whole(const char* option, const std::string& text, double lowest,
                                  double highest, std::optional<double>& value) {
    if (auto error = lab_number(option, text, value)) return error;
    // An option not given passes; a given one must have no fractional part and lie in the range,
    // so with a range from 1, "2.5" and "0" are both refused.
    if (value && (*value != std::trunc(*value) || *value < lowest || *value > highest)) {
        return LabError{exit_usage, std::string(option) + " " + excerpt(text) +
                                        ": expected a whole number from " + shortest(lowest) +
                                        " to " + shortest(highest)};
    }
    return std::nullopt;
}

// Splits "a,b,c" at its commas.
std::vector<std::string> comma_fields(std::string_view text) {
    // Empty fields are kept: "a,,b" gives "a", "", "b", a trailing comma gives an empty last
    // field, and "" gives one empty field.
    std::vector<std::string> fields;
    while (true) {
        const std::size_t comma = text.find(',');
        fields.emplace_back(text.substr(0, comma));
        if (comma == std::string_view::npos) return fields;
        text.remove_prefix(comma + 1);
    }
}

// A span FROM,TO of days or dates; `where` names it in messages.
std::optional<LabError> read_span(const std::string& text, const DailyCases& data,
                                  const std::string& where, DaySpan& span) {
    // Exactly two fields are read, each as a model day number or a date through model_day; any
    // other count leaves from and to empty and is refused below.
    const std::vector<std::string> fields = comma_fields(text);
    std::optional<double> from, to;
    if (fields.size() == 2) {
        from = model_day(data, fields[0]);
        to = model_day(data, fields[1]);
    }
    // Both ends must be whole and within 1e9 in size, so that the casts to int below keep them
    // exactly. For example "3,10" gives the span 3 to 10, while "3.5,10" is refused. FROM not
    // being after TO is not checked here.
    if (!from || !to || *from != std::trunc(*from) || *to != std::trunc(*to) ||
        std::fabs(*from) > 1e9 || std::fabs(*to) > 1e9) {
        return LabError{exit_usage,
                        where + ": expected FROM,TO, whole days" +
                            (data.dated() ? std::string(" or dates YYYY-MM-DD") : std::string()) +
                            ", found \"" + excerpt(text) + "\""};
    }
    span = {static_cast<int>(*from), static_cast<int>(*to)};
    return std::nullopt;
}

// The spans of --spans FILE (rows start,end after a header start,end) and of each --span, with
// where each was given.
std::optional<LabError> read_spans(const LabRequest& r, const DailyCases& data,
                                   std::vector<DaySpan>& spans, std::vector<std::string>& where) {
    // The file's spans come first and the --span options are appended after them, with `where`
    // kept index for index beside `spans`; rt_refusal uses that to name the source of a refused
    // span.
    if (!r.spans_file.empty()) {
        const std::string name = "spans file " + excerpt(r.spans_file);
        std::string text;
        if (auto error = read_input_text(r.spans_file, text)) {
            return LabError{exit_usage, name + ": " + *error};
        }
        // When the text starts with the three bytes of the literal, reading begins after them so
        // the header comparison does not see them.
        std::size_t start = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0, line_number = 0;
        bool header = false;
        // Every line is numbered, blank ones included, so that a message such as "spans file
        // x.csv:4" points at the file's own line.
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(start, end - start);
            start = end + 1;
            ++line_number;
            while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
            if (line.empty()) continue;
            const std::string at = name + ":" + std::to_string(line_number);
            // The first line that is not blank must be exactly "start,end"; every later non-blank
            // line is one span.
            if (!header) {
                if (line != "start,end") {
                    return LabError{exit_usage,
                                    at + ": expected the header line start,end, found \"" +
                                        excerpt(line) + "\""};
                }
                header = true;
                continue;
            }
            DaySpan span{};
            if (auto error = read_span(line, data, at, span)) return error;
            spans.push_back(span);
            where.push_back(at);
        }
        // A file holding only its header is refused rather than giving no spans.
        if (spans.empty()) return LabError{exit_usage, name + ": no rows start,end"};
    }
    // --span may be repeated; each is named in messages by its own text.
    for (const std::string& text : r.spans) {
        DaySpan span{};
        const std::string at = "--span " + excerpt(text);
        if (auto error = read_span(text, data, at, span)) return error;
        spans.push_back(span);
        where.push_back(at);
    }
    return std::nullopt;
}

// The uncertain interval of --si-uncertain MEAN_SD,MEAN_MIN,MEAN_MAX,SD_SD,SD_MIN,SD_MAX around
// the interval's mean and s.d., with --si-draws N1,N2 and --seed.
std::optional<LabError> read_uncertain(const LabRequest& r, const Scenario& base,
                                       std::optional<UncertainInterval>& uncertain) {
    // --si-draws and --seed only make sense with --si-uncertain and are refused without it; when
    // both are given, the message names --si-draws.
    if (r.si_uncertain.empty()) {
        if (!r.si_draws.empty() || !r.seed.empty()) {
            return LabError{exit_usage, std::string(!r.si_draws.empty() ? "--si-draws" : "--seed") +
                                            " is for an uncertain interval: give --si-uncertain"};
        }
        return std::nullopt;
    }
    const char* expected =
        ": expected MEAN_SD,MEAN_MIN,MEAN_MAX,SD_SD,SD_MIN,SD_MAX, six numbers with a decimal "
        "point";
    // The draws vary a family's mean and s.d., so they are refused with an interval file.
    if (!r.si_file.empty()) {
        return LabError{exit_usage, "--si-uncertain draws a family's interval, not --si-file's"};
    }
    const std::vector<std::string> fields = comma_fields(r.si_uncertain);
    // With any count of fields other than six, the first round already gets no number and is
    // refused, so "0.5,1,3,0.5,1" fails on its missing sixth field.
    double v[6];
    for (std::size_t i = 0; i < 6; ++i) {
        const std::optional<double> x = fields.size() == 6 ? parse_number(fields[i]) : std::nullopt;
        if (!x || !std::isfinite(*x)) {
            return LabError{exit_usage, "--si-uncertain " + excerpt(r.si_uncertain) + expected};
        }
        v[i] = *x;
    }
    UncertainInterval u;
    // The family and the centres of the draws come from the same options, with the same fallbacks
    // to the scenario, as the fixed interval in rt_interval; v holds the s.d., lower and upper
    // bound, first for the mean and then for the s.d.
    u.kind = r.si_distribution.empty() ? base.params.distribution
                                       : *distribution_by_key(r.si_distribution);
    u.mean = {r.si_mean.value_or(base.params.mean), v[0], v[1], v[2]};
    u.sd = {r.si_sd.value_or(base.params.sd), v[3], v[4], v[5]};
    // Without --si-draws, both counts keep UncertainInterval's defaults. With it, "1000,20" sets
    // 1000 intervals drawn and 20 values drawn from each posterior; an empty field such as "1000,"
    // gives no number without an error and is caught by the !n1 || !n2 test.
    if (!r.si_draws.empty()) {
        const std::vector<std::string> draws = comma_fields(r.si_draws);
        std::optional<double> n1, n2;
        if (draws.size() != 2 || lab_whole("--si-draws", draws[0], 1, 100000, n1) ||
            lab_whole("--si-draws", draws[1], 1, 100000, n2) || !n1 || !n2) {
            return LabError{exit_usage, "--si-draws " + excerpt(r.si_draws) +
                                            ": expected N1,N2, whole numbers from 1 to 100000"};
        }
        u.draws = static_cast<int>(*n1);
        u.posterior_draws = static_cast<int>(*n2);
    }
    std::optional<double> seed;
    // The seed is at most 9e15, below 2^53, so the double holds it exactly and the cast to an
    // unsigned 64-bit integer keeps its value; without --seed the default seed stays.
    if (auto error = lab_whole("--seed", r.seed, 0, 9e15, seed)) return error;
    if (seed) u.seed = static_cast<std::uint64_t>(*seed);
    uncertain = u;
    return std::nullopt;
}

// The delay from infection to report of --delay-distribution/--delay-mean/--delay-sd or
// --delay-file, as daily weights; empty weights when none is asked for.
std::optional<LabError> read_delay(const LabRequest& r, std::vector<double>& weights,
                                   std::string& description) {
    // True when any one of the three family options is given; each of them conflicts with
    // --delay-file.
    const bool family =
        !r.delay_distribution.empty() || !r.delay_mean.empty() || !r.delay_sd.empty();
    // The delay file is read with the serial interval reader, and only its daily weights are kept.
    if (!r.delay_file.empty()) {
        if (family) {
            return LabError{exit_usage,
                            "--delay-file gives the delay: leave out --delay-distribution, "
                            "--delay-mean and --delay-sd"};
        }
        SerialInterval read;
        if (auto error = read_serial_interval(r.delay_file, read)) {
            // The reader names a serial interval file; this one is a delay's.
            return LabError{exit_usage, "--delay-file: " + *error};
        }
        weights = read.weights;
        description = "from " + excerpt(r.delay_file);
        return std::nullopt;
    }
    // Nothing asked for leaves the weights empty, which means no reporting delay.
    if (!family) return std::nullopt;
    std::optional<double> mean, sd;
    if (auto error = lab_number("--delay-mean", r.delay_mean, mean)) return error;
    if (auto error = lab_number("--delay-sd", r.delay_sd, sd)) return error;
    // A family delay needs all three options; for example --delay-mean 5 alone is refused.
    if (r.delay_distribution.empty() || !mean || !sd) {
        return LabError{exit_usage,
                        "a reporting delay needs --delay-distribution, --delay-mean and "
                        "--delay-sd (or --delay-file)"};
    }
    // The key has already passed the IsMember check against the keys of distribution_infos that
    // add_lab_options puts on --delay-distribution.
    const DistributionKind kind = *distribution_by_key(r.delay_distribution);
    DailyDelay delay;
    if (auto error = discretise_delay(kind, *mean, *sd, delay, "delay")) {
        return LabError{exit_usage, "--delay-distribution/--delay-mean/--delay-sd: " + *error};
    }
    weights = std::move(delay.weights);
    // The mean shown is the one given, while the s.d. is delay.sd as discretise_delay left it.
    description = r.delay_distribution + ", mean " + shortest(*mean) + ", s.d. " +
                  shortest(delay.sd) + " (infection to report)";
    return std::nullopt;
}

// An analysis refusal with the option that gives its field.
LabError rt_refusal(const RtRefusal& refusal, const std::vector<std::string>& span_where) {
    // Fields that name no option of their own, and any value outside the enumerators below, are
    // reported under --cases.
    const char* option = "--cases";
    switch (refusal.field) {
        case RtField::Spans:
            // refusal.span indexes the spans in the order read_spans gave them, which is the order
            // of span_where, so the message names the file line or the --span text.
            return {exit_usage, span_where[refusal.span] + ": " + refusal.text};
        case RtField::Cases:
            return {exit_usage, "rt " + refusal.text};
        case RtField::SpanStep:
            option = "--span-step";
            break;
        case RtField::DaysPerCount:
            option = "--days-per-count";
            break;
        case RtField::Prior:
            option = "--prior-mean/--prior-sd";
            break;
        case RtField::Quantiles:
            option = "--quantiles";
            break;
        case RtField::Uncertain:
            option = "--si-uncertain";
            break;
        case RtField::Delay:
            option = "--delay-distribution";
            break;
        case RtField::Threads:
            option = "--threads";
            break;
    }
    return {exit_usage, std::string(option) + ": " + refusal.text};
}

// rt's request beyond the cases and the fixed interval: the prior, quantiles, spans, the
// uncertain interval, aggregated counts, the delay.
std::optional<LabError> rt_request(const LabRequest& r, const Scenario& base, RtCases& cases,
                                   RtRequest& request, std::vector<std::string>& span_where) {
    // --span-step and --days-per-count must be whole days from 1 to 365; the prior's mean and s.d.
    // only need to be finite.
    std::optional<double> prior_mean, prior_sd, step, per_count;
    if (auto e = lab_number("--prior-mean", r.prior_mean, prior_mean)) return e;
    if (auto e = lab_number("--prior-sd", r.prior_sd, prior_sd)) return e;
    if (auto e = lab_whole("--span-step", r.span_step, 1, 365, step)) return e;
    if (auto e = lab_whole("--days-per-count", r.days_per_count, 1, 365, per_count)) return e;
    RtOptions& options = request.options;
    options.window_days = r.window_days;
    // The prior is changed only when either option is given, and the one left out is taken as 5.0;
    // for example --prior-mean 2 alone sets a prior of mean 2 and s.d. 5.
    if (prior_mean || prior_sd) {
        if (auto error = set_prior(options, prior_mean.value_or(5.0), prior_sd.value_or(5.0))) {
            return LabError{exit_usage, "--prior-mean/--prior-sd: " + *error};
        }
    }
    if (!r.quantiles.empty()) {
        std::vector<Quantile> parsed;
        if (auto error = parse_quantiles(r.quantiles, parsed)) {
            return LabError{exit_usage, "--quantiles " + *error};
        }
        for (const Quantile& q : parsed) {
            // Each parsed quantile becomes a probability as its parts over quantile_denominator;
            // the test written as !(p > 0 && p < 1) refuses 0 %, 100 % and anything outside, and
            // the order is kept, so the chart takes its band from the first and the last.
            const double p =
                static_cast<double>(q.parts) / static_cast<double>(quantile_denominator);
            if (!(p > 0 && p < 1)) {
                return LabError{exit_usage, "--quantiles " + excerpt(r.quantiles) +
                                                ": expected percentages above 0 and below 100"};
            }
            options.quantiles.push_back(p);
        }
    }
    // Read in this order, so the first refusal among spans, uncertain interval and delay is the
    // one reported.
    if (auto error = read_spans(r, cases.data, request.spans, span_where)) return error;
    if (auto error = read_uncertain(r, base, request.uncertain)) return error;
    if (auto error = read_delay(r, request.delay, request.delay_description)) return error;
    // Without --span-step, sliding windows start on every day.
    request.span_step = step ? static_cast<int>(*step) : 1;
    // Without --days-per-count, the case file's own days per count is used, which a week_start
    // column sets to 7.
    request.days_per_count = per_count ? static_cast<int>(*per_count) : cases.data.days_per_count;
    request.threads = r.threads;
    request.cases = Incidence{cases.data.cases, cases.data.imported, cases.data.first_day};
    const DailyCases& data = cases.data;
    // The label function refers to cases.data, so `cases` has to outlive every use of
    // request.day_label; in run_rt both are locals of the same call.
    request.day_label = [&data](int day) { return day_label(data, day); };
    return std::nullopt;
}

// The points of a window in the chart: its last day for sliding windows, its span from its
// first day to its last for spans of one's own (each a separate piece).
void add_window(XyBand& band, XySeries& line, const RtWindow& w, bool spans, double low,
                double high, double value) {
    // A sliding window gives only its last day; a span gives its first and last day and then a
    // point at its last day with NaN values, which ends the piece. For example a span from day 10
    // to 16 with estimate 1.2 gives (10, 1.2), (16, 1.2) and (16, NaN).
    const double x[] = {static_cast<double>(w.t_start), static_cast<double>(w.t_end), NAN};
    for (int i = spans ? 0 : 1; i < (spans ? 3 : 2); ++i) {
        const bool gap = std::isnan(x[i]);
        band.x.push_back(gap ? x[1] : x[i]);
        band.low.push_back(gap ? NAN : low);
        band.high.push_back(gap ? NAN : high);
        line.x.push_back(gap ? x[1] : x[i]);
        line.y.push_back(gap ? NAN : value);
    }
}

// The three header lines of the R(t) chart: what it is from, the interval, the band and flags.
std::vector<std::string> rt_chart_header(const LabRequest& r, const RtCases& cases,
                                         const RtRequest& request, const RtAnalysis& analysis) {
    // The first line names the source, how the daily series was obtained when it is not the
    // observed counts, and whether sliding windows or given spans were used.
    std::string from = "R(t) from " + cases.source;
    if (analysis.kind == IncidenceKind::Reconstructed) {
        from += " (daily counts reconstructed from counts per " +
                std::to_string(request.days_per_count) + " days)";
    } else if (analysis.kind == IncidenceKind::Deconvolved) {
        from += " (infections deconvolved from reports)";
    }
    from += request.spans.empty() ? ", windows of " + std::to_string(r.window_days) + " days"
                                  : std::string(", spans given");
    // The band's text is 95 % without --quantiles, else the first and the last quantile given.
    const std::vector<double>& q = request.options.quantiles;
    const std::string band =
        q.empty() ? std::string("band: 95 % of the posterior")
                  : "band: " + quantile_label(q.front()) + " to " + quantile_label(q.back());
    // The note on unreported days is added only when the analysis has a first incomplete day.
    return {from, "serial interval: " + analysis.interval_description,
            band + "; grey: flagged (CV above 0.3 or pressure below 12" +
                (analysis.first_incomplete_day ? ", or not all reported yet" : "") +
                "), cut at the top"};
}

XyChart rt_chart(const LabRequest& r, const RtCases& cases, const RtRequest& request,
                 const RtAnalysis& analysis) {
    const std::vector<RtWindow>& windows = analysis.windows;
    // Sliding windows with a step above one day are drawn as pieces too, so --span-step 7 shows
    // one piece per week.
    const bool spans = !request.spans.empty() || request.span_step > 1;
    XyChart chart;
    chart.header = rt_chart_header(r, cases, request, analysis);
    chart.y_caption = "R(t)";
    chart.x_caption =
        cases.data.dated() ? (spans ? "date" : "date (last day of the window)") : "day";
    // For dated cases, the x axis counts from the date of model day 0.
    if (cases.data.dated()) chart.x_date_origin = *parse_iso_date(cases.data.day0);
    chart.reference_y = 1.0;
    chart.reference_colour = green;
    chart.reference_label = "R = 1";
    // Flagged windows' bands may reach far up and would set the scale: theirs are light grey
    // under the others and cut at the box, their estimate the grey line, and the scale
    // follows the other windows' bands.
    XyBand band{"95 % interval", light_red, {}, {}, {}};
    XyBand flagged_band{"flagged interval", light_grey, {}, {}, {}};
    if (!request.options.quantiles.empty()) band.label = "interval";
    XySeries estimate{"R(t) estimate", dark_red, {}, {}};
    XySeries flagged{"flagged", grey, {}, {}};
    // Each window goes into both the main series and the flagged series, with NaN in the one it
    // does not belong to, so both keep the same x positions and each breaks where the other is
    // drawn.
    for (const RtWindow& w : windows) {
        // With --quantiles, the band runs from the first quantile to the last; otherwise it runs
        // from q025 to q975.
        const double low = w.quantiles.empty() ? w.q025 : w.quantiles.front();
        const double high = w.quantiles.empty() ? w.q975 : w.quantiles.back();
        add_window(band, estimate, w, spans, w.flagged ? NAN : low, w.flagged ? NAN : high,
                   w.flagged ? NAN : w.mean);
        add_window(flagged_band, flagged, w, spans, w.flagged ? low : NAN, w.flagged ? high : NAN,
                   w.flagged ? w.mean : NAN);
    }
    const bool any_flagged =
        std::any_of(windows.begin(), windows.end(), [](const RtWindow& w) { return w.flagged; });
    chart.bands.push_back(band);
    chart.series.push_back(estimate);
    chart.series.push_back(flagged);
    if (!cases.true_r.empty()) {
        XySeries truth{"true R(t) of the run", blue, {}, {}};
        for (std::size_t d = 0; d < cases.true_r.size(); ++d) {
            truth.x.push_back(static_cast<double>(d + 1));
            truth.y.push_back(cases.true_r[d]);
        }
        chart.series.push_back(truth);
    }
    // The scale is fitted while the flagged band is not yet among the bands, so that the flagged
    // windows' interval ends cannot widen it.
    chart.scale = fit_scale(chart);
    // R(t) charts read best from 0 to a little above the largest interval end of the windows
    // not flagged, at most 5. The flagged windows' bands, which may reach far higher, are drawn
    // under the others and cut at the box.
    chart.scale.ymax = std::min(chart.scale.ymax, 5.0);
    // Inserted at the front, the flagged band is drawn before, and so under, the main band.
    if (any_flagged) chart.bands.insert(chart.bands.begin(), flagged_band);
    return chart;
}

// The incidence under the R(t) chart, when there is more to it than the daily counts: local
// cases with the imported ones stacked over them, or the counts observed (per day of their
// count) with the daily series reconstructed or deconvolved from them drawn apart. Nothing
// for plain daily cases, whose chart stays as it was.
std::optional<XyChart> incidence_chart(const RtCases& cases, const RtRequest& request,
                                       const RtAnalysis& analysis, XyChart& rt) {
    const DailyCases& data = cases.data;
    // The search starts at index 1, so the day-0 imports of a run's seed alone do not count as
    // imports; min keeps the start valid for an empty vector.
    const bool imported =
        std::any_of(data.imported.begin() + std::min<std::ptrdiff_t>(1, std::ssize(data.imported)),
                    data.imported.end(), [](double c) { return c != 0.0; });
    // Plain daily counts without imports get no second chart, and the R(t) chart keeps its own x
    // range.
    if (!imported && analysis.kind == IncidenceKind::Observed) return std::nullopt;
    XyChart chart;
    chart.y_caption = "cases";
    chart.x_caption = data.dated() ? "date" : "day";
    chart.x_date_origin = rt.x_date_origin;
    const int k = request.days_per_count;
    // Local counts fill from 0 up to the local count, and the imported band sits on top from the
    // local count to local plus imported.
    if (imported) {
        chart.header = {"incidence: imported cases stacked over local ones"};
        XyBand local{"local", light_blue, {}, {}, {}};
        XyBand stacked{"imported", orange, {}, {}, {}};
        for (std::size_t d = 0; d < data.cases.size(); ++d) {
            const double day = data.first_day + static_cast<double>(d);
            local.x.push_back(day);
            local.low.push_back(0.0);
            local.high.push_back(data.cases[d]);
            stacked.x.push_back(day);
            stacked.low.push_back(data.cases[d]);
            stacked.high.push_back(data.cases[d] + data.imported[d]);
        }
        chart.bands = {local, stacked};
    } else {
        const bool rebuilt = analysis.kind == IncidenceKind::Reconstructed;
        chart.header = {rebuilt ? "incidence: counts per " + std::to_string(k) +
                                      " days (per day, grey) and the daily counts reconstructed "
                                      "from them (red)"
                                : std::string("incidence: reports (grey points) and the "
                                              "infections deconvolved from them (red)")};
        XySeries observed{rebuilt ? "count per day" : "reported", grey, {}, {}, !rebuilt};
        // Each count is spread evenly over the days it covers when counts span several days;
        // otherwise every count is its own day. For example with k = 7 and first day 1, the third
        // count (b = 2) of 70 gives 10 on each of days 15 to 21.
        for (std::size_t b = 0; b < data.cases.size(); ++b) {
            for (int d = 0; d < (rebuilt ? k : 1); ++d) {
                observed.x.push_back(data.first_day + static_cast<double>(b) * (rebuilt ? k : 1) +
                                     d);
                observed.y.push_back(data.cases[b] / (rebuilt ? k : 1));
            }
        }
        XySeries daily{rebuilt ? "reconstructed" : "deconvolved", dark_red, {}, {}};
        // The daily series starts at the analysis's own first day, which may differ from the first
        // day of the counts.
        for (std::size_t d = 0; d < analysis.incidence.size(); ++d) {
            daily.x.push_back(analysis.first_day + static_cast<double>(d));
            daily.y.push_back(analysis.incidence[d]);
        }
        chart.series = {observed, daily};
    }
    // Both charts end up with the union of their x ranges; since `rt` is changed through the
    // reference, the R(t) chart has to be drawn after this call.
    chart.scale = fit_scale(chart);
    // One x axis for both: from the first day of the cases to the last.
    rt.scale.xmin = chart.scale.xmin = std::min(rt.scale.xmin, chart.scale.xmin);
    rt.scale.xmax = chart.scale.xmax = std::max(rt.scale.xmax, chart.scale.xmax);
    return chart;
}

// The cases of `fit`: whole counts on the model's days.
std::optional<LabError> fit_cases_of(const LabRequest& r, DailyCases& data) {
    // Unlike rt, fit reads only whole counts, and takes neither a column choice nor missing rows
    // as 0.
    if (auto error = read_case_csv(r.cases, data, CaseCounts::Whole)) {
        return LabError{exit_usage, *error};
    }
    return apply_day0(r, data);
}

// No longer runs than the longest: the data's days from the earliest seed.
std::optional<LabError> check_run_days(const LabRequest& r, const Scenario& base,
                                       const DailyCases& data, const FitOptions& options) {
    // The run needed may reach back before the first counted day, depending on the fitted
    // parameters.
    const int most = max_fit_days(base);
    const double run_days = fit_run_days(data, options.parameters);
    if (run_days <= most) return std::nullopt;
    // When the counts start at day 1 and the run is exactly as long as the file, the message
    // speaks of the file's length. For example, 400 days against a longest run of 365 gives "400
    // days; a fit follows at most 365 days".
    if (data.first_day == 1 && run_days == static_cast<double>(data.cases.size())) {
        return LabError{exit_usage, "case file " + excerpt(r.cases) + ": " +
                                        std::to_string(data.cases.size()) +
                                        " days; a fit follows at most " + std::to_string(most) +
                                        " days (the longest run)"};
    }
    return LabError{exit_usage, "case file " + excerpt(r.cases) + ": the fit needs runs of " +
                                    shortest(run_days) + " days, from the seed to model day " +
                                    std::to_string(data.last_day()) + "; a run is at most " +
                                    std::to_string(most) + " days"};
}

// The options of `fit` from the request, each checked with the option that gives it.
std::optional<LabError> fit_options_of(const LabRequest& r, const Scenario& base,
                                       const DailyCases& data, FitOptions& options) {
    // The list is read against the number of counted days and the first day, which the parameters
    // may refer to.
    if (auto error = parse_fit_list(r.fit, static_cast<int>(data.cases.size()), options.parameters,
                                    data.first_day)) {
        return LabError{exit_usage, "--fit " + *error};
    }
    // The run length depends on the parsed parameters, so it is checked only after the list is
    // read.
    if (auto error = check_run_days(r, base, data, options)) return error;
    // The population, reporting fraction, overdispersion and starts are checked together with the
    // parameters and mode before any of them is stored.
    if (auto refusal = check_fit_request(options.parameters, base.mode, r.population, r.reporting,
                                         r.overdispersion, r.starts)) {
        return LabError{exit_usage, refusal_text(*refusal)};
    }
    options.population_size = r.population;
    options.overdispersion = r.overdispersion;
    options.reporting = r.reporting;
    options.starts = r.starts;
    // The delay is read into the options before the final check, so check_fit_options sees the
    // options complete.
    if (auto error = read_delay(r, options.delay, options.delay_description)) return error;
    if (auto error = check_fit_options(options)) return LabError{exit_usage, *error};
    return std::nullopt;
}

XyChart fit_chart(const LabRequest& r, const DailyCases& data, const FitOptions& options,
                  const FitResult& result) {
    XyChart chart;
    std::string values;
    // Estimates are joined with a comma and two spaces, each as its name, value and interval in
    // %.4g, for example "R_0 = 2.346 (2.1 to 2.6)".
    for (const FitEstimate& e : result.estimates) {
        if (!values.empty()) values += ",  ";
        values += e.name + format(" = %.4g (%.4g to %.4g)", {e.value, e.lower, e.upper});
    }
    chart.header = {
        "KiV fitted to " + excerpt(r.cases) + " (" + likelihood_name(options) + " counts)", values,
        format("log-likelihood %.2f; population %g, reporting fraction %g",
               {result.log_likelihood, options.population_size, options.reporting})};
    chart.y_caption = "cases";
    chart.x_caption = data.dated() ? "date" : "day";
    if (data.dated()) chart.x_date_origin = *parse_iso_date(data.day0);
    XySeries observed{"observed", black, {}, {}, true};
    XySeries fitted_curve{"fitted", dark_red, {}, {}};
    // result.expected is read at the same index as the counts, so it holds one expected count for
    // each counted day.
    for (std::size_t d = 0; d < data.cases.size(); ++d) {
        const double day = data.first_day + static_cast<double>(d);
        observed.x.push_back(day);
        observed.y.push_back(data.cases[d]);
        fitted_curve.x.push_back(day);
        fitted_curve.y.push_back(result.expected[d]);
    }
    chart.series = {observed, fitted_curve};
    chart.scale = fit_scale(chart);
    return chart;
}

// A note when counts lie on or before the seed's day with t0 not fitted: the run expects no
// cases there, so they weigh against every fit.
void note_cases_before_the_seed(const LabRequest& r, const DailyCases& data,
                                const FitOptions& options) {
    // No note with --quiet, when the counts start after day 0, or when t0 is among the fitted
    // parameters.
    if (r.quiet || data.first_day > 0) return;
    for (const FitParameter& p : options.parameters) {
        if (p.name == "t0") return;
    }
    double before = 0.0;
    // Adds up the counts of the days up to day 0; for example with first day -2 and counts 3, 0,
    // 4, 5, days -2 to 0 give 7.
    for (std::size_t i = 0; i < data.cases.size() && data.first_day + static_cast<int>(i) <= 0;
         ++i) {
        before += data.cases[i];
    }
    // Days before the seed that hold only zeros weigh nothing, so they get no note.
    if (before == 0.0) return;
    const std::string day = data.dated() ? " (" + day_label(data, 0) + ")" : std::string();
    std::fprintf(stderr,
                 "kiv-run: note: %s cases lie on or before model day 0%s, when the run is "
                 "seeded: it expects none there; fit t0 (--fit ...,t0) or give --day0\n",
                 shortest(before).c_str(), day.c_str());
}

}  // namespace

// False when the text is not of the form K=REDCT,FROM,TO; otherwise true when FROM or TO, or both,
// parse as dates.
bool window_has_date(const std::string& text) {
    std::string key;
    std::vector<std::string> fields;
    if (!window_fields(text, key, fields)) return false;
    return parse_iso_date(fields[1]).has_value() || parse_iso_date(fields[2]).has_value();
}

int run_rt(const LabRequest& r, const Scenario& base) {
    // Both --from-run and --cases, or neither, are refused.
    if (r.from_run == !r.cases.empty()) {
        return fail(exit_usage, "rt needs the cases: either --cases FILE or --from-run");
    }
    // The window length is checked first, before any case file is read or any run is made.
    if (auto refusal = check_window_days(r.window_days)) {
        return fail(exit_usage, refusal_text(*refusal));
    }
    RtCases cases;
    // The order matters: the request reads the spans against the cases' days, and the analysis
    // needs both the interval and the request.
    if (auto error = rt_cases(r, base, cases)) return fail(*error);
    RtRequest request;
    if (auto error = rt_interval(r, base, request.interval)) return fail(*error);
    std::vector<std::string> span_where;
    if (auto error = rt_request(r, base, cases, request, span_where)) return fail(*error);
    RtAnalysis analysis;
    if (auto refusal = analyse_rt(request, analysis)) return fail(rt_refusal(*refusal, span_where));

    LabOutputs out;
    // Outputs are declared only after the analysis has succeeded, so a refusal of the request
    // returns before any output is declared.
    if (auto error = declare(r, out, "--csv")) return fail(*error);
    // The report points at request and analysis, which are locals of this call and outlive every
    // writer below.
    RtReport report{cases.source,     cases.data.first_date, request.options, request.interval,
                    analysis.windows, cases.true_r,          cases.data.day0};
    report.request = &request;
    report.analysis = &analysis;
    // rt_csv is built even when no CSV was asked for; write_text then writes nothing.
    write_text(out.csv, rt_csv(report));
    if (out.json != nullptr) write_text(out.json, rt_json(report));
    // The charts are built only when a picture output is asked for.
    if (out.png != nullptr || out.svg != nullptr || out.pdf != nullptr) {
        XyChart chart = rt_chart(r, cases, request, analysis);
        // Building the incidence chart may widen the R(t) chart's x range, so it comes before
        // writing.
        const std::optional<XyChart> below = incidence_chart(cases, request, analysis, chart);
        if (auto failure = write_charts(out, r, chart, below ? &*below : nullptr)) {
            return fail(exit_failed, *failure);
        }
    }
    OutputError error;
    // Nothing counts as written until commit succeeds; its error becomes the exit code and
    // message.
    if (!out.set.commit(error)) return fail(error);
    return 0;
}

int run_fit(const LabRequest& r, const Scenario& scenario) {
    if (r.cases.empty()) return fail(exit_usage, "fit needs the cases: --cases FILE");
    if (r.fit.empty()) return fail(exit_usage, "fit needs the parameters to fit: --fit R_0,I_init");
    DailyCases data;
    if (auto error = fit_cases_of(r, data)) return fail(*error);
    Scenario base = scenario;
    // Windows with dates are set on a copy of the scenario, after the cases are read, since their
    // dates are turned into the cases' model days.
    if (auto error = set_dated_windows(r, data, base)) return fail(*error);
    FitOptions options;
    if (auto error = fit_options_of(r, base, data, options)) return fail(*error);
    // The note goes to standard error before the fit runs; it is not an error and the fit still
    // goes ahead.
    note_cases_before_the_seed(r, data, options);

    FitResult result;
    // A fit that cannot be made ends with exit_failed, unlike refused options, which end with
    // exit_usage.
    if (auto error = fit_cases(base, data, options, result)) return fail(exit_failed, *error);

    LabOutputs out;
    // With no output option, the summary goes to standard output.
    if (auto error = declare(r, out, "--summary")) return fail(*error);

    if (out.summary != nullptr) {
        const FitReport report{r.cases, excerpt(r.cases), &data, &options, &result};
        // --summary-format json chooses the JSON summary; any other value gives the text one.
        const std::string text =
            r.summary_format == "json" ? fit_summary_json(report) : fit_summary_text(report);
        write_text(out.summary, text);
    }
    if (out.csv != nullptr) {
        write_text(out.csv, fit_csv(data, result));
    }
    if (out.saved != nullptr) {
        std::ostringstream text;
        // The saved scenario is result.scenario, the fit's own, and not the one the fit started
        // from.
        write_scenario(result.scenario, text);
        write_text(out.saved, text.str());
    }
    if (out.png != nullptr || out.svg != nullptr || out.pdf != nullptr) {
        const XyChart chart = fit_chart(r, data, options, result);
        // The fit chart is drawn alone, with no second chart below it.
        if (auto failure = write_charts(out, r, chart)) return fail(exit_failed, *failure);
    }
    OutputError error;
    if (!out.set.commit(error)) return fail(error);
    return 0;
}

}  // namespace kiv::cli

namespace kiv::cli {

// Registers the lab options on the two subcommands, all bound to fields of the one LabRequest;
// only the delay options are shared by rt and fit.
void add_lab_options(CLI::App& rt, CLI::App& fit, LabRequest& lab) {
    std::vector<std::string> families;
    // The delay families allowed are the keys of distribution_infos, used below to check
    // --delay-distribution.
    for (const DistributionInfo& d : distribution_infos) families.emplace_back(d.key);
    rt.add_option("--span", lab.spans,
                  "a window of one's own, FROM,TO (days, or dates of dated cases); repeatable")
        ->type_name("FROM,TO");
    rt.add_option("--spans", lab.spans_file, "windows of one's own: a CSV with rows start,end")
        ->type_name("FILE");
    rt.add_option("--span-step", lab.span_step,
                  "days between the starts of sliding windows (7 with --window-days 7: weeks "
                  "apart)")
        ->type_name("DAYS");
    rt.add_option("--prior-mean", lab.prior_mean, "mean of R's Gamma prior (default 5)")
        ->type_name("R");
    rt.add_option("--prior-sd", lab.prior_sd, "s.d. of R's Gamma prior (default 5)")
        ->type_name("R");
    rt.add_option("--quantiles", lab.quantiles,
                  "the posterior's quantiles as percentages, e.g. 5,25,50,75,95 (default 2.5,97.5)")
        ->type_name("LIST");
    rt.add_option("--si-uncertain", lab.si_uncertain,
                  "an uncertain interval: its mean and s.d. each drawn from a normal around "
                  "--si-mean and --si-sd with the s.d. and bounds given")
        ->type_name("MEAN_SD,MEAN_MIN,MEAN_MAX,SD_SD,SD_MIN,SD_MAX");
    rt.add_option("--si-draws", lab.si_draws,
                  "with --si-uncertain: intervals drawn and values drawn from each posterior "
                  "(default 500,50)")
        ->type_name("N1,N2");
    rt.add_option("--seed", lab.seed, "with --si-uncertain: the seed of the draws (default 1)")
        ->type_name("N");
    rt.add_option("--column", lab.column,
                  "the case file's column of counts (default: cases or local)")
        ->type_name("NAME");
    rt.add_flag("--fill-missing", lab.fill_missing, "count the case file's missing rows as 0");
    rt.add_option("--days-per-count", lab.days_per_count,
                  "counts of K days each (7 for weekly counts; a week_start column says 7): "
                  "daily counts reconstructed by expectation-maximisation")
        ->type_name("K");
    // The same four delay options go on both commands and write to the same fields, so read_delay
    // serves rt and fit alike.
    for (CLI::App* command : {&rt, &fit}) {
        command
            ->add_option("--delay-distribution", lab.delay_distribution,
                         "cases counted by report date: the family of the delay from infection "
                         "to report")
            ->check(CLI::IsMember(families));
        command->add_option("--delay-mean", lab.delay_mean, "the delay's mean")->type_name("DAYS");
        command->add_option("--delay-sd", lab.delay_sd, "the delay's s.d.")->type_name("DAYS");
        command
            ->add_option("--delay-file", lab.delay_file,
                         "the delay as a CSV day,weight from day 0 or 1 instead")
            ->type_name("FILE");
    }
}

}  // namespace kiv::cli
