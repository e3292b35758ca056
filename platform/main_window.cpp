// The main window and the Qt side of the commands.
#include "platform/main_window.h"

#include <QAction>
#include <QCoreApplication>
#include <QFileDialog>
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

#include "platform/exports.h"
#include "platform/help_browser.h"
#include "platform/print_service.h"
#include "platform/template_dialog.h"
#include "qt_canvas/qt_canvas.h"
#include "resources/resources.h"
#include "ui/chart_painter.h"
#include "ui/manual.h"

#ifdef KIV_WITH_ANALYSIS
#include "analysis/case_data.h"
#include "platform/window_analysis.h"
#endif

#include <algorithm>
#include <cmath>
#include <optional>

namespace kiv {

using namespace resources;

// The view keeps a reference to the model state, which must outlive it; the main window shares the
// same state.
ChartView::ChartView(ModelState& state, QWidget* parent) : QWidget(parent), state_(state) {
    // The chart's 40-unit font stays at least 9 pixels tall: a scale of 0.225 pixels per unit
    // on the 2400 × 1400 logical window.
    setMinimumSize(540, 315);
    // A white window background keeps the area outside the painted chart white, as in exported
    // pictures.
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Qt::white);
    setPalette(palette);
}

// The R(t) chart is rebuilt on every paint, and the same painting function as the exports is used,
// so the window and an exported picture show the same thing.
void ChartView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const std::optional<XyChart> rt = rt_chart();
    paint_window_picture(painter, size(), state_, stop_reason_, views_, rt ? &*rt : nullptr);
}

std::optional<XyChart> ChartView::rt_chart() const {
    // No R(t) panel when the option is off, no curves are stored, or the title page is shown
    // (negative mode).
    if (!views_.options.rt || !rt_ || static_cast<int>(state_.params.intervention_mode) < 0) {
        return std::nullopt;
    }
    if (views_.options.rt_estimate) return rt_view_chart(state_, *rt_);
    // The estimate is dropped from a copy, so the stored curves keep it for when the estimate
    // option is turned on again.
    RtCurves own = *rt_;
    own.estimate.clear();
    return rt_view_chart(state_, own);
}

SurfaceRect ChartView::chart_surface() const {
    const SurfaceRect whole{0, 0, width(), height()};
    // When the R(t) panel is shown the chart takes only the upper part, and the read-out maps
    // mouse x against that part.
    return rt_chart() ? rt_view_surfaces(whole).chart : whole;
}

void ChartView::update_readout_input() {
    const bool on = views_.options.readout;
    // Mouse tracking delivers moves without a pressed button, and strong focus lets the arrow keys
    // reach keyPressEvent.
    setMouseTracking(on);
    setFocusPolicy(on ? Qt::StrongFocus : Qt::NoFocus);
    if (on) setFocus();
}

void ChartView::mouseMoveEvent(QMouseEvent* event) {
    if (!views_.options.readout || static_cast<int>(state_.params.intervention_mode) < 0) {
        QWidget::mouseMoveEvent(event);
        return;
    }
    // day_at gives nothing outside the plot, and the read-out then keeps its day.
    const std::optional<double> day =
        day_at(state_, views_, chart_surface(), event->position().x());
    if (day && state_.params.dt > 0.0) {
        // The day is snapped to the nearest step: with dt 0.25, day 12.37 is 49.48 steps, rounded
        // to 49, giving 12.25.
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
    // One day per key, clamped to [0, t_max]: Left at day 0 stays at 0, and Right at the end stays
    // at the end.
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
        // A reference into the map slot stores a new action in place; a second entry with the same
        // command id reuses that action.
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
            // A command entry marked for the right end becomes its own menu bar set in the
            // top-right corner, holding the command, the manual and the About box.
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
        bool has_exit = false;
        for (const MenuItem& item : entry.items) {
            if (item.text == nullptr) {
                menu->addSeparator();
            } else {
                menu->addAction(action_for(item.command, item.text));
                // The menu that holds command 106 is the one that receives the file items.
                has_exit = has_exit || item.command == 106;
            }
        }
        // The files: after the menu's own entries, so that those keep their places and keys.
        if (has_exit) build_file_items(menu);
    }
    std::map<int, QList<QKeySequence>> keys;
    for (const Accelerator& a : accelerators) {
        // key_f1 is mapped to Qt's F1 code; every other key is passed on unchanged.
        const int key = a.key == key_f1 ? int(Qt::Key_F1) : a.key;  // Qt's letter keys are ASCII
        // Several accelerators of one command are gathered into one list, since setShortcuts
        // replaces any earlier keys.
        keys[a.command].append(QKeySequence(a.ctrl
                                                ? QKeyCombination(Qt::ControlModifier, Qt::Key(key))
                                                : QKeyCombination(Qt::Key(key))));
    }
    // at() throws when an accelerator names a command that no menu entry created.
    for (const auto& [id, sequences] : keys) actions_.at(id)->setShortcuts(sequences);
    build_view_menu();
}

void MainWindow::build_file_items(QMenu* file) {
    // Each file action is also stored by name, so file_action can find it.
    auto add = [&](const char* name, const char* text, auto slot) {
        QAction* action = file->addAction(QString::fromUtf8(text), this, slot);
        file_actions_[QString::fromLatin1(name)] = action;
    };
    // The file dialogs are Qt's own, the same on every desktop, which the end-to-end test
    // drives by keys.
    const auto options = QFileDialog::DontUseNativeDialog;
#ifdef KIV_WITH_ANALYSIS
    file->addSeparator();
    const QString scenarios = QStringLiteral("Scenarios (*.toml);;All files (*)");
    // The filter string and options are captured by value, because the lambda runs long after this
    // function has returned.
    add("open_scenario", "&Open scenario\u2026", [this, scenarios, options] {
        const QString path = QFileDialog::getOpenFileName(this, QStringLiteral("Open scenario"),
                                                          QString(), scenarios, nullptr, options);
        // A cancelled dialog gives an empty path, and nothing is opened.
        if (!path.isEmpty()) open_scenario(path);
    });
    add("save_scenario", "&Save scenario\u2026", [this, scenarios, options] {
        const QString path = QFileDialog::getSaveFileName(this, QStringLiteral("Save scenario"),
                                                          QStringLiteral("scenario.toml"),
                                                          scenarios, nullptr, options);
        if (!path.isEmpty()) save_scenario(path);
    });
#endif
    file->addSeparator();
    add("export_chart", "Export &chart\u2026", [this, options] {
        // The dialog writes the chosen filter back into `filter`, which picks the ending for a
        // name that has none.
        QString filter = QStringLiteral("PNG image (*.png)");
        const QString path = QFileDialog::getSaveFileName(
            this, QStringLiteral("Export chart"), QStringLiteral("chart.png"),
            QStringLiteral("PNG image (*.png);;SVG drawing (*.svg);;PDF document (*.pdf)"), &filter,
            options);
        if (path.isEmpty()) return;
        // A name without one of the three endings takes the chosen type's.
        QString named = path;
        // Example: "run" with the SVG filter becomes "run.svg"; "run.PNG" is kept as it is.
        if (!picture_format_of(named)) {
            named += filter.contains(QLatin1String("*.svg"))   ? QStringLiteral(".svg")
                     : filter.contains(QLatin1String("*.pdf")) ? QStringLiteral(".pdf")
                                                               : QStringLiteral(".png");
        }
        export_chart(named);
    });
#ifdef KIV_WITH_ANALYSIS
    add("export_table", "Export &table\u2026", [this, options] {
        const QString path = QFileDialog::getSaveFileName(
            this, QStringLiteral("Export table"), QStringLiteral("run.csv"),
            QStringLiteral("CSV table (*.csv);;All files (*)"), nullptr, options);
        if (!path.isEmpty()) export_table(path);
    });
#endif
}

QAction* MainWindow::file_action(const QString& name) const {
    const auto it = file_actions_.find(name);
    return it != file_actions_.end() ? it->second : nullptr;
}

void MainWindow::report_file_failure(const QString& text) {
    // Modal: returns when the box is closed.
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Error"), text, QMessageBox::Ok, this);
    box.exec();
}

namespace {

// Whether the results table holds a complete run (not the title page, not a run cut short).
[[maybe_unused]] bool holds_complete_run(const ModelState& state) {
    const int n = state.params.n_steps;
    // n_steps is range-checked before it indexes the results, since it can be negative or clamped;
    // the last step's row holding data means the run reached its end.
    return static_cast<int>(state.params.intervention_mode) >= 0 && n >= 0 && n <= max_steps &&
           row_has_data(state.results.rows[n]);
}

QString written_failure(const QString& path, const QString& reason) {
    return QStringLiteral("\"%1\" could not be written: %2.").arg(path, reason);
}

}  // namespace

bool MainWindow::export_chart(const QString& path) {
    // The format is checked again here, since callers may pass a name that did not come through
    // the file dialog.
    const std::optional<PictureFormat> format = picture_format_of(path);
    if (!format) {
        report_file_failure(
            QStringLiteral("\"%1\": the name must end in .png, .svg or .pdf.").arg(path));
        return false;
    }
    const std::optional<XyChart> rt = view_->rt_chart();
    // With the R(t) panel the picture is 1200 × 1400, otherwise 1200 × 700.
    const QByteArray bytes =
        picture_bytes(*format, export_size(rt.has_value()), state_, view_->stop_reason(),
                      view_->views(), rt ? &*rt : nullptr);
    // Empty bytes mean the picture could not be encoded; no file is touched.
    if (bytes.isEmpty()) {
        report_file_failure(
            written_failure(path, QStringLiteral("the picture could not be drawn")));
        return false;
    }
    if (const std::optional<QString> reason = write_file_safely(path, bytes)) {
        report_file_failure(written_failure(path, *reason));
        return false;
    }
    return true;
}

#ifdef KIV_WITH_ANALYSIS

bool MainWindow::open_scenario(const QString& path) {
    // The scenario is read into a copy, so a file that fails leaves the current parameters as they
    // were.
    ModelParameters params = state_.params;
    if (auto error = read_window_scenario(path.toStdString(), params)) {
        report_file_failure(QString::fromStdString(*error));
        return false;
    }
    state_.params = params;
    // As after a dialog: the run in the scenario's mode, and the chart.
    const InterventionMode mode = params.intervention_mode;
    // The run is made and the chart redrawn even when the run stops early; the failure is reported
    // first.
    const RunResult result = run(mode);
    if (result != RunResult::Complete) report_run_failure(result);
    invalidate();
    // True once the file has been read, whatever the run's result.
    return true;
}

bool MainWindow::save_scenario(const QString& path) {
    const std::string text = window_scenario_text(state_.params);
    if (const std::optional<QString> reason =
            write_file_safely(path, QByteArray::fromStdString(text))) {
        report_file_failure(written_failure(path, *reason));
        return false;
    }
    return true;
}

bool MainWindow::export_table(const QString& path) {
    // The title page and a run cut short have no table to export.
    if (!holds_complete_run(state_)) {
        report_file_failure(
            QStringLiteral("There is no table to export: make a run first "
                           "(No intervention \u203a Calculate, Ctrl+C)."));
        return false;
    }
    const std::string csv = results_table_csv(state_);
    if (const std::optional<QString> reason =
            write_file_safely(path, QByteArray::fromStdString(csv))) {
        report_file_failure(written_failure(path, *reason));
        return false;
    }
    return true;
}

void MainWindow::refresh_rt() {
    // Without a complete run or its own R(t), the panel's curves are removed.
    if (!holds_complete_run(state_) || true_rt_.empty()) {
        view_->set_rt(std::nullopt);
    } else {
        RtCurves curves;
        curves.true_r = true_rt_;
        // The estimate is computed only while both R(t) options are on.
        if (view_->views().options.rt && view_->views().options.rt_estimate) {
            // A run too short for one window shows its own R(t) alone.
            if (estimate_run_rt(state_, curves)) curves.estimate.clear();
        }
        view_->set_rt(std::move(curves));
    }
    // The view is repainted in both cases, so a removed panel disappears at once.
    view_->update();
}

#else

// Without the analysis part, these file commands do nothing and report false; refresh_rt does
// nothing.
bool MainWindow::open_scenario(const QString&) {
    return false;
}
bool MainWindow::save_scenario(const QString&) {
    return false;
}
bool MainWindow::export_table(const QString&) {
    return false;
}
void MainWindow::refresh_rt() {}

#endif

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
    {"fit_y", "&Fit y to I and the daily infections", &ViewOptions::fit_y},
    {"labelled_grid", "Labelled &grid", &ViewOptions::labelled_grid},
    {"readout", "&Read-out (mouse, arrow keys)", &ViewOptions::readout},
    {"legend_beside", "Legend &beside the plot", &ViewOptions::legend_beside},
    {"projector", "&Projector and handout style", &ViewOptions::projector},
};
constexpr ViewItem previous_runs_item = {"previous_runs", "&Keep previous runs",
                                         &ViewOptions::previous_runs};
[[maybe_unused]] constexpr ViewItem rt_item = {"rt", "R(&t) below the chart", &ViewOptions::rt};
[[maybe_unused]] constexpr ViewItem rt_estimate_item = {
    "rt_estimate", "R(t) &estimate from the daily infections", &ViewOptions::rt_estimate};

// The settings that remember the view options (never the model: every start begins with the
// model's defaults).
QSettings view_settings() {
    // Settings stored under the organisation and application name "KiV".
    return QSettings(QStringLiteral("KiV"), QStringLiteral("KiV"));
}

}  // namespace

void MainWindow::build_view_menu() {
    QMenu* menu = menuBar()->addMenu(QStringLiteral("&View"));
    // The stored settings are read once for every item of the menu.
    const QSettings settings = view_settings();
    auto add = [&](const ViewItem& item) {
        const QString key = QString::fromLatin1(item.key);
        QAction* action = menu->addAction(QString::fromLatin1(item.text));
        action->setCheckable(true);
        // Each option is stored under "view/" and its key; an option never stored starts off.
        const bool on = settings.value(QStringLiteral("view/") + key, false).toBool();
        view_->views().options.*item.option = on;
        // The action is checked before its toggled handler is connected, so loading a setting
        // writes nothing back.
        action->setChecked(on);
        // Every toggle writes its setting at once and updates whether the read-out takes mouse and
        // keys.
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
        // Only the earlier runs are removed; the run on the chart stays.
        view_->views().previous.clear();
        view_->update();
    });
    menu->addSeparator();
    for (const ViewItem& item : view_items) add(item);
#ifdef KIV_WITH_ANALYSIS
    // R(t) under the chart, and its estimate, which makes sense only with it.
    menu->addSeparator();
    add(rt_item);
    add(rt_estimate_item);
    QAction* rt = view_actions_.at(QStringLiteral("rt"));
    QAction* estimate = view_actions_.at(QStringLiteral("rt_estimate"));
    // The estimate's action is usable only while the R(t) option is checked, starting from the
    // stored state.
    estimate->setEnabled(rt->isChecked());
    connect(rt, &QAction::toggled, estimate, &QAction::setEnabled);
    for (QAction* action : {rt, estimate}) {
        // Both toggles recompute the curves, since the estimate is computed only when both options
        // are on.
        connect(action, &QAction::toggled, this, [this] { refresh_rt(); });
    }
#endif
    // Applies the read-out option loaded from the settings to the view's mouse and key input.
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
    // dispatch_command calls back into this window; a dialog that could not be shown sets
    // quit_after_command_, and the window closes once the command returns.
    dispatch_command(state_, id, *this);
    if (quit_after_command_) close();
}

DialogOutcome MainWindow::open_dialog(DialogId dialog) {
    // A dialog whose template cannot be found is reported as Failed without being shown.
    if (find_dialog_template(dialog_template(dialog).name) == nullptr) return DialogOutcome::Failed;
    TemplateDialog window(dialog, state_, view_);
    return window.exec() == QDialog::Accepted ? DialogOutcome::Ok : DialogOutcome::Cancel;
}

void MainWindow::report_dialog_failure() {
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Sysytem error"),
                    QStringLiteral("Unable to display dialog"), QMessageBox::Ok, this);
    box.exec();
    // The window closes after the current command (see command).
    quit_after_command_ = true;
}

RunResult MainWindow::run(InterventionMode mode) {
    // The stop reason of an earlier run is cleared before the new run.
    view_->set_stop_reason({});
#ifdef KIV_WITH_ANALYSIS
    // The run's own R(t) is taken as the run is made, beside the run log.
    RunLogSink log(run_log_);
    analysis::InstantaneousR instantaneous;
    // One pass of the simulation feeds both the run log and the R(t) collector.
    const RunResult result = run_simulation(state_, mode, {&log, &instantaneous});
    // The run's own R(t) is kept only for a complete run, so refresh_rt shows none after a failed
    // one.
    true_rt_ = result == RunResult::Complete ? instantaneous.values() : std::vector<double>{};
    refresh_rt();
#else
    const RunResult result = run_simulation(state_, mode, &run_log_);
#endif
    if (result == RunResult::Complete) {
        // The run on the chart until now becomes an earlier run, when they are kept.
        ChartViews& views = view_->views();
        // The run shown until now joins the earlier runs only when they are kept; otherwise it is
        // dropped when the new snapshot replaces it.
        if (last_run_ && views.options.previous_runs) {
            add_previous_run(views.previous, std::move(*last_run_));
        }
        last_run_ = snapshot_run(state_);
        // A new run clears the read-out day.
        views.readout_day.reset();
    }
    // A write error after a complete run is reported on its own; after a failed run
    // report_run_failure adds it to its text.
    if (result == RunResult::Complete && !run_log_.write_error.empty()) report_write_failure();
    return result;
}

void MainWindow::report_run_failure(RunResult result) {
    const std::string reason =
        result == RunResult::LogNotCreated && !run_log_.error.empty()
            ? run_log_.error
            : run_failure_reason(state_, state_.params.intervention_mode, result);
    // The reason is set before the box opens, so the chart under the box shows it.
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
    const std::optional<XyChart> rt = view_->rt_chart();
    // The printed page gets the same stop reason, views and R(t) chart as the window.
    printing_.print_view(this, state_, view_->stop_reason(), &view_->views(), rt ? &*rt : nullptr);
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
