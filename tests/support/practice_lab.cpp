#include "practice_lab.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "core/process/run.h"

namespace orvel::test {
namespace {

sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

bool connects(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const sockaddr_in addr = loopback(port);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// Waits for a child of ours to end, up to `limit`; true when it did.
bool reap(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace

int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot find a free port");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

bool wait_for_listener(int port, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
        if (connects(port)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

PracticeLab::PracticeLab(std::vector<std::string> extra_maps) : extra_maps_(std::move(extra_maps)) {
    ws_port_ = free_port();
    do {
        ssh_port_ = free_port();
    } while (ssh_port_ == ws_port_);
    const auto r = run_script("start");
    if (r.exit_code != 0) {
        run_script("stop");
        throw std::runtime_error("scripts/lab start failed (" + std::to_string(r.exit_code) + "): " + r.out + r.err);
    }
}

PracticeLab::~PracticeLab() {
    for (const pid_t pid : clients_) {
        ::kill(pid, SIGTERM);
        if (!reap(pid, std::chrono::seconds(5))) {
            ::kill(pid, SIGKILL);
            reap(pid, std::chrono::seconds(5));
        }
    }
    run_script("stop");
}

std::string PracticeLab::url() const { return "wss://127.0.0.1:" + std::to_string(ws_port_); }

std::string PracticeLab::user() const {
    const auto r = run_capture({"id", "-un"});
    std::string name = r.out;
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    return name;
}

std::map<std::string, std::string> PracticeLab::script_env() const {
    std::string maps;
    for (const auto& m : extra_maps_) maps += (maps.empty() ? "" : " ") + m;
    return {{"ORVEL_LAB_DIR", dir().string()},
            {"ORVEL_LAB_WS_PORT", std::to_string(ws_port_)},
            {"ORVEL_LAB_SSH_PORT", std::to_string(ssh_port_)},
            {"ORVEL_LAB_MAPS", maps},
            {"ORVEL_WSTUNNEL", wstunnel_binary().string()}};
}

Captured PracticeLab::run_script(const std::string& command) const {
    return run_capture({(source_dir() / "scripts" / "lab").string(), command}, script_env(), "",
                       std::chrono::seconds(60));
}

pid_t PracticeLab::start_client(int local_port, const std::string& url, const std::vector<std::string>& extra_args) {
    std::vector<std::string> argv{wstunnel_binary().string(), "client", "-L",
                                  "socks5://127.0.0.1:" + std::to_string(local_port), url.empty() ? this->url() : url};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    const auto log = dir() / ("client-" + std::to_string(local_port) + ".log");
    const pid_t pid = process::spawn_detached(argv, log);
    clients_.push_back(pid);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!connects(local_port)) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid || std::chrono::steady_clock::now() > deadline) {
            clients_.erase(std::remove(clients_.begin(), clients_.end(), pid), clients_.end());
            ::kill(pid, SIGKILL);
            reap(pid, std::chrono::seconds(5));
            throw std::runtime_error("wstunnel client on port " + std::to_string(local_port) +
                                     " did not come up: " + slurp(log));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pid;
}

void PracticeLab::stop_client(pid_t pid) {
    const auto it = std::find(clients_.begin(), clients_.end(), pid);
    if (it == clients_.end()) return;
    clients_.erase(it);
    ::kill(pid, SIGTERM);
    if (!reap(pid, std::chrono::seconds(5))) {
        ::kill(pid, SIGKILL);
        reap(pid, std::chrono::seconds(5));
    }
}

}  // namespace orvel::test
