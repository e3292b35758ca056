// The chart with its optional views, drawn on a Canvas from the chart frame's pieces.
#include "ui/views.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/run_log.h"
#include "engine/simulation.h"
#include "model/numbers.h"
#include "ui/chart_frame.h"
#include "ui/chart_painter.h"

namespace kiv {

namespace {

// Pale fills of the intervention bands (0x00BBGGRR): one-time windows cream, intermittent
// on-periods rose.
constexpr ColourRef one_time_band = 0x00C8F0FF;
// The on-period fill is applied to each merged step range that intervention_on_periods returns, so
// adjacent steps that are on show as one band.
constexpr ColourRef on_period_band = 0x00E1E1FF;
// The recovered curve's green in the projector style, darker than the plain one.
constexpr ColourRef darker_green = 0x00008000;
// The separator of the read-out's values, a middle dot (code page 932).
constexpr const char* dot = " \x81\x45 ";

// The log axis runs from 10^0 to 10^5. Y maps log10(v) onto H / log_decades per decade, so 100,000
// lands exactly on the box's top at H.
constexpr double log_y_top = 100000.0;
constexpr double log_decades = 5.0;

// Curve index l picks the column: 0 S, 1 I, 2 R, and any other index the daily infections B times
// ten. For example, B = 250 plots at 2,500, the scale the person axis is made for.
double curve_value(const ResultRow& r, int l) {
    return l == 0 ? r.S : l == 1 ? r.I : l == 2 ? r.R : r.B * 10;
}

// "%g" of a value, for short labels.
std::string short_number(double v) {
    // %g drops trailing zeros and switches to exponent form past six significant digits: 3.0 gives
    // "3", 0.6 gives "0.6".
    return format("%g", {v});
}

// A grid or axis number: grouped when it is a whole number of at least 1,000.
std::string axis_number(double v) {
    // Grouping is used only for whole numbers of magnitude at least 1,000, within 1e-9. So 20000
    // gives "20,000", while 2500.5 and 750 go through %g.
    if (std::fabs(v) >= 1000.0 && std::fabs(v - std::round(v)) < 1e-9) return grouped(v);
    return short_number(v);
}

// A negative intervention mode marks the title page. n is range-checked before rows[n] is read,
// and a run counts as complete only when its last row holds data.
bool run_complete(const ModelState& state) {
    const int n = state.params.n_steps;
    return static_cast<int>(state.params.intervention_mode) >= 0 && n >= 0 && n <= max_steps &&
           row_has_data(state.results.rows[n]);
}

// Any mode other than the two named ones reads "no intervention".
const char* mode_name(InterventionMode mode) {
    switch (mode) {
        case InterventionMode::OneTime:
            return "one-time";
        case InterventionMode::Intermittent:
            return "intermittent";
        default:
            return "no intervention";
    }
}

// "?" is returned only for a value outside the five listed kinds.
const char* distribution_name(DistributionKind d) {
    switch (d) {
        case DistributionKind::Weibull:
            return "Weibull";
        case DistributionKind::Gamma:
            return "Gamma";
        case DistributionKind::LogNormal:
            return "log-normal";
        case DistributionKind::Exponential:
            return "exponential";
        case DistributionKind::SeirModel:
            return "SEIR";
    }
    return "?";
}

// Header lines as the plain chart has them, the one-time line listing only the windows that
// reduce transmission when the interventions are shown.
std::vector<std::string> view_header(const ModelState& state, bool interventions) {
    const ModelParameters& p = state.params;
    // The plain chart's header is the base. Only its third line is replaced, and only for a shown
    // one-time intervention.
    std::vector<std::string> lines = header_lines(state, p.intervention_mode, HeaderStyle::Chart);
    if (!interventions || p.intervention_mode != InterventionMode::OneTime || lines.size() < 3) {
        return lines;
    }
    std::vector<std::string> pieces;
    // Windows with redct 0 are left out. Numbering stays 1-based by window position, so skipped
    // windows leave gaps, such as 1 then 3.
    for (int k = 0; k < window_count; ++k) {
        const InterventionWindow& w = p.windows[k];
        if (w.redct != 0.0) {
            pieces.push_back(format("%d(%5.3f,%6.1f,%6.1f)", {k + 1, w.redct, w.t_srt, w.t_stp}));
        }
    }
    // This drops the original third line and any after it before the rebuilt lines are appended.
    lines.resize(2);
    std::string line = "One-time intervention : (redct,from,to) = ";
    if (pieces.empty()) line += "no window reduces transmission";
    // At most two windows go on the first line, joined by " : ". With windows 1, 3 and 4 reducing,
    // the line ends "1(...) : 3(...)" and "   : 4(...)" follows.
    for (std::size_t i = 0; i < pieces.size() && i < 2; ++i) line += (i ? " : " : "") + pieces[i];
    lines.push_back(line);
    if (pieces.size() > 2) {
        std::string rest = "  ";
        for (std::size_t i = 2; i < pieces.size(); ++i) rest += " : " + pieces[i];
        lines.push_back(rest);
    }
    return lines;
}

// A framed white panel behind text.
void panel(Canvas& canvas, int left, int top, int right, int bottom) {
    // The fill comes first, then an outline with the canvas's current pen, closed back at the
    // starting corner.
    canvas.fill_rect(left, top, right, bottom, colour_white);
    canvas.move_to(left, top);
    canvas.line_to(right, top);
    canvas.line_to(right, bottom);
    canvas.line_to(left, bottom);
    canvas.line_to(left, top);
}

void styled_line(Canvas& canvas, ColourRef colour, PenStyle style, int x0, int y0, int x1, int y1) {
    // The previous pen is put back before the new one is deleted, so the canvas never keeps a
    // deleted pen selected.
    const PenHandle pen = create_pen_for(canvas, colour, style);
    const PenHandle previous = canvas.select_pen(pen);
    draw_line(canvas, x0, y0, x1, y1);
    canvas.select_pen(previous);
    canvas.delete_pen(pen);
}

// These are parallel vectors: entry i is labels[i], colours[i] and styles[i]. They are filled
// together and zipped into LegendEntry values.
struct Legend {
    std::vector<std::string> labels;
    std::vector<ColourRef> colours;
    std::vector<PenStyle> styles;
};

}  // namespace

std::optional<PreviousRun> snapshot_run(const ModelState& state) {
    // The completeness check also guarantees n lies in 0..max_steps, so the copy below stays
    // within rows.
    if (!run_complete(state)) return std::nullopt;
    const int n = state.params.n_steps;
    // Rows 0..n inclusive are copied, n + 1 of them. For example, n_steps 1000 copies 1001 rows.
    return PreviousRun{state.params,
                       std::vector<ResultRow>(state.results.rows, state.results.rows + n + 1)};
}

void add_previous_run(std::vector<PreviousRun>& previous, PreviousRun run) {
    // New runs go at the back and the oldest are erased from the front, so the list stays oldest
    // first. A sixth run drops the first.
    previous.push_back(std::move(run));
    while (static_cast<int>(previous.size()) > max_previous_runs) previous.erase(previous.begin());
}

namespace {

int peak_row(const ModelState& state) {
    // n_steps is clamped so rows is never indexed past max_steps.
    const int n_steps = std::clamp(state.params.n_steps, 0, max_steps);
    int peak = 0;
    for (int k = 1; k <= n_steps; ++k) {
        if (state.results.rows[k].I > state.results.rows[peak].I) peak = k;
    }
    return peak;
}

}  // namespace

double readout_day(const ModelState& state, const ChartViews& views) {
    // The peak row is converted to days. For example, row 350 with dt 0.2 gives day 70.
    return views.readout_day.value_or(peak_row(state) * state.params.dt);
}

std::string run_difference(const ModelParameters& a, const ModelParameters& b) {
    std::vector<std::string> parts;
    auto number = [&](const char* name, double x, double y) {
        // The earlier run's value `a` is reported, and only where it differs from the current `b`.
        if (x != y) parts.push_back(std::string(name) + " " + short_number(x));
    };
    if (a.intervention_mode != b.intervention_mode) {
        parts.push_back(mode_name(a.intervention_mode));
    }
    number("R_0", a.R_0, b.R_0);
    number("gamma0", a.gamma0, b.gamma0);
    if (a.distribution != b.distribution) parts.push_back(distribution_name(a.distribution));
    number("mean", a.mean, b.mean);
    number("s.d.", a.sd, b.sd);
    number("T_max", t_max(a), t_max(b));
    // Windows are compared only when the earlier run was one-time. Identical windows, and windows
    // where neither run reduces anything, are skipped.
    if (a.intervention_mode == InterventionMode::OneTime) {
        for (int k = 0; k < window_count; ++k) {
            const InterventionWindow& x = a.windows[k];
            const InterventionWindow& y = b.windows[k];
            if (x.redct == y.redct && x.t_srt == y.t_srt && x.t_stp == y.t_stp) continue;
            if (x.redct == 0.0 && y.redct == 0.0) continue;  // neither reduces anything
            parts.push_back("window " + short_number(x.redct) + ", days " + short_number(x.t_srt) +
                            "-" + short_number(x.t_stp));
        }
    }
    if (a.intervention_mode == InterventionMode::Intermittent) {
        if (a.reduction != b.reduction) {
            // The reduction is shown as a percentage: 0.6 gives "reduction 60 %".
            parts.push_back("reduction " + short_number(100.0 * a.reduction) + " %");
        }
        number("on", a.on_threshold, b.on_threshold);
        number("off", a.off_threshold, b.off_threshold);
    }
    if (parts.empty()) return "same parameters";
    std::string out;
    // Parts are joined with ", ", giving for example "one-time, R_0 2.5, window 0.6, days 20-80".
    for (const std::string& s : parts) out += (out.empty() ? "" : ", ") + s;
    return out;
}

double nice_ceiling(double v) {
    // Non-positive, NaN and infinite inputs all give 1, which keeps log10 well defined below.
    if (!(v > 0.0) || !std::isfinite(v)) return 1.0;
    // power is the decade at or below v. For v = 3,700, power is 1,000, and the first multiple
    // reaching v is 5 × 1,000 = 5,000.
    const double power = std::pow(10.0, std::floor(std::log10(v)));
    for (double m : {1.0, 2.0, 2.5, 5.0, 10.0}) {
        // The relative tolerance lets a value already on a nice number, such as 2,500, map to
        // itself despite rounding.
        if (m * power >= v * (1.0 - 1e-12)) return m * power;
    }
    return 10.0 * power;
}

std::string grouped(double v) {
    if (!std::isfinite(v)) return short_number(v);
    // The value is rounded to the nearest integer first, so 1199.6 groups as "1,200".
    const long long n = std::llround(v);
    const std::string digits = std::to_string(n < 0 ? -n : n);
    std::string out;
    out.reserve(digits.size() + digits.size() / 3 + 1);
    if (n < 0) out.push_back('-');
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma precedes each digit that starts a group of three counted from the right. For
        // "57027" (size 5), a comma goes before index 2, giving "57,027".
        if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

PlotScale shown_scale(const ModelState& state, const ViewOptions& options) {
    PlotScale s = state.params.scale;
    if (options.log_y) {
        // The log axis takes precedence over fitting. Its bounds stay 1 to 100,000 whatever the
        // run.
        s.ymin = 1.0;
        s.ymax = log_y_top;
    } else if (options.fit_y && run_complete(state)) {
        // I and the daily infections × 10 (curves 1 and 3) when they are drawn; the curves
        // drawn otherwise.
        const int n_curves = std::clamp(state.params.n_curves, 0, max_curves);
        // Fitting happens only for a complete run, which also bounds n_steps for the loop over
        // rows below.
        std::vector<int> fitted_curves;
        for (int l : {1, 3}) {
            if (l < n_curves) fitted_curves.push_back(l);
        }
        // With fewer than two curves, for example only S, every drawn curve is fitted instead.
        if (fitted_curves.empty()) {
            for (int l = 0; l < n_curves; ++l) fitted_curves.push_back(l);
        }
        // top starts at 0, so when every value is non-positive or non-finite, nice_ceiling gives
        // 1.
        double top = 0.0;
        for (int k = 0; k <= state.params.n_steps; ++k) {
            for (int l : fitted_curves) {
                const double v = curve_value(state.results.rows[k], l);
                if (std::isfinite(v)) top = std::max(top, v);
            }
        }
        const double fitted_top = nice_ceiling(top);
        if (fitted_top > s.ymin) s.ymax = fitted_top;
    }
    return s;
}

std::vector<DayRange> intervention_on_periods(const ModelState& state) {
    std::vector<DayRange> periods;
    const ModelParameters& p = state.params;
    if (p.intervention_mode != InterventionMode::Intermittent || !run_complete(state)) {
        return periods;
    }
    // Step j (from (j − 1) dt to j dt) switches on the I at its start, row j − 1.
    int on_flag = 0;
    // Only the switching state is used; the reduced transmission written to beta_eff is discarded.
    // on_flag carries from one step to the next, so each call starts from the state the previous
    // call left.
    double beta_eff = 0.0;
    for (int j = 1; j <= p.n_steps; ++j) {
        apply_intervention(p, p.intervention_mode, 1.0, j * p.dt, state.results.rows[j - 1].I,
                           beta_eff, on_flag);
        if (on_flag == 0) continue;
        const double from = (j - 1) * p.dt, to = j * p.dt;
        // Consecutive on-steps merge: with dt 0.5 and steps 3 to 5 on, the result is one range
        // [1.0, 2.5). The equality test is exact because both sides are computed as an integer
        // times the same dt.
        if (!periods.empty() && periods.back().to == from) {
            periods.back().to = to;
        } else {
            periods.push_back({from, to});
        }
    }
    return periods;
}

namespace {

// A curve of the chart as logical points before rounding, k = 0..n_steps.
using ReadoutCurve = std::function<void(int k, double& x, double& y)>;

// Of the candidate top-left corners of a box `width` × `height` (y upwards, so the box reaches
// down from its corner), the first of those whose box hides the least length of the curves;
// a box that would hide a marked point comes after every other.
LogicalPoint least_covering_corner(const std::vector<LogicalPoint>& corners, int width, int height,
                                   const std::vector<ReadoutCurve>& curves, int n_steps,
                                   const std::vector<std::pair<double, double>>& marked) {
    // corners must not be empty. best_cost of -1 marks that no corner has been scored yet.
    LogicalPoint best = corners.front();
    double best_cost = -1.0;
    for (const LogicalPoint& c : corners) {
        const double left = c.x, bottom = c.y - height;
        double cost = 0.0;
        for (const auto& [mx, my] : marked) {
            // Each marked point inside the box adds 1e12, far more than any curve length, so
            // hiding a mark outweighs hiding curves.
            if (mx >= left && mx <= left + width && my >= bottom && my <= c.y) cost += 1e12;
        }
        for (const ReadoutCurve& curve : curves) {
            double x0 = 0.0, y0 = 0.0;
            curve(0, x0, y0);
            for (int k = 1; k <= n_steps; ++k) {
                double x1 = 0.0, y1 = 0.0;
                curve(k, x1, y1);
                // Coordinates are shifted to the box's bottom-left, so the box spans [0, width] ×
                // [0, height].
                double cx0 = x0 - left, cy0 = y0 - bottom, cx1 = x1 - left, cy1 = y1 - bottom;
                // The bounding-range tests reject segments wholly outside the box before
                // clip_to_box runs. Segments with a non-finite end contribute nothing.
                if (std::isfinite(cx0) && std::isfinite(cy0) && std::isfinite(cx1) &&
                    std::isfinite(cy1) && std::max(cx0, cx1) >= 0.0 &&
                    std::min(cx0, cx1) <= width && std::max(cy0, cy1) >= 0.0 &&
                    std::min(cy0, cy1) <= height &&
                    clip_to_box(cx0, cy0, cx1, cy1, width, height)) {
                    // This adds the length of the segment as clip_to_box leaves it.
                    cost += std::hypot(cx1 - cx0, cy1 - cy0);
                }
                // Each point becomes the start of the next segment, so every curve is walked once
                // per corner.
                x0 = x1;
                y0 = y1;
            }
        }
        // The strict < keeps the earlier corner on equal cost, so the list order acts as a
        // preference.
        if (best_cost < 0 || cost < best_cost) {
            best = c;
            best_cost = cost;
        }
    }
    return best;
}

}  // namespace

std::optional<double> day_at(const ModelState& state, const ChartViews& views,
                             const SurfaceRect& surface, double device_x) {
    const ModelParameters& p = state.params;
    // The layout and extents repeat those the chart is drawn with, so the mouse maps onto the same
    // plot box.
    const ChartLayout layout = ChartLayout::of(p.plot_width, p.plot_height);
    const double width = std::abs(surface.right - surface.left);
    const double height = std::abs(surface.bottom - surface.top);
    const double extent_x = std::trunc(chart_extent_x(layout, views.options.legend_beside));
    const double extent_y = std::trunc(1.4 * layout.H);
    // s is device units per logical unit: the smaller ratio, as when the chart is fitted to the
    // surface.
    const double s = std::min(width / extent_x, height / extent_y);
    // A zero-sized surface, or a non-positive or NaN ratio, gives no day.
    if (!(s > 0.0)) return std::nullopt;
    // The truncated -0.2 H is the plot box's left margin. For example, with s 0.5 and H 1000,
    // device x 700 maps to logical 1400 − 200 = 1200.
    const double x = device_x / s + std::trunc(-0.2 * layout.H);
    if (x < 0.0 || x > layout.W) return std::nullopt;
    const ChartScale scale = ChartScale::of(shown_scale(state, views.options), layout.W, layout.H);
    if (!std::isfinite(scale.x_scale)) return std::nullopt;
    // xmin is taken from the model's scale, which shown_scale leaves unchanged along with xmax.
    return p.scale.xmin + x / scale.x_scale;
}

void paint_view_with_views(Canvas& canvas, const ModelState& state, const SurfaceRect& surface,
                           std::string_view stop_reason, const ChartViews& views) {
    // The same negative-mode test as run_complete decides between the title page and the chart.
    if (static_cast<int>(state.params.intervention_mode) < 0) {
        draw_title_page(canvas);
    } else {
        draw_chart_with_views(canvas, state, surface, stop_reason, views);
    }
}

void draw_chart_with_views(Canvas& canvas, const ModelState& state, const SurfaceRect& surface,
                           std::string_view stop_reason, const ChartViews& views) {
    const ViewOptions& o = views.options;
    // Only the chart options and the print date decide this. R(t) options do not take the views
    // path, since any() leaves them out.
    if (!o.any() && views.print_date.empty()) {
        draw_chart(canvas, state, surface, stop_reason);
        return;
    }
    const ModelParameters& p = state.params;
    const ChartLayout layout = ChartLayout::of(p.plot_width, p.plot_height);
    const int W = layout.W, H = layout.H;
    const int a = layout.label_offset_a;
    // Both counts are clamped to the array bounds before indexing colours and rows.
    const int n_curves = std::clamp(p.n_curves, 0, max_curves);
    const int n_steps = std::clamp(p.n_steps, 0, max_steps);

    const PlotScale range = shown_scale(state, o);
    const ChartScale scale = ChartScale::of(range, W, H);
    // Each decade takes a fifth of H. With log_y, 1,000 plots at 3H/5. A non-positive value maps
    // to -10 H, far below the box.
    const double log_scale = H / log_decades;
    auto Y = [&](double v) {
        if (!o.log_y) return scale.y(v);
        return v > 0.0 ? std::log10(v) * log_scale : -10.0 * H;
    };

    const double extent_x = chart_extent_x(layout, o.legend_beside);
    // right_edge is the right limit for fitted header, note and date text, 0.2 H inside the
    // chart's extent.
    const int right_edge = static_cast<int>(extent_x - 0.2 * H);
    const ChartFont font = begin_chart(canvas, layout, surface, extent_x);
    const int lh = font.line_height;

    // Header.
    {
        int y = layout.header_top;
        for (std::string text : view_header(state, o.interventions)) {
            // Over-long lines are cut to fit the text buffer. Empty lines print nothing but still
            // move the next one down a line.
            if (text.size() > text_buffer_size - 1) text.resize(text_buffer_size - 1);
            if (!text.empty()) canvas.text_out(0, y, fitted(canvas, text, right_edge));
            y -= lh;
        }
    }

    // Intervention bands under everything else.
    const bool complete = stopped_run_note(state, stop_reason).empty();
    auto band = [&](double from, double to, ColourRef colour, const std::string& label) {
        // Days are clamped to the box's width, so bands that run past either end are cut at the
        // frame.
        const double x0 = std::clamp(scale.x(from), 0.0, double(W));
        const double x1 = std::clamp(scale.x(to), 0.0, double(W));
        if (!std::isfinite(x0) || !std::isfinite(x1)) return;
        const int l = to_coordinate(std::min(x0, x1)), r = to_coordinate(std::max(x0, x1));
        // A band that rounds to no width, or lies wholly off one side, is not drawn.
        if (r <= l) return;
        canvas.fill_rect(l, 0, r, H, colour);
        // The label is drawn only if it fits inside the band with a margin a. For example, redct
        // 0.6 gives "-60 %".
        if (!label.empty() && canvas.text_width(label) + a <= r - l) {
            canvas.text_out(l + a / 2, a / 2 + font.cell_height, label);
        }
    };
    if (o.interventions && complete) {
        if (p.intervention_mode == InterventionMode::OneTime) {
            for (const InterventionWindow& w : p.windows) {
                if (w.redct != 0.0 && w.t_stp > w.t_srt) {
                    band(w.t_srt, w.t_stp, one_time_band, format("-%.0f %%", {100.0 * w.redct}));
                }
            }
        } else if (p.intervention_mode == InterventionMode::Intermittent) {
            for (const DayRange& d : intervention_on_periods(state)) {
                band(d.from, d.to, on_period_band, format("-%.0f %%", {100.0 * p.reduction}));
            }
        }
    }

    // The box and grid are drawn after the bands so they stay visible over the fills.
    draw_box(canvas, layout);
    // A zero line is drawn only when a linear range straddles 0.
    if (!o.log_y && range.ymin * range.ymax < 0.0) {
        const int y0 = to_coordinate(scale.y(0.0));
        draw_line(canvas, W, y0, 0, y0);
        canvas.text_out(-layout.label_offset_b, y0, "0");
    }
    draw_grid(canvas, layout);

    // Numbers on the inner grid lines.
    if (o.labelled_grid) {
        for (int i = 1; i <= 9; ++i) {
            // The product is computed in 64 bits so that i × W cannot overflow. Nine inner
            // vertical lines fall at tenths of W.
            const int x = static_cast<int>(static_cast<std::int64_t>(i) * W / 10);
            const std::string text = axis_number(range.xmin + i * (range.xmax - range.xmin) / 10.0);
            canvas.text_out(x - canvas.text_width(text) / 2, -a, text);
        }
        for (int j = 10; j <= 40; j += 10) {
            const int y = static_cast<int>(static_cast<std::int64_t>(j) * H / 50);
            // The four horizontal lines at j H / 50 are fifths of H. On the log axis these are
            // exactly 10, 100, 1,000 and 10,000; on a linear 0–5,000 axis they are 1,000 to 4,000.
            const double v = o.log_y ? std::pow(10.0, j / 10.0)
                                     : range.ymin + j * (range.ymax - range.ymin) / 50.0;
            const std::string text = axis_number(v);
            canvas.text_out(-a / 4 - canvas.text_width(text), y + font.cell_height / 2, text);
        }
    }

    // Axis ends and captions; with a labelled grid "days" goes a line lower, clear of the numbers.
    auto end_number = [&](double v) {
        // The plain chart keeps whole-number ends. Every other option switches to axis_number, so
        // fitted or log ends show grouped or fractional values.
        return o.log_y || o.fit_y || o.labelled_grid ? axis_number(v) : format("%.0f", {v});
    };
    draw_end_labels(canvas, layout, end_number(range.xmin), end_number(range.xmax),
                    end_number(range.ymin), end_number(range.ymax));
    // With a labelled grid the caption's two lines go a line higher, midway between the
    // numbers of the second and third grid lines instead of right on top of the second's.
    const int caption_y = (H + 0) / 2 + (o.labelled_grid ? layout.label_offset_b : 0);
    canvas.text_out(-layout.caption_offset, caption_y, "persons");
    canvas.text_out(-layout.caption_offset, caption_y - layout.label_offset_b, "  /100K");
    // With a labelled grid, "days" drops a line below the bottom grid numbers.
    const int days_y = o.labelled_grid ? -a - lh : -a;
    canvas.text_out((0 + W) / 2 - layout.label_offset_c, days_y, "days");

    // Curve colours and pens.
    ColourRef colours[max_curves];
    PenStyle styles[max_curves];
    const Dash dashes[max_curves] = {Dash::solid, Dash::dashed, Dash::dotted, Dash::dash_dot};
    for (int l = 0; l < max_curves; ++l) {
        // The model's curve colours are the base. The projector style darkens only R (index 2) and
        // gives each curve a width of 3 and its own dash.
        colours[l] = state.derived.curve_colours[l];
        if (o.projector) {
            if (l == 2) colours[l] = darker_green;
            styles[l] = {3, dashes[l]};
        }
    }

    // Thresholds of the intermittent intervention, dashed in I's colour.
    if (o.interventions && p.intervention_mode == InterventionMode::Intermittent) {
        for (const auto& [value, name] :
             {std::pair{p.on_threshold, "on "}, std::pair{p.off_threshold, "off "}}) {
            const int y = to_coordinate(Y(value));
            // A threshold outside the box, after Y, is skipped along with its label.
            if (y < 0 || y > H) continue;
            styled_line(canvas, colours[1], {o.projector ? 2 : 1, Dash::dashed}, 0, y, W, y);
            // The label sits just above its line, for example "on 200".
            canvas.text_out(a / 2, y + font.cell_height + a / 4, name + axis_number(value));
        }
    }

    // This scratch buffer is reused by every draw_curve call. leaves collects what draw_curve
    // returns for the current run and is passed on to chart_note.
    std::vector<LogicalPoint> run;
    run.reserve(static_cast<std::size_t>(n_steps) + 1);
    bool leaves = false;

    // Earlier runs, thin and dashed, behind the current one.
    // Each earlier run has a dash pattern of its own, repeated on its legend line.
    auto earlier_style = [&](std::size_t i) {
        const Dash patterns[] = {Dash::dashed, Dash::dotted, Dash::dash_dot};
        // Earlier runs cycle dashed, dotted and dash-dot by index, so the fourth earlier run
        // repeats the first's pattern.
        return PenStyle{o.projector ? 2 : 1, patterns[i % 3]};
    };
    Legend legend;
    if (o.previous_runs) {
        for (std::size_t i = 0; i < views.previous.size(); ++i) {
            const PreviousRun& earlier = views.previous[i];
            // Each earlier run is drawn over its own rows and its own dt, so runs of different
            // length or step share the day axis.
            const int last = static_cast<int>(earlier.rows.size()) - 1;
            for (int l = 0; l < n_curves; ++l) {
                const PenHandle pen = canvas.create_styled_pen(colours[l], earlier_style(i));
                const PenHandle previous_pen = canvas.select_pen(pen);
                auto point = [&](int k, double& x, double& y) {
                    x = scale.x(k * earlier.params.dt);
                    y = Y(curve_value(earlier.rows[k], l));
                };
                draw_curve(canvas, layout, last, point, run);
                canvas.select_pen(previous_pen);
                canvas.delete_pen(pen);
            }
        }
    }

    // The current run.
    const ResultRow* rows = state.results.rows;
    // An incomplete run draws none of the current curves.
    for (int l = 0; l < (complete ? n_curves : 0); ++l) {
        const PenHandle pen = create_pen_for(canvas, colours[l], styles[l]);
        const PenHandle previous_pen = canvas.select_pen(pen);
        auto point = [&](int k, double& x, double& y) {
            x = scale.x(k * p.dt);
            y = Y(curve_value(rows[k], l));
        };
        // The call comes before || so that every curve is drawn even once leaves is true.
        leaves = draw_curve(canvas, layout, n_steps, point, run) || leaves;
        canvas.select_pen(previous_pen);
        canvas.delete_pen(pen);
    }

    // Read-out: the I peak and the final size, and the values at the chosen day.
    if (o.readout && complete && n_steps >= 1) {
        // The read-out needs at least one step, and uses the same first-maximum peak as
        // readout_day.
        const int peak = peak_row(state);
        // Crosses on the I peak and the end of R where they lie in the box; their values go in
        // the read-out's second line, which stays in view whatever the scale.
        auto mark = [&](double day, double value) {
            const double x = scale.x(day), y = Y(value);
            // A cross is drawn only inside the box. Its arms extend a/2 each way in colour 0.
            if (!(x >= 0 && x <= W && y >= 0 && y <= H)) return;
            const int px = to_coordinate(x), py = to_coordinate(y), r = a / 2;
            const PenStyle pen{o.projector ? 2 : 1, Dash::solid};
            styled_line(canvas, 0, pen, px - r, py - r, px + r, py + r);
            styled_line(canvas, 0, pen, px - r, py + r, px + r, py - r);
        };
        mark(peak * p.dt, rows[peak].I);
        mark(n_steps * p.dt, rows[n_steps].R);

        const double chosen = readout_day(state, views);
        // The chosen day snaps to the nearest step within the run. For example, with dt 0.2, day
        // 70.13 becomes step 351, day 70.2.
        const int k = std::clamp(static_cast<int>(std::lround(chosen / p.dt)), 0, n_steps);
        const double day = k * p.dt;
        const double x = scale.x(day);
        if (std::isfinite(x) && x >= 0.0 && x <= W) {
            const int lx = to_coordinate(x);
            styled_line(canvas, 0, {o.projector ? 2 : 1, Dash::dotted}, lx, 0, lx, H);
        }
        const ResultRow& r = rows[k];
        std::string text = "day " + short_number(day) + dot + "S " + grouped(r.S) + dot + "I " +
                           grouped(r.I) + dot + "R " + grouped(r.R) + dot + "daily " + grouped(r.B);
        text = fitted(canvas, text, W - 2 * a);
        const std::string marks =
            fitted(canvas,
                   "I peak " + grouped(rows[peak].I) + " on day " + short_number(peak * p.dt) +
                       dot + "final size " + grouped(rows[n_steps].R),
                   W - 2 * a);
        // The box fits the wider of its two lines plus a margin a. Its height holds two text
        // lines.
        const int box_width = std::max(canvas.text_width(text), canvas.text_width(marks)) + a;
        const int box_height = lh + font.cell_height + a / 2;
        // Where it hides the least of the curves and no mark: a corner of the box, or on the
        // right under the legend (in the top right corner when the legend is beside the box).
        const int legend_lines =
            n_curves + (o.previous_runs ? static_cast<int>(views.previous.size()) : 0);
        // The legend's height is estimated from its line count, one per curve plus one per shown
        // earlier run. With the legend beside the box, the top-right corner is free.
        const int under_legend = o.legend_beside
                                     ? H - a / 2
                                     : H - lh / 2 - (legend_lines - 1) * lh - font.cell_height - a;
        // The candidates are top-left, right under the legend, bottom-left and bottom-right. On
        // equal cost, the earlier one in this order wins.
        std::vector<LogicalPoint> corners = {{a / 2, H - a / 2},
                                             {W - a / 2 - box_width, under_legend},
                                             {a / 2, a / 2 + box_height},
                                             {W - a / 2 - box_width, a / 2 + box_height}};
        std::vector<ReadoutCurve> curves;
        for (int l = 0; l < n_curves; ++l) {
            // l is captured by value because the loop variable changes. The remaining references
            // outlive these functions only within this block.
            curves.push_back([&, l](int row, double& cx, double& cy) {
                cx = scale.x(row * p.dt);
                cy = Y(curve_value(rows[row], l));
            });
        }
        const std::vector<std::pair<double, double>> marked = {
            {scale.x(peak * p.dt), Y(rows[peak].I)}, {scale.x(n_steps * p.dt), Y(rows[n_steps].R)}};
        const LogicalPoint corner =
            least_covering_corner(corners, box_width, box_height, curves, n_steps, marked);
        const int left = corner.x, top = corner.y;
        // The panel reaches down from the chosen top-left corner because y grows upwards.
        panel(canvas, left, top, left + box_width, top - box_height);
        canvas.text_out(left + a / 2, top - a / 4, text);
        canvas.text_out(left + a / 2, top - a / 4 - lh, marks);
    }

    // Legend: the curves, then a line per earlier run naming what differed.
    for (int l = 0; l < n_curves; ++l) {
        // Legend lines appear in drawing order: the current curves first, then one per earlier
        // run.
        legend.labels.push_back(p.curve_labels[l]);
        legend.colours.push_back(colours[l]);
        legend.styles.push_back(styles[l]);
    }
    if (o.previous_runs) {
        for (std::size_t i = 0; i < views.previous.size(); ++i) {
            // Earlier runs are labelled black with their own dash pattern. The label names the
            // earlier run's differing values via run_difference.
            legend.labels.push_back("earlier: " + run_difference(views.previous[i].params, p));
            legend.colours.push_back(0);
            legend.styles.push_back(earlier_style(i));
        }
    }
    std::vector<LegendEntry> entries;
    for (std::size_t i = 0; i < legend.labels.size(); ++i) {
        entries.push_back({legend.labels[i], legend.colours[i], legend.styles[i]});
    }
    if (o.legend_beside) {
        draw_legend_beside(canvas, layout, font, entries, right_edge);
    } else {
        draw_legend(canvas, layout, font, entries);
    }

    // What keeps curves from view, under the chart.
    const std::string stopped = stopped_run_note(state, stop_reason);
    const char* note = chart_note(p, scale, stopped, leaves && !o.log_y);
    // With a labelled grid, the note drops below the lowered "days" caption.
    const int note_y = o.labelled_grid ? -a - 2 * lh : -layout.label_offset_c;
    // chart_note may return nothing, in which case no note line is drawn.
    if (note != nullptr) canvas.text_out(0, note_y, fitted(canvas, note, right_edge));
    if (!views.print_date.empty()) {
        const int width = canvas.text_width(views.print_date);
        // The print date is right-aligned a short of right_edge, one line below the note's
        // position.
        canvas.text_out(right_edge - width - a, note_y - lh, views.print_date);
    }

    // Closes the drawing that begin_chart opened, passing back its font.
    end_chart(canvas, font);
}

namespace {

// All four colours are 0x00BBGGRR values.
constexpr ColourRef rt_true_colour = 0x00C04010;      // blue
constexpr ColourRef rt_estimate_colour = 0x002020C0;  // dark red
constexpr ColourRef rt_band_colour = 0x00D8D8F8;      // light red
constexpr ColourRef rt_one_colour = 0x00208020;       // green

}  // namespace

XyChart rt_view_chart(const ModelState& state, const RtCurves& curves) {
    XyChart chart;
    // An empty estimate means only the run's own R(t) is drawn, with a single header line.
    const bool estimated = !curves.estimate.empty();
    chart.header.push_back(estimated
                               ? "R(t): the run's own, and estimated from its daily infections"
                               : "R(t): the run's own at the end of each day");
    if (estimated) chart.header.push_back(curves.estimate_text);
    chart.y_caption = "R(t)";
    chart.x_caption = "days";
    chart.reference_y = 1.0;
    chart.reference_colour = rt_one_colour;
    chart.reference_label = "R = 1";

    // top starts at 1 so the axis always reaches above the R = 1 line.
    double top = 1.0;
    XySeries truth{"R(t) of the run", rt_true_colour, {}, {}};
    for (std::size_t d = 0; d < curves.true_r.size(); ++d) {
        // Entry d of true_r is day d + 1.
        truth.x.push_back(static_cast<double>(d + 1));
        truth.y.push_back(curves.true_r[d]);
        if (std::isfinite(curves.true_r[d])) top = std::max(top, curves.true_r[d]);
    }
    if (estimated) {
        // Flagged windows are left out: with so few infections their estimate is mostly the
        // prior's, which would read as a rise of R once the epidemic is over.
        XyBand band{"95 % interval", rt_band_colour, {}, {}, {}};
        XySeries estimate{"estimate", rt_estimate_colour, {}, {}};
        for (const RtEstimatePoint& e : curves.estimate) {
            band.x.push_back(e.day);
            // NaN stands in for flagged points in the band and the estimate alike. Flagged points
            // do not raise top.
            band.low.push_back(e.flagged ? NAN : e.q025);
            band.high.push_back(e.flagged ? NAN : e.q975);
            estimate.x.push_back(e.day);
            estimate.y.push_back(e.flagged ? NAN : e.mean);
            if (!e.flagged && std::isfinite(e.mean)) top = std::max(top, e.mean);
        }
        chart.bands.push_back(std::move(band));
        chart.series.push_back(std::move(estimate));
    }
    // The truth series is pushed last, after the band and the estimate.
    chart.series.push_back(std::move(truth));

    // Days as the epidemic chart has them; R from 0 to the next half above 110 % of the
    // largest R of the run (and of the estimates with enough data).
    const PlotScale& days = state.params.scale;
    // The fitted scale is kept for x only when the model's day range is empty or reversed.
    chart.scale = fit_scale(chart);
    if (days.xmin < days.xmax) {
        chart.scale.xmin = days.xmin;
        chart.scale.xmax = days.xmax;
    }
    chart.scale.ymin = 0.0;
    // The top is rounded up to the next half above 110 %. For example, top 2.6 gives ceil(5.72) /
    // 2 = 3.0, and top 1 gives 1.5.
    chart.scale.ymax = std::ceil(top * 1.1 * 2.0) / 2.0;
    return chart;
}

void draw_rt_view(Canvas& canvas, XyChart chart, const SurfaceRect& surface,
                  const ViewOptions& options) {
    // The chart arrives by value, so the legend setting changes only this copy.
    chart.legend_beside = options.legend_beside;
    draw_xy_chart(canvas, chart, surface);
}

RtSurfaces rt_view_surfaces(const SurfaceRect& surface) {
    const int width = std::abs(surface.right - surface.left);
    const int height = std::abs(surface.bottom - surface.top);
    // Each panel keeps the chart's proportions, 2400 by 1400 logical units.
    const int panel = static_cast<int>(
        std::min<std::int64_t>(height / 2, static_cast<std::int64_t>(width) * 1400 / 2400));
    // Both rectangles start at the origin and share one size. rt_top = panel is the offset at
    // which the R(t) panel is placed.
    return {{0, 0, width, panel}, {0, 0, width, panel}, panel};
}

}  // namespace kiv
