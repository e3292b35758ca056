// kiv: the program's entry point. Starts with the title page (or a scenario file given on the
// command line, and its run), runs until the main window is closed or a signal asks it to end,
// and removes the run log "temp.dat" that its runs wrote on the way out.
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <string_view>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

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

// The usage line, and what --help says of the scenario file.
#ifdef KIV_WITH_ANALYSIS
constexpr const char* usage_line = "Usage: kiv [SCENARIO.toml]\n";
#else
constexpr const char* usage_line = "Usage: kiv\n";
#endif

// A command line kiv does not take: the reason and the usage on standard error, exit code 2.
int usage_error(const std::string& reason) {
    std::fprintf(stderr, "kiv: %s\n%sTry 'kiv --help' for more information.\n", reason.c_str(),
                 usage_line);
    return 2;
}

int print_help() {
    std::fputs(usage_line, stdout);
    std::fputs(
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
#ifdef KIV_WITH_ANALYSIS
        "SCENARIO.toml, a scenario file as kiv-run --scenario reads it and File > Save\n"
        "scenario writes it, is opened at the start as File > Open scenario opens it: its\n"
        "values in the dialogs and its run on the chart.\n"
        "\n"
#endif
        "Options:\n"
        "  --help     show this text and exit\n"
        "  --version  show the version and exit\n"
        "  --         what follows is a file name, even when it begins with '-'\n"
        "Qt reads its settings from the environment (QT_QPA_PLATFORM, QT_SCALE_FACTOR,\n"
        "QT_STYLE_OVERRIDE). For scripts, tables and sweeps see kiv-run(1).\n",
        stdout);
    return std::fflush(stdout) == 0 && std::ferror(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Past a file size limit a write fails, which the window reports, instead of ending the
    // program with SIGXFSZ.
    std::signal(SIGXFSZ, SIG_IGN);
    // --version and --help answer without a window; any other option, or a second file, is a
    // mistake, said before any window opens.
    std::optional<std::string> scenario_file;
    bool options_end = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--") break;
        if (argument == "--version") {
            std::printf("kiv %s\n", KIV_VERSION);
            return std::fflush(stdout) == 0 && std::ferror(stdout) == 0 ? 0 : 1;
        }
        if (argument == "--help") return print_help();
    }
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (!options_end && argument == "--") {
            options_end = true;
            continue;
        }
        if (!options_end && argument.size() > 1 && argument[0] == '-') {
            return usage_error("unknown option '" + argument + "'");
        }
#ifdef KIV_WITH_ANALYSIS
        if (scenario_file) {
            return usage_error("one scenario file at most: '" + argument + "' follows '" +
                               *scenario_file + "'");
        }
        if (argument.empty()) return usage_error("the scenario file's name is empty");
        scenario_file = argument;
#else
        return usage_error("this kiv was built without scenario files: '" + argument +
                           "' cannot be opened");
#endif
    }
    if (!display_available()) {
        std::fprintf(stderr,
                     "kiv: no display to open a window on (DISPLAY is not set).\n"
                     "Start KiV from a desktop session, log in with 'ssh -X', or give it a "
                     "virtual display: xvfb-run -s '-screen 0 1280x1024x24' %s\n",
                     argc > 0 ? argv[0] : "kiv");
        return 1;
    }
    // Qt's own options (-platform, -style) are not read from the command line, where they are
    // usage errors: its environment variables (QT_QPA_PLATFORM, QT_STYLE_OVERRIDE) do the same.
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
    if (scenario_file) {
        // Opened as File > Open scenario opens it; a file that cannot be opened is reported in
        // the window's message box, and KiV starts with its own values.
        QTimer::singleShot(0, &window, [&window, &scenario_file] {
            window.open_scenario(QString::fromLocal8Bit(scenario_file->c_str()));
        });
    }
    app.exec();
    window.remove_run_log();
    return 0;
}
