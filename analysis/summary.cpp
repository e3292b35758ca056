// Summary figures of a run, collected as the engine makes it, and their text and JSON forms.
#include "analysis/summary.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "analysis/scenario.h"
#include "model/distribution_info.h"
#include "model/numbers.h"
#include "model/parameters.h"

namespace kiv::analysis {

namespace {

// The left side minus the right of the final-size relation below, at log_x = ln S∞, evaluated
// in one fixed order: every caller that decides on its sign must evaluate it so.
struct FinalSizeRelation {
    double log_S0, S0, A, c;
    double operator()(double log_x) const { return at(log_x, std::exp(log_x)); }
    // The same with e = exp(log_x) at hand.
    double at(double log_x, double e) const { return log_S0 - log_x - A * (S0 - e) - c; }
    // A bound on the rounding error of operator() at a log_x with |log_x| ≤ abs_log_x and
    // exp(log_x) ≤ S0: its few operations err by a few units in the last place of the largest
    // terms (and exp by less than one), here taken ten times over.
    double error_bound(double abs_log_x) const {
        return 1e-14 * (std::fabs(log_S0) + abs_log_x + A * S0 + std::fabs(c) + 1.0);
    }
};

// Where the relation f (falling from +∞ to below 0 on (lo, hi]) crosses 0, found by Newton's
// method, and two points around it at which the sign of f as evaluated is certain for every
// point beyond them: f(x) evaluated is positive for x ≤ below and not positive for x ≥ above.
// False when no such points were found (near a double root, where f barely falls).
bool certain_sides(const FinalSizeRelation& f, double lo, double hi, double& below, double& above) {
    // From the left of the root (f(x) ≥ ln S0 − x − A S0 − c, which is 0 there), where f′ is
    // well below 0: from there on f's convexity takes Newton's steps to the root from the left.
    double x = std::clamp(f.log_S0 - f.A * f.S0 - f.c, lo, hi);
    for (int i = 0; i < 40; ++i) {
        const double e = std::exp(x);
        const double slope = -1.0 + f.A * e;  // f′: below 0 on (lo, hi)
        if (!(slope < 0.0)) return false;
        const double next = std::clamp(x - f.at(x, e) / slope, lo, hi);
        if (!std::isfinite(next)) return false;
        const bool settled = std::fabs(next - x) <= 1e-13 * std::max(1.0, std::fabs(x));
        x = next;
        if (settled) break;
    }
    // Left of `below`, f is at least f(below) and falls at least as steeply as there (f is
    // convex), while the bound on an evaluation's error grows by 1e-14 per unit of |log_x|: so
    // once f(below) evaluates above 2 error_bound(|below|) (3 is kept) and f′(below) is well
    // below −1e-14, every evaluation left of `below` is positive. Right of `above` up to hi, f
    // is at most f(above), and every evaluation there is off by error_bound(max |log_x|) at
    // most: so once f(above) evaluates below −2 of those (−3 is kept), every one is negative.
    const double right_error = f.error_bound(std::max(std::fabs(x), std::fabs(hi)) + 1.0);
    for (double width = 1e-13; width < 1e-3; width *= 10.0) {
        const double spread = width * std::max(1.0, std::fabs(x));
        below = x - spread;
        above = x + spread;
        if (below <= lo || above >= hi) return false;
        const double e = std::exp(below);
        if (f.at(below, e) > 3.0 * f.error_bound(std::fabs(below)) && -1.0 + f.A * e < -1e-12 &&
            f(above) < -3.0 * right_error) {
            return true;
        }
    }
    return false;
}

}  // namespace

// On (0, min(S0, 1/A)] the left side minus the right of the relation falls from +∞ to at most
// 0, and beyond 1/A it stays below 0, so the root there is the only one.
//
// Found by bisection on ln S∞. Most of its steps lie far from the root, where the sign of the
// relation is certain without evaluating it (see certain_sides): those steps go the way the
// evaluation would send them, so the result is the same to the bit, at a third of the cost.
double susceptibles_left(double S0, double A, double c) {
    if (!(S0 > 0.0) || !std::isfinite(A) || !std::isfinite(c)) return S0;
    if (!(A > 0.0)) return S0 * std::exp(-c);
    const FinalSizeRelation f{std::log(S0), S0, A, c};
    double hi = std::log(std::min(S0, 1.0 / A));
    double lo = hi - 800.0;  // below the smallest double: f is positive there
    if (f(hi) >= 0.0) return std::exp(hi);
    double below = 0.0, above = 0.0;
    const bool certain = certain_sides(f, lo, hi, below, above);
    for (int i = 0; i < 200 && hi - lo > 1e-15 * std::max(1.0, std::fabs(hi)); ++i) {
        const double mid = 0.5 * (lo + hi);
        bool positive = false;
        if (certain && mid <= below) {
            positive = true;
        } else if (certain && mid >= above) {
            positive = false;
        } else {
            positive = f(mid) > 0.0;
        }
        (positive ? lo : hi) = mid;
    }
    return std::exp(0.5 * (lo + hi));
}

bool SummarySink::begin(const ModelState& state, InterventionMode, const RunSetup& setup) {
    const ModelParameters& p = state.params;
    summary_ = RunSummary{};
    beta0_ = state.derived.beta0;
    dt_ = p.dt;
    R_init_ = p.R_init;
    previous_I_ = p.I_init;
    previous_on_flag_ = 0;
    steps_reduced_ = 0;
    summary_.peak_infectious = p.I_init;
    summary_.infectious_and_removed = p.I_init + p.R_init;  // a run of no steps ends here

    // The kernel as the run uses it.
    const double h = p.d_age;
    const int n = setup.n;
    double mean = 0.0, second = 0.0;
    for (int a = 0; a <= n; ++a) {
        mean += a * h * setup.kernel[a];
        second += (a * h) * (a * h) * setup.kernel[a];
    }
    summary_.kernel_mean = h * mean;
    summary_.kernel_sd =
        std::sqrt(std::max(0.0, h * second - summary_.kernel_mean * summary_.kernel_mean));
    summary_.kernel_last_age = n * h;
    summary_.kernel_truncated = setup.kernel_truncated;

    // The final-size relation of this model with its initial state: a new case exerts
    // K = Σ p(a) survival(a) d_age over its infection; a person already infected at age cell c
    // only what is left of it, Σ_{a ≥ c} p(a) survival(a) / survival(c) d_age.
    const double K = setup.surviving_kernel_weight(h);
    double initial = 0.0;
    for (int c = 0; c <= n; ++c) {
        if (setup.infected_by_age[c] == 0.0 || !(setup.survival[c] > 0.0)) continue;
        double left = 0.0;
        for (int a = c; a <= n; ++a) left += setup.kernel[a] * setup.survival[a];
        initial += setup.infected_by_age[c] * h * (h * left / setup.survival[c]);
    }
    summary_.effective_reproduction_number = p.R_0 * K;
    const double S_left = susceptibles_left(p.S_init, beta0_ * K, beta0_ * initial);
    summary_.analytic_final_size = p.S_init + p.I_init - S_left;
    return true;
}

void SummarySink::step(const StepReport& r) {
    if (r.j == 0) return;  // row 0 is the initial state, set in begin
    RunSummary& s = summary_;
    if (r.I > s.peak_infectious) {
        s.peak_infectious = r.I;
        s.peak_day = r.t;
    }
    if (r.j == 1 || r.B > s.peak_daily_infections) {
        s.peak_daily_infections = r.B;
        s.peak_daily_infections_day = r.t;
    }
    s.peak_at_end = r.I > previous_I_;
    previous_I_ = r.I;
    steps_reduced_ += r.on_flag != 0 && r.beta_eff != beta0_;
    s.intermittent_switches_on += previous_on_flag_ == 0 && r.on_flag == intermittent_on_flag;
    previous_on_flag_ = r.on_flag;
    s.infectious_and_removed = r.R + r.I;
}

void SummarySink::end(RunResult, bool begun) {
    if (!begun) return;
    RunSummary& s = summary_;
    s.final_size = s.infectious_and_removed - R_init_;
    s.epidemic_over = previous_I_ < 1.0;
    s.days_under_intervention = steps_reduced_ * dt_;
}

namespace {

enum class Kind { Number, Count, Flag };

// One figure of the summary, in the order both forms list them.
struct Figure {
    const char* key;
    const char* unit;
    double value;
    Kind kind = Kind::Number;
};

std::array<Figure, 16> figures(const RunSummary& s) {
    auto flag = [](bool b) { return b ? 1.0 : 0.0; };
    return {{
        {"peak_day", "days", s.peak_day},
        {"peak_infectious", "persons per 100,000", s.peak_infectious},
        {"peak_at_end", "", flag(s.peak_at_end), Kind::Flag},
        {"peak_daily_infections", "persons per 100,000 per day", s.peak_daily_infections},
        {"peak_daily_infections_day", "days", s.peak_daily_infections_day},
        {"final_size", "persons per 100,000", s.final_size},
        {"infectious_and_removed", "persons per 100,000", s.infectious_and_removed},
        {"analytic_final_size", "persons per 100,000", s.analytic_final_size},
        {"effective_reproduction_number", "", s.effective_reproduction_number},
        {"epidemic_over", "", flag(s.epidemic_over), Kind::Flag},
        {"days_under_intervention", "days", s.days_under_intervention},
        {"intermittent_switches_on", "", static_cast<double>(s.intermittent_switches_on),
         Kind::Count},
        {"kernel_last_age", "days", s.kernel_last_age},
        {"kernel_mean", "days", s.kernel_mean},
        {"kernel_sd", "days", s.kernel_sd},
        {"kernel_truncated", "", flag(s.kernel_truncated), Kind::Flag},
    }};
}

}  // namespace

std::string summary_csv_header() {
    std::string line;
    for (const Figure& f : figures(RunSummary{})) {
        if (!line.empty()) line += ',';
        line += f.key;
    }
    return line;
}

void append_summary_csv_values(std::string& line, const std::optional<RunSummary>& s) {
    if (!s) {
        line.append(figures(RunSummary{}).size() - 1, ',');
        return;
    }
    bool first = true;
    for (const Figure& f : figures(*s)) {
        if (!first) line += ',';
        first = false;
        if (f.kind == Kind::Number) {
            char buffer[32];
            const auto result = std::to_chars(buffer, buffer + sizeof buffer, f.value);
            line.append(buffer, result.ptr);  // as shortest(), without a string of its own
        } else {
            append_int(line, static_cast<long long>(f.value), 0);
        }
    }
}

std::string summary_csv_values(const std::optional<RunSummary>& s) {
    std::string line;
    append_summary_csv_values(line, s);
    return line;
}

std::string summary_text(const RunSummary& s) {
    std::string out;
    for (const Figure& f : figures(s)) {
        const std::size_t start = out.size();
        out += f.key;
        out.append(32 - std::min<std::size_t>(31, out.size() - start), ' ');
        switch (f.kind) {
            case Kind::Flag:
                out += f.value != 0.0 ? "         yes" : "          no";
                break;
            case Kind::Count:
                append_int(out, static_cast<long long>(f.value), 12);
                break;
            case Kind::Number:
                append_fixed(out, f.value, 12, 3);
                break;
        }
        if (*f.unit != '\0') {
            out += ' ';
            out += f.unit;
        }
        out += '\n';
    }
    return out;
}

std::string summary_json(const RunSummary& s, const ModelState& state, InterventionMode mode) {
    const ModelParameters& p = state.params;
    nlohmann::ordered_json json;
    json["schema_version"] = summary_schema_version;
    for (const Figure& f : figures(s)) {
        switch (f.kind) {
            case Kind::Flag:
                json[f.key] = f.value != 0.0;
                break;
            case Kind::Count:
                json[f.key] = static_cast<long long>(f.value);
                break;
            case Kind::Number:
                json[f.key] = f.value;
                break;
        }
    }
    nlohmann::ordered_json windows = nlohmann::ordered_json::array();
    for (const InterventionWindow& w : p.windows) {
        nlohmann::ordered_json fields;
        for (const WindowFieldInfo& f : window_fields) fields[f.key] = w.*(f.field);
        windows.push_back(fields);
    }
    // Every parameter of the table, in its order, then what is not a number.
    nlohmann::ordered_json parameters;
    for (const ParameterInfo& info : parameter_table) {
        parameters[info.key] = parameter_value(p, info);
    }
    const DistributionInfo* dist = find_distribution(p.distribution);
    parameters["distribution"] = dist != nullptr ? dist->key : "unknown";
    parameters["dist_param1"] = state.derived.dist_param1;
    parameters["dist_param2"] = state.derived.dist_param2;
    parameters["mode"] = mode_name(mode);
    parameters["windows"] = windows;
    json["parameters"] = parameters;
    return json.dump(2) + "\n";
}

}  // namespace kiv::analysis
