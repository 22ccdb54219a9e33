// The client's connections made ahead to the tunnel server, with real peers: a server restarted
// while they sit idle costs no CONNECT; their number never passes the bound and falls to none
// once the client goes unused; one taken is replaced after its tunnel's first answer or its end;
// later connections resume the TLS session.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>

#include "wstunnel_peers.h"

namespace orvel::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
constexpr seconds STEP{15};

/// The lab's wss server, or a plain ws server of our own; either reaches an echo server as
/// echo.lab.example.net:7 and can be restarted on its port.
class PoolLab final {
public:
    explicit PoolLab(bool tls) : tls_(tls) {
        if (!tls_) start_plain();
    }

    int server_port() const { return tls_ ? lab_.ws_port() : plain_port_; }

    /// A client of this server with `extra` options; returns its SOCKS5 port.
    int start_client(const std::vector<std::string>& extra = {}) {
        const int port = free_port();
        lab_.start_client(port, std::string(tls_ ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(server_port()),
                          extra);
        return port;
    }
    std::string client_log(int socks_port) const {
        return slurp(lab_.dir() / ("client-" + std::to_string(socks_port) + ".log"));
    }

    void restart_server() {
        if (tls_) {
            lab_.run_script("stop");
            const auto r = lab_.run_script("start");
            if (r.exit_code != 0) throw std::runtime_error("lab did not start again: " + r.out + r.err);
        } else {
            plain_.reset();
            start_plain();
        }
    }

    net::Socket open_echo(int socks_port) const {
        return net::socks5_connect("127.0.0.1", socks_port, "echo.lab.example.net", 7, STEP);
    }

private:
    void start_plain() {
        plain_ = std::make_unique<Spawned>(
            std::vector<std::string>{wstunnel_binary().string(), "server",
                                     "ws://127.0.0.1:" + std::to_string(plain_port_), "--map",
                                     "echo.lab.example.net:7=127.0.0.1:" + std::to_string(echo_.port())},
            lab_.dir() / "plain-server.log");
        if (!wait_for_listener(plain_port_)) throw std::runtime_error("plain server did not listen");
    }

    const bool tls_;
    EchoServer echo_;
    PracticeLab lab_{{"echo.lab.example.net:7=127.0.0.1:" + std::to_string(echo_.port())}};
    int plain_port_ = free_port();
    std::unique_ptr<Spawned> plain_;
};

/// Established connections on the server's side of `port`, from the kernel's table.
int established_at(int port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // column names
    int count = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        const auto colon = local.find(':');
        if (state == "01" && colon != std::string::npos && std::stoi(local.substr(colon + 1), nullptr, 16) == port)
            ++count;
    }
    return count;
}

/// Waits until `established_at(port)` is `want`; returns the last count seen.
int settles_at(int port, int want) {
    const auto deadline = std::chrono::steady_clock::now() + STEP;
    int now = established_at(port);
    while (now != want && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(20));
        now = established_at(port);
    }
    return now;
}

TEST(WstunnelPool, ServerRestartedWhileConnectionsSitIdleStillServesTheNextConnect) {
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "wss" : "ws");
        PoolLab lab(tls);
        const int socks = lab.start_client();
        {
            auto first = lab.open_echo(socks);
            expect_echo(first.fd(), random_bytes(4096, 1));
        }
        // The tunnel is gone; the three ready connections stay.
        ASSERT_EQ(settles_at(lab.server_port(), 3), 3);
        lab.restart_server();
        for (unsigned round = 0; round < 3; ++round) {
            auto next = lab.open_echo(socks);
            EXPECT_NO_THROW(expect_echo(next.fd(), random_bytes(64 * 1024, 2 + round)));
        }
        EXPECT_EQ(lab.client_log(socks).find("failed"), std::string::npos) << lab.client_log(socks);
    }
}

TEST(WstunnelPool, ReadyConnectionsStayWithinTheBoundAndCloseWhenUnused) {
    struct Case {
        std::vector<std::string> options;
        int bound;
        int ready_after_use;  ///< connections left once the tunnels have closed
    };
    const Case cases[] = {
        {{}, 3, 3},
        {{"--pool", "1"}, 1, 1},
        {{"--pool", "0"}, 0, 0},
        {{"--pool-idle", "1"}, 3, 0},  // unused ones close, and nothing replaces them
    };
    PoolLab lab(true);
    constexpr int BURST = 16;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options.empty() ? "defaults" : c.options[0] + " " + c.options[1]);
        const int socks = lab.start_client(c.options);
        std::vector<std::future<net::Socket>> opening;
        for (int i = 0; i < BURST; ++i)
            opening.push_back(std::async(std::launch::async, [&] { return lab.open_echo(socks); }));
        std::vector<net::Socket> open;
        for (auto& o : opening) open.push_back(o.get());
        for (std::size_t i = 0; i < open.size(); ++i) expect_echo(open[i].fd(), random_bytes(1024, unsigned(i)));
        EXPECT_LE(established_at(lab.server_port()), BURST + c.bound);
        open.clear();
        EXPECT_EQ(settles_at(lab.server_port(), c.ready_after_use), c.ready_after_use);
        // Once settled it stays: no refills while nobody connects.
        std::this_thread::sleep_for(milliseconds(300));
        EXPECT_EQ(established_at(lab.server_port()), c.ready_after_use);
        lab.restart_server();  // the next case starts from an empty server
        ASSERT_EQ(settles_at(lab.server_port(), 0), 0);
    }
}

// A tunnel's connection is replaced once the tunnel has answered (the handshake then stays off
// its first round trip), or once it ends without an answer; never left missing.
TEST(WstunnelPool, ATakenConnectionIsReplacedAfterTheTunnelsFirstAnswerOrItsEnd) {
    PoolLab lab(false);
    const int socks = lab.start_client();
    auto first = lab.open_echo(socks);  // made on its own: the pool fills once it answers
    expect_echo(first.fd(), random_bytes(100, 1));
    ASSERT_EQ(settles_at(lab.server_port(), 1 + 3), 1 + 3);
    {
        auto silent = lab.open_echo(socks);  // takes a ready one, and says nothing
        std::this_thread::sleep_for(milliseconds(300));
        EXPECT_EQ(established_at(lab.server_port()), 2 + 2);
    }
    EXPECT_EQ(settles_at(lab.server_port(), 1 + 3), 1 + 3);
    auto answered = lab.open_echo(socks);
    EXPECT_EQ(established_at(lab.server_port()), 2 + 2);
    expect_echo(answered.fd(), random_bytes(100, 2));
    EXPECT_EQ(settles_at(lab.server_port(), 2 + 3), 2 + 3);
}

TEST(WstunnelPool, LaterConnectionsResumeTheTlsSession) {
    for (const char* pool : {"0", "2"}) {
        SCOPED_TRACE(std::string("--pool ") + pool);
        PoolLab lab(true);
        const int socks = lab.start_client({"--pool", pool, "--log-tunnels"});
        for (unsigned i = 0; i < 4; ++i) {
            auto s = lab.open_echo(socks);
            expect_echo(s.fd(), random_bytes(100, i));
        }
        const std::string log = lab.client_log(socks);
        EXPECT_NE(log.find("full TLS handshake)"), std::string::npos) << log;  // the first one
        EXPECT_NE(log.find("TLS resumed)"), std::string::npos) << log;
    }
}

}  // namespace
}  // namespace orvel::test
