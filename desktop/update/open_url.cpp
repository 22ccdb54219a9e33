/*
 * Starts the platform's opener for an address as a child process and reports only whether it
 * started, not whether a page appeared. The address is trimmed, put into a platform-specific
 * argument list and spawned with the cleaned environment. When a Qt application exists, a timer
 * then polls for the child's exit in the background, so the caller never blocks.
 */
#include "desktop/update/open_url.h"

#include <QCoreApplication>
#include <QTimer>
#include <memory>
#include <vector>

#include "core/app/platform.h"
#include "core/process/run.h"
#include "desktop/common/clean_env.h"
#include "desktop/common/qt_text.h"

namespace orvel::gui {
namespace {

constexpr int REAP_INTERVAL_MS = 500;
// 120 polls at 500 ms make 60 seconds.
constexpr int REAP_TRIES = 120;

/// The opener hands the address on and exits: collect its exit status so it does not linger as
/// a zombie (given up after a minute; an opener that stays is not ours to wait for).
void reap_later(pid_t pid) {
    // The application owns the timer, so it is destroyed at shutdown even if the opener is still
    // running.
    auto* timer = new QTimer(QCoreApplication::instance());
    auto tries = std::make_shared<int>(0);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, pid, tries] {
        // deleteLater is needed because the timer is deleted from within its own signal; it also
        // ends the polling.
        if (process::poll_exit(pid) || ++*tries >= REAP_TRIES) timer->deleteLater();
    });
    timer->start(REAP_INTERVAL_MS);
}

}  // namespace

std::vector<std::string> windows_start_argv(const std::string& url) {
    std::string escaped;
    for (const char c : url) {
        switch (c) {
            case '"':
                escaped += "%22";
                break;
            case ' ':
                escaped += "%20";
                break;
            case '&':
            case '^':
            case '|':
            case '<':
            case '>':
            case '(':
            case ')':
            case '%':
            case '!':
                escaped += '^';
                escaped += c;
                break;
            default:
                escaped += c;
        }
    }
    return {"cmd", "/c", "start", "\"\"", escaped};
}

bool open_url_with_clean_env(const QString& url) {
    const std::string address = to_std(url.trimmed());
    if (address.empty()) return false;
    std::vector<std::string> argv;
    process::SpawnOptions options;
    switch (current_platform()) {
        case Platform::Linux:
            argv = {"xdg-open", address};
            options.new_session = true;
            break;
        case Platform::MacOS:
            argv = {"open", address};
            break;
        case Platform::Windows:
            argv = windows_start_argv(address);
            break;
    }
    // Still empty when the platform is none of the three above.
    if (argv.empty()) return false;
    options.env = environment_entries(get_clean_env_for_subprocess());
    try {
        const pid_t pid = process::spawn(argv, options);
        // The polling timer needs the application object as its parent, so without one the child
        // is not polled.
        if (QCoreApplication::instance()) reap_later(pid);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace orvel::gui
