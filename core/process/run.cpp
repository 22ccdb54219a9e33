/*
 * Starts programs with posix_spawnp and turns the way they end into plain exit codes. A captured
 * run opens its pipes, spawns, closes its copies of the child's ends, moves data under one
 * deadline and cancellation check, then waits for the exit or kills the child. A foreground run
 * blocks in waitpid while a signal handler records Ctrl-C in a global flag. The detached and
 * general starts return a PID at once, which the caller can hand to poll_exit; that call reaps the
 * child, so a status can be had just once.
 */
#include "core/process/run.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <system_error>
#include <thread>

extern char** environ;

namespace orvel::process {
namespace {

// The pointers borrow the strings of `argv`, so that vector must stay alive and unchanged until
// the spawn has returned. The closing null marks the end of the list; environment entries go
// through here too.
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
        // A signal that is ignored stays ignored across exec, so each of these is put back by
        // name; a child could otherwise inherit, say, an ignored SIGPIPE.
        for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGPIPE, SIGCHLD, SIGHUP}) sigaddset(&defaults, sig);
        posix_spawnattr_setsigdefault(&attr_, &defaults);
        sigset_t empty;
        sigemptyset(&empty);
        posix_spawnattr_setsigmask(&attr_, &empty);
        posix_spawnattr_setflags(&attr_,
                                 static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | extra_flags));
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

// Exit status 3 gives 3; a child ended by SIGKILL (9) gives 128 + 9 = 137. A status that is
// neither gives -1.
int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

int wait_for(pid_t pid) {
    int status = 0;
    // EINTR only means that a signal handler ran, as note_interrupt does on Ctrl-C, so the wait
    // goes on. Other failures, such as no such child, give -1.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return decode_status(status);
}

}  // namespace

namespace {

/// Our end of one of the child's pipes, closed when it goes.
class Fd final {
public:
    Fd() = default;
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    bool open() const { return fd_ >= 0; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

struct Pipe {
    Fd read;
    Fd write;
};

bool open_pipe(Pipe& pipe) {
    int fds[2];
    // Close-on-exec keeps both ends out of children; only the copies that dup2 makes at 0, 1 and 2
    // survive the exec. A stray write end in a child would hold back the end of file that readers
    // wait for.
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    pipe.read.reset(fds[0]);
    pipe.write.reset(fds[1]);
    return true;
}

/// write(2) where a reader that has gone gives EPIPE instead of a SIGPIPE that would end a program
/// keeping the default action. Only this thread's signal mask changes, and only for the call.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
    sigset_t pipe_signal, previous, pending;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE);
    const ssize_t n = ::write(fd, data, size);
    const int saved = errno;
    // The failed write left a SIGPIPE pending on this thread; it has to be taken out before the
    // old mask returns, or it would be delivered then. The zero timeout makes sigtimedwait a check
    // that does not block.
    if (n < 0 && saved == EPIPE && !was_pending) {
        const timespec now{};
        while (::sigtimedwait(&pipe_signal, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = saved;
    return n;
}

/// The limits of one run: its time limit and its cancellation check.
class Limits final {
public:
    Limits(std::chrono::milliseconds timeout, const CancelCheck& cancelled)
        : end_(std::chrono::steady_clock::now() + timeout), cancelled_(cancelled) {}

    /// How long the next wait may last, in milliseconds; none once the time is up or the check
    /// cancels, which is noted in `result`.
    std::optional<int> next_wait(RunResult& result) const {
        if (is_cancelled(cancelled_)) {
            result.cancelled = true;
            return std::nullopt;
        }
        // Rounded up, so 0.3 ms left becomes a wait of 1 ms; rounding down would give 0 and end
        // the run early.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            return std::nullopt;
        }
        if (cancelled_) left = std::min(left, CANCEL_POLL);
        // poll takes an int: a limit of 30 days is 2,592,000,000 ms, above INT_MAX, and is waited
        // for in several slices.
        return static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), INT_MAX));
    }

private:
    std::chrono::steady_clock::time_point end_;
    const CancelCheck& cancelled_;
};

/// Feeds `input` to the child and collects what it writes until its output ends or a limit is
/// reached.
void exchange(Pipe& in, Pipe& out, Pipe& err, const std::string& input, const Limits& limits, RunResult& result) {
    // With a blocking descriptor, a large input could stall us in write while the child stalls on
    // its full output pipe, and neither would move again.
    if (in.write.open()) ::fcntl(in.write.get(), F_SETFL, O_NONBLOCK);
    std::size_t fed = 0;
    char buf[8192];
    while (out.read.open() || err.read.open()) {
        const auto wait = limits.next_wait(result);
        if (!wait) return;
        pollfd fds[3];
        Fd* ends[3];
        std::string* sinks[3];
        nfds_t n = 0;
        for (auto [end, sink] : {std::pair{&out.read, &result.output}, std::pair{&err.read, &result.error}}) {
            if (!end->open()) continue;
            fds[n] = {end->get(), POLLIN, 0};
            ends[n] = end;
            sinks[n++] = sink;
        }
        if (in.write.open()) {
            fds[n] = {in.write.get(), POLLOUT, 0};
            ends[n] = &in.write;
            // No sink marks the input pipe in the loop below.
            sinks[n++] = nullptr;
        }
        if (::poll(fds, n, *wait) <= 0) continue;  // a signal or the slice is over: look at the limits again
        for (nfds_t i = 0; i < n; ++i) {
            // A hangup or error shows up in revents too, so the read or write below runs and meets
            // the end or the failure itself.
            if (fds[i].revents == 0) continue;
            if (!sinks[i]) {
                const ssize_t w = write_without_sigpipe(fds[i].fd, input.data() + fed, input.size() - fed);
                if (w > 0) fed += static_cast<std::size_t>(w);
                // If write takes 65,536 of 100,000 bytes, `fed` keeps the place and 34,464 go
                // later. Closing once all is fed gives the child its end of input; a reader that
                // has gone (EPIPE) also closes the pipe, and the run goes on for the output.
                if (fed == input.size() || (w < 0 && errno != EAGAIN && errno != EINTR)) ends[i]->reset();
                continue;
            }
            const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got > 0)
                sinks[i]->append(buf, static_cast<std::size_t>(got));
            else if (got == 0 || errno != EINTR)
                ends[i]->reset();  // every writer closed: the child (and its heirs) are done with it
        }
    }
}

/// The child's exit status once it ends; none when a limit is reached first.
std::optional<int> wait_within(pid_t pid, const Limits& limits, RunResult& result) {
    // Its output has ended, so it normally exits at once: look again soon, then less often.
    for (std::chrono::milliseconds pause{1};; pause = std::min(pause * 2, CANCEL_POLL)) {
        if (const auto status = poll_exit(pid)) return status;
        const auto wait = limits.next_wait(result);
        if (!wait) return std::nullopt;
        std::this_thread::sleep_for(std::min(pause, std::chrono::milliseconds(*wait)));
    }
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout, const RunOptions& options) {
    RunResult result;
    if (argv.empty()) return result;
    Pipe in, out, err;
    if (!open_pipe(out) || (options.separate_stderr && !open_pipe(err)) || (!options.input.empty() && !open_pipe(in)))
        return result;

    FileActions fa;
    if (in.read.open())
        posix_spawn_file_actions_adddup2(fa.get(), in.read.get(), 0);
    else
        posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(fa.get(), out.write.get(), 1);
    // Without a pipe of its own, standard error shares the output pipe, which keeps both streams
    // in the order written.
    posix_spawn_file_actions_adddup2(fa.get(), (err.write.open() ? err.write : out.write).get(), 2);
    SpawnAttr attr;
    std::vector<char*> env_ptrs;
    if (options.env) env_ptrs = c_argv(*options.env);
    std::fflush(nullptr);
    pid_t pid = -1;
    auto args = c_argv(argv);
    const int rc =
        ::posix_spawnp(&pid, args[0], fa.get(), attr.get(), args.data(), options.env ? env_ptrs.data() : environ);
    // Our copies must go: while we hold a write end, the output would never come to its end, and
    // exchange would run until a limit.
    in.read.reset();
    out.write.reset();
    err.write.reset();
    if (rc != 0) return result;
    result.started = true;

    const Limits limits(timeout, options.cancelled);
    exchange(in, out, err, options.input, limits, result);
    // A child that closed its output may still be reading; closing our end lets it see the end of
    // input and exit.
    in.write.reset();
    out.read.reset();
    err.read.reset();
    if (!result.timed_out && !result.cancelled) {
        if (const auto status = wait_within(pid, limits, result)) {
            result.exit_code = *status;
            return result;
        }
    }
    ::kill(pid, SIGKILL);
    // Not having been reaped before, the PID still meant our child when it was killed. This wait
    // collects it, with 137 as the usual code (128 + SIGKILL's 9).
    result.exit_code = wait_for(pid);
    return result;
}

namespace {

// Of a type that a signal handler may set; run_foreground clears it before the handler goes in and
// reads it before the old one comes back.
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
    struct sigaction note {
    }, previous{};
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
    // A session of its own keeps the child away from our terminal's Ctrl-C and hangup.
    SpawnAttr attr(POSIX_SPAWN_SETSID);
    std::fflush(nullptr);
    pid_t pid = -1;
    auto args = c_argv(argv);
    const int rc = ::posix_spawnp(&pid, args[0], fa.get(), attr.get(), args.data(), environ);
    ::close(log);
    // posix_spawnp returns the error number rather than relying on errno, so closing the log first
    // loses nothing.
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start " + argv[0]);
    return pid;
}

pid_t spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
    if (argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "empty command");
    FileActions fa;
    if (options.stdin_fd >= 0)
        posix_spawn_file_actions_adddup2(fa.get(), options.stdin_fd, 0);
    else
        posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
    if (options.stdout_fd >= 0)
        posix_spawn_file_actions_adddup2(fa.get(), options.stdout_fd, 1);
    else
        posix_spawn_file_actions_addopen(fa.get(), 1, "/dev/null", O_WRONLY, 0);
    if (options.stderr_fd >= 0)
        posix_spawn_file_actions_adddup2(fa.get(), options.stderr_fd, 2);
    else
        posix_spawn_file_actions_addopen(fa.get(), 2, "/dev/null", O_WRONLY, 0);
    SpawnAttr attr(options.new_session ? POSIX_SPAWN_SETSID : 0);
    std::vector<char*> env_ptrs;
    if (options.env) env_ptrs = c_argv(*options.env);
    std::fflush(nullptr);
    pid_t pid = -1;
    auto args = c_argv(argv);
    const int rc =
        ::posix_spawnp(&pid, args[0], fa.get(), attr.get(), args.data(), options.env ? env_ptrs.data() : environ);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start " + argv[0]);
    return pid;
}

std::optional<int> poll_exit(pid_t pid) {
    int status = 0;
    pid_t r;
    // WNOHANG makes waitpid return 0 while the child runs, which ends the loop and gives none, as
    // does a failure other than EINTR.
    while ((r = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (r == pid) return decode_status(status);
    return std::nullopt;
}

}  // namespace orvel::process
