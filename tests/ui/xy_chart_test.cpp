// The lab's charts: round ticks and date ticks, bands cut to the box (a band reaching far above
// it included), a filled box for a band in the legend, and the reference line with its label.
#include "ui/xy_chart.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "support/recording_canvas.h"
#include "ui/chart_frame.h"

namespace kiv {
namespace {

using testing::Op;
using testing::RecordingCanvas;

// Keeps the ticks' order.
std::vector<std::string> labels(const std::vector<AxisTick>& ticks) {
    std::vector<std::string> out;
    for (const AxisTick& t : ticks) out.push_back(t.label);
    return out;
}

struct NumberTicks {
    double low, high;
    int most;
    std::vector<std::string> expected;
};

TEST(AxisTicks, Are_round_numbers_within_the_range) {
    // The step is chosen so that no more than `most` ticks fall inside [low, high]. For 0 to 4848
    // with 8, steps of 500 would give 10 ticks, so 1000 gives 5. For 7 to 79, ticks start at the
    // first multiple of 10 inside. A step of 0.1 prints one decimal. Equal ends give no ticks.
    const NumberTicks cases[] = {
        {0, 5, 8, {"0", "1", "2", "3", "4", "5"}},
        {0, 4848, 8, {"0", "1000", "2000", "3000", "4000"}},
        {7, 79, 10, {"10", "20", "30", "40", "50", "60", "70"}},
        {0, 0.3, 4, {"0.0", "0.1", "0.2", "0.3"}},  // not 0.30000000000000004
        {-2.5, 2.5, 5, {"-2", "-1", "0", "1", "2"}},
        {1, 1, 5, {}},  // no extent
    };
    for (const NumberTicks& c : cases) {
        EXPECT_EQ(labels(number_ticks(c.low, c.high, c.most)), c.expected)
            << c.low << " " << c.high;
    }
}

struct DateTicks {
    double low, high;
    int most;
    std::vector<std::string> expected;
};

TEST(AxisTicks, Of_dates_are_days_mondays_or_firsts_of_months) {
    // Day 0 = 2026-02-27 (a Friday); 2028 is a leap year.
    const long origin = 20511;
    // The unit grows with the span: each day over 4 days, every second day over 8, Mondays over
    // 30, month starts over 140, and every sixth month start over 800.
    const DateTicks cases[] = {
        {0, 4, 6, {"2026-02-27", "2026-02-28", "2026-03-01", "2026-03-02", "2026-03-03"}},
        {0, 8, 5, {"2026-02-27", "2026-03-01", "2026-03-03", "2026-03-05", "2026-03-07"}},
        {0, 30, 6, {"2026-03-02", "2026-03-09", "2026-03-16", "2026-03-23"}},  // Mondays
        {0, 140, 6, {"2026-03-01", "2026-04-01", "2026-05-01", "2026-06-01", "2026-07-01"}},
        {0, 800, 6, {"2026-07-01", "2027-01-01", "2027-07-01", "2028-01-01"}},  // to 2028-05-07
    };
    for (const DateTicks& c : cases) {
        const std::vector<AxisTick> ticks = date_ticks(c.low, c.high, origin, c.most);
        EXPECT_EQ(labels(ticks), c.expected) << c.high;
        // Each tick lies within [low, high], ends included.
        for (const AxisTick& t : ticks) EXPECT_TRUE(t.value >= c.low && t.value <= c.high);
    }
    // February has 29 days in 2028, 28 in 2027.
    EXPECT_EQ(labels(date_ticks(0, 1, 20877, 5)),
              (std::vector<std::string>{"2027-02-28", "2027-03-01"}));
    EXPECT_EQ(labels(date_ticks(0, 1, 21243, 5)),
              (std::vector<std::string>{"2028-02-29", "2028-03-01"}));
}

TEST(PolygonClip, Keeps_the_part_inside_the_box) {
    // A triangle reaching above the box is cut at its top edge: a quadrilateral.
    const auto cut = clip_polygon_to_box({{10, 10}, {50, 300}, {90, 10}}, 100, 100);
    ASSERT_EQ(cut.size(), 4u);
    for (const auto& [x, y] : cut) {
        EXPECT_TRUE(x >= 0 && x <= 100 && y >= 0 && y <= 100) << x << "," << y;
    }
    // Two of the four points lie on the top edge, y 100, where the triangle's sides cross it.
    EXPECT_EQ(std::count_if(cut.begin(), cut.end(), [](const auto& c) { return c.second == 100; }),
              2);
    // A triangle wholly outside the box leaves fewer than three points.
    EXPECT_LT(clip_polygon_to_box({{200, 200}, {300, 200}, {250, 300}}, 100, 100).size(), 3u);
    // Points on the edges count as inside, so a triangle with vertices on the edges keeps all
    // three.
    EXPECT_EQ(clip_polygon_to_box({{0, 0}, {100, 0}, {100, 100}}, 100, 100).size(), 3u);
}

// The band's second high, 40, lies far above the y range of 0 to 5 that the axis labels show. This
// makes the clipping visible.
XyChart chart_with_a_tall_band() {
    XyChart chart;
    chart.header = {"R(t)"};
    chart.y_caption = "R(t)";
    chart.x_caption = "date";
    chart.x_date_origin = 20511;
    chart.bands.push_back(
        {"95 % interval", 0x00D8D8F8, {1, 2, 3, 4}, {0.5, 0.6, 0.7, 0.8}, {1.5, 40.0, 1.7, 1.8}});
    chart.series.push_back({"estimate", 0x002020C0, {1, 2, 3, 4}, {1, 1.2, 1.1, 1.3}});
    chart.reference_y = 1.0;
    chart.reference_colour = 0x00208020;
    chart.reference_label = "R = 1";
    chart.scale = {1, 4, 0, 5};
    return chart;
}

TEST(XyChart, Cuts_bands_to_the_box_and_shows_a_band_as_a_filled_box) {
    RecordingCanvas canvas;
    const XyChart chart = chart_with_a_tall_band();
    draw_xy_chart(canvas, chart, {0, 0, 1200, 700});
    // Only the band is drawn as a polygon, and every point is clipped into the 2000 by 1000
    // logical box.
    ASSERT_EQ(canvas.polygons.size(), 1u);
    for (const LogicalPoint& p : canvas.polygons[0]) {
        EXPECT_TRUE(p.x >= 0 && p.x <= 2000 && p.y >= 0 && p.y <= 1000) << p.x << "," << p.y;
    }
    // The band's legend entry: a filled box of its colour; the series' a line.
    const auto band_swatch = std::find_if(canvas.calls.begin(), canvas.calls.end(), [](auto& c) {
        return c.op == Op::FillRect && c.colour == 0x00D8D8F8u;
    });
    ASSERT_NE(band_swatch, canvas.calls.end());
    // x grows left to right and y falls, so the swatch is a box with area, not a line.
    EXPECT_LT(band_swatch->x, band_swatch->x1);
    EXPECT_GT(band_swatch->y, band_swatch->y1);
}

TEST(XyChart, Labels_both_axes_with_dates_on_x_and_draws_the_reference_line) {
    RecordingCanvas canvas;
    draw_xy_chart(canvas, chart_with_a_tall_band(), {0, 0, 1200, 700});
    std::vector<std::string> texts;
    for (const auto& t : canvas.texts()) texts.push_back(t.text);
    for (const char* wanted : {"2026-02-28", "2026-03-01", "2026-03-02", "0", "1", "2", "3", "4",
                               "5", "R = 1", "date", "R(t)"}) {
        EXPECT_NE(std::find(texts.begin(), texts.end(), wanted), texts.end()) << wanted;
    }
    // R = 1: dashes across the box at y = 200 in the reference colour.
    int dashes = 0;
    // R = 1 on a y range of 0 to 5 lies at 1000 / 5 = 200 logical units. At least 20 separate
    // pieces at that y make the line dashed.
    for (const auto& s : canvas.segments()) dashes += s.colour == 0x00208020u && s.y0 == 200;
    EXPECT_GE(dashes, 20);
}

}  // namespace
}  // namespace kiv
