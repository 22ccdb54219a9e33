// Bulk throughput of one tunnel path against others to the same sink, all measured in this run:
// a direct loopback TCP copy, our wstunnel client and server over TLS (the practice lab), and
// OpenSSH's dynamic forward (`ssh -D`, default ciphers and AES-GCM) into the lab's sshd. Also a
// new connection plus one echo through each proxy (back to back, and 3 ms apart), the peak memory
// of our client and server, and the time from starting `wstunnel client` to the first SSH banner
// read through the lab.
//
//   build/dev/bench_wstunnel [MiB per stream] [echo rounds]     (re-runs itself inside scripts/sandbox)
//
// More echo rounds (say 5000) leave time to attach a profiler to that phase.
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
#include <tuple>
#include <utility>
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

/// Answers every byte it reads with the same byte, until the peer closes.
class Echo final {
public:
    Echo() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) || ::listen(fd_, 64) ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len))
            die("echo cannot listen");
        port_ = ntohs(addr.sin_port);
        std::thread([fd = fd_] {
            for (int c; (c = ::accept(fd, nullptr, nullptr)) >= 0;) {
                std::thread([c] {
                    char b[256];
                    for (ssize_t n; (n = ::recv(c, b, sizeof b, 0)) > 0;)
                        if (::send(c, b, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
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

/// Median milliseconds of opening a connection and getting one byte echoed, `pause` between one
/// connection's close and the next one's start.
double connect_echo_ms(const std::function<orvel::net::Socket()>& open, int rounds,
                       std::chrono::microseconds pause = {}) {
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
        const auto start = Clock::now();
        auto s = open();
        if (::send(s.fd(), "e", 1, MSG_NOSIGNAL) != 1) die("echo send failed");
        char c;
        if (::recv(s.fd(), &c, 1, MSG_WAITALL) != 1) die("no echo");
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return median(ms);
}

/// Peak resident memory of a process in MiB (VmHWM).
double peak_rss_mib(pid_t pid) {
    const std::string status = t::slurp("/proc/" + std::to_string(pid) + "/status");
    const auto at = status.find("VmHWM:");
    if (at == std::string::npos) return 0;
    return std::strtod(status.c_str() + at + 6, nullptr) / 1024;
}

std::string banner_through(int socks_port) {
    auto s = orvel::net::socks5_connect("127.0.0.1", socks_port, orvel::LAB_WORKSTATION_HOST, 22, STEP);
    return s.read_some(256, STEP);
}

}  // namespace

int main(int argc, char** argv) {
    t::reexec_in_sandbox(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it is measured, also into a file
    const std::uint64_t mib = argc > 1 ? std::max(16, std::atoi(argv[1])) : 1024;
    const std::uint64_t bytes = mib << 20;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;

    Sink sink;
    Echo echo;
    t::PracticeLab lab({"sink.lab.example.net:9=127.0.0.1:" + std::to_string(sink.port()),
                        "echo.lab.example.net:7=127.0.0.1:" + std::to_string(echo.port())});
    const int socks = t::free_port();
    const pid_t client = lab.start_client(socks);
    const pid_t server = std::stoi(t::slurp(lab.dir() / "wstunnel.pid"));
    // The same tunnel without TLS, to show what encryption costs.
    const int plain_port = t::free_port();
    const int plain_socks = t::free_port();
    const pid_t plain_server = orvel::process::spawn_detached(
        {t::wstunnel_binary().string(), "server", "ws://127.0.0.1:" + std::to_string(plain_port), "--map",
         "sink.lab.example.net:9=127.0.0.1:" + std::to_string(sink.port()), "--map",
         "echo.lab.example.net:7=127.0.0.1:" + std::to_string(echo.port())},
        lab.dir() / "plain-server.log");
    if (!t::wait_for_listener(plain_port)) die("plain server did not listen");
    lab.start_client(plain_socks, "ws://127.0.0.1:" + std::to_string(plain_port));

    // OpenSSH's dynamic forward into the same lab sshd, with its default cipher choice and with AES-GCM.
    const auto ssh_forward = [&](const std::string& name, std::vector<std::string> extra) {
        const int port = t::free_port();
        std::vector<std::string> argv = {"ssh",       "-F",
                                         "/dev/null", "-N",
                                         "-o",        "BatchMode=yes",
                                         "-o",        "StrictHostKeyChecking=no",
                                         "-o",        "UserKnownHostsFile=/dev/null",
                                         "-o",        "LogLevel=ERROR",
                                         "-i",        lab.key_path().string(),
                                         "-p",        std::to_string(lab.ssh_port()),
                                         "-D",        "127.0.0.1:" + std::to_string(port)};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(lab.user() + "@127.0.0.1");
        const pid_t pid = orvel::process::spawn_detached(argv, lab.dir() / (name + ".log"));
        if (!t::wait_for_listener(port)) die(name + " did not listen: " + t::slurp(lab.dir() / (name + ".log")));
        return std::make_pair(pid, port);
    };
    pid_t ssh = 0, ssh_gcm = 0;
    int ssh_socks = 0, ssh_gcm_socks = 0;
    std::tie(ssh, ssh_socks) = ssh_forward("ssh-D", {});
    std::tie(ssh_gcm, ssh_gcm_socks) = ssh_forward("ssh-D-gcm", {"-c", "aes128-gcm@openssh.com"});

    const auto direct = [&] { return orvel::net::tcp_connect("127.0.0.1", sink.port(), STEP); };
    const auto ours = [&] { return orvel::net::socks5_connect("127.0.0.1", socks, "sink.lab.example.net", 9, STEP); };
    const auto ours_plain = [&] {
        return orvel::net::socks5_connect("127.0.0.1", plain_socks, "sink.lab.example.net", 9, STEP);
    };
    const auto openssh = [&] {
        return orvel::net::socks5_connect("127.0.0.1", ssh_socks, "127.0.0.1", sink.port(), STEP);
    };
    const auto openssh_gcm = [&] {
        return orvel::net::socks5_connect("127.0.0.1", ssh_gcm_socks, "127.0.0.1", sink.port(), STEP);
    };

    std::printf("bulk transfer, %llu MiB per stream, best of 3 (MiB/s)\n", static_cast<unsigned long long>(mib));
    std::printf("%-8s %8s %8s %8s %8s %8s %11s %11s %11s %11s\n", "streams", "direct", "wss", "ws", "ssh -D", "ssh gcm",
                "wss/direct", "wss/ssh -D", "wss/ssh gcm", "ws/direct");
    for (const int streams : {1, 4}) {
        const std::uint64_t each = streams == 1 ? bytes : bytes / 2;
        const double d = best_of(3, [&] { return throughput(direct, streams, each); });
        const double w = best_of(3, [&] { return throughput(ours, streams, each); });
        const double p = best_of(3, [&] { return throughput(ours_plain, streams, each); });
        const double s = best_of(3, [&] { return throughput(openssh, streams, each); });
        const double g = best_of(3, [&] { return throughput(openssh_gcm, streams, each); });
        std::printf("%-8d %8.0f %8.0f %8.0f %8.0f %8.0f %11.2f %11.2f %11.2f %11.2f\n", streams, d, w, p, s, g, w / d,
                    w / s, w / g, p / d);
    }
    std::printf("\npeak RSS after the bulk runs: wss client %.1f MiB, wss server %.1f MiB\n", peak_rss_mib(client),
                peak_rss_mib(server));

    // Back to back, then spaced as connections a person starts would be: back to back, the next
    // connection always overlaps the previous one's close and the pool's refill.
    const auto echo_ours = [&] {
        return orvel::net::socks5_connect("127.0.0.1", socks, "echo.lab.example.net", 7, STEP);
    };
    const auto echo_plain = [&] {
        return orvel::net::socks5_connect("127.0.0.1", plain_socks, "echo.lab.example.net", 7, STEP);
    };
    const auto echo_ssh = [&] {
        return orvel::net::socks5_connect("127.0.0.1", ssh_socks, "127.0.0.1", echo.port(), STEP);
    };
    for (const auto pause : {std::chrono::microseconds(0), std::chrono::microseconds(3000)}) {
        const double ours = connect_echo_ms(echo_ours, rounds, pause);
        const double plain = connect_echo_ms(echo_plain, rounds, pause);
        const double ssh = connect_echo_ms(echo_ssh, rounds, pause);
        std::printf(
            "new connection + one echo, %s, median of %d: wss %.2f ms, ws %.2f ms, ssh -D %.2f ms, "
            "wss/ssh -D %.2f\n",
            pause.count() > 0 ? "3 ms apart" : "back to back", rounds, ours, plain, ssh, ours / ssh);
    }

    // Start-up to first banner: a fresh client each round, against reading the banner directly.
    std::vector<double> startup, plain;
    for (int i = 0; i < 15; ++i) {
        const int port = t::free_port();
        const auto start = Clock::now();
        const pid_t fresh = lab.start_client(port);
        if (banner_through(port).rfind("SSH-", 0) != 0) die("no banner through the tunnel");
        startup.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        lab.stop_client(fresh);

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
    for (const pid_t pid : {ssh, ssh_gcm, plain_server}) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
    return 0;
}
