// Lines, marks and bands in the epidemic chart's frame.
#include "ui/xy_chart.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include "model/numbers.h"
#include "ui/chart_frame.h"

namespace kiv {

namespace {

// Logical size of the plot box, passed to both ChartLayout::of and ChartScale::of, so the box is
// twice as wide as it is tall.
constexpr int plot_width = 2000;
constexpr int plot_height = 1000;

// The date `days` after 1970-01-01.
std::chrono::year_month_day date_of(long days) {
    // Negative counts give dates before 1970; the conversion goes through sys_days, so every count
    // maps to a valid civil date.
    return std::chrono::year_month_day{std::chrono::sys_days{std::chrono::days{days}}};
}

// YYYY-MM-DD.
std::string iso_label(const std::chrono::year_month_day& date) {
    // Left-pads the decimal text with zeros up to `width` and leaves longer text as it is; month 3
    // at width 2 gives "03".
    auto digits = [](int value, std::size_t width) {
        std::string text = std::to_string(value);
        return std::string(width > text.size() ? width - text.size() : 0, '0') + text;
    };
    return digits(static_cast<int>(date.year()), 4) + "-" +
           digits(static_cast<int>(static_cast<unsigned>(date.month())), 2) + "-" +
           digits(static_cast<int>(static_cast<unsigned>(date.day())), 2);
}

}  // namespace

std::vector<AxisTick> number_ticks(double low, double high, int most) {
    std::vector<AxisTick> ticks;
    // The negated comparison also rejects NaN, so a reversed, empty or non-finite range, or a zero
    // budget, yields no ticks.
    if (!(high > low) || !std::isfinite(low) || !std::isfinite(high) || most < 1) return ticks;
    const double rough = (high - low) / most;
    // Picks the smallest of 1, 2 or 5 times this power of ten that is at least the rough step, and
    // falls back to 10 times it otherwise. For 0 to 7.3 with most 5, rough is 1.46 and power is 1;
    // 1 is too small, so the step is 2.
    const double power = std::pow(10.0, std::floor(std::log10(rough)));
    double step = 10 * power;
    for (const double m : {1.0, 2.0, 5.0}) {
        if (m * power >= rough) {
            step = m * power;
            break;
        }
    }
    // Gives just enough decimals for the step: 0.2 gives 1, and 20 gives 0. The 1e-9 nudge keeps a
    // log10 that lands just below an integer, as for 0.01, from adding a digit.
    const int decimals = std::max(0, -static_cast<int>(std::floor(std::log10(step) + 1e-9)));
    const std::string spec = "%." + std::to_string(decimals) + "f";
    // Starts at the first multiple of the step not below `low` and stops after the last not above
    // `high`, with a relative tolerance so that end values hit by rounding still count. For 0 to
    // 7.3 with step 2 this gives 0, 2, 4 and 6.
    for (double k = std::ceil(low / step - 1e-9); k * step <= high + 1e-9 * step; k += 1) {
        const double v = k == 0 ? 0.0 : k * step;  // no "-0"
        ticks.push_back({v, format(spec, {v})});
        // A hard cap on the tick count whatever the step turns out to be.
        if (ticks.size() > 1000) break;
    }
    return ticks;
}

std::vector<AxisTick> date_ticks(double low, double high, long origin, int most) {
    using namespace std::chrono;
    std::vector<AxisTick> ticks;
    if (!(high >= low) || !std::isfinite(low) || !std::isfinite(high) || most < 1) return ticks;
    // Works in absolute day numbers: `low` is rounded up and `high` rounded down, so every tick
    // lies inside the range. Tick values are turned back into offsets from `origin` when added.
    const long first = origin + static_cast<long>(std::ceil(low));
    const long last = origin + static_cast<long>(std::floor(high));
    // A span of over 3,650,000 days gets no ticks at all.
    if (last - first > 3650000) return ticks;
    auto add = [&](long day) {
        ticks.push_back({static_cast<double>(day - origin), iso_label(date_of(day))});
    };
    // Days: every day or second day from the first; weeks: Mondays.
    for (const int step : {1, 2, 7, 14}) {
        // The first step whose tick count fits wins, and its ticks are returned at once. For a
        // span with last - first = 29 and most 12, the count is 30 for steps of 1 and 15 for steps
        // of 2, while weekly gives 5, so Mondays are used.
        if ((last - first) / step + 1 > most) continue;
        long day = first;
        if (step >= 7) {
            const weekday w{sys_days{days{first}}};
            // c_encoding counts Sunday as 0 and Monday as 1: a Monday adds 0, a Sunday adds 1 and
            // a Tuesday adds 6.
            day += (7 + 1 - static_cast<long>(w.c_encoding())) % 7;  // the next Monday
        }
        for (; day <= last; day += step) add(day);
        return ticks;
    }
    // Months: the first of every 1, 2, 3, 6 or 12 months (12: every January).
    for (const int step : {1, 2, 3, 6, 12, 24, 60, 120, 600, 1200}) {
        const year_month_day start = date_of(first);
        year_month ym{start.year(), start.month()};
        // A range that starts mid-month takes its first tick on the first of the next month.
        if (start.day() != day{1}) ym += months{1};
        // Aligns the month so that months since January are a multiple of the step: a 3-month step
        // gives January, April, July and October. Steps of 24 months and more align to January.
        while ((static_cast<unsigned>(ym.month()) - 1) % std::min(step, 12) != 0) {
            ym += months{1};
        }
        std::vector<long> chosen;
        for (; sys_days{ym / 1}.time_since_epoch().count() <= last; ym += months{step}) {
            chosen.push_back(sys_days{ym / 1}.time_since_epoch().count());
            // Stops as soon as there is one date too many, so the check below moves on to the
            // next, wider step.
            if (static_cast<int>(chosen.size()) > most) break;
        }
        if (static_cast<int>(chosen.size()) > most) continue;
        for (const long d : chosen) add(d);
        return ticks;
    }
    // Reached when even 1200-month steps give too many ticks; the result is then empty.
    return ticks;
}

PlotScale fit_scale(const XyChart& chart) {
    double xmin = std::numeric_limits<double>::infinity(), xmax = -xmin;
    // Starting y at 0 keeps zero inside the y range whatever the data.
    double ymin = 0.0, ymax = 0.0;
    auto take = [&](const std::vector<double>& xs, const std::vector<double>& ys) {
        for (std::size_t i = 0; i < xs.size() && i < ys.size(); ++i) {
            // Only indices present in both vectors count, and a pair with a non-finite member is
            // skipped.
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
    // With no finite x, x runs from 0 to 2; with a single x value, it runs from that value minus 1
    // to that value plus 1.
    if (!(xmin < xmax)) {
        xmin = std::isfinite(xmin) ? xmin - 1 : 0.0;
        xmax = xmin + 2;
    }
    if (!(ymax > ymin)) ymax = ymin + 1.0;
    // ymin is never positive here, so only a negative minimum gets the 10 % margin; otherwise the
    // axis starts at 0.
    return {xmin, xmax, ymin < 0 ? ymin * 1.1 : 0.0, ymax * 1.1};
}

namespace {

// Grid lines and ticks at the labelled values of both axes, the labels under and left of the
// box, the x caption under the labels and the y caption above the axis.
void draw_axes(Canvas& canvas, const ChartLayout& layout, const ChartFont& font,
               const XyChart& chart, const ChartScale& scale) {
    // Ticks come from the chart's stored ranges, while positions come from `scale`.
    const PlotScale& p = chart.scale;
    const int W = layout.W, H = layout.H, tick = layout.tick_length;
    const int gap = layout.label_offset_a / 4;
    // As many x labels as fit with a gap of half their width, y labels a line and a half apart.
    const std::string widest = chart.x_date_origin ? "2026-12-31" : "-0000";
    // Each label plus half its width of gap takes 1.5 label widths, so W / (1.5 w) labels fit.
    // With W = 2000 and w = 100 that is 13.
    const int x_most = std::max(2, W * 2 / (3 * std::max(canvas.text_width(widest), 1)));
    const int y_most = std::clamp(H * 2 / (3 * std::max(font.line_height, 1)), 2, 8);
    const std::vector<AxisTick> xs = chart.x_date_origin
                                         ? date_ticks(p.xmin, p.xmax, *chart.x_date_origin, x_most)
                                         : number_ticks(p.xmin, p.xmax, std::min(x_most, 10));
    const std::vector<AxisTick> ys = number_ticks(p.ymin, p.ymax, y_most);
    const PenHandle grid_pen = canvas.create_pen(0x00C8C8C8);
    // The grid pen is restored and deleted before the ticks and labels, so those are drawn in the
    // caller's pen.
    const PenHandle previous_pen = canvas.select_pen(grid_pen);
    for (const AxisTick& t : xs) {
        const int x = to_coordinate(scale.x(t.value));
        // Lines at the box edge itself are skipped; the box outline covers them.
        if (x > 0 && x < W) draw_line(canvas, x, 0, x, H);
    }
    for (const AxisTick& t : ys) {
        const int y = to_coordinate(scale.y(t.value));
        if (y > 0 && y < H) draw_line(canvas, 0, y, W, y);
    }
    canvas.select_pen(previous_pen);
    canvas.delete_pen(grid_pen);
    for (const AxisTick& t : xs) {
        const int x = to_coordinate(scale.x(t.value));
        if (x < 0 || x > W) continue;
        draw_line(canvas, x, 0, x, -tick);
        const int width = canvas.text_width(t.label);
        // Centres the label on its tick but clamps it between -label_offset_c and right_edge so
        // that it stays on the surface.
        const int left =
            std::clamp(x - width / 2, -layout.label_offset_c, layout.right_edge - width);
        draw_text(canvas, left, -layout.label_offset_a, t.label);
    }
    for (const AxisTick& t : ys) {
        const int y = to_coordinate(scale.y(t.value));
        if (y < 0 || y > H) continue;
        draw_line(canvas, 0, y, -tick, y);
        // Right-aligned a gap left of the tick, and shifted by half a cell height to centre the
        // text on the tick.
        draw_text(canvas, -tick - gap - canvas.text_width(t.label), y + font.cell_height / 2,
                  t.label);
    }
    canvas.text_out(W / 2 - canvas.text_width(chart.x_caption) / 2,
                    -layout.label_offset_a - font.line_height, chart.x_caption);
    canvas.text_out(-layout.caption_offset, H + font.line_height, chart.y_caption);
}

}  // namespace

void draw_xy_chart(Canvas& canvas, const XyChart& chart, const SurfaceRect& surface, int panel,
                   int panels) {
    const ChartLayout layout = ChartLayout::of(plot_width, plot_height);
    const PlotScale& p = chart.scale;
    const ChartScale scale = ChartScale::of(p, plot_width, plot_height);
    const double extent_x = chart_extent_x(layout, chart.legend_beside);
    // Header lines are cut to this width, which is 0.2 H short of the window's right end.
    const int right_edge = static_cast<int>(extent_x - 0.2 * layout.H);
    const ChartFont font = begin_chart(canvas, layout, surface, extent_x);
    if (panels > 1) {
        // The logical window of all the panels, 1.4 H tall each, its origin moved up by the
        // panels above this one.
        const double H = layout.H;
        // With H = 1000 and two panels, the window is 2800 tall and the last argument is 1200 for
        // panel 0 and 2600 for panel 1.
        set_chart_mapping(canvas, surface, extent_x, 1.4 * H * panels, -0.2 * H,
                          1.2 * H + 1.4 * H * panel);
    }

    int y = layout.header_top;
    for (const std::string& line : chart.header) {
        canvas.text_out(0, y, fitted(canvas, line, right_edge));
        y -= font.line_height;
    }

    // The bands under everything else, cut to the box: each run of finite values a polygon.
    for (const XyBand& band : chart.bands) {
        // Only indices present in all three vectors are drawn.
        const std::size_t n = std::min({band.x.size(), band.low.size(), band.high.size()});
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
            // The outline runs forward along `high` and back along `low`, so the polygon closes:
            // for the run 2..4 it visits high 2, 3, 4 and then low 4, 3, 2.
            std::vector<std::pair<double, double>> outline;
            for (std::size_t i = first; i <= last; ++i) {
                outline.emplace_back(scale.x(band.x[i]), scale.y(band.high[i]));
            }
            // Counting down from last + 1 and decrementing in the test avoids unsigned wrap-around
            // when `first` is 0.
            for (std::size_t i = last + 1; i-- > first;) {
                outline.emplace_back(scale.x(band.x[i]), scale.y(band.low[i]));
            }
            const auto inside = clip_polygon_to_box(std::move(outline), layout.W, layout.H);
            std::vector<LogicalPoint> corners;
            for (const auto& [cx, cy] : inside) {
                corners.push_back({to_coordinate(cx), to_coordinate(cy)});
            }
            // A run of one point, or a part clipped down to fewer than three corners, fills
            // nothing.
            if (corners.size() >= 3) {
                canvas.fill_polygon(corners.data(), corners.size(), band.colour);
            }
            first = last + 1;
        }
    }

    // The box and grid come after the bands, so they stay visible over the fill.
    draw_box(canvas, layout);
    draw_axes(canvas, layout, font, chart, scale);

    if (chart.reference_y) {
        const double yr = scale.y(*chart.reference_y);
        if (yr >= 0 && yr <= layout.H) {
            const int y0 = to_coordinate(yr);
            const PenHandle pen = canvas.create_pen(chart.reference_colour);
            const PenHandle previous_pen = canvas.select_pen(pen);
            // Dashes and gaps are of equal length: 25 units each when W is 2000.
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
                // Above the line at its right end (under it when the box's top is too near),
                // half a character clear of the frame, on white so that no grid line runs
                // through it; the curves come over it.
                const int a = layout.label_offset_a;
                const int width = canvas.text_width(chart.reference_label);
                const int left = layout.W - a - width;
                const int above = y0 + font.line_height;
                // y grows upwards here, so `above` puts the text's top one line above the line.
                const int top = above <= layout.H - a / 2 ? above : y0 - a / 2;
                canvas.fill_rect(left - a / 4, top, left + width + a / 4, top - font.cell_height,
                                 colour_white);
                canvas.text_out(left, top, chart.reference_label);
            }
        }
    }

    // One scratch buffer is handed to draw_curve for every series.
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
                // The negated test also drops points whose coordinates are NaN.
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
            // n - 1 is the last index; `point` supplies box coordinates for index k.
            draw_curve(canvas, layout, static_cast<int>(n) - 1, point, run);
        }
        canvas.select_pen(previous_pen);
        canvas.delete_pen(pen);
    }

    std::vector<LegendEntry> legend;
    for (const XyBand& b : chart.bands) {
        // Bands come before series in the legend, flagged to show a filled box; entries with empty
        // labels are left out.
        if (!b.label.empty()) legend.push_back({b.label, b.colour, {}, true});
    }
    for (const XySeries& s : chart.series) {
        if (!s.label.empty()) legend.push_back({s.label, s.colour});
    }
    if (chart.legend_beside) {
        draw_legend_beside(canvas, layout, font, legend, right_edge);
    } else {
        draw_legend(canvas, layout, font, legend);
    }
    if (!chart.note.empty()) {
        // Two lines below the tick labels, that is under the x caption.
        canvas.text_out(0, -layout.label_offset_a - 2 * font.line_height, chart.note);
    }
    end_chart(canvas, font);
}

}  // namespace kiv
