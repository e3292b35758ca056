// The chart's optional views in the window: the View menu and its remembered settings, the
// earlier runs, the read-out's mouse and keys, printing with the views, and a picture of every
// view at device pixel ratio 1 and 2 (saved beside the test for a look).
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPainter>
#include <QPrinter>
#include <QSettings>
#include <QTemporaryDir>

#include <filesystem>
#include <memory>

#include "engine/simulation.h"
#include "platform/main_window.h"
#include "platform/print_service.h"
#include "qt_canvas/qt_canvas.h"
#include "support/log_file.h"
#include "ui/chart_painter.h"

namespace kiv {
namespace {

// The settings of these tests in a scratch folder.
struct ScratchSettings {
    QTemporaryDir folder;
    ScratchSettings() {
        // User-scope native settings are sent to the scratch folder. They are cleared on entry and
        // on exit, so options left by an earlier run or another test cannot leak in.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder.path());
        QSettings(QStringLiteral("KiV"), QStringLiteral("KiV")).clear();
    }
    ~ScratchSettings() { QSettings(QStringLiteral("KiV"), QStringLiteral("KiV")).clear(); }
};

struct Views : ::testing::Test {
    // Declared first, the settings redirect exists before the window reads its options and
    // outlives the window's destruction.
    ScratchSettings settings;
    kiv::testing::TempDir dir;
    std::filesystem::path old_dir = std::filesystem::current_path();
    std::unique_ptr<ModelState> state = std::make_unique<ModelState>();
    PrintService printing;
    // The window is built in the constructor body, after the move into the scratch folder and
    // after the settings redirect.
    std::unique_ptr<MainWindow> window;

    Views() {
        std::filesystem::current_path(dir.path());
        init_curve_colours(*state);
        window = std::make_unique<MainWindow>(*state, printing);
    }
    ~Views() override { std::filesystem::current_path(old_dir); }

    // The window's chart at 1200 × 700, away from the window's layout for the grab.
    QImage grab_chart() {
        // takeCentralWidget hands the view to the caller and takes it out of the window's layout,
        // so the resize to 1200 × 700 holds for the grab. setCentralWidget then gives it back to
        // the window.
        QWidget* view = window->takeCentralWidget();
        view->resize(1200, 700);
        // The grab is converted to RGB32 so that it compares equal with the output of painted().
        const QImage image = view->grab().toImage().convertToFormat(QImage::Format_RGB32);
        window->setCentralWidget(view);
        return image;
    }
};

QImage painted(const ModelState& state, const ChartViews& views, int ratio) {
    // The image has 1200 × 700 logical pixels at any ratio, so views painted at ratio 2 fill twice
    // as many device pixels.
    QImage image(1200 * ratio, 700 * ratio, QImage::Format_RGB32);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::white);
    QPainter painter(&image);
    QtCanvas canvas(painter);
    paint_view_with_views(canvas, state, {0, 0, 1200, 700}, {}, views);
    painter.end();
    return image;
}

TEST_F(Views, View_menu_lists_the_options_all_off_at_first) {
    // The View menu is the fifth entry of the main bar.
    QMenu* menu = window->menuBar()->actions().at(4)->menu();
    ASSERT_NE(menu, nullptr);
    QStringList texts;
    for (QAction* a : menu->actions()) {
        texts << (a->isSeparator() ? QStringLiteral("-") : a->text());
        if (a->isCheckable()) EXPECT_FALSE(a->isChecked()) << a->text().toStdString();
    }
    QStringList expected{"&Keep previous runs",
                         "&Clear previous runs",
                         "-",
                         "&Interventions on the chart",
                         "&Log y scale (1 to 100,000)",
                         "&Fit y to I and the daily infections",
                         "Labelled &grid",
                         "&Read-out (mouse, arrow keys)",
                         "Legend &beside the plot",
                         "&Projector and handout style"};
#ifdef KIV_WITH_ANALYSIS
    // The two analysis entries exist only in builds with KIV_WITH_ANALYSIS.
    expected << "-"
             << "R(&t) below the chart"
             << "R(t) &estimate from the daily infections";
#endif
    EXPECT_EQ(texts, expected);
    EXPECT_FALSE(window->chart_view()->views().options.any());
}

TEST_F(Views, Options_are_remembered_but_the_model_starts_at_its_defaults) {
    window->command(108);  // a run, so that the model differs from its defaults
    state->params.R_0 = 3.0;
    // Checking an action changes the chart's views at once, with no run needed.
    window->view_action("log_y")->setChecked(true);
    window->view_action("readout")->setChecked(true);
    EXPECT_TRUE(window->chart_view()->views().options.log_y);

    auto fresh = std::make_unique<ModelState>();
    init_curve_colours(*fresh);
    // A second window reads the view options back from the settings, but its model starts fresh.
    MainWindow second(*fresh, printing);
    const ViewOptions& o = second.chart_view()->views().options;
    EXPECT_TRUE(o.log_y);
    EXPECT_TRUE(o.readout);
    EXPECT_FALSE(o.fit_y);
    EXPECT_EQ(fresh->params.R_0, 2.5);
    EXPECT_EQ(fresh->params.intervention_mode, InterventionMode::TitlePage);

    // Switched off again, the chart is the plain one once more.
    window->view_action("log_y")->setChecked(false);
    window->view_action("readout")->setChecked(false);
    // R_0 is set back to its default so that this run matches the plain run below.
    state->params.R_0 = 2.5;
    window->command(108);
    const QImage with_views_off = grab_chart();
    auto plain = std::make_unique<ModelState>();
    init_curve_colours(*plain);
    plain->params.intervention_mode = InterventionMode::None;
    run_simulation(*plain, InterventionMode::None, nullptr);
    ASSERT_EQ(with_views_off.size(), QSize(1200, 700));
    // With every option off, the grabbed chart equals, pixel for pixel, a default run painted
    // without views.
    EXPECT_EQ(with_views_off, painted(*plain, {}, 1).convertToFormat(QImage::Format_RGB32));
}

TEST_F(Views, Earlier_runs_are_kept_up_to_five_and_cleared_from_the_menu) {
    window->command(108);
    window->command(108);  // nothing kept while the option is off
    EXPECT_TRUE(window->chart_view()->views().previous.empty());
    window->view_action("previous_runs")->setChecked(true);
    // These are seven runs with R_0 from 1.5 to 3.0, and the last of them is the current one. The
    // six before it are kept but capped at the newest five, 1.75 to 2.75. The run made before the
    // option was turned on is not kept.
    for (int i = 0; i < 7; ++i) {
        state->params.R_0 = 1.5 + 0.25 * i;
        window->command(108);
    }
    const auto& previous = window->chart_view()->views().previous;
    ASSERT_EQ(previous.size(), 5u);
    EXPECT_EQ(previous.front().params.R_0, 1.5 + 0.25 * 1);  // the oldest ones dropped
    EXPECT_EQ(previous.back().params.R_0, 1.5 + 0.25 * 5);   // the run before the current one
    // The difference names the changed parameter with the earlier run's value.
    EXPECT_EQ(run_difference(previous.back().params, state->params), "R_0 2.75");
    window->clear_runs_action()->trigger();
    // previous is a reference into the view, so it sees the clearing.
    EXPECT_TRUE(previous.empty());
}

TEST_F(Views, Read_out_follows_the_mouse_and_the_arrow_keys) {
    window->command(108);
    window->view_action("readout")->setChecked(true);
    ChartView* view = window->chart_view();
    // At 1200 × 700 the scale is 0.5, as in the canvas tests.
    view->resize(1200, 700);
    // Device x 100 + 10 t / 2 on the 0.5 scale for days 0..200 over 2000 units.
    QMouseEvent move(QEvent::MouseMove, QPointF(100 + 5 * 60.0, 300), QPointF(100 + 5 * 60.0, 300),
                     Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(view, &move);
    ASSERT_TRUE(view->views().readout_day.has_value());
    EXPECT_DOUBLE_EQ(*view->views().readout_day, 60.0);
    QKeyEvent right(QEvent::KeyPress, Qt::Key_Right, Qt::NoModifier);
    QApplication::sendEvent(view, &right);
    QApplication::sendEvent(view, &right);
    QKeyEvent left(QEvent::KeyPress, Qt::Key_Left, Qt::NoModifier);
    QApplication::sendEvent(view, &left);
    // Two steps right and one step left move the read-out from day 60 to day 61, one day per key.
    EXPECT_DOUBLE_EQ(*view->views().readout_day, 61.0);
    // A new run starts the read-out again at its I peak.
    window->command(108);
    EXPECT_FALSE(view->views().readout_day.has_value());
}

TEST_F(Views, Handout_style_prints_landscape_with_the_date) {
    window->command(108);
    ChartViews views;
    views.options.projector = true;
    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(QStringLiteral("handout.pdf"));
    // The printer is set to portrait first, so the check below shows that the job restores the
    // orientation after its landscape page.
    printer.setPageOrientation(QPageLayout::Portrait);
    // SOURCE_DATE_EPOCH fixes the date that print_date reports; it is unset after the job so later
    // tests use the clock.
    qputenv("SOURCE_DATE_EPOCH", "1800000000");
    EXPECT_EQ(PrintService::print_date(), QStringLiteral("printed 2027-01-15"));
    ASSERT_TRUE(PrintService::print_job(printer, *state, {}, &views));
    qunsetenv("SOURCE_DATE_EPOCH");
    EXPECT_EQ(printer.pageLayout().orientation(), QPageLayout::Portrait);  // restored
    EXPECT_TRUE(QFileInfo(QStringLiteral("handout.pdf")).size() > 0);
}

// One picture per view (and all of them together), for a look: views-NAME-xRATIO.png.
TEST_F(Views, Every_view_is_drawn_at_ratio_1_and_2) {
    // option and also point at the bool options to switch on; also is optional.
    struct Shot {
        const char* name;
        InterventionMode mode;
        bool ViewOptions::*option;
        bool ViewOptions::*also = nullptr;
    };
    const Shot shots[] = {
        {"log_y", InterventionMode::None, &ViewOptions::log_y},
        {"fit_y", InterventionMode::None, &ViewOptions::fit_y},
        {"labelled_grid", InterventionMode::None, &ViewOptions::labelled_grid},
        {"interventions_one_time", InterventionMode::OneTime, &ViewOptions::interventions},
        {"interventions_intermittent", InterventionMode::Intermittent, &ViewOptions::interventions},
        {"previous_runs", InterventionMode::None, &ViewOptions::previous_runs},
        {"readout", InterventionMode::None, &ViewOptions::readout},
        // The peaks in view: the read-out's box keeps clear of them.
        {"readout_fit_y", InterventionMode::None, &ViewOptions::readout, &ViewOptions::fit_y},
        {"legend_beside", InterventionMode::None, &ViewOptions::legend_beside},
        {"projector", InterventionMode::None, &ViewOptions::projector},
        {"all", InterventionMode::OneTime, nullptr},
    };
    for (const Shot& shot : shots) {
        ModelState& s = *state;
        // The state is reset for each shot, so no run or setting carries over to the next picture.
        s = ModelState{};
        init_curve_colours(s);
        ChartViews views;
        if (shot.option != nullptr) {
            views.options.*shot.option = true;
            if (shot.also != nullptr) views.options.*shot.also = true;
        } else {
            // The case with all options sets them by position, so this list follows the field
            // order of ViewOptions.
            views.options = {true, true, false, true, true, true, true, true};
        }
        if (views.options.previous_runs) {
            // Two earlier runs with R_0 1.8 and 3.0 are snapshotted, then R_0 goes back to its
            // default for the current run.
            for (double r0 : {1.8, 3.0}) {
                s.params.R_0 = r0;
                s.params.intervention_mode = shot.mode;
                run_simulation(s, shot.mode, nullptr);
                add_previous_run(views.previous, *snapshot_run(s));
            }
            s.params.R_0 = 2.5;
        }
        s.params.intervention_mode = shot.mode;
        run_simulation(s, shot.mode, nullptr);
        // A fixed read-out day stands in for the mouse.
        if (views.options.readout) views.readout_day = 59.5;
        const QImage plain = painted(s, {}, 1);
        for (int ratio : {1, 2}) {
            const QImage image = painted(s, views, ratio);
            const std::string name =
                "views-" + std::string(shot.name) + "-x" + std::to_string(ratio) + ".png";
            // The pictures go to the folder the test started in, outside the scratch folder.
            image.save(QString::fromStdString((old_dir / name).string()));
            // Only the ratio 1 image is compared, because the plain picture is painted at ratio 1
            // and the ratio 2 image is twice its size.
            if (ratio == 1) EXPECT_NE(image, plain) << shot.name;
        }
    }
}

}  // namespace
}  // namespace kiv
