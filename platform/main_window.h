// The main window: the chart view, the menu bar and accelerator keys built from the resource
// tables, and the Qt side of every command.
#pragma once

#include <QMainWindow>
#include <QWidget>

#include <map>

#include "engine/run_log.h"
#include "ui/commands.h"

class QAction;

namespace kiv {

class PrintService;

// The client area: paints the title page or the chart in full on every paint.
class ChartView : public QWidget {
    Q_OBJECT

public:
    ChartView(ModelState& state, QWidget* parent);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ModelState& state_;
};

class MainWindow : public QMainWindow, public CommandHost {
    Q_OBJECT

public:
    MainWindow(ModelState& state, PrintService& printing);

    // Carries out a command id, as a menu choice or its key does.
    void command(int id);

    // The action of a command id; null for ids the menu does not carry.
    QAction* action(int id) const;
    ChartView* chart_view() const { return view_; }

    // Removes the run log "temp.dat" at the end of the program, when it is still the file the
    // runs wrote.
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

    ModelState& state_;
    PrintService& printing_;
    RunLog run_log_;  // "temp.dat" in the working directory
    ChartView* view_;
    std::map<int, QAction*> actions_;
    bool quit_after_command_ = false;
};

}  // namespace kiv
