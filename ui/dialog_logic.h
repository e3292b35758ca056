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

// The result of OK when every field has been read and stored.
inline constexpr int dialog_accepted = 0;

// What OK of a numeric dialog found: dialog_accepted, or the field that keeps the dialog open
// and a line that tells the user why, naming the field as its label does:
// "Reduction: above 1: a fraction from 0 to 1, e.g. 0.8 for 80 %".
struct DialogAnswer {
    int field = dialog_accepted;
    std::string message;
};

// OK of a numeric dialog. Reads the editable fields in their order through `read_field` (the
// text of the control with that id). When every field holds a value a run and the chart can
// use, stores them all into the model, applies the dialog's normalisation and answers
// dialog_accepted: the dialog closes. Otherwise answers with the first field that is refused
// and stores nothing: the dialog stays open, and a Cancel that follows leaves the model as it
// was. Refused are: an empty field, a text that is not a number, a value that is not finite,
// and the values no run can use: R_0, s.d., T_max or I(0) below 0, a mean of 0 or less, a
// reduction outside 0 to 1, a threshold below 0, ymax not above ymin, xmax equal to xmin.
DialogAnswer answer_ok(ModelState& state, DialogId dialog,
                       const std::function<std::string(int id)>& read_field);

// The dialog's reading and normalisation without the checks of the values: refuses only a field
// that is empty or not a number, and answers with its id (or dialog_accepted). kiv-run's
// options take any number in this way and leave values a run cannot use to the run to report.
int accept_dialog(ModelState& state, DialogId dialog,
                  const std::function<std::string(int id)>& read_field);

// A field of a numeric dialog, for the manual: its id, its label and the parameter it edits
// (null for the fields of the one-time windows, which are not parameters of their own).
struct DialogField {
    int id;
    std::string label;
    const ParameterInfo* parameter;
};
std::vector<DialogField> dialog_fields(DialogId dialog);

// The label of a field as its dialog shows it, without the blanks around it ("R_0", "Redct2",
// "On_threshold"); empty for an id the dialog does not have.
std::string field_label(DialogId dialog, int id);

// "Select_distrib": the radio button to check when the dialog opens (205 + distribution; 0
// when the distribution has no button), and a click, which sets the distribution at once.
int checked_distribution_button(const ModelState& state);
void select_distribution(ModelState& state, int control_id);

}  // namespace kiv
