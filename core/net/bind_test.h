#pragma once
#include <string>

namespace orvel::net {

/// Whether an IPv4 TCP socket cannot be bound to (host, port) without address reuse: such a
/// port is taken by a listener, or by a connection that still lingers on it. A host that cannot
/// be resolved, or a socket that cannot be made, counts as a failure too.
bool ipv4_bind_fails(const std::string& host, int port);

}  // namespace orvel::net
