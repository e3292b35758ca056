// Scenario settings, names, normalisation and TOML files.
#include "cli/scenario.h"

#include <charconv>
#include <ostream>

#include <toml++/toml.h>

#include "ui/dialog_logic.h"

namespace kiv::cli {

namespace {

// Where each numeric setting lives (in a const or a mutable scenario).
template <typename S>
auto field(S& s, std::string_view name) -> decltype(&s.T_max) {
    // The return type is taken from `&s.T_max`, so it is `const double*` for a const scenario and
    // `double*` otherwise, and get_setting and set_setting share this one table of names. T_max is
    // read from the scenario itself, and every other setting from `params` or `params.scale`. An
    // unknown name gives null.
    auto& p = s.params;
    if (name == "R_0") return &p.R_0;
    if (name == "mean") return &p.mean;
    if (name == "sd") return &p.sd;
    if (name == "gamma0") return &p.gamma0;
    if (name == "T_max") return &s.T_max;
    if (name == "I_init") return &p.I_init;
    if (name == "R_init") return &p.R_init;
    if (name == "reduction") return &p.reduction;
    if (name == "on-threshold") return &p.on_threshold;
    if (name == "off-threshold") return &p.off_threshold;
    if (name == "xmin") return &p.scale.xmin;
    if (name == "xmax") return &p.scale.xmax;
    if (name == "ymin") return &p.scale.ymin;
    if (name == "ymax") return &p.scale.ymax;
    return nullptr;
}

}  // namespace

// from_chars must consume the whole text, so "2.5d" stops at 'd' and is refused, and an empty text
// or a leading blank or '+' fails with an error. Out-of-range values also fail, but "inf" and
// "nan" are read as numbers, so callers needing finite values must check.
std::optional<double> parse_number(std::string_view text) {
    double value = 0.0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

const std::vector<Setting>& numeric_settings() {
    // A function-local static built on the first call. Its order is the order in which
    // write_scenario writes the keys.
    static const std::vector<Setting> settings = {
        {"R_0", "basic reproduction number", ""},
        {"mean", "mean of the interval distribution", "days"},
        {"sd", "standard deviation of the interval distribution", "days"},
        {"gamma0", "removal rate at every age of infection", "per day"},
        {"T_max", "length of the run, cut to whole days; at most 10000", "days"},
        {"I_init", "infectious persons at time 0", "persons per 100,000"},
        {"R_init", "recovered persons at time 0", "persons per 100,000"},
        {"reduction", "fraction of transmission the intermittent intervention removes", ""},
        {"on-threshold", "infectious count I at or above which it switches on",
         "persons per 100,000"},
        {"off-threshold", "infectious count I at or below which it switches off",
         "persons per 100,000"},
        {"xmin", "left end of the chart's time axis", "days"},
        {"xmax", "right end of the chart's time axis", "days"},
        {"ymin", "bottom of the chart's person axis", "persons per 100,000"},
        {"ymax", "top of the chart's person axis", "persons per 100,000"},
    };
    return settings;
}

// Uses the const form of field, so reading a setting cannot change the scenario.
std::optional<double> get_setting(const Scenario& scenario, std::string_view name) {
    const double* f = field(scenario, name);
    if (f == nullptr) return std::nullopt;
    return *f;
}

bool set_setting(Scenario& scenario, std::string_view name, double value) {
    double* f = field(scenario, name);
    if (f == nullptr) return false;
    *f = value;
    return true;
}

// The position in distribution_names is cast to the enum, so "gamma", at index 1, gives the
// DistributionKind whose value is 1. The comparison is by content, because one side is a
// string_view.
std::optional<DistributionKind> parse_distribution(std::string_view name) {
    for (int k = 0; k < 5; ++k) {
        if (name == distribution_names[k]) return static_cast<DistributionKind>(k);
    }
    return std::nullopt;
}

std::optional<InterventionMode> parse_mode(std::string_view name) {
    for (int m = 0; m < 3; ++m) {
        if (name == mode_names[m]) return static_cast<InterventionMode>(m);
    }
    return std::nullopt;
}

// An enum value outside 0 to 4 gives "unknown", and parse_distribution rejects that name.
const char* distribution_name(DistributionKind kind) {
    const int k = static_cast<int>(kind);
    return k >= 0 && k < 5 ? distribution_names[k] : "unknown";
}

// An enum value outside 0 to 2 gives "none".
const char* mode_name(InterventionMode mode) {
    const int m = static_cast<int>(mode);
    return m >= 0 && m < 3 ? mode_names[m] : "none";
}

// For example "2=0.5,10,30": '=' is at 1, so K is 2 and the rest is "0.5,10,30". The loop reads
// 0.5 and leaves "10,30", reads 10 and leaves "30", then takes the whole of "30". Window index 1
// becomes {0.5, 10, 30}.
std::optional<std::string> set_window(Scenario& scenario, std::string_view text) {
    const std::string culprit = "--window " + std::string(text);
    const std::size_t equals = text.find('=');
    const std::optional<double> k =
        equals == std::string_view::npos ? std::nullopt : parse_number(text.substr(0, equals));
    // K must be a whole number from 1 to window_count, so "2.5" fails on the comparison with its
    // integer cast. A missing '=' also fails, because k is empty.
    if (!k || *k < 1 || *k > window_count || *k != static_cast<int>(*k)) {
        return culprit + ": expected K=REDCT,FROM,TO with K from 1 to 5";
    }
    double values[3];
    std::string_view rest = text.substr(equals + 1);
    for (int i = 0; i < 3; ++i) {
        // The third number takes everything that is left, so "1,2,3,4" fails on
        // parse_number("3,4"). A missing comma before the first or second number gives npos and an
        // error.
        const std::size_t comma = i < 2 ? rest.find(',') : rest.size();
        const std::optional<double> v =
            comma == std::string_view::npos ? std::nullopt : parse_number(rest.substr(0, comma));
        if (!v) return culprit + ": expected three numbers REDCT,FROM,TO";
        values[i] = *v;
        // After the third number, comma equals rest.size(), so rest becomes empty.
        rest = comma < rest.size() ? rest.substr(comma + 1) : std::string_view();
    }
    // K counts from 1, and the array counts from 0.
    scenario.params.windows[static_cast<int>(*k) - 1] = {values[0], values[1], values[2]};
    return std::nullopt;
}

// The main parameters go first, because they turn T_max into steps. The windows follow, then the
// intermittent adjustment, and last T_max is rebuilt from the parameters. After this,
// get_setting(…, "T_max") returns the normalised length, not the value given.
void normalise(Scenario& s) {
    normalise_main_parameters(s.params, s.T_max);
    normalise_one_time_windows(s.params);
    if (s.mode == InterventionMode::Intermittent) normalise_intermittent(s.params);
    s.T_max = t_max(s.params);
}

// Keys are applied in the order they are visited. When an error is returned partway, the keys
// applied before it stay changed in `scenario`.
std::optional<std::string> read_scenario_file(const std::string& path, Scenario& scenario) {
    const std::string where = "scenario file " + path;
    toml::table table;
    try {
        table = toml::parse_file(path);
    } catch (const toml::parse_error& e) {
        const std::string_view reason = e.description();
        // A line of 0 means no known position, and the ":line" part is then left out.
        const auto line = e.source().begin.line;
        return where + (line > 0 ? ":" + std::to_string(line) : std::string()) + ": " +
               std::string(reason);
    }
    for (const auto& [key, node] : table) {
        const std::string name(key.str());
        if (name == "distribution" || name == "mode") {
            const std::optional<std::string> text = node.value<std::string>();
            if (!text) return where + ": " + name + " must be a string";
            if (name == "distribution") {
                const auto kind = parse_distribution(*text);
                if (!kind) return where + ": no distribution named \"" + *text + "\"";
                scenario.params.distribution = *kind;
            } else {
                const auto mode = parse_mode(*text);
                if (!mode) return where + ": no mode named \"" + *text + "\"";
                scenario.mode = *mode;
            }
        } else if (name == "window") {
            // `[window.2]` in the file is a sub-table keyed by the string "2", which is parsed as
            // a number below.
            const toml::table* windows = node.as_table();
            if (windows == nullptr) return where + ": window must be a table of windows 1 to 5";
            for (const auto& [k, w] : *windows) {
                const std::optional<double> index = parse_number(k.str());
                const toml::table* fields = w.as_table();
                if (!index || *index < 1 || *index > window_count ||
                    *index != static_cast<int>(*index) || fields == nullptr) {
                    return where + ": window." + std::string(k.str()) + " is not a window 1 to 5";
                }
                InterventionWindow& target = scenario.params.windows[static_cast<int>(*index) - 1];
                for (const auto& [f, v] : *fields) {
                    // toml++'s value<double> also accepts an integer node, so `from = 10` is read
                    // as 10.0.
                    const std::optional<double> value = v.value<double>();
                    double* slot = f == "redct"  ? &target.redct
                                   : f == "from" ? &target.t_srt
                                   : f == "to"   ? &target.t_stp
                                                 : nullptr;
                    // The key name is checked before the value's type, so a misspelt key is
                    // reported as unknown even when its value is a string.
                    if (slot == nullptr) {
                        return where + ": unknown key window." + std::string(k.str()) + "." +
                               std::string(f.str());
                    }
                    if (!value) {
                        return where + ": window." + std::string(k.str()) + "." +
                               std::string(f.str()) + " must be a number";
                    }
                    *slot = *value;
                }
            }
        } else {
            const std::optional<double> value = node.value<double>();
            // get_setting serves only as a check on the name here. Like the window keys, an
            // unknown name is reported before a wrong type.
            if (!get_setting(scenario, name)) return where + ": unknown key " + name;
            if (!value) return where + ": " + name + " must be a number";
            set_setting(scenario, name, *value);
        }
    }
    return std::nullopt;
}

void write_scenario(const Scenario& scenario, std::ostream& out) {
    toml::table table;
    // Each Setting name is one that field knows, so get_setting always returns a value here.
    for (const Setting& s : numeric_settings())
        table.insert(s.name, *get_setting(scenario, s.name));
    table.insert("distribution", distribution_name(scenario.params.distribution));
    table.insert("mode", mode_name(scenario.mode));
    toml::table windows;
    // The keys "1" to "5" are the ones read_scenario_file parses back into window indexes.
    for (int k = 0; k < window_count; ++k) {
        const InterventionWindow& w = scenario.params.windows[k];
        windows.insert(std::to_string(k + 1),
                       toml::table{{"redct", w.redct}, {"from", w.t_srt}, {"to", w.t_stp}});
    }
    table.insert("window", std::move(windows));
    // The leading '#' makes the line a TOML comment, so the file still parses when it is read
    // back.
    out << "# KiV scenario: kiv-run --scenario FILE repeats this run.\n" << table << "\n";
}

}  // namespace kiv::cli
