// orvel-gui: one window per user; later starts hand their orvel:// URL to it and exit.
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "core/app/reporter.h"
#include "desktop/app/app_constants.h"
#include "desktop/app/first_paint_probe.h"
#include "desktop/app/log_mirror.h"
#include "desktop/app/orvel_application.h"
#include "desktop/app/protocol_url.h"
#include "desktop/app/quit_on_signal.h"
#include "desktop/app/single_instance.h"
#include "desktop/common/ask.h"
#include "desktop/common/qt_text.h"
#include "desktop/shell/log_view_reporter.h"
#include "desktop/shell/orvel_main_window.h"
#include "desktop/shell/output_terminal.h"

namespace {

using namespace orvel::gui;

/// The launch URL arrives 500 ms after the loop starts, behind whatever is already waiting.
constexpr int LAUNCH_URL_DELAY_MS = 500;

int run(int argc, char** argv) {
    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
    QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps, true);
    // The arguments' bytes as given: QApplication takes out its own options, and the URL must
    // not pass through any decoding.
    const std::vector<std::string> arguments(argv, argv + argc);
    const std::string launch_url = _extract_protocol_url(arguments).value_or("");
    // The hand-off needs nothing of Qt, so a second start does it before connecting to the
    // display: it stays fast, and works even where no display can be reached.
    if (_send_to_running_instance(launch_url)) {
        const std::string line = launch_url.empty() ? "ORVEL is already running. Bringing to front."
                                                    : "Forwarded URL to running ORVEL instance: " + launch_url;
        std::fputs((line + "\n").c_str(), stdout);
        return 0;
    }

    ORVELApplication app(argc, argv);

    std::unique_ptr<SingleInstanceListener> listener;
    try {
        listener = std::make_unique<SingleInstanceListener>();
    } catch (const std::system_error& e) {
        const QString text = "ORVEL cannot start: " + to_qt(e.what()) +
                             ".\n\nORVEL needs this channel so that lab links open in one window. "
                             "Check that your home directory is writable and its path is not too long.";
        std::fputs((to_std(text) + "\n").c_str(), stderr);
        ask().critical(nullptr, APP_NAME, text);
        return 1;
    }

    ORVELMainWindow window;
    if (const char* probe = std::getenv(FirstPaintProbe::ENVIRONMENT_VARIABLE); probe && *probe)
        new FirstPaintProbe(window);
    window.show();
    LogViewReporter reporter(window.output_terminal());
    orvel::set_process_reporter(&reporter);
    std::unique_ptr<LogMirror> mirror;
    if (const char* path = std::getenv(LogMirror::ENVIRONMENT_VARIABLE); path && *path)
        mirror = std::make_unique<LogMirror>(window.output_terminal(), QString::fromLocal8Bit(path));
    QuitOnSignal quit_on_signal;

    // Hand-offs wait behind an action that is running, in the order they came.
    QObject::connect(&app, &ORVELApplication::url_received, &window, [&window](const QString& url) {
        window.runner().post([&window, url] { window.connect_from_protocol(url); });
    });
    listener->start([&app](const std::string& message) { emit app.url_received(to_qt(message)); });
    if (!launch_url.empty()) {
        const QString url = to_qt(drop_invalid_utf8(launch_url));
        QTimer::singleShot(LAUNCH_URL_DELAY_MS, &window, [&window, url] {
            window.runner().post([&window, url] { window.connect_from_protocol(url); });
        });
    }

    const int result = QApplication::exec();
    listener->close();
    orvel::set_process_reporter(nullptr);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orvel-gui: %s\n", e.what());
        return 1;
    }
}
