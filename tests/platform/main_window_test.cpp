// The main window: its menu bar and keys from the resource tables, the commands' Qt side, the
// run-failure message, and printing to a PDF file.
#include "platform/main_window.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPrinter>
#include <QProcess>
#include <QRegularExpression>
#include <QTimer>

#include <sys/resource.h>

#include <QTextBrowser>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>

#include "kiv/version.h"
#include "platform/help_browser.h"
#include "platform/print_service.h"
#include "support/file_size_limit.h"
#include "support/log_file.h"
#include "ui/chart_painter.h"

namespace kiv {
namespace {

using kiv::testing::FileSizeLimit;

struct Window : ::testing::Test {
    kiv::testing::TempDir dir;
    // Member initialisers run before the constructor body, so this holds the folder the test
    // started in, not the scratch folder; the destructor returns there and the PDF test copies its
    // output there.
    std::filesystem::path old_dir = std::filesystem::current_path();
    std::unique_ptr<ModelState> state = std::make_unique<ModelState>();
    PrintService printing;
    // The state and the print service are declared before the window, so they are built before it
    // and destroyed after it.
    MainWindow window{*state, printing};

    Window() {
        // From here on, relative names that commands use, such as "temp.dat", resolve inside the
        // scratch folder, so each test starts without a log.
        std::filesystem::current_path(dir.path());
        init_curve_colours(*state);
    }
    ~Window() override { std::filesystem::current_path(old_dir); }

    // Runs `check` on the next modal message box, then closes it with OK.
    static void on_next_message_box(std::function<void(QMessageBox*)> check) {
        // A zero timeout only queues the lambda. It runs once an event loop spins, which happens
        // inside the modal box's own loop, so this must be called before the command that opens
        // the box. The ASSERT only leaves the lambda, and accept() ends the box's loop so the
        // command returns.
        QTimer::singleShot(0, [check] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            check(box);
            box->accept();
        });
    }
};

// The bar has five entries; Help is not among them because it sits in a separate corner bar.
TEST_F(Window, Menu_bar_has_its_entries_items_and_mnemonics) {
    EXPECT_EQ(window.windowTitle(), QStringLiteral("KiV"));
    const QList<QAction*> bar = window.menuBar()->actions();
    ASSERT_EQ(bar.size(), 5);
    EXPECT_EQ(bar[0]->text(), QStringLiteral("&File"));
    EXPECT_EQ(bar[1]->text(), QStringLiteral("&No intervention"));
    EXPECT_EQ(bar[2]->text(), QStringLiteral("&Intervention"));
    EXPECT_EQ(bar[3]->text(), QStringLiteral("&Scale"));
    EXPECT_EQ(bar[3]->menu(), nullptr);                  // a command on the bar itself
    EXPECT_EQ(bar[4]->text(), QStringLiteral("&View"));  // the chart's optional views

    // Separators become "-" so that the expected lists also pin where each separator falls.
    auto texts = [](QMenu* menu) {
        QStringList out;
        for (QAction* a : menu->actions())
            out << (a->isSeparator() ? QStringLiteral("-") : a->text());
        return out;
    };
    // The menu's own entries first; the files follow them (files_test).
    EXPECT_EQ(texts(bar[0]->menu()).mid(0, 4),
              (QStringList{"&Print", "p&Rinter setup", "-", "e&Xit"}));
    EXPECT_EQ(texts(bar[1]->menu()), (QStringList{"&Calculate", "&Main parameters"}));
    EXPECT_EQ(texts(bar[2]->menu()),
              (QStringList{"&One-time    ", "&Intermittent", "&Main parameters"}));
    // Comparing pointers rather than texts shows that both menus hold one QAction, so its key and
    // its enabled state are shared.
    EXPECT_EQ(bar[1]->menu()->actions()[1], bar[2]->menu()->actions()[2]);  // one command 110

    // Help lives in a second QMenuBar set as the corner widget at the top right, which is why the
    // main bar counts five entries.
    auto* corner = qobject_cast<QMenuBar*>(window.menuBar()->cornerWidget(Qt::TopRightCorner));
    ASSERT_NE(corner, nullptr);
    ASSERT_EQ(corner->actions().size(), 1);
    EXPECT_EQ(corner->actions()[0]->text(), QStringLiteral("&Help"));
    // Help: the help message (F1) first, then the manual and the About box.
    ASSERT_NE(corner->actions()[0]->menu(), nullptr);
    EXPECT_EQ(texts(corner->actions()[0]->menu()),
              (QStringList{"&Help", "-", "&Contents", "&About KiV"}));
    // The first Help item is the same action that command id 107 maps to, so the menu item and F1
    // show one message.
    EXPECT_EQ(corner->actions()[0]->menu()->actions()[0], window.action(107));
}

TEST_F(Window, Help_contents_opens_the_manual_and_about_names_version_and_licence) {
    QString section;
    QString manual;
    // Queued before the trigger, this runs inside the help browser's modal loop. It reads the
    // section and the text, then rejects the browser so that trigger() returns.
    QTimer::singleShot(0, [&] {
        auto* help = qobject_cast<HelpBrowser*>(QApplication::activeModalWidget());
        ASSERT_NE(help, nullptr);
        section = help->section();
        manual = help->browser()->toPlainText();
        help->reject();
    });
    window.contents_action()->trigger();
    EXPECT_EQ(section, QStringLiteral("contents"));
    // Each phrase is checked separately, and the streamed text names any phrase the manual lacks.
    for (const char* text : {"What the chart shows", "Keys", "The table temp.dat",
                             "basic reproduction number", "Ctrl+M", "Scenario files and exports",
                             "Open scenario", "Export table", "R(t) below the chart"}) {
        EXPECT_TRUE(manual.contains(QString::fromLatin1(text))) << text;
    }

    bool shown = false;
    on_next_message_box([&shown](QMessageBox* box) {
        shown = true;
        EXPECT_EQ(box->windowTitle(), QStringLiteral("About KiV"));
        EXPECT_TRUE(box->text().contains(QStringLiteral(KIV_VERSION)));
        EXPECT_TRUE(box->text().contains(QStringLiteral("MIT License")));
    });
    window.about_action()->trigger();
    EXPECT_TRUE(shown);
}

TEST_F(Window, Keys_are_the_accelerator_table) {
    auto keys = [this](int id) { return window.action(id)->shortcuts(); };
    EXPECT_EQ(keys(104), (QList<QKeySequence>{QKeySequence("Ctrl+P")}));
    EXPECT_EQ(keys(105), (QList<QKeySequence>{QKeySequence("Ctrl+R")}));
    EXPECT_EQ(keys(106), (QList<QKeySequence>{QKeySequence("Ctrl+X")}));
    EXPECT_EQ(keys(107), (QList<QKeySequence>{QKeySequence("F1")}));
    // QList equality is ordered, so Ctrl+N must come first and Ctrl+C second.
    EXPECT_EQ(keys(108), (QList<QKeySequence>{QKeySequence("Ctrl+N"), QKeySequence("Ctrl+C")}));
    EXPECT_EQ(keys(110), (QList<QKeySequence>{QKeySequence("Ctrl+M")}));
    EXPECT_EQ(keys(111), (QList<QKeySequence>{QKeySequence("Ctrl+O")}));
    EXPECT_EQ(keys(112), (QList<QKeySequence>{QKeySequence("Ctrl+I")}));
    EXPECT_EQ(keys(114), (QList<QKeySequence>{QKeySequence("Ctrl+S")}));
    // With the window context these keys work anywhere in the active window, not only while a menu
    // has focus.
    for (int id : {104, 108, 110, 114}) {
        EXPECT_EQ(window.action(id)->shortcutContext(), Qt::WindowShortcut);
    }
}

TEST_F(Window, Calculate_runs_writes_the_log_and_shows_the_chart) {
    window.command(108);
    // The Calculate command also sets the model to the no-intervention mode before it runs.
    EXPECT_EQ(state->params.intervention_mode, InterventionMode::None);
    EXPECT_EQ(kiv::testing::crlf_lines(kiv::testing::read_file("temp.dat")).size(), 805u);
}

TEST_F(Window, Failed_run_is_reported_in_an_error_box_and_leaves_no_curves) {
    // A first good run leaves curves and a log, so the checks below show that the failed run takes
    // both away.
    window.command(108);
    state->params.sd = 0.0;  // no Weibull fit
    bool shown = false;
    on_next_message_box([&shown](QMessageBox* box) {
        shown = true;
        EXPECT_EQ(box->icon(), QMessageBox::Critical);
        EXPECT_EQ(box->windowTitle(), QStringLiteral("Error"));
        EXPECT_TRUE(box->text().startsWith(QStringLiteral("Unable to complete the run.")));
        // The error box has the window as its parent rather than standing alone.
        EXPECT_NE(box->parentWidget(), nullptr);
    });
    window.command(108);
    EXPECT_TRUE(shown);
    // Row 400 held data after the first run, so an empty row here means the failed run cleared the
    // results.
    EXPECT_FALSE(row_has_data(state->results.rows[400]));
    EXPECT_FALSE(std::filesystem::exists("temp.dat"));
}

// An intermittent reduction typed as 80, meaning 80 %, that a Cancel leaves in the model: the
// run stops on day 27.25 and the chart keeps none of its curves.
TEST_F(Window, Run_stopped_part_way_is_reported_and_its_chart_draws_no_curves) {
    state->params.reduction = 80;
    QString message;
    // This runs inside the intermittent-intervention dialog. It queues the message-box check
    // before it rejects the dialog, so the check runs in the box that the stopped run opens next.
    QTimer::singleShot(0, [&message] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        on_next_message_box([&message](QMessageBox* box) { message = box->text(); });
        dialog->reject();
    });
    // Command 112 opens the parameter dialog; Cancel keeps the reduction of 80 that is already in
    // the model.
    window.command(112);
    EXPECT_EQ(state->params.intervention_mode, InterventionMode::Intermittent);
    EXPECT_TRUE(message.contains(QStringLiteral("did not converge on day 27.25")))
        << message.toStdString();
    // The chart's stop reason is the same text that run_failure_reason builds for this mode and
    // result.
    EXPECT_EQ(window.chart_view()->stop_reason(),
              run_failure_reason(*state, InterventionMode::Intermittent, RunResult::NotConverged));
    // rfind with a start position of 0 can only match at the start, so comparing it with 0 is a
    // starts-with test; the same idiom is used below.
    EXPECT_EQ(stopped_run_note(*state, window.chart_view()->stop_reason())
                  .rfind("no curves: the new infections did not converge on day 27.25", 0),
              0u);
    // temp.dat keeps the rows before the stop: the last is step 108, day 27.
    const std::vector<std::string> log =
        kiv::testing::crlf_lines(kiv::testing::read_file("temp.dat"));
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().rfind("  108     27.000 ", 0), 0u) << log.back();

    state->params.reduction = 0.8;
    // A complete run afterwards resets the chart's stop reason to the empty string.
    window.command(108);
    EXPECT_EQ(window.chart_view()->stop_reason(), "");
}

TEST_F(Window, Log_that_cannot_be_written_in_full_is_reported_and_removed) {
    QString message;
    on_next_message_box([&message](QMessageBox* box) {
        EXPECT_EQ(box->icon(), QMessageBox::Critical);
        message = box->text();
    });
    {
        // The limit lasts only for this scope, so the run is made under it and later file work in
        // the test is not limited.
        const FileSizeLimit limit(4096);
        window.command(108);
    }
    EXPECT_TRUE(message.contains(QStringLiteral("could not be written to \"temp.dat\": ") +
                                 QString::fromLatin1(std::strerror(EFBIG))))
        << message.toStdString();
    EXPECT_FALSE(std::filesystem::exists("temp.dat"));
    // Only the log fails: the simulation itself completes, and row 800 still holds data.
    EXPECT_TRUE(row_has_data(state->results.rows[800]));  // the chart shows the whole run
    EXPECT_EQ(window.chart_view()->stop_reason(), "");
}

// Two windows started in one folder share "temp.dat": closing one leaves the file the other
// wrote last.
TEST_F(Window, Two_windows_in_one_folder_each_remove_only_their_own_log) {
    auto other_state = std::make_unique<ModelState>();
    init_curve_colours(*other_state);
    // A second window with its own state shares the print service and the current folder, so both
    // write the same "temp.dat".
    MainWindow other(*other_state, printing);
    window.command(108);
    other.command(108);
    // Each window removes the file only if its own run wrote it last. The other window's run came
    // after this one's, so the file stays.
    window.remove_run_log();  // the other window's run replaced this one's file
    ASSERT_TRUE(std::filesystem::exists("temp.dat"));
    EXPECT_EQ(kiv::testing::crlf_lines(kiv::testing::read_file("temp.dat")).size(), 805u);
    other.remove_run_log();
    EXPECT_FALSE(std::filesystem::exists("temp.dat"));

    // And the other way round, after several runs of each.
    other.command(108);
    window.command(108);
    window.command(108);
    // After this sequence it is this window that wrote last, so the other window's remove leaves
    // the file alone.
    other.remove_run_log();
    EXPECT_TRUE(std::filesystem::exists("temp.dat"));
    window.remove_run_log();
    EXPECT_FALSE(std::filesystem::exists("temp.dat"));
}

TEST_F(Window, Help_shows_its_message) {
    bool shown = false;
    on_next_message_box([&shown](QMessageBox* box) {
        shown = true;
        EXPECT_EQ(box->text(), QStringLiteral("Help menu is selected!"));
        EXPECT_EQ(box->windowTitle(), QStringLiteral("Message"));
        EXPECT_EQ(box->icon(), QMessageBox::Information);
    });
    window.command(107);
    EXPECT_TRUE(shown);
}

TEST_F(Window, Ignored_ids_change_nothing) {
    window.command(109);
    window.command(113);
    window.command(300);
    // TitlePage is the mode a new window starts in, so these ids left the model as it was and
    // wrote no log.
    EXPECT_EQ(state->params.intervention_mode, InterventionMode::TitlePage);
    EXPECT_FALSE(std::filesystem::exists("temp.dat"));
}

// pdfinfo's answer for a file: its "Key: value" lines.
QString pdf_info(const QString& path) {
    QProcess process;
    process.start(QStringLiteral("pdfinfo"), {path});
    // If pdfinfo cannot start or takes longer than ten seconds, this returns an empty string,
    // which the caller reads as "not installed".
    if (!process.waitForFinished(10000)) return {};
    return QString::fromUtf8(process.readAllStandardOutput());
}

TEST_F(Window, Prints_the_chart_to_a_pdf_as_one_page_named_KiV) {
    window.command(108);
    QPrinter& printer = printing.printer();
    printer.setOutputFormat(QPrinter::PdfFormat);
    const QString path = QDir::current().filePath(QStringLiteral("chart.pdf"));
    printer.setOutputFileName(path);
    // The print goes through the static job on the service's own printer, here redirected to a PDF
    // file.
    ASSERT_TRUE(PrintService::print_job(printer, *state));
    const QString info = pdf_info(path);
    // The skip comes after the print, so the print itself is still tested on machines without
    // pdfinfo.
    if (info.isEmpty()) GTEST_SKIP() << "pdfinfo (poppler-utils) is not installed";
    // The pattern must end in a newline, so a title such as "KiV2" or a page count of 10 would not
    // match.
    EXPECT_TRUE(info.contains(QRegularExpression("Title:\\s+KiV\\n"))) << info.toStdString();
    EXPECT_TRUE(info.contains(QRegularExpression("Pages:\\s+1\\n"))) << info.toStdString();
    // The PDF is copied into the folder the test started in, outside the scratch folder, for a
    // look at the page.
    std::filesystem::copy_file(path.toStdString(), old_dir / "printed_chart.pdf",
                               std::filesystem::copy_options::overwrite_existing);
}

}  // namespace
}  // namespace kiv
