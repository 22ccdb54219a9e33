/*
 * Carries a termination signal into the Qt event loop through a socket pair: the handler writes
 * one byte, and the notifier on the other end reads it and calls quit(). The pair sits in
 * file-level variables because a signal handler receives no object, so only one instance may exist
 * at a time.
 */
#include "desktop/app/quit_on_signal.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#if !defined(_WIN32)
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace orvel::gui {
namespace {

#if !defined(_WIN32)
int wake_fds[2] = {-1, -1};
constexpr int SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};

void on_signal(int) {
    // Only async-signal-safe work here: the notifier picks the byte up on the GUI thread.
    const char byte = 1;
    [[maybe_unused]] const auto n = ::write(wake_fds[1], &byte, 1);
}
#endif

}  // namespace

QuitOnSignal::QuitOnSignal(QObject* parent) : QObject(parent) {
#if !defined(_WIN32)
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, wake_fds) != 0) return;
    notifier_ = new QSocketNotifier(wake_fds[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [] {
        char byte = 0;
        [[maybe_unused]] const auto n = ::read(wake_fds[0], &byte, 1);
        QCoreApplication::quit();
    });
    // The handlers go in last, once the pair and the notifier exist; if the pair cannot be made,
    // the signals keep their earlier behaviour.
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int sig : SIGNALS) ::sigaction(sig, &action, nullptr);
#endif
}

QuitOnSignal::~QuitOnSignal() {
#if !defined(_WIN32)
    if (!notifier_) return;
    // The default actions come back before the descriptors are closed, so a late signal cannot
    // make the handler write to a closed one.
    for (const int sig : SIGNALS) ::signal(sig, SIG_DFL);
    delete notifier_;
    ::close(wake_fds[0]);
    ::close(wake_fds[1]);
    wake_fds[0] = wake_fds[1] = -1;
#endif
}

}  // namespace orvel::gui
