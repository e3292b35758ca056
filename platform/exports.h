// What the window writes to files: the picture as PNG, SVG or PDF, drawn by the same painter as
// the window, the printer and kiv-run; and the safe writing of every file it saves.
#pragma once

#include <QByteArray>
#include <QPainter>
#include <QSize>
#include <QString>

#include <optional>
#include <string_view>

#include "model/model_state.h"
#include "ui/views.h"
#include "ui/xy_chart.h"

namespace kiv {

// Writes `bytes` to the file at `path` the way kiv-run writes its files: to a temporary beside
// the target that is renamed over it only when everything was written (QSaveFile), so that a
// failed write leaves the old file as it was and no temporary behind. An existing file keeps
// its mode; a symbolic link keeps pointing where it did and its target is replaced. A device,
// FIFO, socket, directory or dangling link is never written. The reason when the file cannot
// be written ("No space left on device"), nothing when it was.
std::optional<QString> write_file_safely(const QString& path, const QByteArray& bytes);

enum class PictureFormat { Png, Svg, Pdf };

// The format a file name asks for by its ending (.png, .svg, .pdf, in any case); nothing for
// another ending.
std::optional<PictureFormat> picture_format_of(const QString& path);

// What the window shows, on a painter of the given size: the title page, or the chart with the
// views that are on and, when `rt` is given, its R(t) chart under it (rt_view_surfaces).
void paint_window_picture(QPainter& painter, QSize size, const ModelState& state,
                          std::string_view stop_reason, const ChartViews& views, const XyChart* rt);

// The size of an exported picture: kiv-run's 1200 × 700 (pixels, points for PDF), twice as
// tall with the R(t) chart under the chart.
QSize export_size(bool with_rt);

// The picture in `format`, drawn at `size` on a white background; empty when it cannot be
// encoded.
QByteArray picture_bytes(PictureFormat format, QSize size, const ModelState& state,
                         std::string_view stop_reason, const ChartViews& views, const XyChart* rt);

}  // namespace kiv
