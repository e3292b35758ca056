// What KiV's charts share: the plot box of plot_width × plot_height logical units (y upwards)
// in a logical window 2.4 H by 1.4 H, its grid and ticks, end labels, a legend panel and curves
// cut at the box edge. The epidemic chart and the lab's charts are drawn with these pieces.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/model_state.h"
#include "ui/canvas.h"

namespace kiv {

// Layout quantities of a chart, all fractions of the plot height H (horizontal ones too).
struct ChartLayout {
    int W;
    int H;
    int tick_length;        // 0.01 H
    int label_offset_a;     // 0.02 H
    int label_offset_b;     // 0.04 H
    int label_offset_c;     // 0.1 H
    int caption_offset;     // 0.16 H
    int legend_line_start;  // 0.5 H
    int legend_line_end;    // 0.4 H
    int header_top;         // 1.2 H
    int right_edge;         // the logical window's right edge, 2.4 H − 0.2 H

    static ChartLayout of(int W, int H);
};

// Formatted lines are cut to this buffer size (with its terminator).
inline constexpr int text_buffer_size = 256;

// Room right of the plot box for a legend beside it, as a fraction of H: the logical window is
// then 3.0 H wide instead of 2.4 H.
inline constexpr double legend_beside_room = 0.6;

// The width of a chart's logical window: 2.4 H, or 3.0 H with the legend beside the box. Charts
// drawn on surfaces of one size with the same width put their boxes in the same place.
inline double chart_extent_x(const ChartLayout& layout, bool legend_beside) {
    return (2.4 + (legend_beside ? legend_beside_room : 0.0)) * layout.H;
}

// Logical units per value unit along an axis of `size` units, or NaN when it has no extent.
double axis_scale(int size, double low, double high);

// Logical units per value unit along both axes of one paint (NaN for an axis without extent),
// and the logical position of a value before rounding.
struct ChartScale {
    double xmin;
    double ymin;
    double x_scale;
    double y_scale;

    static ChartScale of(const PlotScale& range, int W, int H) {
        return {range.xmin, range.ymin, axis_scale(W, range.xmin, range.xmax),
                axis_scale(H, range.ymin, range.ymax)};
    }
    double x(double v) const { return (v - xmin) * x_scale; }
    double y(double v) const { return (v - ymin) * y_scale; }
};

// trunc(value + 0.5) as a 32-bit coordinate, or INT32_MIN (outside every box) when that is not
// a number in range.
std::int32_t to_coordinate(double value);

// Cuts the polygon to the box [0, W] × [0, H] (Sutherland and Hodgman's method): its part
// inside, fewer than three corners when nothing of it is.
std::vector<std::pair<double, double>> clip_polygon_to_box(
    std::vector<std::pair<double, double>> corners, double W, double H);

// Cuts the segment (x0, y0)–(x1, y1) to the box [0, W] × [0, H]; false when no part of it
// lies in the box.
bool clip_to_box(double& x0, double& y0, double& x1, double& y1, double W, double H);

// `text` cut with "..." to at most `width` logical units in the canvas's current font.
std::string fitted(Canvas& canvas, std::string text, int width);

// Text cut to the line buffer, drawn at (x, y).
void draw_text(Canvas& canvas, int x, int y, std::string_view text);
void draw_line(Canvas& canvas, int x0, int y0, int x1, int y1);

// Selects the device's default font and sets the isotropic mapping of a logical window of the
// given extent whose origin lands on the surface's top-left; each value is truncated to an
// integer when it is set.
void set_chart_mapping(Canvas& canvas, const SurfaceRect& surface, double extent_x, double extent_y,
                       double origin_x, double origin_y);

// The mapping of a chart onto `surface` and its font (40 logical units, fixed pitch): selects
// the device's default font, sets the isotropic mapping with the window's top-left at
// (−0.2 H, 1.2 H), creates and selects the chart font. Returns the font and the font that it
// replaced, and the font's cell height.
struct ChartFont {
    FontHandle font;
    FontHandle previous;
    int cell_height;
    int line_height;  // trunc(1.2 cell height)
};
ChartFont begin_chart(Canvas& canvas, const ChartLayout& layout, const SurfaceRect& surface);
// The same with a logical window `extent_x` wide (2.4 H above), wider for a legend beside the box.
ChartFont begin_chart(Canvas& canvas, const ChartLayout& layout, const SurfaceRect& surface,
                      double extent_x);
// A pen for `style`: the plain pen of create_pen when the style is the default one.
PenHandle create_pen_for(Canvas& canvas, ColourRef colour, PenStyle style);
// Restores the font that begin_chart replaced and deletes the chart font.
void end_chart(Canvas& canvas, const ChartFont& font);

// The plot box with the stock pen, from (W, 0) round to (W, 0).
void draw_box(Canvas& canvas, const ChartLayout& layout);
// Nine vertical and four horizontal grid lines, with ticks every hundredth of the width and
// every fiftieth of the height on the box edges.
void draw_grid(Canvas& canvas, const ChartLayout& layout);
// The axis end values: the x ends under the box (the maximum ending within the surface), the
// y ends left of it (ending before the box edge).
void draw_end_labels(Canvas& canvas, const ChartLayout& layout, std::string_view xmin,
                     std::string_view xmax, std::string_view ymin, std::string_view ymax);

struct LegendEntry {
    std::string_view label;
    ColourRef colour;
    PenStyle style = {};  // the sample line's width and dashes
    bool filled = false;  // a filled box instead of the sample line (a band)
};
// The legend, top right inside the box, on an opaque framed panel whose edges lie off the grid
// lines: a sample line (or a filled box) and a label per entry, one line height apart.
void draw_legend(Canvas& canvas, const ChartLayout& layout, const ChartFont& font,
                 std::span<const LegendEntry> entries);

// The legend right of the box, in the room a logical window of chart_extent_x(layout, true)
// leaves there: from the box's top down, a sample line (or a filled box) and a label cut with
// "..." at `right_edge`, one line height apart; no panel, as nothing lies under it.
void draw_legend_beside(Canvas& canvas, const ChartLayout& layout, const ChartFont& font,
                        std::span<const LegendEntry> entries, int right_edge);

// Draws a curve through the points (x(k), y(k)), k = 0..last, given in logical units before
// rounding, as polylines of consecutive points inside the box; a segment with an end outside
// is cut at the box edge, a point that is not finite breaks the curve. `point(k, x, y)` sets
// the k-th point. Returns true when the curve leaves the box somewhere.
template <typename Point>
bool draw_curve(Canvas& canvas, const ChartLayout& layout, int last, Point point,
                std::vector<LogicalPoint>& run) {
    bool leaves = false;
    run.clear();
    auto flush = [&] {
        if (run.size() >= 2) canvas.polyline(run.data(), run.size());
        run.clear();
    };
    auto inside = [&layout](LogicalPoint p) {
        return 0 <= p.x && p.x <= layout.W && 0 <= p.y && p.y <= layout.H;
    };
    double x0 = 0.0, y0 = 0.0;
    point(0, x0, y0);
    for (int k = 1; k <= last; ++k) {
        double x1 = 0.0, y1 = 0.0;
        point(k, x1, y1);
        LogicalPoint a{to_coordinate(x0), to_coordinate(y0)};
        LogicalPoint b{to_coordinate(x1), to_coordinate(y1)};
        bool visible = true;
        if (!inside(a) || !inside(b)) {
            // A segment with an end that is not finite breaks the curve; any other is cut at
            // the box edge, and one that only touches the box draws nothing.
            double cx0 = x0, cy0 = y0, cx1 = x1, cy1 = y1;
            const bool finite =
                std::isfinite(x0) && std::isfinite(y0) && std::isfinite(x1) && std::isfinite(y1);
            leaves = leaves || finite;
            visible = finite && clip_to_box(cx0, cy0, cx1, cy1, layout.W, layout.H);
            if (visible) {
                a = {to_coordinate(cx0), to_coordinate(cy0)};
                b = {to_coordinate(cx1), to_coordinate(cy1)};
                visible = a != b;
            }
        }
        if (!visible) {
            flush();
        } else {
            if (run.empty() || run.back() != a) {
                flush();
                run.push_back(a);
            }
            run.push_back(b);
        }
        x0 = x1;
        y0 = y1;
    }
    flush();
    return leaves;
}

}  // namespace kiv
