// What the parameter dialogs do, apart from any window: the texts they show, how OK reads the
// fields back into the model, and the normalisations that follow a complete OK.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/model_state.h"
#include "model/parameters.h"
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

// Reads a field's text (at most its first 63 characters) as a number: blanks around it, a sign,
// decimal or hexadecimal, "inf" and "nan", with the decimal point in every locale. Nothing when
// the text is empty or anything but blanks follows the number ("1,5", "12abc").
std::optional<double> parse_field(std::string_view text);

// What a field that is not a number tells the user.
inline constexpr const char* not_a_number_hint = "not a number: use a decimal point, e.g. 1.5";

// The result of OK when every field has been read and stored.
inline constexpr int dialog_accepted = 0;

// OK of a numeric dialog. Reads the editable fields in their order through `read_field` (the
// text of the control with that id). When every field holds a number, stores them all into the
// model, applies the dialog's normalisation and returns dialog_accepted: the dialog closes.
// Otherwise returns the id of the first field that is empty or not a number and stores
// nothing: the dialog stays open, and a Cancel that follows leaves the model as it was.
int accept_dialog(ModelState& state, DialogId dialog,
                  const std::function<std::string(int id)>& read_field);

// "Select_distrib": the radio button to check when the dialog opens (205 + distribution; 0
// when the distribution has no button), and a click, which sets the distribution at once.
int checked_distribution_button(const ModelState& state);
void select_distribution(ModelState& state, int control_id);

}  // namespace kiv
