// The chart and the title page, checked call by call on a recording canvas.
#include "ui/chart_painter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "engine/simulation.h"
#include "model/numbers.h"
#include "support/case_name.h"
#include "support/recording_canvas.h"

namespace kiv {
namespace {

using kiv::testing::Call;
using kiv::testing::Op;
using kiv::testing::RecordingCanvas;
using kiv::testing::Segment;
using kiv::testing::Text;

// The colours are packed with red in the lowest byte and blue in the third, so red is 0x000000FF
// and blue 0x00FF0000. Black is 0, the same colour the recording canvas gives the stock pen, so
// the black curve and the black frame are told apart only by pen handle, never by colour.
constexpr ColourRef blue = 0x00FF0000;
constexpr ColourRef red = 0x000000FF;
constexpr ColourRef green = 0x0000FF00;
constexpr ColourRef black = 0x00000000;

// Each test gets a fresh model state, an empty recording canvas and a 1200 × 700 surface; tests
// that paint twice assign a new RecordingCanvas in between, which clears the recorded calls and
// resets the handle count.
struct Chart : ::testing::Test {
    std::unique_ptr<ModelState> state = std::make_unique<ModelState>();
    RecordingCanvas canvas;
    SurfaceRect surface{0, 0, 1200, 700};

    // Fills derived.curve_colours before any run, which the colour test reads without running.
    Chart() { init_curve_colours(*state); }

    // The mode is written to the parameters and also passed to run_simulation. A failed ASSERT
    // here returns only from this helper, not from the calling test.
    void run(InterventionMode mode) {
        state->params.intervention_mode = mode;
        ASSERT_EQ(run_simulation(*state, mode, nullptr), RunResult::Complete);
    }
    // No failure reason is passed; the stopped-run test shows the note written with and without
    // one.
    void paint() { paint_view(canvas, *state, surface); }

    // Matches position and text exactly through Text's defaulted equality.
    bool has_text(const Text& t) const {
        const std::vector<Text> all = canvas.texts();
        return std::find(all.begin(), all.end(), t) != all.end();
    }
    // The curve segments, drawn as polylines.
    std::vector<Segment> curves() const { return canvas.curve_segments(); }
    // The legend samples: single lines drawn with a created pen.
    std::vector<Segment> legend_samples() const {
        // Walks the calls with s as an index into canvas.segments(): a Polyline of n points adds n
        // − 1 segments (none for 0 points), each LineTo adds one. Calls LineTo (stock pen),
        // Polyline of 5 points, LineTo (pen 3) keep only segment 5. Unlike coloured_segments,
        // polyline segments are never kept.
        std::vector<Segment> out;
        for (std::size_t i = 0, s = 0; i < canvas.calls.size(); ++i) {
            const Call& c = canvas.calls[i];
            if (c.op == Op::Polyline) s += c.x1 > 0 ? c.x1 - 1 : 0;
            if (c.op != Op::LineTo) continue;
            if (c.handle != 0) out.push_back(canvas.segments()[s]);
            ++s;
        }
        return out;
    }
    // Returns calls.size() when the operation never occurs, so a result compared below that size
    // proves it was found.
    std::size_t index_of_first(Op op) const {
        for (std::size_t i = 0; i < canvas.calls.size(); ++i) {
            if (canvas.calls[i].op == op) return i;
        }
        return canvas.calls.size();
    }
    std::size_t index_of_last(Op op) const {
        // The post-decrement in the test runs i from size − 1 down to 0 without wrapping the
        // unsigned index.
        for (std::size_t i = canvas.calls.size(); i-- > 0;) {
            if (canvas.calls[i].op == op) return i;
        }
        return canvas.calls.size();
    }
    // Lines drawn with the stock pen: box, zero line, grid and ticks, legend frame.
    std::vector<Segment> black_frame() const {
        // The same walk as legend_samples, keeping the LineTo segments drawn while no created pen
        // is selected (handle 0).
        std::vector<Segment> out;
        for (std::size_t i = 0, s = 0; i < canvas.calls.size(); ++i) {
            const Call& c = canvas.calls[i];
            if (c.op == Op::Polyline) s += c.x1 > 0 ? c.x1 - 1 : 0;
            if (c.op != Op::LineTo) continue;
            if (c.handle == 0) out.push_back(canvas.segments()[s]);
            ++s;
        }
        return out;
    }
};

// Box, grid and ticks, and the legend's frame.
constexpr std::size_t frame_lines = 4 + 9 + 180 + 4 + 90 + 4;

// The order matches the legend's labels: Susceptible, Infectious, Recovered, Daily infected.
TEST_F(Chart, Colours_are_blue_red_green_black) {
    EXPECT_EQ(state->derived.curve_colours[0], blue);
    EXPECT_EQ(state->derived.curve_colours[1], red);
    EXPECT_EQ(state->derived.curve_colours[2], green);
    EXPECT_EQ(state->derived.curve_colours[3], black);
}

// Every title line sits at a multiple of the default cell height 16: x 48 is three cells, and the
// lines lie 48 apart from y 96. No mapping is set and no line drawn on this page.
TEST_F(Chart, Title_page_before_the_first_run) {
    canvas.default_font_height = 16;
    paint();
    EXPECT_EQ(canvas.texts(),
              (std::vector<Text>{
                  {48, 96, title_line_1}, {48, 144, title_line_2}, {48, 192, title_line_3}}));
    EXPECT_EQ(std::string(title_line_3).substr(0, 8), "       R");
    EXPECT_EQ(canvas.count(Op::SetIsotropicMapping), 0);
    EXPECT_EQ(canvas.count(Op::LineTo), 0);
}

// The window is 2400 × 1400 logical units on a 1200 × 700 viewport, two units per pixel. The
// negative viewport height makes y run upwards even when the surface's bottom is negative. The
// origin (−200, 1200) leaves x −200 to 0 for the y labels and y 1000 to 1200 for the header above
// the 2000 × 1000 box.
TEST_F(Chart, Mapping_is_set_first_and_in_order) {
    run(InterventionMode::None);
    surface = {0, 0, 1200, -700};  // a printer page: negative bottom
    paint();
    ASSERT_GE(canvas.calls.size(), 5u);
    EXPECT_EQ(canvas.calls[0].op, Op::SelectDeviceDefaultFont);
    EXPECT_EQ(canvas.calls[1].op, Op::SetIsotropicMapping);
    EXPECT_EQ(canvas.calls[2].op, Op::SetWindowExtent);
    EXPECT_EQ(std::make_pair(canvas.calls[2].x, canvas.calls[2].y), std::make_pair(2400, 1400));
    EXPECT_EQ(canvas.calls[3].op, Op::SetViewportExtent);
    EXPECT_EQ(std::make_pair(canvas.calls[3].x, canvas.calls[3].y), std::make_pair(1200, -700));
    EXPECT_EQ(canvas.calls[4].op, Op::SetWindowOrigin);
    EXPECT_EQ(std::make_pair(canvas.calls[4].x, canvas.calls[4].y), std::make_pair(-200, 1200));
    // The chart font asks for cell height 40, the height at which the canvas's char_width of 20
    // applies.
    EXPECT_EQ(canvas.calls[5].op, Op::CreateFont);
    EXPECT_EQ(canvas.calls[5].x, 40);
}

// Every created font and pen is deleted, and the font is restored with handle 0, the device
// default selected at the start, before the last call deletes the chart font.
TEST_F(Chart, Releases_every_object_it_creates_and_restores_the_font) {
    run(InterventionMode::None);
    paint();
    EXPECT_EQ(canvas.live_objects(), 0u);
    const Call& last = canvas.calls.back();
    EXPECT_EQ(last.op, Op::DeleteFont);
    const Call& restore = canvas.calls[canvas.calls.size() - 2];
    EXPECT_EQ(restore.op, Op::SelectFont);
    EXPECT_EQ(restore.handle, 0);
    EXPECT_EQ(canvas.count(Op::CreatePen), canvas.count(Op::DeletePen));
}

// The name becomes the test's name through case_name; lines are the header lines expected first
// among the texts.
struct HeaderCase {
    const char* name;
    DistributionKind distribution;
    InterventionMode mode;
    std::vector<std::string> lines;
};

class Header : public Chart, public ::testing::WithParamInterface<HeaderCase> {};

// Header line i lies at x 0, y 1200 − 48 i, so the third line is at 1104, and the first axis value
// must come straight after the last header line.
TEST_P(Header, Lines_are_formatted_character_for_character) {
    state->params.distribution = GetParam().distribution;
    run(GetParam().mode);
    paint();
    const std::vector<Text> texts = canvas.texts();
    const std::vector<std::string>& lines = GetParam().lines;
    ASSERT_GE(texts.size(), lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(texts[i], (Text{0, 1200 - 48 * static_cast<int>(i), lines[i]}));
    }
    EXPECT_EQ(texts[lines.size()].text, "0");  // the axis values follow at once
}

// The first header line is the same in every case; the trailing space is part of the expected
// text.
const std::string line1 = "KiV : R_0 = 2.500,  gamma0 = 0.000000 ";
const std::string weibull =
    "Weibull-d.,  mean = 4.800,  s.d. =  2.300,  m =  2.203,  eta =  5.420 ";

// The one-time case shows the default windows: only the first has a reduction, and the five
// windows wrap onto two lines, the second indented by three spaces.
INSTANTIATE_TEST_SUITE_P(
    DistributionsAndModes, Header,
    ::testing::Values(
        HeaderCase{"weibull_no_intervention",
                   DistributionKind::Weibull,
                   InterventionMode::None,
                   {line1, weibull, "No intervention."}},
        HeaderCase{"weibull_one_time",
                   DistributionKind::Weibull,
                   InterventionMode::OneTime,
                   {line1, weibull,
                    "One-time intervention : (redct,from,to) = 1(0.800,  10.0,  70.0) : "
                    "2(0.000,  70.0,  70.0) :",
                    "   3(0.000,  70.0,  70.0) : 4(0.000,  70.0,  70.0) : 5(0.000,  70.0,  70.0)"}},
        HeaderCase{"weibull_intermittent",
                   DistributionKind::Weibull,
                   InterventionMode::Intermittent,
                   {line1, weibull,
                    "Intermittent intervention: Reduction =80.000%,  On-threshold =350.00,  "
                    "Off-threshold = 50.00 "}},
        HeaderCase{"gamma",
                   DistributionKind::Gamma,
                   InterventionMode::None,
                   {line1, "Gamma-d.,  mean = 4.800,  s.d. =  2.300,  m =  4.355,  eta =  1.102 ",
                    "No intervention."}},
        HeaderCase{
            "lognormal",
            DistributionKind::LogNormal,
            InterventionMode::None,
            {line1,
             "Log-Normal-d.,  mean = 4.800,  s.d. =  2.300,  mu' =  1.465,  sigma' =  0.455 ",
             "No intervention."}},
        HeaderCase{"exponential",
                   DistributionKind::Exponential,
                   InterventionMode::None,
                   {line1, "Exponential-d.,  mean = 4.800,  s.d. =  4.800,  gamma =  0.208 ",
                    "No intervention."}},
        HeaderCase{
            "seir",
            DistributionKind::SeirModel,
            InterventionMode::None,
            {line1,
             "SEIR-model-d.,  mean = 4.800,  s.d. =  3.394,  epsilon =  0.417,  gamma =  0.417 ",
             "No intervention."}}),
    kiv::testing::case_name);

// The first four stock-pen lines trace the box from the bottom right corner: bottom, left, top,
// right. Every later line is sorted by length: a full 1000 high or 2000 wide line is grid,
// anything shorter a tick.
TEST_F(Chart, Box_grid_and_ticks) {
    run(InterventionMode::None);
    paint();
    const std::vector<Segment> frame = black_frame();
    ASSERT_GE(frame.size(), 4u);
    EXPECT_EQ(frame[0], (Segment{2000, 0, 0, 0, black}));
    EXPECT_EQ(frame[1], (Segment{0, 0, 0, 1000, black}));
    EXPECT_EQ(frame[2], (Segment{0, 1000, 2000, 1000, black}));
    EXPECT_EQ(frame[3], (Segment{2000, 1000, 2000, 0, black}));
    int vertical_grid = 0, vertical_ticks = 0, horizontal_grid = 0, horizontal_ticks = 0;
    for (std::size_t i = 4; i < frame.size(); ++i) {
        const Segment& s = frame[i];
        if (s.x0 == s.x1) {
            (std::abs(s.y1 - s.y0) == 1000 ? vertical_grid : vertical_ticks)++;
            // The last four stock-pen lines are the legend frame, which keeps off the grid, so
            // they are left out of the 20-unit check.
            if (i < frame.size() - 4) {
                EXPECT_EQ(s.x0 % 20, 0);
            }
        } else {
            (std::abs(s.x1 - s.x0) == 2000 ? horizontal_grid : horizontal_ticks)++;
            if (i < frame.size() - 4) {
                EXPECT_EQ(s.y0 % 20, 0);
            }
        }
    }
    // Grid lines every 200 units: x 200 to 1800 gives 9, y 200 to 800 gives 4. Ticks every 20
    // units at the other positions, on both sides: (99 − 9) × 2 = 180 vertical and (49 − 4) × 2 =
    // 90 horizontal.
    EXPECT_EQ(vertical_grid, 9);
    EXPECT_EQ(vertical_ticks, 180 + 2);  // and the legend frame's sides
    EXPECT_EQ(horizontal_grid, 4);
    EXPECT_EQ(horizontal_ticks, 90 + 2);
    // Ticks are 10 units long and come in pairs, bottom then top, starting at x 20.
    EXPECT_EQ(frame[4], (Segment{20, 0, 20, 10, black}));
    EXPECT_EQ(frame[5], (Segment{20, 1000, 20, 990, black}));
}

// x values sit 20 below the box and y values start at x −100; the two caption lines are 40 apart
// at x −160.
TEST_F(Chart, Axis_values_and_captions_at_their_places) {
    run(InterventionMode::None);
    paint();
    for (const Text& t : std::vector<Text>{{0, -20, "0"},
                                           {2000, -20, "200"},
                                           {-100, 0, "0"},
                                           {-100, 1000, "1000"},
                                           {-160, 500, "persons"},
                                           {-160, 460, "  /100K"},
                                           {900, -20, "days"}}) {
        EXPECT_TRUE(has_text(t)) << t.text << " at " << t.x << ", " << t.y;
    }
}

TEST_F(Chart, Legend_lies_top_right_with_samples_and_labels) {
    run(InterventionMode::None);
    canvas.created_font_heights[1] = 40;
    paint();
    const std::vector<Segment> samples = legend_samples();
    ASSERT_EQ(samples.size(), 4u);
    const ColourRef colours[] = {blue, red, green, black};
    const int ys[] = {976, 928, 880, 832};
    const char* labels[] = {"Susceptible", "Infectious", "Recovered",
                            "Daily infected \x81\x7e"
                            "10"};
    for (int l = 0; l < 4; ++l) {
        EXPECT_EQ(samples[l], (Segment{1500, ys[l] - 24, 1600, ys[l] - 24, colours[l]}));
        EXPECT_TRUE(has_text({1620, ys[l], labels[l]})) << labels[l];
    }
}

// The white panel is filled after the last curve and before the labels; its edges avoid multiples
// of 200, so no grid line hides under its frame. Its right edge must clear the 18-character label
// at 20 units a character: 1620 + 360. The frame's last line is the left side drawn upwards.
TEST_F(Chart, Legend_is_drawn_last_on_an_opaque_framed_panel_off_the_grid) {
    run(InterventionMode::None);
    state->params.scale.ymax = 100000.0;  // curves pass under the legend
    canvas.created_font_heights[1] = 40;
    paint();
    const std::size_t panel = index_of_first(Op::FillRect);
    ASSERT_LT(panel, canvas.calls.size());
    EXPECT_GT(panel, index_of_last(Op::Polyline));
    const Call& fill = canvas.calls[panel];
    EXPECT_EQ(fill.colour, colour_white);
    const int left = std::min(fill.x, fill.x1), right = std::max(fill.x, fill.x1);
    const int bottom = std::min(fill.y, fill.y1), top = std::max(fill.y, fill.y1);
    // The panel holds every sample and label and lies on no grid line.
    EXPECT_LT(left, 1500);
    EXPECT_GT(right, 1620 + 20 * 18);  // the longest label, 18 characters
    EXPECT_GT(top, 976);
    EXPECT_LT(bottom, 832 - 40);
    for (int x : {left, right}) EXPECT_NE(x % 200, 0) << x;
    for (int y : {top, bottom}) EXPECT_NE(y % 200, 0) << y;
    // Its frame follows the fill, and the labels come after both.
    const std::vector<Segment> frame = black_frame();
    EXPECT_EQ(frame.back(), (Segment{left, bottom, left, top, black}));
    for (std::size_t i = panel + 1; i < canvas.calls.size(); ++i) {
        EXPECT_NE(canvas.calls[i].op, Op::Polyline);
    }
    EXPECT_GT(index_of_last(Op::TextOut), panel);
}

// Rows lie 0.25 days apart at 10 units a day, so row r maps to x = trunc(2.5 r + 0.5): row 1 to 3,
// row 799 to 1998, row 800 to 2000. The last curve is the daily infected one, drawn at ten times
// B.
TEST_F(Chart, Curves_run_from_row_zero_to_the_last_row) {
    run(InterventionMode::None);
    paint();
    const ResultRow* rows = state->results.rows;
    // x_scale = 10 per day, y_scale = 1 per person: map_y(v) = trunc(v + 0.5).
    auto y = [](double v) { return static_cast<int>(v + 0.5); };
    const std::vector<Segment> drawn = curves();
    ASSERT_FALSE(drawn.empty());
    // S stays above the box: the first segment is the infectious curve's.
    EXPECT_EQ(drawn.front(), (Segment{0, y(rows[0].I), 3, y(rows[1].I), red}));
    EXPECT_EQ(drawn.back(), (Segment{1998, y(10 * rows[799].B), 2000, y(10 * rows[800].B), black}));
    for (const Segment& s : drawn) {
        ASSERT_TRUE(s.x0 >= 0 && s.x1 <= 2000 && s.y0 >= 0 && s.y0 <= 1000 && s.y1 >= 0 &&
                    s.y1 <= 1000);
    }
    // The infectious curve rises through the top edge and comes back: it is cut there.
    EXPECT_TRUE(has_text({0, -100, curves_leave_note}));
}

// With ymax at 100000 every curve stays inside the box, so the edge note is never written.
TEST_F(Chart, Curves_inside_the_box_leave_no_note) {
    run(InterventionMode::None);
    state->params.scale.ymax = 100000.0;
    paint();
    for (const Text& t : canvas.texts()) EXPECT_NE(t.text, curves_leave_note);
}

// With y from −100 to 1000, zero maps to 1000 × 100 / 1100 = 90.9, rounded to 91; the zero line
// follows the box and is labelled at x −40. With ymax 0 the product ymin · ymax is 0, so zero is
// not strictly inside, and the first tick takes its place.
TEST_F(Chart, Zero_line_when_zero_is_strictly_inside_the_y_range) {
    run(InterventionMode::None);
    state->params.scale.ymin = -100.0;
    paint();
    const std::vector<Segment> frame = black_frame();
    EXPECT_EQ(frame[4], (Segment{2000, 91, 0, 91, black}));
    EXPECT_TRUE(has_text({-40, 91, "0"}));

    canvas = RecordingCanvas();
    state->params.scale.ymax = 0.0;  // product 0: no zero line
    paint();
    EXPECT_EQ(black_frame()[4], (Segment{20, 0, 20, 10, black}));
}

// A hand-made table of three rows whose infectious values sit on and beyond the box edges.
struct Edges : Chart {
    // Three rows over two steps. S, R and B are set to 1e9, far above the box, so only the
    // infectious curve (the second value) is drawn and checked.
    Edges() {
        state->params.intervention_mode = InterventionMode::None;
        state->params.n_steps = 2;
        const double far = 1e9;
        state->results.rows[0] = {far, 0.0, far, far};
        state->results.rows[1] = {far, 1000.0, far, far};
        state->results.rows[2] = {far, 1001.0, far, far};
    }
};

// Row 2 at (5, 1500) runs from (2.5, 500) and reaches 1000 at x 2.5 + 2.5 × 500 / 1000 = 3.75,
// rounded to 4; the part above is dropped and the note written.
TEST_F(Edges, A_segment_that_leaves_the_box_is_cut_at_its_edge) {
    state->results.rows[1].I = 500.0;
    state->results.rows[2].I = 1500.0;  // from (2.5, 500) to (5, 1500): the edge at x 3.75
    paint();
    EXPECT_EQ(curves(), (std::vector<Segment>{{0, 0, 3, 500, red}, {3, 500, 4, 1000, red}}));
    EXPECT_TRUE(has_text({0, -100, curves_leave_note}));
}

// From (0, −500) to (2.5, 1500) the line rises 800 per day unit: it crosses 0 at 0.625, rounded to
// 1, and 1000 at 1.875, rounded to 2.
TEST_F(Edges, A_segment_crossing_the_box_from_outside_to_outside_is_drawn_inside) {
    state->params.n_steps = 1;
    state->results.rows[0].I = -500.0;
    state->results.rows[1].I = 1500.0;  // enters at (0.625, 0), leaves at (1.875, 1000)
    paint();
    EXPECT_EQ(curves(), (std::vector<Segment>{{1, 0, 2, 1000, red}}));
}

// The second segment runs from the top edge outwards and adds no segment; the first, ending on the
// edge, is kept whole.
TEST_F(Edges, A_segment_ending_on_an_edge_is_drawn_whole) {
    paint();  // rows 0, 1000, 1001: the second segment touches the edge only at its start
    EXPECT_EQ(curves(), (std::vector<Segment>{{0, 0, 3, 1000, red}}));
}

// With xmax 0.5 days the box is 4000 units a day: row 1 lands on 1000 and row 2 on 2000, still
// inside. The smaller xmax puts row 2 at 2001, and the segment is cut back to 2000.
TEST_F(Edges, The_right_edge_counts_as_inside) {
    state->results.rows[2].I = 500.0;
    state->params.scale.xmax = 0.5;  // the last row lands on x = 2000
    paint();
    EXPECT_EQ(curves().back(), (Segment{1000, 1000, 2000, 500, red}));
    canvas = RecordingCanvas();
    state->params.scale.xmax = 0.5 * 2000.0 / 2001.0;  // and now on x = 2001: cut at 2000
    paint();
    ASSERT_EQ(curves().size(), 2u);
    EXPECT_EQ(curves().back().x1, 2000);
}

// Values are rounded before the box test: y 0 counts as on the edge, −1 as outside, so the second
// segment, which only starts on the edge, adds nothing.
TEST_F(Edges, Values_just_below_zero_round_onto_the_box) {
    state->results.rows[1].I = -1.4;  // −1.4 + 0.5 truncates to 0
    state->results.rows[2].I = -1.6;  // −1.1 truncates to −1: outside
    paint();
    EXPECT_EQ(curves(), (std::vector<Segment>{{0, 0, 3, 0, red}}));
}

// With xmin 200 and xmax 0 the end labels keep their places, "200" on the left and "0" on the
// right, and day 0 maps to x 2000, row 1 to 1998.
TEST_F(Chart, Mirrored_axes_keep_their_end_labels) {
    run(InterventionMode::None);
    state->params.scale.xmin = 200.0;
    state->params.scale.xmax = 0.0;
    paint();
    EXPECT_TRUE(has_text({0, -20, "200"}));
    EXPECT_TRUE(has_text({2000, -20, "0"}));
    const std::vector<Segment> drawn = curves();
    ASSERT_FALSE(drawn.empty());
    EXPECT_EQ(drawn.front().x0, 2000);
    EXPECT_EQ(drawn.front().x1, 1998);
}

// Without steps only the four legend samples use a created pen, and all 291 frame lines are still
// drawn, the header too.
TEST_F(Chart, No_steps_draw_no_curve_but_everything_else_and_say_why) {
    run(InterventionMode::None);
    state->params.n_steps = 0;
    paint();
    EXPECT_TRUE(curves().empty());
    EXPECT_EQ(canvas.coloured_segments().size(), 4u);
    EXPECT_EQ(black_frame().size(), frame_lines);
    EXPECT_TRUE(has_text({0, 1200, line1}));
    EXPECT_TRUE(has_text({0, -100, "no curve: T_max is below one day (Main parameters, Ctrl+M)"}));
}

// A null note means the case checks no note.
struct Degenerate {
    const char* name;
    PlotScale scale;
    bool draws_curves;  // an infinite range leaves a scale of 0: every day maps to x = 0
    const char* note = nullptr;
};

// GoogleTest prints a parameter with this in its messages instead of its raw bytes.
void PrintTo(const Degenerate& d, std::ostream* out) {
    *out << d.name;
}

class DegenerateAxes : public Chart, public ::testing::WithParamInterface<Degenerate> {};

// Whatever the scale, the frame, the captions and the legend are drawn; only the curves depend on
// it.
TEST_P(DegenerateAxes, Draw_frame_and_labels_and_only_what_maps_inside) {
    run(InterventionMode::None);
    state->params.scale = GetParam().scale;
    paint();
    if (GetParam().note != nullptr) {
        EXPECT_TRUE(has_text({0, -100, GetParam().note}));
    }
    EXPECT_EQ(curves().empty(), !GetParam().draws_curves);
    EXPECT_EQ(black_frame().size(), frame_lines);
    EXPECT_TRUE(has_text({-160, 500, "persons"}));
    EXPECT_TRUE(has_text({1620, 976, "Susceptible"}));
}

// Equal bounds and NaN draw no curve; tiny, huge and infinite ranges still draw.
INSTANTIATE_TEST_SUITE_P(
    Bounds, DegenerateAxes,
    ::testing::Values(Degenerate{"equal_x",
                                 {100.0, 100.0, 0.0, 1000.0},
                                 false,
                                 "no curve: xmin equals xmax (Scale, Ctrl+S)"},
                      Degenerate{"equal_y",
                                 {0.0, 200.0, 500.0, 500.0},
                                 false,
                                 "no curve: ymin equals ymax (Scale, Ctrl+S)"},
                      // R = 0 from day 0 on spans the whole tiny range along the bottom edge
                      Degenerate{"tiny_range", {0.0, 1e-300, 0.0, 1e-300}, true},
                      Degenerate{"huge_range", {-1e308, 1e308, 0.0, 1000.0}, true},
                      Degenerate{"infinite", {0.0, INFINITY, 0.0, 1000.0}, true},
                      Degenerate{"not_a_number", {NAN, 200.0, 0.0, 1000.0}, false}),
    kiv::testing::case_name);

// sd 0 gives NoKernel after a complete run; the rows of that earlier run are not drawn.
TEST_F(Chart, Rows_of_a_failed_run_draw_nothing) {
    run(InterventionMode::None);
    state->params.sd = 0.0;  // no Weibull fit
    EXPECT_EQ(run_simulation(*state, InterventionMode::None, nullptr), RunResult::NoKernel);
    paint();
    EXPECT_TRUE(curves().empty());
}

// A reduction of 80 where 0.8 is meant stops the run at 27.25 days, step 109 at 0.25 days a step;
// row 100 before it keeps its data.
TEST_F(Chart, A_run_stopped_part_way_draws_no_curves_and_says_why) {
    state->params.reduction = 80;  // meant as 80 %: transmission turns negative when on
    state->params.intervention_mode = InterventionMode::Intermittent;
    ASSERT_EQ(run_simulation(*state, InterventionMode::Intermittent, nullptr),
              RunResult::NotConverged);
    ASSERT_EQ(state->derived.failed_step * state->params.dt, 27.25);
    ASSERT_TRUE(row_has_data(state->results.rows[100]));  // the rows before the stop are kept
    const std::string reason =
        run_failure_reason(*state, InterventionMode::Intermittent, RunResult::NotConverged);
    ASSERT_EQ(reason.rfind("The new infections did not converge on day 27.25: ", 0), 0u);

    // Given a reason, the note is "no curves: t" followed by the reason without its first letter;
    // the legend is still drawn.
    paint_view(canvas, *state, surface, reason);
    EXPECT_TRUE(curves().empty());
    EXPECT_TRUE(has_text({0, -100, "no curves: t" + reason.substr(1)}));
    EXPECT_EQ(legend_samples().size(), 4u);

    // Without a reason, as on paper: the day alone.
    canvas = RecordingCanvas();
    paint();
    EXPECT_TRUE(curves().empty());
    EXPECT_TRUE(has_text({0, -100, "no curves: the run stopped on day 27.25"}));

    // A complete run draws its curves again, without the note.
    state->params.reduction = 0.8;
    canvas = RecordingCanvas();
    run(InterventionMode::Intermittent);
    paint();
    EXPECT_FALSE(curves().empty());
    for (const Text& t : canvas.texts()) EXPECT_EQ(t.text.find("no curves"), std::string::npos);
}

// Every text fits 255 characters. The first line is cut to 110 characters ending in "...", which
// at 20 units a character spans the 2200 units from x 0 to the window's right edge.
TEST_F(Chart, Huge_values_are_cut_to_the_line_buffer) {
    run(InterventionMode::OneTime);
    state->params.R_0 = 1e300;
    state->params.windows[0].t_srt = -1e300;
    state->params.scale.xmax = 1e300;
    paint();
    for (const Text& t : canvas.texts()) EXPECT_LE(t.text.size(), 255u);
    // The 300-digit R_0 line is cut with "..." to the chart's width: 2200 units, 110 chars.
    const std::string first = canvas.texts()[0].text;
    EXPECT_EQ(first.size(), 110u);
    EXPECT_EQ(first.substr(first.size() - 3), "...");
}

struct EndLabelCase {
    const char* name;
    double ymax;
};

class EndLabels : public Chart, public ::testing::WithParamInterface<EndLabelCase> {};

// Both ymax and xmax take the value, so it appears as an end label on both axes. The y label at y
// 1000 must end left of x 0 yet start at or right of −200: "1000000", 140 units long, must start
// between −200 and −140.
TEST_P(EndLabels, End_before_the_box_edge_and_within_the_margin) {
    run(InterventionMode::None);
    state->params.scale.ymax = GetParam().ymax;
    state->params.scale.xmax = GetParam().ymax;
    paint();
    const std::string ymax = format("%.0f", {GetParam().ymax});
    bool seen = false;
    for (const Text& t : canvas.texts()) {
        if (t.text != ymax) continue;
        const int end = t.x + canvas.char_width * static_cast<int>(t.text.size());
        if (t.y == 1000) {
            EXPECT_LT(end, 0) << "y label reaches the box";
            EXPECT_GE(t.x, -200) << "y label leaves the surface";
            seen = true;
        } else {
            EXPECT_LE(end, 2200) << "x label leaves the surface";
        }
    }
    EXPECT_TRUE(seen);
}

INSTANTIATE_TEST_SUITE_P(Values, EndLabels,
                         ::testing::Values(EndLabelCase{"hundred_thousand", 1e5},
                                           EndLabelCase{"million", 1e6}),
                         kiv::testing::case_name);

// B is drawn ten times larger: 20 maps to 200 and 101 to 1010, above ymax. The line reaches 1000
// at x 2.5 × 800 / 810 = 2.47, rounded to 2. With B 30 the end is 300, inside, at x 3.
TEST_F(Chart, Daily_infected_are_drawn_ten_times_larger) {
    state->params.intervention_mode = InterventionMode::None;
    state->params.n_steps = 1;
    state->results.rows[0] = {1e9, 1e9, 1e9, 20.0};
    state->results.rows[1] = {1e9, 1e9, 1e9, 101.0};
    paint();
    // 1010 lies above ymax: the segment from (0, 200) is cut where it reaches 1000.
    EXPECT_EQ(curves(), (std::vector<Segment>{{0, 200, 2, 1000, black}}));
    canvas = RecordingCanvas();
    state->results.rows[1].B = 30.0;
    paint();
    EXPECT_EQ(curves(), (std::vector<Segment>{{0, 200, 3, 300, black}}));
}

}  // namespace
}  // namespace kiv
