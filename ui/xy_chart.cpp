// Lines, marks and bands in the epidemic chart's frame.
#include "ui/xy_chart.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "model/numbers.h"
#include "ui/chart_frame.h"

namespace kiv {

namespace {

constexpr int plot_width = 2000;
constexpr int plot_height = 1000;

// An end label: whole numbers as such, others with up to four significant digits.
std::string end_label(double v) {
    return v == std::trunc(v) && std::fabs(v) < 1e9 ? format("%.0f", {v}) : format("%.4g", {v});
}

}  // namespace

PlotScale fit_scale(const XyChart& chart) {
    double xmin = std::numeric_limits<double>::infinity(), xmax = -xmin;
    double ymin = 0.0, ymax = 0.0;
    auto take = [&](const std::vector<double>& xs, const std::vector<double>& ys) {
        for (std::size_t i = 0; i < xs.size() && i < ys.size(); ++i) {
            if (!std::isfinite(xs[i]) || !std::isfinite(ys[i])) continue;
            xmin = std::min(xmin, xs[i]);
            xmax = std::max(xmax, xs[i]);
            ymin = std::min(ymin, ys[i]);
            ymax = std::max(ymax, ys[i]);
        }
    };
    for (const XySeries& s : chart.series) take(s.x, s.y);
    for (const XyBand& b : chart.bands) {
        take(b.x, b.low);
        take(b.x, b.high);
    }
    if (chart.reference_y) ymax = std::max(ymax, *chart.reference_y);
    if (!(xmin < xmax)) {
        xmin = std::isfinite(xmin) ? xmin - 1 : 0.0;
        xmax = xmin + 2;
    }
    if (!(ymax > ymin)) ymax = ymin + 1.0;
    return {xmin, xmax, ymin < 0 ? ymin * 1.1 : 0.0, ymax * 1.1};
}

void draw_xy_chart(Canvas& canvas, const XyChart& chart, const SurfaceRect& surface) {
    const ChartLayout layout = ChartLayout::of(plot_width, plot_height);
    const PlotScale& p = chart.scale;
    const ChartScale scale = ChartScale::of(p, plot_width, plot_height);
    const ChartFont font = begin_chart(canvas, layout, surface);

    int y = layout.header_top;
    for (const std::string& line : chart.header) {
        canvas.text_out(0, y, fitted(canvas, line, layout.right_edge));
        y -= font.line_height;
    }

    // The bands under everything else, cut to the box: each run of finite values a polygon.
    for (const XyBand& band : chart.bands) {
        const std::size_t n = std::min({band.x.size(), band.low.size(), band.high.size()});
        auto corner = [&](std::vector<LogicalPoint>& corners, double xv, double yv) {
            const double cx = std::clamp(scale.x(xv), 0.0, static_cast<double>(layout.W));
            const double cy = std::clamp(scale.y(yv), 0.0, static_cast<double>(layout.H));
            corners.push_back({to_coordinate(cx), to_coordinate(cy)});
        };
        auto finite = [&](std::size_t i) {
            return std::isfinite(band.x[i]) && std::isfinite(band.low[i]) &&
                   std::isfinite(band.high[i]);
        };
        std::size_t first = 0;
        while (first < n) {
            if (!finite(first)) {
                ++first;
                continue;
            }
            std::size_t last = first;
            while (last + 1 < n && finite(last + 1)) ++last;
            std::vector<LogicalPoint> corners;
            for (std::size_t i = first; i <= last; ++i) corner(corners, band.x[i], band.high[i]);
            for (std::size_t i = last + 1; i-- > first;) corner(corners, band.x[i], band.low[i]);
            if (corners.size() >= 4) {
                canvas.fill_polygon(corners.data(), corners.size(), band.colour);
            }
            first = last + 1;
        }
    }

    draw_box(canvas, layout);
    draw_grid(canvas, layout);
    draw_end_labels(canvas, layout, end_label(p.xmin), end_label(p.xmax), end_label(p.ymin),
                    end_label(p.ymax));
    canvas.text_out(-layout.caption_offset, layout.H / 2, chart.y_caption);
    canvas.text_out(layout.W / 2 - layout.label_offset_c, -layout.label_offset_a, chart.x_caption);

    if (chart.reference_y) {
        const double yr = scale.y(*chart.reference_y);
        if (yr >= 0 && yr <= layout.H) {
            const int y0 = to_coordinate(yr);
            const PenHandle pen = canvas.create_pen(chart.reference_colour);
            const PenHandle previous_pen = canvas.select_pen(pen);
            const int dash = std::max(layout.W / 80, 1);
            // Three lines a little apart: wider than the grid line it may lie on.
            for (const int y1 : {y0 - 2, y0, y0 + 2}) {
                if (y1 < 0 || y1 > layout.H) continue;
                for (int x = 0; x < layout.W; x += 2 * dash) {
                    draw_line(canvas, x, y1, std::min(x + dash, layout.W), y1);
                }
            }
            canvas.select_pen(previous_pen);
            canvas.delete_pen(pen);
            if (!chart.reference_label.empty()) {
                const int width = canvas.text_width(chart.reference_label);
                canvas.text_out(layout.W - width - layout.tick_length, y0 + font.line_height,
                                chart.reference_label);
            }
        }
    }

    std::vector<LogicalPoint> run;
    for (const XySeries& s : chart.series) {
        const PenHandle pen = canvas.create_pen(s.colour);
        const PenHandle previous_pen = canvas.select_pen(pen);
        const std::size_t n = std::min(s.x.size(), s.y.size());
        if (s.points) {
            // A small cross at each point inside the box.
            const int arm = layout.tick_length;
            for (std::size_t i = 0; i < n; ++i) {
                const double cx = scale.x(s.x[i]), cy = scale.y(s.y[i]);
                if (!(cx >= 0 && cx <= layout.W && cy >= 0 && cy <= layout.H)) continue;
                const int px = to_coordinate(cx), py = to_coordinate(cy);
                draw_line(canvas, px - arm, py, px + arm, py);
                draw_line(canvas, px, py - arm, px, py + arm);
            }
        } else if (n >= 2) {
            auto point = [&](int k, double& x, double& yv) {
                x = scale.x(s.x[static_cast<std::size_t>(k)]);
                yv = scale.y(s.y[static_cast<std::size_t>(k)]);
            };
            draw_curve(canvas, layout, static_cast<int>(n) - 1, point, run);
        }
        canvas.select_pen(previous_pen);
        canvas.delete_pen(pen);
    }

    std::vector<LegendEntry> legend;
    for (const XyBand& b : chart.bands) {
        if (!b.label.empty()) legend.push_back({b.label, b.colour});
    }
    for (const XySeries& s : chart.series) {
        if (!s.label.empty()) legend.push_back({s.label, s.colour});
    }
    draw_legend(canvas, layout, font, legend);
    if (!chart.note.empty()) canvas.text_out(0, -layout.label_offset_c, chart.note);
    end_chart(canvas, font);
}

}  // namespace kiv
