// The tunnel's data path with real peers: every byte arrives, in order, for sizes around each of
// its buffer boundaries in both directions at once; a far side that ends half-way still gets (and
// gives) everything before its end; one reader that stalls holds back only its own tunnel.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "settings.h"
#include "tls_engine.h"
#include "wstunnel_peers.h"

namespace orvel::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
constexpr seconds STEP{15};
constexpr std::size_t FRAME = wstunnel::DATA_BUFFER_SIZE;  // one TCP read becomes one frame
constexpr std::size_t TLS_RECORD = 16 * 1024;

/// The practice lab's wss tunnel plus a plain ws one, both reaching the same targets.
struct Tunnels {
    explicit Tunnels(const std::vector<std::string>& maps) : lab(maps) {
        wss_port = free_port();
        lab.start_client(wss_port);
        const int plain = free_port();
        std::vector<std::string> argv = {wstunnel_binary().string(), "server",
                                         "ws://127.0.0.1:" + std::to_string(plain)};
        for (const auto& m : maps) argv.insert(argv.end(), {"--map", m});
        plain_server = std::make_unique<Spawned>(argv, lab.dir() / "plain-server.log");
        if (!wait_for_listener(plain)) throw std::runtime_error("plain server did not listen");
        ws_port = free_port();
        lab.start_client(ws_port, "ws://127.0.0.1:" + std::to_string(plain));
    }
    PracticeLab lab;
    std::unique_ptr<Spawned> plain_server;
    int wss_port = 0;
    int ws_port = 0;
};

/// Accepts connections and runs `serve(fd)` for each on a thread of its own.
class Target final {
public:
    explicit Target(std::function<void(int)> serve) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 128) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("target cannot listen");
        port_ = ntohs(addr.sin_port);
        std::thread([fd = fd_, serve = std::move(serve)] {
            for (int c; (c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;)
                std::thread([c, serve] {
                    try {
                        serve(c);
                    } catch (const std::exception&) {
                        // the test sees what is missing at its end
                    }
                    ::close(c);
                }).detach();
        }).detach();
    }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

/// Sends `data` on a thread while the caller goes on; stops quietly when the peer goes away.
std::future<void> send_in_background(int fd, std::string data) {
    return std::async(std::launch::async, [fd, data = std::move(data)] {
        try {
            send_all(fd, data);
        } catch (const std::exception&) {
            // the far side ended first: expected in the half-way cases
        }
    });
}

TEST(WstunnelData, EveryByteArrivesForSizesAroundEachBufferBoundaryBothWaysAtOnce) {
    EchoServer echo;
    Tunnels tunnels({"echo.lab.example.net:7=127.0.0.1:" + std::to_string(echo.port())});
    const std::size_t sizes[] = {1,
                                 TLS_RECORD - 1,
                                 TLS_RECORD + 1,
                                 FRAME - 1,
                                 FRAME,
                                 FRAME + 1,
                                 2 * FRAME - 1,
                                 2 * FRAME + 1,
                                 wstunnel::TLS_FIRST_BUFFER_SIZE - 1,
                                 wstunnel::TLS_FIRST_BUFFER_SIZE + 1,
                                 wstunnel::TLS_BUFFER_SIZE + 1,
                                 wstunnel::TLS_OUTPUT_BUFFER_SIZE + 1,
                                 256ul << 20};
    for (const int port : {tunnels.wss_port, tunnels.ws_port}) {
        for (const std::size_t size : sizes) {
            // A fresh tunnel per size, so each starts at the boundary under test.
            auto socket = net::socks5_connect("127.0.0.1", port, "echo.lab.example.net", 7, STEP);
            EXPECT_NO_THROW(expect_echo(socket.fd(), random_bytes(size, static_cast<unsigned>(size))))
                << "port " << port << ", " << size << " bytes";
        }
    }
}

TEST(WstunnelData, AFarSideThatEndsHalfWayGetsAndGivesEverythingBeforeItsEnd) {
    const std::string target_part = random_bytes(3 * FRAME + 7, 1);  // what the target sends before it ends
    const std::string local_part = random_bytes(5 * FRAME + 3, 2);   // what the local side sends before it ends
    const std::string flood = random_bytes(64 << 20, 3);             // the other direction, still busy
    std::promise<std::string> target_got_promise;
    auto target_got = target_got_promise.get_future().share();
    std::mutex got_mutex;
    std::string got_by_target;

    // The target sends its part and ends its sending, reading on.
    Target ends_early([&](int fd) {
        std::future<std::string> incoming = std::async(std::launch::async, [fd] { return recv_all(fd, STEP); });
        send_all(fd, target_part);
        ::shutdown(fd, SHUT_WR);
        incoming.get();
    });
    // The target floods and records what it received up to the local side's end.
    Target floods([&](int fd) {
        auto out = send_in_background(fd, flood);
        const std::string in = recv_all(fd, STEP);
        {
            const std::lock_guard<std::mutex> lock(got_mutex);
            got_by_target = in;
        }
        ::shutdown(fd, SHUT_RDWR);
        out.get();
    });
    Tunnels tunnels({"early.lab.example.net:1=127.0.0.1:" + std::to_string(ends_early.port()),
                     "flood.lab.example.net:2=127.0.0.1:" + std::to_string(floods.port())});

    for (const int port : {tunnels.wss_port, tunnels.ws_port}) {
        {
            // The target ends while the local side is still sending.
            auto socket = net::socks5_connect("127.0.0.1", port, "early.lab.example.net", 1, STEP);
            auto out = send_in_background(socket.fd(), flood);
            const std::string got = recv_all(socket.fd(), STEP);
            EXPECT_TRUE(got == target_part) << "port " << port << ": " << got.size() << " of " << target_part.size();
            ::shutdown(socket.fd(), SHUT_RDWR);
            out.get();
        }
        {
            // The local side ends while the target is still sending.
            auto socket = net::socks5_connect("127.0.0.1", port, "flood.lab.example.net", 2, STEP);
            send_all(socket.fd(), local_part);
            ::shutdown(socket.fd(), SHUT_WR);
            recv_all(socket.fd(), STEP);  // whatever of the flood came before the end
            socket = net::Socket();
            std::string got;
            for (int i = 0; i < 300 && got.size() < local_part.size(); ++i) {
                std::this_thread::sleep_for(milliseconds(50));
                const std::lock_guard<std::mutex> lock(got_mutex);
                got = std::exchange(got_by_target, std::string());
            }
            EXPECT_TRUE(got == local_part) << "port " << port << ": " << got.size() << " of " << local_part.size();
        }
    }
}

TEST(WstunnelData, OneStalledReaderAmongSixtyFourTunnelsHoldsBackOnlyItself) {
    EchoServer echo;
    std::atomic<std::uint64_t> flooded[2] = {0, 0};  // per stalled tunnel, one a round
    std::atomic<int> connections{0};
    const std::string block = random_bytes(FRAME, 9);
    Target flood([&](int fd) {
        std::atomic<std::uint64_t>& count = flooded[connections++ % 2];
        for (;;) {
            send_all(fd, block, seconds(120));
            count += block.size();
        }
    });
    Tunnels tunnels({"echo.lab.example.net:7=127.0.0.1:" + std::to_string(echo.port()),
                     "flood.lab.example.net:19=127.0.0.1:" + std::to_string(flood.port())});

    int round = 0;
    for (const int port : {tunnels.wss_port, tunnels.ws_port}) {
        // Its reader never reads: every buffer on the way back fills, and the flood stops.
        auto stalled = net::socks5_connect("127.0.0.1", port, "flood.lab.example.net", 19, STEP);
        std::atomic<std::uint64_t>& sent = flooded[round++];
        std::uint64_t before = 0;
        do {
            before = sent;
            std::this_thread::sleep_for(milliseconds(300));
        } while (sent != before || before == 0);

        std::vector<std::future<void>> others;
        for (unsigned i = 0; i < 63; ++i) {
            others.push_back(std::async(std::launch::async, [&, i] {
                auto socket = net::socks5_connect("127.0.0.1", port, "echo.lab.example.net", 7, STEP);
                expect_echo(socket.fd(), random_bytes(4 << 20, i));
            }));
        }
        for (auto& o : others) EXPECT_NO_THROW(o.get());
        EXPECT_EQ(sent, before) << "the stalled tunnel moved while the others ran";

        // Held back, not dropped: its data is all there, in order.
        std::uint64_t checked = 0;
        while (checked < before) {
            ASSERT_TRUE(recv_exact(stalled.fd(), block.size()) == block) << "at " << checked;
            checked += block.size();
        }
    }
}

}  // namespace
}  // namespace orvel::test
