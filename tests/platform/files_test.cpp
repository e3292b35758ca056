// The window's files: scenarios opened and saved, the chart and the table exported, every file
// written safely; R(t) under the chart; and kiv's command line.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPrinter>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <utility>

#include "platform/exports.h"
#include "platform/main_window.h"
#include "platform/print_service.h"
#include "qt_canvas/qt_canvas.h"
#include "support/file_size_limit.h"
#include "support/log_file.h"
#include "ui/chart_painter.h"

#ifdef KIV_WITH_ANALYSIS
#include "analysis/results_table.h"
#include "analysis/scenario.h"
#endif

namespace kiv {
namespace {

namespace fs = std::filesystem;
using kiv::testing::read_file;

void write_text(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

struct Files : ::testing::Test {
    QTemporaryDir settings_folder;
    kiv::testing::TempDir dir;
    fs::path old_dir = fs::current_path();
    std::unique_ptr<ModelState> state = std::make_unique<ModelState>();
    PrintService printing;
    std::unique_ptr<MainWindow> window;
    QStringList messages;  // the texts of the message boxes shown, each closed with OK

    Files() {
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings_folder.path());
        QSettings(QStringLiteral("KiV"), QStringLiteral("KiV")).clear();
        fs::current_path(dir.path());
        init_curve_colours(*state);
        window = std::make_unique<MainWindow>(*state, printing);
    }
    ~Files() override { fs::current_path(old_dir); }

    // Runs `action` and closes every message box it shows, keeping their texts.
    template <typename Action>
    auto answering(Action action) {
        QTimer timer;
        timer.setInterval(0);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                messages << box->text();
                box->accept();
            }
        });
        timer.start();
        return action();
    }
    QString path(const char* name) const { return QString::fromStdString(dir.file(name)); }
};

TEST_F(Files, File_menu_keeps_its_entries_and_adds_the_files_after_them) {
    QMenu* file = window->menuBar()->actions().at(0)->menu();
    ASSERT_NE(file, nullptr);
    QStringList texts;
    for (QAction* a : file->actions())
        texts << (a->isSeparator() ? QStringLiteral("-") : a->text());
#ifdef KIV_WITH_ANALYSIS
    EXPECT_EQ(texts, (QStringList{"&Print", "p&Rinter setup", "-", "e&Xit", "-",
                                  QStringLiteral("&Open scenario\u2026"),
                                  QStringLiteral("&Save scenario\u2026"), "-",
                                  QStringLiteral("Export &chart\u2026"),
                                  QStringLiteral("Export &table\u2026")}));
#else
    EXPECT_EQ(texts, (QStringList{"&Print", "p&Rinter setup", "-", "e&Xit", "-",
                                  QStringLiteral("Export &chart\u2026")}));
#endif
    // No key of their own: Ctrl+O and Ctrl+S belong to One-time and Scale.
    for (const char* name : {"open_scenario", "save_scenario", "export_chart", "export_table"}) {
        if (QAction* a = window->file_action(QString::fromLatin1(name))) {
            EXPECT_TRUE(a->shortcut().isEmpty()) << name;
            EXPECT_TRUE(file->actions().contains(a)) << name;
        }
    }
}

TEST_F(Files, Chart_exports_are_the_painters_picture_in_each_format) {
    // Before a run: the title page; an ending that names no format is refused.
    EXPECT_TRUE(answering([&] { return window->export_chart(path("title.png")); }));
    EXPECT_FALSE(answering([&] { return window->export_chart(path("chart.gif")); }));
    ASSERT_EQ(messages.size(), 1);
    EXPECT_TRUE(messages[0].contains(QStringLiteral(".png, .svg or .pdf")))
        << messages[0].toStdString();
    EXPECT_FALSE(fs::exists(dir.file("chart.gif")));

    window->command(108);
    for (const char* name : {"chart.png", "chart.svg", "chart.pdf"}) {
        EXPECT_TRUE(window->export_chart(path(name))) << name;
    }
    EXPECT_EQ(read_file(dir.file("chart.png")).substr(1, 3), "PNG");
    EXPECT_NE(read_file(dir.file("chart.svg")).find("<svg"), std::string::npos);
    EXPECT_EQ(read_file(dir.file("chart.pdf")).substr(0, 5), "%PDF-");

    // With every view off, the PNG is kiv-run's picture: paint_view at 1200 × 700.
    QImage expected(1200, 700, QImage::Format_RGB32);
    {
        QPainter painter(&expected);
        painter.fillRect(QRect(0, 0, 1200, 700), Qt::white);
        QtCanvas canvas(painter);
        paint_view(canvas, *state, {0, 0, 1200, 700});
    }
    const QImage exported(path("chart.png"));
    EXPECT_EQ(exported.convertToFormat(QImage::Format_RGB32), expected);
}

// A file that cannot be written whole is reported and the old one stays; the targets kiv-run
// protects are protected here too.
TEST_F(Files, Exports_never_replace_a_link_device_or_fifo_and_keep_the_mode) {
    window->command(108);
    auto export_to = [&](const fs::path& target) {
        messages.clear();
        return answering(
            [&] { return window->export_chart(QString::fromStdString(target.string())); });
    };

    // An existing file keeps its mode.
    write_text(dir.path() / "kept.png", "old");
    ::chmod(dir.file("kept.png").c_str(), 0640);
    ASSERT_TRUE(export_to(dir.path() / "kept.png"));
    struct stat info {};
    ASSERT_EQ(::stat(dir.file("kept.png").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(read_file(dir.file("kept.png")).substr(1, 3), "PNG");

    // A new file gets the usual mode of a new file (0666 less the umask).
    const mode_t mask = ::umask(022);
    ASSERT_TRUE(export_to(dir.path() / "new.png"));
    ::umask(mask);
    ASSERT_EQ(::stat(dir.file("new.png").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);

    // A symbolic link stays a link; its target is replaced.
    write_text(dir.path() / "target.png", "old");
    fs::create_symlink(dir.path() / "target.png", dir.path() / "link.png");
    ASSERT_TRUE(export_to(dir.path() / "link.png"));
    EXPECT_TRUE(fs::is_symlink(dir.path() / "link.png"));
    EXPECT_EQ(read_file(dir.file("target.png")).substr(1, 3), "PNG");

    // A FIFO and a folder are refused, with the reason, and stay what they were.
    ASSERT_EQ(::mkfifo(dir.file("pipe.png").c_str(), 0600), 0);
    EXPECT_FALSE(export_to(dir.path() / "pipe.png"));
    ASSERT_EQ(messages.size(), 1);
    EXPECT_TRUE(messages[0].contains(QStringLiteral("FIFO"))) << messages[0].toStdString();
    EXPECT_TRUE(fs::is_fifo(dir.path() / "pipe.png"));
    fs::create_directory(dir.path() / "folder.png");
    EXPECT_FALSE(export_to(dir.path() / "folder.png"));
    EXPECT_TRUE(fs::is_directory(dir.path() / "folder.png"));
    EXPECT_FALSE(export_to("/dev/null"));

    // A write that fails part way (the disk full) leaves the old file and no temporary.
    write_text(dir.path() / "full.png", "old");
    {
        kiv::testing::FileSizeLimit limit(1000);
        EXPECT_FALSE(export_to(dir.path() / "full.png"));
    }
    ASSERT_EQ(messages.size(), 1);
    EXPECT_TRUE(messages[0].contains(QStringLiteral("could not be written")))
        << messages[0].toStdString();
    EXPECT_EQ(read_file(dir.file("full.png")), "old");
    int entries = 0;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "kept.png" || name == "new.png" || name == "target.png" ||
                    name == "link.png" || name == "pipe.png" || name == "folder.png" ||
                    name == "full.png" || name == "temp.dat")
            << "left behind: " << name;
        ++entries;
    }
    EXPECT_EQ(entries, 8);
}

#ifdef KIV_WITH_ANALYSIS

// Every setting of a scenario, compared one by one.
void expect_same_scenario(const ModelParameters& a, const ModelParameters& b) {
    for (const ParameterInfo* info : analysis::numeric_settings()) {
        if (info->field == nullptr) {
            EXPECT_EQ(t_max(a), t_max(b)) << "T_max";
        } else {
            EXPECT_EQ(parameter_value(a, *info), parameter_value(b, *info)) << info->key;
        }
    }
    EXPECT_EQ(a.distribution, b.distribution);
    EXPECT_EQ(a.intervention_mode, b.intervention_mode);
    for (int k = 0; k < window_count; ++k) {
        EXPECT_EQ(a.windows[k].redct, b.windows[k].redct) << k;
        EXPECT_EQ(a.windows[k].t_srt, b.windows[k].t_srt) << k;
        EXPECT_EQ(a.windows[k].t_stp, b.windows[k].t_stp) << k;
    }
}

TEST_F(Files, Saved_scenario_opens_to_the_same_values_and_run) {
    ModelParameters& p = state->params;
    p.distribution = DistributionKind::Gamma;
    p.R_0 = 3.25;
    p.mean = 5.5;
    p.sd = 2.1;
    p.n_steps = 480;
    p.windows[0] = {0.6, 15.0, 45.5};
    p.windows[1] = {0.3, 50.0, 60.0};
    p.scale = {0.0, 120.0, 0.0, 5000.0};
    p.I_init = 10.0;
    p.S_init = 100000.0 - 10.0;
    p.intervention_mode = InterventionMode::OneTime;
    ASSERT_EQ(run_simulation(*state, InterventionMode::OneTime, nullptr), RunResult::Complete);
    ASSERT_TRUE(window->save_scenario(path("saved.toml")));
    const ModelParameters saved = p;
    // Numbers with a decimal point in every locale (the tests also run under de_DE).
    EXPECT_NE(read_file(dir.file("saved.toml")).find("\nR_0 = 3.25\n"), std::string::npos);

    auto other_state = std::make_unique<ModelState>();
    init_curve_colours(*other_state);
    MainWindow other(*other_state, printing);
    ASSERT_TRUE(answering([&] { return other.open_scenario(path("saved.toml")); }));
    EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
    expect_same_scenario(other_state->params, saved);
    // The run was made in the scenario's mode and logged, as after a dialog.
    EXPECT_EQ(other_state->params.intervention_mode, InterventionMode::OneTime);
    EXPECT_TRUE(row_has_data(other_state->results.rows[480]));
    EXPECT_NE(read_file("temp.dat").find("One-time intervention"), std::string::npos);

    // Saved again, the file is the same text: nothing drifts in a round trip.
    ASSERT_TRUE(other.save_scenario(path("again.toml")));
    EXPECT_EQ(read_file(dir.file("again.toml")), read_file(dir.file("saved.toml")));
}

TEST_F(Files, Opened_scenario_is_normalised_as_typed_values_are) {
    write_text(dir.path() / "typed.toml",
               "R_0 = 2\nT_max = 100.9\nI_init = 90000\nR_init = 20000\nmode = \"intermittent\"\n"
               "[window.1]\nfrom = 20\nto = 20\n");
    ASSERT_TRUE(answering([&] { return window->open_scenario(path("typed.toml")); }))
        << messages.join(QLatin1Char('\n')).toStdString();
    const ModelParameters& p = state->params;
    EXPECT_EQ(p.n_steps, 400);  // whole days, four steps each
    EXPECT_EQ(p.S_init, 0.0);   // I(0) + R(0) above 100,000
    EXPECT_EQ(p.R_init, 10000.0);
    EXPECT_EQ(p.windows[0].t_stp, 19.75);       // the intermittent dialog's adjustment
    EXPECT_EQ(p.mean, ModelParameters{}.mean);  // not named: KiV's starting value
    EXPECT_EQ(p.intervention_mode, InterventionMode::Intermittent);
}

TEST_F(Files, Bad_scenario_is_reported_in_one_line_and_changes_nothing) {
    struct Case {
        const char* name;
        const char* text;
        const char* said;  // a piece of the message
    };
    const Case cases[] = {
        {"not TOML", "R_0 = = 3\n", "bad.toml"},
        {"unknown key", "R_nought = 3\n", "R_nought"},
        {"not a number", "R_0 = \"three\"\n", "R_0"},
        {"a percentage for a fraction", "reduction = 80\n", "reduction"},
        {"inverted axis", "xmin = 50\nxmax = 10\n", "xmin"},
        {"unknown mode", "mode = \"sometimes\"\n", "sometimes"},
    };
    window->command(108);
    state->params.R_0 = 2.75;  // as typed in a dialog since the run
    const std::string log_before = read_file("temp.dat");
    const ModelParameters before = state->params;
    for (const Case& c : cases) {
        write_text(dir.path() / "bad.toml", c.text);
        messages.clear();
        EXPECT_FALSE(answering([&] { return window->open_scenario(path("bad.toml")); })) << c.name;
        ASSERT_EQ(messages.size(), 1) << c.name;
        EXPECT_FALSE(messages[0].contains('\n')) << c.name << ": " << messages[0].toStdString();
        EXPECT_TRUE(messages[0].contains(QString::fromLatin1(c.said)))
            << c.name << ": " << messages[0].toStdString();
        expect_same_scenario(state->params, before);
        EXPECT_EQ(read_file("temp.dat"), log_before) << c.name << ": a run was made";
    }
    messages.clear();
    EXPECT_FALSE(answering([&] { return window->open_scenario(path("missing.toml")); }));
    ASSERT_EQ(messages.size(), 1);
    EXPECT_TRUE(messages[0].contains(QStringLiteral("missing.toml")));
}

TEST_F(Files, Table_export_is_kiv_runs_csv_of_the_run_on_the_chart) {
    EXPECT_FALSE(answering([&] { return window->export_table(path("early.csv")); }));
    ASSERT_EQ(messages.size(), 1);
    EXPECT_TRUE(messages[0].contains(QStringLiteral("make a run first")));
    EXPECT_FALSE(fs::exists(dir.file("early.csv")));

    window->command(108);
    ASSERT_TRUE(window->export_table(path("run.csv")));
    const std::string csv = read_file(dir.file("run.csv"));
    EXPECT_EQ(csv, analysis::results_csv(*state));
    EXPECT_EQ(csv.substr(0, csv.find('\n') + 1), analysis::results_csv_header);
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 1 + 801);
}

// R(t) under the chart: off at first, remembered, the run's own R(t) and the estimate.
TEST_F(Files, Rt_view_draws_the_runs_own_rt_and_the_estimate_under_the_chart) {
    QAction* rt = window->view_action(QStringLiteral("rt"));
    QAction* estimate = window->view_action(QStringLiteral("rt_estimate"));
    ASSERT_NE(rt, nullptr);
    ASSERT_NE(estimate, nullptr);
    EXPECT_FALSE(rt->isChecked());
    EXPECT_FALSE(estimate->isEnabled());  // only with R(t) under the chart

    ChartView* view = window->chart_view();
    window->command(108);
    EXPECT_FALSE(view->rt_chart().has_value());
    rt->setChecked(true);
    EXPECT_TRUE(estimate->isEnabled());
    std::optional<XyChart> chart = view->rt_chart();
    ASSERT_TRUE(chart.has_value());
    ASSERT_EQ(view->rt()->true_r.size(), 200u);  // one per day
    // Day 1: R_0 S/N with nothing removed; at the end of the epidemic R lies below 1.
    EXPECT_NEAR(view->rt()->true_r.front(), 2.5, 0.01);
    EXPECT_LT(view->rt()->true_r.back(), 1.0);
    EXPECT_EQ(chart->reference_y, 1.0);
    EXPECT_EQ(chart->reference_label, "R = 1");
    EXPECT_EQ(chart->scale.xmax, 200.0);  // the days of the chart above
    EXPECT_EQ(chart->scale.ymax, 3.0);
    EXPECT_TRUE(view->rt()->estimate.empty());

    estimate->setChecked(true);
    ASSERT_FALSE(view->rt()->estimate.empty());
    chart = view->rt_chart();
    ASSERT_TRUE(chart.has_value());
    EXPECT_EQ(chart->series.size(), 2u);  // the estimate, the run's own
    EXPECT_EQ(chart->bands.size(), 1u);

    // Remembered like the other views.
    EXPECT_TRUE(QSettings(QStringLiteral("KiV"), QStringLiteral("KiV"))
                    .value(QStringLiteral("view/rt"))
                    .toBool());

    // The picture for a look at ratio 1 and 2, and the export holds both charts.
    for (int ratio : {1, 2}) {
        QImage image(1200 * ratio, 1400 * ratio, QImage::Format_RGB32);
        image.setDevicePixelRatio(ratio);
        image.fill(Qt::white);
        QPainter painter(&image);
        paint_window_picture(painter, QSize(1200, 1400), *state, {}, view->views(), &*chart);
        painter.end();
        const std::string name = "rt-view-x" + std::to_string(ratio) + ".png";
        image.save(QString::fromStdString((old_dir / name).string()));
    }
    ASSERT_TRUE(window->export_chart(path("with-rt.png")));
    EXPECT_EQ(QImage(path("with-rt.png")).size(), QSize(1200, 1400));

    // With the legend beside the box, in both charts, the boxes keep the same columns in the
    // exported picture: the outermost columns dark over most of each panel's box.
    window->view_action(QStringLiteral("legend_beside"))->setChecked(true);
    ASSERT_TRUE(window->export_chart(path("beside.png")));
    fs::copy_file(dir.file("beside.png"), old_dir / "rt-view-legend-beside.png",
                  fs::copy_options::overwrite_existing);
    const QImage beside(path("beside.png"));
    ASSERT_EQ(beside.size(), QSize(1200, 1400));
    auto frame_columns = [&](int top) {
        std::pair<int, int> edges{-1, -1};
        for (int x = 0; x < beside.width(); ++x) {
            int dark = 0;
            for (int y = top; y < top + 700; ++y) dark += qGray(beside.pixel(x, y)) < 160;
            if (dark < 300) continue;
            if (edges.first < 0) edges.first = x;
            edges.second = x;
        }
        return edges;
    };
    const auto chart_box = frame_columns(0), rt_box = frame_columns(700);
    ASSERT_GE(chart_box.first, 0);
    EXPECT_GT(chart_box.second - chart_box.first, 600);
    EXPECT_LE(std::abs(rt_box.first - chart_box.first), 1);
    EXPECT_LE(std::abs(rt_box.second - chart_box.second), 1);
    window->view_action(QStringLiteral("legend_beside"))->setChecked(false);

    // The read-out's mouse reads the day off the chart's panel: at 1200 × 700 each panel is
    // 350 high, the scale 0.25, the box from device x 50 for day 0.
    window->view_action(QStringLiteral("readout"))->setChecked(true);
    view->resize(1200, 700);
    QMouseEvent move(QEvent::MouseMove, QPointF(50 + 2.5 * 60.0, 100),
                     QPointF(50 + 2.5 * 60.0, 100), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(view, &move);
    ASSERT_TRUE(view->views().readout_day.has_value());
    EXPECT_DOUBLE_EQ(*view->views().readout_day, 60.0);
    window->view_action(QStringLiteral("readout"))->setChecked(false);

    // Printed: the chart and R(t) under it on one page.
    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(path("with-rt.pdf"));
    ASSERT_TRUE(PrintService::print_job(printer, *state, {}, &view->views(), &*chart));
    EXPECT_EQ(read_file(dir.file("with-rt.pdf")).substr(0, 5), "%PDF-");
    fs::copy_file(dir.file("with-rt.pdf"), old_dir / "rt-view-printed.pdf",
                  fs::copy_options::overwrite_existing);

    // Off again: the chart alone, as plain as before.
    rt->setChecked(false);
    EXPECT_FALSE(view->rt_chart().has_value());
    ASSERT_TRUE(window->export_chart(path("plain.png")));
    EXPECT_EQ(QImage(path("plain.png")).size(), QSize(1200, 700));
}

#endif  // KIV_WITH_ANALYSIS

// kiv's command line: a mistake is said on standard error with the usage, exit code 2, before
// any window opens (here without a display at all).
TEST(KivCommandLine, Unknown_options_and_extra_files_are_usage_errors) {
    struct Case {
        QStringList arguments;
        int exit_code;
        const char* said;  // a piece of standard error
    };
    const Case cases[] = {
        {{"--bogus"}, 2, "unknown option '--bogus'"},
        {{"-platform", "offscreen"}, 2, "unknown option '-platform'"},
#ifdef KIV_WITH_ANALYSIS
        {{"a.toml", "b.toml"}, 2, "one scenario file at most"},
        {{"a.toml", "--x"}, 2, "unknown option '--x'"},
        {{""}, 2, "name is empty"},
#endif
        {{"--version"}, 0, ""},
        {{"--help"}, 0, ""},
    };
    for (const Case& c : cases) {
        QProcess kiv;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
            environment.remove(QString::fromLatin1(name));
        }
        kiv.setProcessEnvironment(environment);
        kiv.start(QStringLiteral(KIV_PATH), c.arguments);
        ASSERT_TRUE(kiv.waitForFinished(20000)) << c.arguments.join(' ').toStdString();
        const QString err = QString::fromUtf8(kiv.readAllStandardError());
        const QString out = QString::fromUtf8(kiv.readAllStandardOutput());
        EXPECT_EQ(kiv.exitCode(), c.exit_code) << c.arguments.join(' ').toStdString();
        if (c.exit_code == 2) {
            EXPECT_TRUE(err.contains(QString::fromLatin1(c.said))) << err.toStdString();
            EXPECT_TRUE(err.contains(QStringLiteral("Usage: kiv"))) << err.toStdString();
            EXPECT_TRUE(out.isEmpty());
        } else {
            EXPECT_TRUE(err.isEmpty()) << err.toStdString();
        }
    }
}

}  // namespace
}  // namespace kiv
