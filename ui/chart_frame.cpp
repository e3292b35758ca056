// The pieces KiV's charts share: mapping and font, box, grid, end labels, legend, clipping.
#include "ui/chart_frame.h"

#include <algorithm>
#include <limits>

namespace kiv {

namespace {

// A coordinate moved off the grid lines every `step` units (a frame never lies on one).
int off_grid(int v, int step) {
    // Used by the legend panel with steps W / 10 and H / 5: with step 200, an edge at 1000 becomes
    // 999 while 830 stays; a step of 0 or less leaves every value as it is.
    return step > 0 && v % step == 0 ? v - 1 : v;
}

}  // namespace

// Each field is the truncated fraction of H that its comment in ChartLayout gives; W is passed
// through unscaled. With H = 1000: tick 10, offsets 20, 40 and 100, caption 160, legend 500 and
// 400, header 1200, right edge 2400 − 200 = 2200.
ChartLayout ChartLayout::of(int W, int H) {
    return {W,
            H,
            static_cast<int>(0.01 * H),
            static_cast<int>(0.02 * H),
            static_cast<int>(0.04 * H),
            static_cast<int>(0.1 * H),
            static_cast<int>(0.16 * H),
            static_cast<int>(0.5 * H),
            static_cast<int>(0.4 * H),
            static_cast<int>(1.2 * H),
            static_cast<int>(2.4 * H) - static_cast<int>(0.2 * H)};
}

// With size 1000 and the range 0 to 200 the result is 5 logical units per value unit; equal ends
// give NaN, which chart_note reports and to_coordinate turns into INT32_MIN.
double axis_scale(int size, double low, double high) {
    const double range = high - low;
    return range != 0.0 ? size / range : std::numeric_limits<double>::quiet_NaN();
}

std::int32_t to_coordinate(double value) {
    const double rounded = value + 0.5;
    // The bounds are exactly representable; NaN fails both comparisons.
    if (!(rounded > -2147483649.0 && rounded < 2147483648.0)) {
        // Infinities, NaN and values whose rounded form would not fit in 32 bits all end here; a
        // box starts at 0, so this coordinate lies outside every box. In range, 2.5 gives 3 and
        // 2.4 gives 2.
        return std::numeric_limits<std::int32_t>::min();
    }
    return static_cast<std::int32_t>(rounded);
}

std::vector<std::pair<double, double>> clip_polygon_to_box(
    std::vector<std::pair<double, double>> corners, double W, double H) {
    // Each edge of the box in turn: a corner is kept when inside, and an edge that crosses
    // the box's edge gains the crossing point.
    using Corner = std::pair<double, double>;
    struct Edge {
        int axis;      // 0: x, 1: y
        double limit;  // the edge's coordinate
        bool below;    // inside lies at or below the limit
    };
    // Left, right, bottom and top in turn; the limits are inclusive, so a corner on the box edge
    // counts as inside.
    const Edge edges[] = {{0, 0.0, false}, {0, W, true}, {1, 0.0, false}, {1, H, true}};
    for (const Edge& e : edges) {
        if (corners.empty()) break;
        auto value = [&](const Corner& c) { return e.axis == 0 ? c.first : c.second; };
        auto inside = [&](const Corner& c) {
            return e.below ? value(c) <= e.limit : value(c) >= e.limit;
        };
        auto crossing = [&](const Corner& a, const Corner& b) {
            // Only called with one corner inside and one outside, so the two values differ and the
            // division is defined; t is the fraction of the way from a to b where the limit is
            // met.
            const double t = (e.limit - value(a)) / (value(b) - value(a));
            Corner c{a.first + t * (b.first - a.first), a.second + t * (b.second - a.second)};
            (e.axis == 0 ? c.first : c.second) = e.limit;
            return c;
        };
        std::vector<Corner> kept;
        for (std::size_t i = 0; i < corners.size(); ++i) {
            const Corner& current = corners[i];
            // The first corner's predecessor is the last one, which closes the polygon. Example
            // against x ≥ 0 with corners (−1, 0), (1, 0), (1, 2): the first step leaves the box
            // from (1, 2) and keeps only the crossing (0, 1); the second enters and keeps (0, 0)
            // then (1, 0); the third keeps (1, 2).
            const Corner& previous = corners[(i + corners.size() - 1) % corners.size()];
            if (inside(current)) {
                // Entering the box puts the crossing before the corner; leaving it adds only the
                // crossing, and an edge with both ends outside adds nothing.
                if (!inside(previous)) kept.push_back(crossing(previous, current));
                kept.push_back(current);
            } else if (inside(previous)) {
                kept.push_back(crossing(previous, current));
            }
        }
        corners = std::move(kept);
    }
    return corners;
}

bool clip_to_box(double& x0, double& y0, double& x1, double& y1, double W, double H) {
    // Liang and Barsky's method: the part of the segment with p t ≤ q for every edge.
    const double dx = x1 - x0;
    const double dy = y1 - y0;
    // enter and leave bound the kept part as fractions t of the way from start to end; each side
    // can only raise enter or lower leave.
    double enter = 0.0;
    double leave = 1.0;
    auto keep = [&](double p, double q) {
        if (p == 0.0) return q >= 0.0;
        const double r = q / p;
        if (p < 0.0) {
            if (r > leave) return false;
            enter = std::max(enter, r);
        } else {
            if (r < enter) return false;
            leave = std::min(leave, r);
        }
        return true;
    };
    // The sides as p t ≤ q: x ≥ 0 is −dx t ≤ x0, x ≤ W is dx t ≤ W − x0, and likewise for y.
    // Example: (−5, 5)–(5, 5) in a 10 by 10 box gives r = 0.5 on the left side, so enter = 0.5 and
    // the start moves to (0, 5).
    if (!keep(-dx, x0) || !keep(dx, W - x0) || !keep(-dy, y0) || !keep(dy, H - y0)) return false;
    // The original start is saved because x0 and y0 are overwritten before the end is computed
    // from them.
    const double from_x = x0, from_y = y0;
    if (enter > 0.0) {
        x0 = from_x + enter * dx;
        y0 = from_y + enter * dy;
    }
    if (leave < 1.0) {
        x1 = from_x + leave * dx;
        y1 = from_y + leave * dy;
    }
    // The clamps take up rounding in enter and leave. A segment that only touches the box still
    // returns true, with both ends at the same point.
    x0 = std::clamp(x0, 0.0, W);
    x1 = std::clamp(x1, 0.0, W);
    y0 = std::clamp(y0, 0.0, H);
    y1 = std::clamp(y1, 0.0, H);
    return true;
}

std::string fitted(Canvas& canvas, std::string text, int width) {
    // Text that fits is returned whole; otherwise one byte is removed at a time until the text
    // plus "..." fits, measuring each try, down to "..." alone.
    if (canvas.text_width(text) <= width) return text;
    while (!text.empty() && canvas.text_width(text + "...") > width) text.pop_back();
    return text + "...";
}

void draw_text(Canvas& canvas, int x, int y, std::string_view text) {
    // At most text_buffer_size − 1 = 255 bytes reach the canvas; shorter text passes whole.
    canvas.text_out(x, y, text.substr(0, std::min<std::size_t>(text.size(), text_buffer_size - 1)));
}

void draw_line(Canvas& canvas, int x0, int y0, int x1, int y1) {
    canvas.move_to(x0, y0);
    canvas.line_to(x1, y1);
}

void set_chart_mapping(Canvas& canvas, const SurfaceRect& surface, double extent_x, double extent_y,
                       double origin_x, double origin_y) {
    canvas.select_device_default_font();
    canvas.set_isotropic_mapping();
    // The window extent must come before the viewport extent, since the isotropic scale is chosen
    // when the viewport extent is set.
    canvas.set_window_extent(static_cast<int>(extent_x), static_cast<int>(extent_y));
    canvas.set_viewport_extent(surface.right - surface.left,
                               -std::abs(surface.bottom - surface.top));
    canvas.set_window_origin(static_cast<int>(origin_x), static_cast<int>(origin_y));
}

ChartFont begin_chart(Canvas& canvas, const ChartLayout& layout, const SurfaceRect& surface) {
    // The logical window 2.4 H by 1.4 H, its top-left at (−0.2 H, 1.2 H).
    return begin_chart(canvas, layout, surface, 2.4 * layout.H);
}

PenHandle create_pen_for(Canvas& canvas, ColourRef colour, PenStyle style) {
    return style == PenStyle{} ? canvas.create_pen(colour)
                               : canvas.create_styled_pen(colour, style);
}

ChartFont begin_chart(Canvas& canvas, const ChartLayout& layout, const SurfaceRect& surface,
                      double extent_x) {
    const double H = layout.H;
    // The window runs from y = 1.2 H down to −0.2 H and from x = −0.2 H to extent_x − 0.2 H: with
    // H = 1000 the origin is (−200, 1200).
    set_chart_mapping(canvas, surface, extent_x, 1.4 * H, 0 - 0.2 * H, H + 0.2 * H);
    ChartFont f{};
    f.font = canvas.create_font({40, font_weight_normal, /*fixed_pitch=*/true, /*modern=*/true});
    f.previous = canvas.select_font(f.font);
    f.cell_height = canvas.text_height();
    f.line_height = static_cast<int>(1.2 * f.cell_height);
    return f;
}

void end_chart(Canvas& canvas, const ChartFont& font) {
    // The previous font is selected back first, because delete_font only deletes a font that is
    // not selected.
    canvas.select_font(font.previous);
    canvas.delete_font(font.font);
}

void draw_box(Canvas& canvas, const ChartLayout& layout) {
    const int W = layout.W, H = layout.H;
    canvas.move_to(W, 0);
    canvas.line_to(0, 0);
    canvas.line_to(0, H);
    canvas.line_to(W, H);
    canvas.line_to(W, 0);
}

void draw_grid(Canvas& canvas, const ChartLayout& layout) {
    const int W = layout.W, H = layout.H, tick = layout.tick_length;
    for (int i = 1; i <= 99; ++i) {
        // The product is taken in 64 bits so i × W cannot overflow int; with W = 1000 each tenth
        // (100, 200, ...) gets a full line, the others a tick at the bottom and top edges.
        const int x = static_cast<int>(static_cast<std::int64_t>(i) * W / 100) + 0;
        if (i % 10 == 0) {
            draw_line(canvas, x, 0, x, H);
        } else {
            draw_line(canvas, x, 0, x, tick);
            draw_line(canvas, x, H, x, H - tick);
        }
    }
    for (int j = 1; j <= 49; ++j) {
        const int y = static_cast<int>(static_cast<std::int64_t>(j) * H / 50);
        if (j % 10 == 0) {
            draw_line(canvas, 0, y, W, y);
        } else {
            draw_line(canvas, 0, y, tick, y);
            draw_line(canvas, W, y, W - tick, y);
        }
    }
}

void draw_end_labels(Canvas& canvas, const ChartLayout& layout, std::string_view xmin,
                     std::string_view xmax, std::string_view ymin, std::string_view ymax) {
    // Example with H = 1000: a = 20, gap = 5, c = 100. A y label 60 wide starts at min(−100, −65)
    // = −100; one 120 wide starts at −125, ending 5 units left of the box.
    const int gap = layout.label_offset_a / 4;
    auto y_label = [&](int y, std::string_view text) {
        draw_text(canvas, std::min(-layout.label_offset_c, -gap - canvas.text_width(text)), y,
                  text);
    };
    draw_text(canvas, 0, -layout.label_offset_a, xmin);
    draw_text(canvas, std::min(layout.W, layout.right_edge - gap - canvas.text_width(xmax)),
              -layout.label_offset_a, xmax);
    y_label(0, ymin);
    y_label(layout.H, ymax);
}

void draw_legend(Canvas& canvas, const ChartLayout& layout, const ChartFont& font,
                 std::span<const LegendEntry> entries) {
    const int W = layout.W, H = layout.H;
    const int line_height = font.line_height;
    if (!entries.empty()) {
        int label_width = 0;
        for (const LegendEntry& e : entries) {
            label_width = std::max(label_width, canvas.text_width(e.label));
        }
        const int count = static_cast<int>(entries.size());
        const int top_y = H - line_height / 2;
        const int margin = layout.label_offset_a / 2;
        const int left = off_grid(W - layout.legend_line_start - margin, W / 10);
        const int right =
            off_grid(std::min(layout.right_edge, W - layout.legend_line_end +
                                                     layout.label_offset_a + label_width + margin),
                     W / 10);
        // Example: H = 1000, margin 10, line height 48, cell 40, three entries: top_y 976, top
        // min(990, 986) = 986, bottom 976 − 96 − 40 − 10 = 830.
        const int top = off_grid(std::min(H - margin, top_y + margin), H / 5);
        const int bottom =
            off_grid(top_y - (count - 1) * line_height - font.cell_height - margin, H / 5);
        canvas.fill_rect(left, top, right, bottom, colour_white);
        canvas.move_to(left, top);
        canvas.line_to(right, top);
        canvas.line_to(right, bottom);
        canvas.line_to(left, bottom);
        canvas.line_to(left, top);
    }
    int y = H - line_height / 2;
    for (const LegendEntry& e : entries) {
        const PenHandle pen = create_pen_for(canvas, e.colour, e.style);
        const PenHandle previous_pen = canvas.select_pen(pen);
        if (e.filled) {
            const int half = std::max(font.cell_height / 3, 1);
            canvas.fill_rect(W - layout.legend_line_start, y - line_height / 2 + half,
                             W - layout.legend_line_end, y - line_height / 2 - half, e.colour);
        } else {
            draw_line(canvas, W - layout.legend_line_start, y - line_height / 2,
                      W - layout.legend_line_end, y - line_height / 2);
        }
        canvas.text_out(W - layout.legend_line_end + layout.label_offset_a, y, e.label);
        // The previous pen is restored before the delete because delete_pen only deletes a pen
        // that is not selected.
        canvas.select_pen(previous_pen);
        canvas.delete_pen(pen);
        y -= line_height;
    }
}

void draw_legend_beside(Canvas& canvas, const ChartLayout& layout, const ChartFont& font,
                        std::span<const LegendEntry> entries, int right_edge) {
    const int a = layout.label_offset_a;
    const int lh = font.line_height;
    const int left = layout.W + a * 2;
    const int sample = layout.legend_line_start - layout.legend_line_end;
    int y = layout.H - lh / 2;
    for (const LegendEntry& e : entries) {
        const PenHandle pen = create_pen_for(canvas, e.colour, e.style);
        const PenHandle previous_pen = canvas.select_pen(pen);
        if (e.filled) {
            const int half = std::max(font.cell_height / 3, 1);
            canvas.fill_rect(left, y - lh / 2 + half, left + sample, y - lh / 2 - half, e.colour);
        } else {
            draw_line(canvas, left, y - lh / 2, left + sample, y - lh / 2);
        }
        canvas.select_pen(previous_pen);
        canvas.delete_pen(pen);
        canvas.text_out(left + sample + a, y,
                        fitted(canvas, std::string(e.label), right_edge - left - sample - a));
        y -= lh;
    }
}

}  // namespace kiv
