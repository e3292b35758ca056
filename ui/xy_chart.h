// A chart of lines, points and bands against a numeric x axis, in the frame and style of the
// epidemic chart: the lab's charts of R(t) and of fitted case counts.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "model/model_state.h"
#include "ui/canvas.h"

namespace kiv {

struct XySeries {
    std::string label;
    ColourRef colour;
    std::vector<double> x;
    std::vector<double> y;  // a value that is not finite breaks the line
    bool points = false;    // small marks instead of a line
};

// The region between two curves, filled; a value that is not finite breaks it into parts.
struct XyBand {
    std::string label;
    ColourRef colour;
    std::vector<double> x;
    std::vector<double> low;
    std::vector<double> high;
};

struct XyChart {
    std::vector<std::string> header;  // up to three lines above the box
    std::string y_caption;            // left of the box, at mid height
    std::string x_caption;            // under the box
    PlotScale scale;
    std::vector<XyBand> bands;     // drawn first
    std::vector<XySeries> series;  // then these, in order
    // A dashed horizontal line in its own colour, labelled at its right end inside the box:
    // R = 1.
    std::optional<double> reference_y;
    ColourRef reference_colour = 0x00000000;
    std::string reference_label;
    std::string note;  // under the chart
};

// Draws the chart onto a surface as the epidemic chart is drawn: the same mapping, font, box,
// grid, end labels and legend panel. Curves are cut at the box edge.
void draw_xy_chart(Canvas& canvas, const XyChart& chart, const SurfaceRect& surface);

// Axis ranges that hold every value of the chart's series and bands (x exactly; y from 0, or
// below where values are negative, to 10 % above the largest value).
PlotScale fit_scale(const XyChart& chart);

}  // namespace kiv
