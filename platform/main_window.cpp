// The main window and the Qt side of the commands.
#include "platform/main_window.h"

#include <QAction>
#include <QCoreApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QSettings>
#include <QTimer>

#include "platform/help_browser.h"
#include "platform/print_service.h"
#include "platform/template_dialog.h"
#include "qt_canvas/qt_canvas.h"
#include "resources/resources.h"
#include "ui/chart_painter.h"
#include "ui/manual.h"

#include <algorithm>
#include <cmath>
#include <optional>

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
    if (views_.options.any()) {
        paint_view_with_views(canvas, state_, {0, 0, width(), height()}, stop_reason_, views_);
    } else {
        paint_view(canvas, state_, {0, 0, width(), height()}, stop_reason_);
    }
}

void ChartView::update_readout_input() {
    const bool on = views_.options.readout;
    setMouseTracking(on);
    setFocusPolicy(on ? Qt::StrongFocus : Qt::NoFocus);
    if (on) setFocus();
}

void ChartView::mouseMoveEvent(QMouseEvent* event) {
    if (!views_.options.readout || static_cast<int>(state_.params.intervention_mode) < 0) {
        QWidget::mouseMoveEvent(event);
        return;
    }
    const std::optional<double> day =
        day_at(state_, views_, {0, 0, width(), height()}, event->position().x());
    if (day && state_.params.dt > 0.0) {
        views_.readout_day = std::round(*day / state_.params.dt) * state_.params.dt;
        update();
    }
}

void ChartView::keyPressEvent(QKeyEvent* event) {
    const int key = event->key();
    if (!views_.options.readout || (key != Qt::Key_Left && key != Qt::Key_Right) ||
        static_cast<int>(state_.params.intervention_mode) < 0) {
        QWidget::keyPressEvent(event);
        return;
    }
    const double step = key == Qt::Key_Left ? -1.0 : 1.0;
    views_.readout_day = std::clamp(readout_day(state_, views_) + step, 0.0, t_max(state_.params));
    update();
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
    build_view_menu();
}

namespace {

// The View menu's options: settings key, menu text and the option they stand for.
struct ViewItem {
    const char* key;
    const char* text;
    bool ViewOptions::*option;
};
constexpr ViewItem view_items[] = {
    {"interventions", "&Interventions on the chart", &ViewOptions::interventions},
    {"log_y", "&Log y scale (1 to 100,000)", &ViewOptions::log_y},
    {"fit_y", "&Fit y to the curves", &ViewOptions::fit_y},
    {"labelled_grid", "Labelled &grid", &ViewOptions::labelled_grid},
    {"readout", "&Read-out (mouse, arrow keys)", &ViewOptions::readout},
    {"legend_beside", "Legend &beside the plot", &ViewOptions::legend_beside},
    {"projector", "&Projector and handout style", &ViewOptions::projector},
};
constexpr ViewItem previous_runs_item = {"previous_runs", "&Keep previous runs",
                                         &ViewOptions::previous_runs};

// The settings that remember the view options (never the model: every start begins with the
// model's defaults).
QSettings view_settings() {
    return QSettings(QStringLiteral("KiV"), QStringLiteral("KiV"));
}

}  // namespace

void MainWindow::build_view_menu() {
    QMenu* menu = menuBar()->addMenu(QStringLiteral("&View"));
    const QSettings settings = view_settings();
    auto add = [&](const ViewItem& item) {
        const QString key = QString::fromLatin1(item.key);
        QAction* action = menu->addAction(QString::fromLatin1(item.text));
        action->setCheckable(true);
        const bool on = settings.value(QStringLiteral("view/") + key, false).toBool();
        view_->views().options.*item.option = on;
        action->setChecked(on);
        connect(action, &QAction::toggled, this, [this, key, option = item.option](bool checked) {
            view_->views().options.*option = checked;
            QSettings stored = view_settings();
            stored.setValue(QStringLiteral("view/") + key, checked);
            view_->update_readout_input();
            view_->update();
        });
        view_actions_[key] = action;
    };
    add(previous_runs_item);
    clear_runs_ = menu->addAction(QStringLiteral("&Clear previous runs"), this, [this] {
        view_->views().previous.clear();
        view_->update();
    });
    menu->addSeparator();
    for (const ViewItem& item : view_items) add(item);
    view_->update_readout_input();
}

QAction* MainWindow::view_action(const QString& key) const {
    const auto it = view_actions_.find(key);
    return it != view_actions_.end() ? it->second : nullptr;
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
    if (result == RunResult::Complete) {
        // The run on the chart until now becomes an earlier run, when they are kept.
        ChartViews& views = view_->views();
        if (last_run_ && views.options.previous_runs) {
            add_previous_run(views.previous, std::move(*last_run_));
        }
        last_run_ = snapshot_run(state_);
        views.readout_day.reset();
    }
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
    printing_.print_view(this, state_, view_->stop_reason(), &view_->views());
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
