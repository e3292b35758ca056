// A modal dialog built from one of the program's dialog templates, running the dialog logic
// over the model.
#pragma once

#include <QDialog>
#include <QString>

#include <map>

#include "model/model_state.h"
#include "resources/resources.h"
#include "ui/dialog_logic.h"

class QLabel;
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

    // OK: reads the fields back. At the first field that is refused the dialog stays open
    // with that field marked, focused and its text selected, and a line under the fields
    // saying why, until the field's text changes; nothing is stored.
    void accept() override;

    // The line under the fields that says why OK was refused; hidden while there is none.
    QLabel* refusal_line() const { return refusal_; }
    // The field that OK refused, marked until its text changes; null when there is none.
    QWidget* refused_field() const { return refused_; }

private:
    void show_refusal(int id, const QString& message);
    void clear_refusal();
    QString field_text(int id) const;

    DialogId dialog_;
    ModelState& state_;
    std::map<int, QWidget*> controls_;
    QLabel* refusal_ = nullptr;
    QWidget* refused_ = nullptr;
    QMetaObject::Connection refused_edit_;
    QSize normal_size_;                    // the template's size, without the refusal line
    int margin_ = 0;                       // left and right of the refusal line, pixels
    std::map<QWidget*, int> button_tops_;  // the buttons' places without the refusal line
};

}  // namespace kiv
