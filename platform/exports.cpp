// Pictures to files, and files written safely.
#include "platform/exports.h"

#include <sys/stat.h>

#include <QBuffer>
#include <QFileInfo>
#include <QImage>
#include <QPageSize>
#include <QPdfWriter>
#include <QSaveFile>
#include <QSvgGenerator>

#include <cerrno>
#include <cstring>

#include "qt_canvas/qt_canvas.h"
#include "ui/chart_painter.h"

namespace kiv {

namespace {

// The C library's text for an errno value, decoded in the local 8-bit encoding; used as the reason
// for stat failures.
QString errno_text(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// The file a path finally names, following symbolic links; the link's text is read relative to
// the folder it lies in. Nothing when the links loop or go too deep.
std::optional<QString> final_target(QString path) {
    // Each pass replaces `path` by the link's target, so a loop of links uses up the 40 passes and
    // gives nothing instead of running forever.
    for (int depth = 0; depth < 40; ++depth) {
        const QFileInfo info(path);
        if (!info.isSymLink()) return path;
        const QString target = info.symLinkTarget();  // absolute, even for a dangling link
        if (target.isEmpty()) return std::nullopt;
        path = target;
    }
    return std::nullopt;
}

}  // namespace

std::optional<QString> write_file_safely(const QString& path, const QByteArray& bytes) {
    if (path.isEmpty()) return QStringLiteral("the file name is empty");
    // Everything below works on the final target, so a symbolic link stays in place and the file
    // it names is the one replaced.
    const std::optional<QString> target = final_target(path);
    if (!target) return QStringLiteral("its symbolic links loop or go too deep");
    struct stat info {};
    const QByteArray native = QFile::encodeName(*target);
    // stat refuses an existing folder or non-regular file before any temporary is made; a missing
    // file (ENOENT) goes on to be created.
    if (::stat(native.constData(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) return QStringLiteral("it is a folder");
        if (!S_ISREG(info.st_mode)) {
            return QStringLiteral(
                "it is a device, FIFO or socket, not a regular file; KiV replaces only "
                "regular files");
        }
    } else if (errno != ENOENT) {
        // Any other stat failure, such as a denied permission, is reported in the system's words.
        return errno_text(errno);
    } else if (*target != path && !QFileInfo(QFileInfo(*target).absolutePath()).isDir()) {
        return QStringLiteral("it is a symbolic link to \"%1\", whose folder does not exist")
            .arg(*target);
    }

    // QSaveFile writes a temporary beside the target and renames it over the target only when
    // commit() finds every write done; otherwise it removes the temporary. It gives the
    // temporary the mode of an existing target.
    QSaveFile file(*target);
    // Without the fallback, a folder where no temporary can be created makes the write fail
    // instead of writing the target in place.
    file.setDirectWriteFallback(false);
    if (!file.open(QIODevice::WriteOnly)) return file.errorString();
    if (file.write(bytes) != bytes.size()) {
        // The reason is taken before cancelling, so it is the failed write's own error.
        const QString reason = file.errorString();
        file.cancelWriting();
        file.commit();  // removes the temporary
        return reason;
    }
    // A failed commit (a rename that does not succeed) leaves the old file as it was.
    if (!file.commit()) return file.errorString();
    return std::nullopt;
}

std::optional<PictureFormat> picture_format_of(const QString& path) {
    // suffix() is the text after the last dot, lowercased: "Chart.PNG" is PNG, "run.tar.pdf" is
    // PDF, and a name without a dot gives nothing.
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix == QLatin1String("png")) return PictureFormat::Png;
    if (suffix == QLatin1String("svg")) return PictureFormat::Svg;
    if (suffix == QLatin1String("pdf")) return PictureFormat::Pdf;
    return std::nullopt;
}

void paint_window_picture(QPainter& painter, QSize size, const ModelState& state,
                          std::string_view stop_reason, const ChartViews& views,
                          const XyChart* rt) {
    const SurfaceRect whole{0, 0, size.width(), size.height()};
    // A negative intervention mode marks the title page, which is never drawn with an R(t) panel.
    const bool title_page = static_cast<int>(state.params.intervention_mode) < 0;
    const RtSurfaces split = rt_view_surfaces(whole);
    // The R(t) panel is drawn only when a chart is given, it is not the title page, and the split
    // leaves it room below the chart (rt_top > 0).
    const bool with_rt = rt != nullptr && !title_page && split.rt_top > 0;
    const SurfaceRect chart_surface = with_rt ? split.chart : whole;
    {
        // The block ends this canvas before the painter is moved for the R(t) panel.
        QtCanvas canvas(painter);
        // The path with views is taken only when some view option is on or a print date is set;
        // otherwise the plain chart is painted.
        if (views.options.any() || !views.print_date.empty()) {
            paint_view_with_views(canvas, state, chart_surface, stop_reason, views);
        } else {
            paint_view(canvas, state, chart_surface, stop_reason);
        }
    }
    if (with_rt) {
        // The canvas maps onto the painter's origin: the R(t) panel's origin is moved down.
        painter.save();
        painter.translate(0, split.rt_top);
        QtCanvas canvas(painter);
        draw_rt_view(canvas, *rt, split.rt, views.options);
        painter.restore();
    }
}

QSize export_size(bool with_rt) {
    return with_rt ? QSize(1200, 1400) : QSize(1200, 700);
}

QByteArray picture_bytes(PictureFormat format, QSize size, const ModelState& state,
                         std::string_view stop_reason, const ChartViews& views, const XyChart* rt) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // Each device gets its own painter, which fills the whole size with white first and ends when
    // the lambda returns, before the picture is encoded.
    auto paint = [&](QPaintDevice& device) {
        QPainter painter(&device);
        painter.fillRect(QRect(QPoint(0, 0), size), Qt::white);
        paint_window_picture(painter, size, state, stop_reason, views, rt);
    };
    switch (format) {
        case PictureFormat::Png: {
            QImage image(size, QImage::Format_RGB32);
            paint(image);
            // A PNG that cannot be encoded gives an empty array, which export_chart reports
            // instead of writing a file.
            if (!image.save(&buffer, "PNG")) return {};
            break;
        }
        case PictureFormat::Svg: {
            QSvgGenerator svg;
            svg.setOutputDevice(&buffer);
            svg.setSize(size);
            svg.setViewBox(QRect(QPoint(0, 0), size));
            svg.setTitle(QStringLiteral("KiV"));
            paint(svg);
            break;
        }
        case PictureFormat::Pdf: {
            QPdfWriter pdf(&buffer);
            pdf.setTitle(QStringLiteral("KiV"));
            // At 72 dots per inch one unit is one point, so a 1200 × 700 size makes a 1200 × 700
            // point page with no margins.
            pdf.setResolution(72);
            pdf.setPageSize(
                QPageSize(QSizeF(size), QPageSize::Point, QString(), QPageSize::ExactMatch));
            pdf.setPageMargins(QMarginsF(0, 0, 0, 0));
            paint(pdf);
            break;
        }
    }
    // The buffer is closed only if still open.
    if (buffer.isOpen()) buffer.close();
    return bytes;
}

}  // namespace kiv
