// Summary figures of a run and their text and JSON forms.
#include "cli/summary.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "cli/scenario.h"
#include "engine/simulation.h"

namespace kiv::cli {

// Written as !(R_0 > 1) so that a NaN also returns 0.
double final_size_fraction(double R_0) {
    if (!(R_0 > 1.0)) return 0.0;
    // Newton's method from z = 1: f(z) = z − 1 + exp(−R_0 z) is convex with f(1) > 0, so the
    // iterates fall monotonically to the positive root.
    double z = 1.0;
    for (int i = 0; i < 200; ++i) {
        const double e = std::exp(-R_0 * z);
        // A Newton step z − f(z)/f′(z) with f′(z) = 1 − R_0·exp(−R_0 z). For R_0 = 2: from z = 1
        // the step gives 1 − 0.1353/0.7293 ≈ 0.814, and the iterates settle near 0.797.
        const double next = z - (z - 1.0 + e) / (1.0 - R_0 * e);
        // Stops once a step no longer changes z in double precision. The 200 passes are only a
        // cap.
        if (next == z) break;
        z = next;
    }
    return z;
}

RunSummary summarise(const ModelState& state, InterventionMode mode) {
    const ModelParameters& p = state.params;
    const ResultRow* rows = state.results.rows;
    // Clamps the step count to the table's size, so rows 0 to n are the ones read.
    const int n = std::max(0, std::min(p.n_steps, max_steps));
    RunSummary s;
    // The peak starts at row 0, and the strict '>' keeps the first maximum. When row 0 is the
    // largest, peak_day stays 0.
    s.peak_infectious = rows[0].I;
    for (int j = 1; j <= n; ++j) {
        if (rows[j].I > s.peak_infectious) {
            s.peak_infectious = rows[j].I;
            s.peak_day = j * p.dt;
        }
        // The daily peak is seeded from row 1 (j == 1), so row 0's B is never considered, even
        // when it is the largest.
        if (j == 1 || rows[j].B > s.peak_daily_infections) {
            s.peak_daily_infections = rows[j].B;
            s.peak_daily_infections_day = j * p.dt;
        }
    }
    s.final_size = rows[n].R + rows[n].I;
    s.analytic_final_size = final_size_fraction(p.R_0) * population;

    int on_flag = 0;
    int steps_on = 0;
    double beta_eff = 0.0;
    // Replays the intervention step by step with the infectious count of the previous row. on_flag
    // is carried from one call to the next, as the intermittent rule needs.
    for (int j = 1; j <= n; ++j) {
        const int before = on_flag;
        apply_intervention(p, mode, state.derived.beta0, j * p.dt, rows[j - 1].I, beta_eff,
                           on_flag);
        steps_on += on_flag != 0;
        // Counts only changes from off (0) to intermittent_on_flag, so a step that stays on is not
        // counted again.
        s.intermittent_switches_on += before == 0 && on_flag == intermittent_on_flag;
    }
    s.days_under_intervention = steps_on * p.dt;
    return s;
}

std::string summary_text(const RunSummary& s) {
    char buffer[1024];
    std::snprintf(buffer, sizeof buffer,
                  "peak day                     %12.2f days\n"
                  "peak infectious              %12.3f persons per 100,000\n"
                  "peak daily infections        %12.3f persons per 100,000 per day\n"
                  "peak daily infections day    %12.2f days\n"
                  "final size (R + I at end)    %12.3f persons per 100,000\n"
                  "analytic final size z*N      %12.3f persons per 100,000\n"
                  "days under intervention      %12.2f days\n"
                  "intermittent switches on     %12d\n",
                  s.peak_day, s.peak_infectious, s.peak_daily_infections,
                  s.peak_daily_infections_day, s.final_size, s.analytic_final_size,
                  s.days_under_intervention, s.intermittent_switches_on);
    return buffer;
}

std::string summary_json(const RunSummary& s, const ModelState& state, InterventionMode mode) {
    const ModelParameters& p = state.params;
    nlohmann::ordered_json windows = nlohmann::ordered_json::array();
    for (const InterventionWindow& w : p.windows) {
        windows.push_back({{"redct", w.redct}, {"from", w.t_srt}, {"to", w.t_stp}});
    }
    const nlohmann::ordered_json json = {
        {"peak_day", s.peak_day},
        {"peak_infectious", s.peak_infectious},
        {"peak_daily_infections", s.peak_daily_infections},
        {"peak_daily_infections_day", s.peak_daily_infections_day},
        {"final_size", s.final_size},
        {"analytic_final_size", s.analytic_final_size},
        {"days_under_intervention", s.days_under_intervention},
        {"intermittent_switches_on", s.intermittent_switches_on},
        {"parameters",
         {{"R_0", p.R_0},
          {"mean", p.mean},
          {"sd", p.sd},
          {"gamma0", p.gamma0},
          {"T_max", t_max(p)},
          {"S_init", p.S_init},
          {"I_init", p.I_init},
          {"R_init", p.R_init},
          {"distribution", distribution_name(p.distribution)},
          {"dist_param1", state.derived.dist_param1},
          {"dist_param2", state.derived.dist_param2},
          {"mode", mode_name(mode)},
          {"windows", windows},
          {"reduction", p.reduction},
          {"on-threshold", p.on_threshold},
          {"off-threshold", p.off_threshold}}},
    };
    // ordered_json keeps the keys in insertion order, and dump(2) indents by two spaces.
    return json.dump(2) + "\n";
}

}  // namespace kiv::cli
