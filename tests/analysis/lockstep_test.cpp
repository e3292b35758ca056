// Searches whose runs are made together take exactly the steps they take alone.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "analysis/case_data.h"
#include "analysis/lockstep.h"

namespace {

using namespace kiv::analysis;

// A toy search whose every step depends on the bits of its last run: R_0 moves by the last
// day's infections, so a single different bit anywhere changes every later step.
struct Trace {
    std::vector<double> points;
    std::vector<double> last_days;
    std::vector<std::string> failures;
};

Scenario scenario_of(kiv::DistributionKind kind, double R_0, int days) {
    Scenario s;
    s.params.distribution = kind;
    s.params.R_0 = R_0;
    s.params.I_init = 3;
    s.T_max = days;
    normalise(s);
    return s;
}

void search(Lockstep& lockstep, kiv::DistributionKind kind, double start, int days, int steps,
            Trace& trace) {
    double R_0 = start;
    for (int i = 0; i < steps; ++i) {
        Scenario s = scenario_of(kind, R_0, days + i % 3);  // runs of different lengths
        if (i == 2) {  // a run that cannot be made: 80 meant as 80 %
            s.mode = kiv::InterventionMode::Intermittent;
            s.params.reduction = 80;
            normalise(s);
        }
        std::vector<double> daily;
        const auto failure =
            lockstep.run(s, [&](const kiv::ModelState& state) { daily = daily_infections(state); });
        trace.points.push_back(R_0);
        if (!failure) {
            trace.last_days.push_back(daily.back());
            R_0 = 1.0 + std::fmod(R_0 + daily.back() * 1e-3, 3.0);
        } else {
            trace.failures.push_back(*failure);
        }
    }
}

const std::vector<kiv::DistributionKind> families = {
    kiv::DistributionKind::Weibull, kiv::DistributionKind::Gamma, kiv::DistributionKind::LogNormal,
    kiv::DistributionKind::Exponential, kiv::DistributionKind::SeirModel};

void expect_same(const Trace& alone, const Trace& together) {
    ASSERT_EQ(alone.points.size(), together.points.size());
    for (std::size_t i = 0; i < alone.points.size(); ++i) {
        EXPECT_EQ(alone.points[i], together.points[i]) << "step " << i;  // bit for bit
    }
    EXPECT_EQ(alone.last_days, together.last_days);
    EXPECT_EQ(alone.failures, together.failures);
    EXPECT_FALSE(together.failures.empty());
}

TEST(Lockstep, Searches_take_the_steps_they_take_alone_also_with_tasks_of_tasks) {
    // Alone: one search after the other, each run made at once.
    std::vector<Trace> alone(families.size() * 2);
    Lockstep single;
    for (std::size_t f = 0; f < families.size(); ++f) {
        search(single, families[f], 1.5, 40, 12, alone[2 * f]);
        search(single, families[f], 2.5, 60, 7, alone[2 * f + 1]);
    }
    // Together: each family a task that runs its two searches as tasks of its own.
    std::vector<Trace> together(alone.size());
    Lockstep lockstep;
    std::vector<std::function<void()>> tasks;
    for (std::size_t f = 0; f < families.size(); ++f) {
        tasks.push_back([&, f] {
            lockstep.run_all(
                {[&] { search(lockstep, families[f], 1.5, 40, 12, together[2 * f]); },
                 [&] { search(lockstep, families[f], 2.5, 60, 7, together[2 * f + 1]); }});
        });
    }
    lockstep.run_all(tasks);
    for (std::size_t i = 0; i < alone.size(); ++i) {
        SCOPED_TRACE("search " + std::to_string(i));
        expect_same(alone[i], together[i]);
    }
    EXPECT_EQ(lockstep.runs(), single.runs());
}

TEST(Lockstep, A_task_that_throws_ends_alone_and_its_error_reaches_the_caller) {
    Lockstep lockstep;
    Trace trace;
    auto thrower = [&] {
        lockstep.run(scenario_of(kiv::DistributionKind::Gamma, 2, 20), [](const auto&) {});
        throw std::runtime_error("stopped");
    };
    EXPECT_THROW(
        lockstep.run_all(
            {thrower,
             [&] { search(lockstep, kiv::DistributionKind::Weibull, 2.0, 30, 6, trace); }}),
        std::runtime_error);
    EXPECT_EQ(trace.points.size(), 6u);  // the other task went on to its end
}

}  // namespace
