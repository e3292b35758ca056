// Seeded random draws that give the same numbers with any compiler and standard library: the
// noise of `kiv-run rt --noise-seed` and of any other seeded draw of the analysis layer.
//
// Written by hand because the standard's distributions are not portable: the standard fixes the
// engines (std::mt19937_64 is the same everywhere) but leaves the algorithm of
// std::poisson_distribution, std::uniform_real_distribution and the others to each library, so
// one seed gives other counts with libstdc++, libc++ and MSVC. Every step here is specified:
//
//  - the seed is spread into the state by SplitMix64 (Steele, Lea & Flood, "Fast splittable
//    pseudorandom number generators", OOPSLA 2014), four outputs in turn;
//  - the generator is xoshiro256** 1.0 (Blackman & Vigna, "Scrambled linear pseudorandom
//    number generators", ACM TOMS 2021);
//  - a uniform number is the top 53 bits of an output times 2^-53, in [0, 1);
//  - a Poisson count of mean below 10 is drawn by inversion (sequential search from 0 with one
//    uniform number); of mean 10 or more by PTRS, the transformed rejection with squeeze of
//    Hörmann ("The transformed rejection method for generating Poisson random variables",
//    Insurance: Mathematics and Economics 12, 1993), with log k! from Stirling's series.
//
// Only additions, multiplications, divisions, square roots and floor are exact in IEEE
// arithmetic; exp (inversion) and log (PTRS) come from the C library. Their last-bit
// differences between libraries can change a count only when a uniform number falls within a
// rounding error of a boundary, which no test seed does.
#pragma once

#include <cstdint>

namespace kiv::analysis {

// SplitMix64: a 64-bit counter through a mixing function. Seeds other generators.
class SplitMix64 {
public:
    explicit SplitMix64(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next();

private:
    std::uint64_t state_;
};

// xoshiro256** seeded from SplitMix64, with the uniform and Poisson draws described above.
class Random {
public:
    explicit Random(std::uint64_t seed);

    // The next 64 random bits.
    std::uint64_t next();
    // A number in [0, 1) with 53 random bits.
    double uniform();
    // A Poisson count of mean `mean`: 0 when the mean is not above 0 (or not a number), the
    // mean itself when it is infinite.
    double poisson(double mean);

private:
    double poisson_by_inversion(double mean);
    double poisson_by_ptrs(double mean);

    std::uint64_t s_[4];
};

// log k! for a whole k ≥ 0: exact sums of logarithms below 10, Stirling's series from there
// (error below 1e-15 relative).
double log_factorial(double k);

}  // namespace kiv::analysis
