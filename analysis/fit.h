// Fitting KiV to observed daily cases: chosen parameters by maximum likelihood (Poisson or
// negative binomial counts of the run's daily new infections), found by NLopt's derivative-free
// local methods from several starting points, with 95 % profile-likelihood intervals.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/case_data.h"
#include "analysis/scenario.h"

namespace kiv::analysis {

// A parameter the fit may vary: a setting of the parameter table (R_0, I_init, mean, ...), a
// field of one-time window 1 (window1.redct, window1.from) or t0, the model day on which the
// run is seeded, and the range it searches.
//
// The fit works on the model's time axis: the data's days are model days (DailyCases), and the
// scenario's times (its windows) are model days too. A run seeded on model day t0 is the
// scenario's run with its clock started at t0: its day k is model day t0 + k, its windows
// start and stop t0 days earlier on its own clock, and model day d expects the run's new
// infections of (d − 1 − t0, d − t0]. The run's steps are a quarter day, so t0 takes
// quarter days, on which this is exact; days up to t0 expect no cases.
struct FitParameter {
    std::string name;
    double lowest;
    double highest;
    bool logarithmic;  // searched on a log scale (ranges over several powers of ten)
};

// "R_0,I_init,window1.redct": the parameters to fit, for `days` days of data from model day
// `first_day` on. An error text naming the culprit and the names that can be fitted otherwise.
// The window's start searches the data's days (from the start of the first); t0 from as many
// days before the first day as the data has (fewer when the longest run would not reach the
// last day from there) to the start of the last day. t0 and window1.from
// are each searched on a grid of days, so they are not fitted together.
std::optional<std::string> parse_fit_list(std::string_view list, int days,
                                          std::vector<FitParameter>& parameters, int first_day = 1);

struct FitOptions {
    std::vector<FitParameter> parameters;
    double population_size = kiv::population;  // persons the case counts are of
    std::optional<double> overdispersion;      // negative binomial size k; Poisson without it
    double reporting = 1.0;                    // fraction of infections counted as cases
    int starts = 8;                            // starting points of the local searches
    // Cases counted by report date: the daily weights of the delay from infection to report
    // (discretise_delay of analysis/daily_delay.h); the run's infections are spread over the
    // days after by convolve_delay. Empty: cases counted on the day of infection.
    std::vector<double> delay;
    std::string delay_description;
};

// What no fit can use: fewer than 1 start, a population that is not a positive number, a
// reporting fraction outside (0, 1], an overdispersion that is not a positive number, or a
// parameter whose range is not a finite lowest below its highest. An error text naming the
// field and what it accepts; nothing when the options can be used.
std::optional<std::string> check_fit_options(const FitOptions& options);

// The most days of cases a fit of `base` can follow: a run is at most max_steps steps long.
int max_fit_days(const Scenario& base);

// The days of the longest run the fit of `data` makes: from the earliest seed (t0's lowest
// when it is fitted, day 0 otherwise) to the data's last day.
double fit_run_days(const DailyCases& data, const std::vector<FitParameter>& parameters);

// Why the local search that found the estimate stopped.
enum class FitStop {
    Converged,        // its steps or the change of the likelihood fell below the tolerances
    EvaluationLimit,  // it used all the runs one search may make
    RoundOff,         // rounding errors kept it from going further; its best point is kept
    Failed,           // the method gave up; its best point is kept
};

// "converged", "evaluation_limit", "round_off" or "failed", as JSON writes it.
const char* fit_stop_key(FitStop stop);
// A phrase for summaries: "converged", "stopped at the limit of runs per search", ...
const char* fit_stop_text(FitStop stop);

struct FitEstimate {
    std::string name;
    double value;
    double lower;  // 95 % profile-likelihood interval
    double upper;
    // The interval reaches the end of the searched range: the profile does not fall far
    // enough within it, so the true end lies beyond.
    bool lower_at_bound;
    bool upper_at_bound;
    bool value_at_bound;  // the estimate itself lies on an end of the range
};

struct FitResult {
    std::vector<FitEstimate> estimates;
    double log_likelihood = 0.0;
    long evaluations = 0;
    FitStop stop = FitStop::Converged;  // of the search that found the estimate
    Scenario scenario;  // the fitted run, normalised, on its own clock: repeats it exactly
    double t0 = 0.0;    // the model day of the run's day 0 (fitted or not)
    std::vector<double> expected;  // expected cases of each data day under the fit
};

// Sets a fit parameter in a scenario (not t0, which is not the scenario's).
void set_fit_parameter(Scenario& scenario, const std::string& name, double value);

// The run of `scenario` (times in model days) seeded on model day `t0` and followed to model
// day `last_day`, on its own clock: the windows moved t0 days earlier, T_max the whole days
// from t0 to last_day (at least 1), normalised.
Scenario seeded_run(Scenario scenario, double t0, int last_day);

// The expected cases of model days first_day .. first_day + days − 1 for a scenario seeded on
// model day t0 (the run's new infections of each day per 100,000, scaled to the population and
// the reporting fraction), or nothing when the run cannot be made.
std::optional<std::vector<double>> expected_cases(const Scenario& scenario, int first_day, int days,
                                                  double t0, const FitOptions& options);
// The same of days 1 .. days, seeded on day 0.
std::optional<std::vector<double>> expected_cases(const Scenario& scenario, int days,
                                                  const FitOptions& options);

// The log-likelihood of the observed counts given expected ones.
double log_likelihood(const std::vector<double>& observed, const std::vector<double>& expected,
                      const FitOptions& options);

// Fits the options' parameters of `base` (its other values stay; t0 is 0 unless fitted) to
// `data`. An error text when the options are refused (check_fit_options), when the runs would
// be longer than max_fit_days, when the data end before the first day of a run seeded on day 0
// (t0 not fitted), when they hold a count that is not a whole number, or when no parameter set
// in the ranges gives a run (with the reason of a failed run); `result` is then left as it was.
// Exceptions of the runs (std::bad_alloc) and of the optimiser's arguments pass through.
std::optional<std::string> fit_cases(const Scenario& base, const DailyCases& data,
                                     const FitOptions& options, FitResult& result);

}  // namespace kiv::analysis
