// The process and socket table against real processes and sockets of this test.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/process/linux_socket_table.h"
#include "core/process/process_table.h"
#include "test_listener.h"

extern char** environ;

namespace orvel::process {
namespace {

using namespace std::chrono_literals;

/// A child process of this test; killed and reaped when the object goes.
class Child final {
public:
    // posix_spawnp searches PATH, so a bare program name will do. With capture_stdout the read end
    // of a pipe stays in out_ for read_line().
    explicit Child(const std::vector<std::string>& argv, bool capture_stdout = false) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        int fds[2] = {-1, -1};
        if (capture_stdout) {
            EXPECT_EQ(::pipe(fds), 0);
            // The child's descriptor 1 becomes the write end, before the new program starts.
            posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
            posix_spawn_file_actions_addclose(&fa, fds[0]);
        }
        EXPECT_EQ(::posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ), 0) << argv[0];
        posix_spawn_file_actions_destroy(&fa);
        // The parent gives up its copy of the write end. While it stayed open, read_line() could
        // never see the end of the output.
        if (capture_stdout) {
            ::close(fds[1]);
            out_ = fds[0];
        }
    }
    // The kill comes before the wait, which would otherwise last as long as the child sleeps.
    ~Child() {
        if (out_ >= 0) ::close(out_);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    pid_t pid() const { return pid_; }
    /// One line of the child's standard output.
    std::string read_line() {
        // Reads byte by byte, so nothing after the newline is consumed. End of file or an error
        // also ends the line. Needs a child made with capture_stdout, as out_ is -1 otherwise.
        std::string line;
        char c = 0;
        while (::read(out_, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

/// The state letter straight from /proc, read independently of the code under test.
char proc_state(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The name stands in parentheses and may hold a closing one itself, so the search runs from
    // the end. In "42 (a) b) Z 1" the last one is at index 8 and the state letter two further on,
    // at 10.
    const auto close = stat.rfind(')');
    // A process that is gone gives an empty text and so a null character, which equals no state
    // letter.
    return close == std::string::npos || close + 2 >= stat.size() ? '\0' : stat[close + 2];
}

// Polls every 2 ms. The condition is tried before the clock is looked at, so it runs at least once
// even with a limit of zero.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Takes a new listing on each call, so the answer is about the moment of the call.
bool listed(pid_t pid) {
    const auto all = list_processes();
    return std::any_of(all.begin(), all.end(), [&](const ProcessInfo& p) { return p.pid == pid; });
}

TEST(ProcessTable, SeesARunningChildWithNameAndArguments) {
    Child child({"sleep", "30"});
    EXPECT_TRUE(exists(child.pid()));
    // Mid-exec the new name shows before the new arguments do.
    const std::vector<std::string> args{"sleep", "30"};
    ASSERT_TRUE(eventually([&] { return command_line(child.pid()) == args; }));
    EXPECT_EQ(name(child.pid()), std::optional<std::string>("sleep"));

    // The full listing has to tell the same about the child as the calls for a single pid did.
    const auto all = list_processes();
    const auto it = std::find_if(all.begin(), all.end(), [&](const ProcessInfo& p) { return p.pid == child.pid(); });
    ASSERT_NE(it, all.end());
    EXPECT_EQ(it->name, "sleep");
    EXPECT_EQ(it->args, args);
    EXPECT_TRUE(listed(::getpid()));
}

TEST(ProcessTable, AnExitedChildOfOursIsReapedAndGone) {
    Child child({"true"});
    // The state is read from /proc because exists() would reap the zombie and so change what is
    // being tested.
    ASSERT_TRUE(eventually([&] { return proc_state(child.pid()) == 'Z'; }));
    EXPECT_FALSE(exists(child.pid()));
    // exists() waited for it: nothing is left to wait for.
    errno = 0;
    // ECHILD means that this process has no such child any more. WNOHANG keeps the call from
    // blocking if the child were still there.
    EXPECT_EQ(::waitpid(child.pid(), nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(ProcessTable, AZombieOfAnotherParentDoesNotCount) {
    // The shell's background child exits at once; its parent becomes `sleep`, which never
    // waits, so it stays a zombie that is not ours to reap.
    Child parent({"sh", "-c", "sleep 0 & echo $!; exec sleep 30"}, true);
    // The line is $!, the pid of the background child. Its parent lives on as sleep, so the zombie
    // stays for the checks below.
    const pid_t zombie = std::stoi(parent.read_line());
    ASSERT_TRUE(eventually([&] { return proc_state(zombie) == 'Z'; }));
    // Signal 0 sends nothing and only checks that the pid can be signalled. It succeeds for a
    // zombie, so this call alone cannot tell a dead process from a live one.
    ASSERT_EQ(::kill(zombie, 0), 0) << "a zombie still takes signals";
    EXPECT_FALSE(exists(zombie));
    EXPECT_EQ(name(zombie), std::nullopt);
    EXPECT_EQ(command_line(zombie), std::nullopt);
    EXPECT_FALSE(listed(zombie));
}

TEST(ProcessTable, NoSuchProcess) {
    pid_t gone = 0;
    {
        // The inner scope ends the child's life: its destructor has killed and reaped it before
        // the number is used.
        Child child({"true"});
        gone = child.pid();
    }
    // To kill(2), 0 means the caller's whole group and -1 every process it may signal. Both must
    // be refused before that call, or the test run itself would be hit.
    for (const pid_t pid : {gone, pid_t{0}, pid_t{-1}}) {
        EXPECT_FALSE(exists(pid)) << pid;
        EXPECT_EQ(name(pid), std::nullopt) << pid;
        EXPECT_EQ(command_line(pid), std::nullopt) << pid;
        EXPECT_EQ(terminate(pid), SignalResult::no_such_process) << pid;
        EXPECT_EQ(kill(pid), SignalResult::no_such_process) << pid;
        // With no time to wait, a process that is already gone still counts as exited.
        EXPECT_TRUE(wait_for_exit(pid, 0ms)) << pid;
    }
}

TEST(ProcessTable, TerminateEndsAPoliteProcess) {
    Child child({"sleep", "30"});
    EXPECT_EQ(terminate(child.pid()), SignalResult::sent);
    // The ended process is a child of ours and stays a zombie until reaped, so the wait must not
    // mistake that for a running one.
    EXPECT_TRUE(wait_for_exit(child.pid(), 10s));
    EXPECT_FALSE(exists(child.pid()));
}

TEST(ProcessTable, KillEndsAProcessThatIgnoresTerminate) {
    // An ignored signal stays ignored across exec, so `sleep` itself ignores SIGTERM.
    Child child({"sh", "-c", "trap '' TERM; exec sleep 30"});
    // The shell runs exec after trap, so once the name is sleep the signal is ignored. A SIGTERM
    // sent earlier could still end the shell.
    ASSERT_TRUE(eventually([&] { return name(child.pid()) == std::optional<std::string>("sleep"); }));
    EXPECT_EQ(terminate(child.pid()), SignalResult::sent);
    // False means that the process was still there when the limit ran out.
    EXPECT_FALSE(wait_for_exit(child.pid(), 300ms));
    EXPECT_TRUE(exists(child.pid()));
    EXPECT_EQ(kill(child.pid()), SignalResult::sent);
    EXPECT_TRUE(wait_for_exit(child.pid(), 10s));
    EXPECT_FALSE(exists(child.pid()));
}

TEST(ProcessTable, AProcessWeMayNotSignalExistsAndRefuses) {
    // Process 1 is expected to belong to another user. The refusal must come back as access_denied
    // and not as no_such_process.
    if (::geteuid() != 0) {
        EXPECT_TRUE(exists(1));
        EXPECT_EQ(terminate(1), SignalResult::access_denied);
        EXPECT_EQ(kill(1), SignalResult::access_denied);
        return;
    }
    // As root: an unprivileged child asks about us.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The forked child reports through its exit code, since failed expectations in it would
        // not reach the parent. Each check has its own bit: 6 means that exists() was right but
        // neither signal was refused. 100 means that the privileges could not be dropped.
        int code = 0;
        // The group goes first, because after setuid the process may no longer change it.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
        if (!exists(parent)) code |= 1;
        if (terminate(parent) != SignalResult::access_denied) code |= 2;
        if (kill(parent) != SignalResult::access_denied) code |= 4;
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child ended by a signal has no exit code to look at.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// --- listening sockets ---------------------------------------------------------------

using test::Listener;

// The inode ties a row to this very socket, so a listener of another program on the same port does
// not count. A socket with several holders can give several rows.
std::vector<ListeningSocket> matching(const std::vector<ListeningSocket>& all, const Listener& l) {
    std::vector<ListeningSocket> out;
    for (const auto& s : all)
        if (s.port == l.port() && s.address == l.address() && s.inode == l.inode()) out.push_back(s);
    return out;
}

const char* const kListenerAddresses[] = {"0.0.0.0", "127.0.0.1", "::1", "::"};

TEST(ListeningSockets, ReportsOurListenersWithOwnersOnlyWhenAsked) {
    for (const std::string address : kListenerAddresses) {
        Listener l(address);
        // Only an IPv6 address may be unavailable; a failure on IPv4 fails the test below.
        if (!l.ok() && address.find(':') != std::string::npos) continue;  // no IPv6 here
        ASSERT_TRUE(l.ok()) << address;

        const auto plain = listening_tcp_sockets();
        ASSERT_TRUE(plain.has_value());
        const auto found = matching(*plain, l);
        // Also guards the access to element 0.
        ASSERT_EQ(found.size(), 1u) << address;
        EXPECT_EQ(found[0].owner, std::nullopt) << address;

        const auto owned = listening_tcp_sockets(true);
        ASSERT_TRUE(owned.has_value());
        const auto with_owner = matching(*owned, l);
        ASSERT_EQ(with_owner.size(), 1u) << address;
        EXPECT_EQ(with_owner[0].owner, std::optional<pid_t>(::getpid())) << address;
    }
}

TEST(ListeningSockets, ABoundSocketThatDoesNotListenIsLeftOut) {
    Listener bound("127.0.0.1", 0, false);
    ASSERT_TRUE(bound.ok());
    const auto all = listening_tcp_sockets();
    ASSERT_TRUE(all.has_value());
    for (const auto& s : *all) EXPECT_NE(s.port, bound.port());
}

// After the fork both processes hold the same socket with the same inode, and the table is
// expected to give one row for each holder.
TEST(ListeningSockets, NamesEveryProcessThatHoldsAListener) {
    Listener l("127.0.0.1");
    ASSERT_TRUE(l.ok());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must not return into the test framework, so it waits for the signal here.
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    const auto both = listening_tcp_sockets(true);
    l.close();  // now only the child holds it
    const auto child_only = listening_tcp_sockets(true);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);

    // The checks come after the child has been killed and reaped, because a failed ASSERT returns
    // at once and would leave it running.
    ASSERT_TRUE(both && child_only);
    std::vector<pid_t> holders;
    for (const auto& s : matching(*both, l)) holders.push_back(s.owner.value_or(0));
    std::sort(holders.begin(), holders.end());
    // Pids can wrap around, so the child's number may be the smaller one.
    EXPECT_EQ(holders, (std::vector<pid_t>{std::min(::getpid(), child), std::max(::getpid(), child)}));
    const auto after = matching(*child_only, l);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].owner, std::optional<pid_t>(child));
}

// Both sources must report the same address, port and inode for one socket, so that either can
// stand in for the other.
TEST(ListeningSockets, NetlinkAndProcAgreeOnOurListeners) {
    Listener v4("127.0.0.1");
    Listener v6("::1");
    ASSERT_TRUE(v4.ok());
    const auto netlink = linux_table::listening_from_netlink();
    const auto proc = linux_table::listening_from_proc();
    ASSERT_TRUE(netlink.has_value());
    ASSERT_TRUE(proc.has_value());
    for (const Listener* l : {&v4, &v6}) {
        // Without IPv6 the second listener is passed over, while the IPv4 one was required above.
        if (!l->ok()) continue;
        EXPECT_EQ(matching(*netlink, *l).size(), 1u) << l->address();
        EXPECT_EQ(matching(*proc, *l).size(), 1u) << l->address();
    }
}

}  // namespace
}  // namespace orvel::process
