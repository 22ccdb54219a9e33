#pragma once
#include <chrono>
#include <stdexcept>
#include <string>

#include "core/app/cancel.h"

namespace orvel::net {

/// Any failure of connecting, of the SOCKS5 exchange or of a read; what() is a short
/// user-facing text ("connection refused", "timed out during SOCKS5 greeting", ...).
class NetError final : public std::runtime_error {
public:
    /// Where it failed: reaching the peer (for socks5_connect: the proxy), or in the proxy's
    /// part after it was reached (the SOCKS5 exchange, the proxy's own connection).
    enum class Step { connect, proxy };
    explicit NetError(const std::string& text, Step step = Step::connect) : std::runtime_error(text), step_(step) {}
    Step step() const { return step_; }

private:
    Step step_;
};

/// A connected TCP socket; owns and closes its descriptor. TCP_NODELAY is set.
class Socket final {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket();
    Socket(Socket&& other) noexcept : fd_(other.release()) {}
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    int fd() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    explicit operator bool() const { return fd_ >= 0; }

    /// One read of at most `max` bytes, waiting at most `timeout`; an empty result means the
    /// peer closed. Throws NetError on a time-out, a cancellation or a socket error.
    std::string read_some(std::size_t max, std::chrono::milliseconds timeout, const CancelCheck& cancelled = {}) const;

private:
    int fd_ = -1;
};

/// Plain TCP connection to host:port (name resolved here), within `timeout`. Throws NetError.
/// Every wait here looks at `cancelled` at least every CANCEL_POLL; a cancelled step throws
/// NetError "cancelled ...".
Socket tcp_connect(const std::string& host, int port, std::chrono::milliseconds timeout,
                   const CancelCheck& cancelled = {});

/// Connection to target_host:target_port through the SOCKS5 proxy at proxy_host:proxy_port
/// (RFC 1928, no authentication). The target is sent as a domain name, or as an address when
/// it is a literal IPv4/IPv6 address, so names are resolved by the proxy, never here.
/// Each blocking step (connect, greeting, CONNECT reply) is limited to `step_timeout`.
/// Throws NetError.
Socket socks5_connect(const std::string& proxy_host, int proxy_port, const std::string& target_host, int target_port,
                      std::chrono::milliseconds step_timeout, const CancelCheck& cancelled = {});

}  // namespace orvel::net
