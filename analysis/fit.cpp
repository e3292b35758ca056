// Maximum-likelihood fits of KiV runs to daily cases, and profile-likelihood intervals.
#include "analysis/fit.h"

#include <nlopt.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>

#include "analysis/input_text.h"
#include "engine/simulation.h"
#include "model/numbers.h"

namespace kiv::analysis {

namespace {

// Half the 95 % quantile of the chi-square distribution with one degree of freedom: a
// parameter value lies in the profile interval while the profile log-likelihood is within this
// of its maximum.
constexpr double profile_drop = 3.841458820694124 / 2.0;

constexpr double worst = std::numeric_limits<double>::infinity();

// The search works on transformed values: logarithms for logarithmic parameters.
double to_search(const FitParameter& p, double v) {
    return p.logarithmic ? std::log(v) : v;
}
double from_search(const FitParameter& p, double s) {
    return p.logarithmic ? std::exp(s) : s;
}

// Negative log-likelihoods of parameter vectors (in search space), counting evaluations.
class Objective {
public:
    Objective(const Scenario& base, const DailyCases& data, const FitOptions& options)
        : base_(base), data_(data), options_(options), state_(std::make_unique<ModelState>()) {}

    double operator()(const std::vector<double>& search) {
        ++evaluations;
        Scenario scenario = base_;
        for (std::size_t i = 0; i < search.size(); ++i) {
            set_fit_parameter(scenario, options_.parameters[i].name,
                              from_search(options_.parameters[i], search[i]));
        }
        const std::optional<std::vector<double>> expected =
            expected_with(scenario, static_cast<int>(data_.cases.size()));
        if (!expected) return worst;
        const double ll = log_likelihood(data_.cases, *expected, options_);
        return std::isfinite(ll) ? -ll : worst;
    }

    std::optional<std::vector<double>> expected_with(Scenario scenario, int days) {
        scenario.T_max = days;
        normalise(scenario);
        if (run_scenario(scenario, *state_) != RunResult::Complete) {
            return std::nullopt;
        }
        std::vector<double> daily = daily_infections(*state_);
        const double scale = options_.population_size / population * options_.reporting;
        for (double& v : daily) v *= scale;
        return daily;
    }

    long evaluations = 0;

private:
    const Scenario& base_;
    const DailyCases& data_;
    const FitOptions& options_;
    std::unique_ptr<ModelState> state_;
};

// A local search of `f` over the box [lower, upper] from `start`: BOBYQA in two or more
// dimensions, Sbplx in one. Returns the best value and leaves the point in `start`.
double minimise(std::vector<double>& start, const std::vector<double>& lower,
                const std::vector<double>& upper,
                const std::function<double(const std::vector<double>&)>& f) {
    if (start.empty()) return f(start);
    nlopt::opt opt(start.size() >= 2 ? nlopt::LN_BOBYQA : nlopt::LN_SBPLX,
                   static_cast<unsigned>(start.size()));
    opt.set_lower_bounds(lower);
    opt.set_upper_bounds(upper);
    opt.set_xtol_rel(1e-7);
    opt.set_ftol_abs(1e-9);
    opt.set_maxeval(3000);
    std::vector<double> step(start.size());
    for (std::size_t i = 0; i < start.size(); ++i) step[i] = 0.1 * (upper[i] - lower[i]);
    opt.set_initial_step(step);
    auto call = [](const std::vector<double>& x, std::vector<double>&, void* data) {
        const double v =
            (*static_cast<const std::function<double(const std::vector<double>&)>*>(data))(x);
        return std::isfinite(v) ? v : 1e300;  // the methods need a number
    };
    opt.set_min_objective(call, const_cast<void*>(static_cast<const void*>(&f)));
    double value = worst;
    try {
        opt.optimize(start, value);
    } catch (const std::exception&) {
        value = f(start);  // a search that gave up keeps its best point
    }
    return value;
}

// The radical-inverse (Halton) sequence: deterministic, evenly spread starting points.
double halton(int index, int base) {
    double result = 0.0, f = 1.0;
    for (int i = index; i > 0; i /= base) {
        f /= base;
        result += f * (i % base);
    }
    return result;
}

}  // namespace

std::optional<std::string> parse_fit_list(std::string_view list, int days,
                                          std::vector<FitParameter>& parameters) {
    parameters.clear();
    const std::string accepted =
        "R_0, I_init, mean, window1.redct and window1.from (comma-separated)";
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t comma = list.find(',', start);
        if (comma == std::string_view::npos) comma = list.size();
        const std::string name(list.substr(start, comma - start));
        start = comma + 1;
        for (const FitParameter& seen : parameters) {
            if (seen.name == name) return excerpt(list) + ": " + name + " given twice";
        }
        if (name == "window1.redct") {
            parameters.push_back({name, 0.0, 1.0, false});
        } else if (name == "window1.from") {
            parameters.push_back({name, 0.0, static_cast<double>(days), false});
        } else if (name == "R_0" || name == "I_init" || name == "mean") {
            const ParameterInfo* info = find_parameter(name);
            parameters.push_back({name, info->lowest, info->highest,
                                  info->lowest > 0 && info->highest / info->lowest > 100});
        } else {
            return excerpt(list) + ": cannot fit \"" + excerpt(name) + "\"; fits " + accepted;
        }
    }
    return std::nullopt;
}

void set_fit_parameter(Scenario& scenario, const std::string& name, double value) {
    if (name == "window1.redct") {
        scenario.params.windows[0].redct = value;
    } else if (name == "window1.from") {
        // The window keeps its length; a start after the run's end leaves it empty.
        const double length = scenario.params.windows[0].t_stp - scenario.params.windows[0].t_srt;
        scenario.params.windows[0].t_srt = value;
        scenario.params.windows[0].t_stp = value + std::max(length, 0.0);
    } else {
        set_setting(scenario, name, value);
    }
}

std::optional<std::vector<double>> expected_cases(const Scenario& scenario, int days,
                                                  const FitOptions& options) {
    const DailyCases none;
    Objective objective(scenario, none, options);
    return objective.expected_with(scenario, days);
}

double log_likelihood(const std::vector<double>& observed, const std::vector<double>& expected,
                      const FitOptions& options) {
    double sum = 0.0;
    for (std::size_t d = 0; d < observed.size(); ++d) {
        const double y = observed[d];
        const double mu = d < expected.size() ? std::max(expected[d], 1e-12) : 1e-12;
        if (options.overdispersion) {
            const double k = *options.overdispersion;
            sum += std::lgamma(y + k) - std::lgamma(k) - std::lgamma(y + 1.0) +
                   k * std::log(k / (k + mu)) + y * std::log(mu / (k + mu));
        } else {
            sum += y * std::log(mu) - mu - std::lgamma(y + 1.0);
        }
    }
    return sum;
}

std::optional<std::string> fit_cases(const Scenario& base, const DailyCases& data,
                                     const FitOptions& options, FitResult& result) {
    const std::vector<FitParameter>& parameters = options.parameters;
    const std::size_t n = parameters.size();
    Objective objective(base, data, options);

    // The window's start acts only at whole steps, so the likelihood is flat between them: it
    // is searched on a grid of days (then quarter days), the other parameters by local searches
    // at each grid point. `window_start` is its index, or n.
    std::size_t window_start = n;
    std::vector<std::size_t> smooth;  // indices of the other parameters
    for (std::size_t i = 0; i < n; ++i) {
        if (parameters[i].name == "window1.from") {
            window_start = i;
        } else {
            smooth.push_back(i);
        }
    }
    const std::size_t m = smooth.size();
    std::vector<double> lower(m), upper(m);
    for (std::size_t k = 0; k < m; ++k) {
        lower[k] = to_search(parameters[smooth[k]], parameters[smooth[k]].lowest);
        upper[k] = to_search(parameters[smooth[k]], parameters[smooth[k]].highest);
    }
    // The negative log-likelihood of the smooth parameters with the window start fixed.
    auto full = [&](const std::vector<double>& x, double start_day) {
        std::vector<double> all(n);
        for (std::size_t k = 0; k < m; ++k) all[smooth[k]] = x[k];
        if (window_start < n) all[window_start] = start_day;
        return all;
    };
    auto search_at = [&](double start_day, std::vector<double>& point, int starts) {
        const std::function<double(const std::vector<double>&)> f =
            [&](const std::vector<double>& x) { return objective(full(x, start_day)); };
        double best_value = worst;
        std::vector<double> best_point = point;
        for (int s = 0; s < std::max(starts, 1); ++s) {
            std::vector<double> start = point;
            if (s > 0) {
                static constexpr int bases[] = {2, 3, 5, 7, 11};
                for (std::size_t k = 0; k < m; ++k) {
                    start[k] = lower[k] + halton(s, bases[k % 5]) * (upper[k] - lower[k]);
                }
            }
            const double value = minimise(start, lower, upper, f);
            if (value < best_value) {
                best_value = value;
                best_point = start;
            }
        }
        point = best_point;
        return best_value;
    };

    // The scenario's own values start the first search.
    std::vector<double> best(m);
    for (std::size_t k = 0; k < m; ++k) {
        const FitParameter& p = parameters[smooth[k]];
        const double v =
            p.name == "window1.redct" ? base.params.windows[0].redct : *get_setting(base, p.name);
        best[k] = std::clamp(to_search(p, v), lower[k], upper[k]);
    }
    double best_value = worst;
    double best_day = base.params.windows[0].t_srt;
    std::vector<std::pair<double, double>> day_profile;  // (start day, log-likelihood)
    if (window_start == n) {
        best_value = search_at(0.0, best, options.starts);
    } else {
        // Every whole day, each search starting from the best point so far; then quarter days
        // around the best day.
        const double last_day = parameters[window_start].highest;
        std::vector<double> point = best;
        auto visit = [&](double day, int starts) {
            const double value = search_at(day, point, starts);
            day_profile.emplace_back(day, -value);
            if (value < best_value) {
                best_value = value;
                best_day = day;
                best = point;
            }
            point = best;
        };
        visit(std::clamp(best_day, 0.0, last_day), options.starts);
        for (double day = 0; day <= last_day; day += 1.0) visit(day, 1);
        const double centre = best_day;
        for (double day = centre - 0.75; day <= centre + 0.75; day += 0.25) {
            if (day >= 0 && day <= last_day && day != std::floor(day)) visit(day, 1);
        }
        std::sort(day_profile.begin(), day_profile.end());
    }
    if (!std::isfinite(best_value)) {
        return "no run with the fitted parameters in their ranges can be made";
    }
    const double max_ll = -best_value;
    const double threshold = max_ll - profile_drop;

    // Profile intervals of the smooth parameters (the window start held at its best day): how
    // far each can move, the others searched again, before the log-likelihood drops by half
    // the chi-square quantile.
    const std::function<double(const std::vector<double>&)> f = [&](const std::vector<double>& x) {
        return objective(full(x, best_day));
    };
    auto profile = [&](std::size_t k, double value) {
        if (m == 1) return -f({value});
        std::vector<double> others, lo, hi;
        for (std::size_t j = 0; j < m; ++j) {
            if (j == k) continue;
            others.push_back(best[j]);
            lo.push_back(lower[j]);
            hi.push_back(upper[j]);
        }
        const std::function<double(const std::vector<double>&)> g =
            [&](const std::vector<double>& x) {
                std::vector<double> all(m);
                for (std::size_t j = 0, o = 0; j < m; ++j) all[j] = j == k ? value : x[o++];
                return f(all);
            };
        return -minimise(others, lo, hi, g);
    };
    result.estimates.assign(n, FitEstimate{});
    for (std::size_t k = 0; k < m; ++k) {
        const FitParameter& p = parameters[smooth[k]];
        FitEstimate e{p.name, from_search(p, best[k]), 0, 0, false, false};
        for (const int direction : {-1, 1}) {
            const double bound = direction < 0 ? lower[k] : upper[k];
            // Step outwards until the profile drops below the threshold or the range ends.
            double inside = best[k];
            double step = 0.02 * (upper[k] - lower[k]);
            double outside = bound;
            bool found = false;
            while (true) {
                const double probe =
                    direction < 0 ? std::max(bound, inside - step) : std::min(bound, inside + step);
                if (profile(k, probe) < threshold) {
                    outside = probe;
                    found = true;
                    break;
                }
                inside = probe;
                if (probe == bound) break;
                step *= 2;
            }
            double end = bound;
            if (found) {
                for (int b = 0;
                     b < 40 && std::fabs(outside - inside) > 1e-6 * (upper[k] - lower[k]); ++b) {
                    const double mid = 0.5 * (inside + outside);
                    (profile(k, mid) < threshold ? outside : inside) = mid;
                }
                end = 0.5 * (inside + outside);
            }
            (direction < 0 ? e.lower : e.upper) = from_search(p, end);
            (direction < 0 ? e.lower_at_bound : e.upper_at_bound) = !found;
        }
        result.estimates[smooth[k]] = e;
    }
    if (window_start < n) {
        // The days whose profile stays above the threshold, next to the best day.
        FitEstimate e{"window1.from", best_day, best_day, best_day, false, false};
        const auto at = std::find_if(day_profile.begin(), day_profile.end(),
                                     [&](const auto& d) { return d.first == best_day; });
        auto low = at, high = at;
        while (low != day_profile.begin() && std::prev(low)->second >= threshold) --low;
        while (std::next(high) != day_profile.end() && std::next(high)->second >= threshold) ++high;
        e.lower = low->first;
        e.upper = high->first;
        e.lower_at_bound = low == day_profile.begin();
        e.upper_at_bound = std::next(high) == day_profile.end();
        result.estimates[window_start] = e;
    }

    result.log_likelihood = max_ll;
    result.scenario = base;
    const std::vector<double> all = full(best, best_day);
    for (std::size_t i = 0; i < n; ++i) {
        set_fit_parameter(result.scenario, parameters[i].name, from_search(parameters[i], all[i]));
    }
    result.scenario.T_max = static_cast<double>(data.cases.size());
    normalise(result.scenario);
    result.evaluations = objective.evaluations;
    result.expected =
        *objective.expected_with(result.scenario, static_cast<int>(data.cases.size()));
    return std::nullopt;
}

}  // namespace kiv::analysis
