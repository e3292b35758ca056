// R(t) from daily incidence: the renewal estimator with a Gamma posterior over sliding
// windows, with a serial interval of any of KiV's interval families.
//
// With daily cases I_t and the serial interval w(s) on whole days (Σ w = 1), the infection
// pressure of day t is Λ_t = Σ_{s ≥ 0} I_{t−s} w(s): w(0) is the share of transmission within
// the day of infection, so the cases of day t add w(0) I_t to their own day's pressure (leaving
// it out would read R too high by about (1 − w(0)) / (1 − R w(0))). For a window of days
// [t_start, t_end] and a Gamma(a, scale b) prior, R has the posterior
//
//     Gamma(shape a + Σ I_t, rate 1/b + Σ Λ_t),   sums over the window,
//
// whose mean, median and 2.5 % / 97.5 % quantiles the estimate reports (Boost.Math; from a
// shape of 1e9 on, where Boost's series give up, the Wilson–Hilferty cube-root approximation,
// as exact there to the last digits).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "model/model_state.h"

namespace kiv::analysis {

// How a serial interval's daily weights were made.
enum class IntervalSource {
    Weights,    // given as daily weights (a file, a sequence)
    Stated,     // the whole-day discretisation of a stated family, mean and s.d.
    RunKernel,  // a run's own kernel summed to days
};

// w(s) for s = 0..size − 1, summing to 1 and not all on day 0.
struct SerialInterval {
    std::vector<double> weights;
    std::string description;  // "gamma, mean 5, s.d. 2" or the file it came from
    IntervalSource source = IntervalSource::Weights;
};

// "weights", "stated_distribution" or "run_kernel", as JSON writes it.
const char* interval_source_key(IntervalSource source);

// The stated distribution of `kind` with `mean` and `sd` on whole days (discretise_delay of
// analysis/daily_delay.h: day 0 kept, the family's mean, the tail to 1e-6 of the mass): the
// interval of observed cases. An error text when the family cannot take the values.
std::optional<std::string> stated_serial_interval(DistributionKind kind, double mean, double sd,
                                                  SerialInterval& interval);

// KiV's own kernel of `kind` for `mean` and `sd` (the run's d_age cells), summed to whole
// days: a cell of age a gives its weight to days floor(a) and floor(a) + 1 in the shares
// 1 − (a − floor(a)) and a − floor(a), as daily counts see it; day 0 keeps its share (cases of
// one day infecting each other): the interval of a KiV run's own infections, whose mean lies
// about 0.1 day above `mean`. An error text when the mean is not above 0, the s.d. below 0 or
// no kernel exists for these values.
std::optional<std::string> serial_interval_of(DistributionKind kind, double mean, double sd,
                                              SerialInterval& interval);

// A discrete serial interval from a CSV `day,weight` (days 0, 1, 2, ... or 1, 2, ... in order,
// weights finite and not negative, not all on day 0, with a finite sum), scaled to sum to 1. An
// error text naming the file and line.
std::optional<std::string> read_serial_interval(const std::string& path, SerialInterval& interval);

struct RtOptions {
    int window_days = 7;
    double prior_shape = 1.0;  // a
    double prior_scale = 5.0;  // b
    // Windows whose posterior coefficient of variation exceeds this, or whose infection
    // pressure Σ Λ_t is below the minimum, are flagged: too little information.
    double max_cv = 0.3;
    double min_pressure = 12.0;
    // The posterior's quantiles reported, as fractions in (0, 1), increasing; empty: 2.5 % and
    // 97.5 % (q025 and q975).
    std::vector<double> quantiles;
};

// The Gamma prior of mean `mean` and s.d. `sd` (both above 0) as shape (mean/sd)² and scale
// sd²/mean in `options`; an error text when they are not positive finite numbers.
std::optional<std::string> set_prior(RtOptions& options, double mean, double sd);

struct RtWindow {
    int t_start;  // day numbers, as the data count them
    int t_end;
    double mean;
    double median;
    double q025;  // NaN when other quantiles are asked for
    double q975;
    double shape;     // of the posterior
    double rate;      // of the posterior
    double pressure;  // Σ Λ_t over the window
    bool flagged;
    double sd = 0.0;                // of the posterior
    std::vector<double> quantiles;  // the options' quantiles when asked for
    bool incomplete = false;        // its infections are not all reported yet (see rt_lab.h)
};

// The days of one window, first and last, model days as the data count them.
struct DaySpan {
    int start;
    int end;
};

// Windows of `window_days` days every `step` days over `days` days of data from `first_day`:
// from the one that starts on the second day (the first day has no earlier cases) to the last
// that ends by the last day.
std::vector<DaySpan> sliding_spans(int first_day, int days, int window_days, int step = 1);

// Daily counts of local cases (caused by the infection pressure) and imported ones (adding to
// it but not caused by it), of days first_day, first_day + 1, ...
struct Incidence {
    std::vector<double> local;
    std::vector<double> imported;  // empty: none; else as long as local
    int first_day = 0;
};

// The estimate of each span: the posterior Gamma(a + Σ local, 1/b + Σ Λ_t) with the pressure
// Λ_t of all cases, local and imported; the first day's local cases count as imported (nothing
// before them caused them). Spans are taken as given (see check_spans). A window whose sums
// leave the range of numbers gets NaN estimates and is flagged; nothing throws.
std::vector<RtWindow> estimate_rt(const Incidence& incidence, const SerialInterval& interval,
                                  const RtOptions& options, const std::vector<DaySpan>& spans);

// The estimate for every window of `window_days` days, from the window that starts on the
// second day (the first day has no earlier cases) to the one that ends on the last day.
// cases[i] is the count of day first_day + i. A window whose sums leave the range of numbers
// gets NaN estimates and is flagged; nothing throws.
std::vector<RtWindow> estimate_rt(const std::vector<double>& cases, int first_day,
                                  const SerialInterval& interval, const RtOptions& options);

// The estimate of sliding windows of a complete run's own infections (run_cases of
// analysis/case_data.h: the seed infections imported on day 0, the new infections of days 1,
// 2, ... local), from the window that starts on day 1.
std::vector<RtWindow> estimate_rt_of_run(const ModelState& state, const SerialInterval& interval,
                                         const RtOptions& options);

// Why a span cannot be estimated: it ends before it starts, lies outside the data, starts on
// the first day (whose cases count as imported) or before the first day with infection
// pressure from earlier days. The index of the first such span and the reason; nothing when
// all can be.
struct SpanRefusal {
    std::size_t index;
    std::string text;
};
// `label` names a day in the text (its number, or its date for dated cases).
std::optional<SpanRefusal> check_spans(const Incidence& incidence, const SerialInterval& interval,
                                       const std::vector<DaySpan>& spans,
                                       const std::function<std::string(int)>& label);

// Fills the window's mean, s.d., median and quantiles from its posterior shape and rate.
void summarise_posterior(RtWindow& window, const RtOptions& options);

// The p-quantile of Gamma(shape, rate 1): Boost's inverse (in double) up to shape 200,
// Newton's method on Temme's uniform expansion of the incomplete gamma from there (the same to
// 1e-14), the Wilson–Hilferty approximation from shape 1e9 on.
double gamma_quantile(double shape, double p);

// The infection pressure Λ_t of every day (w(0) times its cases on the first).
std::vector<double> infection_pressure(const std::vector<double>& cases,
                                       const SerialInterval& interval);

}  // namespace kiv::analysis
