// The command table and the dispatch of a command id.
#include "ui/commands.h"

#include "resources/resources.h"

namespace kiv {

namespace {

using namespace resources;

// Each entry gives the command id, the dialogs it opens in order, whether a run follows and
// whether a repaint follows. Print, printer set-up, exit and help are handled by dispatch_command
// before these flags are looked at, and Scale repaints without a run.
const std::vector<CommandSpec>& command_table() {
    // The function-local static is built on the first call, so the pointers that find_command
    // returns stay valid for the rest of the program.
    static const std::vector<CommandSpec> table = {
        {cmd_print, {}, false, false},
        {cmd_printer_setup, {}, false, false},
        {cmd_exit, {}, false, false},
        {cmd_help, {}, false, false},
        {cmd_calculate, {}, true, true},
        {cmd_main_parameters, {DialogId::SelectDistrib, DialogId::CngPara0}, true, true},
        {cmd_one_time, {DialogId::CngPara1}, true, true},
        {cmd_intermittent, {DialogId::CngPara2}, true, true},
        {cmd_scale, {DialogId::CngScale}, false, true},
    };
    return table;
}

}  // namespace

const CommandSpec* find_command(int id) {
    for (const CommandSpec& spec : command_table()) {
        if (spec.id == id) return &spec;
    }
    return nullptr;
}

InterventionMode mode_after(int id, InterventionMode before) {
    switch (id) {
        case cmd_calculate:
            return InterventionMode::None;
        case cmd_one_time:
            return InterventionMode::OneTime;
        case cmd_intermittent:
            return InterventionMode::Intermittent;
        case cmd_main_parameters:
            // From the title page (a negative mode) the main parameters switch to None, so the
            // chart is shown afterwards; from any chart mode the mode is kept, and the run that
            // follows repeats the same intervention.
            return static_cast<int>(before) < 0 ? InterventionMode::None : before;
        default:
            return before;
    }
}

void dispatch_command(ModelState& state, int id, CommandHost& host) {
    const CommandSpec* spec = find_command(id);
    // An unknown id returns here and touches neither the model nor the host.
    if (spec == nullptr) return;
    switch (id) {
        case cmd_print:
            host.print_view();
            return;
        case cmd_printer_setup:
            host.printer_setup();
            return;
        case cmd_exit:
            host.close_main_window();
            return;
        case cmd_help:
            host.show_help_message();
            return;
        default:
            break;
    }
    // Each dialog opens whatever button closed the one before; a failed dialog is reported, but
    // the later dialogs, the run and the repaint still follow.
    for (DialogId dialog : spec->dialogs) {
        if (host.open_dialog(dialog) == DialogOutcome::Failed) host.report_dialog_failure();
    }
    // The mode changes after the dialogs and before the run, so the run gets the new mode:
    // One-time sets OneTime and then runs in OneTime.
    state.params.intervention_mode = mode_after(id, state.params.intervention_mode);
    if (spec->runs) {
        const RunResult result = host.run(state.params.intervention_mode);
        // The report does not return early: the repaint below still happens.
        if (result != RunResult::Complete) host.report_run_failure(result);
    }
    if (spec->repaints) host.invalidate();
}

}  // namespace kiv
