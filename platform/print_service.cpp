// The print and printer set-up commands on Qt's print dialog and QPrinter.
#include "platform/print_service.h"

#include <QGuiApplication>
#include <QMessageBox>
#include <QPainter>
#include <QPrintDialog>
#include <QPrinter>

#include "platform/qt_canvas.h"
#include "ui/chart_painter.h"
#include "ui/printing.h"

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

}  // namespace

PrintService::PrintService() : printer_(std::make_unique<QPrinter>(QPrinter::HighResolution)) {}

PrintService::~PrintService() = default;

bool PrintService::print_job(QPrinter& printer, ModelState& state) {
    printer.setDocName(QString::fromLatin1(print_document_name));
    printer.setFullPage(false);  // the painter's origin is the printable area's top-left
    QPainter painter;
    if (!painter.begin(&printer)) return false;
    QtCanvas canvas(painter);
    paint_view(canvas, state, page_rectangle(printer.logicalDpiX(), printer.logicalDpiY()));
    painter.end();
    return true;
}

void PrintService::print_view(QWidget* main_window, ModelState& state) {
    QPrintDialog dialog(printer_.get(), nullptr);
    prepare(dialog);
    if (dialog.exec() != QDialog::Accepted) {
        show_print_error(nullptr);
        return;
    }
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    const bool printed = print_job(*printer_, state);
    QGuiApplication::restoreOverrideCursor();
    if (!printed) show_print_error(main_window);
}

void PrintService::printer_setup() {
    QPrintDialog dialog(printer_.get(), nullptr);
    prepare(dialog);
    dialog.setWindowTitle(QStringLiteral("Printer setup"));
    dialog.exec();
}

}  // namespace kiv
