// The print and printer set-up commands on Qt's print dialog and QPrinter.
#include "platform/print_service.h"

#include <QDate>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPainter>
#include <QPrintDialog>
#include <QPrinter>
#include <QPushButton>

#include <cstdlib>

#include "platform/exports.h"
#include "qt_canvas/qt_canvas.h"
#include "ui/chart_painter.h"
#include "ui/printing.h"
#include "ui/views.h"

namespace kiv {

namespace {

void show_print_error(QWidget* owner) {
    QMessageBox box(QMessageBox::Critical, QString::fromLatin1(print_error_caption),
                    QString::fromLatin1(print_error_text), QMessageBox::Ok, owner);
    box.exec();
}

// The dialog on the shared printer, without page range, selection or current page.
void prepare(QPrintDialog& dialog) {
    dialog.setOptions(QAbstractPrintDialog::PrintToFile | QAbstractPrintDialog::PrintShowPageSize);
}

// The confirm button of a dialog that chooses a printer without printing: "OK", not "Print".
void confirm_with_ok(QPrintDialog& dialog) {
    for (QDialogButtonBox* buttons : dialog.findChildren<QDialogButtonBox*>()) {
        if (QPushButton* ok = buttons->button(QDialogButtonBox::Ok))
            ok->setText(QStringLiteral("OK"));
    }
}

}  // namespace

PrintService::PrintService() : printer_(std::make_unique<QPrinter>(QPrinter::HighResolution)) {
    // The job's name; the print dialog also proposes it for a PDF file: KiV.pdf.
    printer_->setDocName(QString::fromLatin1(print_document_name));
}

PrintService::~PrintService() = default;

bool PrintService::print_job(QPrinter& printer, ModelState& state, std::string_view stop_reason,
                             const ChartViews* views, const XyChart* rt) {
    printer.setDocName(QString::fromLatin1(print_document_name));
    printer.setFullPage(false);  // the painter's origin is the printable area's top-left
    const bool with_views = views != nullptr && views->options.any();
    const bool handout = with_views && views->options.projector;
    const QPageLayout::Orientation orientation = printer.pageLayout().orientation();
    if (handout) printer.setPageOrientation(QPageLayout::Landscape);
    QPainter painter;
    const bool begun = painter.begin(&printer);
    const bool with_rt = rt != nullptr && static_cast<int>(state.params.intervention_mode) >= 0;
    if (begun && with_rt) {
        // The chart and R(t) under it, on the page (or, in the handout style, the whole
        // printable area, with the date).
        ChartViews shown = views != nullptr ? *views : ChartViews{};
        SurfaceRect page = page_rectangle(printer.logicalDpiX(), printer.logicalDpiY());
        if (handout) {
            shown.print_date = print_date().toStdString();
            const QRect area = printer.pageLayout().paintRectPixels(printer.resolution());
            page = {0, 0, area.width(), area.height()};
        }
        paint_window_picture(painter,
                             QSize(page.right - page.left, std::abs(page.bottom - page.top)), state,
                             stop_reason, shown, rt);
        painter.end();
    } else if (begun) {
        QtCanvas canvas(painter);
        if (!with_views) {
            paint_view(canvas, state, page_rectangle(printer.logicalDpiX(), printer.logicalDpiY()),
                       stop_reason);
        } else if (handout) {
            // The whole printable area, and the day it was printed.
            ChartViews dated = *views;
            dated.print_date = print_date().toStdString();
            const QRect area = printer.pageLayout().paintRectPixels(printer.resolution());
            paint_view_with_views(canvas, state, {0, 0, area.width(), area.height()}, stop_reason,
                                  dated);
        } else {
            paint_view_with_views(canvas, state,
                                  page_rectangle(printer.logicalDpiX(), printer.logicalDpiY()),
                                  stop_reason, *views);
        }
        painter.end();
    }
    if (handout) printer.setPageOrientation(orientation);
    return begun;
}

QString PrintService::print_date() {
    // SOURCE_DATE_EPOCH, when set, makes a printout made twice the same file.
    bool ok = false;
    const qint64 epoch = qEnvironmentVariable("SOURCE_DATE_EPOCH").toLongLong(&ok);
    const QDate date =
        ok ? QDateTime::fromSecsSinceEpoch(epoch, Qt::UTC).date() : QDate::currentDate();
    return QStringLiteral("printed ") + date.toString(Qt::ISODate);
}

void PrintService::print_view(QWidget* main_window, ModelState& state, std::string_view stop_reason,
                              const ChartViews* views, const XyChart* rt) {
    QPrintDialog dialog(printer_.get(), nullptr);
    prepare(dialog);
    if (dialog.exec() != QDialog::Accepted) return;  // the user's cancel: nothing to report
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    const bool printed = print_job(*printer_, state, stop_reason, views, rt);
    QGuiApplication::restoreOverrideCursor();
    if (!printed) show_print_error(main_window);
}

void PrintService::printer_setup() {
    QPrintDialog dialog(printer_.get(), nullptr);
    prepare(dialog);
    dialog.setWindowTitle(QStringLiteral("Printer setup"));
    confirm_with_ok(dialog);
    dialog.exec();
}

}  // namespace kiv
