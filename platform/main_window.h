// The main window: the chart view, the menu bar and accelerator keys built from the resource
// tables, and the Qt side of every command.
#pragma once

#include <QMainWindow>
#include <QWidget>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/run_log.h"
#include "ui/commands.h"
#include "ui/views.h"

class QAction;
class QMenu;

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
    // The part of the view the epidemic chart is drawn on: all of it, or the upper panel when
    // R(t) is drawn under it.
    SurfaceRect chart_surface() const;

    // Turns the read-out's mouse tracking and arrow keys on or off with its option.
    void update_readout_input();

    // R(t) of the run on the chart, drawn under it while the R(t) option is on; nothing before
    // a complete run.
    void set_rt(std::optional<RtCurves> rt) { rt_ = std::move(rt); }
    const std::optional<RtCurves>& rt() const { return rt_; }
    // The R(t) chart drawn under the chart now, or nothing.
    std::optional<XyChart> rt_chart() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    // With the read-out on: the mouse chooses its day, the arrow keys step a day.
    void mouseMoveEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    ModelState& state_;
    std::string stop_reason_;
    ChartViews views_;
    std::optional<RtCurves> rt_;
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

    // The File menu's entries after e&Xit, by name: "open_scenario", "save_scenario" (with
    // the analysis layer only), "export_chart", "export_table" (analysis only); null for
    // another name or an entry this build leaves out.
    QAction* file_action(const QString& name) const;

    // What those entries do once a file is chosen. Each reports a failure in a message box
    // (the reason in one line) and returns false; a scenario that cannot be opened changes
    // nothing. Opening a scenario sets every dialog's values as if typed and makes its run.
    // Without the analysis layer only export_chart acts; the others return false at once.
    bool open_scenario(const QString& path);
    bool save_scenario(const QString& path);
    // The picture the window shows (the chart with its views, R(t) under it when shown) as
    // PNG, SVG or PDF by the file name's ending.
    bool export_chart(const QString& path);
    // The results table of the run on the chart, as kiv-run --csv writes it.
    bool export_table(const QString& path);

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
    void build_file_items(QMenu* file);
    void build_view_menu();
    void report_write_failure();
    void report_file_failure(const QString& text);
    // Recomputes what the R(t) view needs of the run on the chart (the estimate only when it
    // is asked for), and repaints.
    void refresh_rt();

    ModelState& state_;
    PrintService& printing_;
    RunLog run_log_;  // "temp.dat" in the working directory
    ChartView* view_;
    std::map<int, QAction*> actions_;
    QAction* contents_ = nullptr;
    QAction* about_ = nullptr;
    std::map<QString, QAction*> view_actions_;
    QAction* clear_runs_ = nullptr;
    std::map<QString, QAction*> file_actions_;
    std::vector<double> true_rt_;          // R(t) of the run on the chart, days 1, 2, ...
    std::optional<PreviousRun> last_run_;  // the run on the chart, kept when the next one is made
    bool quit_after_command_ = false;
};

}  // namespace kiv
