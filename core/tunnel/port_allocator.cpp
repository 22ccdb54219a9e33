/*
 * Picks the lowest port of a fixed range that is neither in the caller's set nor busy on this
 * machine, looking first at the listening sockets and then trying a bind.
 */
#include "core/tunnel/port_allocator.h"

#include <stdexcept>

#include "core/net/bind_test.h"
#include "core/process/process_table.h"

namespace orvel {

bool PortAllocator::is_port_in_use(int port, const std::string& host) {
    if (const auto sockets = process::listening_tcp_sockets()) {
        for (const auto& s : *sockets)
            if (s.port == port && (s.address == "0.0.0.0" || s.address == "127.0.0.1" || s.address == host))
                return true;
    }
    // Decides alone when no socket table could be had.
    return net::ipv4_bind_fails(host, port);
}

int PortAllocator::allocate_port(const std::set<int>& used_ports) {
    for (int port = BASE_PORT; port < BASE_PORT + MAX_CONNECTIONS; ++port) {
        if (used_ports.count(port)) continue;
        if (!is_port_in_use(port)) return port;
    }
    throw std::runtime_error("No available ports. Maximum 20 simultaneous connections supported (ports 1080-1099)");
}

}  // namespace orvel
