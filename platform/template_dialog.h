// A modal dialog built from one of the program's dialog templates, running the dialog logic
// over the model.
#pragma once

#include <QDialog>
#include <QString>

#include <map>

#include "model/model_state.h"
#include "resources/resources.h"
#include "ui/dialog_logic.h"

class QWidget;

namespace kiv {

class TemplateDialog : public QDialog {
    Q_OBJECT

public:
    // Builds the dialog of `dialog` with its controls in dialog units of the dialog font, placed
    // relative to `client_area` (the main window's client area), and fills it from the model.
    TemplateDialog(DialogId dialog, ModelState& state, QWidget* client_area);

    // The control with a template id (edit field, static text, radio or button); null if none.
    QWidget* control(int id) const;

    // OK: reads the fields back. At the first field that is not a number the dialog stays
    // open with that field focused, its text selected and a tooltip saying what a number looks
    // like; nothing is stored.
    void accept() override;

private:
    void show_not_a_number(int id);
    QString field_text(int id) const;

    DialogId dialog_;
    ModelState& state_;
    std::map<int, QWidget*> controls_;
};

}  // namespace kiv
