// Ribbons of quantile bands, panel by panel.
#include "ui/band_chart.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace kiv {

namespace {

// A canvas that draws onto another one shifted down by a number of device pixels: it keeps
// the mapping the painter asks for and moves the window origin so that logical points land
// `offset` pixels lower. Everything else passes through.
class ShiftedCanvas final : public Canvas {
public:
    // The offset is in device pixels, not logical units.
    ShiftedCanvas(Canvas& inner, int offset) : inner_(inner), offset_(offset) {}

    void select_device_default_font() override { inner_.select_device_default_font(); }
    void set_isotropic_mapping() override { inner_.set_isotropic_mapping(); }
    // A change to either extent recomputes the shifted origin, but only after an origin has been
    // set, since the shift depends on the scale the two extents give.
    void set_window_extent(int x, int y) override {
        window_x_ = x;
        window_y_ = y;
        inner_.set_window_extent(x, y);
        if (origin_set_) apply_origin();
    }
    void set_viewport_extent(int x, int y) override {
        viewport_x_ = x;
        viewport_y_ = y;
        inner_.set_viewport_extent(x, y);
        if (origin_set_) apply_origin();
    }
    // The painter's origin is stored unshifted, and only the copy passed on is moved.
    void set_window_origin(int x, int y) override {
        origin_x_ = x;
        origin_y_ = y;
        origin_set_ = true;
        apply_origin();
    }
    FontHandle create_font(const FontRequest& r) override { return inner_.create_font(r); }
    FontHandle select_font(FontHandle f) override { return inner_.select_font(f); }
    void delete_font(FontHandle f) override { inner_.delete_font(f); }
    int text_height() override { return inner_.text_height(); }
    int text_width(std::string_view text) override { return inner_.text_width(text); }
    void text_out(int x, int y, std::string_view text) override { inner_.text_out(x, y, text); }
    PenHandle create_pen(ColourRef c) override { return inner_.create_pen(c); }
    PenHandle select_pen(PenHandle p) override { return inner_.select_pen(p); }
    void delete_pen(PenHandle p) override { inner_.delete_pen(p); }
    void move_to(int x, int y) override { inner_.move_to(x, y); }
    void line_to(int x, int y) override { inner_.line_to(x, y); }
    void polyline(const LogicalPoint* p, std::size_t n) override { inner_.polyline(p, n); }
    void fill_rect(int x0, int y0, int x1, int y1, ColourRef c) override {
        inner_.fill_rect(x0, y0, x1, y1, c);
    }
    void fill_polygon(const LogicalPoint* p, std::size_t n, ColourRef c) override {
        inner_.fill_polygon(p, n, c);
    }

private:
    // Device y = (y − origin) × scale with the isotropic scale min(|vx / wx|, |vy / wy|),
    // negative when logical y grows upwards; a shift of `offset` pixels is offset / scale
    // logical units of origin.
    void apply_origin() {
        int y = origin_y_;
        // Until all four extents are nonzero there is no scale, and the origin passes through
        // unshifted.
        if (window_x_ != 0 && window_y_ != 0 && viewport_x_ != 0 && viewport_y_ != 0) {
            // Example: window 2000 by 1000 and viewport 1000 by −500 give a scale of −0.5. An
            // offset of 100 then moves the origin to y + 200, and (y − origin − 200) × −0.5 lands
            // 100 pixels lower.
            const double scale = std::min(std::abs(static_cast<double>(viewport_x_) / window_x_),
                                          std::abs(static_cast<double>(viewport_y_) / window_y_)) *
                                 ((viewport_y_ < 0) != (window_y_ < 0) ? -1.0 : 1.0);
            y = static_cast<int>(std::lround(origin_y_ - offset_ / scale));
        }
        inner_.set_window_origin(origin_x_, y);
    }

    Canvas& inner_;
    int offset_;
    int window_x_ = 0, window_y_ = 0, viewport_x_ = 0, viewport_y_ = 0;
    int origin_x_ = 0, origin_y_ = 0;
    bool origin_set_ = false;
};

}  // namespace

// Moves each channel toward 255 by amount: 0 keeps the colour and 1 gives white. A channel of 32
// at 0.5 becomes lround(143.5) = 144. Red sits in the low byte, then green, then blue.
ColourRef lighter(ColourRef colour, double amount) {
    auto mix = [amount](int c) {
        return static_cast<ColourRef>(std::lround(c + (255 - c) * amount)) & 0xff;
    };
    return mix(colour_red(colour)) | mix(colour_green(colour)) << 8 |
           mix(colour_blue(colour)) << 16;
}

// One scale serves every panel, so all panels share their axes. Only each series' outer band and
// median go to fit_scale, without names or colours; the inner bands are not passed.
PlotScale ribbon_scale(const RibbonChart& chart) {
    XyChart all;
    for (const RibbonPanel& panel : chart.panels) {
        for (const RibbonSeries& s : panel.series) {
            all.bands.push_back({"", 0, s.x, s.outer_low, s.outer_high});
            all.series.push_back({"", 0, s.x, s.median});
        }
    }
    return fit_scale(all);
}

void draw_ribbon_chart(Canvas& canvas, const RibbonChart& chart, const SurfaceRect& surface) {
    // Nothing is drawn for a chart without panels.
    if (chart.panels.empty()) return;
    const int width = surface.right - surface.left;
    // abs keeps the height positive for a surface whose bottom is negative.
    const int height = std::abs(surface.bottom - surface.top);
    const int panels = static_cast<int>(chart.panels.size());
    const PlotScale scale = ribbon_scale(chart);
    for (int p = 0; p < panels; ++p) {
        const RibbonPanel& panel = chart.panels[static_cast<std::size_t>(p)];
        XyChart xy;
        xy.header = panel.header;
        xy.y_caption = chart.y_caption;
        xy.x_caption = chart.x_caption;
        xy.scale = scale;
        // Only the last panel carries the note.
        if (p == panels - 1) xy.note = chart.note;
        // Light bands of every series under the darker ones, medians over both.
        for (const RibbonSeries& s : panel.series) {
            xy.bands.push_back({"", lighter(s.colour, 0.82), s.x, s.outer_low, s.outer_high});
        }
        for (const RibbonSeries& s : panel.series) {
            xy.bands.push_back({"", lighter(s.colour, 0.55), s.x, s.inner_low, s.inner_high});
        }
        for (const RibbonSeries& s : panel.series) {
            xy.series.push_back({s.label, s.colour, s.x, s.median});
        }
        // Panel edges come from 64-bit integer division, so height × p cannot overflow. With
        // height 700 and 3 panels the edges are 0, 233, 466 and 700. Each panel ends where the
        // next begins, so rounding leaves no gap.
        const int top = static_cast<int>(static_cast<long long>(height) * p / panels);
        const int bottom = static_cast<int>(static_cast<long long>(height) * (p + 1) / panels);
        // Each panel is drawn as if at the surface's origin, and the shifted canvas moves it down
        // by its top in device pixels.
        ShiftedCanvas shifted(canvas, top);
        draw_xy_chart(shifted, xy, {0, 0, width, bottom - top});
    }
}

}  // namespace kiv
