// `orvel connect`: the main road and every way off it, against real wstunnel, sshd and ssh.
// Each test case runs in its own sandbox (HOME=/tmp/home, private loopback).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <set>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "connection_manager.h"
#include "lab_settings.h"
#include "console.h"
#include "process/process_table.h"
#include "test_env.h"
#include "tunnel_health.h"

namespace {

namespace t = orvel::test;
using orvel::Colors;

std::filesystem::path home() { return std::getenv("HOME"); }
std::filesystem::path registry_file() { return home() / ".orvel" / "config"; }

std::string info(const std::string& m) { return std::string(Colors::GREEN) + "[INFO]" + Colors::NC + " " + m + "\n"; }
std::string error(const std::string& m) { return std::string(Colors::RED) + "[ERROR]" + Colors::NC + " " + m + "\n"; }
std::string line(const std::string& m = "") { return m + "\n"; }
std::string header(const std::string& m) {
    const std::string rule = std::string(Colors::BLUE) + std::string(60, '=') + Colors::NC + "\n";
    return "\n" + rule + Colors::BLUE + Colors::BOLD + orvel::center(m, 60) + Colors::NC + "\n" + rule + "\n";
}

/// PIDs of the wstunnel clients running in this sandbox (the practice lab's server is not one).
std::vector<pid_t> tunnel_clients() {
    std::vector<pid_t> pids;
    for (const auto& p : orvel::process::list_processes()) {
        const bool wstunnel = std::any_of(p.args.begin(), p.args.end(),
                                          [](const std::string& a) { return a.find("wstunnel") != std::string::npos; });
        if (wstunnel && std::find(p.args.begin(), p.args.end(), "client") != p.args.end()) pids.push_back(p.pid);
    }
    return pids;
}

/// A plain listener of some other program on 127.0.0.1:port.
class ForeignListener final {
public:
    explicit ForeignListener(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0)
            throw std::runtime_error("cannot listen on " + std::to_string(port));
    }
    ~ForeignListener() { ::close(fd_); }
    ForeignListener(const ForeignListener&) = delete;
    ForeignListener& operator=(const ForeignListener&) = delete;

private:
    int fd_ = -1;
};

void register_classroom(const std::string& sku, int port, std::optional<pid_t> pid = std::nullopt) {
    orvel::ConnectionManager().add_connection(sku, "wss://lab.invalid/socks5", port, std::nullopt, pid);
}

// ---- refusals: nothing starts, nothing is written ----

struct Refusal {
    const char* what;
    std::vector<std::pair<std::string, int>> registered;  // sku, port
    std::vector<std::string> args;
    std::string input;
    std::string expected_out;
};

const std::string kSkuRule =
    "'. Only letters, numbers, dots, hyphens, and underscores are allowed.";

std::vector<Refusal> refusals() {
    std::vector<Refusal> cases = {
        {"registered SKU, shown as typed",
         {{"qx150", 1085}},
         {"--sku", "QX150", "wss://lab.invalid"},
         "",
         error("Connection for QX150 already exists") + info("  Port: 1085") + info("  Status: active") + line() +
             info("To reconnect, disconnect first:") + info("  orvel disconnect --sku QX150")},
        {"explicit port held by a classroom",
         {{"other", 1085}},
         {"--port", "1085", "wss://lab.invalid"},
         "",
         error("Port 1085 is already in use by another connection")},
        {"empty URL at the prompt",
         {},
         {"--sku", "qx1"},
         "   \n",
         header("Connect to Classroom: qx1") + line("Please enter your classroom URL.") +
             line("Example: wss://server.example.org:8888/socks5") +
             line("For VYP: https://lab-<uuid>.labs.example.com/lab?token=...") + line() + "Server URL: " + line() +
             error("Server URL cannot be empty")},
        {"SKU with a blank", {}, {"--sku", "Bad SKU", "wss://lab.invalid"}, "",
         error("SKU contains invalid characters: 'bad sku" + kSkuRule)},
        {"SKU too long", {}, {"--sku", std::string(65, 'a'), "wss://lab.invalid"}, "",
         error("SKU too long (max 64 characters)")},
        {"SKU of blanks", {}, {"--sku", "   ", "wss://lab.invalid"}, "", error("SKU cannot be empty")},
    };
    Refusal full{"all twenty ports registered", {}, {"wss://lab.invalid"}, "",
                 error("Unexpected error: No available ports. Maximum 20 simultaneous connections supported "
                       "(ports 1080-1099)")};
    for (int i = 0; i < 20; ++i) full.registered.emplace_back("room" + std::to_string(i), 1080 + i);
    cases.push_back(full);
    return cases;
}

TEST(Connect, RefusesBeforeAnythingStarts) {
    for (const auto& c : refusals()) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(home() / ".orvel");
        for (const auto& [sku, port] : c.registered) register_classroom(sku, port);
        const std::string before = t::slurp(registry_file());

        std::vector<std::string> args{"connect"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = t::run_orvel(args, home(), c.input);
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_EQ(r.out, c.expected_out);
        EXPECT_EQ(t::slurp(registry_file()), before);
        EXPECT_EQ(t::slurp(orvel::get_log_file()).find("Multi-classroom connection"), std::string::npos);
        EXPECT_TRUE(tunnel_clients().empty());
    }
}

TEST(Connect, RegisteredSkuShowsItsPid) {
    register_classroom("qx150", 1085, 4242);
    const auto r = t::run_orvel({"connect", "--sku", "qx150", "wss://lab.invalid"}, home());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find(info("  Status: active") + info("  PID: 4242") + line()), std::string::npos) << r.out;
}

}  // namespace
