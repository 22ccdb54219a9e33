#pragma once
// Peers for the tunnel tests: blocking socket I/O with time limits, random payloads, and child
// processes (ncat, our wstunnel) that end with the test.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/net/socks5_client.h"
#include "core/process/run.h"
#include "practice_lab.h"

namespace orvel::test {

inline bool wait_fd(int fd, short events, std::chrono::milliseconds timeout) {
    pollfd p{fd, events, 0};
    int n;
    while ((n = ::poll(&p, 1, static_cast<int>(timeout.count()))) < 0 && errno == EINTR) {
    }
    return n > 0;
}

/// Sends everything; throws when the peer goes away or nothing moves for `stall`.
inline void send_all(int fd, const std::string& data, std::chrono::milliseconds stall = std::chrono::seconds(30)) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        if (!wait_fd(fd, POLLOUT, stall)) throw std::runtime_error("send stalled");
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n < 0) throw std::runtime_error(std::string("send: ") + strerror(errno));
        sent += static_cast<std::size_t>(n);
    }
}

/// Reads exactly `size` bytes; throws on end of stream or when nothing arrives for `stall`.
inline std::string recv_exact(int fd, std::size_t size, std::chrono::milliseconds stall = std::chrono::seconds(30)) {
    std::string out(size, '\0');
    std::size_t got = 0;
    while (got < size) {
        if (!wait_fd(fd, POLLIN, stall)) throw std::runtime_error("receive stalled");
        const ssize_t n = ::recv(fd, out.data() + got, size - got, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) throw std::runtime_error("stream ended after " + std::to_string(got) + " bytes");
        got += static_cast<std::size_t>(n);
    }
    return out;
}

/// Everything until the peer closes (or `stall` passes without data).
inline std::string recv_all(int fd, std::chrono::milliseconds stall = std::chrono::seconds(30)) {
    std::string out;
    char buf[4096];
    while (wait_fd(fd, POLLIN, stall)) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

inline std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; i += 8) {
        const std::uint64_t v = gen();
        for (std::size_t j = 0; j < 8 && i + j < size; ++j) out[i + j] = static_cast<char>(v >> (8 * j));
    }
    return out;
}

/// Sends `data` through the socket while reading the echo back; the echo must match.
inline void expect_echo(int fd, const std::string& data) {
    std::thread writer([&] { send_all(fd, data); });
    std::string back;
    try {
        back = recv_exact(fd, data.size());
    } catch (...) {
        writer.join();
        throw;
    }
    writer.join();
    if (back != data) throw std::runtime_error("echo differs from what was sent");
}

/// A child process of the test, its output in `log`; killed when the object goes.
class Spawned final {
public:
    Spawned(const std::vector<std::string>& argv, const std::filesystem::path& log)
        : pid_(process::spawn_detached(argv, log)) {}
    ~Spawned() { kill(SIGKILL); }
    Spawned(const Spawned&) = delete;
    Spawned& operator=(const Spawned&) = delete;
    pid_t pid() const { return pid_; }
    /// Sends `signal` and reaps; returns the wait status, or -1 when already reaped.
    int kill(int signal) {
        if (pid_ <= 0) return -1;
        ::kill(pid_, signal);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_;
};

/// Echoes every connection back on 127.0.0.1 (one thread per connection, for as long as the
/// test runs; the sandbox ends what is left).
class EchoServer final {
public:
    EchoServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 512) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("echo server cannot listen");
        port_ = ntohs(addr.sin_port);
        std::thread([fd = fd_] {
            for (int c; (c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
                std::thread([c] {
                    std::vector<char> buf(256 * 1024);
                    for (ssize_t n; (n = ::recv(c, buf.data(), buf.size(), 0)) > 0;) {
                        for (ssize_t off = 0, w; off < n; off += w) {
                            if ((w = ::send(c, buf.data() + off, static_cast<std::size_t>(n - off), MSG_NOSIGNAL)) <=
                                0) {
                                ::close(c);
                                return;
                            }
                        }
                    }
                    ::close(c);
                }).detach();
            }
        }).detach();
    }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

/// `ncat` listening on 127.0.0.1:port, running `command` for each connection.
inline std::unique_ptr<Spawned> ncat_service(int port, const std::string& command, const std::filesystem::path& log) {
    auto p = std::make_unique<Spawned>(
        std::vector<std::string>{"ncat", "-lk", "-m", "1000", "127.0.0.1", std::to_string(port), "--sh-exec", command},
        log);
    if (!wait_for_listener(port)) throw std::runtime_error("ncat did not listen on " + std::to_string(port));
    return p;
}

}  // namespace orvel::test
