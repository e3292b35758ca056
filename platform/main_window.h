// The main window: the chart view, the menu bar and accelerator keys built from the resource
// tables, and the Qt side of every command.
#pragma once

#include <QMainWindow>
#include <QWidget>

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "engine/run_log.h"
#include "ui/commands.h"
#include "ui/views.h"

class QAction;

namespace kiv {

class PrintService;

// The client area: paints the title page or the chart in full on every paint.
class ChartView : public QWidget {
    Q_OBJECT

public:
    ChartView(ModelState& state, QWidget* parent);

    // What stopped the last run, for the note under a chart that shows none of its curves;
    // empty after a complete run.
    void set_stop_reason(std::string reason) { stop_reason_ = std::move(reason); }
    const std::string& stop_reason() const { return stop_reason_; }

    // The optional views of the chart; with every option off the chart is the plain one.
    ChartViews& views() { return views_; }
    const ChartViews& views() const { return views_; }
    // Turns the read-out's mouse tracking and arrow keys on or off with its option.
    void update_readout_input();

protected:
    void paintEvent(QPaintEvent* event) override;
    // With the read-out on: the mouse chooses its day, the arrow keys step a day.
    void mouseMoveEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    ModelState& state_;
    std::string stop_reason_;
    ChartViews views_;
};

class MainWindow : public QMainWindow, public CommandHost {
    Q_OBJECT

public:
    MainWindow(ModelState& state, PrintService& printing);

    // Carries out a command id, as a menu choice or its key does.
    void command(int id);

    // The action of a command id; null for ids the menu does not carry.
    QAction* action(int id) const;
    // The View menu's check box of an option, by its settings key ("log_y", ...); null for
    // another key. And the command that forgets the earlier runs.
    QAction* view_action(const QString& key) const;
    QAction* clear_runs_action() const { return clear_runs_; }
    ChartView* chart_view() const { return view_; }

    // The Help menu's entries beside the help message: the manual and the About box.
    QAction* contents_action() const { return contents_; }
    QAction* about_action() const { return about_; }

    // Removes the run log "temp.dat" at the end of the program, when it is still the file
    // this window's last run wrote, unchanged since: another window in the same folder may
    // have written the file since, and keeps it.
    void remove_run_log() { run_log_remove(run_log_); }

    // CommandHost
    DialogOutcome open_dialog(DialogId dialog) override;
    void report_dialog_failure() override;
    RunResult run(InterventionMode mode) override;
    void report_run_failure(RunResult result) override;
    void invalidate() override;
    void print_view() override;
    void printer_setup() override;
    void show_help_message() override;
    void close_main_window() override;

private:
    void build_menu();
    void build_view_menu();
    void report_write_failure();

    ModelState& state_;
    PrintService& printing_;
    RunLog run_log_;  // "temp.dat" in the working directory
    ChartView* view_;
    std::map<int, QAction*> actions_;
    QAction* contents_ = nullptr;
    QAction* about_ = nullptr;
    std::map<QString, QAction*> view_actions_;
    QAction* clear_runs_ = nullptr;
    std::optional<PreviousRun> last_run_;  // the run on the chart, kept when the next one is made
    bool quit_after_command_ = false;
};

}  // namespace kiv
