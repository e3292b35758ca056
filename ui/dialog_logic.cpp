// The parameter dialogs' fill, read-back and normalisation rules.
#include "ui/dialog_logic.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>

#include "model/numbers.h"

namespace kiv {

namespace {

// What a field holds: a model value, the run length T_max (n_steps × dt, applied only by the
// normalisation), or S_init, which the main-parameter dialog shows but does not read.
enum class Role { Value, TMax, Shown };

struct FieldBinding {
    int id;
    const char* format;
    Role role;
    double& (*field)(ModelParameters&);  // null for T_max
};

template <int K>
double& redct(ModelParameters& p) {
    return p.windows[K].redct;
}
template <int K>
double& t_srt(ModelParameters& p) {
    return p.windows[K].t_srt;
}
template <int K>
double& t_stp(ModelParameters& p) {
    return p.windows[K].t_stp;
}

// Fields in fill order, which is also the read order of the editable ones.
constexpr FieldBinding cng_para0_fields[] = {
    {210, "%6.3f", Role::Value, [](ModelParameters& p) -> double& { return p.R_0; }},
    {211, "%6.3f", Role::Value, [](ModelParameters& p) -> double& { return p.mean; }},
    {212, "%6.3f", Role::Value, [](ModelParameters& p) -> double& { return p.sd; }},
    {213, "%8.6f", Role::Value, [](ModelParameters& p) -> double& { return p.gamma0; }},
    {214, "%8.2f", Role::TMax, nullptr},
    {215, "%9.4f", Role::Shown, [](ModelParameters& p) -> double& { return p.S_init; }},
    {217, "%9.4f", Role::Value, [](ModelParameters& p) -> double& { return p.I_init; }},
    {218, "%9.4f", Role::Value, [](ModelParameters& p) -> double& { return p.R_init; }},
};

constexpr FieldBinding cng_para1_fields[] = {
    {220, "%6.3f", Role::Value, redct<0>}, {221, "%6.2f", Role::Value, t_srt<0>},
    {222, "%6.2f", Role::Value, t_stp<0>}, {223, "%6.3f", Role::Value, redct<1>},
    {224, "%6.2f", Role::Value, t_srt<1>}, {225, "%6.2f", Role::Value, t_stp<1>},
    {226, "%6.3f", Role::Value, redct<2>}, {227, "%6.2f", Role::Value, t_srt<2>},
    {228, "%6.2f", Role::Value, t_stp<2>}, {229, "%6.3f", Role::Value, redct<3>},
    {230, "%6.2f", Role::Value, t_srt<3>}, {231, "%6.2f", Role::Value, t_stp<3>},
    {232, "%6.3f", Role::Value, redct<4>}, {233, "%6.2f", Role::Value, t_srt<4>},
    {234, "%6.2f", Role::Value, t_stp<4>},
};

constexpr FieldBinding cng_para2_fields[] = {
    {251, "%6.3f", Role::Value, [](ModelParameters& p) -> double& { return p.reduction; }},
    {252, "%6.2f", Role::Value, [](ModelParameters& p) -> double& { return p.on_threshold; }},
    {253, "%6.2f", Role::Value, [](ModelParameters& p) -> double& { return p.off_threshold; }},
};

constexpr FieldBinding cng_scale_fields[] = {
    {201, "%12.5g", Role::Value, [](ModelParameters& p) -> double& { return p.scale.xmin; }},
    {202, "%12.5g", Role::Value, [](ModelParameters& p) -> double& { return p.scale.xmax; }},
    {203, "%12.5g", Role::Value, [](ModelParameters& p) -> double& { return p.scale.ymin; }},
    {204, "%12.5g", Role::Value, [](ModelParameters& p) -> double& { return p.scale.ymax; }},
};

std::span<const FieldBinding> fields_of(DialogId dialog) {
    switch (dialog) {
        case DialogId::CngPara0:
            return cng_para0_fields;
        case DialogId::CngPara1:
            return cng_para1_fields;
        case DialogId::CngPara2:
            return cng_para2_fields;
        case DialogId::CngScale:
            return cng_scale_fields;
        case DialogId::SelectDistrib:
            break;
    }
    return {};
}

std::string format_field(const char* field_format, double value) {
    std::string text = format(field_format, {value});
    if (text.size() > field_buffer_size - 1) text.resize(field_buffer_size - 1);
    return text;
}

}  // namespace

const resources::DialogTemplate& dialog_template(DialogId id) {
    switch (id) {
        case DialogId::SelectDistrib:
            return resources::select_distrib;
        case DialogId::CngPara0:
            return resources::cng_para0;
        case DialogId::CngPara1:
            return resources::cng_para1;
        case DialogId::CngPara2:
            return resources::cng_para2;
        case DialogId::CngScale:
            break;
    }
    return resources::cng_scale;
}

std::vector<FieldText> fill_dialog(const ModelState& state, DialogId dialog) {
    ModelParameters p = state.params;
    std::vector<FieldText> texts;
    for (const FieldBinding& f : fields_of(dialog)) {
        const double value = f.role == Role::TMax ? t_max(p) : f.field(p);
        texts.push_back({f.id, format_field(f.format, value)});
    }
    return texts;
}

std::optional<double> parse_field(std::string_view text) {
    return parse_typed_number(text.substr(0, field_buffer_size - 1));
}

int accept_dialog(ModelState& state, DialogId dialog,
                  const std::function<std::string(int id)>& read_field) {
    // Read every field first: a field that is not a number leaves the whole model untouched.
    ModelParameters p = state.params;
    double new_t_max = t_max(p);
    for (const FieldBinding& f : fields_of(dialog)) {
        if (f.role == Role::Shown) continue;
        const std::optional<double> value = parse_field(read_field(f.id));
        if (!value) return f.id;
        if (f.role == Role::TMax) {
            new_t_max = *value;
        } else {
            f.field(p) = *value;
        }
    }
    switch (dialog) {
        case DialogId::CngPara0:
            normalise_main_parameters(p, new_t_max);
            break;
        case DialogId::CngPara1:
            normalise_one_time_windows(p);
            break;
        case DialogId::CngPara2:
            normalise_intermittent(p);
            break;
        case DialogId::CngScale:
        case DialogId::SelectDistrib:
            break;
    }
    state.params = p;
    return dialog_accepted;
}

int checked_distribution_button(const ModelState& state) {
    const int id = resources::first_distribution_id + static_cast<int>(state.params.distribution);
    return id >= resources::first_distribution_id && id <= resources::last_distribution_id ? id : 0;
}

void select_distribution(ModelState& state, int control_id) {
    if (control_id < resources::first_distribution_id ||
        control_id > resources::last_distribution_id) {
        return;
    }
    state.params.distribution =
        static_cast<DistributionKind>(control_id - resources::first_distribution_id);
}

void normalise_main_parameters(ModelParameters& p, double t_max) {
    constexpr double N = population;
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
        if (w[k].t_srt < w[k - 1].t_stp) w[k].t_srt = w[k - 1].t_stp;
        if (w[k].t_srt > w[k].t_stp) w[k].t_stp = w[k].t_srt;
    }
}

void normalise_intermittent(ModelParameters& p) {
    InterventionWindow& w = p.windows[0];
    if (w.t_srt < 0) w.t_srt = 0;
    if (w.t_srt >= w.t_stp) w.t_stp = w.t_srt - p.dt;
    if (w.t_stp > t_max(p)) w.t_stp = t_max(p);
}

}  // namespace kiv
