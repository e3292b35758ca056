// The R(t) lab's estimate as every front asks for it: daily or aggregated counts, local and
// imported, cases by infection or by report date, a fixed or an uncertain serial interval,
// sliding windows or spans of one's own. The fronts translate their options into an RtRequest
// and print what analyse_rt returns.
//
//  - Aggregated counts (one count per k days) are made daily by the expectation–maximisation
//    method of Nash, Nouvellet and Cori (PLOS Comput Biol 19, 2023): from an even split, each
//    round estimates R over each block of k days from the current daily series and splits the
//    block's count over its days in proportion to R Λ_t, the days' expected cases (10 rounds).
//    The first block has no earlier cases to split it by and stays even: windows start after it.
//  - Cases by report date with a delay from infection to report are deconvolved by the
//    Richardson–Lucy method (Goldstein et al., PNAS 106, 2009; Gostic et al., PLOS Comput Biol
//    16, 2020) into infections before the estimator; a day of which less than
//    min_reported_share of the infections would have been reported by the last day is
//    incomplete, and so is every window that holds one: marked, its estimate given as such.
//  - An uncertain serial interval (Thompson et al., Epidemics 29, 2019) draws the interval's
//    mean and s.d. N₁ times from truncated normals, estimates each window with each interval and
//    draws N₂ values from each posterior; the mixture's mean and s.d. are exact, its median and
//    quantiles those of the N₁ N₂ values. Every draw has its own random stream from the seed,
//    so any number of threads gives the same numbers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "analysis/renewal.h"
#include "model/model_state.h"

namespace kiv::analysis {

// Deconvolved days of which a smaller share would have been reported by the last day are
// incomplete.
inline constexpr double min_reported_share = 0.95;
// Rounds of the reconstruction of aggregated counts.
inline constexpr int aggregation_rounds = 10;

// A normal distribution truncated to [min, max].
struct TruncatedNormal {
    double mean = 0.0;
    double sd = 0.0;
    double min = 0.0;
    double max = 0.0;
};

struct UncertainInterval {
    DistributionKind kind = DistributionKind::Gamma;
    TruncatedNormal mean;      // of the interval's mean
    TruncatedNormal sd;        // of the interval's s.d.
    int draws = 500;           // N₁ intervals
    int posterior_draws = 50;  // N₂ values from each interval's posterior
    std::uint64_t seed = 1;
};

// The field of a request a refusal is about; each front names it its own way.
enum class RtField {
    Cases,  // too few days, a bad combination
    Spans,  // a span (its index in RtRefusal::span)
    SpanStep,
    DaysPerCount,
    Prior,
    Quantiles,
    Uncertain,
    Delay,
    Threads,
};

struct RtRefusal {
    RtField field;
    std::string text;
    std::size_t span = 0;  // for RtField::Spans
};

struct RtRequest {
    Incidence cases;          // daily counts, or one count per days_per_count days
    int days_per_count = 1;   // k: counts of k days each, the first from cases.first_day
    SerialInterval interval;  // the fixed interval (its description names it)
    std::optional<UncertainInterval> uncertain;
    std::vector<double> delay;  // from infection to report, daily weights; empty: none
    std::string delay_description;
    std::vector<DaySpan> spans;  // empty: sliding windows of options.window_days
    int span_step = 1;           // days between the starts of sliding windows
    RtOptions options;
    int threads = 1;
    // How a day is named in refusals: its number, or its date for dated cases.
    std::function<std::string(int)> day_label;
};

// What the estimate worked from, when not the counts as given.
enum class IncidenceKind { Observed, Reconstructed, Deconvolved };

struct RtAnalysis {
    std::vector<RtWindow> windows;
    IncidenceKind kind = IncidenceKind::Observed;
    // The daily series estimated from: reconstructed from aggregated counts or the infections
    // deconvolved from reports, of days first_day, first_day + 1, ...; empty when observed.
    std::vector<double> incidence;
    int first_day = 0;
    std::vector<double> reported_share;  // deconvolved: the share of each day reported by now
    std::optional<int> first_incomplete_day;
    std::string interval_description;  // the interval, or its uncertainty
};

// "observed", "reconstructed" or "deconvolved".
const char* incidence_kind_key(IncidenceKind kind);

// The estimate of a request, or the first refusal (nothing is estimated then).
std::optional<RtRefusal> analyse_rt(const RtRequest& request, RtAnalysis& analysis);

// The daily counts behind counts of `k` days each (the first block split evenly), by the
// expectation–maximisation method above.
std::vector<double> reconstruct_daily(const std::vector<double>& counts, int k,
                                      const SerialInterval& interval, const RtOptions& options);

// Infections deconvolved from reports by Richardson–Lucy: iterated from the reports moved back
// by the delay's mean until the reports they predict are within Poisson noise of those given
// (χ²/n below 1) or 100 times. `reported_share` receives the share of each day's infections
// reported by the last day.
std::vector<double> deconvolve_reports(const std::vector<double>& reports,
                                       const std::vector<double>& delay,
                                       std::vector<double>& reported_share);

// The estimate of each span with an uncertain interval (see above); an error text when no
// interval can be drawn.
std::optional<std::string> estimate_rt_uncertain(const Incidence& incidence,
                                                 const UncertainInterval& uncertain,
                                                 const RtOptions& options,
                                                 const std::vector<DaySpan>& spans, int threads,
                                                 std::vector<RtWindow>& windows);

}  // namespace kiv::analysis
