#include "interrupt_cleanup.h"

#include <signal.h>

#include "process_table.h"

namespace orvel::process {
namespace {

// Read by a signal handler: a plain lock-free word.
volatile std::sig_atomic_t g_pid = 0;

}  // namespace

EndOnInterrupt::~EndOnInterrupt() { release(); }

void EndOnInterrupt::name(pid_t pid) { g_pid = pid; }

void EndOnInterrupt::release() { g_pid = 0; }

#if defined(_WIN32)
// The console handler runs on a thread of its own; nothing to hold back.
InterruptsHeld::InterruptsHeld() = default;
InterruptsHeld::~InterruptsHeld() = default;
#else
InterruptsHeld::InterruptsHeld() {
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    ::sigprocmask(SIG_BLOCK, &interrupt, &previous_);
}

InterruptsHeld::~InterruptsHeld() { ::sigprocmask(SIG_SETMASK, &previous_, nullptr); }
#endif

void end_process_named_for_interrupt() {
    const pid_t pid = g_pid;
    if (pid <= 0) return;
#if defined(_WIN32)
    terminate(pid);
#else
    ::kill(pid, SIGTERM);
#endif
}

}  // namespace orvel::process
