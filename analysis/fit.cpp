// Maximum-likelihood fits of KiV runs to daily cases, and profile-likelihood intervals.
#include "analysis/fit.h"

#include <boost/math/tools/minima.hpp>
#include <boost/math/tools/toms748_solve.hpp>
#include <nlopt.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "analysis/daily_delay.h"
#include "analysis/input_text.h"
#include "analysis/lockstep.h"
#include "engine/simulation.h"
#include "model/numbers.h"

namespace kiv::analysis {

namespace {

// Half the 95 % quantile of the chi-square distribution with one degree of freedom: a
// parameter value lies in the profile interval while the profile log-likelihood is within this
// of its maximum.
constexpr double profile_drop = 3.841458820694124 / 2.0;

constexpr double worst = std::numeric_limits<double>::infinity();

// What the local methods are given for a point where no run can be made: they need a number.
// A search that never saw anything smaller found no run at all.
constexpr double no_run = 1e300;

// Runs one local search may make.
constexpr int evaluations_per_search = 3000;

// The search works on transformed values: logarithms for logarithmic parameters.
double to_search(const FitParameter& p, double v) {
    return p.logarithmic ? std::log(v) : v;
}
double from_search(const FitParameter& p, double s) {
    return p.logarithmic ? std::exp(s) : s;
}

// Negative log-likelihoods of parameter vectors (in search space), counting evaluations and
// keeping a reason of a run that could not be made. The searches that call it side by side
// (as tasks of its lockstep) make their runs together.
class Objective {
public:
    Objective(const Scenario& base, const DailyCases& data, const FitOptions& options)
        : base_(base), data_(data), options_(options) {}

    double operator()(const std::vector<double>& search) {
        ++evaluations;
        Scenario scenario = base_;
        double t0 = 0.0;
        for (std::size_t i = 0; i < search.size(); ++i) {
            const FitParameter& p = options_.parameters[i];
            if (p.name == "t0") {
                t0 = from_search(p, search[i]);
            } else {
                set_fit_parameter(scenario, p.name, from_search(p, search[i]));
            }
        }
        const std::optional<std::vector<double>> expected =
            expected_with(scenario, t0, data_.first_day, static_cast<int>(data_.cases.size()));
        if (!expected) return worst;
        const double ll = log_likelihood(data_.cases, *expected, options_);
        return std::isfinite(ll) ? -ll : worst;
    }

    // The expected cases of model days first_day .. first_day + days − 1 of `scenario` (times
    // in model days) seeded on model day t0.
    std::optional<std::vector<double>> expected_with(const Scenario& scenario, double t0,
                                                     int first_day, int days) {
        if (options_.delay.size() <= 1) return infections_with(scenario, t0, first_day, days);
        // Reports of the data's days come from the infections of as many days before as the
        // delay is long.
        const int before = static_cast<int>(options_.delay.size()) - 1;
        const std::optional<std::vector<double>> infections =
            infections_with(scenario, t0, first_day - before, days + before);
        if (!infections) return std::nullopt;
        std::vector<double> reports = convolve_delay(*infections, options_.delay);
        reports.erase(reports.begin(), reports.begin() + before);
        return reports;
    }

    // The expected infections (counted) of model days first_day .. first_day + days − 1.
    std::optional<std::vector<double>> infections_with(const Scenario& scenario, double t0,
                                                       int first_day, int days) {
        const int last_day = first_day + days - 1;
        const Scenario run = seeded_run(scenario, t0, last_day);
        const double scale = options_.population_size / population * options_.reporting;
        std::vector<double> daily(static_cast<std::size_t>(std::max(days, 0)), 0.0);
        const auto failure = lockstep.run(run, [&](const ModelState& state) {
            // Model day d is (d − 1 − t0, d − t0] on the run's clock: the steps j of that
            // interval, summed in order (t0 lies on the step grid).
            const ModelParameters& p = state.params;
            const long steps_per_day = std::lround(1.0 / p.dt);
            for (int i = 0; i < days; ++i) {
                const long end = std::lround((first_day + i - t0) / p.dt);
                const long first = std::max(end - steps_per_day + 1, 1L);
                const long last = std::min(end, static_cast<long>(p.n_steps));
                double sum = 0.0;
                for (long j = first; j <= last; ++j) sum += state.results.rows[j].B * p.dt;
                daily[static_cast<std::size_t>(i)] = sum * scale;
            }
        });
        if (failure) {
            note_failure(*failure);
            return std::nullopt;
        }
        return daily;
    }

    // Why a run could not be made: of the reasons seen since the last forget_failures, the
    // first in text order, so that the message does not depend on which search failed first.
    std::string failure() const {
        std::lock_guard lock(failure_mutex_);
        return failure_;
    }
    void forget_failures() {
        std::lock_guard lock(failure_mutex_);
        failure_.clear();
    }

    Lockstep lockstep;
    std::atomic<long> evaluations{0};

private:
    void note_failure(const std::string& reason) {
        std::lock_guard lock(failure_mutex_);
        if (failure_.empty() || reason < failure_) failure_ = reason;
    }

    const Scenario& base_;
    const DailyCases& data_;
    const FitOptions& options_;
    mutable std::mutex failure_mutex_;
    std::string failure_;
};

using Function = std::function<double(const std::vector<double>&)>;

// The end of a local search: the best value and why the search stopped.
struct Minimum {
    double value;
    FitStop stop;
};

// The initial steps of a local search from `start`: `wanted` (a tenth of each range when
// empty), but never more than the distance from the start to its nearer bound, since BOBYQA
// moves a start that lies closer to a bound than its step onto the bound or one step inside it.
// A start within a tenth of its step of a bound is put on the bound instead (BOBYQA keeps
// starts on a bound), so that the step need not shrink to nothing.
std::vector<double> initial_steps(std::vector<double>& start, const std::vector<double>& lower,
                                  const std::vector<double>& upper, std::vector<double> wanted) {
    wanted.resize(start.size(), 0.0);
    for (std::size_t i = 0; i < start.size(); ++i) {
        const double range = upper[i] - lower[i];
        double step = wanted[i] > 0 ? std::min(wanted[i], 0.5 * range) : 0.1 * range;
        step = std::max(step, 1e-9 * range);
        start[i] = std::clamp(start[i], lower[i], upper[i]);
        if (start[i] - lower[i] < 0.1 * step) start[i] = lower[i];
        if (upper[i] - start[i] < 0.1 * step) start[i] = upper[i];
        const double room = std::min(start[i] - lower[i], upper[i] - start[i]);
        if (room > 0) step = std::min(step, room);
        wanted[i] = step;
    }
    return wanted;
}

// A local search of `f` over the box [lower, upper] from `start`: BOBYQA in two or more
// dimensions, Sbplx in one, with initial steps `steps` (see initial_steps). Returns the best
// value (infinite when no point gave a run) and leaves the point in `start`. An exception of
// `f` ends the search and is thrown again.
Minimum minimise(std::vector<double>& start, const std::vector<double>& lower,
                 const std::vector<double>& upper, const Function& f,
                 const std::vector<double>& steps = {}) {
    if (start.empty()) return {f(start), FitStop::Converged};
    nlopt::opt opt(start.size() >= 2 ? nlopt::LN_BOBYQA : nlopt::LN_SBPLX,
                   static_cast<unsigned>(start.size()));
    opt.set_lower_bounds(lower);
    opt.set_upper_bounds(upper);
    opt.set_xtol_rel(1e-7);
    opt.set_ftol_abs(1e-9);
    opt.set_maxeval(evaluations_per_search);
    opt.set_initial_step(initial_steps(start, lower, upper, steps));
    // NLopt would turn an exception of the objective into its own; it is kept here instead
    // and the search stopped.
    struct Call {
        const Function& f;
        nlopt::opt& opt;
        std::exception_ptr error;
    } call{f, opt, nullptr};
    auto objective = [](const std::vector<double>& x, std::vector<double>&, void* data) {
        Call& c = *static_cast<Call*>(data);
        try {
            const double v = c.f(x);
            return std::isfinite(v) ? v : no_run;
        } catch (...) {
            c.error = std::current_exception();
            c.opt.force_stop();
            return no_run;
        }
    };
    opt.set_min_objective(objective, &call);
    double value = worst;
    FitStop stop = FitStop::Converged;
    try {
        const nlopt::result result = opt.optimize(start, value);
        if (result == nlopt::MAXEVAL_REACHED || result == nlopt::MAXTIME_REACHED) {
            stop = FitStop::EvaluationLimit;
        }
    } catch (const nlopt::forced_stop&) {
        if (call.error) std::rethrow_exception(call.error);
        throw;
    } catch (const nlopt::roundoff_limited&) {
        stop = FitStop::RoundOff;
        value = f(start);  // a search that gave up keeps its best point
    } catch (const std::runtime_error&) {
        stop = FitStop::Failed;  // NLopt's own failure
        value = f(start);
    }
    if (value >= no_run) value = worst;
    return {value, stop};
}

// A local search of `f` along a line, within [lower, upper], from `x` with initial step
// `step`: the minimum is bracketed by steps doubling downhill (never past a bound), then found
// by Brent's method to about 1e-8 of x. Leaves the best point in `x`. A profile's inner search
// in one parameter: it needs about a third of the runs a simplex search makes.
Minimum minimise_line(double& x, double lower, double upper, const std::function<double(double)>& f,
                      double step) {
    long runs = 0;
    auto g = [&](double v) {
        ++runs;
        const double value = f(v);
        return std::isfinite(value) ? value : no_run;
    };
    x = std::clamp(x, lower, upper);
    double best_x = x, best = g(x);
    step = std::clamp(step, 1e-9 * (upper - lower), upper - lower);
    // The direction downhill: up unless the step down is lower.
    double direction = 1.0;
    double ahead = std::min(upper, x + step);
    double f_ahead = ahead == x ? best : g(ahead);
    double behind = std::max(lower, x - step);
    if (!(f_ahead < best)) {
        const double f_behind = behind == x ? best : g(behind);
        if (!(f_behind < best)) {
            // x is lowest: the minimum lies between its neighbours.
            ahead = std::min(upper, x + step);
        } else {
            direction = -1.0;
            std::swap(ahead, behind);
            f_ahead = f_behind;
        }
    }
    if (f_ahead < best) {
        // Walk downhill, doubling the step, until the value rises or the range ends.
        behind = x;
        best_x = ahead;
        best = f_ahead;
        const double bound = direction > 0 ? upper : lower;
        while (best_x != bound && runs < evaluations_per_search) {
            step *= 2.0;
            const double next =
                direction > 0 ? std::min(upper, best_x + step) : std::max(lower, best_x - step);
            const double f_next = g(next);
            if (!(f_next < best)) {
                ahead = next;
                break;
            }
            behind = best_x;
            best_x = next;
            best = f_next;
            ahead = next;
        }
    }
    double a = std::min(behind, ahead), b = std::max(behind, ahead);
    a = std::min(a, best_x);
    b = std::max(b, best_x);
    FitStop stop = FitStop::Converged;
    if (b > a) {
        const auto allowed =
            static_cast<std::uintmax_t>(std::max<long>(1, evaluations_per_search - runs));
        std::uintmax_t iterations = allowed;
        const auto [at, value] = boost::math::tools::brent_find_minima(
            g, a, b, std::numeric_limits<double>::digits / 2, iterations);
        if (iterations >= allowed) stop = FitStop::EvaluationLimit;
        if (value < best) {
            best = value;
            best_x = at;
        }
    }
    x = best_x;
    return {best >= no_run ? worst : best, stop};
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

// Whether a parameter acts only at whole steps of the run (the window's start, the seed's
// day), so that the likelihood is flat or undefined between them.
bool on_grid(const FitParameter& p) {
    return p.name == "window1.from" || p.name == "t0";
}

// The fit's parameters as the search sees them. The window's start and the seed's day act
// only at whole steps: they are searched on a grid of days (then quarter days), the other,
// smooth parameters by local searches in a box at each grid point.
struct SearchSpace {
    std::size_t n = 0;                 // all parameters
    std::size_t grid = 0;              // the index of window1.from or t0, or n
    std::vector<std::size_t> smooth;   // the indices of the others
    std::vector<double> lower, upper;  // the box of the smooth ones, in search values

    explicit SearchSpace(const std::vector<FitParameter>& parameters)
        : n(parameters.size()), grid(parameters.size()) {
        for (std::size_t i = 0; i < n; ++i) {
            if (on_grid(parameters[i])) {
                grid = i;
            } else {
                smooth.push_back(i);
            }
        }
        for (const std::size_t i : smooth) {
            lower.push_back(to_search(parameters[i], parameters[i].lowest));
            upper.push_back(to_search(parameters[i], parameters[i].highest));
        }
    }

    bool has_grid() const { return grid < n; }

    // Point `index` (from 1) of the Halton sequence in the box of the smooth parameters.
    std::vector<double> halton_point(int index) const {
        static constexpr int bases[] = {2, 3, 5, 7, 11};
        std::vector<double> point(lower.size());
        for (std::size_t k = 0; k < point.size(); ++k) {
            point[k] = lower[k] + halton(index, bases[k % 5]) * (upper[k] - lower[k]);
        }
        return point;
    }

    // All parameters' search values from the smooth ones and the grid parameter's day.
    std::vector<double> full(const std::vector<double>& x, double day) const {
        std::vector<double> all(n);
        for (std::size_t k = 0; k < smooth.size(); ++k) all[smooth[k]] = x[k];
        if (grid < n) all[grid] = day;
        return all;
    }
};

// The best point of the searches.
struct BestFit {
    std::vector<double> point;  // the smooth parameters, search values
    double value = worst;       // negative log-likelihood
    double day = 0.0;           // the grid parameter's day
    FitStop stop = FitStop::Converged;
    std::vector<std::pair<double, double>> day_profile;  // (day, log-likelihood), sorted
};

// One fit of `base` to `data`: the searches, then the profile intervals around their best.
class Fitter {
public:
    Fitter(const Scenario& base, const DailyCases& data, const FitOptions& options)
        : base_(base),
          data_(data),
          options_(options),
          parameters_(options.parameters),
          objective_(base, data, options),
          space_(options.parameters) {}

    // The best point: local searches from the scenario's own values and `starts` others, at
    // every day of the window's start or the seed when one is fitted. The seed's search begins
    // on the day before the data's first (the first day is the run's first), so that data
    // numbered from another day fit alike.
    BestFit search() {
        BestFit best;
        best.point = starting_point();
        if (!space_.has_grid()) {
            best.value = search_at(0.0, best.point, options_.starts, best.stop);
            return best;
        }
        const FitParameter& grid = parameters_[space_.grid];
        best.day = grid.name == "t0" ? data_.first_day - 1.0 : base_.params.windows[0].t_srt;
        // Every whole day, then quarter days around the best day. The days' searches go side by
        // side, batch_lanes at a time, each from the best point found before its group.
        const double first_day = grid.lowest, last_day = grid.highest;
        const auto visit = [&](const std::vector<double>& days, int starts) {
            for (std::size_t first = 0; first < days.size(); first += batch_lanes) {
                const std::size_t count = std::min<std::size_t>(batch_lanes, days.size() - first);
                std::vector<std::vector<double>> points(count, best.point);
                std::vector<double> values(count);
                std::vector<FitStop> stops(count, FitStop::Converged);
                std::vector<std::function<void()>> searches;
                for (std::size_t i = 0; i < count; ++i) {
                    searches.push_back([&, i] {
                        values[i] = search_at(days[first + i], points[i], starts, stops[i]);
                    });
                }
                objective_.lockstep.run_all(searches);
                for (std::size_t i = 0; i < count; ++i) {
                    best.day_profile.emplace_back(days[first + i], -values[i]);
                    if (values[i] < best.value) {
                        best.value = values[i];
                        best.day = days[first + i];
                        best.point = points[i];
                        best.stop = stops[i];
                    }
                }
            }
        };
        visit({std::clamp(best.day, first_day, last_day)}, options_.starts);
        std::vector<double> days;
        for (double day = first_day; day <= last_day; day += 1.0) days.push_back(day);
        visit(days, 1);
        days.clear();
        const double centre = best.day;
        for (double day = centre - 0.75; day <= centre + 0.75; day += 0.25) {
            if (day >= first_day && day <= last_day && day != std::floor(day)) days.push_back(day);
        }
        visit(days, 1);
        std::sort(best.day_profile.begin(), best.day_profile.end());
        return best;
    }

    // How far each smooth parameter can move before the log-likelihood falls by about one
    // unit, from its curvature at the best point (search values): the steps of the profiles'
    // inner searches. A tenth of the range where the curvature cannot be measured.
    std::vector<double> spreads(const BestFit& best) {
        const std::size_t m = space_.smooth.size();
        std::vector<double> spread(m);
        const Function f = [&](const std::vector<double>& x) {
            return objective_(space_.full(x, best.day));
        };
        for (std::size_t k = 0; k < m; ++k) {
            const double range = space_.upper[k] - space_.lower[k];
            spread[k] = 0.1 * range;
            const double h = 1e-3 * range;
            std::vector<double> x = best.point;
            const double at = x[k];
            const double lo = std::max(space_.lower[k], at - h);
            const double hi = std::min(space_.upper[k], at + h);
            if (!(hi > lo)) continue;
            x[k] = lo;
            const double f_lo = f(x);
            x[k] = hi;
            const double f_hi = f(x);
            const double mid = 0.5 * (lo + hi), half = 0.5 * (hi - lo);
            x[k] = mid;
            const double f_mid = mid == at ? best.value : f(x);
            const double curvature = (f_lo - 2 * f_mid + f_hi) / (half * half);
            if (std::isfinite(curvature) && curvature > 0) {
                spread[k] = std::clamp(1.0 / std::sqrt(curvature), 1e-6 * range, 0.1 * range);
            }
        }
        return spread;
    }

    // The 95 % profile-likelihood interval of smooth parameter k (the window's start held at
    // its best day): how far it can move, the others searched again, before the log-likelihood
    // drops by half the chi-square quantile below `threshold`. Each inner search starts from
    // the optimum of the nearest profile point inside the interval, with steps of the others'
    // spreads; each end found is checked with several starts and the search goes on outwards
    // when one of them finds the profile still above the threshold there.
    FitEstimate smooth_interval(const BestFit& best, std::size_t k, double threshold,
                                const std::vector<double>& spread) {
        const FitParameter& p = parameters_[space_.smooth[k]];
        const double lower = space_.lower[k], upper = space_.upper[k];
        const double range = upper - lower;
        FitEstimate e{p.name, from_search(p, best.point[k]), 0, 0, false, false, false};
        e.value_at_bound =
            best.point[k] <= lower + 1e-9 * range || best.point[k] >= upper - 1e-9 * range;
        // The two ends, searched side by side.
        const auto end_towards = [&](const int direction) {
            const double bound = direction < 0 ? lower : upper;
            double inside = best.point[k];
            std::vector<double> inside_optimum = best.point;
            double outside = bound;
            // The profile less the threshold at both: at least 0 inside, below 0 outside.
            double h_inside = -best.value - threshold, h_outside = -worst;
            bool found = false;
            double step = std::max(spread[k], 1e-4 * range);
            for (int check = 0; check < 4 && inside != bound; ++check) {
                // Step outwards until the profile drops below the threshold or the range ends.
                found = false;
                while (true) {
                    const double probe = direction < 0 ? std::max(bound, inside - step)
                                                       : std::min(bound, inside + step);
                    std::vector<double> point = inside_optimum;
                    const double ll = profile(best, k, probe, point, spread);
                    if (ll < threshold) {
                        outside = probe;
                        h_outside = ll - threshold;
                        found = true;
                        break;
                    }
                    inside = probe;
                    h_inside = ll - threshold;
                    inside_optimum = point;
                    if (probe == bound) break;
                    step *= 2;
                }
                if (!found) break;
                // The crossing, by TOMS 748 (Alefeld, Potra and Shi) from the bracket found,
                // to 1e-9 of the range; every profile point it makes moves the end on its side,
                // so that the bracket and the inside optimum are the last ones seen.
                if (std::isfinite(h_inside) && h_inside > 0) {
                    const double tolerance = 1e-9 * range;
                    const auto h = [&](double x) {
                        std::vector<double> point = inside_optimum;
                        const double ll = profile(best, k, x, point, spread);
                        if (ll >= threshold) {
                            inside = x;
                            inside_optimum = point;
                            return std::min(ll - threshold, 1e300);
                        }
                        outside = x;
                        return std::max(ll - threshold, -1e300);  // below: the side is enough
                    };
                    const double h_in = h_inside;
                    const double h_out = std::max(h_outside, -1e300);
                    const bool rising = inside < outside;  // TOMS 748 wants a below b
                    std::uintmax_t iterations = 60;
                    boost::math::tools::toms748_solve(
                        h, rising ? inside : outside, rising ? outside : inside,
                        rising ? h_in : h_out, rising ? h_out : h_in,
                        [&](double x, double y) { return std::fabs(y - x) <= tolerance; },
                        iterations);
                } else {
                    outside = inside;  // the profile meets the threshold there exactly
                }
                // The end again with several starts: a higher optimum there means the profile
                // had not yet fallen; search on from it.
                std::vector<double> point = inside_optimum;
                const double checked = profile_checked(best, k, outside, point, spread);
                if (checked < threshold) break;
                inside = outside;
                h_inside = checked - threshold;
                inside_optimum = point;
                step = std::max(spread[k], 1e-4 * range);
                found = inside != bound;  // still above the threshold at the range's end
            }
            const double end = found ? 0.5 * (inside + outside) : bound;
            (direction < 0 ? e.lower : e.upper) = from_search(p, end);
            (direction < 0 ? e.lower_at_bound : e.upper_at_bound) = !found;
        };
        objective_.lockstep.run_all({[&] { end_towards(-1); }, [&] { end_towards(1); }});
        return e;
    }

    // The grid parameter: the days whose profile stays above `threshold`, next to the best day.
    FitEstimate grid_interval(const BestFit& best, double threshold) const {
        FitEstimate e{
            parameters_[space_.grid].name, best.day, best.day, best.day, false, false, false};
        const auto& days = best.day_profile;
        const auto at = std::find_if(days.begin(), days.end(),
                                     [&](const auto& d) { return d.first == best.day; });
        auto low = at, high = at;
        while (low != days.begin() && std::prev(low)->second >= threshold) --low;
        while (std::next(high) != days.end() && std::next(high)->second >= threshold) ++high;
        e.lower = low->first;
        e.upper = high->first;
        e.lower_at_bound = low == days.begin();
        e.upper_at_bound = std::next(high) == days.end();
        e.value_at_bound = at == days.begin() || std::next(at) == days.end();
        return e;
    }

    // The base scenario with the best point's values (times in model days), and the seed's day.
    Scenario fitted_scenario(const BestFit& best, double& t0) const {
        Scenario scenario = base_;
        t0 = 0.0;
        const std::vector<double> all = space_.full(best.point, best.day);
        for (std::size_t i = 0; i < space_.n; ++i) {
            const double value = from_search(parameters_[i], all[i]);
            if (parameters_[i].name == "t0") {
                t0 = value;
            } else {
                set_fit_parameter(scenario, parameters_[i].name, value);
            }
        }
        return scenario;
    }

    const SearchSpace& space() const { return space_; }
    Objective& objective() { return objective_; }

private:
    // The scenario's own values, clamped into the box: where the first search starts.
    std::vector<double> starting_point() const {
        std::vector<double> point(space_.smooth.size());
        for (std::size_t k = 0; k < point.size(); ++k) {
            const FitParameter& p = parameters_[space_.smooth[k]];
            const double v = p.name == "window1.redct" ? base_.params.windows[0].redct
                                                       : *get_setting(base_, p.name);
            point[k] = std::clamp(to_search(p, v), space_.lower[k], space_.upper[k]);
        }
        return point;
    }

    // The best of `starts` local searches of the smooth parameters with the window's start at
    // `start_day`: the first from `point`, the others from Halton points of the box. Leaves
    // the best point in `point` and why its search stopped in `stop`.
    double search_at(double start_day, std::vector<double>& point, int starts, FitStop& stop) {
        const Function f = [&](const std::vector<double>& x) {
            return objective_(space_.full(x, start_day));
        };
        const std::size_t count = static_cast<std::size_t>(std::max(starts, 1));
        std::vector<std::vector<double>> ends(count, point);
        std::vector<Minimum> found(count);
        std::vector<std::function<void()>> searches;
        for (std::size_t s = 0; s < count; ++s) {
            if (s > 0) ends[s] = space_.halton_point(static_cast<int>(s));
            searches.push_back(
                [&, s] { found[s] = minimise(ends[s], space_.lower, space_.upper, f); });
        }
        objective_.lockstep.run_all(searches);
        double best_value = worst;
        std::vector<double> best_point = point;
        for (std::size_t s = 0; s < count; ++s) {
            if (found[s].value < best_value) {
                best_value = found[s].value;
                best_point = ends[s];
                stop = found[s].stop;
            }
        }
        point = best_point;
        return best_value;
    }

    // The profile log-likelihood of smooth parameter k at search value `value`: the others
    // searched again from `others` (all smooth parameters' values; k's is ignored) with steps
    // of their spreads, the window's start at its best day. Leaves the optimum in `others`.
    double profile(const BestFit& best, std::size_t k, double value, std::vector<double>& others,
                   const std::vector<double>& spread) {
        const Function f = [&](const std::vector<double>& x) {
            return objective_(space_.full(x, best.day));
        };
        const std::size_t m = space_.smooth.size();
        others[k] = value;
        if (m == 1) return -f({value});
        std::vector<double> start, lo, hi, steps;
        for (std::size_t j = 0; j < m; ++j) {
            if (j == k) continue;
            start.push_back(others[j]);
            lo.push_back(space_.lower[j]);
            hi.push_back(space_.upper[j]);
            steps.push_back(spread[j]);
        }
        const Function g = [&](const std::vector<double>& x) {
            std::vector<double> all(m);
            for (std::size_t j = 0, o = 0; j < m; ++j) all[j] = j == k ? value : x[o++];
            return f(all);
        };
        const double v = start.size() == 1 ? minimise_line(
                                                 start[0], lo[0], hi[0],
                                                 [&](double x) { return g({x}); }, steps[0])
                                                 .value
                                           : minimise(start, lo, hi, g, steps).value;
        for (std::size_t j = 0, o = 0; j < m; ++j) {
            if (j != k) others[j] = start[o++];
        }
        return -v;
    }

    // The same, the best of several inner searches: from `others`, from the best point, and
    // from Halton points of the box with steps of a tenth of each range.
    double profile_checked(const BestFit& best, std::size_t k, double value,
                           std::vector<double>& others, const std::vector<double>& spread) {
        const std::size_t m = space_.smooth.size();
        if (m == 1) return profile(best, k, value, others, spread);
        const std::vector<double> wide(m, 0.0);  // a tenth of each range
        // Search 0 from `others`, search 1 from the best point, 2..4 from Halton points.
        std::vector<std::vector<double>> points(5, best.point);
        points[0] = others;
        std::vector<double> ll(points.size());
        std::vector<std::function<void()>> searches;
        for (std::size_t i = 0; i < points.size(); ++i) {
            const int s = static_cast<int>(i) - 1;
            if (s > 0) points[i] = space_.halton_point(s);
            searches.push_back(
                [&, i, s] { ll[i] = profile(best, k, value, points[i], s <= 0 ? spread : wide); });
        }
        objective_.lockstep.run_all(searches);
        double best_ll = ll[0];
        others = points[0];
        for (std::size_t i = 1; i < points.size(); ++i) {
            if (ll[i] > best_ll) {
                best_ll = ll[i];
                others = points[i];
            }
        }
        return best_ll;
    }

    const Scenario& base_;
    const DailyCases& data_;
    const FitOptions& options_;
    const std::vector<FitParameter>& parameters_;
    Objective objective_;
    SearchSpace space_;
};

// What a fit cannot take from the data: runs longer than the longest, data that end before a
// run seeded on day 0 begins (t0 not fitted), or counts that are not whole.
std::optional<std::string> check_fit_data(const Scenario& base, const DailyCases& data,
                                          const std::vector<FitParameter>& parameters) {
    const int most = max_fit_days(base);
    const double run_days = fit_run_days(data, parameters);
    if (run_days > most) {
        if (data.first_day == 1 && run_days == static_cast<double>(data.cases.size())) {
            return std::to_string(data.cases.size()) + " days of cases; a fit follows at most " +
                   std::to_string(most) + " days (the longest run)";
        }
        return "the fit needs runs of " + shortest(run_days) +
               " days (from the seed to model day " + std::to_string(data.last_day()) +
               "); a run is at most " + std::to_string(most) + " days";
    }
    const bool t0_fitted = std::any_of(parameters.begin(), parameters.end(),
                                       [](const FitParameter& p) { return p.name == "t0"; });
    if (!t0_fitted && data.last_day() < 1) {
        return "the cases end on model day " + std::to_string(data.last_day()) +
               ", before the first day of the run seeded on model day 0; fit t0";
    }
    for (std::size_t d = 0; d < data.cases.size(); ++d) {
        const double y = data.cases[d];
        if (!(y >= 0) || !std::isfinite(y) || y != std::floor(y)) {
            return "the count of day " + std::to_string(data.first_day + static_cast<int>(d)) +
                   " (" + shortest(y) + ") is not a whole number of cases";
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> check_fit_options(const FitOptions& options) {
    if (options.starts < 1) return "starts: expected a whole number of at least 1";
    if (!(options.population_size > 0) || !std::isfinite(options.population_size)) {
        return "population_size: expected a positive number of persons";
    }
    if (!(options.reporting > 0 && options.reporting <= 1)) {
        return "reporting: expected a fraction above 0 and at most 1";
    }
    if (options.overdispersion &&
        !(*options.overdispersion > 0 && std::isfinite(*options.overdispersion))) {
        return "overdispersion: expected a positive size k";
    }
    for (const FitParameter& p : options.parameters) {
        if (!std::isfinite(p.lowest) || !std::isfinite(p.highest) || !(p.lowest < p.highest) ||
            (p.logarithmic && !(p.lowest > 0))) {
            return "parameters: the range of " + excerpt(p.name) +
                   " must run from a finite lowest to a higher finite highest (above 0 on a log "
                   "scale)";
        }
    }
    return std::nullopt;
}

int max_fit_days(const Scenario& base) {
    return static_cast<int>(std::floor(max_steps * base.params.dt));
}

double fit_run_days(const DailyCases& data, const std::vector<FitParameter>& parameters) {
    double earliest = 0.0;
    for (const FitParameter& p : parameters) {
        if (p.name == "t0") earliest = p.lowest;
    }
    return std::ceil(data.last_day() - earliest);
}

const char* fit_stop_key(FitStop stop) {
    switch (stop) {
        case FitStop::Converged:
            return "converged";
        case FitStop::EvaluationLimit:
            return "evaluation_limit";
        case FitStop::RoundOff:
            return "round_off";
        case FitStop::Failed:
            return "failed";
    }
    return "failed";
}

const char* fit_stop_text(FitStop stop) {
    switch (stop) {
        case FitStop::Converged:
            return "converged";
        case FitStop::EvaluationLimit:
            return "stopped at the limit of 3000 runs per search";
        case FitStop::RoundOff:
            return "stopped by rounding errors before the tolerance";
        case FitStop::Failed:
            return "the search method failed; its best point is kept";
    }
    return "failed";
}

std::optional<std::string> parse_fit_list(std::string_view list, int days,
                                          std::vector<FitParameter>& parameters, int first_day) {
    parameters.clear();
    const std::string accepted =
        "R_0, I_init, mean, window1.redct, window1.from and t0 (comma-separated)";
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
            parameters.push_back(
                {name, first_day - 1.0, static_cast<double>(first_day - 1) + days, false});
        } else if (name == "t0") {
            // No earlier than the longest run allows before the data's last day.
            const double last_day = first_day + days - 1.0;
            const double longest = std::floor(max_steps * ModelParameters{}.dt);
            parameters.push_back({name,
                                  std::max(static_cast<double>(first_day - 1) - days,
                                           std::min(last_day - longest, first_day - 1.0)),
                                  last_day - 1.0, false});
        } else if (name == "R_0" || name == "I_init" || name == "mean") {
            const ParameterInfo* info = find_parameter(name);
            parameters.push_back({name, info->lowest, info->highest,
                                  info->lowest > 0 && info->highest / info->lowest > 100});
        } else {
            return excerpt(list) + ": cannot fit \"" + excerpt(name) + "\"; fits " + accepted;
        }
    }
    const auto grids = std::count_if(parameters.begin(), parameters.end(), on_grid);
    if (grids > 1) {
        return excerpt(list) +
               ": window1.from and t0 are not fitted together (each is searched day by day); "
               "fit one of them";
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

Scenario seeded_run(Scenario scenario, double t0, int last_day) {
    if (t0 != 0.0) {
        for (InterventionWindow& w : scenario.params.windows) {
            w.t_srt -= t0;
            w.t_stp -= t0;
        }
    }
    scenario.T_max = std::max(std::ceil(last_day - t0), 1.0);
    normalise(scenario);
    return scenario;
}

std::optional<std::vector<double>> expected_cases(const Scenario& scenario, int first_day, int days,
                                                  double t0, const FitOptions& options) {
    const DailyCases none;
    Objective objective(scenario, none, options);
    return objective.expected_with(scenario, t0, first_day, days);
}

std::optional<std::vector<double>> expected_cases(const Scenario& scenario, int days,
                                                  const FitOptions& options) {
    return expected_cases(scenario, 1, days, 0.0, options);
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
    if (auto error = check_fit_options(options)) return error;
    if (auto error = check_fit_data(base, data, options.parameters)) return error;
    Fitter fitter(base, data, options);
    const BestFit best = fitter.search();
    if (!std::isfinite(best.value)) {
        return "no run with the fitted parameters in their ranges can be made: " +
               fitter.objective().failure();
    }
    const double max_ll = -best.value;
    const double threshold = max_ll - profile_drop;

    const SearchSpace& space = fitter.space();
    std::vector<FitEstimate> estimates(space.n, FitEstimate{});
    const std::vector<double> spread = fitter.spreads(best);
    std::vector<std::function<void()>> intervals;
    for (std::size_t k = 0; k < space.smooth.size(); ++k) {
        intervals.push_back([&, k] {
            estimates[space.smooth[k]] = fitter.smooth_interval(best, k, threshold, spread);
        });
    }
    fitter.objective().lockstep.run_all(intervals);
    if (space.has_grid()) estimates[space.grid] = fitter.grid_interval(best, threshold);

    const int days = static_cast<int>(data.cases.size());
    double t0 = 0.0;
    const Scenario fitted = fitter.fitted_scenario(best, t0);
    const long evaluations = fitter.objective().evaluations;
    fitter.objective().forget_failures();
    std::optional<std::vector<double>> expected =
        fitter.objective().expected_with(fitted, t0, data.first_day, days);
    if (!expected) {
        return "the run with the fitted parameters cannot be made: " + fitter.objective().failure();
    }
    result.estimates = std::move(estimates);
    result.log_likelihood = max_ll;
    result.evaluations = evaluations;
    result.stop = best.stop;
    result.scenario = seeded_run(fitted, t0, data.last_day());
    result.t0 = t0;
    result.expected = std::move(*expected);
    return std::nullopt;
}

}  // namespace kiv::analysis
