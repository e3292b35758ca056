// The manual that the Help buttons and Help > Contents open: the sections of each dialog, and
// the tables of parameters that the manual's text takes from the parameter table, so that
// each parameter's meaning, unit and typical value are declared once.
#pragma once

#include <string>

#include "ui/dialog_logic.h"

namespace kiv {

// The anchor of the manual's section on a dialog: "main-parameters", "one-time",
// "intermittent", "scale", "distribution".
const char* manual_section(DialogId dialog);

// The anchor of the manual's table of contents.
inline constexpr const char* manual_contents = "contents";

// An HTML table of a numeric dialog's fields: label, meaning, unit and the value every start
// begins with.
std::string parameter_table_html(DialogId dialog);

// The manual's HTML with each placeholder "<!--parameters:ANCHOR-->" replaced by the table of
// the dialog whose section is ANCHOR.
std::string expand_manual(std::string html);

}  // namespace kiv
