// The manual's parameter tables, from the parameter table of the model.
#include "ui/manual.h"

#include "model/numbers.h"
#include "model/parameters.h"

namespace kiv {

namespace {

// Select_distrib is not listed, so a "<!--parameters:distribution-->" placeholder stays in the
// HTML unreplaced.
constexpr DialogId numeric_dialogs[] = {DialogId::CngPara0, DialogId::CngPara1, DialogId::CngPara2,
                                        DialogId::CngScale};

std::string escaped(std::string_view text) {
    // Only &, < and > are escaped, which is enough for text placed inside table cells.
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace

const char* manual_section(DialogId dialog) {
    switch (dialog) {
        case DialogId::SelectDistrib:
            return "distribution";
        case DialogId::CngPara0:
            return "main-parameters";
        case DialogId::CngPara1:
            return "one-time";
        case DialogId::CngPara2:
            return "intermittent";
        case DialogId::CngScale:
            break;
    }
    return "scale";
}

std::string parameter_table_html(DialogId dialog) {
    const ModelParameters defaults;
    std::string html =
        "<table border=\"1\" cellspacing=\"0\" cellpadding=\"4\">\n"
        "<tr><th>Field</th><th>Meaning</th><th>Unit</th><th>At start</th></tr>\n";
    for (const DialogField& f : dialog_fields(dialog)) {
        // One-time window fields have no ParameterInfo and are left out, so the one-time table has
        // only its header row.
        if (f.parameter == nullptr) continue;
        const ParameterInfo& p = *f.parameter;
        // A parameter with an empty unit is shown as "none".
        const std::string unit = *p.unit != '\0' ? p.unit : "none";
        html += "<tr><td><b>" + escaped(f.label) + "</b></td><td>" + escaped(p.description) +
                "</td><td>" + escaped(unit) + "</td><td>" +
                format("%g", {parameter_value(defaults, p)}) + "</td></tr>\n";
    }
    html += "</table>\n";
    return html;
}

std::string expand_manual(std::string html) {
    for (const DialogId dialog : numeric_dialogs) {
        const std::string placeholder =
            std::string("<!--parameters:") + manual_section(dialog) + "-->";
        // The search resumes after the inserted table, so every occurrence is replaced and text
        // inside a table is never matched again.
        for (std::size_t at = html.find(placeholder); at != std::string::npos;
             at = html.find(placeholder, at)) {
            const std::string table = parameter_table_html(dialog);
            html.replace(at, placeholder.size(), table);
            at += table.size();
        }
    }
    return html;
}

}  // namespace kiv
