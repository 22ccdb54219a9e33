// `orvel rdp` and `orvel rdp-disconnect` against the practice lab: a real ssh forward through the
// classroom's SOCKS5 proxy on 1080 to a stand-in RDP service on the lab side (ncat on 3389).
// Each test case runs in its own sandbox (HOME=/tmp/home, private loopback).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "console_lines.h"
#include "core/app/cancel.h"
#include "core/app/lab_settings.h"
#include "core/app/reporter.h"
#include "core/process/process_table.h"
#include "core/process/run.h"
#include "core/process/which.h"
#include "core/rdp/rdp_manager.h"
#include "core/tunnel/tunnel_probe.h"
#include "practice_lab.h"
#include "sftp_lab.h"
#include "test_env.h"
#include "test_listener.h"

namespace {

namespace t = orvel::test;
using t::error;
using t::info;
using t::success;
using t::warn;

std::filesystem::path home() { return std::getenv("HOME"); }

/// Sends `line` to 127.0.0.1:port and reads back one line, keeping the connection open meanwhile
/// (a half-close could end the echo service before it answers).
std::string echo_through(int port, const std::string& line) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval limit{15, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string got;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
        char c;
        while (got.find('\n') == std::string::npos && ::recv(fd, &c, 1, 0) == 1) got += c;
    }
    ::close(fd);
    return got;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

/// A classroom connected on 1080, the lab's key as the default identity (the forward reads no
/// ssh configuration), and an echo service standing in for the lab machine's RDP server.
class RdpTest : public testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(home() / ".orvel");
        t::write_text(home() / ".orvel" / "settings.conf",
                      "[ssh]\nuser = " + lab_.user() + "\nidentity_file = " + lab_.key_path().string() + "\n");
        std::filesystem::create_directories(home() / ".ssh");
        std::filesystem::copy_file(lab_.key_path(), home() / ".ssh" / "id_ed25519");
        std::filesystem::permissions(home() / ".ssh" / "id_ed25519", std::filesystem::perms(0600));
        const auto r = t::run_orvel({"connect", lab_.url()}, home());
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    }

    void serve_rdp_stand_in() {
        orvel::process::spawn_detached({"ncat", "-lk", "127.0.0.1", "3389", "-e", "/bin/cat"}, lab_.dir() / "rdp.log");
        ASSERT_TRUE(t::wait_for_listener(3389));
    }

    t::Captured rdp(const std::vector<std::string>& args, const std::string& input = "") {
        std::vector<std::string> all{"rdp", "-u", lab_.user()};
        all.insert(all.end(), args.begin(), args.end());
        all.push_back("--no-launch");
        return t::run_orvel(all, home(), input);
    }

    static pid_t tunnel_pid(int local_port) {
        for (const auto& tunnel : orvel::find_ssh_tunnels_for_rdp()) {
            if (tunnel.local_port == local_port) return tunnel.pid;
        }
        return 0;
    }

    t::PracticeLab lab_;
};

}  // namespace

TEST_F(RdpTest, ForwardCarriesDataAndClosesByPort) {
    serve_rdp_stand_in();
    const auto r = rdp({"--local-port", "13389"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, success("✓ SOCKS5 proxy is running"))) << r.out;
    EXPECT_TRUE(contains(r.out, success("✓ Tunnel established successfully!"))) << r.out;
    EXPECT_TRUE(contains(r.out, "  • Run: orvel rdp-disconnect 13389\n")) << r.out;

    EXPECT_EQ(echo_through(13389, "through the forward\n"), "through the forward\n");

    const pid_t pid = tunnel_pid(13389);
    ASSERT_GT(pid, 0);
    const auto other = t::run_orvel({"rdp-disconnect", "13390"}, home());
    EXPECT_EQ(other.exit_code, 1);
    EXPECT_TRUE(contains(other.out, error("No tunnel found on port 13390"))) << other.out;

    const auto closed = t::run_orvel({"rdp-disconnect", "13389"}, home());
    EXPECT_EQ(closed.exit_code, 0) << closed.out;
    EXPECT_TRUE(contains(closed.out, info("Closing tunnel on port 13389 (PID: " + std::to_string(pid) + ")...")));
    EXPECT_TRUE(contains(closed.out, success("✓ Tunnel closed successfully"))) << closed.out;
    EXPECT_FALSE(orvel::process::exists(pid));
    EXPECT_FALSE(orvel::check_port_listening(13389));
}

// A port held by another program: the kill finds no forward of ours there, and ssh must then
// fail to bind instead of running on without its forward.
TEST_F(RdpTest, BusyLocalPortFailsWhateverTheAnswer) {
    const t::Listener other("127.0.0.1", 13389);
    ASSERT_TRUE(other.ok());
    struct Case {
        const char* answer;
        const char* expected;
    };
    const Case cases[] = {
        {"n\n", "Use a different port: orvel rdp workstation.lab.example.net --local-port <port>"},
        {"y\n", "Killing existing tunnel..."},
    };
    for (const auto& c : cases) {
        const auto r = rdp({"--local-port", "13389"}, c.answer);
        EXPECT_EQ(r.exit_code, 1) << c.answer << r.out;
        EXPECT_TRUE(contains(r.out, warn("Port 13389 is already in use"))) << r.out;
        EXPECT_TRUE(contains(r.out, "Kill existing tunnel on this port? (y/n): ")) << r.out;
        EXPECT_TRUE(contains(r.out, info(c.expected))) << r.out;
    }
    const auto r = rdp({"--local-port", "13389"}, "y\n");
    EXPECT_TRUE(contains(r.out, error("Failed to create tunnel"))) << r.out;
    EXPECT_TRUE(contains(r.out, "Error output:\n")) << r.out;
    EXPECT_FALSE(contains(r.out, "Tunnel established")) << r.out;
    EXPECT_TRUE(orvel::find_ssh_tunnels_for_rdp().empty());
}

// Replacing the forward on 3389 must leave the one on 13389 alone; the interactive choice then
// lists both and closes them together.
TEST_F(RdpTest, ReplacingPort3389LeavesPort13389AndTheChoiceClosesBoth) {
    ASSERT_EQ(rdp({"--local-port", "13389"}).exit_code, 0);
    ASSERT_EQ(rdp({}).exit_code, 0);
    const pid_t first = tunnel_pid(13389);
    const pid_t replaced = tunnel_pid(3389);
    ASSERT_GT(first, 0);
    ASSERT_GT(replaced, 0);

    const auto again = rdp({}, "y\n");
    EXPECT_EQ(again.exit_code, 0) << again.out;
    EXPECT_TRUE(contains(again.out, warn("Port 3389 is already in use"))) << again.out;
    EXPECT_FALSE(orvel::process::exists(replaced));
    EXPECT_TRUE(orvel::process::exists(first));
    const pid_t current = tunnel_pid(3389);
    ASSERT_GT(current, 0);

    const auto cancelled = t::run_orvel({"rdp-disconnect"}, home(), "q\n");
    EXPECT_EQ(cancelled.exit_code, 0);
    EXPECT_TRUE(contains(cancelled.out, "Found 2 RDP tunnel(s):\n")) << cancelled.out;
    EXPECT_TRUE(contains(cancelled.out, "  a) Close all tunnels\n")) << cancelled.out;
    EXPECT_TRUE(contains(cancelled.out, info("Cancelled"))) << cancelled.out;
    EXPECT_TRUE(orvel::process::exists(first));

    for (const char* answer : {"3\n", "0\n", "-1\n"}) {
        const auto invalid = t::run_orvel({"rdp-disconnect"}, home(), answer);
        EXPECT_TRUE(contains(invalid.out, error("Invalid choice"))) << answer << invalid.out;
    }
    EXPECT_TRUE(orvel::process::exists(first));
    EXPECT_TRUE(orvel::process::exists(current));

    const auto all = t::run_orvel({"rdp-disconnect"}, home(), "a\n");
    EXPECT_EQ(all.exit_code, 0);
    EXPECT_TRUE(contains(all.out, "  ✓ Closed port 13389\n")) << all.out;
    EXPECT_TRUE(contains(all.out, "  ✓ Closed port 3389\n")) << all.out;
    EXPECT_TRUE(contains(all.out, success("Closed 2/2 tunnels"))) << all.out;
    EXPECT_FALSE(orvel::process::exists(first));
    EXPECT_FALSE(orvel::process::exists(current));
}

TEST_F(RdpTest, ANumberClosesThatTunnelAndTheLastOneIsClosedOnYes) {
    ASSERT_EQ(rdp({"--local-port", "13389"}).exit_code, 0);
    ASSERT_EQ(rdp({"--local-port", "13390"}).exit_code, 0);
    const auto tunnels = orvel::find_ssh_tunnels_for_rdp();
    ASSERT_EQ(tunnels.size(), 2u);
    const auto second = t::run_orvel({"rdp-disconnect"}, home(), "2\n");
    EXPECT_TRUE(contains(second.out, info("Closing tunnel on port " + std::to_string(tunnels[1].local_port) + "...")))
        << second.out;
    EXPECT_FALSE(orvel::process::exists(tunnels[1].pid));
    EXPECT_TRUE(orvel::process::exists(tunnels[0].pid));

    const pid_t pid = tunnels[0].pid;
    const auto kept = t::run_orvel({"rdp-disconnect"}, home(), "n\n");
    EXPECT_TRUE(contains(
        kept.out, "  1. Port " + std::to_string(tunnels[0].local_port) + " (PID: " + std::to_string(pid) + ")\n"))
        << kept.out;
    EXPECT_TRUE(orvel::process::exists(pid));
    const auto closed = t::run_orvel({"rdp-disconnect"}, home(), "y\n");
    EXPECT_TRUE(contains(closed.out, "Close this tunnel? (y/n): ")) << closed.out;
    EXPECT_TRUE(contains(closed.out, success("✓ Tunnel closed successfully"))) << closed.out;
    EXPECT_FALSE(orvel::process::exists(pid));
}

namespace {

/// Stand-in programs in a directory of their own, put first on the search path: `name` runs
/// `script` (sh) and its arguments are kept one a line in <name>.args.
class StandIns final {
public:
    void add(const std::string& name, const std::string& script = "") {
        const auto path = dir_.path() / name;
        t::write_text(path, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\n" + script);
        std::filesystem::permissions(path, std::filesystem::perms(0755));
    }
    std::string path_variable() const { return dir_.path().string() + ":" + std::getenv("PATH"); }
    /// The arguments `name` was started with, once it has been.
    std::string args_of(const std::string& name) const {
        const auto file = dir_.path() / (name + ".args");
        for (int i = 0; i < 1500 && !std::filesystem::exists(file); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return t::slurp(file);
    }

private:
    t::TempDir dir_;
};

}  // namespace

/// Standard input replaced by a pipe that holds `text` (its writing end closed) while it lives.
class StdinHolding final {
public:
    explicit StdinHolding(const std::string& text) {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fds[1]);
        saved_ = ::dup(0);
        ::dup2(fds[0], 0);
        ::close(fds[0]);
    }
    ~StdinHolding() {
        ::dup2(saved_, 0);
        ::close(saved_);
    }
    /// What nobody has read yet.
    static std::string unread() {
        std::string left;
        char c;
        while (::read(0, &c, 1) == 1) left += c;
        return left;
    }

private:
    int saved_ = -1;
};

// The desktop's way: no prompts, ssh in a terminal window of its own (a stand-in terminal that
// runs its command line), then the wait for the port. A second run frees the port and starts the
// viewer without asking, and reads nothing from standard input.
TEST_F(RdpTest, WithoutPromptsTheForwardRunsInATerminalWindow) {
    StandIns programs;
    programs.add("gnome-terminal", "[ \"$1\" = -- ] && shift\n\"$@\" </dev/null >/dev/null 2>&1 &\n");
    programs.add("remmina");
    ::setenv("PATH", programs.path_variable().c_str(), 1);

    testing::internal::CaptureStdout();
    const auto first = orvel::RDPManager::connect(orvel::LAB_WORKSTATION_HOST, lab_.user(), 13389, 3389, false, false);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(first.exit_code(), 0) << out;
    EXPECT_TRUE(contains(out, info("Launched gnome-terminal for SSH connection"))) << out;
    EXPECT_TRUE(contains(out, info("Waiting for SSH authentication in terminal window..."))) << out;
    EXPECT_TRUE(contains(out, success("✓ Tunnel established successfully!"))) << out;
    const pid_t pid = tunnel_pid(13389);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(first.ssh_pid, pid);
    EXPECT_TRUE(first.in_window);

    std::string again;
    std::string unread;
    {
        const StdinHolding input("n\n");
        testing::internal::CaptureStdout();
        const auto second =
            orvel::RDPManager::connect(orvel::LAB_WORKSTATION_HOST, lab_.user(), 13389, 3389, true, false);
        again = testing::internal::GetCapturedStdout();
        unread = StdinHolding::unread();
        EXPECT_EQ(second.failure, orvel::RDPForwardFailure::none) << again;
        EXPECT_EQ(second.ssh_pid, tunnel_pid(13389));
    }
    EXPECT_EQ(unread, "n\n");
    EXPECT_TRUE(contains(again, info("Auto-killing existing tunnel (non-interactive mode)..."))) << again;
    EXPECT_FALSE(contains(again, "(y/n)")) << again;
    EXPECT_EQ(programs.args_of("remmina"), "-c\nrdp://localhost:13389\n");
    EXPECT_FALSE(orvel::process::exists(pid));
    EXPECT_GT(tunnel_pid(13389), 0);
}

TEST_F(RdpTest, WithoutPromptsOrTerminalsSshStartsDirectly) {
    // A search path with ssh and its netcat only: no terminal emulator this machine may have.
    t::TempDir bin;
    for (const char* tool : {"ssh", "ncat"}) {
        std::filesystem::create_symlink(*orvel::process::find_executable(tool), bin.path() / tool);
    }
    const std::string user = lab_.user();
    ::setenv("PATH", bin.path().c_str(), 1);
    testing::internal::CaptureStdout();
    const int rc = orvel::RDPManager::connect(orvel::LAB_WORKSTATION_HOST, user, 13389, 3389, false, false).exit_code();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, 0) << out;
    EXPECT_TRUE(contains(out, warn("No terminal emulator found, trying direct SSH...") +
                                  warn("If password authentication is required, the connection will fail.") +
                                  info("Consider setting up SSH key authentication:") +
                                  "  ssh-copy-id trainee@<target-hostname>\n"))
        << out;
    EXPECT_GT(tunnel_pid(13389), 0);
}

// A window whose ssh never brings the port up: after 30 s the user may still be typing a
// password, so the command reports "still establishing" and succeeds.
TEST_F(RdpTest, WindowStartWithoutForwardEndsAfterThirtySeconds) {
    StandIns terminals;
    terminals.add("gnome-terminal");
    ::setenv("PATH", terminals.path_variable().c_str(), 1);
    testing::internal::CaptureStdout();
    const int rc =
        orvel::RDPManager::connect(orvel::LAB_WORKSTATION_HOST, lab_.user(), 13389, 3389, false, false).exit_code();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, 0) << out;
    for (int s = 5; s <= 30; s += 5) {
        EXPECT_TRUE(contains(out, info("Still waiting... (" + std::to_string(s) + "s)"))) << out;
    }
    EXPECT_TRUE(contains(
        out, warn("Tunnel may still be establishing...") + info("Check the console/terminal window for status")))
        << out;
    EXPECT_TRUE(contains(out, "Verify with: ss -tlnp | grep :13389\n")) << out;
    EXPECT_TRUE(contains(out, "  ssh-copy-id " + lab_.user() + "@" + orvel::LAB_WORKSTATION_HOST + "\n")) << out;
}

// After the forward is up the command offers the viewers it finds; a "n" moves on to the next.
TEST_F(RdpTest, OffersRemminaThenXfreerdp) {
    StandIns viewers;
    viewers.add("remmina");
    viewers.add("xfreerdp");
    const std::map<std::string, std::string> env{{"PATH", viewers.path_variable()}};
    const auto r = t::run_orvel({"rdp", "-u", lab_.user(), "--local-port", "13389"}, home(), "n\ny\n", env);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Launch Remmina now? (y/n): Launch xfreerdp now? (y/n): ")) << r.out;
    EXPECT_EQ(viewers.args_of("xfreerdp"), "/v:localhost:13389\n/u:Administrator\n");
    EXPECT_TRUE(contains(r.out, info("To close tunnel:"))) << r.out;

    const auto yes = t::run_orvel({"rdp", "-u", lab_.user(), "--local-port", "13390"}, home(), "y\n", env);
    EXPECT_EQ(yes.exit_code, 0) << yes.out;
    EXPECT_EQ(viewers.args_of("remmina"), "-c\nrdp://localhost:13390\n");
}

// "<user>@<target>" is one ssh argument; a leading "-" would make it one of ssh's options.
TEST(RdpOptionLikeNames, AreRefused) {
    const t::Listener proxy("127.0.0.1", 1080);
    ASSERT_TRUE(proxy.ok());
    const std::vector<std::string> cases[] = {
        {"rdp", "--no-launch", "--", "-oProxyCommand=touch /tmp/owned"},
        {"rdp", "--no-launch", "--user=-oProxyCommand=touch /tmp/owned", "host"},
    };
    for (const auto& args : cases) {
        const auto r = t::run_orvel(args, home());
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_TRUE(contains(r.out, "must not begin with \"-\"")) << r.out;
        EXPECT_FALSE(contains(r.out, "Creating SSH tunnel")) << r.out;
    }
    EXPECT_FALSE(std::filesystem::exists("/tmp/owned"));
}

TEST(RdpWithoutProxy, StopsBeforeLookingAtTheLocalPort) {
    const t::Listener busy("127.0.0.1", 13389);
    const auto r = t::run_orvel({"rdp", "--local-port", "13389", "--no-launch"}, home());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(contains(r.out, error("SOCKS5 proxy not running on 127.0.0.1:1080"))) << r.out;
    EXPECT_TRUE(contains(r.out, info("Start it with: orvel connect"))) << r.out;
    EXPECT_FALSE(contains(r.out, "already in use")) << r.out;
}

namespace {

/// Keeps the lines reported on this thread; a while after one starts with `trigger`, another
/// thread cancels `token`.
class CancelAfterLine final : public orvel::Reporter {
public:
    CancelAfterLine(orvel::CancelToken& token, std::string trigger) : token_(token), trigger_(std::move(trigger)) {}
    ~CancelAfterLine() override {
        if (canceller_.joinable()) canceller_.join();
    }
    void report(orvel::Level, const std::string& text) override {
        lines.push_back(text);
        if (text.rfind(trigger_, 0) != 0 || canceller_.joinable()) return;
        canceller_ = std::thread([this] {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            cancelled_at = std::chrono::steady_clock::now();
            token_.cancel();
        });
    }
    std::vector<std::string> lines;
    std::chrono::steady_clock::time_point cancelled_at;

private:
    orvel::CancelToken& token_;
    std::string trigger_;
    std::thread canceller_;
};

}  // namespace

// A window whose ssh never brings the port up, and a caller that gives up in the middle of a
// second of the 30 s wait: the wait ends at its next look at the check.
TEST(RdpCancel, TheWaitForTheWindowEndsSoonAfterTheCheckSaysSo) {
    const t::Listener proxy("127.0.0.1", 1080);
    ASSERT_TRUE(proxy.ok());
    StandIns terminals;
    terminals.add("gnome-terminal");
    ::setenv("PATH", terminals.path_variable().c_str(), 1);

    orvel::CancelToken token;
    CancelAfterLine reporter(token, "Waiting for SSH authentication");
    orvel::RDPConnectResult result;
    {
        const orvel::ScopedReporter scope(reporter);
        result = orvel::RDPManager::connect("ws.example", "trainee", 13389, 3389, false, false, {}, token.check());
    }
    const auto ended = std::chrono::steady_clock::now();
    ASSERT_TRUE(token.cancelled());
    const auto after_cancel = ended - reporter.cancelled_at;
    EXPECT_EQ(result.failure, orvel::RDPForwardFailure::cancelled);
    EXPECT_EQ(result.exit_code(), 130);
    EXPECT_LT(after_cancel, std::chrono::milliseconds(500));
    EXPECT_EQ(reporter.lines.back(), "Waiting for SSH authentication in terminal window...");
}

namespace {

/// A program on a pseudo-terminal of its own, as a terminal window starts the user's shell: what
/// it writes is read from the terminal, and what the user types goes to it.
class OnTerminal final {
public:
    explicit OnTerminal(const std::vector<std::string>& argv) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            ::execv(args[0], args.data());
            ::_exit(127);
        }
    }
    ~OnTerminal() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) ::close(master_);
    }
    OnTerminal(const OnTerminal&) = delete;
    OnTerminal& operator=(const OnTerminal&) = delete;

    bool started() const { return pid_ > 0 && master_ >= 0; }

    /// Reads until `text` has appeared after the first `after` bytes of the output (true) or
    /// `limit` has passed.
    bool read_until(const std::string& text, std::chrono::milliseconds limit, std::size_t after = 0) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (output_.find(text, after) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= end) return false;
            read_some(100);
        }
        return true;
    }

    /// Reads what comes for `span`, as a user who waits before typing.
    void read_for(std::chrono::milliseconds span) {
        const auto end = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < end) read_some(100);
    }

    void type(const std::string& keys) { EXPECT_EQ(::write(master_, keys.data(), keys.size()), ssize_t(keys.size())); }

    bool running() {
        if (status_) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }

    /// The exit status once it ends (reading meanwhile); -1 when it runs past `limit`.
    int wait(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (running()) {
            if (std::chrono::steady_clock::now() >= end) return -1;
            read_some(100);
        }
        while (read_some(0)) {
        }
        return *status_;
    }

    const std::string& output() const { return output_; }

private:
    /// One read of what is there within `wait_ms`; false when nothing came.
    bool read_some(int wait_ms) {
        pollfd fd{master_, POLLIN, 0};
        if (::poll(&fd, 1, wait_ms) <= 0) return false;
        char buf[4096];
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) {
            if (wait_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
            return false;
        }
        output_.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int master_ = -1;
    std::string output_;
    std::optional<int> status_;
};

/// `orvel <args>` started from a shell on a terminal, as a user runs it. The shell then reports
/// orvel's exit status and reads one line, as a shell reads the user's next command; like an
/// interactive shell it outlives a Ctrl-C.
std::vector<std::string> from_a_shell(const std::vector<std::string>& args) {
    std::vector<std::string> argv{
        "/bin/sh", "-c",
        "trap : INT; \"$0\" \"$@\"; echo \"[orvel exited $?]\"; read line; echo \"[the shell read: $line]\"",
        orvel::test::orvel_binary().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

/// The lab's default login: sshd takes the password of "trainee", behind a SOCKS5 proxy on 1080.
/// No key is offered, so the password is the only way in.
class RdpPasswordLogin : public testing::Test {
protected:
    void SetUp() override {
        lab_.start_socks_proxy();
        ::unsetenv("SSH_AUTH_SOCK");
    }

    /// `orvel rdp` started from a shell on a terminal, once ssh asks there for the password.
    std::unique_ptr<OnTerminal> at_password_prompt() {
        auto user = std::make_unique<OnTerminal>(
            from_a_shell({"rdp", "-u", t::SftpLab::USER, "--local-port", "13389", "--no-launch"}));
        EXPECT_TRUE(user->started());
        EXPECT_TRUE(user->read_until("password:", std::chrono::seconds(30))) << user->output();
        return user;
    }

    t::SftpLab lab_;
};

}  // namespace

// The lab's default: a password login. ssh asks for it on the user's terminal, and the user types
// it only after a while. orvel must wait for ssh meanwhile (never hand the terminal back to the
// shell while ssh reads it), then go on from ssh's exit status once the forward is up; the shell
// gets only what is typed after that.
TEST_F(RdpPasswordLogin, TypedLateAtTheTerminalTheForwardComesUp) {
    orvel::process::spawn_detached({"ncat", "-lk", "127.0.0.1", "3389", "-e", "/bin/cat"}, "/tmp/rdp-stand-in.log");
    ASSERT_TRUE(t::wait_for_listener(3389));
    const auto terminal = at_password_prompt();
    OnTerminal& user = *terminal;
    user.read_for(std::chrono::seconds(6));  // longer than orvel ever waited for ssh on its own
    EXPECT_FALSE(contains(user.output(), "[orvel exited")) << user.output();
    EXPECT_FALSE(contains(user.output(), "Tunnel may still be establishing")) << user.output();

    user.type(std::string(t::SftpLab::PASSWORD) + "\n");
    ASSERT_TRUE(user.read_until("[orvel exited 0]", std::chrono::seconds(30))) << user.output();
    const std::string out = user.output();
    EXPECT_LT(out.find("password:"), out.find("✓ Tunnel established successfully!")) << out;
    EXPECT_TRUE(contains(out, "  • Run: orvel rdp-disconnect 13389")) << out;
    EXPECT_FALSE(contains(out, t::SftpLab::PASSWORD)) << out;  // ssh read it, without echo
    EXPECT_EQ(echo_through(13389, "typed late\n"), "typed late\n");

    user.type("ls\n");
    EXPECT_EQ(user.wait(std::chrono::seconds(30)), 0) << user.output();
    EXPECT_TRUE(contains(user.output(), "[the shell read: ls]")) << user.output();
}

// A wrong password typed at the terminal: ssh gives up, and orvel says so with ssh's own words.
TEST_F(RdpPasswordLogin, AWrongPasswordFailsWithSshsReason) {
    const auto terminal = at_password_prompt();
    OnTerminal& user = *terminal;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        const std::size_t typed_at = user.output().size();
        user.type("not-the-password\n");
        if (attempt < 3) {
            ASSERT_TRUE(user.read_until("password:", std::chrono::seconds(30), typed_at)) << user.output();
        }
    }
    ASSERT_TRUE(user.read_until("[orvel exited 1]", std::chrono::seconds(30))) << user.output();
    const std::string& out = user.output();
    EXPECT_TRUE(contains(out, "Failed to create tunnel")) << out;
    EXPECT_TRUE(contains(out, "Permission denied")) << out;
    EXPECT_FALSE(contains(out, "Tunnel established")) << out;
    EXPECT_TRUE(orvel::find_ssh_tunnels_for_rdp().empty());
}

// Ctrl-C at the password prompt ends orvel and its ssh; the terminal echoes again for the shell.
TEST_F(RdpPasswordLogin, CtrlCAtThePromptGivesTheTerminalBackWhole) {
    const auto terminal = at_password_prompt();
    OnTerminal& user = *terminal;
    user.type("\x03");
    ASSERT_TRUE(user.read_until("[orvel exited 130]", std::chrono::seconds(30))) << user.output();
    EXPECT_TRUE(contains(user.output(), "Operation cancelled by user")) << user.output();
    user.type("echoed\n");
    EXPECT_EQ(user.wait(std::chrono::seconds(30)), 0) << user.output();
    EXPECT_TRUE(contains(user.output(), "echoed\r\n[the shell read: echoed]")) << user.output();
    EXPECT_TRUE(orvel::find_ssh_tunnels_for_rdp().empty());
}
