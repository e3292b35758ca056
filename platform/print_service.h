// Printing on one process-wide printer: the print dialog, the printer set-up dialog, and the
// one-page job that draws the window's picture.
#pragma once

#include <QString>

#include <memory>
#include <string_view>

#include "model/model_state.h"

class QPrinter;
class QWidget;

namespace kiv {

struct ChartViews;
struct XyChart;

class PrintService {
public:
    PrintService();
    ~PrintService();
    PrintService(const PrintService&) = delete;
    PrintService& operator=(const PrintService&) = delete;

    // The printer record: the printer and settings chosen in either dialog stay here and are
    // offered again by the next one.
    QPrinter& printer() { return *printer_; }

    // Asks for a printer (no page range, no selection; printing to a PDF file, KiV.pdf by
    // default, stays available) and prints the picture as a one-page document "KiV", with the
    // wait cursor up. Cancelling the dialog prints nothing and says nothing; a job that cannot
    // start shows "Unable to start print job". `stop_reason` is what stopped the last run, for
    // the note of a chart without curves (see draw_chart).
    // With `rt`, the R(t) chart is printed under the chart (see rt_view_surfaces).
    void print_view(QWidget* main_window, ModelState& state, std::string_view stop_reason = {},
                    const ChartViews* views = nullptr, const XyChart* rt = nullptr);

    // The printer choice alone, confirmed with OK; nothing is printed.
    void printer_setup();

    // One job on `printer`: a document named "KiV" with one page holding the title page or the
    // chart, drawn into the 8.2 × 11.6 inch area from the printable area's top-left. False when
    // the job cannot start.
    //
    // With views whose options are not all off the chart shows them; in the projector and
    // handout style the page is printed in landscape, the chart filling it, with the date.
    static bool print_job(QPrinter& printer, ModelState& state, std::string_view stop_reason = {},
                          const ChartViews* views = nullptr, const XyChart* rt = nullptr);

    // "printed 2026-12-12": today, or the day of SOURCE_DATE_EPOCH when that is set.
    static QString print_date();

private:
    std::unique_ptr<QPrinter> printer_;
};

}  // namespace kiv
