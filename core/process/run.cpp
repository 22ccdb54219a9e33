#include "core/process/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

extern char** environ;

namespace orvel::process {
namespace {

std::vector<char*> c_argv(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    out.reserve(argv.size() + 1);
    for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

/// Spawn attributes shared by every child: SIGINT and SIGTERM (and anything else we
/// may have changed) back to their defaults, an empty signal mask.
class SpawnAttr final {
public:
    explicit SpawnAttr(short extra_flags = 0) {
        posix_spawnattr_init(&attr_);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGPIPE, SIGCHLD, SIGHUP}) sigaddset(&defaults, sig);
        posix_spawnattr_setsigdefault(&attr_, &defaults);
        sigset_t empty;
        sigemptyset(&empty);
        posix_spawnattr_setsigmask(&attr_, &empty);
        posix_spawnattr_setflags(&attr_, static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | extra_flags));
    }
    ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
    SpawnAttr(const SpawnAttr&) = delete;
    SpawnAttr& operator=(const SpawnAttr&) = delete;
    const posix_spawnattr_t* get() const { return &attr_; }

private:
    posix_spawnattr_t attr_;
};

class FileActions final {
public:
    FileActions() { posix_spawn_file_actions_init(&fa_); }
    ~FileActions() { posix_spawn_file_actions_destroy(&fa_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &fa_; }

private:
    posix_spawn_file_actions_t fa_;
};

int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return decode_status(status);
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    RunResult result;
    if (argv.empty()) return result;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return result;

    FileActions fa;
    posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(fa.get(), fds[1], 1);
    posix_spawn_file_actions_adddup2(fa.get(), fds[1], 2);
    SpawnAttr attr;
    std::fflush(nullptr);
    pid_t pid = -1;
    auto args = c_argv(argv);
    const int rc = ::posix_spawnp(&pid, args[0], fa.get(), attr.get(), args.data(), environ);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return result;
    }
    result.started = true;

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) continue;  // loop re-checks the deadline
        const ssize_t got = ::read(fds[0], buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;  // every writer closed: the child (and its heirs) are done with the pipe
        result.output.append(buf, static_cast<std::size_t>(got));
    }
    ::close(fds[0]);
    if (result.timed_out) ::kill(pid, SIGKILL);
    result.exit_code = wait_for(pid);
    return result;
}

namespace {

volatile sig_atomic_t g_interrupted = 0;

void note_interrupt(int) { g_interrupted = 1; }

}  // namespace

ForegroundResult run_foreground(const std::vector<std::string>& argv) {
    ForegroundResult result;
    if (argv.empty()) {
        result.error = EINVAL;
        return result;
    }
    // While the child owns the terminal, Ctrl-C must not end us before it; remember it instead.
    struct sigaction note{}, previous{};
    note.sa_handler = note_interrupt;
    sigemptyset(&note.sa_mask);
    g_interrupted = 0;
    ::sigaction(SIGINT, &note, &previous);

    SpawnAttr attr;
    std::fflush(nullptr);
    pid_t pid = -1;
    auto args = c_argv(argv);
    const int rc = ::posix_spawnp(&pid, args[0], nullptr, attr.get(), args.data(), environ);
    if (rc != 0) {
        result.error = rc;
    } else {
        result.started = true;
        result.exit_code = wait_for(pid);
    }
    result.interrupted = g_interrupted != 0;
    ::sigaction(SIGINT, &previous, nullptr);
    return result;
}

pid_t spawn_detached(const std::vector<std::string>& argv, const std::filesystem::path& log_file) {
    if (argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "empty command");
    const int log = ::open(log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (log < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + log_file.string());

    FileActions fa;
    posix_spawn_file_actions_adddup2(fa.get(), log, 1);
    posix_spawn_file_actions_adddup2(fa.get(), log, 2);
    SpawnAttr attr(POSIX_SPAWN_SETSID);
    std::fflush(nullptr);
    pid_t pid = -1;
    auto args = c_argv(argv);
    const int rc = ::posix_spawnp(&pid, args[0], fa.get(), attr.get(), args.data(), environ);
    ::close(log);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start " + argv[0]);
    return pid;
}

pid_t spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
    if (argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "empty command");
    FileActions fa;
    posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
    if (options.stdout_fd >= 0) posix_spawn_file_actions_adddup2(fa.get(), options.stdout_fd, 1);
    else posix_spawn_file_actions_addopen(fa.get(), 1, "/dev/null", O_WRONLY, 0);
    if (options.stderr_fd >= 0) posix_spawn_file_actions_adddup2(fa.get(), options.stderr_fd, 2);
    else posix_spawn_file_actions_addopen(fa.get(), 2, "/dev/null", O_WRONLY, 0);
    SpawnAttr attr(options.new_session ? POSIX_SPAWN_SETSID : 0);
    std::vector<char*> env_ptrs;
    if (options.env) env_ptrs = c_argv(*options.env);
    std::fflush(nullptr);
    pid_t pid = -1;
    auto args = c_argv(argv);
    const int rc = ::posix_spawnp(&pid, args[0], fa.get(), attr.get(), args.data(),
                                  options.env ? env_ptrs.data() : environ);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start " + argv[0]);
    return pid;
}

std::optional<int> poll_exit(pid_t pid) {
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (r == pid) return decode_status(status);
    return std::nullopt;
}

}  // namespace orvel::process
