// `kiv-run rt` and `kiv-run fit`: reading the cases, estimating or fitting, writing the
// outputs.
#include "cli/lab.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <sstream>

#include "analysis/case_data.h"
#include "analysis/fit.h"
#include "analysis/input_text.h"
#include "analysis/lab_report.h"
#include "analysis/renewal.h"
#include "cli/exit_status.h"
#include "cli/exports.h"
#include "cli/output_file.h"
#include "model/distribution_info.h"
#include "model/numbers.h"
#include "ui/xy_chart.h"

namespace kiv::cli {

using namespace kiv::analysis;

namespace {

constexpr ColourRef dark_red = 0x002020C0;
constexpr ColourRef light_red = 0x00D8D8F8;
constexpr ColourRef grey = 0x00A0A0A0;
constexpr ColourRef light_grey = 0x00EEEEEE;
constexpr ColourRef blue = 0x00C04010;
constexpr ColourRef black = 0x00000000;
constexpr ColourRef green = 0x00208020;

// The outputs a lab command writes, all or none.
struct LabOutputs {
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
    const bool any = !r.csv.empty() || !r.json.empty() || !r.png.empty() || !r.svg.empty() ||
                     !r.pdf.empty() || !r.summary.empty() || !r.save_scenario.empty();
    struct Wanted {
        const char* option;
        std::string path;
        Output** slot;
    };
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
    OutputError error;
    for (const Wanted& w : wanted) {
        if (w.path.empty()) continue;
        *w.slot = out.set.add(w.option, w.path, error);
        if (*w.slot == nullptr) return error;
    }
    return std::nullopt;
}

bool write_text(Output* out, const std::string& text) {
    return out == nullptr || std::fwrite(text.data(), 1, text.size(), out->stream()) == text.size();
}

// Writes the charts asked for; the message naming the file and the reason when one cannot be
// written.
std::optional<std::string> write_charts(LabOutputs& out, const LabRequest& r,
                                        const XyChart& chart) {
    const std::pair<Output*, ChartFormat> charts[] = {
        {out.png, ChartFormat::Png}, {out.svg, ChartFormat::Svg}, {out.pdf, ChartFormat::Pdf}};
    for (const auto& [file, format] : charts) {
        if (file == nullptr) continue;
        const auto failure = write_picture(format, file->stream(), r.width, r.height,
                                           [&chart](Canvas& canvas, const SurfaceRect& surface) {
                                               draw_xy_chart(canvas, chart, surface);
                                           });
        if (failure) return "cannot write " + file->path() + ": " + *failure;
    }
    return std::nullopt;
}

// A refusal or failure of a lab command: its exit code and one-line message.
struct LabError {
    int code;
    std::string message;
};

int fail(const LabError& error) {
    return cli::fail(error.code, error.message);
}

// A refusal of the analysis layer with the option that gives the field.
std::string refusal_text(const LabRefusal& refusal) {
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
    return refusal.text;
}

// --day0 of dated cases: the date of model day 0.
std::optional<LabError> apply_day0(const LabRequest& r, DailyCases& data) {
    if (r.day0.empty()) return std::nullopt;
    if (auto error = set_day0(data, r.day0)) return LabError{exit_usage, "--day0 " + *error};
    return std::nullopt;
}

// Splits a window's text K=REDCT,FROM,TO at its '=' and commas; false when it has not three
// fields after K=.
bool window_fields(std::string_view text, std::string& key, std::vector<std::string>& fields) {
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) return false;
    key = std::string(text.substr(0, equals));
    fields.clear();
    std::string_view rest = text.substr(equals + 1);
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
        for (std::size_t i = 1; i < 3; ++i) {
            if (!parse_iso_date(fields[i])) continue;
            const double day = *model_day(data, fields[i]);
            fields[i] = shortest(i == 1 ? day - 1 : day);
        }
        if (set_window(scenario, key + "=" + fields[0] + "," + fields[1] + "," + fields[2])) {
            return LabError{exit_usage, "--window " + excerpt(text) + expected};
        }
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
    DailyCases data;
    std::vector<double> true_r;  // the run's own R(t) when the cases come from a run
    std::string source;
};

// The daily infections of a run of `base` (with Poisson noise when a seed is given) and the
// run's R(t) of every day.
std::optional<LabError> cases_of_run(const LabRequest& r, const Scenario& base, RtCases& cases) {
    Scenario scenario = base;
    normalise(scenario);
    auto state = std::make_unique<ModelState>();
    InstantaneousR instantaneous;
    const RunResult result = run_scenario(scenario, *state, {&instantaneous});
    if (result != RunResult::Complete) {
        return LabError{exit_failed, "the run could not be made: " +
                                         run_failure_reason(*state, scenario.mode, result)};
    }
    cases.data.cases = daily_infections(*state);
    cases.data.first_day = 1;
    cases.true_r = instantaneous.values();
    if (r.noise_seed) cases.data.cases = poisson_counts(cases.data.cases, *r.noise_seed);
    cases.source = "a KiV run";
    if (r.noise_seed) {
        cases.source += " with Poisson noise (seed " + std::to_string(*r.noise_seed) + ")";
    }
    return std::nullopt;
}

// The cases of `rt`: the case file or a run, at least one window and a day long.
std::optional<LabError> rt_cases(const LabRequest& r, const Scenario& base, RtCases& cases) {
    if (r.from_run) {
        if (auto error = cases_of_run(r, base, cases)) return error;
    } else {
        if (auto error = read_case_csv(r.cases, cases.data)) return LabError{exit_usage, *error};
        cases.source = excerpt(r.cases);
    }
    if (auto error = apply_day0(r, cases.data)) return error;
    if (!r.dated_windows.empty()) {
        return LabError{exit_usage, "--window " + excerpt(r.dated_windows.front()) +
                                        ": dates in a window are read by fit (of dated cases)"};
    }
    if (static_cast<int>(cases.data.cases.size()) < r.window_days + 1) {
        return LabError{exit_usage, "rt needs more days of cases than --window-days (" +
                                        std::to_string(r.window_days) + "): " + cases.source +
                                        " has " + std::to_string(cases.data.cases.size())};
    }
    return std::nullopt;
}

// The serial interval of `rt`: the file's, or a family's (the scenario's unless named).
std::optional<LabError> rt_interval(const LabRequest& r, const Scenario& base,
                                    SerialInterval& interval) {
    if (!r.si_file.empty()) {
        if (auto error = read_serial_interval(r.si_file, interval)) {
            return LabError{exit_usage, *error};
        }
        return std::nullopt;
    }
    DistributionKind kind = base.params.distribution;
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

XyChart rt_chart(const LabRequest& r, const RtCases& cases, const SerialInterval& interval,
                 const std::vector<RtWindow>& windows) {
    XyChart chart;
    chart.header = {
        "R(t) from " + cases.source + ", windows of " + std::to_string(r.window_days) + " days",
        "serial interval: " + interval.description,
        "band: 95 % of the posterior; grey: flagged (CV above 0.3 or pressure below 12), "
        "cut at the top"};
    chart.y_caption = "R(t)";
    chart.x_caption = cases.data.dated() ? "date (last day of the window)" : "day";
    if (cases.data.dated()) chart.x_date_origin = *parse_iso_date(cases.data.day0);
    chart.reference_y = 1.0;
    chart.reference_colour = green;
    chart.reference_label = "R = 1";
    // Flagged windows' bands may reach far up and would set the scale: theirs are light grey
    // under the others and cut at the box, their estimate the grey line, and the scale
    // follows the other windows' bands.
    XyBand band{"95 % interval", light_red, {}, {}, {}};
    XyBand flagged_band{"flagged interval", light_grey, {}, {}, {}};
    XySeries estimate{"R(t) estimate", dark_red, {}, {}};
    XySeries flagged{"flagged", grey, {}, {}};
    for (const RtWindow& w : windows) {
        band.x.push_back(w.t_end);
        band.low.push_back(w.flagged ? NAN : w.q025);
        band.high.push_back(w.flagged ? NAN : w.q975);
        flagged_band.x.push_back(w.t_end);
        flagged_band.low.push_back(w.flagged ? w.q025 : NAN);
        flagged_band.high.push_back(w.flagged ? w.q975 : NAN);
        estimate.x.push_back(w.t_end);
        flagged.x.push_back(w.t_end);
        estimate.y.push_back(w.flagged ? NAN : w.mean);
        flagged.y.push_back(w.flagged ? w.mean : NAN);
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
    chart.scale = fit_scale(chart);
    // R(t) charts read best from 0 to a little above the largest interval end of the windows
    // not flagged, at most 5. The flagged windows' bands, which may reach far higher, are drawn
    // under the others and cut at the box.
    chart.scale.ymax = std::min(chart.scale.ymax, 5.0);
    if (any_flagged) chart.bands.insert(chart.bands.begin(), flagged_band);
    return chart;
}

// The cases of `fit`: whole counts on the model's days.
std::optional<LabError> fit_cases_of(const LabRequest& r, DailyCases& data) {
    if (auto error = read_case_csv(r.cases, data, CaseCounts::Whole)) {
        return LabError{exit_usage, *error};
    }
    return apply_day0(r, data);
}

// No longer runs than the longest: the data's days from the earliest seed.
std::optional<LabError> check_run_days(const LabRequest& r, const Scenario& base,
                                       const DailyCases& data, const FitOptions& options) {
    const int most = max_fit_days(base);
    const double run_days = fit_run_days(data, options.parameters);
    if (run_days <= most) return std::nullopt;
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
    if (auto error = parse_fit_list(r.fit, static_cast<int>(data.cases.size()), options.parameters,
                                    data.first_day)) {
        return LabError{exit_usage, "--fit " + *error};
    }
    if (auto error = check_run_days(r, base, data, options)) return error;
    if (auto refusal = check_fit_request(options.parameters, base.mode, r.population, r.reporting,
                                         r.overdispersion, r.starts)) {
        return LabError{exit_usage, refusal_text(*refusal)};
    }
    options.population_size = r.population;
    options.overdispersion = r.overdispersion;
    options.reporting = r.reporting;
    options.starts = r.starts;
    if (auto error = check_fit_options(options)) return LabError{exit_usage, *error};
    return std::nullopt;
}

XyChart fit_chart(const LabRequest& r, const DailyCases& data, const FitOptions& options,
                  const FitResult& result) {
    XyChart chart;
    std::string values;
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
    if (r.quiet || data.first_day > 0) return;
    for (const FitParameter& p : options.parameters) {
        if (p.name == "t0") return;
    }
    double before = 0.0;
    for (std::size_t i = 0; i < data.cases.size() && data.first_day + static_cast<int>(i) <= 0;
         ++i) {
        before += data.cases[i];
    }
    if (before == 0.0) return;
    const std::string day = data.dated() ? " (" + day_label(data, 0) + ")" : std::string();
    std::fprintf(stderr,
                 "kiv-run: note: %s cases lie on or before model day 0%s, when the run is "
                 "seeded: it expects none there; fit t0 (--fit ...,t0) or give --day0\n",
                 shortest(before).c_str(), day.c_str());
}

}  // namespace

bool window_has_date(const std::string& text) {
    std::string key;
    std::vector<std::string> fields;
    if (!window_fields(text, key, fields)) return false;
    return parse_iso_date(fields[1]).has_value() || parse_iso_date(fields[2]).has_value();
}

int run_rt(const LabRequest& r, const Scenario& base) {
    if (r.from_run == !r.cases.empty()) {
        return fail(exit_usage, "rt needs the cases: either --cases FILE or --from-run");
    }
    if (auto refusal = check_window_days(r.window_days)) {
        return fail(exit_usage, refusal_text(*refusal));
    }
    RtCases cases;
    if (auto error = rt_cases(r, base, cases)) return fail(*error);
    SerialInterval interval;
    if (auto error = rt_interval(r, base, interval)) return fail(*error);

    RtOptions options;
    options.window_days = r.window_days;
    const std::vector<RtWindow> windows =
        estimate_rt(cases.data.cases, cases.data.first_day, interval, options);

    LabOutputs out;
    if (auto error = declare(r, out, "--csv")) return fail(*error);

    if (!write_text(out.csv, rt_csv(windows, cases.data.day0)))
        return fail(exit_failed, "cannot write " + escaped(r.csv));
    if (out.json != nullptr) {
        const RtReport report{cases.source, cases.data.first_date, options,        interval,
                              windows,      cases.true_r,          cases.data.day0};
        if (!write_text(out.json, rt_json(report)))
            return fail(exit_failed, "cannot write " + escaped(r.json));
    }
    if (out.png != nullptr || out.svg != nullptr || out.pdf != nullptr) {
        const XyChart chart = rt_chart(r, cases, interval, windows);
        if (auto failure = write_charts(out, r, chart)) return fail(exit_failed, *failure);
    }
    OutputError error;
    if (!out.set.commit(error)) return fail(error);
    return 0;
}

int run_fit(const LabRequest& r, const Scenario& scenario) {
    if (r.cases.empty()) return fail(exit_usage, "fit needs the cases: --cases FILE");
    if (r.fit.empty()) return fail(exit_usage, "fit needs the parameters to fit: --fit R_0,I_init");
    DailyCases data;
    if (auto error = fit_cases_of(r, data)) return fail(*error);
    Scenario base = scenario;
    if (auto error = set_dated_windows(r, data, base)) return fail(*error);
    FitOptions options;
    if (auto error = fit_options_of(r, base, data, options)) return fail(*error);
    note_cases_before_the_seed(r, data, options);

    FitResult result;
    if (auto error = fit_cases(base, data, options, result)) return fail(exit_failed, *error);

    LabOutputs out;
    if (auto error = declare(r, out, "--summary")) return fail(*error);

    if (out.summary != nullptr) {
        const FitReport report{r.cases, excerpt(r.cases), &data, &options, &result};
        const std::string text =
            r.summary_format == "json" ? fit_summary_json(report) : fit_summary_text(report);
        if (!write_text(out.summary, text))
            return fail(exit_failed, "cannot write " + escaped(r.summary));
    }
    if (out.csv != nullptr) {
        if (!write_text(out.csv, fit_csv(data, result)))
            return fail(exit_failed, "cannot write " + escaped(r.csv));
    }
    if (out.saved != nullptr) {
        std::ostringstream text;
        write_scenario(result.scenario, text);
        if (!write_text(out.saved, text.str()))
            return fail(exit_failed, "cannot write " + escaped(r.save_scenario));
    }
    if (out.png != nullptr || out.svg != nullptr || out.pdf != nullptr) {
        const XyChart chart = fit_chart(r, data, options, result);
        if (auto failure = write_charts(out, r, chart)) return fail(exit_failed, *failure);
    }
    OutputError error;
    if (!out.set.commit(error)) return fail(error);
    return 0;
}

}  // namespace kiv::cli
