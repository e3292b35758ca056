// CSV of the results table and chart files.
#include "cli/exports.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QSvgGenerator>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>

#include "analysis/results_table.h"

#include "qt_canvas/qt_canvas.h"
#include "ui/chart_painter.h"

namespace kiv::cli {

// Writes the header, then one row per table index from 0 to n inclusive, so a run of n steps gives
// n + 1 rows. The line buffer is cleared and reused for every row rather than rebuilt.
void write_results_csv(std::FILE* out, const ModelState& state) {
    std::fputs(analysis::results_csv_header, out);
    // The clamp keeps the loop inside the table: n_steps 400 gives rows 0..400, a negative n_steps
    // gives row 0 alone, and anything above max_steps stops at max_steps.
    const int n = std::clamp(state.params.n_steps, 0, max_steps);
    std::string line;
    for (int j = 0; j <= n; ++j) {
        line.clear();
        analysis::append_results_csv_row(state, j, line);
        std::fwrite(line.data(), 1, line.size(), out);
    }
}

namespace {

// A PDF's creation date as SOURCE_DATE_EPOCH gives it, for files that are the same bytes when
// made again: the date Qt wrote is replaced by one of the same length, so that the file's
// cross-reference offsets stay right. Without SOURCE_DATE_EPOCH (or with one that is not a
// whole number of seconds) the PDF keeps the time it was made.
void date_pdf_from_source_date_epoch(QByteArray& pdf) {
    const char* epoch_text = std::getenv("SOURCE_DATE_EPOCH");
    if (epoch_text == nullptr) return;
    long long epoch = 0;
    const char* end = epoch_text + std::strlen(epoch_text);
    const auto [ptr, ec] = std::from_chars(epoch_text, end, epoch);
    // Refuses a parse error, trailing text ("12s" stops at 's', so ptr != end), an empty variable
    // and a negative epoch; in each case the PDF keeps its own date.
    if (ec != std::errc() || ptr != end || end == epoch_text || epoch < 0) return;
    const std::time_t seconds = static_cast<std::time_t>(epoch);
    std::tm utc{};
    if (gmtime_r(&seconds, &utc) == nullptr) return;
    char date[16];
    // The date must be exactly 14 characters (YYYYMMDDHHMMSS) to replace Qt's in place; a year
    // past 9999 would give more, and the PDF is then left as it is.
    if (std::strftime(date, sizeof date, "%Y%m%d%H%M%S", &utc) != 14) return;
    const QByteArray key = "/CreationDate (D:";
    const qsizetype at = pdf.indexOf(key);
    // The key must be followed by at least 14 bytes inside the buffer, or replace would reach past
    // the PDF's end.
    if (at < 0 || at + key.size() + 14 > pdf.size()) return;
    // Replaces 14 bytes with 14 bytes, so every later byte keeps its offset and the
    // cross-reference table stays valid.
    pdf.replace(at + key.size(), 14, QByteArray(date, 14));
}

}  // namespace

// Renders the whole picture into a byte array first and writes it to `out` in one call, so a
// picture that fails to encode writes nothing to `out`.
std::optional<std::string> write_picture(
    ChartFormat format, std::FILE* out, int width, int height,
    const std::function<void(Canvas&, const SurfaceRect&)>& draw) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    auto paint = [&](QPaintDevice& device) {
        QPainter painter(&device);
        // The canvas starts white, because a new RGB32 QImage holds no defined pixels and the PDF
        // and SVG would otherwise have no background.
        painter.fillRect(QRect(0, 0, width, height), Qt::white);
        QtCanvas canvas(painter);
        draw(canvas, {0, 0, width, height});
    };
    switch (format) {
        case ChartFormat::Png: {
            QImage image(width, height, QImage::Format_RGB32);
            paint(image);
            if (!image.save(&buffer, "PNG")) return "the PNG image could not be encoded";
            break;
        }
        case ChartFormat::Svg: {
            QSvgGenerator svg;
            svg.setOutputDevice(&buffer);
            svg.setSize(QSize(width, height));
            svg.setViewBox(QRect(0, 0, width, height));
            svg.setTitle(QStringLiteral("KiV"));
            paint(svg);
            break;
        }
        case ChartFormat::Pdf: {
            QPdfWriter pdf(&buffer);
            pdf.setTitle(QStringLiteral("KiV"));
            // At 72 dots per inch one device unit is one point, so width and height are both the
            // page size in points and the drawing surface.
            pdf.setResolution(72);
            pdf.setPageSize(QPageSize(QSizeF(width, height), QPageSize::Point, QString(),
                                      QPageSize::ExactMatch));
            pdf.setPageMargins(QMarginsF(0, 0, 0, 0));
            paint(pdf);
            // The painter ended when paint returned, so the PDF is complete in `bytes`; its date
            // can now be patched. The isOpen check below then skips this buffer.
            buffer.close();
            date_pdf_from_source_date_epoch(bytes);
            break;
        }
    }
    if (buffer.isOpen()) buffer.close();
    if (bytes.isEmpty()) return std::string("the picture could not be drawn");
    // errno is cleared so that a stale value is not reported; EIO stands in when fwrite fails
    // without setting it.
    errno = 0;
    const auto size = static_cast<std::size_t>(bytes.size());
    if (std::fwrite(bytes.constData(), 1, size, out) != size) {
        return std::string(std::strerror(errno != 0 ? errno : EIO));
    }
    return std::nullopt;
}

std::optional<std::string> write_chart(const ModelState& state, ChartFormat format, std::FILE* out,
                                       int width, int height) {
    return write_picture(format, out, width, height,
                         [&state](Canvas& canvas, const SurfaceRect& surface) {
                             paint_view(canvas, state, surface);
                         });
}

}  // namespace kiv::cli
