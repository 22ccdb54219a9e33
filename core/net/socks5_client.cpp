/*
 * Opens TCP connections, directly or through a SOCKS5 proxy, with a time limit and a cancellation
 * check on the socket waits. The path is socks5_connect, tcp_connect, then the greeting and
 * CONNECT exchange, and the result is a Socket positioned at the target's first byte. Sends and
 * reads try the call first and wait in poll only when it would block. The descriptor is the only
 * shared state, and failures travel as NetError.
 */
#include "core/net/socks5_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvel::net {
namespace {

using Clock = std::chrono::steady_clock;

std::string errno_text(int err) {
    switch (err) {
        case ECONNREFUSED:
            return "connection refused";
        case ECONNRESET:
            return "connection reset by peer";
        case ETIMEDOUT:
            return "timed out";
        case ENETUNREACH:
            return "network unreachable";
        case EHOSTUNREACH:
            return "host unreachable";
        case EPIPE:
            return "connection closed by peer";
        default:
            return std::strerror(err);
    }
}

// An IPv6 address needs brackets to set its colons apart from the port: "::1" and 1080 give
// "[::1]:1080".
std::string endpoint(const std::string& host, int port) {
    return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

// Never negative, because poll takes a negative time-out as waiting for ever.
int millis_left(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

enum class Wait { ready, timed_out, cancelled };

/// Waits for `events` on `fd` until `deadline`, looking at `cancelled` at least every CANCEL_POLL.
Wait wait_for(int fd, short events, Clock::time_point deadline, const CancelCheck& cancelled) {
    const int slice = static_cast<int>(CANCEL_POLL.count());
    for (;;) {
        if (is_cancelled(cancelled)) return Wait::cancelled;
        const int left = millis_left(deadline);
        pollfd p{fd, events, 0};
        // With a check, one poll lasts a slice at most, so a cancellation is noticed soon; without
        // one it may sleep for all the time left. At a passed deadline it still polls once with 0
        // ms, so a socket that is already ready counts as ready.
        const int n = ::poll(&p, 1, cancelled ? std::min(left, slice) : left);
        if (n > 0) return Wait::ready;
        if (n < 0 && errno != EINTR) return Wait::ready;  // let the following call report the error
        // A zero may only mean that the slice ran out, so the deadline decides; an interrupted
        // poll simply goes round again.
        if (n == 0 && millis_left(deadline) == 0) return Wait::timed_out;
    }
}

/// wait_for for the SOCKS5 steps: throws NetError when the step times out or is cancelled.
void await(int fd, short events, Clock::time_point deadline, const CancelCheck& cancelled, const std::string& step) {
    switch (wait_for(fd, events, deadline, cancelled)) {
        case Wait::ready:
            return;
        case Wait::timed_out:
            throw NetError("timed out " + step);
        case Wait::cancelled:
            throw NetError("cancelled " + step);
    }
}

void set_nonblocking(int fd, bool on) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

/// Sends all of `data` before `deadline`; `step` names the step in error texts.
void send_all(int fd, const std::string& data, Clock::time_point deadline, const CancelCheck& cancelled,
              const std::string& step) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL turns a broken connection into EPIPE instead of a SIGPIPE that could kill
        // the process. MSG_DONTWAIT keeps the call from blocking past the deadline, although
        // tcp_connect hands out blocking sockets.
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            throw NetError(fmt::format("{} failed: {}", step, errno_text(errno)));
        await(fd, POLLOUT, deadline, cancelled, "during " + step);
    }
}

/// Reads exactly `count` bytes before `deadline`, never more: what follows belongs to the caller.
std::string recv_exact(int fd, std::size_t count, Clock::time_point deadline, const CancelCheck& cancelled,
                       const std::string& step) {
    std::string out;
    out.reserve(count);
    char buf[512];
    while (out.size() < count) {
        // Asking for no more than is missing leaves later bytes in the kernel: with count 4 and 3
        // bytes in hand, recv may return just 1.
        const std::size_t want = std::min(sizeof buf, count - out.size());
        const ssize_t n = ::recv(fd, buf, want, MSG_DONTWAIT);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) throw NetError("proxy closed the connection during " + step);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            throw NetError(fmt::format("{} failed: {}", step, errno_text(errno)));
        await(fd, POLLIN, deadline, cancelled, "during " + step);
    }
    return out;
}

std::string reply_text(unsigned char code) {
    switch (code) {
        case 0x01:
            return "general SOCKS server failure";
        case 0x02:
            return "connection not allowed by ruleset";
        case 0x03:
            return "network unreachable";
        case 0x04:
            return "host unreachable";
        case 0x05:
            return "connection refused";
        case 0x06:
            return "TTL expired";
        case 0x07:
            return "command not supported";
        case 0x08:
            return "address type not supported";
        default:
            return "unknown reply code";
    }
}

/// The CONNECT request's address: IPv4 (type 1) or IPv6 (type 4) for a literal address,
/// otherwise the name itself (type 3), which the proxy resolves.
std::string encode_address(const std::string& target_host) {
    std::string host = target_host;
    // Brackets come off for the literal tests alone: "[::1]" is tried as "::1", while a name is
    // sent below exactly as given.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    unsigned char raw[16];
    if (::inet_pton(AF_INET, host.c_str(), raw) == 1)
        return std::string("\x01", 1) + std::string(reinterpret_cast<char*>(raw), 4);
    if (::inet_pton(AF_INET6, host.c_str(), raw) == 1)
        return std::string("\x04", 1) + std::string(reinterpret_cast<char*>(raw), 16);
    // The length travels in a single byte, hence 255.
    if (target_host.empty() || target_host.size() > 255)
        throw NetError(fmt::format("invalid target host name '{}' (1 to 255 characters)", target_host));
    // "lab.test" becomes 0x03, 0x08 and its eight characters.
    return std::string("\x03", 1) + static_cast<char>(target_host.size()) + target_host;
}

/// One address of a resolved list: non-blocking connect, finished within `deadline`. On failure
/// -1 with `error` set (ECANCELED when cancelled).
int connect_one(const addrinfo& ai, Clock::time_point deadline, const CancelCheck& cancelled, int& error) {
    const int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    int rc = ::connect(fd, ai.ai_addr, ai.ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
        if (const Wait w = wait_for(fd, POLLOUT, deadline, cancelled); w != Wait::ready) {
            ::close(fd);
            error = w == Wait::cancelled ? ECANCELED : ETIMEDOUT;
            return -1;
        }
        // Writable means that the attempt has ended, not that it worked; SO_ERROR holds the
        // outcome, which goes into errno so that both failure paths meet below.
        int so_error = 0;
        socklen_t len = sizeof so_error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len);
        rc = so_error == 0 ? 0 : -1;
        errno = so_error;
    }
    if (rc != 0) {
        // Saved before close, which may change errno.
        error = errno;
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

Socket::~Socket() {
    if (fd_ >= 0) ::close(fd_);
}

Socket& Socket::operator=(Socket&& other) noexcept {
    // Without this test a self-move would close the descriptor it is meant to keep. Release
    // empties the source, so one object alone closes it.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

std::string Socket::read_some(std::size_t max, std::chrono::milliseconds timeout, const CancelCheck& cancelled) const {
    const auto deadline = Clock::now() + timeout;
    std::string out(max, '\0');
    for (;;) {
        // Reading comes before waiting, so data that has already arrived is returned even with a
        // zero time-out.
        const ssize_t n = ::recv(fd_, out.data(), max, MSG_DONTWAIT);
        if (n >= 0) {
            out.resize(static_cast<std::size_t>(n));
            return out;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) throw NetError("read failed: " + errno_text(errno));
        await(fd_, POLLIN, deadline, cancelled, "waiting for data");
    }
}

Socket tcp_connect(const std::string& host, int port, std::chrono::milliseconds timeout, const CancelCheck& cancelled) {
    const auto deadline = Clock::now() + timeout;
    const std::string where = endpoint(host, port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0)
        throw NetError(fmt::format("cannot resolve {}: {}", host, ::gai_strerror(rc)));

    int fd = -1;
    int error = 0;
    // The addresses share one deadline rather than getting a limit each: if the first uses up 5 s
    // of 5, the next has 0 ms left. A refusal or time-out moves on to the next address, a
    // cancellation ends the loop, and the error reported is the one from the last address tried.
    for (const addrinfo* ai = list; ai && fd < 0 && error != ECANCELED; ai = ai->ai_next)
        fd = connect_one(*ai, deadline, cancelled, error);
    ::freeaddrinfo(list);
    if (fd < 0) {
        if (error == ECANCELED) throw NetError("cancelled connecting to " + where);
        if (error == ETIMEDOUT) throw NetError("timed out connecting to " + where);
        if (error == ECONNREFUSED) throw NetError("connection refused by " + where);
        throw NetError(fmt::format("cannot connect to {}: {}", where, errno_text(error)));
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Non-blocking mode served the connect alone; callers get an ordinary blocking socket.
    set_nonblocking(fd, false);
    return Socket(fd);
}

namespace {

/// The SOCKS5 greeting and CONNECT on a connection to the proxy.
Socket socks5_exchange(Socket sock, const std::string& address, const std::string& target_host, int target_port,
                       std::chrono::milliseconds step_timeout, const CancelCheck& cancelled) {
    // Borrowed: sock stays the owner and closes the connection when a step throws.
    const int fd = sock.fd();

    // Greeting: version 5, one method, "no authentication required".
    auto deadline = Clock::now() + step_timeout;
    // The length is given because the text holds a zero byte; without it the string would end
    // after two bytes.
    send_all(fd, std::string("\x05\x01\x00", 3), deadline, cancelled, "SOCKS5 greeting");
    const std::string choice = recv_exact(fd, 2, deadline, cancelled, "SOCKS5 greeting");
    if (choice[0] != '\x05')
        throw NetError(fmt::format("not a SOCKS5 proxy (greeting answered with version {:#04x})",
                                   static_cast<unsigned char>(choice[0])));
    // Any other answer ends the exchange, including 0xff, by which a proxy refuses every offered
    // method.
    if (choice[1] != '\x00') throw NetError("SOCKS5 proxy requires authentication");

    // CONNECT gets a full step_timeout of its own, since the proxy may need long to reach the
    // target.
    deadline = Clock::now() + step_timeout;
    std::string request("\x05\x01\x00", 3);
    request += address;
    // High byte first: 443 is 0x01bb and goes out as 0x01, 0xbb.
    request += static_cast<char>((target_port >> 8) & 0xff);
    request += static_cast<char>(target_port & 0xff);
    send_all(fd, request, deadline, cancelled, "SOCKS5 CONNECT");
    // Version, reply code, a reserved byte and the address type, which decides how much is left to
    // read.
    const std::string head = recv_exact(fd, 4, deadline, cancelled, "SOCKS5 CONNECT");
    if (head[0] != '\x05')
        throw NetError(fmt::format("not a SOCKS5 proxy (CONNECT answered with version {:#04x})",
                                   static_cast<unsigned char>(head[0])));
    const auto code = static_cast<unsigned char>(head[1]);
    if (code != 0x00)
        throw NetError(fmt::format("SOCKS5 CONNECT to {} failed: {} ({:#04x})", endpoint(target_host, target_port),
                                   reply_text(code), code));
    // The bound address that ends the reply is of no use to us, but must be consumed.
    std::size_t rest = 0;
    switch (head[3]) {
        case '\x01':
            rest = 4 + 2;
            break;
        case '\x04':
            rest = 16 + 2;
            break;
        case '\x03':
            // A name starts with its length, so 11 means 13 more bytes with the port. The cast
            // keeps lengths above 127 from turning negative.
            rest = static_cast<unsigned char>(recv_exact(fd, 1, deadline, cancelled, "SOCKS5 CONNECT")[0]) + 2u;
            break;
        default:
            throw NetError(fmt::format("SOCKS5 CONNECT reply with unknown address type {:#04x}",
                                       static_cast<unsigned char>(head[3])));
    }
    // Left unread, these bytes would reach the caller as the target's first data.
    recv_exact(fd, rest, deadline, cancelled, "SOCKS5 CONNECT");
    return sock;
}

}  // namespace

Socket socks5_connect(const std::string& proxy_host, int proxy_port, const std::string& target_host, int target_port,
                      std::chrono::milliseconds step_timeout, const CancelCheck& cancelled) {
    // The target is encoded and its port checked before any connection is made, so a bad one fails
    // without touching the proxy.
    const std::string address = encode_address(target_host);
    if (target_port < 0 || target_port > 65535) throw NetError(fmt::format("invalid target port {}", target_port));
    // Outside the try block, so a failure to reach the proxy keeps Step::connect.
    Socket sock = tcp_connect(proxy_host, proxy_port, step_timeout, cancelled);
    try {
        return socks5_exchange(std::move(sock), address, target_host, target_port, step_timeout, cancelled);
    } catch (const NetError& e) {
        // The proxy was reached: whatever fails now is the proxy's part.
        throw NetError(e.what(), NetError::Step::proxy);
    }
}

}  // namespace orvel::net
