// SplitMix64, xoshiro256** and the Poisson draws of the analysis layer.
#include "analysis/random.h"

#include <cmath>

namespace kiv::analysis {

namespace {

std::uint64_t rotl(std::uint64_t x, int k) {
    return (x << k) | (x >> (64 - k));
}

// Below this mean a Poisson count is drawn by inversion, from it on by PTRS (whose constants
// are fitted for means of 10 and more).
constexpr double ptrs_from = 10.0;

}  // namespace

std::uint64_t SplitMix64::next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15u);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return z ^ (z >> 31);
}

Random::Random(std::uint64_t seed) {
    SplitMix64 seeder(seed);
    for (std::uint64_t& word : s_) word = seeder.next();
}

std::uint64_t Random::next() {
    const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
}

double Random::uniform() {
    return static_cast<double>(next() >> 11) * 0x1.0p-53;
}

double Random::poisson(double mean) {
    if (!(mean > 0.0)) return 0.0;
    if (std::isinf(mean)) return mean;
    return mean < ptrs_from ? poisson_by_inversion(mean) : poisson_by_ptrs(mean);
}

double Random::poisson_by_inversion(double mean) {
    // The smallest k whose cumulative probability exceeds u.
    const double u = uniform();
    double p = std::exp(-mean);
    double cumulative = p;
    double k = 0.0;
    while (u >= cumulative) {
        k += 1.0;
        p *= mean / k;
        const double next = cumulative + p;
        if (next == cumulative) break;  // what is left lies below rounding: u fell into it
        cumulative = next;
    }
    return k;
}

double Random::poisson_by_ptrs(double mean) {
    // Hörmann's constants for the hat of the transformed rejection and the squeeze.
    const double root = std::sqrt(mean);
    const double log_mean = std::log(mean);
    const double b = 0.931 + 2.53 * root;
    const double a = -0.059 + 0.02483 * b;
    const double inverse_alpha = 1.1239 + 1.1328 / (b - 3.4);
    const double v_r = 0.9277 - 3.6224 / (b - 2.0);
    while (true) {
        const double u = uniform() - 0.5;
        const double v = uniform();
        const double us = 0.5 - std::fabs(u);
        const double k = std::floor((2.0 * a / us + b) * u + mean + 0.43);
        if (us >= 0.07 && v <= v_r) return k;  // inside the squeeze
        if (k < 0.0 || (us < 0.013 && v > us) || v == 0.0) continue;
        if (std::log(v) + std::log(inverse_alpha) - std::log(a / (us * us) + b) <=
            -mean + k * log_mean - log_factorial(k)) {
            return k;
        }
    }
}

double log_factorial(double k) {
    if (k < 10.0) {
        double factorial = 1.0;  // at most 9!: exact
        for (double i = 2.0; i <= k; i += 1.0) factorial *= i;
        return std::log(factorial);
    }
    // log Γ(x) for x = k + 1 ≥ 11: (x − 1/2) log x − x + log(2π)/2 plus the series
    // 1/(12x) − 1/(360x³) + 1/(1260x⁵) − 1/(1680x⁷) + 1/(1188x⁹); the next term is below 1e-14.
    const double x = k + 1.0;
    const double r = 1.0 / x;
    const double r2 = r * r;
    const double series =
        r * (1.0 / 12 - r2 * (1.0 / 360 - r2 * (1.0 / 1260 - r2 * (1.0 / 1680 - r2 / 1188))));
    return (x - 0.5) * std::log(x) - x + 0.91893853320467274178 + series;
}

}  // namespace kiv::analysis
