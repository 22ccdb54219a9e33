// Bulk throughput of one tunnel path against others to the same sink, all measured in this run:
// a direct loopback TCP copy, our wstunnel client and server over TLS (the practice lab), and
// OpenSSH's dynamic forward (`ssh -D`) into the lab's sshd. Also the time from starting
// `wstunnel client` to the first SSH banner read through the lab, against a direct banner read.
//
//   build/dev/bench_wstunnel [MiB per stream]     (re-runs itself inside scripts/sandbox)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/app/lab_settings.h"
#include "core/net/socks5_client.h"
#include "practice_lab.h"
#include "test_env.h"

namespace {

namespace t = orvel::test;
using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds STEP{30};

void die(const std::string& what) {
    std::fprintf(stderr, "bench_wstunnel: %s\n", what.c_str());
    std::exit(1);
}

/// Reads an 8-byte length, then that many bytes, then answers one byte: the sender's clock
/// stops only when everything arrived.
class Sink final {
public:
    Sink() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) || ::listen(fd_, 64) ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len))
            die("sink cannot listen");
        port_ = ntohs(addr.sin_port);
        std::thread([fd = fd_] {
            for (int c; (c = ::accept(fd, nullptr, nullptr)) >= 0;) {
                std::thread([c] {
                    std::vector<char> buf(1 << 20);
                    std::uint64_t want = 0;
                    if (::recv(c, &want, 8, MSG_WAITALL) != 8) return void(::close(c));
                    std::uint64_t got = 0;
                    while (got < want) {
                        const ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
                        if (n <= 0) return void(::close(c));
                        got += static_cast<std::uint64_t>(n);
                    }
                    [[maybe_unused]] auto w = ::send(c, "k", 1, MSG_NOSIGNAL);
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

void send_bulk(int fd, std::uint64_t bytes) {
    static const std::string block(256 * 1024, 'x');
    if (::send(fd, &bytes, 8, MSG_NOSIGNAL) != 8) die("send failed");
    for (std::uint64_t sent = 0; sent < bytes;) {
        const ssize_t n = ::send(fd, block.data(), std::min<std::uint64_t>(block.size(), bytes - sent), MSG_NOSIGNAL);
        if (n <= 0) die("send failed");
        sent += static_cast<std::uint64_t>(n);
    }
    char k;
    if (::recv(fd, &k, 1, MSG_WAITALL) != 1) die("sink did not confirm");
}

/// MiB/s of `streams` parallel transfers of `bytes` each over connections from `open`.
double throughput(const std::function<orvel::net::Socket()>& open, int streams, std::uint64_t bytes) {
    std::vector<orvel::net::Socket> sockets;
    for (int i = 0; i < streams; ++i) sockets.push_back(open());
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (auto& s : sockets) threads.emplace_back([fd = s.fd(), bytes] { send_bulk(fd, bytes); });
    for (auto& th : threads) th.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return static_cast<double>(bytes) * streams / (1 << 20) / seconds;
}

double best_of(int rounds, const std::function<double()>& measure) {
    double best = 0;
    for (int i = 0; i < rounds; ++i) best = std::max(best, measure());
    return best;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string banner_through(int socks_port) {
    auto s = orvel::net::socks5_connect("127.0.0.1", socks_port, orvel::LAB_WORKSTATION_HOST, 22, STEP);
    return s.read_some(256, STEP);
}

}  // namespace

int main(int argc, char** argv) {
    t::reexec_in_sandbox(argc, argv);
    const std::uint64_t mib = argc > 1 ? std::max(16, std::atoi(argv[1])) : 1024;
    const std::uint64_t bytes = mib << 20;

    Sink sink;
    t::PracticeLab lab({"sink.lab.example.net:9=127.0.0.1:" + std::to_string(sink.port())});
    const int socks = t::free_port();
    lab.start_client(socks);
    // The same tunnel without TLS, to show what encryption costs.
    const int plain_port = t::free_port();
    const int plain_socks = t::free_port();
    const pid_t plain_server = orvel::process::spawn_detached(
        {t::wstunnel_binary().string(), "server", "ws://127.0.0.1:" + std::to_string(plain_port), "--map",
         "sink.lab.example.net:9=127.0.0.1:" + std::to_string(sink.port())},
        lab.dir() / "plain-server.log");
    if (!t::wait_for_listener(plain_port)) die("plain server did not listen");
    lab.start_client(plain_socks, "ws://127.0.0.1:" + std::to_string(plain_port));

    // OpenSSH's dynamic forward into the same lab sshd, with its default cipher choice.
    const int ssh_socks = t::free_port();
    const pid_t ssh = orvel::process::spawn_detached(
        {"ssh", "-F", "/dev/null", "-N", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o",
         "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-i", lab.key_path().string(), "-p",
         std::to_string(lab.ssh_port()), "-D", "127.0.0.1:" + std::to_string(ssh_socks), lab.user() + "@127.0.0.1"},
        lab.dir() / "ssh-D.log");
    if (!t::wait_for_listener(ssh_socks)) die("ssh -D did not listen: " + t::slurp(lab.dir() / "ssh-D.log"));

    const auto direct = [&] { return orvel::net::tcp_connect("127.0.0.1", sink.port(), STEP); };
    const auto ours = [&] { return orvel::net::socks5_connect("127.0.0.1", socks, "sink.lab.example.net", 9, STEP); };
    const auto ours_plain = [&] {
        return orvel::net::socks5_connect("127.0.0.1", plain_socks, "sink.lab.example.net", 9, STEP);
    };
    const auto openssh = [&] {
        return orvel::net::socks5_connect("127.0.0.1", ssh_socks, "127.0.0.1", sink.port(), STEP);
    };

    std::printf("bulk transfer, %llu MiB per stream, best of 3 (MiB/s)\n", static_cast<unsigned long long>(mib));
    std::printf("%-8s %9s %9s %9s %9s %12s %12s %12s\n", "streams", "direct", "wss", "ws", "ssh -D", "wss/direct",
                "wss/ssh -D", "ws/direct");
    for (const int streams : {1, 4}) {
        const std::uint64_t each = streams == 1 ? bytes : bytes / 2;
        const double d = best_of(3, [&] { return throughput(direct, streams, each); });
        const double w = best_of(3, [&] { return throughput(ours, streams, each); });
        const double p = best_of(3, [&] { return throughput(ours_plain, streams, each); });
        const double s = best_of(3, [&] { return throughput(openssh, streams, each); });
        std::printf("%-8d %9.0f %9.0f %9.0f %9.0f %12.2f %12.2f %12.2f\n", streams, d, w, p, s, w / d, w / s, p / d);
    }

    // Start-up to first banner: a fresh client each round, against reading the banner directly.
    std::vector<double> startup, plain;
    for (int i = 0; i < 15; ++i) {
        const int port = t::free_port();
        const auto start = Clock::now();
        const pid_t client = lab.start_client(port);
        if (banner_through(port).rfind("SSH-", 0) != 0) die("no banner through the tunnel");
        startup.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        lab.stop_client(client);

        const auto direct_start = Clock::now();
        auto s = orvel::net::tcp_connect("127.0.0.1", lab.ssh_port(), STEP);
        if (s.read_some(256, STEP).rfind("SSH-", 0) != 0) die("no banner from sshd");
        plain.push_back(std::chrono::duration<double, std::milli>(Clock::now() - direct_start).count());
    }
    const double up = median(startup), base = median(plain);
    std::printf(
        "\nstart of wstunnel client to first SSH banner through the lab: median %.1f ms "
        "(%.1fx a direct banner read of %.2f ms)\n",
        up, up / base, base);
    for (const pid_t pid : {ssh, plain_server}) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
    return 0;
}
