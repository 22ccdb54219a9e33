/*
 * Keeps a list of child pids and polls it from one timer, which runs only while the list holds
 * something.
 */
#include "desktop/common/child_reaper.h"

#include <sys/wait.h>

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <vector>

namespace orvel::gui {
namespace {

constexpr int POLL_MS = 2000;

std::vector<pid_t>& adopted() {
    static std::vector<pid_t> pids;
    return pids;
}

void reap_ended() {
    auto& pids = adopted();
    const auto ended = [](pid_t pid) {
        int status = 0;
        pid_t r;
        // WNOHANG keeps the GUI thread from blocking: 0 means the child still runs, so it stays
        // listed for the next poll.
        while ((r = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
        }
        // Gone too when someone else reaped it already.
        return r == pid || (r < 0 && errno == ECHILD);
    };
    pids.erase(std::remove_if(pids.begin(), pids.end(), ended), pids.end());
}

}  // namespace

void reap_when_ended(pid_t pid) {
    // The application owns the timer and deletes it; QPointer then reads null, so no dangling
    // pointer is used.
    static QPointer<QTimer> timer;
    adopted().push_back(pid);
    if (!timer) {
        timer = new QTimer(QCoreApplication::instance());
        timer->setInterval(POLL_MS);
        QObject::connect(timer, &QTimer::timeout, [] {
            reap_ended();
            if (adopted().empty()) timer->stop();
        });
    }
    if (!timer->isActive()) timer->start();
}

}  // namespace orvel::gui
