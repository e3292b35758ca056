// Drawing of the title page and the chart onto a Canvas.
#include "ui/chart_painter.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "engine/run_log.h"
#include "model/numbers.h"

namespace kiv {

namespace {

// The header lines above the plot box, from y = top downwards, each cut to `width`.
void draw_header(Canvas& canvas, const ModelState& state, int top, int line_height, int width) {
    int y = top;
    for (std::string text :
         header_lines(state, state.params.intervention_mode, HeaderStyle::Chart)) {
        // Cut to the line buffer before fitting, so fitted never measures more than 255 bytes;
        // empty lines are not drawn but still take their line.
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

void paint_view(Canvas& canvas, const ModelState& state, const SurfaceRect& surface,
                std::string_view stop_reason) {
    // A negative intervention mode selects the title page; any other value draws the chart.
    if (static_cast<int>(state.params.intervention_mode) < 0) {
        draw_title_page(canvas);
    } else {
        draw_chart(canvas, state, surface, stop_reason);
    }
}

const char* chart_note(const ModelParameters& p, const ChartScale& scale,
                       const std::string& stopped, bool curves_leave) {
    // The checks run in order, so a stopped run's note hides the scale notes. The returned pointer
    // is into `stopped`, so it is valid only while the caller's string lives.
    if (!stopped.empty()) return stopped.c_str();
    if (p.n_steps < 1) return "no curve: T_max is below one day (Main parameters, Ctrl+M)";
    if (!std::isfinite(scale.x_scale)) return "no curve: xmin equals xmax (Scale, Ctrl+S)";
    if (!std::isfinite(scale.y_scale)) return "no curve: ymin equals ymax (Scale, Ctrl+S)";
    return curves_leave ? curves_leave_note : nullptr;
}

std::string stopped_run_note(const ModelState& state, std::string_view stop_reason) {
    const ModelParameters& p = state.params;
    // The range check comes before rows[p.n_steps] is read; a run whose last row has data gets no
    // note, and neither does an out-of-range step count.
    if (p.n_steps < 0 || p.n_steps > max_steps || row_has_data(state.results.rows[p.n_steps])) {
        return {};
    }
    std::string note = "no curves: ";
    if (!stop_reason.empty()) {
        // The reason is a sentence of a message box; here it continues the note.
        std::string reason(stop_reason);
        // Only a capital followed by a lowercase letter is lowered: "Step too large" becomes "step
        // too large", while "ODE failed" keeps its capital.
        if (reason.size() > 1 && std::isupper(static_cast<unsigned char>(reason[0])) &&
            std::islower(static_cast<unsigned char>(reason[1]))) {
            reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
        }
        return note + reason;
    }
    const int step = state.derived.failed_step;
    // Without a reason the failed step gives the day, printed as %g: step 250 with dt 0.1 reads
    // "on day 25"; a step of 0 or less gives the second wording.
    return note + (step > 0 ? "the run stopped on day " + format("%g", {step * p.dt})
                            : std::string("the run could not be made"));
}

void draw_title_page(Canvas& canvas) {
    // Positions are multiples of the current font's height, so the page scales with whatever font
    // and mapping the canvas holds.
    const int h = canvas.text_height();
    canvas.text_out(3 * h, 6 * h, title_line_1);
    canvas.text_out(3 * h, 9 * h, title_line_2);
    canvas.text_out(3 * h, 12 * h, title_line_3);
}

ChartScale chart_scale(const ModelParameters& p) {
    return ChartScale::of(p.scale, p.plot_width, p.plot_height);
}

std::int32_t map_x(const ChartScale& scale, double t) {
    return to_coordinate(scale.x(t));
}

std::int32_t map_y(const ChartScale& scale, double v) {
    return to_coordinate(scale.y(v));
}

void draw_chart(Canvas& canvas, const ModelState& state, const SurfaceRect& surface,
                std::string_view stop_reason) {
    const ModelParameters& p = state.params;
    const ChartLayout layout = ChartLayout::of(p.plot_width, p.plot_height);
    const int W = layout.W;
    // Clamped because both counts bound the indices into the colours, labels and rows below.
    const int n_curves = std::clamp(p.n_curves, 0, max_curves);
    const int n_steps = std::clamp(p.n_steps, 0, max_steps);

    // Scales for this paint only; the mapping, the chart font and the header lines.
    const ChartScale scale = chart_scale(p);
    const ChartFont font = begin_chart(canvas, layout, surface);
    draw_header(canvas, state, layout.header_top, font.line_height, layout.right_edge);

    // Plot box; the zero line when zero lies strictly inside the y range; grid and ticks.
    draw_box(canvas, layout);
    // The product is negative only when ymin and ymax have opposite signs; a range ending at 0
    // gets no zero line.
    if (p.scale.ymin * p.scale.ymax < 0.0) {
        const int y0 = map_y(scale, 0.0);
        draw_line(canvas, W, y0, 0, y0);
        canvas.text_out(-layout.label_offset_b, y0, "0");
    }
    draw_grid(canvas, layout);

    // Axis end values and captions.
    draw_end_labels(canvas, layout, format("%.0f", {p.scale.xmin}), format("%.0f", {p.scale.xmax}),
                    format("%.0f", {p.scale.ymin}), format("%.0f", {p.scale.ymax}));
    canvas.text_out(-layout.caption_offset, (layout.H + 0) / 2, "persons");
    canvas.text_out(-layout.caption_offset, (layout.H + 0) / 2 - layout.label_offset_b, "  /100K");
    canvas.text_out((0 + W) / 2 - layout.label_offset_c, -layout.label_offset_a, "days");

    // The curves, one pen each; then the legend over them.
    const ColourRef* colours = state.derived.curve_colours;
    const ResultRow* rows = state.results.rows;
    const std::string stopped = stopped_run_note(state, stop_reason);
    bool leaves = false;
    std::vector<LogicalPoint> run;
    run.reserve(static_cast<std::size_t>(n_steps) + 1);
    // A non-empty stopped note skips every curve, while the legend below still lists them.
    for (int l = 0; l < (stopped.empty() ? n_curves : 0); ++l) {
        const PenHandle pen = canvas.create_pen(colours[l]);
        const PenHandle previous_pen = canvas.select_pen(pen);
        auto point = [&](int k, double& x, double& y) {
            const ResultRow& r = rows[k];
            // Curve 0 is S, 1 is I, 2 is R and every later index plots B times 10; x is the day k
            // × dt.
            const double v = l == 0 ? r.S : l == 1 ? r.I : l == 2 ? r.R : r.B * 10;
            x = scale.x(k * p.dt);
            y = scale.y(v);
        };
        // draw_curve comes first in the ||, so every curve is drawn even after an earlier one has
        // left the box.
        leaves = draw_curve(canvas, layout, n_steps, point, run) || leaves;
        canvas.select_pen(previous_pen);
        canvas.delete_pen(pen);
    }
    std::vector<LegendEntry> legend;
    for (int l = 0; l < n_curves; ++l) legend.push_back({p.curve_labels[l], colours[l]});
    // After the curves, so the opaque panel covers them.
    draw_legend(canvas, layout, font, legend);

    // What keeps curves from view, under the chart.
    const char* note = chart_note(p, scale, stopped, leaves);
    if (note != nullptr) {
        // Below the x end labels, cut to the window's right edge.
        canvas.text_out(0, -layout.label_offset_c, fitted(canvas, note, layout.right_edge));
    }

    // Restores the font begin_chart replaced; each curve's pen was already deleted in its loop.
    end_chart(canvas, font);
}

}  // namespace kiv
