// Drawing of the title page and the chart onto a Canvas.
#include "ui/chart_painter.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "engine/run_log.h"
#include "model/numbers.h"

namespace kiv {

namespace {

constexpr std::int32_t outside = std::numeric_limits<std::int32_t>::min();

// trunc(value + 0.5) as a 32-bit coordinate, or `outside` when that is not a number in range.
std::int32_t to_coordinate(double value) {
    const double rounded = value + 0.5;
    // The bounds are exactly representable; NaN fails both comparisons.
    if (!(rounded > -2147483649.0 && rounded < 2147483648.0)) return outside;
    return static_cast<std::int32_t>(rounded);
}

// Logical units per value unit, or NaN when the axis has no extent.
double axis_scale(int size, double low, double high) {
    const double range = high - low;
    return range != 0.0 ? size / range : std::numeric_limits<double>::quiet_NaN();
}

// Cuts the segment (x0, y0)–(x1, y1) to the box [0, W] × [0, H] (Liang and Barsky's method);
// false when no part of it lies in the box.
bool clip_to_box(double& x0, double& y0, double& x1, double& y1, double W, double H) {
    const double dx = x1 - x0;
    const double dy = y1 - y0;
    double enter = 0.0;
    double leave = 1.0;
    // The part of the segment with p t ≤ q.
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
    if (!keep(-dx, x0) || !keep(dx, W - x0) || !keep(-dy, y0) || !keep(dy, H - y0)) return false;
    const double from_x = x0, from_y = y0;
    if (enter > 0.0) {
        x0 = from_x + enter * dx;
        y0 = from_y + enter * dy;
    }
    if (leave < 1.0) {
        x1 = from_x + leave * dx;
        y1 = from_y + leave * dy;
    }
    x0 = std::clamp(x0, 0.0, W);
    x1 = std::clamp(x1, 0.0, W);
    y0 = std::clamp(y0, 0.0, H);
    y1 = std::clamp(y1, 0.0, H);
    return true;
}

// `text` cut with "..." to at most `width` logical units in the current font.
std::string fitted(Canvas& canvas, std::string text, int width) {
    if (canvas.text_width(text) <= width) return text;
    while (!text.empty() && canvas.text_width(text + "...") > width) text.pop_back();
    return text + "...";
}

// A coordinate moved off the grid lines every `step` units (a frame never lies on one).
int off_grid(int v, int step) {
    return step > 0 && v % step == 0 ? v - 1 : v;
}

// A line cut to the text buffer, drawn at (x, y).
void draw_text(Canvas& canvas, int x, int y, std::string_view text) {
    canvas.text_out(x, y, text.substr(0, std::min<std::size_t>(text.size(), text_buffer_size - 1)));
}

void line(Canvas& canvas, int x0, int y0, int x1, int y1) {
    canvas.move_to(x0, y0);
    canvas.line_to(x1, y1);
}

// The header lines above the plot box, from y = top downwards, each cut to `width`.
void draw_header(Canvas& canvas, const ModelState& state, int top, int line_height, int width) {
    int y = top;
    for (std::string text :
         header_lines(state, state.params.intervention_mode, HeaderStyle::Chart)) {
        if (text.size() > text_buffer_size - 1) text.resize(text_buffer_size - 1);
        if (!text.empty()) canvas.text_out(0, y, fitted(canvas, text, width));
        y -= line_height;
    }
}

}  // namespace

void init_curve_colours(ModelState& state) {
    std::copy(std::begin(default_curve_colours), std::end(default_curve_colours),
              state.derived.curve_colours);
}

void paint_view(Canvas& canvas, const ModelState& state, const SurfaceRect& surface) {
    if (static_cast<int>(state.params.intervention_mode) < 0) {
        draw_title_page(canvas);
    } else {
        draw_chart(canvas, state, surface);
    }
}

void draw_title_page(Canvas& canvas) {
    const int h = canvas.text_height();
    canvas.text_out(3 * h, 6 * h, title_line_1);
    canvas.text_out(3 * h, 9 * h, title_line_2);
    canvas.text_out(3 * h, 12 * h, title_line_3);
}

void set_chart_mapping(Canvas& canvas, const SurfaceRect& surface, double extent_x, double extent_y,
                       double origin_x, double origin_y) {
    canvas.select_device_default_font();
    canvas.set_isotropic_mapping();
    canvas.set_window_extent(static_cast<int>(extent_x), static_cast<int>(extent_y));
    canvas.set_viewport_extent(surface.right - surface.left,
                               -std::abs(surface.bottom - surface.top));
    canvas.set_window_origin(static_cast<int>(origin_x), static_cast<int>(origin_y));
}

ChartScale chart_scale(const ModelParameters& p) {
    return {p.scale.xmin, p.scale.ymin, axis_scale(p.plot_width, p.scale.xmin, p.scale.xmax),
            axis_scale(p.plot_height, p.scale.ymin, p.scale.ymax)};
}

std::int32_t map_x(const ChartScale& scale, double t) {
    return to_coordinate((t - scale.xmin) * scale.x_scale);
}

std::int32_t map_y(const ChartScale& scale, double v) {
    return to_coordinate((v - scale.ymin) * scale.y_scale);
}

void draw_chart(Canvas& canvas, const ModelState& state, const SurfaceRect& surface) {
    const ModelParameters& p = state.params;
    const int W = p.plot_width;
    const int H = p.plot_height;
    const ColourRef* colours = state.derived.curve_colours;
    const int n_curves = std::clamp(p.n_curves, 0, max_curves);
    const int n_steps = std::clamp(p.n_steps, 0, max_steps);

    // 1. Scales, for this paint only.
    const ChartScale scale = chart_scale(p);

    // 2. Layout, all as fractions of the plot height.
    const int tick_length = static_cast<int>(0.01 * H);
    const int label_offset_a = static_cast<int>(0.02 * H);
    const int label_offset_b = static_cast<int>(0.04 * H);
    const int label_offset_c = static_cast<int>(0.1 * H);
    const int caption_offset = static_cast<int>(0.16 * H);
    const int legend_line_start = static_cast<int>(0.5 * H);
    const int legend_line_end = static_cast<int>(0.4 * H);
    const int header_top = static_cast<int>(1.2 * H);
    const int right_edge = static_cast<int>(2.4 * H) - static_cast<int>(0.2 * H);  // of the window

    // 3. Mapping: the logical window 2.4 H by 1.4 H, its top-left at (−0.2 H, 1.2 H).
    set_chart_mapping(canvas, surface, 2.4 * H, 1.4 * H, 0 - 0.2 * H, H + 0.2 * H);

    // 4. Chart font.
    const FontHandle font =
        canvas.create_font({40, font_weight_normal, /*fixed_pitch=*/true, /*modern=*/true});
    const FontHandle previous_font = canvas.select_font(font);
    const int cell_height = canvas.text_height();
    const int line_height = static_cast<int>(1.2 * cell_height);

    // 5. Header lines.
    draw_header(canvas, state, header_top, line_height, right_edge);

    // 6. Plot box.
    canvas.move_to(W, 0);
    canvas.line_to(0, 0);
    canvas.line_to(0, H);
    canvas.line_to(W, H);
    canvas.line_to(W, 0);

    // 7. Zero line, when zero lies strictly inside the y range.
    if (p.scale.ymin * p.scale.ymax < 0.0) {
        const int y0 = map_y(scale, 0.0);
        line(canvas, W, y0, 0, y0);
        canvas.text_out(-label_offset_b, y0, "0");
    }
    // 8. Vertical grid every tenth, ticks every hundredth of the width.
    for (int i = 1; i <= 99; ++i) {
        const int x = static_cast<int>(static_cast<std::int64_t>(i) * W / 100) + 0;
        if (i % 10 == 0) {
            line(canvas, x, 0, x, H);
        } else {
            line(canvas, x, 0, x, tick_length);
            line(canvas, x, H, x, H - tick_length);
        }
    }
    // 9. Horizontal grid every fifth, ticks every fiftieth of the height.
    for (int j = 1; j <= 49; ++j) {
        const int y = static_cast<int>(static_cast<std::int64_t>(j) * H / 50);
        if (j % 10 == 0) {
            line(canvas, 0, y, W, y);
        } else {
            line(canvas, 0, y, tick_length, y);
            line(canvas, W, y, W - tick_length, y);
        }
    }

    // 10. Axis end values. A y value begins at −label offset c, or further left where it would
    // reach the box edge; the x maximum ends within the surface.
    const int gap = label_offset_a / 4;
    auto y_label = [&](int y, double value) {
        const std::string text = format("%.0f", {value});
        const int x = std::min(-label_offset_c, -gap - canvas.text_width(text));
        draw_text(canvas, x, y, text);
    };
    draw_text(canvas, 0, -label_offset_a, format("%.0f", {p.scale.xmin}));
    const std::string xmax_text = format("%.0f", {p.scale.xmax});
    draw_text(canvas, std::min(W, right_edge - gap - canvas.text_width(xmax_text)), -label_offset_a,
              xmax_text);
    y_label(0, p.scale.ymin);
    y_label(H, p.scale.ymax);

    // 11. Axis captions.
    canvas.text_out(-caption_offset, (H + 0) / 2, "persons");
    canvas.text_out(-caption_offset, (H + 0) / 2 - label_offset_b, "  /100K");
    canvas.text_out((0 + W) / 2 - label_offset_c, -label_offset_a, "days");

    // 12. Curves, one pen and one polyline per run of points inside the box. A segment with
    // an end outside is cut at the box edge; NaN rows (no data) break the curve.
    const double box_w = W;
    const double box_h = H;
    auto inside = [W, H](std::int32_t x, std::int32_t y) {
        return 0 <= x && x <= W && 0 <= y && y <= H;
    };
    bool leaves = false;
    std::vector<LogicalPoint> run;
    run.reserve(static_cast<std::size_t>(n_steps) + 1);
    auto flush = [&] {
        if (run.size() >= 2) canvas.polyline(run.data(), run.size());
        run.clear();
    };
    const ResultRow* rows = state.results.rows;
    for (int l = 0; l < n_curves; ++l) {
        const PenHandle pen = canvas.create_pen(colours[l]);
        const PenHandle previous_pen = canvas.select_pen(pen);
        auto value = [rows, l](int k) {
            const ResultRow& r = rows[k];
            return l == 0 ? r.S : l == 1 ? r.I : l == 2 ? r.R : r.B * 10;
        };
        for (int k = 1; k <= n_steps; ++k) {
            const double ta = (k - 1) * p.dt;
            const double tb = k * p.dt;
            const double va = value(k - 1);
            const double vb = value(k);
            LogicalPoint a{map_x(scale, ta), map_y(scale, va)};
            LogicalPoint b{map_x(scale, tb), map_y(scale, vb)};
            if (!inside(a.x, a.y) || !inside(b.x, b.y)) {
                double x0 = (ta - scale.xmin) * scale.x_scale;
                double y0 = (va - scale.ymin) * scale.y_scale;
                double x1 = (tb - scale.xmin) * scale.x_scale;
                double y1 = (vb - scale.ymin) * scale.y_scale;
                if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) ||
                    !std::isfinite(y1)) {
                    flush();
                    continue;
                }
                leaves = true;
                if (!clip_to_box(x0, y0, x1, y1, box_w, box_h)) {
                    flush();
                    continue;
                }
                a = {to_coordinate(x0), to_coordinate(y0)};
                b = {to_coordinate(x1), to_coordinate(y1)};
                if (a == b) {  // it only touches the box
                    flush();
                    continue;
                }
            }
            if (run.empty() || run.back() != a) {
                flush();
                run.push_back(a);
            }
            run.push_back(b);
        }
        flush();
        canvas.select_pen(previous_pen);
        canvas.delete_pen(pen);
    }

    // 13. Legend, top right inside the box, over the curves on an opaque framed panel whose
    // edges lie off the grid lines.
    if (n_curves > 0) {
        int label_width = 0;
        for (int l = 0; l < n_curves; ++l) {
            label_width = std::max(label_width, canvas.text_width(p.curve_labels[l]));
        }
        const int top_y = H - line_height / 2;
        const int margin = label_offset_a / 2;
        const int left = off_grid(W - legend_line_start - margin, W / 10);
        const int right = off_grid(
            std::min(right_edge, W - legend_line_end + label_offset_a + label_width + margin),
            W / 10);
        const int top = off_grid(std::min(H - margin, top_y + margin), H / 5);
        const int bottom =
            off_grid(top_y - (n_curves - 1) * line_height - cell_height - margin, H / 5);
        canvas.fill_rect(left, top, right, bottom, colour_white);
        canvas.move_to(left, top);
        canvas.line_to(right, top);
        canvas.line_to(right, bottom);
        canvas.line_to(left, bottom);
        canvas.line_to(left, top);
    }
    int y = H - line_height / 2;
    for (int l = 0; l < n_curves; ++l) {
        const PenHandle pen = canvas.create_pen(colours[l]);
        const PenHandle previous_pen = canvas.select_pen(pen);
        line(canvas, W - legend_line_start, y - line_height / 2, W - legend_line_end,
             y - line_height / 2);
        canvas.text_out(W - legend_line_end + label_offset_a, y, p.curve_labels[l]);
        canvas.select_pen(previous_pen);
        canvas.delete_pen(pen);
        y -= line_height;
    }

    // What keeps curves from view, under the chart.
    const char* note = nullptr;
    if (p.n_steps < 1) {
        note = "no curve: T_max is below one day (Main parameters, Ctrl+M)";
    } else if (!std::isfinite(scale.x_scale)) {
        note = "no curve: xmin equals xmax (Scale, Ctrl+S)";
    } else if (!std::isfinite(scale.y_scale)) {
        note = "no curve: ymin equals ymax (Scale, Ctrl+S)";
    } else if (leaves) {
        note = curves_leave_note;
    }
    if (note != nullptr) canvas.text_out(0, -label_offset_c, note);

    // 14. Restore the font of the mapping step and delete the chart font.
    canvas.select_font(previous_font);
    canvas.delete_font(font);
}

}  // namespace kiv
