/*
 * Starts real programs such as sh, cat and sleep and checks how the process helpers report their
 * output, exit status and early endings. The run calls block and hand back a result, while the
 * spawn calls return a pid that the test itself must reap, by waitpid or by polling. The table
 * test turns its rows into RunOptions, so a new option is covered by a new field and row. Elapsed
 * time matters: the short sleeps inside the children keep them alive until the parent has looked.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <system_error>
#include <thread>

#include "core/process/run.h"
#include "test_env.h"

using namespace std::chrono_literals;

TEST(Run, CapturesOutputAndExitCode) {
    const auto r = orvel::process::run({"sh", "-c", "echo out; echo err >&2; exit 3"}, 5s);
    EXPECT_TRUE(r.started);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_NE(r.output.find("out\n"), std::string::npos);
    EXPECT_NE(r.output.find("err\n"), std::string::npos);
}

TEST(Run, KillsOnTimeLimitAndReportsMissingPrograms) {
    const auto slow = orvel::process::run({"sleep", "30"}, 200ms);
    EXPECT_TRUE(slow.timed_out);
    // A child ended by a signal is reported as the shell does it, 128 plus the signal number;
    // SIGKILL is 9, so 137.
    EXPECT_EQ(slow.exit_code, 128 + 9);
    EXPECT_FALSE(orvel::process::run({"/nonexistent/program"}, 1s).started);
}

TEST(Run, OptionsFeedInputSetTheEnvironmentSplitErrorsAndStop) {
    const std::string bulk(1 << 20, 'x');  // far past a pipe's buffer: feeding and reading must interleave
    const std::vector<std::string> ours;
    struct Case {
        const char* what;
        std::vector<std::string> argv;
        // The program true exits without reading its 1 MiB. Writing to a pipe that has lost its
        // reader raises SIGPIPE or fails with EPIPE, and the run must still report exit code 0.
        std::string input;
        std::vector<std::string> env;  ///< empty: ours
        bool separate_stderr;
        int cancel_on_look;  ///< the check answers true on this look; 0: no check
        // The cancel rows allow 60 s for a 30 s sleeper, so the time limit cannot be what ended
        // the child.
        std::chrono::milliseconds timeout;
        int exit_code;
        std::string output;
        std::string error;
        // A time limit and a cancel both give 137 as the exit code; these two flags tell them
        // apart.
        bool timed_out;
        bool cancelled;
    };
    // clang-format off
    const Case cases[] = {
        {"input fed", {"cat"}, "one\ntwo\n", ours, false, 0, 5s, 0, "one\ntwo\n", "", false, false},
        {"bulk input fed", {"cat"}, bulk, ours, false, 0, 20s, 0, bulk, "", false, false},
        {"input not read", {"true"}, bulk, ours, false, 0, 5s, 0, "", "", false, false},
        {"environment given", {"sh", "-c", "echo $ONLY ${HOME-no-home}"}, "", {"ONLY=this"}, false, 0, 5s, 0,
         "this no-home\n", "", false, false},
        {"errors apart", {"sh", "-c", "echo out; echo err >&2"}, "", ours, true, 0, 5s, 0, "out\n", "err\n", false, false},
        {"cancel ends a sleeper", {"sleep", "30"}, "", ours, false, 3, 60s, 128 + 9, "", "", false, true},
        {"cancel ends a child whose output ended", {"sh", "-c", "exec >&- 2>&-; sleep 30"}, "", ours, false, 3, 60s,
         128 + 9, "", "", false, true},
        {"time limit", {"sleep", "30"}, "", ours, false, 0, 200ms, 128 + 9, "", "", true, false},
    };
    // clang-format on
    for (const auto& c : cases) {
        orvel::process::RunOptions options;
        options.input = c.input;
        // An empty list leaves the option unset, so the child inherits our environment; the table
        // cannot ask for an environment with no variables.
        if (!c.env.empty()) options.env = c.env;
        options.separate_stderr = c.separate_stderr;
        int looks = 0;
        // With 3 the check answers false, false, true, so run has to keep asking while the child
        // stays silent. The lambda refers to looks and c, which both outlive the call.
        if (c.cancel_on_look) options.cancelled = [&] { return ++looks >= c.cancel_on_look; };
        const auto r = orvel::process::run(c.argv, c.timeout, options);
        EXPECT_TRUE(r.started) << c.what;
        EXPECT_EQ(r.exit_code, c.exit_code) << c.what;
        // Compared inside EXPECT_TRUE so that a mismatch prints 80 characters and not a megabyte.
        EXPECT_TRUE(r.output == c.output) << c.what << ": " << r.output.substr(0, 80);
        EXPECT_EQ(r.error, c.error) << c.what;
        EXPECT_EQ(r.timed_out, c.timed_out) << c.what;
        EXPECT_EQ(r.cancelled, c.cancelled) << c.what;
    }
}

TEST(Run, DetachedChildAppendsToLogInItsOwnSession) {
    orvel::test::TempDir dir;
    const auto log = dir / "log";
    orvel::test::write_text(log, "first\n");
    const pid_t pid = orvel::process::spawn_detached({"sh", "-c", "echo $(ps -o sid= -p $$) >&2; echo out"}, log);
    int status = 0;
    // Its own session does not stop the child from being ours to reap, and waiting ensures that
    // the log is complete before it is read.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const std::string text = orvel::test::slurp(log);
    ASSERT_EQ(text.rfind("first\n", 0), 0u) << text;
    // The text before the session id is 6 characters long, and stoi stops at the line end.
    EXPECT_EQ(std::stoi(text.substr(6)), pid) << text;  // session leader of a new session
    EXPECT_NE(text.find("out\n"), std::string::npos);
}

TEST(Run, ForegroundNotesAnInterruptAndKeepsTheChildsStatus) {
    // The child interrupts us and exits 1, as sshuttle does on Ctrl-C.
    const auto r = orvel::process::run_foreground({"sh", "-c", "kill -INT $PPID; sleep 0.2; exit 1"});
    EXPECT_TRUE(r.started);
    // Without handling in run_foreground, SIGINT would end this test process.
    EXPECT_TRUE(r.interrupted);
    EXPECT_EQ(r.exit_code, 1);

    const auto plain = orvel::process::run_foreground({"sh", "-c", "exit 7"});
    EXPECT_FALSE(plain.interrupted);
    EXPECT_EQ(plain.exit_code, 7);

    const auto missing = orvel::process::run_foreground({"/nonexistent/program"});
    EXPECT_FALSE(missing.started);
    EXPECT_NE(missing.error, 0);
}

TEST(Run, SpawnGivesStandardErrorAnEnvironmentAndAnExitToPollFor) {
    orvel::test::TempDir dir;
    const auto err_path = dir / "err";
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(err, 0);
    orvel::process::SpawnOptions options;
    options.stderr_fd = err;
    // This list replaces the inherited environment, so PATH is included for the shell to find env,
    // ps and sleep.
    options.env = std::vector<std::string>{"ONLY=this", "PATH=/usr/bin:/bin"};
    const pid_t pid =
        orvel::process::spawn({"sh", "-c", "env >&2; echo sid $(ps -o sid= -p $$) >&2; sleep 0.3; exit 4"}, options);
    ::close(err);
    // The child still sleeps for 0.3 s here, so the poll must come back empty without waiting.
    EXPECT_FALSE(orvel::process::poll_exit(pid));
    std::optional<int> status;
    // Polls for about 5 s at most. The assignment in the condition keeps the status that ends the
    // loop, and even an exit code of 0 would end it, since the optional then holds a value.
    for (int i = 0; i < 500 && !(status = orvel::process::poll_exit(pid)); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(status, 4);
    const std::string text = orvel::test::slurp(err_path);
    EXPECT_NE(text.find("ONLY=this\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("HOME="), std::string::npos) << text;
    // Same session as ours: a password prompt on the terminal still reaches the user.
    EXPECT_NE(text.find("sid " + std::to_string(::getsid(0))), std::string::npos) << text;

    try {
        // A failed start is thrown here, whereas run and run_foreground report it through started.
        orvel::process::spawn({"/nonexistent/program"});
        ADD_FAILURE() << "no error for a missing program";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    }
}
