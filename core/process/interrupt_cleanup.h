#pragma once
#include <sys/types.h>

#include <csignal>

// What must not outlive a Ctrl-C: a process started on the user's behalf that nothing records
// yet (a tunnel between its start and its registry entry), which nothing could find again, and
// a half-written temporary file.
namespace orvel::process {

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

/// Holds Ctrl-C back while it lives (it is delivered when the holder goes), so that a process
/// can be started and named for the interrupt as one step.
class InterruptsHeld final {
public:
    InterruptsHeld();
    ~InterruptsHeld();
    InterruptsHeld(const InterruptsHeld&) = delete;
    InterruptsHeld& operator=(const InterruptsHeld&) = delete;

private:
#if !defined(_WIN32)
    sigset_t previous_{};
#endif
};

/// For the program's interrupt handler: asks the named process, if any, to end, and removes the
/// named file. Uses only async-signal-safe calls.
void clean_up_for_interrupt();

}  // namespace orvel::process
