// CSV of the results table and chart files.
#include "cli/exports.h"

#include <QImage>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QSvgGenerator>

#include <algorithm>
#include <charconv>
#include <memory>

#include "platform/qt_canvas.h"
#include "ui/chart_painter.h"

namespace kiv::cli {

std::string number_text(double value) {
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

void write_results_csv(std::FILE* out, const ModelState& state) {
    const ModelParameters& p = state.params;
    std::fputs("time,S,I,R,daily_infected\n", out);
    const int n = std::clamp(p.n_steps, 0, max_steps);
    for (int j = 0; j <= n; ++j) {
        const ResultRow& r = state.results.rows[j];
        std::fprintf(out, "%s,%s,%s,%s,%s\n", number_text(j * p.dt).c_str(),
                     number_text(r.S).c_str(), number_text(r.I).c_str(), number_text(r.R).c_str(),
                     number_text(r.B).c_str());
    }
}

namespace {

// The painter writes the axis scales into the state; the chart files draw on a copy.
void paint(QPaintDevice& device, const ModelState& state, int width, int height) {
    auto copy = std::make_unique<ModelState>(state);
    QPainter painter(&device);
    painter.fillRect(QRect(0, 0, width, height), Qt::white);
    QtCanvas canvas(painter);
    paint_view(canvas, *copy, {0, 0, width, height});
}

}  // namespace

bool write_chart(const ModelState& state, ChartFormat format, const std::string& path, int width,
                 int height) {
    const QString file = QString::fromStdString(path);
    switch (format) {
        case ChartFormat::Png: {
            QImage image(width, height, QImage::Format_RGB32);
            paint(image, state, width, height);
            return image.save(file, "PNG");
        }
        case ChartFormat::Svg: {
            QSvgGenerator svg;
            svg.setFileName(file);
            svg.setSize(QSize(width, height));
            svg.setViewBox(QRect(0, 0, width, height));
            svg.setTitle(QStringLiteral("KiV"));
            paint(svg, state, width, height);
            return true;
        }
        case ChartFormat::Pdf: {
            QPdfWriter pdf(file);
            pdf.setTitle(QStringLiteral("KiV"));
            pdf.setResolution(72);
            pdf.setPageSize(QPageSize(QSizeF(width, height), QPageSize::Point, QString(),
                                      QPageSize::ExactMatch));
            pdf.setPageMargins(QMarginsF(0, 0, 0, 0));
            paint(pdf, state, width, height);
            return true;
        }
    }
    return false;
}

}  // namespace kiv::cli
