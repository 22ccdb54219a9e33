#pragma once
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/app/cancel.h"

namespace orvel::process {

struct RunResult {
    bool started = false;    ///< false when the program could not be started at all
    bool timed_out = false;  ///< the time limit ran out and the child was killed
    bool cancelled = false;  ///< the cancellation check answered true and the child was killed
    int exit_code = -1;      ///< exit status, or 128 + signal number
    std::string output;      ///< standard output, with standard error interleaved as written unless kept apart
    std::string error;       ///< standard error, when RunOptions::separate_stderr
};

struct RunOptions {
    std::string input;                            ///< fed on standard input, which then ends; empty: /dev/null
    std::optional<std::vector<std::string>> env;  ///< "NAME=value" entries; none: ours
    bool separate_stderr = false;                 ///< standard error into RunResult::error, not into output
    CancelCheck cancelled;                        ///< asked at least every CANCEL_POLL; true kills the child
};

/// Runs `argv` (program looked up on PATH) with its output captured, killing it when `timeout`
/// runs out or the check cancels. Waits for the child's output to end and for the child itself.
/// Never throws for the child's sake.
RunResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout, const RunOptions& options = {});

struct ForegroundResult {
    bool started = false;
    int error = 0;             ///< errno of a failed start
    int exit_code = -1;        ///< exit status, or 128 + signal
    bool interrupted = false;  ///< we received SIGINT (Ctrl-C) while the child ran
};

/// Runs `argv` in the foreground with the terminal inherited and waits for it. Ctrl-C reaches
/// the child as usual; we only note that it came, since some programs exit with their own
/// status on it (sshuttle exits 1).
ForegroundResult run_foreground(const std::vector<std::string>& argv);

/// Starts `argv` detached from us (new session) with standard input inherited and standard
/// output and error appended to `log_file`. Returns the child's PID; throws std::system_error
/// when the log cannot be opened or the program cannot be started.
pid_t spawn_detached(const std::vector<std::string>& argv, const std::filesystem::path& log_file);

struct SpawnOptions {
    int stdout_fd = -1;                           ///< -1: /dev/null
    int stderr_fd = -1;                           ///< -1: /dev/null
    bool new_session = false;                     ///< detach from our terminal (setsid)
    std::optional<std::vector<std::string>> env;  ///< "NAME=value" entries; none: ours
    int stdin_fd = -1;                            ///< -1: /dev/null
};

/// Starts `argv` (program looked up on PATH) and does not wait for it. Throws std::system_error
/// (the spawn's errno, ENOENT for a missing program).
pid_t spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

/// The exit status of a child of ours that has ended (128 + signal for a signal), reaping it;
/// none while it runs.
std::optional<int> poll_exit(pid_t pid);

}  // namespace orvel::process
