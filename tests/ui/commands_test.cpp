// The command table and mode rules, driven through a recording host instead of a window.
#include "ui/commands.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>
#include "support/case_name.h"

namespace kiv {
namespace {

// Records every effect a command asks for, in order.
class RecordingHost : public CommandHost {
public:
    // Each host call appends one string here, so a test checks both which effects happened and
    // their order by comparing the whole vector.
    std::vector<std::string> events;
    // Every dialog gets this same answer; the default Cancel is the case the EffectRow table is
    // written for.
    DialogOutcome outcome = DialogOutcome::Cancel;
    RunResult run_result = RunResult::Complete;

    // The entry is the template's name, so the expected strings read like "dialog Cng_Para0".
    DialogOutcome open_dialog(DialogId dialog) override {
        events.push_back(std::string("dialog ") + dialog_template(dialog).name);
        return outcome;
    }
    void report_dialog_failure() override { events.push_back("dialog failure"); }
    // The mode is logged as its integer value; in the tables below the calculate and
    // main-parameters runs from the title page log 0, one_time logs 1 and intermittent logs 2.
    RunResult run(InterventionMode mode) override {
        events.push_back("run " + std::to_string(static_cast<int>(mode)));
        return run_result;
    }
    // RunResult::NoKernel shows up here as "run failure 2" in the RunFailure test.
    void report_run_failure(RunResult result) override {
        events.push_back("run failure " + std::to_string(static_cast<int>(result)));
    }
    void invalidate() override { events.push_back("invalidate"); }
    void print_view() override { events.push_back("print"); }
    void printer_setup() override { events.push_back("printer setup"); }
    void show_help_message() override { events.push_back("help"); }
    void close_main_window() override { events.push_back("close"); }
};

using Events = std::vector<std::string>;
// One-letter aliases keep each ModeRow's four expected modes on one short line, in the order of
// ModeRow::after.
constexpr InterventionMode T = InterventionMode::TitlePage;
constexpr InterventionMode N = InterventionMode::None;
constexpr InterventionMode O = InterventionMode::OneTime;
constexpr InterventionMode I = InterventionMode::Intermittent;

// One command id with the mode it must leave behind from each of the four starting modes.
struct ModeRow {
    const char* name;
    int id;
    InterventionMode after[4];  // from TitlePage, None, OneTime, Intermittent
};

class ModeTransitions : public ::testing::TestWithParam<ModeRow> {};

TEST_P(ModeTransitions, Follow_the_table_from_every_mode) {
    const InterventionMode before[] = {T, N, O, I};
    // Each starting mode gets a fresh state and host, so a mode set by one pass cannot carry into
    // the next.
    for (int m = 0; m < 4; ++m) {
        auto state = std::make_unique<ModelState>();
        state->params.intervention_mode = before[m];
        RecordingHost host;
        dispatch_command(*state, GetParam().id, host);
        EXPECT_EQ(state->params.intervention_mode, GetParam().after[m])
            << "command " << GetParam().id << " from mode " << static_cast<int>(before[m]);
        // mode_after answers without a host; checking it against the mode dispatch_command left
        // keeps the two from drifting apart.
        EXPECT_EQ(mode_after(GetParam().id, before[m]), GetParam().after[m]);
    }
}

// Calculate always ends in None; main parameters turns only the title page into None and keeps the
// other modes; one_time and intermittent force their own mode; every other id, 109 and 113
// included, leaves the mode alone.
INSTANTIATE_TEST_SUITE_P(AllCommands, ModeTransitions,
                         ::testing::Values(ModeRow{"calculate", 108, {N, N, N, N}},
                                           ModeRow{"main_parameters", 110, {N, N, O, I}},
                                           ModeRow{"one_time", 111, {O, O, O, O}},
                                           ModeRow{"intermittent", 112, {I, I, I, I}},
                                           ModeRow{"print", 104, {T, N, O, I}},
                                           ModeRow{"printer_setup", 105, {T, N, O, I}},
                                           ModeRow{"exit", 106, {T, N, O, I}},
                                           ModeRow{"help", 107, {T, N, O, I}},
                                           ModeRow{"scale", 114, {T, N, O, I}},
                                           ModeRow{"unused_109", 109, {T, N, O, I}},
                                           ModeRow{"unused_113", 113, {T, N, O, I}}),
                         kiv::testing::case_name);

struct EffectRow {
    const char* name;
    int id;
    Events events;  // from the title page, every dialog cancelled
};

class CommandEffects : public ::testing::TestWithParam<EffectRow> {};

// A default ModelState starts on the title page, and the host cancels every dialog and completes
// every run.
TEST_P(CommandEffects, Open_dialogs_in_order_then_run_and_repaint) {
    auto state = std::make_unique<ModelState>();
    RecordingHost host;
    dispatch_command(*state, GetParam().id, host);
    EXPECT_EQ(host.events, GetParam().events);
}

// Cancelling a dialog does not stop a command: the run and the repaint still follow; scale
// repaints without a run, and main parameters opens two dialogs before its run.
INSTANTIATE_TEST_SUITE_P(
    AllCommands, CommandEffects,
    ::testing::Values(EffectRow{"print", 104, {"print"}},
                      EffectRow{"printer_setup", 105, {"printer setup"}},
                      EffectRow{"exit", 106, {"close"}}, EffectRow{"help", 107, {"help"}},
                      EffectRow{"calculate", 108, {"run 0", "invalidate"}},
                      EffectRow{
                          "main_parameters",
                          110,
                          {"dialog Select_distrib", "dialog Cng_Para0", "run 0", "invalidate"}},
                      EffectRow{"one_time", 111, {"dialog Cng_Para1", "run 1", "invalidate"}},
                      EffectRow{"intermittent", 112, {"dialog Cng_Para2", "run 2", "invalidate"}},
                      EffectRow{"scale", 114, {"dialog Cng_Scale", "invalidate"}}),
    kiv::testing::case_name);

TEST(IgnoredCommands, Change_nothing) {
    // The ids cover zero, a negative, numbers beside the table's ids, 109 and 113 inside its
    // range, and the largest 16-bit value; none may touch the host or the mode.
    for (int id : {0, -1, 103, 109, 113, 115, 201, 65535}) {
        auto state = std::make_unique<ModelState>();
        RecordingHost host;
        dispatch_command(*state, id, host);
        EXPECT_TRUE(host.events.empty()) << "id " << id;
        EXPECT_EQ(state->params.intervention_mode, T);
        EXPECT_EQ(find_command(id), nullptr);
    }
}

TEST(MainParameters, After_an_intermittent_run_runs_intermittent_again) {
    auto state = std::make_unique<ModelState>();
    state->params.intervention_mode = I;
    RecordingHost host;
    host.outcome = DialogOutcome::Ok;
    dispatch_command(*state, 110, host);
    EXPECT_EQ(host.events,
              (Events{"dialog Select_distrib", "dialog Cng_Para0", "run 2", "invalidate"}));
}

TEST(DialogFailure, Is_reported_and_the_command_still_completes) {
    auto state = std::make_unique<ModelState>();
    RecordingHost host;
    // Each failure is reported right after the dialog that failed, and the command still goes on
    // to the next dialog, the run and the repaint.
    host.outcome = DialogOutcome::Failed;
    dispatch_command(*state, 110, host);
    EXPECT_EQ(host.events, (Events{"dialog Select_distrib", "dialog failure", "dialog Cng_Para0",
                                   "dialog failure", "run 0", "invalidate"}));
}

TEST(RunFailure, Is_reported_before_the_repaint) {
    auto state = std::make_unique<ModelState>();
    RecordingHost host;
    // The failure report comes between the run and the repaint, and the mode is still switched to
    // None even though the run failed.
    host.run_result = RunResult::NoKernel;
    dispatch_command(*state, 108, host);
    EXPECT_EQ(host.events, (Events{"run 0", "run failure 2", "invalidate"}));
    EXPECT_EQ(state->params.intervention_mode, N);
}

}  // namespace
}  // namespace kiv
