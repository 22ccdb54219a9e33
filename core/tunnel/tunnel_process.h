#pragma once
#include <sys/types.h>

#include <optional>
#include <utility>

// Whether a process is a tunnel: the single-connection PID file's reader and the name test that
// guards every recorded PID against reuse by another program.
namespace orvel {

/// Reader of the single-connection PID file: (running, pid). Deletes a file that names a
/// dead or foreign process; keeps a broken one.
std::pair<bool, std::optional<pid_t>> is_wstunnel_running();

/// Whether this process looks like a wstunnel (its name or its command line holds "wstunnel").
bool is_wstunnel_process(pid_t pid);

}  // namespace orvel
