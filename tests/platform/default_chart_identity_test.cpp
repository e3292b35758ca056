// The default picture, with every view option off, stays pixel for pixel what it was before the
// views existed: the title page and the chart of each kind of run, painted into an image at
// device pixel ratio 1 and 2 and grabbed from the main window's chart, against reference images
// in tests/platform/reference made from the chart code before the views.
//
// KIV_WRITE_REFERENCE=1 writes the references instead of comparing (only ever from a tree whose
// default picture is known to be right).
#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QPainter>
#include <QString>

#include <memory>

#include "engine/simulation.h"
#include "platform/main_window.h"
#include "platform/print_service.h"
#include "qt_canvas/qt_canvas.h"
#include "support/log_file.h"
#include "ui/chart_painter.h"

#ifndef KIV_REFERENCE_DIR
#error "KIV_REFERENCE_DIR names the folder of the reference images"
#endif

namespace kiv {
namespace {

struct Case {
    const char* name;
    InterventionMode mode;
};

const Case cases[] = {{"title", InterventionMode::TitlePage},
                      {"none", InterventionMode::None},
                      {"one_time", InterventionMode::OneTime},
                      {"intermittent", InterventionMode::Intermittent}};

std::unique_ptr<ModelState> state_after(InterventionMode mode) {
    auto state = std::make_unique<ModelState>();
    init_curve_colours(*state);
    if (mode != InterventionMode::TitlePage) {
        state->params.intervention_mode = mode;
        run_simulation(*state, mode, nullptr);
    }
    return state;
}

QImage painted(const ModelState& state, int ratio) {
    QImage image(1200 * ratio, 700 * ratio, QImage::Format_RGB32);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::white);
    QPainter painter(&image);
    QtCanvas canvas(painter);
    paint_view(canvas, state, {0, 0, 1200, 700});
    painter.end();
    return image;
}

// Compares with the reference of that name (or writes it), saving the picture beside the
// test for a look when they differ.
void expect_reference(const QImage& image, const QString& name) {
    const QString path = QStringLiteral(KIV_REFERENCE_DIR "/") + name + QStringLiteral(".png");
    if (qEnvironmentVariableIsSet("KIV_WRITE_REFERENCE")) {
        ASSERT_TRUE(image.save(path)) << path.toStdString();
        return;
    }
    QImage reference(path);
    ASSERT_FALSE(reference.isNull()) << "no reference " << path.toStdString();
    const QImage actual = image.convertToFormat(QImage::Format_RGB32);
    reference = reference.convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(actual.size(), reference.size()) << name.toStdString();
    int differing = 0;
    for (int y = 0; y < actual.height(); ++y) {
        for (int x = 0; x < actual.width(); ++x) {
            differing += actual.pixel(x, y) != reference.pixel(x, y);
        }
    }
    if (differing != 0) actual.save(name + QStringLiteral("_differs.png"));
    EXPECT_EQ(differing, 0) << name.toStdString() << ": pixels that differ from the reference";
}

TEST(DefaultChart, Painted_picture_is_the_reference_at_ratio_1_and_2) {
    for (const Case& c : cases) {
        const auto state = state_after(c.mode);
        for (int ratio : {1, 2}) {
            expect_reference(painted(*state, ratio),
                             QStringLiteral("%1_x%2").arg(QLatin1String(c.name)).arg(ratio));
        }
    }
}

TEST(DefaultChart, Main_window_chart_is_the_reference) {
    kiv::testing::TempDir dir;
    const QString old = QDir::currentPath();
    QDir::setCurrent(QString::fromStdString(dir.path().string()));
    for (const Case& c : cases) {
        const auto state = state_after(c.mode);
        PrintService printing;
        MainWindow window(*state, printing);
        // The view on its own, at the size of the references, away from the window's layout.
        std::unique_ptr<QWidget> view(window.takeCentralWidget());
        view->resize(1200, 700);
        expect_reference(view->grab().toImage(),
                         QStringLiteral("%1_x1").arg(QLatin1String(c.name)));
    }
    QDir::setCurrent(old);
}

}  // namespace
}  // namespace kiv
