// The canvas on a QPainter: draws the painter's picture on a widget, an image, a PDF file or a
// printer page.
#pragma once

#include <QFont>
#include <QPainter>
#include <QPointF>
#include <QString>

#include <string_view>
#include <vector>

#include "ui/canvas.h"

namespace kiv {

// 8-bit text of code page 932 (Shift_JIS) as a QString, by Qt's codec.
QString decode_text(std::string_view text);

// Draws on an active QPainter. Lines are aliased and as thin as is clearly visible; text is
// drawn in device space with the font scaled to device pixels, so it stays upright under a
// mapping whose y axis grows upwards. The painter's transform is left alone; its pen, font and
// render hints are changed while the canvas draws.
class QtCanvas final : public Canvas {
public:
    explicit QtCanvas(QPainter& painter);

    void select_device_default_font() override;
    void set_isotropic_mapping() override;
    void set_window_extent(int x, int y) override;
    void set_viewport_extent(int x, int y) override;
    void set_window_origin(int x, int y) override;

    FontHandle create_font(const FontRequest& request) override;
    FontHandle select_font(FontHandle font) override;
    void delete_font(FontHandle font) override;
    int text_height() override;
    void text_out(int x, int y, std::string_view text) override;

    PenHandle create_pen(ColourRef colour) override;
    PenHandle create_styled_pen(ColourRef colour, PenStyle style) override;
    PenHandle select_pen(PenHandle pen) override;
    void delete_pen(PenHandle pen) override;

    void move_to(int x, int y) override;
    void line_to(int x, int y) override;
    // Points that fall in one device pixel column are reduced to the first, the lowest, the
    // highest and the last of them, which covers the same pixels: a long run draws no more
    // points than the surface has columns (four per column at most).
    void polyline(const LogicalPoint* points, std::size_t count) override;
    // Whether polylines are reduced per device pixel column (the default); off, every point is
    // drawn, which shows that the reduction changes no pixel.
    void set_column_reduction(bool on) { reduce_columns_ = on; }
    int text_width(std::string_view text) override;
    void fill_rect(int x0, int y0, int x1, int y1, ColourRef colour) override;
    void fill_polygon(const LogicalPoint* points, std::size_t count, ColourRef colour) override;

    // The device point of a logical point under the current mapping, on the centre of a device
    // pixel, so that aliased lines cover the same pixels however they are drawn.
    QPointF to_device(int x, int y) const;
    std::vector<QPointF> device_points(const LogicalPoint* points, std::size_t count) const;
    // The width of the pens: one screen pixel (the device pixel ratio in device pixels) on
    // screens and images, a quarter point on printers and PDF files.
    double pen_width() const { return pen_width_; }
    // Device units per logical unit along x and y (negative where the axis is mirrored).
    double scale_x() const { return scale_x_; }
    double scale_y() const { return scale_y_; }

private:
    // The current font, realised in device pixels for the current mapping.
    const QFont& device_font();
    void update_scale();
    void apply_pen();

    QPainter& painter_;

    bool isotropic_ = false;
    int window_x_ = 1, window_y_ = 1;
    int viewport_x_ = 1, viewport_y_ = 1;
    int origin_x_ = 0, origin_y_ = 0;
    double scale_x_ = 1.0, scale_y_ = 1.0;

    QFont device_default_font_;
    std::vector<FontRequest> fonts_;  // handle h is fonts_[h − 1]
    std::vector<int> free_fonts_;
    int font_ = 0;
    bool font_dirty_ = true;
    QFont realised_font_;

    struct Pen {
        ColourRef colour;
        PenStyle style;
    };
    std::vector<Pen> pens_;  // handle h is pens_[h − 1]
    std::vector<int> free_pens_;
    int pen_ = 0;
    ColourRef applied_colour_ = 0;  // colour and style of the pen the painter holds
    PenStyle applied_style_{};

    QPointF current_;  // device coordinates
    double pixel_ratio_ = 1.0;
    bool reduce_columns_ = true;
    double pen_width_ = 1.0;
};

}  // namespace kiv
