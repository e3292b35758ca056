// What the lab's estimates and fits write (the R(t) table and JSON, the fit's summaries and
// table) and the checks of what they are asked for, shared by every front end so that their
// outputs and refusals are the same. Texts only: nothing here writes to a stream or names an
// option; a front end prefixes a refusal with its own name of the field.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "analysis/case_data.h"
#include "analysis/fit.h"
#include "analysis/renewal.h"
#include "analysis/rt_lab.h"

namespace kiv::analysis {

// An estimate of R(t) and what its outputs say of it.
struct RtReport {
    std::string source;      // "a KiV run", the case file, ...
    std::string first_date;  // of dated cases; empty otherwise
    RtOptions options;
    SerialInterval interval;
    std::vector<RtWindow> windows;
    std::vector<double> true_r;  // the run's own R(t) of days 1, 2, ... when the cases are a run
    std::string day0;            // of dated cases: the date of day 0 (first_date when empty)
    // What the request added to daily cases and sliding windows; the outputs say so.
    const RtRequest* request = nullptr;
    const RtAnalysis* analysis = nullptr;
};

// "q" and the percentage of the fraction p, two digits at least, as the ensemble's columns:
// q05, q50, q2.5 (the default quantiles are q025 and q975).
std::string quantile_label(double p);

// The rule by which windows are flagged, as the outputs state it.
std::string flag_rule(const RtOptions& options);

// Whether the estimate used any option beyond daily cases, sliding windows of one day's step,
// the default prior and quantiles and a fixed interval (imported cases after the first day
// included): its outputs then add the posterior's s.d., the prior's mean and s.d. and the flag
// rule in words; without, they are as they have always been.
bool rt_extended(const RtReport& report);

// The table t_start,t_end,mean,median,q025,q975,flag (the quantiles asked for in place of
// q025,q975): a row per window, its days model days; for dated cases (`day0` the date
// YYYY-MM-DD of day 0) also date_start,date_end, the windows' first and last dates; for an
// extended estimate sd, the posterior's s.d., and with a reporting delay incomplete (1: the
// window holds days whose infections are not all reported yet).
std::string rt_csv(const RtReport& report);
std::string rt_csv(const std::vector<RtWindow>& windows, const std::string& day0 = {});
// The JSON document of an estimate: its settings, the serial interval and every window.
std::string rt_json(const RtReport& report);

// A fit and what its outputs say of it.
struct FitReport {
    std::string cases;        // the case file as given; empty for counts from elsewhere
    std::string description;  // what the summary calls the cases: the file, "the counts given"
    const DailyCases* data = nullptr;
    const FitOptions* options = nullptr;
    const FitResult* result = nullptr;
};

// "Poisson" or "negative binomial, k = 12".
std::string likelihood_name(const FitOptions& options);
// The summary as text: the data's days, the seed's day when it is not fitted, the estimates
// with their intervals, the log-likelihood and the search.
std::string fit_summary_text(const FitReport& report);
// The same as JSON.
std::string fit_summary_json(const FitReport& report);
// The table day,observed,expected: a row per day of the data, its model day; for dated cases
// also date, the day's date.
std::string fit_csv(const DailyCases& data, const FitResult& result);

// The field of a lab request a refusal is about; each front end names it its own way.
enum class LabField { WindowDays, Fit, Population, Reporting, Overdispersion, Starts };

struct LabRefusal {
    LabField field;
    std::string text;  // what follows the field's name: the value and what it accepts
    // For LabField::Fit of a window parameter without a one-time window: the front end says
    // how to ask for one.
    bool needs_onetime_mode = false;
};

// The days of each R(t) window: a whole number from 1 to 365.
std::optional<LabRefusal> check_window_days(int window_days);

// What a fit is asked for beside its parameter list (parsed already): the window's parameters
// need a one-time window, the population a positive number, the reporting fraction (0, 1],
// the overdispersion a positive size, the starts 1 to 1000. The first refusal, in that order.
std::optional<LabRefusal> check_fit_request(const std::vector<FitParameter>& parameters,
                                            InterventionMode mode, double population,
                                            double reporting, std::optional<double> overdispersion,
                                            int starts);

}  // namespace kiv::analysis
