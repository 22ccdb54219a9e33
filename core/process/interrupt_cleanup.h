#pragma once
#include <sys/types.h>

#include <csignal>

// What must not outlive a Ctrl-C: a process started on the user's behalf that nothing records
// yet (a tunnel between its start and its registry entry), which nothing could find again, and
// a half-written temporary file.
//
// The register has one slot of each kind for the whole process, so it only serves a program
// that owns its process and its SIGINT handler: the command-line program switches it on. Until
// then every guard below does nothing, and a library user with threads of its own (the desktop)
// never shares those slots or changes a signal mask.
namespace orvel::process {

/// Switches the register on. Call once, before naming anything, where the SIGINT handler that
/// calls clean_up_for_interrupt() is installed.
void enable_interrupt_cleanup();

/// Names a process to end if we are interrupted, for as long as the guard lives or until
/// release().
class EndOnInterrupt final {
public:
    EndOnInterrupt() = default;
    ~EndOnInterrupt();
    EndOnInterrupt(const EndOnInterrupt&) = delete;
    EndOnInterrupt& operator=(const EndOnInterrupt&) = delete;

    void name(pid_t pid);
    /// The process is accounted for now; an interrupt leaves it alone.
    void release();
};

/// Names a file to remove if we are interrupted, for as long as the guard lives or until
/// release(). One at a time; a path too long to keep is not named.
class RemoveOnInterrupt final {
public:
    RemoveOnInterrupt() = default;
    ~RemoveOnInterrupt();
    RemoveOnInterrupt(const RemoveOnInterrupt&) = delete;
    RemoveOnInterrupt& operator=(const RemoveOnInterrupt&) = delete;

    void name(const char* path);
    void release();
};

/// Holds Ctrl-C back in this thread while it lives (it is delivered when the holder goes), so
/// that a process can be started and named for the interrupt as one step.
class InterruptsHeld final {
public:
    InterruptsHeld();
    ~InterruptsHeld();
    InterruptsHeld(const InterruptsHeld&) = delete;
    InterruptsHeld& operator=(const InterruptsHeld&) = delete;

private:
#if !defined(_WIN32)
    bool held_ = false;
    sigset_t previous_{};
#endif
};

/// For the program's interrupt handler: asks the named process, if any, to end, and removes the
/// named file. Uses only async-signal-safe calls.
void clean_up_for_interrupt();

}  // namespace orvel::process
