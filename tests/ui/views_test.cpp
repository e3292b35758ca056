// The chart's optional views on a recording canvas, and the numbers they show.
#include "ui/views.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "engine/run_log.h"
#include "engine/simulation.h"
#include "model/numbers.h"
#include "support/log_file.h"
#include "support/recording_canvas.h"
#include "ui/chart_painter.h"

namespace kiv {
namespace {

using kiv::testing::RecordingCanvas;

struct ViewChart : ::testing::Test {
    std::unique_ptr<ModelState> state = std::make_unique<ModelState>();
    SurfaceRect surface{0, 0, 1200, 700};

    ViewChart() { init_curve_colours(*state); }
    // Sets the mode in the parameters as well as passing it to run_simulation, so later painting
    // and scaling see the mode the run used. A run that does not complete fails the test, but
    // ASSERT only returns from this helper and the calling test goes on.
    void run(InterventionMode mode) {
        state->params.intervention_mode = mode;
        ASSERT_EQ(run_simulation(*state, mode, nullptr), RunResult::Complete);
    }
    // Paints the current state with the given views onto a fresh recording canvas, with an empty
    // fourth argument, and returns the texts in the order they were drawn.
    std::vector<kiv::testing::Text> texts(const ChartViews& views) {
        RecordingCanvas canvas;
        paint_view_with_views(canvas, *state, surface, {}, views);
        return canvas.texts();
    }
    // Matches a whole text exactly, so a label drawn only inside a longer string does not count.
    bool has_text(const ChartViews& views, const std::string& text) {
        for (const auto& t : texts(views)) {
            if (t.text == text) return true;
        }
        return false;
    }
};

TEST(ViewNumbers, Nice_ceiling_and_grouped_counts) {
    // Each pair shows nice_ceiling rounding up to the next 1, 2, 2.5 or 5 times a power of ten:
    // 2.1 goes to 2.5, 3 to 5, 5.01 to 10 and 0.03 to 0.05. Zero and negative inputs give 1.
    const std::pair<double, double> nice[] = {{1, 1},       {1.2, 2},   {2, 2},       {2.1, 2.5},
                                              {3, 5},       {5.01, 10}, {99999, 1e5}, {57027, 1e5},
                                              {0.03, 0.05}, {0, 1},     {-4, 1}};
    for (auto [v, expected] : nice) EXPECT_DOUBLE_EQ(nice_ceiling(v), expected) << v;
    // grouped prints no fraction and puts commas every three digits. 57027.4 shows as "57,027",
    // 0.4 as "0", and a minus sign stays ahead of the groups.
    EXPECT_EQ(grouped(57027.4), "57,027");
    EXPECT_EQ(grouped(100000), "100,000");
    EXPECT_EQ(grouped(999), "999");
    EXPECT_EQ(grouped(0.4), "0");
    EXPECT_EQ(grouped(-1234567), "-1,234,567");
}

TEST(ViewNumbers, Run_difference_names_what_the_earlier_run_had) {
    ModelParameters now;
    ModelParameters earlier = now;
    EXPECT_EQ(run_difference(earlier, now), "same parameters");
    earlier.R_0 = 3.0;
    EXPECT_EQ(run_difference(earlier, now), "R_0 3");
    earlier = now;
    // Both runs are one-time, so only window 0 differs. Its fields are given as reduction, first
    // day and last day.
    earlier.intervention_mode = now.intervention_mode = InterventionMode::OneTime;
    earlier.windows[0] = {0.6, 20, 80};
    EXPECT_EQ(run_difference(earlier, now), "window 0.6, days 20-80");
    earlier = now;
    earlier.intervention_mode = InterventionMode::Intermittent;
    earlier.reduction = 0.6;
    earlier.on_threshold = 200;
    EXPECT_EQ(run_difference(earlier, now), "intermittent, reduction 60 %, on 200");
}

TEST_F(ViewChart, Fit_and_log_scales_set_the_y_range) {
    run(InterventionMode::None);
    EXPECT_EQ(shown_scale(*state, {}).ymax, 1000.0);
    ViewOptions fit;
    fit.fit_y = true;
    // Fitted to I and ten times the daily infections, whose peak is above 50,000 here; S,
    // which starts at 99,999 in every run, and R leave the box rather than fix the axis.
    EXPECT_EQ(shown_scale(*state, fit).ymax, 100000.0);
    state->params.R_0 = 1.3;  // a small epidemic: its curves fill a much lower axis
    run(InterventionMode::None);
    EXPECT_EQ(shown_scale(*state, fit).ymax, 10000.0);  // fitted to S it was 100,000
    state->params.R_0 = 2.5;
    state->params.S_init = 3000.0;  // few susceptibles: I only falls from its 1 at the start
    run(InterventionMode::None);
    // With only 3000 susceptibles, the fitted curves peak no higher than 2, and the nice ceiling
    // of that peak is 2.
    EXPECT_EQ(shown_scale(*state, fit).ymax, 2.0);
    ViewOptions log = fit;
    log.log_y = true;
    // Fit is still on here, yet the log scale spans 1 to 100,000, not the fitted linear maximum of
    // 2.
    const PlotScale s = shown_scale(*state, log);
    EXPECT_EQ(s.ymin, 1.0);
    EXPECT_EQ(s.ymax, 100000.0);
    // Only the mode changes, and the results of the run above stay in the state. The fallback to
    // the model's scale therefore depends on the mode alone.
    state->params.intervention_mode = InterventionMode::TitlePage;  // no run: the model's range
    EXPECT_EQ(shown_scale(*state, fit).ymax, 1000.0);
}

TEST_F(ViewChart, On_periods_are_the_steps_the_run_log_marks_on) {
    kiv::testing::TempDir dir;
    state->params.intervention_mode = InterventionMode::Intermittent;
    RunLog log;
    log.path = dir.file("temp.dat");
    ASSERT_EQ(run_simulation(*state, InterventionMode::Intermittent, &log), RunResult::Complete);
    const std::vector<DayRange> periods = intervention_on_periods(*state);
    ASSERT_FALSE(periods.empty());
    // Each logged row j carries the flag of the step that ends at j dt.
    std::ifstream in(log.path);
    std::string line;
    int checked = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        int j = 0, flag = 0;
        double t = 0;
        // Rows whose first three fields do not parse as step, time and flag are skipped, and so is
        // step 0. As a result, checked counts one row per step.
        if (!(fields >> j >> t >> flag) || j < 1) continue;
        bool inside = false;
        // A period holds its last day but not its first (from < t <= to), which matches a flag
        // that belongs to the step ending at t.
        for (const DayRange& d : periods) inside = inside || (d.from < t && t <= d.to);
        EXPECT_EQ(inside, flag != 0) << "day " << t;
        ++checked;
    }
    // Every step from 1 to n_steps must appear once. A missing or repeated row fails here even if
    // every flag agrees.
    EXPECT_EQ(checked, state->params.n_steps);
}

TEST_F(ViewChart, Intervention_view_drops_zero_windows_and_labels_bands) {
    run(InterventionMode::OneTime);
    ChartViews views;
    views.options.interventions = true;
    EXPECT_TRUE(
        has_text(views, "One-time intervention : (redct,from,to) = 1(0.800,  10.0,  70.0)"));
    EXPECT_TRUE(has_text(views, "-80 %"));
    RecordingCanvas canvas;
    paint_view_with_views(canvas, *state, surface, {}, views);
    int bands = 0;
    // White fills are panels, so each filled rectangle of any other colour counts as one
    // intervention band.
    for (const auto& c : canvas.calls)
        bands += c.op == kiv::testing::Op::FillRect && c.colour != colour_white;
    EXPECT_EQ(bands, 1);  // days 10 to 70; the other windows reduce nothing

    // The same views are painted again after an intermittent run. The texts then show that mode's
    // on and off values instead of the windows.
    run(InterventionMode::Intermittent);
    EXPECT_TRUE(has_text(views, "on 350"));
    EXPECT_TRUE(has_text(views, "off 50"));
}

TEST_F(ViewChart, Read_out_and_labelled_grid_texts) {
    run(InterventionMode::None);
    ChartViews views;
    views.options.readout = true;
    views.options.labelled_grid = true;
    views.readout_day = 60.0;
    // Each step is a quarter day, so row 240 is day 60, the read-out's day.
    const ResultRow& r = state->results.rows[240];
    const std::string expected = "day 60 \x81\x45 S " + grouped(r.S) + " \x81\x45 I " +
                                 grouped(r.I) + " \x81\x45 R " + grouped(r.R) + " \x81\x45 daily " +
                                 grouped(r.B);
    EXPECT_TRUE(has_text(views, expected)) << expected;
    // Strictly greater keeps the earliest step of a tie. Row 0 holds the starting values.
    int peak = 0;
    for (int k = 1; k <= 800; ++k)
        peak = state->results.rows[k].I > state->results.rows[peak].I ? k : peak;
    // %g prints the peak day without trailing zeros, e.g. 59.5. Row 800 is the last row, so its R
    // is the final size.
    EXPECT_TRUE(has_text(views, "I peak " + grouped(state->results.rows[peak].I) + " on day " +
                                    format("%g", {peak * 0.25}) + " \x81\x45 final size " +
                                    grouped(state->results.rows[800].R)));
    // The labelled grid must draw each of these numbers as a text of its own.
    for (const char* label : {"20", "100", "180", "200", "400", "800"}) {
        EXPECT_TRUE(has_text(views, label)) << label;
    }
}

// The read-out's box lies where it hides no marked point and not the legend, whatever the
// scale puts where.
TEST_F(ViewChart, Read_out_box_keeps_clear_of_the_marks_and_the_legend) {
    run(InterventionMode::None);
    int peak = 0;
    for (int k = 1; k <= 800; ++k)
        peak = state->results.rows[k].I > state->results.rows[peak].I ? k : peak;
    struct Case {
        const char* name;
        bool fit_y, log_y, legend_beside;
        double ymax;  // of the model's scale
    };
    // With ymax 60,000 the I peak (57,027 on day 59.5) lies just under the top of the box,
    // where the read-out's box once covered it.
    for (const Case& c : {Case{"plain", false, false, false, 1000.0},
                          Case{"peak at the top", false, false, false, 60000.0},
                          Case{"fit y", true, false, false, 1000.0},
                          Case{"fit y, legend beside", true, false, true, 1000.0},
                          Case{"log y", false, true, false, 1000.0}}) {
        state->params.scale.ymax = c.ymax;
        ChartViews views;
        views.options.readout = true;
        views.options.fit_y = c.fit_y;
        views.options.log_y = c.log_y;
        views.options.legend_beside = c.legend_beside;
        views.readout_day = 59.5;
        RecordingCanvas canvas;
        paint_view_with_views(canvas, *state, surface, {}, views);
        std::vector<kiv::testing::Call> panels;
        // White fills are the panels. The read-out's and the legend's are among them.
        for (const auto& call : canvas.calls) {
            if (call.op == kiv::testing::Op::FillRect && call.colour == colour_white) {
                panels.push_back(call);
            }
        }
        // The read-out's panel holds its text; the legend's panel comes last.
        const auto texts = canvas.texts();
        const auto day = std::find_if(texts.begin(), texts.end(), [](const auto& t) {
            // rfind with position 0 is a prefix test: the read-out's text begins with its day.
            return t.text.rfind("day 59.5", 0) == 0;
        });
        ASSERT_NE(day, texts.end()) << c.name;
        // Takes the corners in either order, since y may grow up or down.
        auto holds = [](const kiv::testing::Call& r, double x, double y) {
            return x >= std::min(r.x, r.x1) && x <= std::max(r.x, r.x1) &&
                   y >= std::min(r.y, r.y1) && y <= std::max(r.y, r.y1);
        };
        // The read-out's panel is taken to be the white fill that contains the anchor point of the
        // read-out's text.
        const auto readout = std::find_if(panels.begin(), panels.end(),
                                          [&](const auto& r) { return holds(r, day->x, day->y); });
        ASSERT_NE(readout, panels.end()) << c.name;
        const PlotScale range = shown_scale(*state, views.options);
        // Maps a value to logical y in a box 1000 units tall. Linear: 57,027 with ymax 60,000 and
        // ymin 0 gives about 950. Log: 200 units per decade, so 1 to 100,000 fills the box, and
        // 57,027 gives about 951.
        auto y_of = [&](double v) {
            return c.log_y ? std::log10(v) * 200.0 : (v - range.ymin) * 1000.0 / range.ymax;
        };
        // A day is 10 logical units across, so the peak at step 238 is day 59.5, at x 595.
        EXPECT_FALSE(holds(*readout, peak * 0.25 * 10.0, y_of(state->results.rows[peak].I)))
            << c.name << ": the I peak is hidden";
        // The final size sits at the right edge, x 2000, day 200.
        EXPECT_FALSE(holds(*readout, 2000.0, y_of(state->results.rows[800].R)))
            << c.name << ": the final size is hidden";
        // The overlap check runs only when the legend is in the box, and panels.back() is taken as
        // the legend's panel.
        if (!c.legend_beside) {
            const kiv::testing::Call& legend = panels.back();
            // Apart means wholly left of the legend, wholly above it, or wholly below it. A
            // read-out to its right does not count as apart.
            const bool apart = std::max(readout->x, readout->x1) < std::min(legend.x, legend.x1) ||
                               std::min(readout->y, readout->y1) > std::max(legend.y, legend.y1) ||
                               std::max(readout->y, readout->y1) < std::min(legend.y, legend.y1);
            EXPECT_TRUE(apart) << c.name << ": the box covers the legend";
        }
    }
}

TEST(RtView, Panels_share_the_surface_one_above_the_other_at_the_charts_proportions) {
    struct Case {
        SurfaceRect surface;
        int panel;  // height of each panel
    };
    // The panel height is the smaller of half the surface's height and width × 700 / 1200. For 960
    // by 2000 that is min(1000, 560) = 560, and for 1200 by 1000 it is min(500, 700) = 500.
    for (const Case& c : {Case{{0, 0, 1200, 1400}, 700},      // tall enough for two
                          Case{{0, 0, 1200, 1000}, 500},      // height-bound
                          Case{{0, 0, 960, 2000}, 560},       // width-bound, blank below
                          Case{{0, 0, 1200, -1400}, 700}}) {  // a printer's negative bottom
        const RtSurfaces split = rt_view_surfaces(c.surface);
        // The chart takes the upper panel from 0, so the R(t) panel's top equals the panel height.
        EXPECT_EQ(split.rt_top, c.panel);
        EXPECT_EQ(split.chart.bottom - split.chart.top, c.panel);
        EXPECT_EQ(split.rt.bottom - split.rt.top, c.panel);
        // Both heights are positive even for the printer's negative bottom, and the two panels end
        // at the same right edge.
        EXPECT_EQ(split.rt.right, split.chart.right);
    }
}

// The plot box of a chart on a recording canvas, in device units of the surface: the
// leftmost and rightmost of the full-height vertical lines drawn with a line (not a curve).
struct DeviceBox {
    double left;
    double right;
};
// Applies the mapping's isotropic scale to the window x of the box's edges, giving device x from
// the window origin.
DeviceBox device_box(const RecordingCanvas& canvas) {
    // The last extents and origin recorded are the ones used. Only the origin's x is kept, because
    // the box is measured across.
    int wx = 0, wy = 0, vx = 0, vy = 0, ox = 0;
    for (const auto& c : canvas.calls) {
        if (c.op == kiv::testing::Op::SetWindowExtent) wx = c.x, wy = c.y;
        if (c.op == kiv::testing::Op::SetViewportExtent) vx = c.x, vy = c.y;
        if (c.op == kiv::testing::Op::SetWindowOrigin) ox = c.x;
    }
    // Isotropic mapping uses the smaller of the two axis ratios, so the same factor serves x here.
    const double s =
        std::min(std::abs(double(vx)) / std::abs(wx), std::abs(double(vy)) / std::abs(wy));
    const auto curves = canvas.curve_segments();
    int height = 0, left = 0, right = 0;
    for (const auto& g : canvas.segments()) {
        // Skips segments that are not vertical and segments that belong to a curve. find relies on
        // curve segments comparing equal to the same segments.
        if (g.x0 != g.x1 || std::find(curves.begin(), curves.end(), g) != curves.end()) continue;
        const int h = std::abs(g.y1 - g.y0);
        // A taller line resets both edges, and lines of equal height widen them. Shorter gridlines
        // never move the box.
        if (h > height) {
            height = h;
            left = right = g.x0;
        } else if (h == height) {
            left = std::min(left, g.x0);
            right = std::max(right, g.x0);
        }
    }
    return {(left - ox) * s, (right - ox) * s};
}

// The R(t) panel's days line up with the chart's above it whatever views are on and whatever
// the surface: the window at scale 1 and 2, the exported picture, a printed page.
TEST_F(ViewChart, Rt_panel_box_spans_the_charts_days) {
    run(InterventionMode::None);
    RtCurves curves;
    // 200 days of true R falling from 2.5 by e^(−d/50), e.g. about 0.92 on day 50.
    for (int d = 1; d <= 200; ++d) curves.true_r.push_back(2.5 * std::exp(-d / 50.0));
    // Two unflagged estimates, on days 20 and 60, each with value, low and high.
    curves.estimate = {{20, 2.0, 1.5, 2.5, false}, {60, 0.8, 0.6, 1.0, false}};
    const XyChart rt = rt_view_chart(*state, curves);
    struct Views {
        const char* name;
        bool legend_beside, labelled_grid, projector, log_y;
    };
    const Views view_cases[] = {{"none", false, false, false, false},
                                {"legend beside", true, false, false, false},
                                {"labelled grid", false, true, false, false},
                                {"projector", false, false, true, false},
                                {"log y", false, false, false, true},
                                {"all, legend in the box", false, true, true, true},
                                {"all", true, true, true, true}};
    const SurfaceRect surfaces[] = {{0, 0, 918, 722},   {0, 0, 1836, 1444},  // the window
                                    {0, 0, 1200, 1400},                      // exported
                                    {0, 0, 700, 1400},  {0, 0, 1400, 2800},  // narrow, tall
                                    {0, 0, 4760, -6736}};                    // a printed page
    for (const Views& v : view_cases) {
        for (const SurfaceRect& surface : surfaces) {
            ChartViews views;
            views.options.rt = true;
            views.options.legend_beside = v.legend_beside;
            views.options.labelled_grid = v.labelled_grid;
            views.options.projector = v.projector;
            views.options.log_y = v.log_y;
            const RtSurfaces split = rt_view_surfaces(surface);
            RecordingCanvas chart, panel;
            paint_view_with_views(chart, *state, split.chart, {}, views);
            // The chart and the R(t) panel are painted onto separate canvases, each on its own
            // part of the split.
            draw_rt_view(panel, rt, split.rt, views.options);
            const DeviceBox above = device_box(chart), below = device_box(panel);
            const std::string where = std::string(v.name) + " on " + std::to_string(surface.right) +
                                      " x " + std::to_string(surface.bottom);
            // The box must be wider than half the surface, so two empty or tiny boxes cannot pass
            // by matching.
            EXPECT_GT(above.right - above.left, 0.5 * surface.right) << where;
            // The left and right device edges of the two panels must agree to within a few ulps.
            EXPECT_DOUBLE_EQ(below.left, above.left) << where;
            EXPECT_DOUBLE_EQ(below.right, above.right) << where;
        }
    }
}

// "R = 1" lies inside the box, clear of its right edge, above its dashed line; the legend,
// beside the box or on it, leaves it in view.
TEST_F(ViewChart, Rt_panel_labels_r_one_inside_the_box) {
    run(InterventionMode::None);
    RtCurves curves;
    // Four daily values, two of them at or below 1, so the line R = 1 falls inside the range.
    curves.true_r = {2.5, 2.0, 1.0, 0.5};
    const XyChart rt = rt_view_chart(*state, curves);
    for (const bool beside : {false, true}) {
        ViewOptions options;
        options.legend_beside = beside;
        RecordingCanvas canvas;
        draw_rt_view(canvas, rt, {0, 0, 1200, 700}, options);
        const auto texts = canvas.texts();
        const auto label = std::find_if(texts.begin(), texts.end(),
                                        [](const auto& t) { return t.text == "R = 1"; });
        ASSERT_NE(label, texts.end());
        // The label's right end uses the canvas's own measure of the text.
        const int right = label->x + canvas.text_width(label->text);
        // The box is 1000 units tall from 0, so R = 1 lies at 1000 / ymax; e.g. ymax 3 gives 333.
        const int one = static_cast<int>(std::lround(1000.0 / rt.scale.ymax));  // y of R = 1
        // The box ends at logical x 2000, and the label's right end must be at least 20 units
        // short of it.
        EXPECT_GE(2000 - right, 20) << "too near the frame";
        // label->y − 40 is taken as the text's lower edge, which must be more than 2 units above
        // the dashed line.
        EXPECT_GT(label->y - 40, one + 2) << "on the line";
        EXPECT_LE(label->y, 1000);
        // Nothing white is painted over it afterwards (the legend's panel).
        const auto at = std::find_if(canvas.calls.begin(), canvas.calls.end(), [](const auto& c) {
            return c.op == kiv::testing::Op::TextOut && c.text == "R = 1";
        });
        // Only fills drawn after the label's TextOut are checked, since those drawn before lie
        // under it.
        for (auto c = at; c != canvas.calls.end(); ++c) {
            if (c->op != kiv::testing::Op::FillRect) continue;
            const bool apart = std::max(c->x, c->x1) < label->x || std::min(c->x, c->x1) > right ||
                               std::min(c->y, c->y1) > label->y ||
                               std::max(c->y, c->y1) < label->y - 40;
            EXPECT_TRUE(apart) << "covered, legend beside " << beside;
        }
    }
}

TEST_F(ViewChart, Rt_chart_leaves_out_estimates_with_too_little_data) {
    run(InterventionMode::None);
    RtCurves curves;
    curves.true_r = {2.5, 2.4, 0.5};
    // The second estimate is flagged, so its value of 4.9 and its range of 0.1 to 18 must leave no
    // trace in the series, the band or the scale.
    curves.estimate = {{8, 2.6, 2.0, 3.2, false}, {9, 4.9, 0.1, 18.0, true}};
    const XyChart chart = rt_view_chart(*state, curves);
    ASSERT_EQ(chart.series.size(), 2u);
    EXPECT_TRUE(std::isnan(chart.series[0].y[1]));  // the flagged window
    EXPECT_TRUE(std::isnan(chart.bands[0].high[1]));
    EXPECT_EQ(chart.scale.ymax, 3.0);  // 2.6 and 10 %, up to the next half; not the 4.9
    // x still spans 200 days, though only three true values are given.
    EXPECT_EQ(chart.scale.xmax, 200.0);
    EXPECT_EQ(chart.reference_y, 1.0);
}

TEST_F(ViewChart, Day_under_the_mouse) {
    run(InterventionMode::None);
    ChartViews views;
    // Scale 0.5: the box spans device x 100..1100 for days 0..200.
    EXPECT_DOUBLE_EQ(*day_at(*state, views, surface, 100 + 300), 60.0);
    // Device x outside the box, left or right, has no day.
    EXPECT_FALSE(day_at(*state, views, surface, 50).has_value());
    EXPECT_FALSE(day_at(*state, views, surface, 1150).has_value());
    // With the legend beside the chart, the same surface takes a narrower scale, and device x 400
    // then maps to day 80.
    views.options.legend_beside = true;  // a window 3,000 units wide: the scale 0.4
    EXPECT_DOUBLE_EQ(*day_at(*state, views, surface, 400), 80.0);
}

TEST_F(ViewChart, Earlier_runs_keep_five_and_skip_unfinished_runs) {
    std::vector<PreviousRun> previous;
    EXPECT_FALSE(snapshot_run(*state).has_value());  // the title page
    run(InterventionMode::None);
    // Seven snapshots are added but only five kept. Each holds 801 rows, steps 0 to 800.
    for (int i = 0; i < 7; ++i) add_previous_run(previous, *snapshot_run(*state));
    EXPECT_EQ(previous.size(), 5u);
    EXPECT_EQ(previous[0].rows.size(), 801u);
    // Marking the steps from 400 on as having no data makes the run unfinished, so no snapshot is
    // taken.
    mark_no_data(state->results, 400, state->params.n_steps);
    EXPECT_FALSE(snapshot_run(*state).has_value());
}

}  // namespace
}  // namespace kiv
