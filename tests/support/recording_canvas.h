// A canvas that draws nothing and keeps every call with its arguments, for tests of painters.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "ui/canvas.h"

namespace kiv::testing {

enum class Op {
    SelectDeviceDefaultFont,
    SetIsotropicMapping,
    SetWindowExtent,
    SetViewportExtent,
    SetWindowOrigin,
    CreateFont,
    SelectFont,
    DeleteFont,
    TextHeight,
    TextOut,
    CreatePen,
    SelectPen,
    DeletePen,
    MoveTo,
    LineTo,
    Polyline,
    TextWidth,
    FillRect,
    FillPolygon,
};

struct Call {
    Op op;
    int x = 0;  // point or extent; font height for CreateFont; first corner for FillRect
    int y = 0;
    int handle = 0;  // font or pen handle made, selected or deleted
    ColourRef colour = 0;
    std::string text = {};
    int x1 = 0;  // the second corner of FillRect; the point count of Polyline
    int y1 = 0;
};

struct Text {
    int x;
    int y;
    std::string text;
    bool operator==(const Text&) const = default;
};

struct Segment {
    int x0, y0, x1, y1;
    ColourRef colour;
    bool operator==(const Segment&) const = default;
};

class RecordingCanvas : public Canvas {
public:
    // Cell heights the canvas reports: of the device's default font, and of a created font as
    // its requested height unless set here.
    int default_font_height = 16;
    // Every character is this wide, in logical units (a fixed-pitch face at cell height 40).
    int char_width = 20;
    std::map<int, int> created_font_heights;

    std::vector<Call> calls;

    void select_device_default_font() override {
        calls.push_back({Op::SelectDeviceDefaultFont});
        font_ = 0;
    }
    void set_isotropic_mapping() override { calls.push_back({Op::SetIsotropicMapping}); }
    void set_window_extent(int x, int y) override { calls.push_back({Op::SetWindowExtent, x, y}); }
    void set_viewport_extent(int x, int y) override {
        calls.push_back({Op::SetViewportExtent, x, y});
    }
    void set_window_origin(int x, int y) override { calls.push_back({Op::SetWindowOrigin, x, y}); }

    FontHandle create_font(const FontRequest& request) override {
        const int handle = next_handle_++;
        fonts_[handle] = request;
        live_fonts_.insert(handle);
        calls.push_back({Op::CreateFont, request.height, 0, handle});
        return static_cast<FontHandle>(handle);
    }
    FontHandle select_font(FontHandle font) override {
        const int previous = font_;
        font_ = static_cast<int>(font);
        calls.push_back({Op::SelectFont, 0, 0, font_});
        return static_cast<FontHandle>(previous);
    }
    void delete_font(FontHandle font) override {
        live_fonts_.erase(static_cast<int>(font));
        calls.push_back({Op::DeleteFont, 0, 0, static_cast<int>(font)});
    }
    int text_height() override {
        calls.push_back({Op::TextHeight});
        if (font_ == 0) return default_font_height;
        auto it = created_font_heights.find(font_);
        return it != created_font_heights.end() ? it->second : fonts_[font_].height;
    }
    int text_width(std::string_view text) override {
        calls.push_back({Op::TextWidth, 0, 0, font_, 0, std::string(text)});
        return static_cast<int>(text.size()) * char_width;
    }
    void text_out(int x, int y, std::string_view text) override {
        calls.push_back({Op::TextOut, x, y, font_, 0, std::string(text)});
    }

    PenHandle create_pen(ColourRef colour) override {
        const int handle = next_handle_++;
        pens_[handle] = colour;
        live_pens_.insert(handle);
        calls.push_back({Op::CreatePen, 0, 0, handle, colour});
        return static_cast<PenHandle>(handle);
    }
    PenHandle select_pen(PenHandle pen) override {
        const int previous = pen_;
        pen_ = static_cast<int>(pen);
        calls.push_back({Op::SelectPen, 0, 0, pen_});
        return static_cast<PenHandle>(previous);
    }
    void delete_pen(PenHandle pen) override {
        live_pens_.erase(static_cast<int>(pen));
        calls.push_back({Op::DeletePen, 0, 0, static_cast<int>(pen)});
    }

    void move_to(int x, int y) override {
        calls.push_back({Op::MoveTo, x, y});
        x_ = x;
        y_ = y;
    }
    void line_to(int x, int y) override {
        segments_.push_back({x_, y_, x, y, pen_ == 0 ? 0 : pens_[pen_]});
        polyline_segment_.push_back(false);
        calls.push_back({Op::LineTo, x, y, pen_, pen_ == 0 ? 0u : pens_[pen_]});
        x_ = x;
        y_ = y;
    }

    void polyline(const LogicalPoint* points, std::size_t count) override {
        const ColourRef colour = pen_ == 0 ? 0 : pens_[pen_];
        for (std::size_t i = 1; i < count; ++i) {
            segments_.push_back(
                {points[i - 1].x, points[i - 1].y, points[i].x, points[i].y, colour});
            polyline_segment_.push_back(true);
        }
        Call call{Op::Polyline, 0, 0, pen_, colour};
        call.x1 = static_cast<int>(count);
        calls.push_back(call);
        if (count > 0) {
            x_ = points[count - 1].x;
            y_ = points[count - 1].y;
        }
    }
    void fill_polygon(const LogicalPoint* points, std::size_t count, ColourRef colour) override {
        Call call{Op::FillPolygon, count > 0 ? points[0].x : 0, count > 0 ? points[0].y : 0, 0,
                  colour};
        call.x1 = static_cast<int>(count);
        calls.push_back(call);
        polygons.emplace_back(points, points + count);
    }
    // The corners of every filled polygon, in order.
    std::vector<std::vector<LogicalPoint>> polygons;

    void fill_rect(int x0, int y0, int x1, int y1, ColourRef colour) override {
        Call call{Op::FillRect, x0, y0, 0, colour};
        call.x1 = x1;
        call.y1 = y1;
        calls.push_back(call);
    }

    // Every text drawn, in order.
    std::vector<Text> texts() const {
        std::vector<Text> out;
        for (const Call& c : calls) {
            if (c.op == Op::TextOut) out.push_back({c.x, c.y, c.text});
        }
        return out;
    }
    // Every line drawn, with the colour of the pen it was drawn with (stock pen: black, 0).
    const std::vector<Segment>& segments() const { return segments_; }
    // The curves: every segment of a polyline, in order.
    std::vector<Segment> curve_segments() const {
        std::vector<Segment> out;
        for (std::size_t i = 0; i < segments_.size(); ++i) {
            if (polyline_segment_[i]) out.push_back(segments_[i]);
        }
        return out;
    }
    // Lines drawn with a created pen: the legend samples and the curves.
    std::vector<Segment> coloured_segments() const {
        std::vector<Segment> out;
        std::size_t s = 0;
        for (const Call& c : calls) {
            if (c.op == Op::LineTo) {
                if (c.handle != 0) out.push_back(segments_[s]);
                ++s;
            } else if (c.op == Op::Polyline) {
                for (int i = 1; i < c.x1; ++i) out.push_back(segments_[s++]);
            }
        }
        return out;
    }
    int count(Op op) const {
        int n = 0;
        for (const Call& c : calls) n += c.op == op;
        return n;
    }
    // Objects created and not deleted.
    std::size_t live_objects() const { return live_fonts_.size() + live_pens_.size(); }

private:
    int next_handle_ = 1;
    int font_ = 0;
    int pen_ = 0;
    int x_ = 0;
    int y_ = 0;
    std::map<int, FontRequest> fonts_;
    std::map<int, ColourRef> pens_;
    std::set<int> live_fonts_;
    std::set<int> live_pens_;
    std::vector<Segment> segments_;
    std::vector<bool> polyline_segment_;  // per segment: drawn by polyline (a curve)
};

}  // namespace kiv::testing
