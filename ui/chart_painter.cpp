// Drawing of the title page and the chart onto a Canvas.
#include "ui/chart_painter.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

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

// A line cut to the text buffer, drawn at (x, y).
void draw_text(Canvas& canvas, int x, int y, std::string_view text) {
    canvas.text_out(x, y, text.substr(0, std::min<std::size_t>(text.size(), text_buffer_size - 1)));
}

void line(Canvas& canvas, int x0, int y0, int x1, int y1) {
    canvas.move_to(x0, y0);
    canvas.line_to(x1, y1);
}

// The header lines above the plot box, from y = top downwards.
void draw_header(Canvas& canvas, const ModelState& state, int top, int line_height) {
    int y = top;
    for (const std::string& text :
         header_lines(state, state.params.intervention_mode, HeaderStyle::Chart)) {
        if (!text.empty()) draw_text(canvas, 0, y, text);
        y -= line_height;
    }
}

}  // namespace

void init_curve_colours(ModelState& state) {
    std::copy(std::begin(default_curve_colours), std::end(default_curve_colours),
              state.derived.curve_colours);
}

void paint_view(Canvas& canvas, ModelState& state, const SurfaceRect& surface) {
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

std::int32_t map_x(const ModelState& state, double t) {
    return to_coordinate((t - state.params.scale.xmin) * state.derived.x_scale);
}

std::int32_t map_y(const ModelState& state, double v) {
    return to_coordinate((v - state.params.scale.ymin) * state.derived.y_scale);
}

void draw_chart(Canvas& canvas, ModelState& state, const SurfaceRect& surface) {
    const ModelParameters& p = state.params;
    const int W = p.plot_width;
    const int H = p.plot_height;
    const ColourRef* colours = state.derived.curve_colours;
    const int n_curves = std::clamp(p.n_curves, 0, max_curves);
    const int n_steps = std::clamp(p.n_steps, 0, max_steps);

    // 1. Scales.
    state.derived.y_scale = axis_scale(H, p.scale.ymin, p.scale.ymax);
    state.derived.x_scale = axis_scale(W, p.scale.xmin, p.scale.xmax);

    // 2. Layout, all as fractions of the plot height.
    const int tick_length = static_cast<int>(0.01 * H);
    const int label_offset_a = static_cast<int>(0.02 * H);
    const int label_offset_b = static_cast<int>(0.04 * H);
    const int label_offset_c = static_cast<int>(0.1 * H);
    const int caption_offset = static_cast<int>(0.16 * H);
    const int legend_line_start = static_cast<int>(0.5 * H);
    const int legend_line_end = static_cast<int>(0.4 * H);
    const int header_top = static_cast<int>(1.2 * H);

    // 3. Mapping: the logical window 2.4 H by 1.4 H, its top-left at (−0.2 H, 1.2 H).
    set_chart_mapping(canvas, surface, 2.4 * H, 1.4 * H, 0 - 0.2 * H, H + 0.2 * H);

    // 4. Chart font.
    const FontHandle font =
        canvas.create_font({40, font_weight_normal, /*fixed_pitch=*/true, /*modern=*/true});
    const FontHandle previous_font = canvas.select_font(font);
    const int line_height = static_cast<int>(1.2 * canvas.text_height());

    // 5. Header lines.
    draw_header(canvas, state, header_top, line_height);

    // 6. Plot box.
    canvas.move_to(W, 0);
    canvas.line_to(0, 0);
    canvas.line_to(0, H);
    canvas.line_to(W, H);
    canvas.line_to(W, 0);

    // 7. Zero line, when zero lies strictly inside the y range.
    if (p.scale.ymin * p.scale.ymax < 0.0) {
        const int y0 = map_y(state, 0.0);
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

    // 10. Axis end values.
    draw_text(canvas, 0, -label_offset_a, format("%.0f", {p.scale.xmin}));
    draw_text(canvas, W, -label_offset_a, format("%.0f", {p.scale.xmax}));
    draw_text(canvas, -label_offset_c, 0, format("%.0f", {p.scale.ymin}));
    draw_text(canvas, -label_offset_c, H, format("%.0f", {p.scale.ymax}));

    // 11. Axis captions.
    canvas.text_out(-caption_offset, (H + 0) / 2, "persons");
    canvas.text_out(-caption_offset, (H + 0) / 2 - label_offset_b, "  /100K");
    canvas.text_out((0 + W) / 2 - label_offset_c, -label_offset_a, "days");

    // 12. Legend, top right inside the box.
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

    // 13. Curves, step by step; each segment only when both ends lie inside the box.
    auto inside = [W, H](std::int32_t x, std::int32_t y) {
        return 0 <= x && x <= W && 0 <= y && y <= H;
    };
    const ResultRow* rows = state.results.rows;
    for (int k = 1; k <= n_steps; ++k) {
        const std::int32_t xa = map_x(state, (k - 1) * p.dt);
        const std::int32_t xb = map_x(state, k * p.dt);
        const double from[max_curves] = {rows[k - 1].S, rows[k - 1].I, rows[k - 1].R,
                                         rows[k - 1].B * 10};
        const double to[max_curves] = {rows[k].S, rows[k].I, rows[k].R, rows[k].B * 10};
        for (int l = 0; l < n_curves; ++l) {
            const std::int32_t ya = map_y(state, from[l]);
            const std::int32_t yb = map_y(state, to[l]);
            if (!inside(xa, ya) || !inside(xb, yb)) continue;
            const PenHandle pen = canvas.create_pen(colours[l]);
            const PenHandle previous_pen = canvas.select_pen(pen);
            line(canvas, xa, ya, xb, yb);
            canvas.select_pen(previous_pen);
            canvas.delete_pen(pen);
        }
    }

    // 14. Restore the font of the mapping step and delete the chart font.
    canvas.select_font(previous_font);
    canvas.delete_font(font);
}

}  // namespace kiv
