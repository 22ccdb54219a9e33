#include "port_allocator.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "process/process_table.h"

namespace orvel {

namespace {

#if defined(_WIN32)
using Socket = SOCKET;
const Socket kNoSocket = INVALID_SOCKET;
void close_socket(Socket s) { ::closesocket(s); }
Socket tcp_socket() {
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started ? ::socket(AF_INET, SOCK_STREAM, 0) : INVALID_SOCKET;
}
#else
using Socket = int;
const Socket kNoSocket = -1;
void close_socket(Socket s) { ::close(s); }
Socket tcp_socket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
#endif

/// A plain bind, no address reuse: it fails on a listener, and also on a connection that
/// still lingers on the port, which a new tunnel could not bind past either.
/// A host that cannot be resolved, or a socket that cannot be made, counts as in use too.
bool bind_fails(int port, const std::string& host) {
    const Socket fd = tcp_socket();
    if (fd == kNoSocket) return true;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    bool failed = true;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0 && found) {
        sockaddr_in address{};
        std::memcpy(&address, found->ai_addr, sizeof address);
        ::freeaddrinfo(found);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        failed = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0;
    }
    close_socket(fd);
    return failed;
}

}  // namespace

bool PortAllocator::is_port_in_use(int port, const std::string& host) {
    if (const auto sockets = process::listening_tcp_sockets()) {
        for (const auto& s : *sockets)
            if (s.port == port && (s.address == "0.0.0.0" || s.address == "127.0.0.1" || s.address == host))
                return true;
    }
    return bind_fails(port, host);
}

int PortAllocator::allocate_port(const std::set<int>& used_ports) {
    for (int port = BASE_PORT; port < BASE_PORT + MAX_CONNECTIONS; ++port) {
        if (used_ports.count(port)) continue;
        if (!is_port_in_use(port)) return port;
    }
    throw std::runtime_error("No available ports. Maximum 20 simultaneous connections supported (ports 1080-1099)");
}

}  // namespace orvel
