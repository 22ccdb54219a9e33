#pragma once
// Stand-ins for classroom tunnels and their neighbours: real processes started and reaped by
// the test, and the console lines the operations print.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "console_lines.h"
#include "core/app/console.h"
#include "core/tunnel/tunnel_probe.h"
#include "test_env.h"

namespace orvel::test {

/// A child process of the test; killed and reaped when the object goes.
class Child final {
public:
    explicit Child(const std::vector<std::string>& argv, bool ignore_sigterm = false) {
        // The constructor returns once the program runs: until its exec, the child would show
        // the test's own name and command line to anyone walking the process table.
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            if (ignore_sigterm) ::signal(SIGTERM, SIG_IGN);  // stays ignored across exec
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            const char failed = 1;
            [[maybe_unused]] auto n = ::write(ready[1], &failed, 1);
            ::_exit(127);
        }
        ::close(ready[1]);
        char byte = 0;
        ssize_t n;
        while ((n = ::read(ready[0], &byte, 1)) < 0 && errno == EINTR) {
        }
        ::close(ready[0]);
        if (pid_ < 0 || n != 0) throw std::runtime_error("cannot start " + argv.at(0));
    }
    ~Child() {
        if (running()) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }

    /// Still running; an ended child is reaped (the code under test may have reaped it first).
    bool running() {
        if (ended_) return false;
        const pid_t r = ::waitpid(pid_, nullptr, WNOHANG);
        ended_ = r == pid_ || (r < 0 && errno == ECHILD);
        return !ended_;
    }

    /// Waits for the end, up to `limit`.
    bool ends_within(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (running()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

private:
    pid_t pid_ = -1;
    bool ended_ = false;
};

/// A copy of sleep(1) under another name: its process name and command line carry that name.
inline std::filesystem::path named_sleeper(const TempDir& dir, const std::string& name) {
    const auto path = dir / name;
    std::filesystem::copy_file("/bin/sleep", path, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(path, std::filesystem::perms(0755));
    return path;
}

/// The built wstunnel client serving SOCKS5 on `port` for a tunnel server that is not there:
/// it listens and runs until it is stopped, as a classroom's tunnel does.
inline std::vector<std::string> tunnel_client(int port) {
    return {wstunnel_binary().string(), "client", "-L", "socks5://127.0.0.1:" + std::to_string(port),
            "wss://127.0.0.1:9/socks5"};
}

/// A PID that no process holds: a child that has ended and been reaped.
inline pid_t dead_pid() {
    Child child({"true"});
    child.ends_within(std::chrono::seconds(30));
    return child.pid();
}

/// Waits until something listens on `port`.
inline bool wait_listening(int port, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!check_port_listening(port)) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

inline int exit_code_of(int rc) { return rc; }
template <class Result>
int exit_code_of(const Result& result) {
    return result.exit_code();
}

/// Runs `f` with standard output captured: its exit code and what it printed.
template <class F>
std::pair<int, std::string> captured(F f) {
    testing::internal::CaptureStdout();
    const int rc = exit_code_of(f());
    return {rc, testing::internal::GetCapturedStdout()};
}

inline std::string in(const char* colour, const std::string& text) { return colour + text + Colors::NC; }

}  // namespace orvel::test
