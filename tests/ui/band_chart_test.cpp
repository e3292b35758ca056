// Ribbon charts: panels one under another on one scale, light bands under dark ones under the
// medians.
#include "ui/band_chart.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/recording_canvas.h"

namespace kiv {
namespace {

using testing::Op;
using testing::RecordingCanvas;

RibbonSeries ribbon(ColourRef colour, double scale) {
    RibbonSeries s{"s", colour, {0, 1, 2}, {}, {}, {}, {}, {}};
    for (double x : s.x) {
        s.outer_low.push_back(scale * x);
        s.inner_low.push_back(scale * (x + 1));
        s.median.push_back(scale * (x + 2));
        s.inner_high.push_back(scale * (x + 3));
        s.outer_high.push_back(scale * (x + 4));
    }
    return s;
}

TEST(Lighter, Mixes_towards_white) {
    EXPECT_EQ(lighter(0x000000FF, 0.5), 0x008080FFu);
    EXPECT_EQ(lighter(0x00123456, 0.0), 0x00123456u);
    EXPECT_EQ(lighter(0x00123456, 1.0), colour_white);
}

TEST(RibbonChart, Stacks_panels_on_one_scale) {
    RibbonChart chart;
    chart.panels = {{{"first"}, {ribbon(0x000000FF, 1.0)}},
                    {{"second"}, {ribbon(0x00FF0000, 10.0)}}};
    const PlotScale scale = ribbon_scale(chart);
    EXPECT_EQ(scale.xmax, 2.0);
    EXPECT_DOUBLE_EQ(scale.ymax, 60.0 * 1.1);  // the highest outer band of either panel

    RecordingCanvas canvas;
    draw_ribbon_chart(canvas, chart, {0, 0, 1200, 1400});
    // Each panel is mapped onto 1200 × 700 pixels; the second one's origin moves 700 pixels
    // down, which at 0.5 pixels per logical unit (y upwards) is 1400 units up.
    std::vector<std::pair<int, int>> viewports, origins;
    for (const testing::Call& c : canvas.calls) {
        if (c.op == Op::SetViewportExtent) viewports.push_back({c.x, c.y});
        if (c.op == Op::SetWindowOrigin) origins.push_back({c.x, c.y});
    }
    ASSERT_EQ(viewports.size(), 2u);
    for (const auto& v : viewports) EXPECT_EQ(v, std::make_pair(1200, -700));
    const std::vector<std::pair<int, int>> panel_origins = {{-200, 1200}, {-200, 2600}};
    EXPECT_EQ(origins, panel_origins);

    // In each panel: the light band, the dark band, then the median line.
    std::vector<ColourRef> fills;
    for (const testing::Call& c : canvas.calls) {
        if (c.op == Op::FillPolygon) fills.push_back(c.colour);
    }
    const std::vector<ColourRef> expected = {lighter(0x000000FF, 0.82), lighter(0x000000FF, 0.55),
                                             lighter(0x00FF0000, 0.82), lighter(0x00FF0000, 0.55)};
    EXPECT_EQ(std::vector<ColourRef>(fills.begin(),
                                     fills.begin() + std::min<std::size_t>(4, fills.size())),
              expected);
}

}  // namespace
}  // namespace kiv
