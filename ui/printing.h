// What a print job is, apart from the printer: the document name, the messages, and the page
// area handed to the painter.
#pragma once

#include "ui/canvas.h"

namespace kiv {

inline constexpr const char* print_document_name = "KiV";
inline constexpr const char* print_error_text = "Unable to start print job";
inline constexpr const char* print_error_caption = "Error";

// The page area in printer pixels: 8.2 inches wide and 11.6 inches tall from the printable
// area's top-left, whatever the paper, in integer arithmetic that truncates toward zero; the
// bottom is negative.
constexpr SurfaceRect page_rectangle(int dpi_x, int dpi_y) {
    return {0, 0, dpi_x * 82 / 10, (-dpi_y * 116) / 10};
}

}  // namespace kiv
