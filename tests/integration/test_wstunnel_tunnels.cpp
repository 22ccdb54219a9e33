// Our wstunnel client and server together, with real peers: data integrity under concurrency,
// independence of tunnels, refusals, and the command line's failure mode.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>

#include "core/app/lab_settings.h"
#include "test_listener.h"
#include "wstunnel_peers.h"

namespace orvel::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
constexpr seconds STEP{15};

struct LabWithEcho {
    EchoServer echo;
    PracticeLab lab{{"echo.lab.example.net:7=127.0.0.1:" + std::to_string(echo.port())}};

    net::Socket open_echo(int socks_port) const {
        return net::socks5_connect("127.0.0.1", socks_port, "echo.lab.example.net", 7, STEP);
    }
};

TEST(WstunnelTunnels, FiftyConcurrentTunnelsCarryDataIntact) {
    LabWithEcho env;
    const int port = free_port();
    env.lab.start_client(port);
    std::vector<std::future<void>> tunnels;
    for (unsigned i = 0; i < 50; ++i) {
        tunnels.push_back(std::async(std::launch::async, [&, i] {
            auto socket = env.open_echo(port);
            // Sizes around the frame-length and buffer boundaries, and bulk.
            for (const std::size_t size : {1ul, 125ul, 126ul, 65536ul, 65537ul, 1ul << 20})
                expect_echo(socket.fd(), random_bytes(size, i * 100 + static_cast<unsigned>(size % 97)));
        }));
    }
    for (auto& t : tunnels) EXPECT_NO_THROW(t.get());
}

TEST(WstunnelTunnels, KilledClientLeavesTheServerServingOthers) {
    LabWithEcho env;
    const int doomed_port = free_port();
    const int port = free_port();
    const pid_t doomed = env.lab.start_client(doomed_port);
    env.lab.start_client(port);

    // Bulk transfers through the doomed client, cut off in the middle.
    std::atomic<bool> stop{false};
    std::vector<std::thread> pushers;
    std::vector<net::Socket> doomed_sockets;
    for (int i = 0; i < 4; ++i) doomed_sockets.push_back(env.open_echo(doomed_port));
    for (auto& s : doomed_sockets) {
        pushers.emplace_back([&stop, fd = s.fd()] {
            const std::string block = random_bytes(256 * 1024, 7);
            char sink[65536];
            while (!stop) {
                if (wait_fd(fd, POLLOUT, milliseconds(100)) &&
                    ::send(fd, block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN)
                    return;
                const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN)) return;
            }
        });
    }
    std::this_thread::sleep_for(milliseconds(300));  // let the transfers get going
    ::kill(doomed, SIGKILL);
    for (auto& p : pushers) p.join();  // every doomed tunnel ends: its client is gone
    stop = true;

    for (int round = 0; round < 10; ++round) {
        auto socket = env.open_echo(port);
        EXPECT_NO_THROW(expect_echo(socket.fd(), random_bytes(512 * 1024, static_cast<unsigned>(round))));
    }
    auto ssh = net::socks5_connect("127.0.0.1", port, LAB_WORKSTATION_HOST, 22, STEP);
    EXPECT_EQ(ssh.read_some(256, STEP).rfind("SSH-2.0-", 0), 0u);
    EXPECT_EQ(env.lab.run_script("status").exit_code, 0);
}

TEST(WstunnelTunnels, StuckPeersDoNotStallOtherTunnels) {
    EchoServer echo;
    // A target that accepts (in the kernel's backlog) and never reads, and one that floods.
    Listener never_reads("127.0.0.1");
    ASSERT_TRUE(never_reads.ok());
    const int flood_port = free_port();
    PracticeLab stuck_lab({"echo.lab.example.net:7=127.0.0.1:" + std::to_string(echo.port()),
                           "sink.lab.example.net:9=127.0.0.1:" + std::to_string(never_reads.port()),
                           "flood.lab.example.net:19=127.0.0.1:" + std::to_string(flood_port)});
    const auto flood = ncat_service(flood_port, "exec cat /dev/zero", stuck_lab.dir() / "flood.log");
    const int port = free_port();
    stuck_lab.start_client(port);

    // Several of each, so every I/O thread of client and server carries a stuck tunnel.
    std::vector<net::Socket> stuck;
    for (int i = 0; i < 8; ++i) {
        stuck.push_back(net::socks5_connect("127.0.0.1", port, "sink.lab.example.net", 9, STEP));
        stuck.push_back(net::socks5_connect("127.0.0.1", port, "flood.lab.example.net", 19, STEP));
    }
    // Fill every buffer on the way to the silent target: sending stops making progress.
    std::vector<std::future<void>> fills;
    for (std::size_t i = 0; i < stuck.size(); i += 2) {
        fills.push_back(std::async(
            std::launch::async, [fd = stuck[i].fd()] { send_all(fd, std::string(64 << 20, 'x'), milliseconds(500)); }));
    }
    for (auto& f : fills) EXPECT_THROW(f.get(), std::runtime_error);

    std::vector<std::future<void>> others;
    for (unsigned i = 0; i < 16; ++i) {
        others.push_back(std::async(std::launch::async, [&, i] {
            auto socket = net::socks5_connect("127.0.0.1", port, "echo.lab.example.net", 7, STEP);
            expect_echo(socket.fd(), random_bytes(2 << 20, i));
        }));
    }
    for (auto& o : others) EXPECT_NO_THROW(o.get());

    // The flooded tunnels were held back, not dropped: they still deliver.
    for (std::size_t i = 1; i < stuck.size(); i += 2)
        EXPECT_EQ(recv_exact(stuck[i].fd(), 1 << 20), std::string(1 << 20, '\0'));
}

TEST(WstunnelTunnels, RefusedTargetsGiveTheMatchingSocksReply) {
    const int closed_port = free_port();  // nothing listens there
    PracticeLab lab({"closed.lab.example.net:22=127.0.0.1:" + std::to_string(closed_port)});
    const int port = free_port();
    lab.start_client(port);
    struct Case {
        const char* host;
        const char* reply;
    };
    const Case cases[] = {
        {"closed.lab.example.net", "connection refused (0x05)"},
        {"nowhere.invalid", "host unreachable (0x04)"},
    };
    for (const auto& c : cases) {
        try {
            net::socks5_connect("127.0.0.1", port, c.host, 22, seconds(30));
            ADD_FAILURE() << c.host << " was granted";
        } catch (const net::NetError& e) {
            EXPECT_NE(std::string(e.what()).find(c.reply), std::string::npos) << e.what();
        }
    }
    // The client keeps serving after refusals.
    auto ssh = net::socks5_connect("127.0.0.1", port, LAB_WORKSTATION_HOST, 22, STEP);
    EXPECT_EQ(ssh.read_some(256, STEP).rfind("SSH-2.0-", 0), 0u);
}

TEST(WstunnelTunnels, UnreachableTunnelServerGivesGeneralFailure) {
    const int port = free_port();
    const int nothing = free_port();
    TempDir dir;
    Spawned client({wstunnel_binary().string(), "client", "-L", "socks5://127.0.0.1:" + std::to_string(port),
                    "wss://127.0.0.1:" + std::to_string(nothing)},
                   dir / "client.log");
    ASSERT_TRUE(wait_for_listener(port));
    try {
        net::socks5_connect("127.0.0.1", port, LAB_WORKSTATION_HOST, 22, STEP);
        ADD_FAILURE() << "granted without a tunnel server";
    } catch (const net::NetError& e) {
        EXPECT_NE(std::string(e.what()).find("general SOCKS server failure (0x01)"), std::string::npos) << e.what();
    }
}

TEST(WstunnelTunnels, CertificateIsCheckedOnlyWhenAsked) {
    PracticeLab lab;
    struct Case {
        std::vector<std::string> options;
        bool trust_lab_certificate;
        bool granted;
    };
    const Case cases[] = {
        {{}, false, true},                             // the default: any certificate
        {{"--tls-verify-certificate"}, false, false},  // self-signed, not trusted
        {{"--tls-verify-certificate"}, true, true},    // trusted, and its name matches 127.0.0.1
    };
    for (const auto& c : cases) {
        // OpenSSL's default trust store follows SSL_CERT_FILE; the client inherits our environment.
        if (c.trust_lab_certificate)
            ::setenv("SSL_CERT_FILE", (lab.dir() / "tls.crt").c_str(), 1);
        else
            ::unsetenv("SSL_CERT_FILE");
        const int port = free_port();
        const pid_t client = lab.start_client(port, "", c.options);
        try {
            auto ssh = net::socks5_connect("127.0.0.1", port, LAB_WORKSTATION_HOST, 22, STEP);
            EXPECT_TRUE(c.granted) << testing::PrintToString(c.options);
            EXPECT_EQ(ssh.read_some(256, STEP).rfind("SSH-2.0-", 0), 0u);
        } catch (const net::NetError& e) {
            EXPECT_FALSE(c.granted) << e.what();
            EXPECT_NE(std::string(e.what()).find("general SOCKS server failure (0x01)"), std::string::npos) << e.what();
            EXPECT_NE(slurp(lab.dir() / ("client-" + std::to_string(port) + ".log")).find("certificate verify failed"),
                      std::string::npos);
        }
        lab.stop_client(client);
    }
    ::unsetenv("SSL_CERT_FILE");
}

TEST(WstunnelProcess, BadArgumentsExitAtOnceWithOneLine) {
    Listener busy("127.0.0.1");
    ASSERT_TRUE(busy.ok());
    TempDir dir;
    write_text(dir / "not-a-cert.pem", "nothing here\n");
    const std::string busy_url = "ws://127.0.0.1:" + std::to_string(busy.port());
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"client"},
        {"client", "-L", "socks5://127.0.0.1:1080"},
        {"client", "-L", "socks5://127.0.0.1:1080", "http://lab"},
        {"client", "-L", "socks5://127.0.0.1:" + std::to_string(busy.port()), "wss://lab"},
        {"server", "wss://127.0.0.1:1"},
        {"server", busy_url},
        {"server", "wss://127.0.0.1:" + std::to_string(free_port()), "--tls-certificate",
         (dir / "not-a-cert.pem").string(), "--tls-private-key", (dir / "not-a-cert.pem").string()},
        {"server", "ws://127.0.0.1:8080", "--map", "nonsense"},
        {"teleport"},
    };
    for (const auto& args : cases) {
        std::vector<std::string> argv{wstunnel_binary().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto r = run_capture(argv, {}, "", seconds(10));
        const std::string shown = testing::PrintToString(args);
        EXPECT_EQ(r.exit_code, 1) << shown << r.err;
        EXPECT_EQ(r.out, "") << shown;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << shown << r.err;
        EXPECT_EQ(r.err.rfind("wstunnel: error: ", 0), 0u) << shown << r.err;
    }
}

TEST(WstunnelProcess, RunsUnderItsNameAndEndsOnTerminate) {
    TempDir dir;
    for (const int signal : {SIGTERM, SIGINT}) {
        const int port = free_port();
        Spawned client({wstunnel_binary().string(), "client", "-L", "socks5://127.0.0.1:" + std::to_string(port),
                        "wss://127.0.0.1:9"},
                       dir / "client.log");
        ASSERT_TRUE(wait_for_listener(port));
        std::string comm;
        std::ifstream("/proc/" + std::to_string(client.pid()) + "/comm") >> comm;
        EXPECT_NE(comm.find("wstunnel"), std::string::npos) << comm;
        // An open tunnel attempt must not hold the exit up.
        net::Socket pending = net::tcp_connect("127.0.0.1", port, STEP);
        const int status = client.kill(signal);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
    }
}

}  // namespace
}  // namespace orvel::test
