// Scenario settings, names, checks, normalisation and TOML files.
#include "analysis/scenario.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <ostream>
#include <sstream>

#include <toml++/toml.h>

#include "analysis/input_text.h"
#include "model/distribution_info.h"
#include "model/numbers.h"

namespace kiv::analysis {

namespace {

// The deepest nesting a scenario file may have: its keys have at most three parts
// (window.1.redct) and it holds no arrays; the TOML parser recurses once per level.
constexpr int max_nesting = 16;

}  // namespace

// What the TOML parser is not given: a character outside ASCII outside a string or comment
// (toml++ 3.3 mishandles them; bare keys are ASCII), and a key or value nested deeper than
// max_nesting levels — dotted key parts, table brackets, arrays and inline tables together —
// which would take the parser's stack in proportion to the file. The line of the first such
// thing and what it is, or nothing.
std::optional<std::string> check_toml_shape(std::string_view text) {
    // Lines count from 1. The message starts with ":" so that read_scenario_text can append it
    // straight after "scenario file NAME", which gives "scenario file NAME:12: what".
    std::size_t line = 1;
    std::size_t i = 0;
    // Brackets stay open across line breaks, because arrays and inline tables may span lines.
    // brackets plus dots is the nesting depth tested against max_nesting.
    int brackets = 0;  // [ and { open around the current key or value
    int dots = 0;      // dots since the last = , [ ] { } or line break
    // substr clamps the length near the end of the text, so a shorter tail never matches. The
    // outer and inner loops test i < text.size() before calling this.
    auto starts = [&](std::string_view s) { return text.substr(i, s.size()) == s; };
    auto at_line = [&](const std::string& what) {
        std::string message(":");
        message.append(std::to_string(line)).append(": ").append(what);
        return message;
    };
    while (i < text.size()) {
        const char c = text[i];
        // A line break ends a dotted key, so its dots stop counting. Open brackets carry on to the
        // next line.
        if (c == '\n') {
            ++line;
            ++i;
            dots = 0;
        } else if (c == '#') {
            while (i < text.size() && text[i] != '\n') ++i;
        } else if (starts("\"\"\"") || starts("\'\'\'")) {
            // The string closes only at the same three quotes that opened it. A ''' inside a """
            // string does not close it.
            const std::string_view close = text.substr(i, 3);
            i += 3;
            while (i < text.size() && !starts(close)) {
                if (text[i] == '\n') ++line;
                // Only in """ strings does a backslash skip the next character, so an escaped
                // quote cannot close the string. ''' strings have no escapes. The step may pass
                // the end, and the loop test stops it there.
                i += close[0] == '"' && text[i] == '\\' ? 2 : 1;
            }
            // Steps over the closing quotes. For an unclosed string i passes the end and the outer
            // loop stops, so the rest of the text counts as string.
            i += 3;
        } else if (c == '"' || c == '\'') {
            ++i;
            while (i < text.size() && text[i] != c && text[i] != '\n') {
                // In a "…" string a backslash skips the next character, as in the multi-line case.
                i += c == '"' && text[i] == '\\' ? 2 : 1;
            }
            // Steps past the closing quote.
            ++i;
        } else if (static_cast<unsigned char>(c) >= 0x80) {
            // Bytes from 0x80 up are reached here only outside strings and comments, because those
            // branches consume their own bytes first.
            return at_line(
                "a character outside ASCII outside a string (keys are ASCII letters, digits, _ "
                "and -)");
        } else {
            if (c == '[' || c == '{') ++brackets;
            // A stray ] or } never takes the count below 0, so it cannot hide deeper nesting later
            // in the file.
            if ((c == ']' || c == '}') && brackets > 0) --brackets;
            if (c == '.') ++dots;
            // These characters end a key part. For "window.1.redct = 0.8" dots rises to 2 and
            // drops to 0 at "=". For "[window.1]" the count peaks at brackets 1 plus dots 1.
            if (c == '=' || c == ',' || c == '[' || c == ']' || c == '{' || c == '}') dots = 0;
            if (brackets + dots > max_nesting) {
                return at_line("keys, tables and values nest more than " +
                               std::to_string(max_nesting) +
                               " levels deep (a scenario needs three: window.1.redct)");
            }
            ++i;
        }
    }
    return std::nullopt;
}

namespace {

// A window's number 1..5 as options and files write it; nothing for any other text.
std::optional<int> window_number(std::string_view text) {
    const std::optional<double> k = parse_number(text);
    // Accepts whole numbers from 1 to window_count, so "2" and "2.0" are accepted and "2.5", "0"
    // and "6" are refused. A NaN fails the trunc comparison, because NaN != NaN.
    if (!k || *k < 1 || *k > window_count || *k != std::trunc(*k)) return std::nullopt;
    return static_cast<int>(*k);
}

std::string finite_hint(std::string_view what, double value) {
    // Gives "NAME = VALUE: must be a finite number". not_finite_text offers the same wording
    // outside this file.
    return std::string(what) + " = " + shortest(value) + ": must be a finite number";
}

}  // namespace

const std::vector<const ParameterInfo*>& numeric_settings() {
    // Built once, on the first call, from the settable rows of parameter_table in table order.
    // That order fixes the order of setting_names, check_scenario, refuse_values and
    // write_scenario.
    static const std::vector<const ParameterInfo*> settings = [] {
        std::vector<const ParameterInfo*> rows;
        for (const ParameterInfo& info : parameter_table) {
            if (info.settable) rows.push_back(&info);
        }
        return rows;
    }();
    return settings;
}

std::string setting_names() {
    std::string names;
    for (const ParameterInfo* s : numeric_settings()) {
        // Keys are joined by ", " with no trailing separator.
        if (!names.empty()) names += ", ";
        names += s->key;
    }
    return names;
}

const ParameterInfo* find_setting(std::string_view name) {
    const ParameterInfo* info = find_parameter(name);
    // A known parameter that is not settable is treated as unknown.
    return info != nullptr && info->settable ? info : nullptr;
}

std::optional<double> get_setting(const Scenario& scenario, std::string_view name) {
    const ParameterInfo* info = find_setting(name);
    if (info == nullptr) return std::nullopt;
    // A row without a field stands for T_max, which lives on the Scenario rather than in params.
    // nullopt comes only for unknown names, so loops over numeric_settings can dereference the
    // result.
    return info->field == nullptr ? scenario.T_max : parameter_value(scenario.params, *info);
}

// Writes without any range check; setting_refusal and normalise deal with ranges. Returns false
// only for names that find_setting refuses.
bool set_setting(Scenario& scenario, std::string_view name, double value) {
    const ParameterInfo* info = find_setting(name);
    if (info == nullptr) return false;
    if (info->field == nullptr) {
        scenario.T_max = value;
    } else {
        info->field(scenario.params) = value;
    }
    return true;
}

std::optional<InterventionMode> parse_mode(std::string_view name) {
    // The position in mode_names is the enum value. The match is exact and case-sensitive.
    for (std::size_t m = 0; m < std::size(mode_names); ++m) {
        if (name == mode_names[m]) return static_cast<InterventionMode>(m);
    }
    return std::nullopt;
}

const char* mode_name(InterventionMode mode) {
    const int m = static_cast<int>(mode);
    // An enum value outside mode_names is written as "none".
    return m >= 0 && m < static_cast<int>(std::size(mode_names)) ? mode_names[m] : "none";
}

std::optional<std::string> set_window(Scenario& scenario, std::string_view text) {
    const std::string culprit = excerpt(text);
    const std::size_t equals = text.find('=');
    const std::optional<int> k =
        equals == std::string_view::npos ? std::nullopt : window_number(text.substr(0, equals));
    if (!k) return culprit + ": expected K=REDCT,FROM,TO with K from 1 to 5";
    double values[3];
    std::string_view rest = text.substr(equals + 1);
    for (int i = 0; i < 3; ++i) {
        // The first two numbers end at a comma and the third takes the rest of the text. A missing
        // comma gives npos and a refusal.
        const std::size_t comma = i < 2 ? rest.find(',') : rest.size();
        const std::optional<double> v =
            comma == std::string_view::npos ? std::nullopt : parse_number(rest.substr(0, comma));
        if (!v || !std::isfinite(*v)) {
            return culprit + ": expected three finite numbers REDCT,FROM,TO with a decimal point";
        }
        values[i] = *v;
        rest = comma < rest.size() ? rest.substr(comma + 1) : std::string_view();
    }
    // The window is written only after all three numbers have parsed, so a refused text leaves the
    // scenario unchanged. The values follow window_fields' order.
    InterventionWindow& w = scenario.params.windows[*k - 1];
    for (int i = 0; i < 3; ++i) w.*(window_fields[i].field) = values[i];
    return std::nullopt;
}

std::optional<std::string> check_scenario(const Scenario& scenario) {
    // Returns the first non-finite value: settings in table order, then windows 1 to window_count
    // field by field, then the plot scale.
    for (const ParameterInfo* info : numeric_settings()) {
        const double value = *get_setting(scenario, info->key);
        if (!std::isfinite(value)) return finite_hint(info->key, value);
    }
    for (int k = 0; k < window_count; ++k) {
        for (const WindowFieldInfo& f : window_fields) {
            const double value = scenario.params.windows[k].*(f.field);
            if (!std::isfinite(value)) {
                return finite_hint("window " + std::to_string(k + 1) + " " + f.key, value);
            }
        }
    }
    const PlotScale& s = scenario.params.scale;
    // The negated comparison also refuses equal bounds and a NaN bound.
    if (!(s.xmin < s.xmax)) {
        return "xmin (" + shortest(s.xmin) + ") must lie below xmax (" + shortest(s.xmax) + ")";
    }
    if (!(s.ymin < s.ymax)) {
        return "ymin (" + shortest(s.ymin) + ") must lie below ymax (" + shortest(s.ymax) + ")";
    }
    return std::nullopt;
}

void normalise(Scenario& s) {
    // Main parameters come first and get T_max. One-time windows are normalised in every mode,
    // intermittent ones only in that mode. T_max is recomputed from the normalised params last.
    normalise_main_parameters(s.params, s.T_max);
    normalise_one_time_windows(s.params);
    if (s.mode == InterventionMode::Intermittent) normalise_intermittent(s.params);
    s.T_max = t_max(s.params);
}

RunResult run_scenario(const Scenario& scenario, ModelState& state,
                       std::initializer_list<RunSink*> sinks) {
    state.params = scenario.params;
    // The state's params get the scenario's mode so that they agree with the mode passed to
    // run_simulation. The state keeps these params afterwards.
    state.params.intervention_mode = scenario.mode;
    return run_simulation(state, scenario.mode, sinks);
}

BatchJob scenario_job(const Scenario& scenario, ModelState& state, RunSink* sink,
                      std::uint64_t tag) {
    state.params = scenario.params;
    state.params.intervention_mode = scenario.mode;
    // The job holds &state, so the state must outlive the job. Only the first of the four sink
    // slots is used.
    return {&state, scenario.mode, {sink, nullptr, nullptr, nullptr}, tag};
}

std::optional<std::string> read_scenario_file(const std::string& path, Scenario& scenario) {
    const std::string name = path == "-" ? "(standard input)" : path;
    std::string text;
    if (auto error = read_input_text(path, text)) {
        return "scenario file " + excerpt(name) + ": " + *error;
    }
    return read_scenario_text(text, name, scenario);
}

std::optional<std::string> read_scenario_text(const std::string& text, const std::string& source,
                                              Scenario& scenario) {
    const std::string where = "scenario file " + excerpt(source);
    // The shape check runs before toml::parse so that the recursive parser never sees non-ASCII
    // bare text or deep nesting.
    if (auto problem = check_toml_shape(text)) return where + *problem;
    toml::table table;
    try {
        table = toml::parse(text, source);
    } catch (const toml::parse_error& e) {
        std::string message = where;
        // A line of 0 means the error has no position, and the message then leaves the number out.
        if (const auto line = e.source().begin.line; line > 0) {
            message.append(":").append(std::to_string(line));
        }
        return message.append(": ").append(excerpt(e.description()));
    }
    // Keys are applied as they are read. A refusal returns at once, and the values set before it
    // stay in the scenario.
    for (const auto& [key, node] : table) {
        const std::string name(key.str());
        if (name == "distribution" || name == "mode") {
            const std::optional<std::string> value = node.value<std::string>();
            if (!value) return where + ": " + name + " must be a string";
            if (name == "distribution") {
                const auto kind = distribution_by_key(*value);
                if (!kind) {
                    return where + ": " + no_distribution_text(*value);
                }
                scenario.params.distribution = *kind;
            } else {
                const auto mode = parse_mode(*value);
                if (!mode) {
                    return where + ": " + no_mode_text(*value);
                }
                scenario.mode = *mode;
            }
        } else if (name == "window") {
            const toml::table* windows = node.as_table();
            if (windows == nullptr) return where + ": window must be a table of windows 1 to 5";
            // Each key under [window] must be a window number and name a table, as in [window.2]
            // or window.2.redct = 0.8.
            for (const auto& [k, w] : *windows) {
                const std::optional<int> index = window_number(k.str());
                const toml::table* fields = w.as_table();
                if (!index || fields == nullptr) {
                    return where + ": window." + excerpt(k.str()) + " is not a window 1 to 5";
                }
                InterventionWindow& target = scenario.params.windows[*index - 1];
                for (const auto& [f, v] : *fields) {
                    const std::string field = "window." + excerpt(k.str()) + "." + excerpt(f.str());
                    const WindowFieldInfo* info = nullptr;
                    // Finds the window field by exact key. Any other key is refused with the
                    // accepted names.
                    for (const WindowFieldInfo& candidate : window_fields) {
                        if (f.str() == candidate.key) info = &candidate;
                    }
                    if (info == nullptr) {
                        return where + ": unknown key " + field + " (redct, from or to)";
                    }
                    const std::optional<double> value = v.value<double>();
                    if (!value) return where + ": " + not_a_number_text(field);
                    if (!std::isfinite(*value)) return where + ": " + finite_hint(field, *value);
                    target.*(info->field) = *value;
                }
            }
        } else {
            // Every other top-level key must be a settable numeric setting. Values are checked
            // only for being finite here; refuse_values judges their ranges.
            if (!find_setting(name)) {
                return where + ": " +
                       unknown_key_text(name,
                                        setting_names() + ", mode, distribution and [window.K]");
            }
            const std::optional<double> value = node.value<double>();
            if (!value) return where + ": " + not_a_number_text(name);
            if (!std::isfinite(*value)) return where + ": " + finite_hint(name, *value);
            set_setting(scenario, name, *value);
        }
    }
    return std::nullopt;
}

void write_scenario(const Scenario& scenario, std::ostream& out) {
    toml::table table;
    // Writes every setting, the distribution, the mode and every window, so that reading the
    // output back with read_scenario_text restores all of them.
    for (const ParameterInfo* info : numeric_settings()) {
        table.insert(info->key, *get_setting(scenario, info->key));
    }
    const DistributionInfo* dist = find_distribution(scenario.params.distribution);
    // A distribution without an info row is written as "weibull".
    table.insert("distribution", dist != nullptr ? dist->key : "weibull");
    table.insert("mode", mode_name(scenario.mode));
    toml::table windows;
    for (int k = 0; k < window_count; ++k) {
        toml::table fields;
        for (const WindowFieldInfo& f : window_fields) {
            fields.insert(f.key, scenario.params.windows[k].*(f.field));
        }
        windows.insert(std::to_string(k + 1), std::move(fields));
    }
    table.insert("window", std::move(windows));
    out << "# KiV scenario: kiv-run --scenario FILE repeats this run.\n" << table << "\n";
}

}  // namespace kiv::analysis

namespace kiv::analysis {

std::string unknown_key_text(std::string_view name, std::string_view accepted) {
    return "unknown key " + excerpt(name) + "; the keys are " + std::string(accepted);
}

std::string not_a_number_text(std::string_view name) {
    return std::string(name) + " must be a number";
}

std::string not_finite_text(std::string_view name, double value) {
    return finite_hint(name, value);
}

std::string no_mode_text(std::string_view name) {
    return "no mode named \"" + excerpt(name) + "\" (none, onetime or intermittent)";
}

std::string no_distribution_text(std::string_view name) {
    return "no distribution named \"" + excerpt(name) +
           "\" (weibull, gamma, lognormal, exponential or seir)";
}

std::optional<std::string> setting_refusal(std::string_view key, double value) {
    // Non-finite values are refused before any key-specific rule. The defaults of a fresh
    // ModelParameters give the example values in the messages.
    if (!std::isfinite(value)) return "must be a finite number";
    const ModelParameters defaults;
    auto example = [&] {
        const ParameterInfo* info = find_setting(key);
        return info != nullptr ? shortest(parameter_value(defaults, *info)) : std::string("0");
    };
    if (key == "reduction" || key == "redct") {
        if (value >= 0 && value <= 1) return std::nullopt;
        std::string why = "a fraction from 0 to 1";
        // Values from above 1 up to 100 are taken to be percents: for 80 the text adds "80 % is
        // 0.8".
        if (value > 1 && value <= 100) {
            why += "; " + shortest(value) + " % is " + shortest(value / 100);
        } else {
            why += ", e.g. 0.8 for 80 %";
        }
        return why;
    }
    if (key == "mean") {
        if (value > 0) return std::nullopt;
        return "not above 0: the mean interval is a number of days, e.g. " + example();
    }
    if (key == "gamma0") {
        // The survival factor of the first infection-age cell, exp(-gamma0 · d_age), must be a
        // number; below that every run fails.
        if (std::isfinite(std::exp(-value * defaults.d_age))) return std::nullopt;
        return "so far below 0 that the survival factors overflow; a removal rate per day, "
               "e.g. " +
               example();
    }
    // Every other key needs a value of 0 or more. Keys not named below that pass this test, or
    // fail it without a message of their own, get no refusal.
    if (value >= 0) return std::nullopt;
    if (key == "R_0") return "below 0: R_0 is 0 or more, e.g. " + example();
    if (key == "T_max") return "below 0: a number of days, 0 or more, e.g. " + example();
    if (key == "I_init") return "below 0: a number of persons, 0 or more, e.g. " + example();
    if (key == "on_threshold" || key == "off_threshold") {
        return "below 0: a number of infectious persons, 0 or more, e.g. " + example();
    }
    // A negative value of a key not named above, such as a window's from or to, is not refused.
    return std::nullopt;
}

std::optional<SettingRefusal> refuse_values(const Scenario& scenario) {
    for (const ParameterInfo* info : numeric_settings()) {
        const double value = *get_setting(scenario, info->key);
        // Returns the first refusal: settings in table order, then each window field by field.
        if (auto why = setting_refusal(info->key, value))
            return SettingRefusal{info->key, value, *why};
    }
    for (int k = 0; k < window_count; ++k) {
        for (const WindowFieldInfo& f : window_fields) {
            const double value = scenario.params.windows[k].*(f.field);
            // Window values are judged by their field key, so redct must be a fraction. The
            // refusal names the value as window.K.field.
            if (auto why = setting_refusal(f.key, value)) {
                return SettingRefusal{"window." + std::to_string(k + 1) + "." + f.key, value, *why};
            }
        }
    }
    return std::nullopt;
}

namespace {

// A number in a note as a person writes it: 200000, not 2e+05, where that is short enough.
std::string plain(double value) {
    const double size = std::fabs(value);
    // Magnitudes below 1e-4 or from 1e15 up (zero aside) go to shortest. Between those bounds, for
    // example, 200000 is written "200000" and 0.5 is written "0.5".
    if (size != 0 && (size < 1e-4 || size >= 1e15)) return shortest(value);
    char text[64];
    // Fixed notation without a precision gives the shortest form that reads back to the same
    // value. Below 1e15 that fits in 64 characters.
    const auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed).ptr;
    return std::string(text, end);
}

}  // namespace

std::vector<NormalisationNote> normalisation_notes(const Scenario& scenario) {
    std::vector<NormalisationNote> notes;
    // Normalises a copy and compares it field by field with the scenario as given, so a note
    // appears only for a value that normalise changed.
    Scenario after = scenario;
    normalise(after);
    const ModelParameters& p = scenario.params;
    const ModelParameters& q = after.params;
    const double longest = max_steps * p.dt;
    // A T_max above the longest run gets that note. Otherwise any change to T_max is reported as a
    // cut to whole days.
    if (scenario.T_max > longest) {
        notes.push_back({"T_max", plain(scenario.T_max) + " is above " + plain(longest) +
                                      " days; running " + plain(after.T_max)});
    } else if (scenario.T_max != after.T_max) {
        notes.push_back({"T_max", plain(scenario.T_max) + " is cut to whole days; running " +
                                      plain(after.T_max)});
    }
    if (q.I_init != p.I_init) {
        notes.push_back(
            {"I_init", plain(p.I_init) + " is above the population; running " + plain(q.I_init)});
    }
    if (q.R_init != p.R_init) {
        notes.push_back({"R_init", plain(p.R_init) + " and I_init " + plain(p.I_init) +
                                       " exceed the population; running " + plain(q.R_init)});
    }
    // The note is left out for the exponential distribution.
    if (p.sd < 0 && p.distribution != DistributionKind::Exponential) {
        notes.push_back({"sd", plain(p.sd) + " is below 0; read as " + plain(-p.sd)});
    }
    if (scenario.mode == InterventionMode::OneTime) {
        for (int k = 0; k < window_count; ++k) {
            const InterventionWindow& a = p.windows[k];
            const InterventionWindow& b = q.windows[k];
            // Windows empty as given (the unused ones, K=0,70,70) are not worth a note.
            if (a.t_srt == a.t_stp || (a.t_srt == b.t_srt && a.t_stp == b.t_stp)) continue;
            std::string text = "from " + plain(a.t_srt) + " to " + plain(a.t_stp);
            // A window whose normalised start is not before its stop has been dropped. Otherwise
            // it was moved.
            if (b.t_srt >= b.t_stp) {
                text += " is dropped (it ends before it starts, or inside an earlier window)";
            } else {
                text += " runs from " + plain(b.t_srt) + " to " + plain(b.t_stp) +
                        " (after the window before it, from day 0)";
            }
            notes.push_back({"window." + std::to_string(k + 1), text});
        }
    }
    if (scenario.mode == InterventionMode::Intermittent) {
        // Only window 1 is compared in intermittent mode.
        const InterventionWindow& a = p.windows[0];
        const InterventionWindow& b = q.windows[0];
        if (a.t_srt != b.t_srt || a.t_stp != b.t_stp) {
            notes.push_back({"window.1", "from " + plain(a.t_srt) + " to " + plain(a.t_stp) +
                                             " runs from " + plain(b.t_srt) + " to " +
                                             plain(b.t_stp)});
        }
    }
    return notes;
}

}  // namespace kiv::analysis
