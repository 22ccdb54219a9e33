/*
 * Decides whether the tunnel just opened is really listening, by matching listening sockets to the
 * ssh process that holds them. ssh_forwards_of gives the set that earlier_forwards needs when
 * taken before the connect; owned_forward_listens then accepts only the named ssh or a newer one
 * with the same -L argument.
 */
#include "desktop/rdp/rdp_forward_watch.h"

#include <fmt/format.h>

#include "core/text/strings.h"

namespace orvel::gui {
namespace {

/// An ssh whose arguments forward exactly this specification, as "-L <spec>" or "-L<spec>".
bool is_forward_of(const process::ProcessInfo& p, int local_port, int remote_port) {
    if (text::to_lower(p.name).find("ssh") == std::string::npos) return false;
    // For ports 13389 and 3389 this is "13389:localhost:3389"; a forward with a bind address in
    // front does not match.
    const std::string spec = fmt::format("{}:localhost:{}", local_port, remote_port);
    for (std::size_t i = 0; i < p.args.size(); ++i) {
        if (p.args[i] == "-L" + spec) return true;
        if (p.args[i] == "-L" && i + 1 < p.args.size() && p.args[i + 1] == spec) return true;
    }
    return false;
}

std::optional<process::ProcessInfo> look_up(pid_t pid) {
    auto name = process::name(pid);
    auto args = process::command_line(pid);
    // A process can end between the two reads; half an answer counts as gone.
    if (!name || !args) return std::nullopt;
    return process::ProcessInfo{pid, std::move(*name), std::move(*args)};
}

}  // namespace

bool owned_forward_listens(const std::vector<process::ListeningSocket>& sockets, const RDPForwardOwner& owner,
                           const ProcessLookup& lookup) {
    for (const auto& socket : sockets) {
        // A socket whose owner is unknown cannot be shown to be ours, so it is passed over.
        if (socket.port != owner.local_port || !socket.owner) continue;
        const pid_t pid = *socket.owner;
        if (owner.ssh_pid && pid == *owner.ssh_pid) return true;
        if (owner.earlier_forwards.count(pid)) continue;
        const auto process = lookup(pid);
        if (process && is_forward_of(*process, owner.local_port, owner.remote_port)) return true;
    }
    return false;
}

bool owned_forward_listens_now(const RDPForwardOwner& owner) {
    const auto sockets = process::listening_tcp_sockets(true);
    if (!sockets) return false;
    return owned_forward_listens(*sockets, owner, look_up);
}

std::set<pid_t> ssh_forwards_of(int local_port, int remote_port) {
    std::set<pid_t> pids;
    for (const auto& p : process::list_processes()) {
        if (is_forward_of(p, local_port, remote_port)) pids.insert(p.pid);
    }
    return pids;
}

}  // namespace orvel::gui
