// The picture of the main window and of the printed page: the title page before the first run,
// the chart of the last run afterwards. Written once against Canvas; the window, the printer,
// image files and the tests all draw through it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kiv/version.h"
#include "model/model_state.h"
#include "ui/canvas.h"
#include "ui/chart_frame.h"

namespace kiv {

// Curve colours in curve order: blue (S), red (I), green (R), black (daily infected × 10).
inline constexpr ColourRef default_curve_colours[max_curves] = {0x00FF0000, 0x000000FF, 0x0000FF00,
                                                                0x00000000};

// The title page's lines; the third begins with seven blanks and names the release.
inline constexpr const char* title_line_1 =
    "--- Simulation for Transmission Dynamics of KiV (v.1) ---";
inline constexpr const char* title_line_2 = "       KiV model";
inline constexpr const char* title_line_3 =
    "       Release " KIV_VERSION ", December 2026 - by the KiV team";

// The note under the chart when a curve leaves the axis box.
inline constexpr const char* curves_leave_note = "curves leave the chart: Scale, Ctrl+S";

// Stores the four curve colours in state.derived.curve_colours.
void init_curve_colours(ModelState& state);

// Draws the title page while intervention_mode is negative, the chart otherwise.
// `stop_reason` is what stopped the last run, when it did not complete (see draw_chart).
void paint_view(Canvas& canvas, const ModelState& state, const SurfaceRect& surface,
                std::string_view stop_reason = {});

// Three lines in the canvas's current font and mapping, at x = 3h and y = 6h, 9h, 12h for the
// font's cell height h.
void draw_title_page(Canvas& canvas);

// The chart: header lines, plot box, grid and ticks, axis values and captions, the four curves
// of rows 0..n_steps of the results table, and the legend. The plot box spans 0..plot_width by
// 0..plot_height logical units (y upwards), mapped isotropically into the surface with a margin
// of 0.2 plot_height on the left, above and below.
//
// Each curve is drawn as runs of consecutive points; a segment that leaves the box is cut at
// the box edge, and a note under the chart says that curves leave it. Rows marked as holding
// no data and values that are not finite break a curve. A chart that can show no curve (T_max
// below one day, equal axis bounds) says why in the same place. The legend is drawn last, on
// an opaque framed panel. Header lines too wide for the surface are cut with "...".
//
// A run that did not complete (its last row holds no data) draws no curves at all, so that a
// part of a run is not taken for a result: the note under the chart says why (stopped_run_note).
void draw_chart(Canvas& canvas, const ModelState& state, const SurfaceRect& surface,
                std::string_view stop_reason = {});

// The note under the chart of a run that did not complete: "no curves: " and the reason (which
// names the day where the run stopped there), or without a reason "no curves: the run stopped
// on day 27.25" or "no curves: the run could not be made" when it stopped before its first
// step. Empty for a complete run.
std::string stopped_run_note(const ModelState& state, std::string_view stop_reason);

// The note under the chart: why it shows no curves (a stopped run's `stopped` note, T_max below
// a day, equal axis bounds), or that curves leave it (`curves_leave`); null when there is
// nothing to say.
const char* chart_note(const ModelParameters& p, const ChartScale& scale,
                       const std::string& stopped, bool curves_leave);

// The scale of one paint of the epidemic chart, from the axis ranges.
ChartScale chart_scale(const ModelParameters& p);

// Logical coordinates of a day and of a person count:
// trunc((t − xmin) × x_scale + 0.5), trunc((v − ymin) × y_scale + 0.5). A value that is not
// finite or does not fit 32 bits maps to INT32_MIN, which lies outside every box.
std::int32_t map_x(const ChartScale& scale, double t);
std::int32_t map_y(const ChartScale& scale, double v);

}  // namespace kiv
