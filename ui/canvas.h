// The drawing surface the chart painter works on: a small graphics-device interface with
// mapping modes, fonts, pens, lines and text. Qt implements it for windows, images and
// printers; tests record the calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kiv {

// A font or pen owned by a canvas. Value 0 is the canvas's own stock object: the device's
// default font, the default pen (solid black, one device pixel wide).
enum class FontHandle : std::int32_t { device_default = 0 };
enum class PenHandle : std::int32_t { stock_black = 0 };

// Colour in the layout 0x00BBGGRR (red in the lowest byte).
using ColourRef = std::uint32_t;

inline constexpr ColourRef colour_white = 0x00FFFFFF;

// How a styled pen draws: `width` times as wide as the thinnest pen, with a dash pattern.
enum class Dash : std::uint8_t { solid, dashed, dotted, dash_dot };
struct PenStyle {
    int width = 1;
    Dash dash = Dash::solid;
    bool operator==(const PenStyle&) const = default;
};

// A point in logical units.
struct LogicalPoint {
    int x;
    int y;
    bool operator==(const LogicalPoint&) const = default;
};

inline constexpr int colour_red(ColourRef c) {
    return static_cast<int>(c & 0xff);
}
inline constexpr int colour_green(ColourRef c) {
    return static_cast<int>((c >> 8) & 0xff);
}
inline constexpr int colour_blue(ColourRef c) {
    return static_cast<int>((c >> 16) & 0xff);
}

// What a painter asks of a font. The canvas picks a face that fits.
struct FontRequest {
    int height;        // cell height (ascent + descent) in logical units
    int weight;        // 400 is normal
    bool fixed_pitch;  // every character as wide as the others
    bool modern;       // a family of constant stroke width ("modern" faces such as Courier)
};

inline constexpr int font_weight_normal = 400;

// A canvas starts in its default state: the text mapping (one logical unit per device pixel, y
// growing downwards, origin at the surface's top-left), the device's default font, the stock
// black pen, black text on an opaque white background, text aligned at its top-left, and the
// current point at the origin.
class Canvas {
public:
    virtual ~Canvas() = default;

    // Selects the device's default font (its stock font) into the canvas.
    virtual void select_device_default_font() = 0;

    // Switches to the isotropic mapping: one scale for both axes, chosen when the viewport
    // extent is set so that the logical window (set before it) fits the viewport and keeps its
    // proportions. A negative viewport y extent makes logical y grow upwards. Device point =
    // ((x − origin x) × s × sign(viewport x / window x), (y − origin y) × s × sign(viewport y /
    // window y)), so the window origin lands on the surface's top-left, and the strip the
    // window does not fill stays at the right or at the bottom.
    virtual void set_isotropic_mapping() = 0;
    virtual void set_window_extent(int x, int y) = 0;
    virtual void set_viewport_extent(int x, int y) = 0;
    virtual void set_window_origin(int x, int y) = 0;

    virtual FontHandle create_font(const FontRequest& request) = 0;
    // Makes `font` current; returns the font it replaces.
    virtual FontHandle select_font(FontHandle font) = 0;
    // Deletes a created font that is not selected.
    virtual void delete_font(FontHandle font) = 0;
    // The current font's cell height in logical units of the current mapping.
    virtual int text_height() = 0;
    // The width of `text` in the current font, in logical units of the current mapping.
    virtual int text_width(std::string_view text) = 0;
    // Draws 8-bit text whose cell's top-left corner is at the logical point, glyphs upright
    // whatever the mapping, with an opaque white background. The bytes are code page 932
    // (Shift_JIS) text, of which ASCII is a part.
    virtual void text_out(int x, int y, std::string_view text) = 0;

    // A solid pen in the thinnest clearly visible width, whatever the mapping: one pixel of the
    // screen (device pixels times the device pixel ratio), at least a quarter point on paper.
    virtual PenHandle create_pen(ColourRef colour) = 0;
    // A pen of the given colour and style. A canvas that has no styles draws it as create_pen.
    virtual PenHandle create_styled_pen(ColourRef colour, PenStyle style) {
        (void)style;
        return create_pen(colour);
    }
    // Makes `pen` current; returns the pen it replaces.
    virtual PenHandle select_pen(PenHandle pen) = 0;
    // Deletes a created pen that is not selected.
    virtual void delete_pen(PenHandle pen) = 0;

    // Sets the current point.
    virtual void move_to(int x, int y) = 0;
    // Draws a line with the current pen from the current point, which then moves to (x, y).
    virtual void line_to(int x, int y) = 0;
    // Draws lines with the current pen through the points in order, as move_to the first and
    // line_to each further one would, and leaves the current point at the last.
    virtual void polyline(const LogicalPoint* points, std::size_t count) = 0;

    // Fills the rectangle between two corners with a colour, without an outline.
    virtual void fill_rect(int x0, int y0, int x1, int y1, ColourRef colour) = 0;
    // Fills the polygon through the points (closed from the last back to the first) with a
    // colour, without an outline.
    virtual void fill_polygon(const LogicalPoint* points, std::size_t count, ColourRef colour) = 0;
};

// The size of a surface in device units. Only the differences right − left and bottom − top
// matter, and the sign of bottom − top is ignored (printer pages arrive with a negative bottom).
struct SurfaceRect {
    int left;
    int top;
    int right;
    int bottom;
};

}  // namespace kiv
