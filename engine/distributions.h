// Interval distributions: fitting a family to a mean and s.d. and discretising its density
// into the infection kernel of a run.
#pragma once

#include "model/model_state.h"

namespace kiv {

// ln Γ(x) for x > 0: the Lanczos approximation with g = 5 and six series terms.
double ln_gamma(double x);

// Γ(1 + 1/m)² / Γ(1 + 2/m), evaluated as exp(2 ln_gamma(1 + 1/m) − ln_gamma(1 + 2/m)).
// For a Weibull distribution of shape m this is mean² / (second moment), whatever the scale.
double weibull_moment_ratio(double m);

// The density falls below this level (per day, unnormalised) at the kernel's last index.
inline constexpr double kernel_cutoff = 0.001;
// The cut-off test is skipped below this index, so every kernel covers ages 0..4 d_age.
inline constexpr int kernel_min_last_index = 4;

// Result of build_kernel when no kernel exists for the parameters.
inline constexpr int no_kernel = -1;

// Fits the family `kind` to params.mean and params.sd and samples its density p(a) at the ages
// a = i * d_age into kernel[0..n]. The kernel ends at the first index n from 4 on whose
// unnormalised density is below kernel_cutoff, provided the density has fallen (p[j] < p[j−1]
// for some j after the first sampled index, j ≤ n): a density that rises late is sampled until
// its mass has arrived and gone, while one that has already fallen to 0 before index 4 still
// ends at 4. Without such an index the kernel ends at 400; then `truncated_at_max` (if given)
// is set, since the density still carried weight where the kernel stops. The kernel is scaled
// so that d_age * (kernel[0] + ... + kernel[n]) = 1. Returns n (4..400).
//
// On success stores the fitted parameters in derived.dist_param1 / dist_param2:
//   Weibull      shape m, scale eta        (m solved by bisection on 0.1..50)
//   Gamma        shape m = (mean/sd)², scale eta = sd²/mean
//   LogNormal    mu' = ln(mean) − v/2, sigma' = √v with v = ln(1 + (sd/mean)²)
//   Exponential  rate gamma = 1/mean (dist_param2 untouched); sets params.sd = mean
//   SeirModel    rates epsilon, gamma of two exponential stages; caps sd at 0.99 mean, and
//                raises sd to mean/√2 (the equal-rates case) when it is below
//
// Returns no_kernel (−1) and changes nothing (kernel, fitted parameters, sd) when no kernel can
// be built: the Weibull shape has no root in its bracket (sd/mean outside about
// 0.0253..429.8), mean is not positive, mean or sd is not finite, sd is 0 for Gamma or
// LogNormal, the density is unbounded at age 0 (Weibull or Gamma shape below 1, that is sd
// above mean), `kind` is not a known family, or the density is not finite and non-negative
// with a positive finite sum over the kernel's cells (Gamma parameters out of the double
// range, for instance).
int build_kernel(ModelState& state, double (&kernel)[kernel_cells], double d_age,
                 DistributionKind kind, bool* truncated_at_max = nullptr);

}  // namespace kiv
