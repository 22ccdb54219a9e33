/*
 * Probes whether an IPv4 TCP port is free by binding a throwaway socket to it and closing it at
 * once, with small wrappers that hide the differences between Winsock and POSIX.
 */
#include "core/net/bind_test.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace orvel::net {
namespace {

#if defined(_WIN32)
using Socket = SOCKET;
const Socket kNoSocket = INVALID_SOCKET;
void close_socket(Socket s) { ::closesocket(s); }
Socket tcp_socket() {
    // Winsock must be started before the first socket call; the static makes that happen once,
    // even when threads race here.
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

}  // namespace

bool ipv4_bind_fails(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    // A null host with AI_PASSIVE resolves to the wildcard address, so an empty host tests all
    // IPv4 interfaces.
    if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found) != 0 || !found)
        return true;
    bool failed = true;
    const Socket fd = tcp_socket();
    if (fd != kNoSocket) {
        failed = ::bind(fd, found->ai_addr, found->ai_addrlen) != 0;
        close_socket(fd);
    }
    ::freeaddrinfo(found);
    return failed;
}

}  // namespace orvel::net
