// The real dialogs built from their templates: fields, focus order, keys and what OK, Escape,
// Help and the radio buttons do to the model.
#include "platform/template_dialog.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include <memory>
#include "support/case_name.h"

namespace kiv {
namespace {

struct Dialog : ::testing::Test {
    std::unique_ptr<ModelState> state = std::make_unique<ModelState>();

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
    std::vector<int> tab_order;  // input controls, then OK, Cancel, Help
};

class EveryDialog : public Dialog, public ::testing::WithParamInterface<Expected> {};

TEST_P(EveryDialog, Has_its_title_controls_and_tab_order) {
    auto d = open(GetParam().id);
    EXPECT_EQ(d->windowTitle().toStdString(), GetParam().title);
    const std::vector<int>& order = GetParam().tab_order;
    ASSERT_NE(d->control(order.front()), nullptr);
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
    EXPECT_EQ(edit(*d, 210)->text(), QStringLiteral(" 2.500"));
    EXPECT_EQ(edit(*d, 214)->text(), QStringLiteral("  200.00"));
    EXPECT_EQ(qobject_cast<QLabel*>(d->control(215))->text(), QStringLiteral("99999.0000"));
    type(*d, 210, "3");
    type(*d, 214, "100.9");
    type(*d, 217, "10");
    type(*d, 218, "5");
    QTest::keyClick(edit(*d, 218), Qt::Key_Return);
    EXPECT_EQ(d->result(), QDialog::Accepted);
    EXPECT_FALSE(d->isVisible());
    EXPECT_EQ(state->params.R_0, 3.0);
    EXPECT_EQ(state->params.n_steps, 400);
    EXPECT_EQ(state->params.S_init, 99985.0);
}

TEST_F(Dialog, A_bad_field_keeps_the_dialog_open_focused_and_explained_and_stores_nothing) {
    auto d = open(DialogId::CngPara0);
    type(*d, 210, "3");
    type(*d, 211, "12abc");
    QTest::mouseClick(d->control(resources::id_ok), Qt::LeftButton);
    EXPECT_TRUE(d->isVisible());
    QLineEdit* bad = edit(*d, 211);
    EXPECT_EQ(bad->text(), QStringLiteral("12abc"));
    EXPECT_TRUE(bad->hasFocus());
    EXPECT_EQ(bad->selectedText(), QStringLiteral("12abc"));
    EXPECT_TRUE(bad->toolTip().contains(QStringLiteral("not a number")));
    EXPECT_EQ(state->params.R_0, 2.5);
    QTest::keyClick(d.get(), Qt::Key_Escape);
    EXPECT_FALSE(d->isVisible());
    EXPECT_EQ(d->result(), QDialog::Rejected);
    EXPECT_EQ(state->params.R_0, 2.5);
    EXPECT_EQ(state->params.mean, 4.8);
}

TEST_F(Dialog, Escape_and_cancel_store_nothing) {
    auto d = open(DialogId::CngScale);
    type(*d, 201, "50");
    QTest::keyClick(d.get(), Qt::Key_Escape);
    EXPECT_EQ(d->result(), QDialog::Rejected);
    EXPECT_EQ(state->params.scale.xmin, 0.0);

    d = open(DialogId::CngPara2);
    type(*d, 251, "0.1");
    QTest::mouseClick(d->control(resources::id_cancel), Qt::LeftButton);
    EXPECT_FALSE(d->isVisible());
    EXPECT_EQ(state->params.reduction, 0.8);
}

TEST_F(Dialog, Help_does_nothing) {
    auto d = open(DialogId::CngPara1);
    QTest::mouseClick(d->control(resources::id_help), Qt::LeftButton);
    EXPECT_TRUE(d->isVisible());
}

TEST_F(Dialog, One_time_windows_are_ordered_on_ok) {
    auto d = open(DialogId::CngPara1);
    EXPECT_EQ(edit(*d, 221)->text(), QStringLiteral(" 10.00"));
    type(*d, 220, "0.5");
    type(*d, 221, "30");
    type(*d, 222, "10");
    QTest::keyClick(edit(*d, 222), Qt::Key_Enter);
    EXPECT_EQ(d->result(), QDialog::Accepted);
    EXPECT_EQ(state->params.windows[0].redct, 0.5);
    EXPECT_EQ(state->params.windows[0].t_stp, 30.0);
}

TEST_F(Dialog, Distribution_changes_on_the_click_and_stays_after_cancel) {
    auto d = open(DialogId::SelectDistrib);
    EXPECT_TRUE(qobject_cast<QRadioButton*>(d->control(205))->isChecked());
    QTest::mouseClick(d->control(206), Qt::LeftButton);
    EXPECT_EQ(state->params.distribution, DistributionKind::Gamma);
    EXPECT_FALSE(qobject_cast<QRadioButton*>(d->control(205))->isChecked());
    QTest::keyClick(d.get(), Qt::Key_Escape);
    EXPECT_EQ(d->result(), QDialog::Rejected);
    EXPECT_EQ(state->params.distribution, DistributionKind::Gamma);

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
    EXPECT_LT(d->control(217)->geometry().bottom(), d->control(resources::id_ok)->y());
    for (int id : {210, 211, 212, 213, 214, 215, 217, 218, 1, 2, 9}) {
        EXPECT_TRUE(d->rect().contains(d->control(id)->geometry())) << "control " << id;
    }
}

}  // namespace
}  // namespace kiv
