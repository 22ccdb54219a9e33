#pragma once
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <utility>

#include "core/app/cancel.h"

// Whether a process is a tunnel: the single-connection PID file's reader and the name test that
// guards every recorded PID against reuse by another program.
namespace orvel {

/// Reader of the single-connection PID file: (running, pid). Deletes a file that names a
/// dead or foreign process; keeps a broken one.
std::pair<bool, std::optional<pid_t>> is_wstunnel_running();

/// Whether this process looks like a wstunnel (its name or its command line holds "wstunnel").
bool is_wstunnel_process(pid_t pid);

enum class ExitWait { exited, timed_out, cancelled };

/// Waits up to `limit` for the process to end, looking at `cancelled` at least every CANCEL_POLL.
ExitWait wait_for_exit(pid_t pid, std::chrono::milliseconds limit, const CancelCheck& cancelled);

/// Stops a tunnel that no entry records: asks it to end and waits up to 3 s, then kills it. A
/// cancel during the wait kills it at once. The wait after the kill is not cancelled: a kill
/// takes effect at once, and the process must be gone (and reaped) before its port is given out.
void stop_unrecorded_tunnel(pid_t pid, const CancelCheck& cancelled = {});

}  // namespace orvel
