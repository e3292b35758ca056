// The parameter dialogs' fill, read-back and normalisation rules.
#include "ui/dialog_logic.h"

#include <cmath>
#include <initializer_list>
#include <optional>
#include <span>
#include <utility>

#include "model/numbers.h"

namespace kiv {

namespace {

// A dialog field bound to a model parameter, or to a field of one-time window `window`.
struct FieldBinding {
    // The control id of the field in its dialog.
    int id;
    // Null for a one-time window field; `window` and `window_field` are used only in that case.
    const ParameterInfo* parameter;
    int window = -1;
    const WindowFieldInfo* window_field = nullptr;

    const char* format() const {
        return parameter != nullptr ? parameter->field_format : window_field->field_format;
    }
    // The run length T_max, which the model keeps as n_steps: held until the normalisation.
    bool is_t_max() const { return parameter != nullptr && parameter->field == nullptr; }
    // S_init is shown but not read.
    bool is_read() const { return parameter == nullptr || parameter->settable; }
    // Window fields are reached through a pointer to member of window `window`.
    double get(const ModelParameters& p) const {
        return parameter != nullptr ? parameter_value(p, *parameter)
                                    : p.windows[window].*(window_field->field);
    }
    // A T_max binding never reaches set, because read_dialog keeps that value in new_t_max.
    void set(ModelParameters& p, double value) const {
        if (parameter != nullptr) {
            parameter->field(p) = value;
        } else {
            p.windows[window].*(window_field->field) = value;
        }
    }
};

// Fields in fill order, which is also the read order of the editable ones.
std::vector<FieldBinding> parameter_fields(
    std::initializer_list<std::pair<int, const char*>> fields) {
    std::vector<FieldBinding> bindings;
    for (const auto& [id, key] : fields) bindings.push_back({id, find_parameter(key)});
    return bindings;
}

// The bindings are built once per dialog on the first call, and the spans returned point into
// those statics.
std::span<const FieldBinding> fields_of(DialogId dialog) {
    static const std::vector<FieldBinding> cng_para0 = parameter_fields({{210, "R_0"},
                                                                         {211, "mean"},
                                                                         {212, "sd"},
                                                                         {213, "gamma0"},
                                                                         {214, "T_max"},
                                                                         {215, "S_init"},
                                                                         {217, "I_init"},
                                                                         {218, "R_init"}});
    // Ids 220 + 3 (k − 1) + f: window k's reduction, start and stop, row by row.
    static const std::vector<FieldBinding> cng_para1 = [] {
        // With k counted from 0, the second window's stop (k = 1, f = 2) gets id 220 + 3 + 2 =
        // 225.
        std::vector<FieldBinding> bindings;
        for (int k = 0; k < window_count; ++k) {
            for (int f = 0; f < 3; ++f) {
                bindings.push_back({220 + 3 * k + f, nullptr, k, &window_fields[f]});
            }
        }
        return bindings;
    }();
    static const std::vector<FieldBinding> cng_para2 =
        parameter_fields({{251, "reduction"}, {252, "on_threshold"}, {253, "off_threshold"}});
    static const std::vector<FieldBinding> cng_scale =
        parameter_fields({{201, "xmin"}, {202, "xmax"}, {203, "ymin"}, {204, "ymax"}});
    switch (dialog) {
        case DialogId::CngPara0:
            return cng_para0;
        case DialogId::CngPara1:
            return cng_para1;
        case DialogId::CngPara2:
            return cng_para2;
        case DialogId::CngScale:
            return cng_scale;
        case DialogId::SelectDistrib:
            break;
    }
    // Select_distrib has no numeric fields, so fill_dialog gives no texts and read_dialog accepts
    // it without reading anything.
    return {};
}

// The key of a field's parameter or window field: "R_0", "reduction", "redct".
std::string_view key_of(const FieldBinding& f) {
    return f.parameter != nullptr ? f.parameter->key : f.window_field->key;
}

// Why a run or the chart cannot use `value` in field `f`; nothing when they can. `example` is the
// field's value in a fresh start, as a hint of what fits.
std::optional<std::string> refusal(const FieldBinding& f, double value) {
    // A freshly built ModelParameters supplies the example value for the hint.
    const ModelParameters defaults;
    const std::string example = format("%g", {f.get(defaults)});
    if (!std::isfinite(value)) return "not a finite number: type one such as " + example;
    const std::string_view key = key_of(f);
    const char* fraction = "a fraction from 0 to 1, e.g. 0.8 for 80 %";
    // Both ends are allowed, so 0 and 1 pass; NaN and infinities were already refused above.
    if (key == "reduction" || key == "redct") {
        if (value > 1) return std::string("above 1: ") + fraction;
        if (value < 0) return std::string("below 0: ") + fraction;
        return std::nullopt;
    }
    if (key == "mean") {
        // Written as !(value > 0), so 0 is refused as well as negative values.
        if (!(value > 0))
            return "not above 0: the mean interval is a number of days, e.g. " + example;
        return std::nullopt;
    }
    // Only the keys listed below are refused under 0; any other key, such as xmin, ymin or R_init,
    // takes negative values.
    if (value >= 0) return std::nullopt;
    if (key == "R_0") return "below 0: R_0 is 0 or more, e.g. " + example;
    if (key == "sd") return "below 0: s.d. is a number of days, 0 or more, e.g. " + example;
    if (key == "T_max") return "below 0: T_max is a number of days, 0 or more, e.g. " + example;
    if (key == "I_init") return "below 0: a number of persons, 0 or more, e.g. " + example;
    if (key == "on_threshold" || key == "off_threshold") {
        return "below 0: a number of infectious persons, 0 or more, e.g. " + example;
    }
    return std::nullopt;
}

std::string format_field(const char* field_format, double value) {
    std::string text = format(field_format, {value});
    // A text longer than 63 characters keeps its first 63, which is all that the field buffer
    // holds.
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
    // CngScale reaches this line by breaking out of the switch.
    return resources::cng_scale;
}

std::vector<FieldText> fill_dialog(const ModelState& state, DialogId dialog) {
    std::vector<FieldText> texts;
    for (const FieldBinding& f : fields_of(dialog)) {
        texts.push_back({f.id, format_field(f.format(), f.get(state.params))});
    }
    return texts;
}

std::optional<double> parse_field(std::string_view text) {
    // Only the part that fits the field buffer is parsed, the same 63 characters that fill_dialog
    // can show.
    return parse_typed_number(text.substr(0, field_buffer_size - 1));
}

std::string field_label(DialogId dialog, int id) {
    std::string_view label;
    // Controls are walked in template order while the last Label seen is remembered, so a field
    // gets the nearest label before it; only trailing blanks are trimmed, and an id that comes
    // before any label gets an empty text.
    for (const resources::ControlTemplate& c : dialog_template(dialog).controls) {
        if (c.kind == resources::ControlKind::Label) label = c.text;
        if (c.id == id) {
            while (!label.empty() && label.back() == ' ') label.remove_suffix(1);
            return std::string(label);
        }
    }
    return {};
}

std::vector<DialogField> dialog_fields(DialogId dialog) {
    std::vector<DialogField> fields;
    for (const FieldBinding& f : fields_of(dialog)) {
        fields.push_back({f.id, field_label(dialog, f.id), f.parameter});
    }
    return fields;
}

namespace {

// OK of a numeric dialog; `check_values` refuses the values a run or the chart cannot use.
DialogAnswer read_dialog(ModelState& state, DialogId dialog,
                         const std::function<std::string(int id)>& read_field, bool check_values) {
    auto refuse = [dialog](int id, const std::string& why) {
        return DialogAnswer{id, field_label(dialog, id) + ": " + why};
    };
    // Read every field first: a field that is refused leaves the whole model untouched.
    ModelParameters p = state.params;
    double new_t_max = t_max(p);
    for (const FieldBinding& f : fields_of(dialog)) {
        // S_init is shown but skipped here, so it is never read back; window fields are always
        // read.
        if (!f.is_read()) continue;
        const std::string text = read_field(f.id);
        const std::optional<double> value = parse_field(text);
        if (!value) {
            // A text of only blanks and tabs counts as empty and gets the empty-field hint rather
            // than the not-a-number one.
            const bool blank = text.find_first_not_of(" \t") == std::string::npos;
            return refuse(f.id, blank ? "empty: type a number, e.g. " +
                                            format("%g", {f.get(ModelParameters{})})
                                      : "not a number: use a decimal point, e.g. 1.5");
        }
        if (check_values) {
            if (const std::optional<std::string> why = refusal(f, *value)) {
                return refuse(f.id, *why);
            }
        }
        // T_max is kept apart because the model stores n_steps, and normalise_main_parameters
        // converts it.
        if (f.is_t_max()) {
            new_t_max = *value;
        } else {
            f.set(p, *value);
        }
    }
    // These two checks run after every field has passed its own check. ymax must lie strictly
    // above ymin, while xmax may lie below xmin and is refused only when equal: xmin 0 with xmax 0
    // is answered at field 202.
    if (check_values && dialog == DialogId::CngScale) {
        if (!(p.scale.ymax > p.scale.ymin)) {
            return refuse(204, "not above ymin (" + format("%g", {p.scale.ymin}) +
                                   "): the top of the axis lies above its bottom");
        }
        if (p.scale.xmax == p.scale.xmin) {
            return refuse(202, "equal to xmin: the axis needs two different ends");
        }
    }
    // The normalisation runs only once every field has been read without a refusal, and it works
    // on the copy.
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
    // The model changes in one step here, so any earlier return leaves state.params as it was.
    state.params = p;
    return {};
}

}  // namespace

DialogAnswer answer_ok(ModelState& state, DialogId dialog,
                       const std::function<std::string(int id)>& read_field) {
    return read_dialog(state, dialog, read_field, true);
}

int accept_dialog(ModelState& state, DialogId dialog,
                  const std::function<std::string(int id)>& read_field) {
    // Without value checks, only an empty or non-numeric field stops the read; its message is
    // dropped and only the id is returned.
    return read_dialog(state, dialog, read_field, false).field;
}

int checked_distribution_button(const ModelState& state) {
    // The button id is first_distribution_id plus the enum value, and an id outside the dialog's
    // range of buttons gives 0, so no button is checked.
    const int id = resources::first_distribution_id + static_cast<int>(state.params.distribution);
    return id >= resources::first_distribution_id && id <= resources::last_distribution_id ? id : 0;
}

void select_distribution(ModelState& state, int control_id) {
    // Ids outside the range of distribution buttons are ignored, so a click on another control
    // leaves the distribution unchanged.
    if (control_id < resources::first_distribution_id ||
        control_id > resources::last_distribution_id) {
        return;
    }
    // This reverses checked_distribution_button: the offset from the first button is the enum
    // value.
    state.params.distribution =
        static_cast<DistributionKind>(control_id - resources::first_distribution_id);
}

}  // namespace kiv
