// Ribbon charts of an ensemble: for each series a light band between the outer quantiles, a
// darker band between the inner ones and the median as a line, in the series' colour; one
// panel per scenario, stacked, on one y scale so that panels compare at a glance.
#pragma once

#include <string>
#include <vector>

#include "ui/canvas.h"
#include "ui/xy_chart.h"

namespace kiv {

struct RibbonSeries {
    std::string label;
    ColourRef colour;
    std::vector<double> x;
    std::vector<double> outer_low, inner_low, median, inner_high, outer_high;
};

struct RibbonPanel {
    std::vector<std::string> header;  // up to three lines above the box
    std::vector<RibbonSeries> series;
};

struct RibbonChart {
    std::string y_caption;
    std::string x_caption;
    std::vector<RibbonPanel> panels;
    std::string note;  // under the last panel
};

// The colour a fraction `amount` (0..1) of the way from `colour` to white.
ColourRef lighter(ColourRef colour, double amount);

// One y scale for every panel: x exactly, y from 0 to 10 % above the highest outer band.
PlotScale ribbon_scale(const RibbonChart& chart);

// Draws the panels one under another, each on a surface of the full width and
// 1 / panels of the height, in the frame and style of the epidemic chart.
void draw_ribbon_chart(Canvas& canvas, const RibbonChart& chart, const SurfaceRect& surface);

}  // namespace kiv
