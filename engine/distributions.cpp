// Fitting and discretising the five interval distributions.
#include "engine/distributions.h"

#include <cmath>

namespace kiv {

double ln_gamma(double x) {
    static constexpr double c[6] = {76.18009172947146,    -86.50532032941678,
                                    24.01409824083091,    -1.231739572450155,
                                    0.001208650973866179, -0.000005395239384953};
    double t = x + 5.5;
    t = t - (x + 0.5) * std::log(t);
    double s = 1.000000000190015;
    for (int j = 1; j <= 6; ++j) s = s + c[j - 1] / (x + j);
    return std::log(2.5066282746310007 * s / x) - t;
}

double weibull_moment_ratio(double m) {
    return std::exp(2.0 * ln_gamma(1.0 + 1.0 / m) - ln_gamma(1.0 + 2.0 / m));
}

namespace {

// The fitted parameters of one build, stored into the model only when the build succeeds.
struct Fit {
    double param1 = 0.0;
    double param2 = 0.0;
    bool writes_param2 = true;
    double sd = 0.0;
};

// Bisection for the Weibull shape whose moment ratio matches 1 / ((sd/mean)² + 1).
// Returns false when the bracket 0.1..50 holds no sign change.
bool fit_weibull(double mean, double sd, Fit& fit) {
    const double ratio = sd / mean;
    const double target = 1.0 / (ratio * ratio + 1.0);
    auto f = [target](double m) { return weibull_moment_ratio(m) - target; };
    double lo = 0.1;
    double hi = 50.0;
    double f_lo = f(lo);
    const double f_hi = f(hi);
    if (f_lo * f_hi > 0.0) return false;
    while (std::fabs(hi - lo) > 1e-12 * hi) {
        const double mid = (lo + hi) * 0.5;
        const double f_mid = f(mid);
        if (f_lo * f_mid >= 0.0) {
            lo = mid;
            f_lo = f_mid;
        } else {
            hi = mid;
        }
    }
    fit.param1 = (lo + hi) * 0.5;
    fit.param2 = mean / std::exp(ln_gamma(1.0 + 1.0 / fit.param1));
    return true;
}

// Samples `density` from index `first` on, cuts the kernel off and normalises it. The kernel
// ends at the first index from 4 on whose unnormalised density is below the cut-off level once
// the density has fallen somewhere after `first` (a density that rises late is not cut before
// its mass arrives), or at index 400. Sets `truncated` when index 400 ends it with the density
// still at or above the level. Returns the last index, or no_kernel when a value or the sum is
// unusable.
template <typename Density>
int sample_kernel(double (&p)[kernel_cells], double d_age, int first, bool& truncated,
                  Density density) {
    double sum = 0.0;
    int n = kernel_last_index;
    bool fallen = false;
    truncated = true;
    for (int i = first; i <= kernel_last_index; ++i) {
        const double a = i * d_age;
        p[i] = density(a);
        if (!std::isfinite(p[i]) || p[i] < 0.0) return no_kernel;
        sum = sum + d_age * p[i];
        if (i > first && p[i] < p[i - 1]) fallen = true;
        if (i >= kernel_min_last_index && (d_age * p[i]) / d_age < kernel_cutoff) {
            if (!fallen) continue;
            n = i;
            truncated = false;
            break;
        }
    }
    if (!(sum > 0.0) || !std::isfinite(sum)) return no_kernel;
    for (int j = 0; j <= n; ++j) p[j] = p[j] / sum;
    return n;
}

}  // namespace

int build_kernel(ModelState& state, double (&kernel)[kernel_cells], double d_age,
                 DistributionKind kind, bool* truncated_at_max) {
    const double mean = state.params.mean;
    double sd = state.params.sd;
    if (!std::isfinite(mean) || !std::isfinite(sd) || !(mean > 0.0)) return no_kernel;
    if (!std::isfinite(d_age) || !(d_age > 0.0)) return no_kernel;

    // The kernel is built into scratch storage so that a failure leaves the caller's untouched.
    double p[kernel_cells];
    bool truncated = false;
    Fit fit;
    int n = no_kernel;
    switch (kind) {
        case DistributionKind::Weibull: {
            if (!fit_weibull(mean, sd, fit)) return no_kernel;
            const double m = fit.param1;
            const double eta = fit.param2;
            n = sample_kernel(p, d_age, 0, truncated, [m, eta](double a) {
                return std::exp(-std::pow(a / eta, m)) * (m / eta) * std::pow(a / eta, m - 1.0);
            });
            break;
        }
        case DistributionKind::Gamma: {
            if (sd == 0.0) return no_kernel;
            const double r = mean / sd;
            const double m = r * r;
            const double eta = sd * sd / mean;
            const double gamma_m = std::exp(ln_gamma(m));
            fit.param1 = m;
            fit.param2 = eta;
            const double eta_m = std::pow(eta, m);
            if (std::isfinite(gamma_m) && std::isfinite(eta_m) && eta_m > 0.0) {
                n = sample_kernel(p, d_age, 0, truncated, [m, eta, gamma_m, eta_m](double a) {
                    return std::exp(-a / eta) * (std::pow(a, m - 1.0) / gamma_m) / eta_m;
                });
            } else if (std::isfinite(m)) {
                // A narrow distribution (a large shape): Γ(m) or eta^m leaves the double range
                // although the density does not. The same density, taken in logarithms.
                const double log_scale = ln_gamma(m) + m * std::log(eta);
                n = sample_kernel(p, d_age, 0, truncated, [m, eta, log_scale](double a) {
                    return std::exp(-a / eta + (m - 1.0) * std::log(a) - log_scale);
                });
            }
            break;
        }
        case DistributionKind::LogNormal: {
            if (sd == 0.0) return no_kernel;
            const double r = sd / mean;
            const double v = std::log(1.0 + r * r);
            const double mu = std::log(mean) - 0.5 * v;
            const double sigma = std::sqrt(v);
            fit.param1 = mu;
            fit.param2 = sigma;
            p[0] = 0.0;
            n = sample_kernel(p, d_age, 1, truncated, [mu, sigma](double a) {
                const double z = (std::log(a) - mu) / sigma;
                return std::exp(-0.5 * (z * z)) * (0.3989423241103187 / sigma / a);
            });
            break;
        }
        case DistributionKind::Exponential: {
            const double gamma = 1.0 / mean;
            fit.param1 = gamma;
            fit.writes_param2 = false;
            sd = mean;
            n = sample_kernel(p, d_age, 0, truncated,
                              [gamma](double a) { return std::exp(-gamma * a) * gamma; });
            break;
        }
        case DistributionKind::SeirModel: {
            if (sd >= mean) sd = 0.99 * mean;
            const double D = 2.0 * (sd * sd) - mean * mean;
            if (D > 0.0) {
                const double root = std::sqrt(D);
                const double epsilon = 2.0 / (mean - root);
                const double gamma = 2.0 / (mean + root);
                fit.param1 = epsilon;
                fit.param2 = gamma;
                n = sample_kernel(p, d_age, 0, truncated, [epsilon, gamma](double a) {
                    return (std::exp(-epsilon * a) - std::exp(-gamma * a)) * (epsilon * epsilon) /
                           (gamma - epsilon);
                });
            } else {
                const double epsilon = 2.0 / mean;
                fit.param1 = epsilon;
                fit.param2 = epsilon;
                sd = 1.41421356 / epsilon;
                n = sample_kernel(p, d_age, 0, truncated, [epsilon](double a) {
                    return std::exp(-epsilon * a) * (epsilon * epsilon) * a;
                });
            }
            break;
        }
        default:
            return no_kernel;
    }
    if (n == no_kernel) return no_kernel;

    for (int i = 0; i <= n; ++i) kernel[i] = p[i];
    if (truncated_at_max != nullptr) *truncated_at_max = truncated;
    state.derived.dist_param1 = fit.param1;
    if (fit.writes_param2) state.derived.dist_param2 = fit.param2;
    state.params.sd = sd;
    return n;
}

}  // namespace kiv
