// What the parameter dialogs do, apart from any window: the texts they show, how OK reads the
// fields back into the model, and the normalisations that follow a complete OK.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/model_state.h"
#include "resources/resources.h"

namespace kiv {

enum class DialogId { SelectDistrib, CngPara0, CngPara1, CngPara2, CngScale };

const resources::DialogTemplate& dialog_template(DialogId id);

// Field texts live in buffers of this size: at most 63 characters are shown or read back.
inline constexpr int field_buffer_size = 64;

struct FieldText {
    int id;
    std::string text;
};

// The texts a numeric dialog shows when it opens, in its field order (the current model values
// in each field's format, cut to the field buffer). Empty for "Select_distrib".
std::vector<FieldText> fill_dialog(const ModelState& state, DialogId dialog);

// Reads a field's text as "%lf" does: leading white space skipped, the longest prefix that is a
// number converted, the rest ignored. Nothing when no number begins the text.
std::optional<double> parse_field(std::string_view text);

// OK of a numeric dialog. Reads the editable fields in their order through `read_field` (the
// text of the control with that id) and stores each value into the model as soon as it parses.
// At the first field that is empty or does not begin with a number it stops and returns false:
// the dialog stays open, and the values stored before it stay. When every field has been
// stored it applies the dialog's normalisation and returns true: the dialog closes.
bool accept_dialog(ModelState& state, DialogId dialog,
                   const std::function<std::string(int id)>& read_field);

// "Select_distrib": the radio button to check when the dialog opens (205 + distribution; 0
// when the distribution has no button), and a click, which sets the distribution at once.
int checked_distribution_button(const ModelState& state);
void select_distribution(ModelState& state, int control_id);

// The normalisations after a complete OK; `kiv-run` applies them to its options as well.
//
// Main parameters: S_init = 100000 − I_init − R_init, clamped at 0 by taking from R_init and
// then I_init; n_steps = whole days of t_max ÷ dt, at most max_steps (no lower bound, so a
// negative T_max gives a negative step count; a count beyond 32 bits is clamped to it).
void normalise_main_parameters(ModelParameters& p, double t_max);
// One-time windows: t_srt1 ≥ 0 and t_srt1 ≤ t_stp1 ≤ t_srt2 ≤ t_stp2 ≤ … ≤ t_stp5.
void normalise_one_time_windows(ModelParameters& p);
// Intermittent intervention: window 1 of the one-time intervention starts at 0 or later, stops
// dt before its start when it does not stop after it, and stops at the end of the run at the
// latest.
void normalise_intermittent(ModelParameters& p);

}  // namespace kiv
