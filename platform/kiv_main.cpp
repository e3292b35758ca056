// kiv: the program's entry point. Starts with the title page, runs until the main window is
// closed, and removes the run log "temp.dat" on the way out. The command line is ignored.
#include <QApplication>
#include <QGuiApplication>
#include <QScreen>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "engine/run_log.h"
#include "model/model_state.h"
#include "platform/main_window.h"
#include "platform/print_service.h"
#include "ui/chart_painter.h"

namespace {

bool display_available() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (!display_available()) {
        std::fprintf(stderr,
                     "kiv: no display to open a window on (DISPLAY is not set).\n"
                     "Start KiV from a desktop session, log in with 'ssh -X', or give it a "
                     "virtual display: xvfb-run -s '-screen 0 1280x1024x24' %s\n",
                     argc > 0 ? argv[0] : "kiv");
        return 1;
    }
    // Qt would read options such as -platform from the command line; KiV reads none.
    int qt_argc = 1;
    char* qt_argv[] = {argv[0], nullptr};
    QApplication app(qt_argc, qt_argv);
    QApplication::setApplicationName(QStringLiteral("KiV"));

    auto state = std::make_unique<kiv::ModelState>();
    kiv::init_curve_colours(*state);
    kiv::PrintService printing;
    kiv::MainWindow window(*state, printing);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        window.resize(screen->availableSize() * 3 / 4);
    }
    window.show();
    app.exec();
    std::remove(kiv::default_log_path);
    return 0;
}
