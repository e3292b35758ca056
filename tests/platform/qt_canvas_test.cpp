// The Qt canvas: isotropic mapping onto real surfaces, fonts, text decoding, and the chart of
// a run rendered into an image.
#include "qt_canvas/qt_canvas.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QPrinter>

#include <cmath>
#include <memory>

#include "engine/simulation.h"
#include "support/log_file.h"
#include "ui/chart_painter.h"

namespace kiv {
namespace {

struct QtChart : ::testing::Test {
    std::unique_ptr<ModelState> state = std::make_unique<ModelState>();

    QtChart() {
        init_curve_colours(*state);
        // The mode is set before the run because paint_view draws the chart or the title page
        // according to it; the legend test switches the mode to get the title page.
        state->params.intervention_mode = InterventionMode::None;
        run_simulation(*state, InterventionMode::None, nullptr);
    }

    QImage render(int width, int height, SurfaceRect surface) {
        QImage image(width, height, QImage::Format_RGB32);
        image.fill(Qt::white);
        QPainter painter(&image);
        QtCanvas canvas(painter);
        paint_view(canvas, *state, surface);
        return image;
    }

    // The mapping a chart paint sets for a surface of the given size.
    static std::pair<QPointF, double> chart_mapping(int width, int height) {
        // The 8×8 image only supplies a painter. The surface size passed to set_chart_mapping
        // decides the mapping of a logical window that is 2400 wide and 1400 high, with its top
        // left at (-200, 1200).
        QImage image(8, 8, QImage::Format_RGB32);
        QPainter painter(&image);
        QtCanvas canvas(painter);
        set_chart_mapping(canvas, {0, 0, width, height}, 2400, 1400, -200, 1200);
        // Points land on pixel centres.
        EXPECT_EQ(canvas.to_device(-200, 1200), QPointF(0.5, 0.5));
        // Equal and opposite scales make the mapping isotropic, with y growing upward.
        EXPECT_DOUBLE_EQ(canvas.scale_x(), -canvas.scale_y());
        // (2200, -200) is the bottom-right corner of the logical window: -200 + 2400 and 1200 -
        // 1400.
        return {canvas.to_device(2200, -200), canvas.scale_x()};
    }
};

bool all_white(const QImage& image, QRect area) {
    // QRect's bottom() and right() are inclusive, so every pixel of the area is tested.
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            if (image.pixel(x, y) != qRgb(255, 255, 255)) return false;
        }
    }
    return true;
}

TEST_F(QtChart, Width_bound_surface_leaves_a_blank_strip_at_the_bottom) {
    // The scale is min(1200/2400, 1000/1400) = 0.5, so the corner falls at 2400 × 0.5 + 0.5 =
    // 1200.5 and 1400 × 0.5 + 0.5 = 700.5. That leaves rows 701 to 999 unused.
    const auto [corner, scale] = chart_mapping(1200, 1000);
    EXPECT_DOUBLE_EQ(scale, 0.5);
    EXPECT_EQ(corner, QPointF(1200.5, 700.5));
    const QImage image = render(1200, 1000, {0, 0, 1200, 1000});
    EXPECT_FALSE(all_white(image, QRect(0, 0, 1200, 700)));
    EXPECT_TRUE(all_white(image, QRect(0, 701, 1200, 299)));
}

TEST_F(QtChart, Height_bound_surface_leaves_a_blank_strip_on_the_right) {
    // Here the width allows a scale of 1.0 but the height only 700/1400 = 0.5, so the smaller
    // scale wins and columns 1201 to 2399 stay blank.
    const auto [corner, scale] = chart_mapping(2400, 700);
    EXPECT_DOUBLE_EQ(scale, 0.5);
    EXPECT_EQ(corner, QPointF(1200.5, 700.5));
    const QImage image = render(2400, 700, {0, 0, 2400, 700});
    EXPECT_TRUE(all_white(image, QRect(1201, 0, 1199, 700)));
}

TEST_F(QtChart, Negative_bottom_draws_the_same_picture) {
    // A surface whose bottom is -700 paints pixel for pixel the same image as one whose bottom is
    // 700.
    EXPECT_EQ(render(1200, 700, {0, 0, 1200, 700}), render(1200, 700, {0, 0, 1200, -700}));
}

TEST_F(QtChart, Plot_box_lies_where_the_mapping_puts_it) {
    const QImage image = render(1200, 700, {0, 0, 1200, 700});
    // Box corners (0, 0) and (2000, 1000) land on device (100, 600) and (1100, 100).
    EXPECT_EQ(image.pixel(100, 400), qRgb(0, 0, 0));
    EXPECT_EQ(image.pixel(1100, 400), qRgb(0, 0, 0));
    EXPECT_EQ(image.pixel(400, 100), qRgb(0, 0, 0));
    EXPECT_EQ(image.pixel(400, 600), qRgb(0, 0, 0));
    EXPECT_TRUE(all_white(image, QRect(150, 333, 3, 3)));  // inside, off grid and ticks
}

TEST_F(QtChart, Curves_appear_where_the_results_table_puts_them) {
    state->params.scale.ymax = 100000.0;  // every curve inside the box
    const QImage image = render(1200, 700, {0, 0, 1200, 700});
    image.save("qt_chart_all_curves.png");
    const ResultRow* rows = state->results.rows;
    const ChartScale scale = chart_scale(state->params);
    // Curve colours in the order S, I, R and B. The green curve is matched by thresholds below
    // rather than by this exact value.
    const QRgb colours[] = {qRgb(0, 0, 255), qRgb(255, 0, 0), qRgb(0, 160, 0), qRgb(0, 0, 0)};
    for (int l = 0; l < 4; ++l) {
        for (int k : {260, 290, 330, 360, 390}) {  // days 65 .. 97.5: apart, off the grid
            // B is compared at ten times its value, which is where the chart puts that curve.
            const double values[] = {rows[k].S, rows[k].I, rows[k].R, 10 * rows[k].B};
            // Steps are quarter days, so step 260 is day 65. Logical x is shifted by the window's
            // left edge of -200 and then halved; y is measured down from the top at 1200 and then
            // halved.
            const double x = (map_x(scale, k * 0.25) + 200) * 0.5;
            const double y = (1200 - map_y(scale, values[l])) * 0.5;
            bool found = false;
            // A 5×5 search around the expected pixel allows for rounding and pen width.
            for (int dy = -2; dy <= 2 && !found; ++dy) {
                for (int dx = -2; dx <= 2 && !found; ++dx) {
                    const QRgb pixel =
                        image.pixel(static_cast<int>(x) + dx, static_cast<int>(y) + dy);
                    found = l == 2 ? qGreen(pixel) > 150 && qRed(pixel) < 80 && qBlue(pixel) < 80
                                   : pixel == colours[l];
                }
            }
            EXPECT_TRUE(found) << "curve " << l << " at step " << k << " near " << x << ", " << y;
        }
    }
}

TEST_F(QtChart, Default_chart_shows_its_legend_colours_and_the_title_page_its_lines) {
    const QImage chart = render(1200, 700, {0, 0, 1200, 700});
    chart.save("qt_chart_default.png");  // for a look at the picture
    // The legend samples, 100 units long at (1500..1600, 952 − 48 l), on the 0.5 scale.
    const QRgb colours[] = {qRgb(0, 0, 255), qRgb(255, 0, 0), qRgb(0, 255, 0), qRgb(0, 0, 0)};
    for (int l = 0; l < 4; ++l) {
        // For l = 0 this gives (1200 - 952) × 0.5 = 124, and for l = 3 it gives (1200 - 808) × 0.5
        // = 196. Column 875 is (1550 + 200) × 0.5, the middle of each sample.
        const int y = static_cast<int>((1200 - (952 - 48 * l)) * 0.5);
        bool found = false;
        for (int dy = -1; dy <= 1 && !found; ++dy) found = chart.pixel(875, y + dy) == colours[l];
        EXPECT_TRUE(found) << "legend sample " << l;
    }
    state->params.intervention_mode = InterventionMode::TitlePage;
    const QImage title = render(1200, 700, {0, 0, 1200, 700});
    title.save("qt_title_page.png");
    EXPECT_FALSE(all_white(title, QRect(0, 0, 1200, 700)));
    EXPECT_NE(title, chart);
}

TEST(QtCanvasFont, Cell_height_matches_the_request_at_screen_and_print_scales) {
    for (int viewport : {1200, 9840}) {  // scale 0.5 on screen, 4.1 on a 1200 dpi page
        QImage image(8, 8, QImage::Format_RGB32);
        QPainter painter(&image);
        QtCanvas canvas(painter);
        set_chart_mapping(canvas, {0, 0, viewport, viewport}, 2400, 1400, -200, 1200);
        canvas.select_font(canvas.create_font({40, font_weight_normal, true, true}));
        // The font is requested at 40 logical units, and its cell height must stay within one unit
        // of that at both scales.
        EXPECT_NEAR(canvas.text_height(), 40, 1) << "viewport " << viewport;
    }
}

TEST(QtCanvasFont, Title_page_text_uses_the_default_font_in_device_units) {
    QImage image(800, 400, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    QtCanvas canvas(painter);
    // No mapping is set here, so the height is in device pixels, and the area checks below are
    // sized by it.
    const int h = canvas.text_height();
    EXPECT_GT(h, 5);
    draw_title_page(canvas);
    painter.end();
    EXPECT_FALSE(all_white(image, QRect(3 * h, 6 * h, 300, h)));
    // The height 6h - 1 covers rows 0 to 6h - 2, so the title text may start on the row just
    // before 6h.
    EXPECT_TRUE(all_white(image, QRect(0, 0, 800, 6 * h - 1)));
}

TEST(QtCanvasPens, Are_one_screen_pixel_at_any_pixel_ratio_and_a_quarter_point_on_paper) {
    QImage plain(8, 8, QImage::Format_RGB32);
    QPainter plain_painter(&plain);
    EXPECT_EQ(QtCanvas(plain_painter).pen_width(), 1.0);

    QImage hidpi(16, 16, QImage::Format_RGB32);
    hidpi.setDevicePixelRatio(2.0);
    QPainter hidpi_painter(&hidpi);
    // At device pixel ratio 2, one screen pixel is two device pixels wide.
    EXPECT_EQ(QtCanvas(hidpi_painter).pen_width(), 2.0);

    kiv::testing::TempDir dir;
    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(QString::fromStdString(dir.file("pens.pdf")));
    QPainter print_painter(&printer);
    const double quarter_point = printer.logicalDpiY() * 0.25 / 72.0;  // 4.17 dots at 1200 dpi
    EXPECT_DOUBLE_EQ(QtCanvas(print_painter).pen_width(), quarter_point);
    // Above four dots, the printed pen is thicker than the four-dot width that 1200 dpi alone
    // would give.
    EXPECT_GT(quarter_point, 4.0);
}

// A long run's polylines, reduced to four points per device pixel column, cover exactly the
// pixels that the full polylines cover.
TEST(QtCanvasPolyline, Reduced_to_a_few_points_per_column_draws_the_same_pixels) {
    auto state = std::make_unique<ModelState>();
    init_curve_colours(*state);
    state->params.n_steps = max_steps;
    state->params.distribution = DistributionKind::Exponential;
    state->params.mean = 27.86;
    state->params.intervention_mode = InterventionMode::Intermittent;
    state->params.on_threshold = 200;  // many switches: curves full of wiggles
    ASSERT_EQ(run_simulation(*state, InterventionMode::Intermittent, nullptr), RunResult::Complete);
    // The scale is set after the run and fixes the view that both images are painted in.
    state->params.scale = {0.0, 10000.0, 0.0, 2000.0};

    for (const double ratio : {1.0, 2.0}) {
        QImage reduced(1200, 700, QImage::Format_RGB32);
        QImage full(1200, 700, QImage::Format_RGB32);
        for (QImage* image : {&reduced, &full}) {
            image->setDevicePixelRatio(ratio);
            image->fill(Qt::white);
            QPainter painter(image);
            QtCanvas canvas(painter);
            // Only the first image reduces its polylines, and the two images must then match
            // exactly.
            canvas.set_column_reduction(image == &reduced);
            // The logical surface is the device size divided by the ratio, so at both ratios the
            // picture fills 1200 × 700 device pixels.
            paint_view(canvas, *state,
                       {0, 0, static_cast<int>(1200 / ratio), static_cast<int>(700 / ratio)});
        }
        EXPECT_TRUE(reduced == full) << "pixel ratio " << ratio;
    }
}

TEST(TextDecoding, Shift_jis_multiplication_sign_shows_as_times) {
    EXPECT_EQ(decode_text("Daily infected \x81\x7e"
                          "10"),
              QString::fromUtf8("Daily infected \u00d710"));
    // Plain ASCII text comes through unchanged.
    EXPECT_EQ(decode_text("  /100K"), QStringLiteral("  /100K"));
}

}  // namespace
}  // namespace kiv
