// Optional views of the chart: earlier runs behind the current one, the interventions, a log or
// fitted y axis, a labelled grid, a read-out at a chosen day, the legend beside the plot and a
// style for projectors and handouts. They are drawn on the same Canvas as the chart, so the
// window, the printer and image files share them. With every option off the chart is the
// plain one of draw_chart.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/model_state.h"
#include "ui/canvas.h"
#include "ui/xy_chart.h"

namespace kiv {

struct ViewOptions {
    bool previous_runs = false;  // up to five earlier runs, thin and dashed, behind the current
    bool interventions = false;  // intervention windows, on-periods and thresholds as bands/lines
    bool log_y = false;          // persons from 1 to 100,000 on a logarithmic axis
    bool fit_y = false;          // ymax from the curves, rounded up to a nice number
    bool labelled_grid = false;  // numbers on the inner grid lines of both axes
    bool readout = false;        // values at a chosen day; the I peak and the final size marked
    bool legend_beside = false;  // the legend right of the plot box instead of on it
    bool projector = false;      // wide pens, a darker green, one dash pattern per curve
    // Under the chart, not part of it (any() leaves them out): the run's R(t) in a chart of
    // its own, and with it the estimate from the run's daily infections.
    bool rt = false;
    bool rt_estimate = false;

    // Whether an option changes the epidemic chart itself.
    bool any() const {
        return previous_runs || interventions || log_y || fit_y || labelled_grid || readout ||
               legend_beside || projector;
    }
    bool operator==(const ViewOptions&) const = default;
};

// An earlier run: its parameters and rows 0..n_steps.
struct PreviousRun {
    ModelParameters params;
    std::vector<ResultRow> rows;
};

inline constexpr int max_previous_runs = 5;

// What the views add to the model's state: the options, the earlier runs (oldest first) and
// the day of the read-out.
struct ChartViews {
    ViewOptions options;
    std::vector<PreviousRun> previous;
    std::optional<double> readout_day;
    std::string print_date;  // printed under the chart at the right when not empty
};

// The run in `state` as an earlier run; nothing for a run that did not complete (its last row
// holds no data) or the title page.
std::optional<PreviousRun> snapshot_run(const ModelState& state);
// Adds `run` to `previous`, dropping the oldest beyond max_previous_runs.
void add_previous_run(std::vector<PreviousRun>& previous, PreviousRun run);

// The day the read-out shows: the chosen day, or the day of the I peak before one is chosen.
double readout_day(const ModelState& state, const ChartViews& views);

// What distinguishes an earlier run from the current one, for its legend line: the values it
// had where they differ, such as "R_0 3.0" or "window 0.6, days 20-80"; "same parameters" when
// nothing differs.
std::string run_difference(const ModelParameters& earlier, const ModelParameters& now);

// The smallest of 1, 2, 2.5, 5 times a power of ten at or above `v` (v > 0); 1 otherwise.
double nice_ceiling(double v);

// A count rounded to an integer with its thousands grouped by commas: "57,027", "-1,200".
std::string grouped(double v);

// The axis ranges the chart shows: the model's scale, with ymax fitted (fit_y) to the curves
// the person axis is made for, I and ten times the daily infections (S starts at about
// 100,000 and R ends near the final size in every run, so fitting to them would always give
// 100,000), or y from 1 to 100,000 (log_y, which takes precedence).
PlotScale shown_scale(const ModelState& state, const ViewOptions& options);

// The steps of the last run on which the intermittent intervention was on, as [from, to) day
// ranges, by the engine's own switching rule on the run's rows.
struct DayRange {
    double from;
    double to;
};
std::vector<DayRange> intervention_on_periods(const ModelState& state);

// R(t) of the run under the chart: its own R(t) (R_0 S/N less the reduction in force, times
// what survives of the kernel with gamma0) at the end of each whole day, and the renewal
// estimate from its daily infections when asked for.
struct RtEstimatePoint {
    double day;  // the last day of the estimate's window
    double mean;
    double q025;
    double q975;
    bool flagged;  // too little information: not drawn
};
struct RtCurves {
    std::vector<double> true_r;             // days 1, 2, ...
    std::vector<RtEstimatePoint> estimate;  // empty unless estimated
    std::string estimate_text;  // how it was estimated: the windows and the serial interval
};

// The R(t) chart of a run: the x axis of the epidemic chart (so that days line up), y from 0
// to a little above the largest R of the run, R = 1 dashed and labelled.
XyChart rt_view_chart(const ModelState& state, const RtCurves& curves);

// A surface shared by the chart and the R(t) chart under it: two panels of one size, as large
// as the surface allows the chart's proportions, one above the other. `rt_top` is where the
// R(t) panel begins, in device units from the surface's top.
struct RtSurfaces {
    SurfaceRect chart;
    SurfaceRect rt;
    int rt_top;
};
RtSurfaces rt_view_surfaces(const SurfaceRect& surface);

// Draws the R(t) chart on the panel under a chart drawn with `options`: with the legend beside,
// its legend goes beside too, so that its box spans the same part of the surface's width and
// the days line up.
void draw_rt_view(Canvas& canvas, XyChart chart, const SurfaceRect& surface,
                  const ViewOptions& options);

// paint_view with the views: the title page before the first run, the chart afterwards.
void paint_view_with_views(Canvas& canvas, const ModelState& state, const SurfaceRect& surface,
                           std::string_view stop_reason, const ChartViews& views);

// The chart with the views (draw_chart when every option is off and there is no read-out day).
void draw_chart_with_views(Canvas& canvas, const ModelState& state, const SurfaceRect& surface,
                           std::string_view stop_reason, const ChartViews& views);

// The day under the device x coordinate `device_x` of a chart on `surface` (for the mouse),
// or nothing when it lies outside the plot box.
std::optional<double> day_at(const ModelState& state, const ChartViews& views,
                             const SurfaceRect& surface, double device_x);

}  // namespace kiv
