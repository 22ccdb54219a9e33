// The SSH-banner probe and the port test against peers in the sandbox: listeners on every
// kind of local address, and SOCKS5 far sides that answer each step in a chosen way.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "core/app/constants.h"
#include "core/net/socks5_client.h"
#include "core/tunnel/tunnel_probe.h"
#include "test_listener.h"

namespace {

/// A listening socket on a fixed port (the sandbox's loopback is ours alone).
int listen_on(const std::string& address, int port, int backlog = 16) {
    // An IPv6 literal contains a colon and a dotted IPv4 address cannot, so this is enough to
    // choose the family.
    const bool v6 = address.find(':') != std::string::npos;
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // With SO_REUSEADDR the next case can bind the same port while connections of the last one are
    // still in TIME_WAIT.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Large enough for either family, and zeroed so that fields not set below, such as the IPv6
    // scope, are 0.
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, address.c_str(), &a->sin_addr);
        len = sizeof *a;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, backlog) != 0) {
        ::close(fd);
        // Callers see -1 for a port that is taken as well as for a failed listen; the socket is
        // already closed then.
        return -1;
    }
    return fd;
}

// Blocks until n bytes have come or the peer closes, so a short result means the peer is gone.
// Taking no more than n leaves later bytes for the next call.
std::string read_n(int fd, std::size_t n) {
    std::string out;
    char c;
    while (out.size() < n && ::recv(fd, &c, 1, 0) == 1) out += c;
    return out;
}

// Without MSG_NOSIGNAL, writing to a client that has already given up would raise SIGPIPE and end
// the whole test program.
void send_text(int fd, const std::string& data) { ::send(fd, data.data(), data.size(), MSG_NOSIGNAL); }

/// The CONNECT request as the proxy sees it: header, address and port.
std::string read_request(int fd) {
    // Version, command, a reserved byte and the address type, which decides how many address bytes
    // follow: 4 for type 1, 16 for type 4, a length byte and a name for type 3.
    std::string req = read_n(fd, 4);
    if (req.size() < 4) return req;
    if (req[3] == '\x01') req += read_n(fd, 4);
    if (req[3] == '\x04') req += read_n(fd, 16);
    if (req[3] == '\x03') {
        const std::string len = read_n(fd, 1);
        // The cast keeps a length above 127 from turning negative and then into a huge count. The
        // length byte stays in the result, as the expected requests include it.
        req += len + read_n(fd, len.empty() ? 0 : static_cast<unsigned char>(len[0]));
    }
    return req + read_n(fd, 2);
}

const std::string kGranted("\x05\x00\x00\x01\x7f\x00\x00\x01\x04\x38", 10);

/// A SOCKS5 far side on 127.0.0.1:<port> serving one connection with `serve`.
class FarSide final {
public:
    // The port is listening before the thread starts, so a client may connect as soon as the
    // constructor returns.
    FarSide(int port, std::function<void(int)> serve) : listener_(listen_on("127.0.0.1", port)) {
        thread_ = std::thread([this, serve = std::move(serve)] {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            serve(fd);
            ::close(fd);
        });
    }
    // The shutdown wakes the thread if it still waits in accept. The descriptor is closed only
    // after the join, so its number cannot be reused while the thread may still touch it.
    ~FarSide() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    // The thread holds a pointer to this object, and the destructor closes the listener, so a copy
    // would break both.
    FarSide(const FarSide&) = delete;
    FarSide& operator=(const FarSide&) = delete;

private:
    int listener_;
    std::thread thread_;
};

/// Greets, reads the CONNECT request, grants it and then does `then`.
std::function<void(int)> grant_then(std::function<void(int)> then) {
    return [then = std::move(then)](int fd) {
        // The greeting is three bytes: version 5, one method offered, and method 0, no
        // authentication. The answer 05 00 selects it.
        read_n(fd, 3);
        send_text(fd, std::string("\x05\x00", 2));
        read_request(fd);
        send_text(fd, kGranted);
        then(fd);
    };
}

void wait_for_close(int fd) {
    char c;
    // Holds the connection open without a word until the client gives up, so the probe meets its
    // own timeout and not a close.
    while (::recv(fd, &c, 1, 0) > 0) {
    }
}

const std::string kProbeHost = orvel::DEFAULT_TUNNEL_PROBE_HOST;

TEST(Probe, FarSideAnswers) {
    struct Case {
        const char* what;
        std::function<void(int)> serve;
        bool ok;
        std::string detail;
    };
    const std::string failed = "SOCKS5 SSH probe failed: ";
    const Case cases[] = {
        {"banner", grant_then([](int fd) { send_text(fd, "SSH-2.0-FarSide_1.0\r\n"); }), true,
         "SSH banner: SSH-2.0-FarSide_1.0"},
        {"banner after a name-typed grant",
         [](int fd) {
             read_n(fd, 3);
             send_text(fd, std::string("\x05\x00", 2));
             read_request(fd);
             // The grant's address is a name here: type 3, length 4, "host", port 22, eleven bytes
             // in all. The client must skip it by that length to find the banner, which comes in
             // the same send.
             send_text(fd, std::string("\x05\x00\x00\x03\x04host\x00\x16", 11) + "SSH-2.0-x\r\n");
         },
         true, "SSH banner: SSH-2.0-x"},
        {"closes at once", grant_then([](int) {}), false,
         "no SSH banner from " + kProbeHost + ":22 (remote SOCKS/wstunnel path not working)"},
        {"http", grant_then([](int fd) { send_text(fd, "HTTP/1.1 400 Bad Request\r\n"); }), false,
         "unexpected banner from " + kProbeHost + ":22: 'HTTP/1.1 400 Bad Request'"},
        {"silent after the grant", grant_then(wait_for_close), false, failed + "timed out waiting for data"},
        {"reset after the grant", grant_then([](int fd) {
             // Linger with a time of zero makes the close that follows send a reset in place of an
             // orderly end.
             const linger hard{1, 0};
             ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
         }),
         false, failed + "read failed: connection reset by peer"},
        {"silent greeting", wait_for_close, false, failed + "timed out during SOCKS5 greeting"},
        {"closes during greeting", [](int fd) { read_n(fd, 3); }, false,
         failed + "proxy closed the connection during SOCKS5 greeting"},
        {"wants a password",
         [](int fd) {
             read_n(fd, 3);
             // 0xff means that none of the offered methods is acceptable.
             send_text(fd, std::string("\x05\xff", 2));
         },
         false, failed + "SOCKS5 proxy requires authentication"},
        {"not SOCKS5",
         [](int fd) {
             read_n(fd, 3);
             // The first byte is read as the version: "H" is 0x48.
             send_text(fd, "HTTP/1.1 400 Bad Request\r\n\r\n");
         },
         false, failed + "not a SOCKS5 proxy (greeting answered with version 0x48)"},
        {"host unreachable",
         [](int fd) {
             read_n(fd, 3);
             send_text(fd, std::string("\x05\x00", 2));
             read_request(fd);
             send_text(fd, std::string("\x05\x04\x00\x01\0\0\0\0\0\0", 10));
         },
         false, failed + "SOCKS5 CONNECT to " + kProbeHost + ":22 failed: host unreachable (0x04)"},
        {"silent CONNECT",
         [](int fd) {
             read_n(fd, 3);
             send_text(fd, std::string("\x05\x00", 2));
             // The request is left unread; the client can still send it and then waits in vain for
             // the reply.
             wait_for_close(fd);
         },
         false, failed + "timed out during SOCKS5 CONNECT"},
    };
    for (const auto& c : cases) {
        // Destroyed at the end of each round, which frees port 1080 for the next case.
        FarSide far(1080, c.serve);
        // The far side serves a single connection, so the port check made first must not use one
        // up. The half second is the price of each silent case.
        const auto outcome = orvel::verify_socks5_tunnel(1080, "127.0.0.1", true, 0.5);
        EXPECT_EQ(outcome.ok, c.ok) << c.what;
        EXPECT_EQ(outcome.detail, c.detail) << c.what;
    }
}

TEST(Probe, RequestNamesTheTargetForTheFarSideToResolve) {
    struct Case {
        std::string target;
        std::string request;
    };
    // Port 22 is 00 16 at the end of each request. A name goes out as text behind its length byte;
    // an IPv4 address takes 4 bytes and ::1 takes 16, fifteen zeros and a one.
    const Case cases[] = {
        {kProbeHost, std::string("\x05\x01\x00\x03", 4) + static_cast<char>(kProbeHost.size()) + kProbeHost +
                         std::string("\x00\x16", 2)},
        {"10.1.2.3", std::string("\x05\x01\x00\x01\x0a\x01\x02\x03\x00\x16", 10)},
        {"::1", std::string("\x05\x01\x00\x04", 4) + std::string(15, '\0') + "\x01" + std::string("\x00\x16", 2)},
    };
    for (const auto& c : cases) {
        std::string greeting, request;
        {
            // The inner scope matters: leaving it joins the serving thread, so both strings are
            // complete before this thread compares them.
            FarSide far(1080, [&](int fd) {
                greeting = read_n(fd, 3);
                send_text(fd, std::string("\x05\x00", 2));
                request = read_request(fd);
                send_text(fd, kGranted + "SSH-2.0-x\r\n");
            });
            EXPECT_TRUE(orvel::probe_socks5_ssh(1080, "127.0.0.1", c.target, 22, 5.0).ok) << c.target;
        }
        EXPECT_EQ(greeting, std::string("\x05\x01\x00", 3));
        EXPECT_EQ(request, c.request) << c.target;
    }
}

TEST(Probe, NothingListening) {
    EXPECT_EQ(orvel::verify_socks5_tunnel(1081).detail, "SOCKS5 port 127.0.0.1:1081 is not listening");
    // With false the port check is skipped, and the same missing listener is reported by the
    // connect itself as a refusal.
    const auto outcome = orvel::verify_socks5_tunnel(1081, "127.0.0.1", false, 1.0);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.detail, "SOCKS5 SSH probe failed: connection refused by 127.0.0.1:1081");
}

TEST(Probe, ConnectTimesOutAgainstAFullBacklog) {
    // A listener that never accepts, its queue filled: further SYNs go unanswered.
    const int listener = listen_on("127.0.0.1", 1082, 0);
    ASSERT_GE(listener, 0);
    std::vector<int> fillers;
    // Four attempts are more than a queue of length 0 takes on Linux. The sockets do not block, so
    // the attempts that get no answer do not hold up the loop.
    for (int i = 0; i < 4; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(1082);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the handshakes settle into the queue
    const auto outcome = orvel::probe_socks5_ssh(1082, "127.0.0.1", kProbeHost, 22, 0.5);
    // The wording proves that time ran out while connecting, before any SOCKS5 step.
    EXPECT_EQ(outcome.detail, "SOCKS5 SSH probe failed: timed out connecting to 127.0.0.1:1082");
    for (int fd : fillers) ::close(fd);
    ::close(listener);
}

TEST(PortListening, AnyLocalAddressCounts) {
    orvel::test::Listener any("0.0.0.0", 1085), loopback("127.0.0.1", 1086), loopback6("::1", 1087),
        other("127.0.0.2", 1089);
    // Wildcard, loopback, IPv6 and a second loopback address: the port number alone must decide.
    for (const auto* l : {&any, &loopback, &loopback6, &other}) {
        ASSERT_TRUE(l->ok()) << l->address();
        EXPECT_TRUE(orvel::check_port_listening(l->port())) << l->address();
        EXPECT_TRUE(orvel::check_port_listening(l->port(), "192.0.2.1")) << "host plays no part: " << l->address();
    }
    EXPECT_FALSE(orvel::check_port_listening(1088));
    // Takes the port without listening on it, so a check that merely tried to bind the port would
    // wrongly call it in use.
    orvel::test::Listener bound_only("127.0.0.1", 1088, false);
    EXPECT_FALSE(orvel::check_port_listening(1088)) << "bound is not listening";
    // The answer must follow the present state: the port that was reported above has to be gone
    // after the close.
    loopback.close();
    EXPECT_FALSE(orvel::check_port_listening(1086));
}

}  // namespace
