// The single-connection PID file and the wstunnel test, against real processes. Each test
// points TMPDIR at its own directory, so the PID file is private to it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "core/app/paths.h"
#include "core/process/process_table.h"
#include "core/tunnel/tunnel_process.h"
#include "core/tunnel/wstunnel.h"
#include "test_env.h"

extern char** environ;

namespace {

using orvel::test::TempDir;
using orvel::test::write_text;

/// A child process that sleeps until the test ends it.
class Child final {
public:
    // argv[0] must be a path, because posix_spawn does not search PATH. A failed spawn leaves pid_
    // at -1, which skips the wait below and makes stop() do nothing.
    explicit Child(const std::vector<std::string>& argv) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // Its own process group, so that stop() also ends what a shell child started.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        // Group 0 means a new group numbered like the child's own pid, which is what lets stop()
        // signal -pid_.
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        if (::posix_spawn(&pid_, args[0], nullptr, &attr, args.data(), environ) != 0) pid_ = -1;
        posix_spawnattr_destroy(&attr);
        // posix_spawn returns while the kernel may still be setting up the new program: its name
        // and arguments show only a moment later.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Ends when the arguments can be read, when the child has already gone, as a short
        // /bin/true may, or after ten seconds.
        while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
            const auto args = orvel::process::command_line(pid_);
            if ((args && !args->empty()) || !orvel::process::exists(pid_)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~Child() { stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    pid_t pid() const { return pid_; }
    void stop() {
        // Guards the negation below: with pid_ at -1 the signal would go to process 1, and with 0
        // to this test's own group. It also lets the destructor run after an explicit stop().
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

class PidFile : public testing::Test {
protected:
    void SetUp() override {
        const char* old = std::getenv("TMPDIR");
        // Copied, because the setenv below may invalidate the pointer. An empty optional records
        // that the variable was unset, so TearDown removes it rather than leaving an empty one.
        saved_tmpdir_ = old ? std::optional<std::string>(old) : std::nullopt;
        ::setenv("TMPDIR", tmp_.path().c_str(), 1);
        // The other tests write and delete this file, so stop here if pid_file() does not follow
        // TMPDIR.
        ASSERT_EQ(orvel::pid_file(), (tmp_ / "wstunnel-socks5.pid").string());
        // A stand-in whose process name holds "wstunnel".
        standin_ = tmp_ / "wstunnel-standin";
        // Linux takes the process name from the executed file and cuts it to 15 characters:
        // wstunnel-standin shows as wstunnel-standi, which still holds the word.
        std::filesystem::copy_file("/bin/sleep", standin_);
    }
    void TearDown() override {
        if (saved_tmpdir_)
            ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
    std::filesystem::path path() const { return orvel::pid_file(); }

    TempDir tmp_;
    std::optional<std::string> saved_tmpdir_;
    std::filesystem::path standin_;
};

// The wait returns once the child has ended and been reaped, so the number names no process rather
// than a zombie.
pid_t dead_pid() {
    Child gone({"/bin/true"});
    const pid_t pid = gone.pid();
    ::waitpid(pid, nullptr, 0);
    return pid;
}

TEST_F(PidFile, MissingMeansNotRunning) {
    EXPECT_EQ(orvel::is_wstunnel_running(), std::make_pair(false, std::optional<pid_t>()));
}

// Text that is not one whole integer leaves the file in place, while a number that names no tunnel
// gets it deleted (see DeadOrForeignProcessIsForgotten). 12abc catches a parser that stops at the
// first bad character, --3 and +-3 one that strips signs loosely.
TEST_F(PidFile, BrokenFileIsKept) {
    for (const char* text : {"", "   \n", "12abc", "abc", "1.5", "--3", "+-3"}) {
        write_text(path(), text);
        EXPECT_EQ(orvel::is_wstunnel_running(), std::make_pair(false, std::optional<pid_t>())) << text;
        EXPECT_TRUE(std::filesystem::exists(path())) << "'" << text << "' should stay";
    }
}

// Anyone may put something else than a file under the PID file's name in the shared directory.
TEST_F(PidFile, NonRegularFileIsKeptAndNeverStalls) {
    // Each entry would trip a plain read: a FIFO opened for reading waits for a writer, /dev/zero
    // has no end, and a directory has no text. The big file is a 1 followed by 1048576 zeros,
    // digits throughout, yet it is kept, unlike the 20-digit number further down.
    const std::pair<const char*, std::function<void(const std::filesystem::path&)>> cases[] = {
        {"fifo", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"link to an endless device",
         [](const std::filesystem::path& p) { std::filesystem::create_symlink("/dev/zero", p); }},
        {"directory", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); }},
        {"oversized file", [](const std::filesystem::path& p) { write_text(p, "1" + std::string(1 << 20, '0')); }},
    };
    for (const auto& [what, make] : cases) {
        std::filesystem::remove_all(path());
        make(path());
        // Runs on its own thread, so a stalled read shows up as a timeout. The later get() waits
        // without a limit, which is why a stuck reader has to be released first.
        auto answer = std::async(std::launch::async, [] { return orvel::is_wstunnel_running(); });
        const bool answered = answer.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        EXPECT_TRUE(answered) << what;
        if (!answered) {
            // Let a reader stuck on the FIFO go, so the test ends.
            const int fd = ::open(path().c_str(), O_WRONLY | O_NONBLOCK);
            // With O_NONBLOCK the open fails when no reader holds the FIFO. Otherwise, closing the
            // only writer gives the reader its end of file.
            if (fd >= 0) ::close(fd);
        }
        EXPECT_EQ(answer.get(), std::make_pair(false, std::optional<pid_t>())) << what;
        // symlink_status looks at the entry itself and does not follow the link to the device.
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(path()))) << what << " should stay";
    }
    std::filesystem::remove_all(path());
}

TEST_F(PidFile, DeadOrForeignProcessIsForgotten) {
    Child foreign({"/bin/sleep", "60"});
    // The first two are alive but no tunnels, which needs a test program whose own name and
    // arguments do not look like wstunnel. 0 and -7 parse but name no single process, and the 20
    // nines exceed 64 bits, yet still count as a number, so the file goes.
    const std::string cases[] = {
        std::to_string(::getpid()), std::to_string(foreign.pid()), std::to_string(dead_pid()), "0", "-7",
        "99999999999999999999"};
    for (const auto& text : cases) {
        write_text(path(), text + "\n");
        EXPECT_EQ(orvel::is_wstunnel_running(), std::make_pair(false, std::optional<pid_t>())) << text;
        EXPECT_FALSE(std::filesystem::exists(path())) << text << " should be deleted";
    }
}

TEST_F(PidFile, LiveTunnelByName) {
    Child tunnel({standin_.string(), "60"});
    write_text(path(), "  " + std::to_string(tunnel.pid()) + "\n");
    EXPECT_EQ(orvel::is_wstunnel_running(), std::make_pair(true, std::optional<pid_t>(tunnel.pid())));
    EXPECT_TRUE(std::filesystem::exists(path()));
    // stop() also reaps, so the next call finds no process and deletes the file it kept a moment
    // ago.
    tunnel.stop();
    EXPECT_EQ(orvel::is_wstunnel_running().first, false);
    EXPECT_FALSE(std::filesystem::exists(path()));
}

// The trailing colon command keeps the shell from replacing itself with sleep, which would lose
// the path from its arguments.
TEST_F(PidFile, LiveTunnelByShippedPathInArguments) {
    const auto shipped = orvel::get_wstunnel_path();
    if (!shipped) GTEST_SKIP() << "no shipped wstunnel in this tree";
    // A shell whose name says nothing, but whose arguments hold the shipped program's path.
    Child shell({"/bin/sh", "-c", "sleep 60; :", *shipped});
    write_text(path(), std::to_string(shell.pid()));
    EXPECT_EQ(orvel::is_wstunnel_running(), std::make_pair(true, std::optional<pid_t>(shell.pid())));
}

TEST_F(PidFile, WstunnelProcessTest) {
    Child by_name({standin_.string(), "60"});
    // The capital letters show that the match on arguments ignores case.
    Child by_args({"/bin/sh", "-c", "sleep 60; :", "/opt/WSTunnel/client"});
    Child other({"/bin/sleep", "60"});
    const std::pair<pid_t, bool> cases[] = {
        {by_name.pid(), true}, {by_args.pid(), true}, {other.pid(), false}, {dead_pid(), false}, {-1, false},
    };
    for (const auto& [pid, expected] : cases) EXPECT_EQ(orvel::is_wstunnel_process(pid), expected) << pid;
}

}  // namespace
