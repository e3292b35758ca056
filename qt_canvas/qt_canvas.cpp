// QPainter implementation of the canvas: mapping modes, fonts, pens, text and lines.
#include "qt_canvas/qt_canvas.h"

#include <QByteArrayView>
#include <QColor>
#include <QFontMetricsF>
#include <QPaintDevice>
#include <QPaintEngine>
#include <QRectF>
#include <QStringDecoder>

#include <algorithm>
#include <cmath>
#include <vector>

namespace kiv {

// Decodes with Qt's Shift_JIS decoder; when this Qt build offers no such codec, each byte is read
// as Latin-1 instead, so the text still appears, one character per byte.
QString decode_text(std::string_view text) {
    QStringDecoder decoder("Shift_JIS");
    const QByteArrayView bytes(text.data(), static_cast<qsizetype>(text.size()));
    if (!decoder.isValid()) return QString::fromLatin1(bytes);
    return decoder.decode(bytes);
}

namespace {

// Alpha is left at QColor's default, so every colour is opaque.
QColor to_qcolor(ColourRef c) {
    return QColor(colour_red(c), colour_green(c), colour_blue(c));
}

QPen cosmetic_pen(const QColor& colour, double width, Dash dash = Dash::solid) {
    // The dash value, masked to 0 to 3, indexes this table; a value of 4 would wrap to SolidLine.
    const Qt::PenStyle styles[] = {Qt::SolidLine, Qt::DashLine, Qt::DotLine, Qt::DashDotLine};
    QPen pen(colour, width, styles[static_cast<int>(dash) & 3]);
    // A cosmetic pen keeps its width in device units whatever transform the painter holds.
    pen.setCosmetic(true);
    return pen;
}

// Takes a slot from the free list or appends one; returns the handle (index + 1).
template <typename T>
int store(std::vector<T>& entries, std::vector<int>& free_entries, T value) {
    // A freed handle is reused before the vector grows; the slot's old entry is overwritten.
    // Appending yields size() as the handle, so handle 0 is never issued and stays free for the
    // stock object.
    if (!free_entries.empty()) {
        const int handle = free_entries.back();
        free_entries.pop_back();
        entries[handle - 1] = std::move(value);
        return handle;
    }
    entries.push_back(std::move(value));
    return static_cast<int>(entries.size());
}

}  // namespace

// The painter's font at construction becomes the device default; fonts set on the painter later do
// not change it.
QtCanvas::QtCanvas(QPainter& painter) : painter_(painter), device_default_font_(painter.font()) {
    const QPaintDevice* device = painter_.device();
    pixel_ratio_ = device != nullptr ? device->devicePixelRatioF() : 1.0;
    const QPaintEngine* engine = painter_.paintEngine();
    // Example: at 1200 logical dpi a quarter point is 1200 × 0.25 / 72 ≈ 4.17 device units.
    if (engine != nullptr && engine->type() == QPaintEngine::Pdf && device != nullptr) {
        // Printers and PDF files: a quarter point; one device dot would vanish on paper.
        pen_width_ = device->logicalDpiY() * 0.25 / 72.0;
    } else {
        // Elsewhere the width is the device pixel ratio, e.g. 2.0 on a double-density screen.
        pen_width_ = pixel_ratio_;
    }
    // Aliased lines land on whole pixels, which the pixel-centre snapping in to_device relies on.
    painter_.setRenderHint(QPainter::Antialiasing, false);
    painter_.setRenderHint(QPainter::TextAntialiasing, true);
    // applied_colour_ 0 and an empty style stand for this pen, so apply_pen sets nothing while the
    // stock pen stays selected.
    painter_.setPen(cosmetic_pen(Qt::black, pen_width_));
    // Gaps in dashed and dotted lines are left unpainted rather than filled with the background.
    painter_.setBackgroundMode(Qt::TransparentMode);
}

// Pens are handed to the painter only when a line needs them, and only when the colour
// differs from the one it has: a chart selects a pen and the stock pen around every segment.
void QtCanvas::apply_pen() {
    // Handle 0 is the stock pen, colour 0 with the default style; any other handle h reads pens_[h
    // − 1].
    const Pen pen = pen_ == 0 ? Pen{0, {}} : pens_[pen_ - 1];
    if (pen.colour == applied_colour_ && pen.style == applied_style_) return;
    // The style width is at least 1; e.g. width 3 on a screen with ratio 2 gives a 6-unit pen.
    painter_.setPen(cosmetic_pen(to_qcolor(pen.colour), pen_width_ * std::max(pen.style.width, 1),
                                 pen.style.dash));
    applied_colour_ = pen.colour;
    applied_style_ = pen.style;
}

void QtCanvas::select_device_default_font() {
    // Handle 0 means the device default font; the dirty flag makes device_font realise it again.
    font_ = 0;
    font_dirty_ = true;
}

void QtCanvas::set_isotropic_mapping() {
    isotropic_ = true;
    update_scale();
}

void QtCanvas::set_window_extent(int x, int y) {
    // A zero extent would divide by zero in update_scale.
    if (x == 0 || y == 0) return;  // no extent: the previous one stays
    window_x_ = x;
    window_y_ = y;
    update_scale();
}

void QtCanvas::set_viewport_extent(int x, int y) {
    if (x == 0 || y == 0) return;
    viewport_x_ = x;
    viewport_y_ = y;
    update_scale();
}

// No rescale is needed: to_device subtracts the origin on every call.
void QtCanvas::set_window_origin(int x, int y) {
    origin_x_ = x;
    origin_y_ = y;
}

// One scale for both axes in physical length: the largest at which the window fits the
// viewport. On a device with square pixels it is min(|vx| / |wx|, |vy| / |wy|) pixels per unit.
void QtCanvas::update_scale() {
    // Without isotropic mapping one logical unit is one device unit and the stored extents are
    // ignored.
    if (!isotropic_) {
        scale_x_ = scale_y_ = 1.0;
    } else {
        const QPaintDevice* device = painter_.device();
        const double dpi_x = device != nullptr ? device->physicalDpiX() : 96.0;
        const double dpi_y = device != nullptr ? device->physicalDpiY() : 96.0;
        // Example: viewport 800 × 600, window 1000 × −1000, 96 dpi: inches are 0.00833 and
        // 0.00625, the smaller wins, so scale_x is 0.6 and scale_y is −0.6 because the signs
        // differ, making y grow upwards.
        const double inches_x =
            std::abs(static_cast<double>(viewport_x_)) / (std::abs(window_x_) * dpi_x);
        const double inches_y =
            std::abs(static_cast<double>(viewport_y_)) / (std::abs(window_y_) * dpi_y);
        const double inches = std::min(inches_x, inches_y);
        scale_x_ = inches * dpi_x * ((viewport_x_ < 0) != (window_x_ < 0) ? -1.0 : 1.0);
        scale_y_ = inches * dpi_y * ((viewport_y_ < 0) != (window_y_ < 0) ? -1.0 : 1.0);
    }
    // The realised font's pixel size depends on scale_y_, so any mapping change invalidates it.
    font_dirty_ = true;
}

// Example: x 10, origin 0, scale 0.6, ratio 2: dx is 12, which floors to 12; adding 0.5 gives
// 12.5, and dividing by 2 gives 6.25, the centre of physical pixel 12 in the painter's units.
QPointF QtCanvas::to_device(int x, int y) const {
    const double dx = (static_cast<double>(x) - origin_x_) * scale_x_ * pixel_ratio_;
    const double dy = (static_cast<double>(y) - origin_y_) * scale_y_ * pixel_ratio_;
    return QPointF((std::floor(dx) + 0.5) / pixel_ratio_, (std::floor(dy) + 0.5) / pixel_ratio_);
}

FontHandle QtCanvas::create_font(const FontRequest& request) {
    return static_cast<FontHandle>(store(fonts_, free_fonts_, request));
}

FontHandle QtCanvas::select_font(FontHandle font) {
    const int previous = font_;
    const int handle = static_cast<int>(font);
    // Handle 0 selects the device default font; an out-of-range handle leaves the selection as it
    // is, yet the previous handle is still returned.
    if (handle >= 0 && handle <= static_cast<int>(fonts_.size())) {
        font_ = handle;
        font_dirty_ = true;
    }
    return static_cast<FontHandle>(previous);
}

void QtCanvas::delete_font(FontHandle font) {
    const int handle = static_cast<int>(font);
    // Handle 0 and the selected font are never freed; a freed request stays in its slot until
    // store reuses it.
    if (handle > 0 && handle <= static_cast<int>(fonts_.size()) && handle != font_) {
        free_fonts_.push_back(handle);
    }
}

const QFont& QtCanvas::device_font() {
    // The cached font stands until the selection or the mapping changes.
    if (!font_dirty_) return realised_font_;
    font_dirty_ = false;
    if (font_ == 0) {
        realised_font_ = device_default_font_;
        return realised_font_;
    }
    const FontRequest& request = fonts_[font_ - 1];
    // Fixed-pitch or modern requests ask for the monospace family; otherwise the empty family
    // leaves the choice to the style hint.
    QFont font(request.fixed_pitch || request.modern ? QStringLiteral("monospace") : QString());
    font.setStyleHint(request.fixed_pitch || request.modern ? QFont::TypeWriter : QFont::AnyStyle);
    font.setFixedPitch(request.fixed_pitch);
    // The weight is clamped into Qt's 1 to 1000 range.
    font.setWeight(static_cast<QFont::Weight>(std::clamp(request.weight, 1, 1000)));
    font.setHintingPreference(QFont::PreferNoHinting);
    // The request is a cell height; Qt sizes fonts by their em. Measure the face's cell height
    // per em once at a large size and choose the em that gives the requested cell.
    font.setPixelSize(1000);
    // Example: cell_per_em 1.17 and a requested height of 20 at scale_y −0.6 give a cell of 12, so
    // the em is lround(12 / 1.17) = 10 pixels; the result is never below 1.
    const double cell_per_em = QFontMetricsF(font, painter_.device()).height() / 1000.0;
    const double cell = std::abs(request.height * scale_y_);
    font.setPixelSize(std::max(1, static_cast<int>(std::lround(cell / cell_per_em))));
    realised_font_ = font;
    return realised_font_;
}

int QtCanvas::text_height() {
    const double cell = QFontMetricsF(device_font(), painter_.device()).height();
    // The device cell is converted back to logical units, e.g. 14 pixels at |scale_y| 0.6 gives
    // lround(23.3) = 23.
    return static_cast<int>(std::lround(cell / std::abs(scale_y_)));
}

void QtCanvas::text_out(int x, int y, std::string_view text) {
    const QFont& font = device_font();
    const QString string = decode_text(text);
    const QFontMetricsF metrics(font, painter_.device());
    // at is the top-left of the text cell; the baseline lies one ascent below it.
    const QPointF at = to_device(x, y);
    // Text cells are opaque: white behind the glyphs, black glyphs, whatever pen is current.
    painter_.fillRect(QRectF(at.x(), at.y(), metrics.horizontalAdvance(string), metrics.height()),
                      Qt::white);
    painter_.setPen(cosmetic_pen(Qt::black, pen_width_));
    // The painter now holds the black stock-style pen, so the record is reset to the values that
    // stand for it, and the next apply_pen compares against what the painter really holds.
    applied_colour_ = 0;
    applied_style_ = {};
    painter_.setFont(font);
    painter_.drawText(QPointF(at.x(), at.y() + metrics.ascent()), string);
}

PenHandle QtCanvas::create_pen(ColourRef colour) {
    return static_cast<PenHandle>(store(pens_, free_pens_, Pen{colour, {}}));
}

PenHandle QtCanvas::create_styled_pen(ColourRef colour, PenStyle style) {
    return static_cast<PenHandle>(store(pens_, free_pens_, Pen{colour, style}));
}

PenHandle QtCanvas::select_pen(PenHandle pen) {
    const int previous = pen_;
    const int handle = static_cast<int>(pen);
    // Same range rules as select_font: 0 is the stock pen and an out-of-range handle changes
    // nothing.
    if (handle >= 0 && handle <= static_cast<int>(pens_.size())) pen_ = handle;
    return static_cast<PenHandle>(previous);
}

void QtCanvas::delete_pen(PenHandle pen) {
    const int handle = static_cast<int>(pen);
    // The selected pen and handle 0 are never freed.
    if (handle > 0 && handle <= static_cast<int>(pens_.size()) && handle != pen_) {
        free_pens_.push_back(handle);
    }
}

void QtCanvas::move_to(int x, int y) {
    // The current point is kept in device coordinates, already snapped.
    current_ = to_device(x, y);
}

void QtCanvas::line_to(int x, int y) {
    const QPointF to = to_device(x, y);
    // The pen may have been reselected since the last line, so it is applied at each segment.
    apply_pen();
    painter_.drawLine(current_, to);
    current_ = to;
}

std::vector<QPointF> QtCanvas::device_points(const LogicalPoint* points, std::size_t count) const {
    std::vector<QPointF> device;
    device.reserve(count);
    for (std::size_t i = 0; i < count; ++i) device.push_back(to_device(points[i].x, points[i].y));
    return device;
}

void QtCanvas::polyline(const LogicalPoint* points, std::size_t count) {
    // An empty list draws nothing and leaves the current point unchanged.
    if (count == 0) return;
    apply_pen();
    if (!reduce_columns_) {
        const std::vector<QPointF> all = device_points(points, count);
        painter_.drawPolyline(all.data(), static_cast<int>(all.size()));
        current_ = all.back();
        return;
    }
    std::vector<QPointF> path;
    // At most 4096 slots are reserved up front; the path grows past that when needed.
    path.reserve(std::min<std::size_t>(count, 4096));
    std::size_t first = 0;
    QPointF first_point = to_device(points[0].x, points[0].y);
    // Each pass takes one run of consecutive points in the same pixel column.
    while (first < count) {
        // The points from `first` on that share its device pixel column.
        std::size_t end = first + 1;
        QPointF lowest = first_point, highest = first_point, last = first_point;
        std::size_t lowest_at = first, highest_at = first;
        QPointF next;
        for (; end < count; ++end) {
            next = to_device(points[end].x, points[end].y);
            // Exact comparison works because to_device snaps every x to a pixel centre, so points
            // in one column share the same double.
            if (next.x() != first_point.x()) break;
            if (next.y() < lowest.y()) {
                lowest = next;
                lowest_at = end;
            }
            if (next.y() > highest.y()) {
                highest = next;
                highest_at = end;
            }
            last = next;
        }
        path.push_back(first_point);
        if (end - first > 1) {
            // The extremes are kept in the order they occur, and are dropped where they coincide
            // with the first or the last point. Example: ys 5, 9, 2, 7 become 5, 9, 2, 7; ys 5, 2,
            // 9, 9 become 5, 2, 9, 9.
            if (lowest_at < highest_at) {
                if (lowest_at != first) path.push_back(lowest);
                if (highest_at != end - 1) path.push_back(highest);
            } else {
                if (highest_at != first) path.push_back(highest);
                // When every y in the run is equal, both extremes are the first point and nothing
                // extra is pushed.
                if (lowest_at != end - 1 && lowest_at != first) path.push_back(lowest);
            }
            path.push_back(last);
        }
        first = end;
        // The point that ended the run starts the next one; after the final run next is unused.
        first_point = next;
    }
    // A path of one point is doubled so drawPolyline receives two points.
    if (path.size() == 1) path.push_back(path.front());
    painter_.drawPolyline(path.data(), static_cast<int>(path.size()));
    current_ = path.back();
}

int QtCanvas::text_width(std::string_view text) {
    const double width =
        QFontMetricsF(device_font(), painter_.device()).horizontalAdvance(decode_text(text));
    // Rounding up keeps the width from being under-reported, e.g. 31 pixels at 0.6 gives 52.
    return static_cast<int>(std::ceil(width / std::abs(scale_x_)));
}

void QtCanvas::fill_polygon(const LogicalPoint* points, std::size_t count, ColourRef colour) {
    // Fewer than three corners enclose no area.
    if (count < 3) return;
    const std::vector<QPointF> corners = device_points(points, count);
    // The pen and brush are restored afterwards, so the applied-pen record stays true.
    const QPen pen = painter_.pen();
    const QBrush brush = painter_.brush();
    painter_.setPen(Qt::NoPen);
    painter_.setBrush(to_qcolor(colour));
    painter_.drawPolygon(corners.data(), static_cast<int>(corners.size()));
    painter_.setPen(pen);
    painter_.setBrush(brush);
}

void QtCanvas::fill_rect(int x0, int y0, int x1, int y1, ColourRef colour) {
    // Normalising allows the corners in either order; both are snapped to pixel centres first.
    painter_.fillRect(QRectF(to_device(x0, y0), to_device(x1, y1)).normalized(), to_qcolor(colour));
}

}  // namespace kiv
