// kiv: the program's entry point. Starts with the title page, runs until the main window is
// closed or a signal asks it to end, and removes the run log "temp.dat" that its runs wrote on
// the way out. The command line is ignored.
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QSocketNotifier>

#include <csignal>
#include <string_view>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "engine/run_log.h"
#include "kiv/version.h"
#include "model/model_state.h"
#include "platform/main_window.h"
#include "platform/print_service.h"
#include "ui/chart_painter.h"

namespace {

// SIGTERM, SIGINT and SIGHUP end the program as File › Exit does, so that "temp.dat" goes with
// it. The handler only writes a byte to a socket; the event loop reads it and quits (also out
// of an open dialog's loop).
int signal_socket[2] = {-1, -1};

void on_signal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(signal_socket[0], &byte, 1);
}

void quit_on_signals(QObject* parent) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signal_socket) != 0) return;
    auto* notifier = new QSocketNotifier(signal_socket[1], QSocketNotifier::Read, parent);
    QObject::connect(notifier, &QSocketNotifier::activated, parent, [] {
        char byte;
        [[maybe_unused]] const ssize_t ignored = ::read(signal_socket[1], &byte, 1);
        QCoreApplication::exit(0);
    });
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int s : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(s, &action, nullptr);
}

bool display_available() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    // Past a file size limit a write fails, which the window reports, instead of ending the
    // program with SIGXFSZ.
    std::signal(SIGXFSZ, SIG_IGN);
    // --version and --help answer without a window; any other argument is ignored.
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--version") {
            std::printf("kiv %s\n", KIV_VERSION);
            return std::fflush(stdout) == 0 && std::ferror(stdout) == 0 ? 0 : 1;
        }
        if (argument == "--help") {
            std::printf(
                "Usage: kiv\n"
                "KiV simulates how an epidemic spreads through 100,000 persons and how\n"
                "interventions bend it, in a window: choose the interval distribution and the\n"
                "parameters in dialogs, run without intervention, with one-time windows or an\n"
                "intermittent intervention, and see S, I, R and the daily new infections on a\n"
                "chart that prints on one page. Every run writes its table to temp.dat in the\n"
                "working directory, which KiV removes when it ends.\n"
                "\n"
                "Keys: Ctrl+C or Ctrl+N calculate, Ctrl+M main parameters, Ctrl+O one-time\n"
                "intervention, Ctrl+I intermittent intervention, Ctrl+S scale, Ctrl+P print,\n"
                "Ctrl+R printer setup, F1 help, Ctrl+X exit.\n"
                "\n"
                "Options:\n"
                "  --help     show this text and exit\n"
                "  --version  show the version and exit\n"
                "Any other argument is ignored. For scripts, tables and sweeps see kiv-run(1).\n");
            return std::fflush(stdout) == 0 && std::ferror(stdout) == 0 ? 0 : 1;
        }
    }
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
    QApplication::setApplicationVersion(QStringLiteral(KIV_VERSION));
    QGuiApplication::setDesktopFileName(QStringLiteral("org.kiv.KiV"));

    auto state = std::make_unique<kiv::ModelState>();
    kiv::init_curve_colours(*state);
    kiv::PrintService printing;
    kiv::MainWindow window(*state, printing);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        window.resize(screen->availableSize() * 3 / 4);
    }
    quit_on_signals(&app);
    window.show();
    app.exec();
    window.remove_run_log();
    return 0;
}
