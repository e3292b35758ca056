// The real dialogs built from their templates: fields, focus order, keys and what OK, Escape,
// Help and the radio buttons do, and how a refused value is shown.
#include "platform/template_dialog.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>

#include <cstring>

#include <memory>
#include "platform/help_browser.h"
#include "support/case_name.h"

namespace kiv {
namespace {

// Each test gets a fresh ModelState, and the dialogs read from and write to it, so values stored
// by one test never reach another.
struct Dialog : ::testing::Test {
    std::unique_ptr<ModelState> state = std::make_unique<ModelState>();

    // Shows the dialog and waits until the window is exposed, so focus, geometry and visibility
    // checks see the laid-out window. It uses EXPECT rather than ASSERT because gtest's ASSERT
    // macros can only return from void functions.
    std::unique_ptr<TemplateDialog> open(DialogId id) {
        auto dialog = std::make_unique<TemplateDialog>(id, *state, nullptr);
        dialog->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
        return dialog;
    }
    static QLineEdit* edit(const TemplateDialog& d, int id) {
        return qobject_cast<QLineEdit*>(d.control(id));
    }
    // Replaces a field's text by typing, as the user does.
    static void type(const TemplateDialog& d, int id, const char* text) {
        // The field is cleared with Delete and then typed into key by key, so the dialog gets the
        // same edit signals as from a user. The refusal test depends on this, because it clears
        // the refusal line on the next keystroke. An empty text leaves the field blank, which is
        // how the "empty" case is made.
        QLineEdit* field = edit(d, id);
        field->setFocus();
        field->selectAll();
        QTest::keyClick(field, Qt::Key_Delete);
        QTest::keyClicks(field, QString::fromLatin1(text));
    }
};

struct Expected {
    const char* name;
    DialogId id;
    const char* title;
    // The first id must hold focus when the dialog opens. The ids must appear in the order that
    // Tab reaches the controls.
    std::vector<int> tab_order;  // input controls, then OK, Cancel, Help
};

class EveryDialog : public Dialog, public ::testing::WithParamInterface<Expected> {};

// For each template, checks the title and the focus chain from the first control. It also checks
// that OK is the default button, which lets Return or Enter in a field accept the dialog.
TEST_P(EveryDialog, Has_its_title_controls_and_tab_order) {
    auto d = open(GetParam().id);
    EXPECT_EQ(d->windowTitle().toStdString(), GetParam().title);
    const std::vector<int>& order = GetParam().tab_order;
    ASSERT_NE(d->control(order.front()), nullptr);
    // Either focus test is accepted: the control's own hasFocus or the application's focus widget.
    EXPECT_TRUE(d->control(order.front())->hasFocus() ||
                QApplication::focusWidget() == d->control(order.front()));
    QWidget* w = d->control(order.front());
    for (std::size_t i = 1; i < order.size(); ++i) {
        w = w->nextInFocusChain();
        while (w != nullptr && (w->focusPolicy() & Qt::TabFocus) == 0) w = w->nextInFocusChain();
        ASSERT_EQ(w, d->control(order[i])) << "tab stop " << i << " should be " << order[i];
    }
    auto* ok = qobject_cast<QPushButton*>(d->control(resources::id_ok));
    ASSERT_NE(ok, nullptr);
    EXPECT_TRUE(ok->isDefault());
}

INSTANTIATE_TEST_SUITE_P(Templates, EveryDialog,
                         ::testing::Values(Expected{"main_parameters",
                                                    DialogId::CngPara0,
                                                    "Change Parameter0",
                                                    {210, 211, 212, 213, 214, 217, 218, 1, 2, 9}},
                                           Expected{"one_time",
                                                    DialogId::CngPara1,
                                                    "One-time intervention",
                                                    {220, 221, 222, 223, 224, 225, 226, 227, 228,
                                                     229, 230, 231, 232, 233, 234, 1, 2, 9}},
                                           Expected{"intermittent",
                                                    DialogId::CngPara2,
                                                    "Intermittent intervention",
                                                    {251, 252, 253, 1, 2, 9}},
                                           Expected{"scale",
                                                    DialogId::CngScale,
                                                    "Change Scale of Axis",
                                                    {201, 202, 203, 204, 1, 2, 9}},
                                           Expected{"distribution",
                                                    DialogId::SelectDistrib,
                                                    "Select interval time distribution profile",
                                                    {205, 1, 2, 9}}),
                         kiv::testing::case_name);

TEST_F(Dialog, Main_parameters_show_the_model_and_take_typed_values_on_enter) {
    auto d = open(DialogId::CngPara0);
    // The fields open with the model's current values in the dialog's fixed-width formats, leading
    // spaces included.
    EXPECT_EQ(edit(*d, 210)->text(), QStringLiteral(" 2.500"));
    EXPECT_EQ(edit(*d, 214)->text(), QStringLiteral("  200.00"));
    // Control 215 is a label, not an edit, so it is checked as read-only text.
    EXPECT_EQ(qobject_cast<QLabel*>(d->control(215))->text(), QStringLiteral("99999.0000"));
    type(*d, 210, "3");
    type(*d, 214, "100.9");
    type(*d, 217, "10");
    type(*d, 218, "5");
    // Return in the last field triggers the default OK button, so the values are validated and
    // stored without a mouse click.
    QTest::keyClick(edit(*d, 218), Qt::Key_Return);
    EXPECT_EQ(d->result(), QDialog::Accepted);
    EXPECT_FALSE(d->isVisible());
    EXPECT_EQ(state->params.R_0, 3.0);
    // Typing 100.9 into 214 yields 400 steps: 100 whole days at four steps each. The fraction is
    // dropped, not rounded up.
    EXPECT_EQ(state->params.n_steps, 400);
    // The 10 and 5 typed into 217 and 218 are taken off 100000: 100000 − 10 − 5 = 99985.
    EXPECT_EQ(state->params.S_init, 99985.0);
}

struct RefusedCase {
    const char* name;
    DialogId id;
    std::vector<std::pair<int, const char*>> typed;
    // This may differ from the field typed into. In "inverted_y_axis" the value goes into 203 but
    // 204 is refused.
    int field;            // the field that keeps the dialog open
    const char* message;  // the line under the fields
};

// gtest calls this to print a case in failure messages instead of dumping its bytes.
void PrintTo(const RefusedCase& c, std::ostream* out) {
    *out << c.name;
}

class Refused : public Dialog, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(Refused, Value_keeps_the_dialog_open_marked_and_explained_until_the_field_changes) {
    const RefusedCase& c = GetParam();
    // This copy is compared bytewise after OK and after Escape, so any field stored from a refused
    // dialog shows up as a difference.
    const ModelParameters before = state->params;
    auto d = open(c.id);
    const QSize normal_size = d->size();
    auto* ok = d->control(resources::id_ok);
    const QRect ok_place = ok->geometry();
    // The refusal line exists from the start but is hidden until a value is refused.
    EXPECT_FALSE(d->refusal_line()->isVisible());
    for (const auto& [id, text] : c.typed) type(*d, id, text);
    QTest::mouseClick(ok, Qt::LeftButton);

    ASSERT_TRUE(d->isVisible());
    QLineEdit* bad = edit(*d, c.field);
    EXPECT_EQ(d->refused_field(), bad);
    EXPECT_TRUE(bad->hasFocus());
    // The whole text of the refused field is selected, so typing replaces it.
    EXPECT_EQ(bad->selectedText(), bad->text());
    EXPECT_TRUE(d->refusal_line()->isVisible());
    EXPECT_EQ(d->refusal_line()->text().toStdString(), c.message);
    EXPECT_EQ(std::memcmp(&state->params, &before, sizeof before), 0) << "the model changed";
    // The line stands under the fields, above the buttons, inside the dialog.
    const QRect line = d->refusal_line()->geometry();
    EXPECT_GT(line.top(), bad->geometry().bottom());
    EXPECT_LE(line.bottom(), ok->geometry().top());
    EXPECT_TRUE(d->rect().contains(line));
    EXPECT_TRUE(d->rect().contains(ok->geometry()));
    // The line is at least as tall as its text needs at its width, so a wrapped message is not cut
    // off.
    EXPECT_GE(d->refusal_line()->height(), d->refusal_line()->heightForWidth(line.width()));

    // Mouse moves and time do not take it away; a change of the field does.
    QTest::mouseMove(d.get(), QPoint(1, 1));
    // Waits 50 ms with the event loop running, so any timer that would hide the line gets the
    // chance to fire.
    QTest::qWait(50);
    EXPECT_TRUE(d->refusal_line()->isVisible());
    // A single appended keystroke is enough to hide the line and clear refused_field. The test
    // does not require the new value to be valid.
    QTest::keyClicks(bad, QStringLiteral("1"));
    EXPECT_FALSE(d->refusal_line()->isVisible());
    EXPECT_EQ(d->refused_field(), nullptr);
    // Once the line is hidden, the dialog returns to its original size and OK returns to its
    // original place.
    EXPECT_EQ(d->size(), normal_size);
    EXPECT_EQ(ok->geometry(), ok_place);

    // Escape rejects without validating the field again, and it still stores nothing typed
    // earlier.
    QTest::keyClick(d.get(), Qt::Key_Escape);
    EXPECT_EQ(d->result(), QDialog::Rejected);
    EXPECT_EQ(std::memcmp(&state->params, &before, sizeof before), 0) << "Cancel stored values";
}

INSTANTIATE_TEST_SUITE_P(
    Values, Refused,
    ::testing::Values(
        RefusedCase{"not_a_number",
                    DialogId::CngPara0,
                    {{210, "3"}, {211, "12abc"}},
                    211,
                    "mean: not a number: use a decimal point, e.g. 1.5"},
        RefusedCase{
            "empty", DialogId::CngPara0, {{214, ""}}, 214, "T_max: empty: type a number, e.g. 200"},
        RefusedCase{"negative_R_0",
                    DialogId::CngPara0,
                    {{210, "-2"}},
                    210,
                    "R_0: below 0: R_0 is 0 or more, e.g. 2.5"},
        RefusedCase{"percent_for_a_fraction",
                    DialogId::CngPara2,
                    {{251, "80"}},
                    251,
                    "Reduction: above 1: a fraction from 0 to 1, e.g. 0.8 for 80 %"},
        RefusedCase{"negative_threshold",
                    DialogId::CngPara2,
                    {{252, "-350"}},
                    252,
                    "On_threshold: below 0: a number of infectious persons, 0 or more, e.g. 350"},
        RefusedCase{"window_reduction",
                    DialogId::CngPara1,
                    {{232, "1.5"}},
                    232,
                    "Redct5: above 1: a fraction from 0 to 1, e.g. 0.8 for 80 %"},
        RefusedCase{"not_finite",
                    DialogId::CngScale,
                    {{201, "nan"}},
                    201,
                    "xmin: not a finite number: type one such as 0"},
        RefusedCase{"inverted_y_axis",
                    DialogId::CngScale,
                    {{203, "2000"}},
                    204,
                    "ymax: not above ymin (2000): the top of the axis lies above its bottom"}),
    kiv::testing::case_name);

TEST_F(Dialog, Escape_and_cancel_store_nothing) {
    auto d = open(DialogId::CngScale);
    type(*d, 201, "50");
    QTest::keyClick(d.get(), Qt::Key_Escape);
    EXPECT_EQ(d->result(), QDialog::Rejected);
    // xmin is still the ModelState default of 0.0, so the typed 50 was discarded.
    EXPECT_EQ(state->params.scale.xmin, 0.0);

    // Assigning a new dialog destroys the first one before the next dialog is built.
    d = open(DialogId::CngPara2);
    type(*d, 251, "0.1");
    QTest::mouseClick(d->control(resources::id_cancel), Qt::LeftButton);
    EXPECT_FALSE(d->isVisible());
    // Cancel keeps the starting reduction, 0.8, not the typed 0.1.
    EXPECT_EQ(state->params.reduction, 0.8);
}

struct HelpCase {
    const char* name;
    DialogId id;
    const char* section;
    const char* shown;  // a text of that section
};

class HelpButton : public Dialog, public ::testing::WithParamInterface<HelpCase> {};

TEST_P(HelpButton, Opens_the_manual_at_its_dialogs_section) {
    auto d = open(GetParam().id);
    QString section;
    QString text;
    // The Help click opens the manual modally and does not return until it closes. A zero-delay
    // timer therefore runs inside that modal loop, records the section and text, and rejects the
    // browser so the click can return. A failed ASSERT here leaves only the lambda.
    QTimer::singleShot(0, [&] {
        auto* help = qobject_cast<HelpBrowser*>(QApplication::activeModalWidget());
        ASSERT_NE(help, nullptr);
        section = help->section();
        text = help->browser()->toPlainText();
        help->reject();
    });
    QTest::mouseClick(d->control(resources::id_help), Qt::LeftButton);
    EXPECT_EQ(section.toStdString(), GetParam().section);
    EXPECT_TRUE(text.contains(QString::fromLatin1(GetParam().shown))) << GetParam().shown;
    // Closing the manual leaves the dialog open, so Help never ends the dialog.
    EXPECT_TRUE(d->isVisible());
}

INSTANTIATE_TEST_SUITE_P(
    Dialogs, HelpButton,
    ::testing::Values(
        HelpCase{"distribution", DialogId::SelectDistrib, "distribution", "Interval distribution"},
        HelpCase{"main_parameters", DialogId::CngPara0, "main-parameters",
                 "basic reproduction number"},
        HelpCase{"one_time", DialogId::CngPara1, "one-time", "first day of the window"},
        HelpCase{"intermittent", DialogId::CngPara2, "intermittent",
                 "infectious count I at or above which it switches on"},
        HelpCase{"scale", DialogId::CngScale, "scale", "top of the chart's person axis"}),
    kiv::testing::case_name);

TEST_F(Dialog, One_time_windows_are_ordered_on_ok) {
    auto d = open(DialogId::CngPara1);
    // The one-time dialog shows the stored windows on opening. Here the field reads 10.00 before
    // anything is typed.
    EXPECT_EQ(edit(*d, 221)->text(), QStringLiteral(" 10.00"));
    type(*d, 220, "0.5");
    type(*d, 221, "30");
    type(*d, 222, "10");
    // Key_Enter, the keypad key, accepts just as Key_Return does in the main-parameters test.
    QTest::keyClick(edit(*d, 222), Qt::Key_Enter);
    EXPECT_EQ(d->result(), QDialog::Accepted);
    EXPECT_EQ(state->params.windows[0].redct, 0.5);
    EXPECT_EQ(state->params.windows[0].t_stp, 30.0);
}

TEST_F(Dialog, Distribution_changes_on_the_click_and_stays_after_cancel) {
    auto d = open(DialogId::SelectDistrib);
    EXPECT_TRUE(qobject_cast<QRadioButton*>(d->control(205))->isChecked());
    QTest::mouseClick(d->control(206), Qt::LeftButton);
    // Clicking a radio button writes the distribution to the model at once, before OK.
    EXPECT_EQ(state->params.distribution, DistributionKind::Gamma);
    EXPECT_FALSE(qobject_cast<QRadioButton*>(d->control(205))->isChecked());
    QTest::keyClick(d.get(), Qt::Key_Escape);
    // Escape does not undo a radio click; the model keeps Gamma.
    EXPECT_EQ(d->result(), QDialog::Rejected);
    EXPECT_EQ(state->params.distribution, DistributionKind::Gamma);

    // A new dialog checks the radio button matching the model's distribution when it is built:
    // SeirModel selects 209.
    state->params.distribution = DistributionKind::SeirModel;
    d = open(DialogId::SelectDistrib);
    EXPECT_TRUE(qobject_cast<QRadioButton*>(d->control(209))->isChecked());
}

TEST_F(Dialog, Controls_keep_their_template_order_on_screen) {
    auto d = open(DialogId::CngPara0);
    // Fields of one row share a top edge and run left to right; rows run downwards.
    EXPECT_EQ(d->control(210)->y(), d->control(212)->y());
    EXPECT_LT(d->control(210)->x(), d->control(211)->x());
    EXPECT_LT(d->control(211)->x(), d->control(212)->x());
    EXPECT_LT(d->control(210)->y(), d->control(213)->y());
    EXPECT_LT(d->control(213)->y(), d->control(217)->y());
    // The last row of fields ends above the buttons.
    EXPECT_LT(d->control(217)->geometry().bottom(), d->control(resources::id_ok)->y());
    // Each control of the template, including the read-only label 215 and the three buttons, lies
    // wholly inside the dialog.
    for (int id : {210, 211, 212, 213, 214, 215, 217, 218, 1, 2, 9}) {
        EXPECT_TRUE(d->rect().contains(d->control(id)->geometry())) << "control " << id;
    }
}

}  // namespace
}  // namespace kiv
