// The main window and the Qt side of the commands.
#include "platform/main_window.h"

#include <QAction>
#include <QCoreApplication>
#include <QIcon>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QTimer>

#include "platform/help_browser.h"
#include "platform/print_service.h"
#include "platform/template_dialog.h"
#include "qt_canvas/qt_canvas.h"
#include "resources/resources.h"
#include "ui/chart_painter.h"
#include "ui/manual.h"

namespace kiv {

using namespace resources;

ChartView::ChartView(ModelState& state, QWidget* parent) : QWidget(parent), state_(state) {
    // The chart's 40-unit font stays at least 9 pixels tall: a scale of 0.225 pixels per unit
    // on the 2400 × 1400 logical window.
    setMinimumSize(540, 315);
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Qt::white);
    setPalette(palette);
}

void ChartView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QtCanvas canvas(painter);
    paint_view(canvas, state_, {0, 0, width(), height()}, stop_reason_);
}

MainWindow::MainWindow(ModelState& state, PrintService& printing)
    : state_(state), printing_(printing), view_(new ChartView(state, this)) {
    setWindowTitle(QStringLiteral("KiV"));
    setWindowIcon(QIcon(QStringLiteral(":/kiv/kiv.svg")));
    setCentralWidget(view_);
    build_menu();
}

void MainWindow::build_menu() {
    // One action per command id: a menu choice and its key act alike.
    auto action_for = [this](int id, const char* text) {
        QAction*& action = actions_[id];
        if (action == nullptr) {
            action = new QAction(QString::fromLatin1(text), this);
            action->setShortcutContext(Qt::WindowShortcut);
            connect(action, &QAction::triggered, this, [this, id] { command(id); });
            addAction(action);  // keys work whether or not a menu is open
        }
        return action;
    };
    for (const MenuEntry& entry : menu_bar) {
        if (entry.command != 0) {
            QAction* action = action_for(entry.command, entry.text);
            if (entry.at_right_end) {
                // Help, at the right end: the help message (F1) as before, the manual and
                // the About box.
                auto* corner = new QMenuBar(menuBar());
                QMenu* help = corner->addMenu(QString::fromLatin1(entry.text));
                help->addAction(action);
                help->addSeparator();
                contents_ = help->addAction(QStringLiteral("&Contents"), this, [this] {
                    show_manual(this, QString::fromLatin1(manual_contents));
                });
                about_ = help->addAction(QStringLiteral("&About KiV"), this,
                                         [this] { show_about(this); });
                menuBar()->setCornerWidget(corner, Qt::TopRightCorner);
            } else {
                menuBar()->addAction(action);
            }
            continue;
        }
        QMenu* menu = menuBar()->addMenu(QString::fromLatin1(entry.text));
        for (const MenuItem& item : entry.items) {
            if (item.text == nullptr) {
                menu->addSeparator();
            } else {
                menu->addAction(action_for(item.command, item.text));
            }
        }
    }
    std::map<int, QList<QKeySequence>> keys;
    for (const Accelerator& a : accelerators) {
        const int key = a.key == key_f1 ? int(Qt::Key_F1) : a.key;  // Qt's letter keys are ASCII
        keys[a.command].append(QKeySequence(a.ctrl
                                                ? QKeyCombination(Qt::ControlModifier, Qt::Key(key))
                                                : QKeyCombination(Qt::Key(key))));
    }
    for (const auto& [id, sequences] : keys) actions_.at(id)->setShortcuts(sequences);
}

QAction* MainWindow::action(int id) const {
    const auto it = actions_.find(id);
    return it != actions_.end() ? it->second : nullptr;
}

void MainWindow::command(int id) {
    dispatch_command(state_, id, *this);
    if (quit_after_command_) close();
}

DialogOutcome MainWindow::open_dialog(DialogId dialog) {
    if (find_dialog_template(dialog_template(dialog).name) == nullptr) return DialogOutcome::Failed;
    TemplateDialog window(dialog, state_, view_);
    return window.exec() == QDialog::Accepted ? DialogOutcome::Ok : DialogOutcome::Cancel;
}

void MainWindow::report_dialog_failure() {
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Sysytem error"),
                    QStringLiteral("Unable to display dialog"), QMessageBox::Ok, this);
    box.exec();
    quit_after_command_ = true;
}

RunResult MainWindow::run(InterventionMode mode) {
    view_->set_stop_reason({});
    const RunResult result = run_simulation(state_, mode, &run_log_);
    if (result == RunResult::Complete && !run_log_.write_error.empty()) report_write_failure();
    return result;
}

void MainWindow::report_run_failure(RunResult result) {
    const std::string reason =
        result == RunResult::LogNotCreated && !run_log_.error.empty()
            ? run_log_.error
            : run_failure_reason(state_, state_.params.intervention_mode, result);
    view_->set_stop_reason(reason);
    view_->update();  // the box then stands over a chart that already shows no stale curves
    QString text = QStringLiteral("Unable to complete the run.\n") + QString::fromStdString(reason);
    if (!run_log_.write_error.empty()) {
        text += QStringLiteral("\n\"%1\" could not be written: %2.")
                    .arg(QString::fromStdString(run_log_.path),
                         QString::fromStdString(run_log_.write_error));
    }
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Error"), text, QMessageBox::Ok, this);
    box.exec();
}

void MainWindow::report_write_failure() {
    view_->update();
    QMessageBox box(
        QMessageBox::Critical, QStringLiteral("Error"),
        QStringLiteral("The run's table could not be written to \"%1\": %2.\n"
                       "The chart shows the whole run; the part of the table that was written "
                       "has been removed.")
            .arg(QString::fromStdString(run_log_.path),
                 QString::fromStdString(run_log_.write_error)),
        QMessageBox::Ok, this);
    box.exec();
}

void MainWindow::invalidate() {
    view_->update();
}

void MainWindow::print_view() {
    printing_.print_view(this, state_, view_->stop_reason());
}

void MainWindow::printer_setup() {
    printing_.printer_setup();
}

void MainWindow::show_help_message() {
    QMessageBox box(QMessageBox::Information, QStringLiteral("Message"),
                    QStringLiteral("Help menu is selected!"), QMessageBox::Ok, this);
    box.exec();
}

void MainWindow::close_main_window() {
    close();
}

}  // namespace kiv
