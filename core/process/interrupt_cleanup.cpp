#include "core/process/interrupt_cleanup.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "core/process/process_table.h"

namespace orvel::process {
namespace {

// Read by a signal handler: plain lock-free words and a buffer that is only written while
// no file is named.
std::atomic<bool> g_enabled{false};
static_assert(std::atomic<bool>::is_always_lock_free);
volatile std::sig_atomic_t g_pid = 0;
volatile std::sig_atomic_t g_file_named = 0;
char g_file[4096];

bool enabled() { return g_enabled.load(std::memory_order_acquire); }

}  // namespace

void enable_interrupt_cleanup() { g_enabled.store(true, std::memory_order_release); }

EndOnInterrupt::~EndOnInterrupt() { release(); }

void EndOnInterrupt::name(pid_t pid) {
    if (enabled()) g_pid = pid;
}

void EndOnInterrupt::release() {
    if (enabled()) g_pid = 0;
}

RemoveOnInterrupt::~RemoveOnInterrupt() { release(); }

void RemoveOnInterrupt::name(const char* path) {
    if (!enabled()) return;
    g_file_named = 0;
    const std::size_t n = std::strlen(path);
    if (n >= sizeof g_file) return;
    std::memcpy(g_file, path, n + 1);
    g_file_named = 1;
}

void RemoveOnInterrupt::release() {
    if (enabled()) g_file_named = 0;
}

#if defined(_WIN32)
// The console handler runs on a thread of its own; nothing to hold back.
InterruptsHeld::InterruptsHeld() = default;
InterruptsHeld::~InterruptsHeld() = default;
#else
InterruptsHeld::InterruptsHeld() {
    if (!enabled()) return;
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    held_ = ::pthread_sigmask(SIG_BLOCK, &interrupt, &previous_) == 0;
}

InterruptsHeld::~InterruptsHeld() {
    if (held_) ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}
#endif

void clean_up_for_interrupt() {
    if (!enabled()) return;
    if (const pid_t pid = g_pid; pid > 0) {
#if defined(_WIN32)
        terminate(pid);
#else
        ::kill(pid, SIGTERM);
#endif
    }
    if (g_file_named) ::unlink(g_file);
}

}  // namespace orvel::process
