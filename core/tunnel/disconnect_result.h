#pragma once
#include <sys/types.h>

#include <exception>
#include <optional>
#include <string>
#include <vector>

// What a disconnect did, classroom by classroom, so that a front end can tell a stop from a
// classroom that was not found or a tunnel that could not be stopped. The console lines are
// printed as the disconnect goes; this is in addition to them.
namespace orvel {

enum class StopOutcome {
    stopped,        ///< ended when asked to terminate; entry removed
    force_stopped,  ///< ended only when killed; entry removed
    already_gone,   ///< no such process any more; entry removed
    no_pid,         ///< the entry named no process; entry removed
    not_a_tunnel,   ///< the PID now belongs to another program, left running; entry removed
    not_found,      ///< no classroom with this SKU
    denied,         ///< no right to stop the process; entry removed all the same
    not_running,    ///< single-connection tunnel: none was running
    failed,         ///< single-connection tunnel: it could not be stopped
    cancelled,      ///< the caller's check answered true while waiting for the end; entry kept
};

/// One classroom (or the single-connection tunnel of the PID file, with an empty SKU).
struct TunnelStop {
    std::string sku;  ///< as asked for, or as registered when all were stopped
    std::optional<pid_t> pid;
    StopOutcome outcome = StopOutcome::not_found;
    /// denied and failed: the reason; not_a_tunnel: the other program's name ("unknown" when unreadable).
    std::string detail;

    /// 1 for not_found, denied and failed, 130 for cancelled, else 0.
    int exit_code() const;
};

struct DisconnectResult {
    /// In the order they were handled.
    std::vector<TunnelStop> stops;
    /// An error that ended the disconnect where it stood: a process still running 2 s after its
    /// kill (its entry stays), or a registry or active file that could not be read or written.
    /// Classrooms after it were not handled. Kept as caught, for a front end that reports errors
    /// with their type (the command-line program rethrows it into its "Unexpected error" ending).
    std::exception_ptr error;
    /// The error's text ("" without one).
    std::string error_detail;

    /// 1 with an error; else the exit code of the last stop that failed, else 0. A cancelled stop
    /// is the last one handled.
    int exit_code() const;
    bool ok() const { return exit_code() == 0; }
};

}  // namespace orvel
