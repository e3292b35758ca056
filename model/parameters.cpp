// Looking up parameters by name, and the normalisations of the dialogs.
#include "model/parameters.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace kiv {

// Scans parameter_table in its order and returns the first row whose key or former_key equals
// `key`, so a former name is accepted anywhere the current one is; rows without a former name are
// matched by their key alone.
const ParameterInfo* find_parameter(std::string_view key) {
    for (const ParameterInfo& info : parameter_table) {
        if (key == info.key || (info.former_key != nullptr && key == info.former_key)) {
            return &info;
        }
    }
    return nullptr;
}

double parameter_value(const ModelParameters& p, const ParameterInfo& info) {
    // T_max has no field of its own, so its value is derived from n_steps by t_max(p) instead of
    // being read.
    if (info.field == nullptr) return t_max(p);
    // The field accessor takes a non-const reference, so it is called on a copy to leave `p`
    // untouched.
    ModelParameters copy = p;
    return info.field(copy);
}

void normalise_main_parameters(ModelParameters& p, double t_max) {
    constexpr double N = population;
    // With 100,000 persons, I_init 10 and R_init 99,995 give S_init −5; S_init then becomes 0 and
    // R_init 99,990. Only when I_init alone exceeds the population does R_init fall to 0 and
    // I_init become the whole population.
    p.S_init = N - p.I_init - p.R_init;
    if (p.S_init < 0) {
        p.S_init = 0;
        p.R_init = N - p.I_init;
        if (p.R_init < 0) {
            p.R_init = 0;
            p.I_init = N;
        }
    }
    // Whole days, then steps; the step count is clamped into 32 bits before it is converted
    // (a NaN T_max gives no steps).
    const double steps = std::trunc(std::trunc(t_max) / p.dt);
    constexpr double lowest = std::numeric_limits<std::int32_t>::min();
    if (std::isnan(steps)) {
        p.n_steps = 0;
    } else if (steps > max_steps) {
        p.n_steps = max_steps;
    } else if (steps < lowest) {
        p.n_steps = std::numeric_limits<std::int32_t>::min();
    } else {
        p.n_steps = static_cast<std::int32_t>(steps);
    }
}

void normalise_one_time_windows(ModelParameters& p) {
    InterventionWindow* w = p.windows;
    if (w[0].t_srt < 0) w[0].t_srt = 0;
    if (w[0].t_srt > w[0].t_stp) w[0].t_stp = w[0].t_srt;
    for (int k = 1; k < window_count; ++k) {
        // Each window starts no earlier than the previous one stops, and stops no earlier than it
        // starts: window 1 at [5, 10] and window 2 at [8, 7] make window 2 [10, 10].
        if (w[k].t_srt < w[k - 1].t_stp) w[k].t_srt = w[k - 1].t_stp;
        if (w[k].t_srt > w[k].t_stp) w[k].t_stp = w[k].t_srt;
    }
}

void normalise_intermittent(ModelParameters& p) {
    InterventionWindow& w = p.windows[0];
    if (w.t_srt < 0) w.t_srt = 0;
    // Example: t_srt 20, t_stp 15 and dt 0.5 give t_stp 19.5.
    if (w.t_srt >= w.t_stp) w.t_stp = w.t_srt - p.dt;
    if (w.t_stp > t_max(p)) w.t_stp = t_max(p);
}

}  // namespace kiv
