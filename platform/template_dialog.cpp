// Building dialogs from templates: geometry in dialog units, tab order, default button, fill and
// read-back through the dialog logic.
#include "platform/template_dialog.h"

#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include "platform/help_browser.h"
#include "ui/manual.h"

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
                    help = button;
                    connect(button, &QPushButton::clicked, this, [this] {
                        show_manual(this, QString::fromLatin1(manual_section(dialog_)));
                    });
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
    normal_size_ = QSize(std::max(area.width(), title_width), area.height());
    setFixedSize(normal_size_);
    if (client_area != nullptr) move(client_area->mapToGlobal(area.topLeft()));
    if (!order.empty()) order.front()->setFocus(Qt::OtherFocusReason);

    // The line that says why OK was refused: hidden until then, and then placed where the
    // buttons stood, which move down below it.
    for (QPushButton* button : {ok, cancel, help}) {
        if (button != nullptr) button_tops_[button] = button->y();
    }
    margin_ = qRound(6 * unit_x);
    refusal_ = new QLabel(this);
    refusal_->setObjectName(QStringLiteral("refusal"));
    refusal_->setWordWrap(true);
    refusal_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    QPalette palette = refusal_->palette();
    palette.setColor(QPalette::WindowText, QColor(0xa0, 0x00, 0x00));
    refusal_->setPalette(palette);
    refusal_->hide();
}

QWidget* TemplateDialog::control(int id) const {
    const auto it = controls_.find(id);
    return it != controls_.end() ? it->second : nullptr;
}

void TemplateDialog::show_refusal(int id, const QString& message) {
    clear_refusal();
    auto* edit = qobject_cast<QLineEdit*>(control(id));
    if (edit == nullptr) return;
    refused_ = edit;
    edit->setStyleSheet(
        QStringLiteral("QLineEdit { border: 2px solid #c00000; background: #fff0f0; }"));
    edit->setAccessibleDescription(message);
    edit->setFocus(Qt::OtherFocusReason);
    edit->selectAll();

    refusal_->setText(message);
    int top = normal_size_.height();
    for (const auto& [button, y] : button_tops_) top = std::min(top, y);
    const int width = normal_size_.width() - 2 * margin_;
    const int height = refusal_->heightForWidth(width);
    refusal_->setGeometry(margin_, top, width, height);
    refusal_->show();
    const int shift = height + margin_ / 2;
    for (const auto& [button, y] : button_tops_) button->move(button->x(), y + shift);
    setFixedSize(normal_size_.width(), normal_size_.height() + shift);
    refused_edit_ = connect(edit, &QLineEdit::textChanged, this, [this] { clear_refusal(); });
}

void TemplateDialog::clear_refusal() {
    if (refused_ == nullptr) return;
    disconnect(refused_edit_);
    refused_->setStyleSheet({});
    refused_->setAccessibleDescription({});
    refused_ = nullptr;
    refusal_->hide();
    refusal_->clear();
    for (const auto& [button, y] : button_tops_) button->move(button->x(), y);
    setFixedSize(normal_size_);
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
        const DialogAnswer answer = answer_ok(state_, dialog_, read);
        if (answer.field != dialog_accepted) {
            show_refusal(answer.field, QString::fromStdString(answer.message));
            return;
        }
    }
    QDialog::accept();
}

}  // namespace kiv
