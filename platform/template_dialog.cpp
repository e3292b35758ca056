// Building dialogs from templates: geometry in dialog units, tab order, default button, fill and
// read-back through the dialog logic.
#include "platform/template_dialog.h"

#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QToolTip>

#include <algorithm>
#include <vector>

namespace kiv {

using namespace resources;

namespace {

// A label or radio button whose text needs more room than its template gives (this platform's
// radio indicator and glyphs are wider than the template assumed) grows to show its text:
// labels, right-aligned, to the left; radio buttons to the right; never past the dialog.
QRect fitted(QWidget* widget, ControlKind kind, QRect rect, int dialog_width) {
    const int needed = widget->sizeHint().width();
    if (needed <= rect.width()) return rect;
    if (kind == ControlKind::Label) {
        rect.setLeft(std::max(0, rect.right() + 1 - needed));
    } else if (kind == ControlKind::Radio) {
        rect.setWidth(std::min(needed, dialog_width - rect.left()));
    }
    return rect;
}

}  // namespace

TemplateDialog::TemplateDialog(DialogId dialog, ModelState& state, QWidget* client_area)
    : QDialog(client_area != nullptr ? client_area->window() : nullptr),
      dialog_(dialog),
      state_(state) {
    const DialogTemplate& t = dialog_template(dialog);
    setWindowTitle(QString::fromLatin1(t.title));
    // A title and a close box; no minimize or maximize buttons on a fixed-size dialog.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint);
    setModal(true);

    // Dialog units: a quarter of the dialog font's average character width, an eighth of its
    // height. The average is taken over the 52 letters, rounded, as dialog base units have
    // always been measured.
    const QFontMetrics metrics(font());
    const int letters = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    const double unit_x = ((letters + 26) / 52) / 4.0;
    const double unit_y = metrics.height() / 8.0;
    auto to_pixels = [&](const DialogRect& r) {
        return QRect(qRound(r.x * unit_x), qRound(r.y * unit_y), qRound(r.width * unit_x),
                     qRound(r.height * unit_y));
    };

    std::vector<std::pair<int, QWidget*>> inputs;
    QPushButton* ok = nullptr;
    QPushButton* cancel = nullptr;
    QPushButton* help = nullptr;
    for (const ControlTemplate& c : t.controls) {
        const QString text = QString::fromLatin1(c.text);
        QWidget* widget = nullptr;
        switch (c.kind) {
            case ControlKind::Label: {
                auto* label = new QLabel(text, this);
                label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
                widget = label;
                break;
            }
            case ControlKind::Edit: {
                auto* edit = new QLineEdit(this);
                edit->setMaxLength(field_buffer_size - 1);
                edit->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
                // The hint of a refused OK lasts until the text is changed.
                connect(edit, &QLineEdit::textEdited, edit, [edit] { edit->setToolTip({}); });
                inputs.emplace_back(c.id, edit);
                widget = edit;
                break;
            }
            case ControlKind::Static: {
                auto* value = new QLabel(this);
                value->setAlignment(Qt::AlignCenter);
                widget = value;
                break;
            }
            case ControlKind::Radio: {
                auto* radio = new QRadioButton(text, this);
                radio->setAutoExclusive(true);
                const int id = c.id;
                connect(radio, &QRadioButton::clicked, this,
                        [this, id] { select_distribution(state_, id); });
                inputs.emplace_back(c.id, radio);
                widget = radio;
                break;
            }
            case ControlKind::OkButton:
            case ControlKind::PushButton: {
                auto* button = new QPushButton(text, this);
                if (c.id == id_ok) {
                    ok = button;
                    button->setDefault(true);
                    connect(button, &QPushButton::clicked, this, &TemplateDialog::accept);
                } else if (c.id == id_cancel) {
                    cancel = button;
                    connect(button, &QPushButton::clicked, this, &TemplateDialog::reject);
                } else {
                    help = button;  // Help does nothing
                }
                widget = button;
                break;
            }
        }
        QRect rect = to_pixels(c.rect);
        if (c.kind == ControlKind::Label) {
            // A label ends a little before the field beside it, so that its right-aligned text
            // neither hides behind the field nor runs into the field's text.
            const int gap = qRound(2 * unit_x);
            for (const ControlTemplate& other : t.controls) {
                const QRect field = to_pixels(other.rect);
                const bool same_row = field.top() <= rect.bottom() && rect.top() <= field.bottom();
                if (other.kind != ControlKind::Label && same_row && field.left() > rect.left() &&
                    rect.right() >= field.left() - gap) {
                    rect.setRight(field.left() - gap - 1);
                }
            }
        }
        widget->setGeometry(fitted(widget, c.kind, rect, to_pixels(t.rect).width()));
        if (c.id != id_label) {
            widget->setObjectName(QString::number(c.id));
            controls_[c.id] = widget;
        }
    }

    // Tab order: the input controls by ascending id, then OK, Cancel, Help.
    std::sort(inputs.begin(), inputs.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<QWidget*> order;
    for (const auto& input : inputs) order.push_back(input.second);
    for (QWidget* button :
         {static_cast<QWidget*>(ok), static_cast<QWidget*>(cancel), static_cast<QWidget*>(help)}) {
        if (button != nullptr) order.push_back(button);
    }
    for (std::size_t i = 1; i < order.size(); ++i) setTabOrder(order[i - 1], order[i]);

    // Fill.
    for (const FieldText& f : fill_dialog(state_, dialog_)) {
        QWidget* widget = control(f.id);
        const QString text = QString::fromLatin1(f.text.c_str());
        if (auto* edit = qobject_cast<QLineEdit*>(widget)) edit->setText(text);
        if (auto* label = qobject_cast<QLabel*>(widget)) label->setText(text);
    }
    if (auto* radio = qobject_cast<QRadioButton*>(control(checked_distribution_button(state_)))) {
        radio->setChecked(true);
    }

    // The template size is the client area, widened where the title would not fit in the title
    // bar (its buttons take about four lines' height); the position is relative to the
    // owner's client area.
    const QRect area = to_pixels(t.rect);
    const QFontMetrics title_metrics(QApplication::font("QWorkspaceTitleBar"));
    const int title_width =
        title_metrics.horizontalAdvance(windowTitle()) + 4 * title_metrics.height() + 16;
    setFixedSize(std::max(area.width(), title_width), area.height());
    if (client_area != nullptr) move(client_area->mapToGlobal(area.topLeft()));
    if (!order.empty()) order.front()->setFocus(Qt::OtherFocusReason);
}

QWidget* TemplateDialog::control(int id) const {
    const auto it = controls_.find(id);
    return it != controls_.end() ? it->second : nullptr;
}

void TemplateDialog::show_not_a_number(int id) {
    auto* edit = qobject_cast<QLineEdit*>(control(id));
    if (edit == nullptr) return;
    edit->setFocus(Qt::OtherFocusReason);
    edit->selectAll();
    const QString hint = QString::fromLatin1(not_a_number_hint);
    edit->setToolTip(hint);
    QToolTip::showText(edit->mapToGlobal(QPoint(0, edit->height())), hint, edit);
}

QString TemplateDialog::field_text(int id) const {
    auto* edit = qobject_cast<QLineEdit*>(control(id));
    return edit != nullptr ? edit->text() : QString();
}

void TemplateDialog::accept() {
    if (dialog_ != DialogId::SelectDistrib) {
        auto read = [this](int id) {
            // 8-bit text, at most the field buffer less its terminator.
            return field_text(id).toLatin1().left(field_buffer_size - 1).toStdString();
        };
        const int bad_field = accept_dialog(state_, dialog_, read);
        if (bad_field != dialog_accepted) {
            show_not_a_number(bad_field);
            return;
        }
    }
    QDialog::accept();
}

}  // namespace kiv
