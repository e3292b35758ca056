// The model against the classical final-size relation of an epidemic.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "engine/simulation.h"

namespace kiv {
namespace {

// Root z in (0, 1) of z = 1 − exp(−R_0 z), by Newton's method from z = 1.
double final_size(double R_0) {
    double z = 1.0;
    for (int i = 0; i < 100; ++i) {
        const double f = z - 1.0 + std::exp(-R_0 * z);
        const double df = 1.0 - R_0 * std::exp(-R_0 * z);
        z -= f / df;
    }
    return z;
}

class FinalSize : public ::testing::TestWithParam<double> {};

// Without removal at intermediate ages (gamma0 = 0) every infected person transmits the whole
// kernel, whose discrete weights sum to 1, so the final size obeys z = 1 − exp(−R_0 z) whatever
// the interval distribution. Two effects move the model's value off the root:
//  - the one initial case out of 100,000, and S(0) = 99,999 rather than 100,000: together they
//    shift z by at most (1 + R_0) 1e-5 / (1 − R_0 (1 − z)), that is 6e-5 for R_0 = 1.5 and less
//    for the larger R_0;
//  - the trapezoidal step for S, which is exact for ln S up to terms of order (beta S P dt)³ per
//    step, far below 1e-6 in the final size at dt = 0.25.
// 1e-4 holds both and still tells a wrong R_0 apart (R_0 2.5 → 2.51 moves z by 2e-3).
constexpr double tolerance = 1e-4;

TEST_P(FinalSize, Agrees_with_the_final_size_relation) {
    const double R_0 = GetParam();
    auto state = std::make_unique<ModelState>();
    state->params.R_0 = R_0;
    state->params.n_steps = max_steps;  // 10000 days: the epidemic is long over
    ASSERT_EQ(run_simulation(*state, InterventionMode::None, nullptr), RunResult::Complete);
    const ResultRow& end = state->results.rows[max_steps];
    EXPECT_LT(end.I, 1e-6);
    EXPECT_NEAR((end.R + end.I) / population, final_size(R_0), tolerance);
}

INSTANTIATE_TEST_SUITE_P(ReproductionNumbers, FinalSize, ::testing::Values(1.5, 2.5, 4.0),
                         [](const auto& info) {
                             return "R_0_" + std::to_string(static_cast<int>(info.param)) + "_" +
                                    std::to_string(static_cast<int>(info.param * 10) % 10);
                         });

}  // namespace
}  // namespace kiv
