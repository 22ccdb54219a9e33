#pragma once
#include <sys/types.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/process/process_table.h"

// After the RDP forward was opened, the window looks for its listener itself. A listener on the
// local port counts only when the ssh the flow just started holds it: another program that
// happened to bind the port (or an older forward) must not be taken for the new tunnel.
namespace orvel::gui {

/// What identifies the flow's own forward.
struct RDPForwardOwner {
    int local_port = 0;
    int remote_port = 3389;
    /// The ssh holding the forward, when the connect could name it.
    std::optional<pid_t> ssh_pid;
    /// ssh forwards of this port that ran before the connect (never ours).
    std::set<pid_t> earlier_forwards;
};

/// How a process looks in the table: its name and arguments, none when it is gone.
using ProcessLookup = std::function<std::optional<process::ProcessInfo>(pid_t)>;

/// Whether one of `sockets` listens on the owner's local port and is held by our ssh: the named
/// ssh, or an ssh process forwarding exactly "<local>:localhost:<remote>" that did not run before
/// the connect (ssh -f hands the forward to a child, and a forward started in a terminal window
/// is not named at all).
bool owned_forward_listens(const std::vector<process::ListeningSocket>& sockets, const RDPForwardOwner& owner,
                           const ProcessLookup& lookup);

/// The same against this machine's socket and process tables now; a table that cannot be read
/// counts as no listener.
bool owned_forward_listens_now(const RDPForwardOwner& owner);

/// The ssh processes forwarding exactly "<local>:localhost:<remote>" now.
std::set<pid_t> ssh_forwards_of(int local_port, int remote_port);

}  // namespace orvel::gui
