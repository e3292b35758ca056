// Delays on whole days: a continuous delay distribution of one of KiV's five families made
// into daily weights, and a daily series spread over the days after it by such weights. The
// lab's serial intervals and reporting delays, and any other delay between two daily series,
// use these two functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/model_state.h"

namespace kiv::analysis {

// The weights stop where the mass left beyond the last day is at most this share.
inline constexpr double delay_tail_mass = 1e-6;
// The longest delay made into days: a distribution whose tail reaches further is refused.
inline constexpr int max_delay_days = 1000;

// A delay of whole days: weights[k] is the share of day k (k = 0, 1, ...), the weights sum to 1.
struct DailyDelay {
    std::vector<double> weights;
    double sd = 0.0;  // the s.d. of the family as fitted (SEIR and exponential adjust it)
};

// The whole-day discretisation of the family `kind` with `mean` and `sd` (fitted as KiV's
// engine fits its interval families, within the same bounds):
//
//     w_k = ∫ g(u) (1 − |u − k|)₊ du,   k = 0, 1, ...,
//
// the density g spread over the two whole days around each time, as daily counts see an event
// at time u after another: day 0 is kept (the share within the first day). The weights have the
// family's mean exactly; they end at the first day K after which at most delay_tail_mass of the
// mass is left, and are scaled to sum to 1. Computed in closed form as the second difference of
// the integrated distribution function, w_k = G(k + 1) − 2 G(k) + G(k − 1) with
// G(x) = E[(x − U)₊]. An error text (what the values must be, calling the delay `noun`: "no
// gamma serial interval fits ...") when the family cannot take the mean and s.d., or its tail
// reaches beyond max_delay_days.
std::optional<std::string> discretise_delay(DistributionKind kind, double mean, double sd,
                                            DailyDelay& delay,
                                            std::string_view noun = "distribution");

// The series spread by the delay: out[t] = Σ_{s = 0}^{t} series[t − s] weights[s], summed in
// the order of s, for t = 0 .. series.size() − 1 (what has arrived by each day of the series).
std::vector<double> convolve_delay(const std::vector<double>& series,
                                   const std::vector<double>& weights);

}  // namespace kiv::analysis
