// The main window's commands as plain logic over the model: which dialogs a command opens,
// how it changes the intervention mode, and whether a run and a repaint follow. The window
// layer supplies the effects through CommandHost.
#pragma once

#include <vector>

#include "engine/simulation.h"
#include "model/model_state.h"
#include "ui/dialog_logic.h"

namespace kiv {

// How a modal dialog closed.
enum class DialogOutcome { Ok, Cancel, Failed };

// The effects a command has outside the model.
class CommandHost {
public:
    virtual ~CommandHost() = default;
    // Shows the dialog modally and returns when it has closed; Failed when it could not be shown.
    virtual DialogOutcome open_dialog(DialogId dialog) = 0;
    // Tells the user that a dialog could not be shown, and ends the program once the current
    // command has finished.
    virtual void report_dialog_failure() = 0;
    // Makes a run of the model in the given mode (and its run log).
    virtual RunResult run(InterventionMode mode) = 0;
    // Tells the user that a run could not be made.
    virtual void report_run_failure(RunResult result) = 0;
    // Marks the whole window for repainting.
    virtual void invalidate() = 0;
    virtual void print_view() = 0;
    virtual void printer_setup() = 0;
    virtual void show_help_message() = 0;
    // Closes the main window, which ends the program.
    virtual void close_main_window() = 0;
};

// What a command does: the dialogs it opens in order, and whether a run and a repaint follow.
struct CommandSpec {
    int id;
    std::vector<DialogId> dialogs;
    bool runs;
    bool repaints;
};

// What command `id` does; null for ids that do nothing (109, 113 and every id outside
// 104..114).
const CommandSpec* find_command(int id);

// intervention_mode after command `id`: 108 None, 111 OneTime, 112 Intermittent, 110 None in
// place of the title page and otherwise unchanged; other commands leave it as it is.
InterventionMode mode_after(int id, InterventionMode before);

// Carries out command `id`: its dialogs (whatever button closed them), the mode change, the
// run and the repaint; or printing, the printer set-up, the help message or the end of the
// program. A run that fails is reported, and the window repaints all the same.
void dispatch_command(ModelState& state, int id, CommandHost& host);

}  // namespace kiv
