#pragma once
#include <sys/types.h>

#include <csignal>

// A process started on the user's behalf that nothing records yet (a tunnel between its start
// and its registry entry) must not outlive a Ctrl-C: nothing could find it again afterwards.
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

/// For the program's interrupt handler: asks the named process, if any, to end. Uses only
/// async-signal-safe calls.
void end_process_named_for_interrupt();

}  // namespace orvel::process
