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
    // The x axis as dates: x = 0 is this day (days since 1970-01-01), x = d the d-th day after.
    std::optional<long> x_date_origin;
    // The legend right of the box in a logical window 3.0 H wide, as the epidemic chart has it
    // with its legend beside the plot: on surfaces of one size the two boxes then line up.
    bool legend_beside = false;
};

// A labelled tick of an axis: its value and its text.
struct AxisTick {
    double value;
    std::string label;
};

// Ticks of round values (1, 2 or 5 times a power of ten) from `low` to `high`, at most about
// `most` of them and at least two where the range allows.
std::vector<AxisTick> number_ticks(double low, double high, int most);
// Ticks of dates for x from `low` to `high` (days after `origin`, days since 1970-01-01): every
// day, second day or Monday, every second Monday, or the first of every 1, 2, 3, 6 or 12
// months, whichever gives at most `most`; labelled YYYY-MM-DD.
std::vector<AxisTick> date_ticks(double low, double high, long origin, int most);

// Draws the chart onto a surface in the frame and style of the epidemic chart: the same
// mapping, font, box and legend panel (or legend beside the box), with grid lines at labelled ticks
// on both axes (dates on the x axis when it has a date origin), the y caption above the axis. Bands
// (with a filled box in the legend) and curves are cut at the box edge.
//
// `panel` of `panels` stacks charts on one surface: each takes its share of the height, the
// first at the top, all at the same scale (a surface twice as tall as wide fits two).
void draw_xy_chart(Canvas& canvas, const XyChart& chart, const SurfaceRect& surface, int panel = 0,
                   int panels = 1);

// Axis ranges that hold every value of the chart's series and bands (x exactly; y from 0, or
// below where values are negative, to 10 % above the largest value).
PlotScale fit_scale(const XyChart& chart);

}  // namespace kiv
