/*
 * Runs the built programs as child processes and compares exit codes, standard output and standard
 * error with fixed texts. Behaviour that the real commands show is tested through orvel_run;
 * dispatch, escaped errors and interrupts mostly go through probe, whose program adds small
 * commands to the same parser. Most tests loop over a table of argument lists and print the
 * failing arguments, so a new case is usually one more row. Terminal behaviour needs its own
 * route, a pseudo-terminal, because the other runs capture output without one.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "test_env.h"

namespace {

using orvel::test::Captured;

const char* const kVersionLine = "ORVEL 5.1.2\n";

// The home directory is created on the first call and shared by the later calls in this test
// process, so whatever one run leaves there is seen by the next. Tests that need a fresh home make
// their own TempDir.
Captured orvel_run(const std::vector<std::string>& args) {
    static const orvel::test::TempDir home;
    return orvel::test::run_orvel(args, home.path());
}

// The first element is the full path of the probe program, and the caller's arguments follow in
// order. Unlike orvel_run, no home directory is passed.
Captured probe(const std::vector<std::string>& args) {
    std::vector<std::string> argv{(orvel::test::binary_dir() / "orvel_cli_probe").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return orvel::test::run_capture(argv);
}

/// The screen as written down, with the colour names spelled out as their escape sequences.
std::string expected_help_screen() {
    std::string text = orvel::test::slurp(orvel::test::source_dir() / "tests/cli/fixtures/help_screen.txt");
    const std::pair<const char*, const char*> colours[] = {
        {"{BLUE}", "\x1b[0;34m"},  {"{BOLD}", "\x1b[1m"},      {"{NC}", "\x1b[0m"},         {"{CYAN}", "\x1b[0;36m"},
        {"{GREEN}", "\x1b[0;32m"}, {"{YELLOW}", "\x1b[1;33m"}, {"{MAGENTA}", "\x1b[0;35m"},
    };
    for (const auto& [name, sequence] : colours) {
        // The search resumes at the position just replaced. That ends because no escape sequence
        // contains a placeholder name. For example {BOLD}, six characters, shrinks to the four
        // bytes of ESC[1m, and the next search starts on its first byte.
        for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at)) {
            text.replace(at, std::string(name).size(), sequence);
        }
    }
    return text;
}

/// Runs `argv` on a terminal (raw mode, so the bytes arrive as written); gives its output.
std::string run_on_terminal(const std::vector<std::string>& argv) {
    // In raw mode the terminal does no output processing, so a newline is not turned into carriage
    // return plus newline. Without this the comparison with the fixture would fail on the first
    // line end.
    termios raw{};
    cfmakeraw(&raw);
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, &raw, nullptr);
    if (pid == 0) {
        std::vector<char*> args;
        // execv wants pointers to non-const char but does not write through them. The strings stay
        // valid because the forked child has its own copy of `argv`. execv returns only when it
        // fails, and the child then leaves with 127, which the exit check below reports.
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd fd{master, POLLIN, 0};
        // Waiting at most one second at a time lets the loop look at the deadline again even when
        // the program prints nothing.
        if (::poll(&fd, 1, 1000) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::read(master, buf, sizeof buf);
        // Output is read until the terminal closes and only then is the child waited for. The
        // other order could hang, with the child blocked on a full terminal buffer.
        if (n <= 0) break;  // EIO once the program has ended and closed the terminal
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(master);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // WEXITSTATUS means something only after WIFEXITED holds, hence the order. A failure here is
    // recorded, but the output is still returned for the caller to compare.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << argv.back();
    return out;
}

TEST(HelpScreen, MatchesTheWrittenScreenByteForByte) {
    const std::string expected = expected_help_screen();
    // A fixture that came out empty or cut short stops the test here, before it could be taken for
    // the expected screen.
    ASSERT_GT(expected.size(), 1000u);
    // The top-level flag with a command still shows this screen, not the command's help.
    const std::vector<std::string> requests[] = {
        {}, {"-h"}, {"--help"}, {"-h", "connect"}, {"--help", "status", "--sku", "qx150"}, {"-h", "socks5", "status"},
    };
    for (const auto& args : requests) {
        const Captured r = orvel_run(args);
        EXPECT_EQ(r.exit_code, 0) << testing::PrintToString(args);
        EXPECT_EQ(r.out, expected) << testing::PrintToString(args);
        EXPECT_EQ(r.err, "");
    }
}

// The probe has commands that the screen does not mention, yet the same fixture is expected: the
// screen is a fixed text and not built from the registered commands. Here too a command's name or
// options after the top-level flag must not change it.
TEST(HelpScreen, TopLevelHelpWithACommandShowsTheScreenNotTheCommand) {
    const std::vector<std::string> requests[] = {
        {"-h", "echo"}, {"-h", "echo", "--port", "1"}, {"--help", "grp", "leaf"}};
    for (const auto& args : requests) {
        const Captured r = probe(args);
        EXPECT_EQ(r.exit_code, 0) << testing::PrintToString(args);
        EXPECT_EQ(r.out, expected_help_screen()) << testing::PrintToString(args);
    }
}

// The same bytes are expected as on a pipe, colours included, so the screen must not depend on
// whether output is a terminal.
TEST(HelpScreen, SameOnATerminal) {
    EXPECT_EQ(run_on_terminal({orvel::test::orvel_binary().string()}), expected_help_screen());
    EXPECT_EQ(run_on_terminal({orvel::test::orvel_binary().string(), "--help"}), expected_help_screen());
}

// The flag wins over an unknown command, an unknown option, the help flag and even the "--"
// separator, and it wins when it trails the words of a complete command. Standard error stays
// empty, so the bad words before it are not reported.
TEST(Version, AnswersWhereverItStands) {
    const std::vector<std::string> requests[] = {
        {"--version"},
        {"bogus", "--version"},
        {"--bogus", "--version"},
        {"-h", "--version"},
        {"--", "--version"},
        {"ssh", "workstation", "--version"},
        {"connect", "--sku", "qx150", "--version"},
    };
    for (const auto& args : requests) {
        const Captured r = orvel_run(args);
        EXPECT_EQ(r.exit_code, 0) << testing::PrintToString(args);
        EXPECT_EQ(r.out, kVersionLine) << testing::PrintToString(args);
        EXPECT_EQ(r.err, "");
    }
    // Had echo run, its line "port 7" would be in the output and the exact comparison would fail.
    const Captured r = probe({"echo", "--port", "7", "--version"});
    EXPECT_EQ(r.out, kVersionLine) << "the command must not run";
}

// The usage line has to belong to the deepest command that was recognised: a bad port after echo
// shows the usage of echo, while an unknown first word shows that of the program.
TEST(UsageErrors, ExitTwoWithTheUsageLineOnStandardError) {
    struct Case {
        std::vector<std::string> args;
        const char* usage;  // how the usage line begins
        const char* error;  // a word of the error
    };
    const Case cases[] = {
        {{"bogus"}, "Usage: orvel ", "bogus"},
        {{"--bogus"}, "Usage: orvel ", "--bogus"},
        {{"-h", "bogus"}, "Usage: orvel ", "bogus"},
        {{"echo", "--port", "abc"}, "Usage: orvel echo ", "abc"},
        {{"echo", "--port"}, "Usage: orvel echo ", "--port"},
        {{"echo", "stray"}, "Usage: orvel echo ", "stray"},
        {{"echo", "echo"}, "Usage: orvel echo ", "echo"},  // one command per run
        {{"grp", "nope"}, "Usage: orvel grp ", "nope"},
    };
    for (const auto& c : cases) {
        const Captured r = probe(c.args);
        EXPECT_EQ(r.exit_code, 2) << testing::PrintToString(c.args);
        EXPECT_EQ(r.out, "") << testing::PrintToString(c.args);
        // With start position 0, rfind can match only at the very beginning, so this is a test for
        // a prefix.
        EXPECT_EQ(r.err.rfind(c.usage, 0), 0u) << r.err;
        // The search starts at the first newline, so the word must stand after the usage line.
        // Otherwise "echo echo" would pass on the "echo" of "Usage: orvel echo ". If there is no
        // newline at all, the search starts at npos, finds nothing and the check fails.
        EXPECT_NE(r.err.find(c.error, r.err.find('\n')), std::string::npos) << r.err;
    }
    // The same rules against the real commands, including an option given to a command that does
    // not take it. A second command name, as in "status list", counts as a stray argument.
    const Case real[] = {
        {{"bogus"}, "Usage: orvel ", "bogus"},
        {{"connect", "--port", "abc"}, "Usage: orvel connect ", "abc"},
        {{"connect", "--bogus"}, "Usage: orvel connect ", "--bogus"},
        {{"status", "list"}, "Usage: orvel status ", "list"},
        {{"socks5", "connect", "--sku", "x"}, "Usage: orvel socks5 connect ", "--sku"},
    };
    for (const auto& c : real) {
        const Captured r = orvel_run(c.args);
        EXPECT_EQ(r.exit_code, 2) << testing::PrintToString(c.args);
        EXPECT_EQ(r.err.rfind(c.usage, 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.error, r.err.find('\n')), std::string::npos) << r.err;
    }
}

// Asking for help exits with 0, while a call that lacks a command prints the same kind of help on
// standard output but exits with 1.
TEST(GeneratedHelp, CommandsAndGroups) {
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        const char* usage;
    };
    const Case cases[] = {
        {{"echo", "-h"}, 0, "Usage: orvel echo "},
        {{"echo", "--help"}, 0, "Usage: orvel echo "},
        {{"grp", "leaf", "--help"}, 0, "Usage: orvel grp leaf "},
        {{"grp", "-h"}, 0, "Usage: orvel grp "},
        {{"grp"}, 1, "Usage: orvel grp "},  // a group needs one of its commands
        {{"--"}, 1, "Usage: orvel "},       // no command at all
    };
    for (const auto& c : cases) {
        const Captured r = probe(c.args);
        EXPECT_EQ(r.exit_code, c.exit_code) << testing::PrintToString(c.args);
        EXPECT_NE(r.out.find(c.usage), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("\x1b["), std::string::npos) << "not the coloured screen";
        // Both sides are truth values that must agree. For {"--"} the right side is false, so
        // "Documentation:" has to be present; for the other cases it is true, so the text has to
        // be absent.
        EXPECT_EQ(r.out.find("Documentation:") == std::string::npos, c.args != std::vector<std::string>{"--"})
            << "the epilog belongs to the top level only\n"
            << r.out;
    }
}

TEST(GeneratedHelp, RealCommandsAndTheSocks5Group) {
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        const char* text;
    };
    const Case cases[] = {
        {{"connect", "--help"}, 0, "Usage: orvel connect "},
        {{"connect", "-h"}, 0, "Server URL (prompted if not provided)"},
        {{"socks5", "connect", "-h"}, 0, "Usage: orvel socks5 connect "},
        {{"socks5"}, 1, "Usage: orvel socks5 "},
    };
    for (const auto& c : cases) {
        const Captured r = orvel_run(c.args);
        EXPECT_EQ(r.exit_code, c.exit_code) << testing::PrintToString(c.args);
        EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
    }
}

TEST(GeneratedHelp, EveryCommandOfTheScreenIsThere) {
    // Commands whose handlers are still being written; remove a name once its command lands.
    const std::set<std::string> not_built_yet = {};
    const std::vector<std::string> commands[] = {
        {"connect"},
        {"disconnect"},
        {"status"},
        {"list"},
        {"rename"},
        {"refresh"},
        {"cleanup"},
        {"reset"},
        {"test"},
        {"check-update"},
        {"self-check"},
        {"ssh"},
        {"rdp"},
        {"rdp-disconnect"},
        {"sshuttle"},
        {"sftp", "ls"},
        {"sftp", "get"},
        {"sftp", "put"},
        {"openvpn", "download"},
        {"openvpn", "connect"},
        {"openvpn", "disconnect"},
        {"openvpn", "status"},
        {"openvpn", "test"},
        {"openvpn", "info"},
        {"openvpn", "dns", "start"},
        {"openvpn", "dns", "stop"},
        {"openvpn", "dns", "install"},
        {"vpn", "status"},
        {"socks5", "connect"},
        {"socks5", "status"},
        {"socks5", "disconnect"},
    };
    for (const auto& words : commands) {
        if (not_built_yet.count(words.front())) continue;
        std::vector<std::string> args = words;
        args.push_back("--help");
        const Captured r = orvel_run(args);
        std::string usage = "Usage: orvel";
        // Help reached through the alias is shown under the full name: "vpn status" must print
        // "Usage: orvel openvpn status".
        for (const auto& word : words) usage += " " + (word == "vpn" ? std::string("openvpn") : word);  // the alias
        EXPECT_EQ(r.exit_code, 0) << usage << "\n" << r.err;
        EXPECT_NE(r.out.find(usage), std::string::npos) << r.out;
    }
}

// A described command has two texts with separate places. The long one replaces the short one in
// the command's own help, and the short one alone appears in the list of commands.
TEST(GeneratedHelp, DescribedCommandShowsItsOwnTextsOnlyInItsHelp) {
    const Captured own = probe({"described", "-h"});
    EXPECT_EQ(own.exit_code, 0);
    EXPECT_EQ(own.out.rfind("Stops every tunnel it knows.\n", 0), 0u) << own.out;
    EXPECT_NE(own.out.find("Example: orvel described"), std::string::npos) << own.out;
    EXPECT_EQ(own.out.find("Short help"), std::string::npos) << own.out;
    // A lone "--" is how these tests reach the generated top-level help, since an empty command
    // line shows the coloured screen instead.
    const Captured list = probe({"--"});
    EXPECT_NE(list.out.find("Short help"), std::string::npos) << list.out;
    EXPECT_EQ(list.out.find("Stops every tunnel"), std::string::npos) << list.out;
}

TEST(GeneratedHelp, TopLevelShowsDescriptionAndDocumentation) {
    const Captured r = orvel_run({"--"});
    EXPECT_EQ(r.exit_code, 1);
    for (const char* part : {"Usage: orvel", "workstation-<SKU>", "~/.orvel/config", "1080 to 1099",
                             "https://docs.example.org/orvel", "lab?token=..."}) {
        EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n" << r.out;
    }
}

// Covers the default value, both ways to write an option value, and a command inside a group. The
// output is compared whole, so extra lines from the program would fail the test.
TEST(Dispatch, RunsTheNamedCommandWithItsOptions) {
    struct Case {
        std::vector<std::string> args;
        const char* out;
    };
    const Case cases[] = {
        {{"echo"}, "port 1080\n"},
        {{"echo", "--port", "1085"}, "port 1085\n"},
        {{"echo", "--port=1086"}, "port 1086\n"},
        {{"grp", "leaf"}, "leaf ran\n"},
    };
    for (const auto& c : cases) {
        const Captured r = probe(c.args);
        EXPECT_EQ(r.exit_code, 0) << testing::PrintToString(c.args);
        EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.args);
    }
}

// 130 is the shell convention of 128 plus the signal number, with SIGINT being 2. The blank line
// in the expected output is the newline that the warning puts before itself.
TEST(Guard, InterruptEndsWith130AndTheWarning) {
    const Captured r = probe({"interrupt"});
    EXPECT_EQ(r.exit_code, 130);
    // The line printed before the interrupt is not lost on a pipe.
    EXPECT_EQ(r.out, "working\n\n\x1b[1;33m[WARN]\x1b[0m Operation cancelled by user\n");
}

// The leading newline ends the line on which the prompt is still standing.
const char* const kCancelled = "\n\x1b[1;33m[WARN]\x1b[0m Operation cancelled by user\n";

// The interrupt is sent only once the output ends with the prompt, so it arrives when the program
// has reached its wait for input and not during start-up. The probe shows the bare mechanism, and
// connect shows that a real prompt behaves alike.
TEST(Guard, CtrlCAtAPromptEndsWith130AndTheWarning) {
    const orvel::test::TempDir home;
    const Captured probed = orvel::test::interrupt_when_output_ends_with(
        {(orvel::test::binary_dir() / "orvel_cli_probe").string(), "prompt"}, "Server URL: ", home.path());
    EXPECT_EQ(probed.exit_code, 130);
    EXPECT_EQ(probed.out, std::string("Server URL: ") + kCancelled);

    const Captured real = orvel::test::interrupt_when_output_ends_with(
        {orvel::test::orvel_binary().string(), "connect"}, "Server URL: ", home.path());
    EXPECT_EQ(real.exit_code, 130);
    // connect may print other lines before it asks, so the comparison starts at the prompt.
    EXPECT_EQ(real.out.substr(real.out.find("Server URL: ")), std::string("Server URL: ") + kCancelled) << real.out;
}

// The message for the user goes to standard output, and the trace with the exception type goes to
// standard error.
TEST(Guard, EndOfInputAtAPromptIsAnUnexpectedError) {
    const Captured r = orvel_run({"connect"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("\x1b[0;31m[ERROR]\x1b[0m Unexpected error: end of input while reading the server URL\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find("std::runtime_error: end of input"), std::string::npos) << r.err;
}

// The user sees the outermost message only. The trace names the type as well and, for a nested
// error, adds an indented "caused by" line. A thrown int carries no message, so its type name
// takes that place.
TEST(Guard, EscapedErrorsEndWithOneAndATrace) {
    struct Case {
        const char* command;
        const char* out;
        std::vector<const char*> trace;
    };
    const Case cases[] = {
        {"fail", "\x1b[0;31m[ERROR]\x1b[0m Unexpected error: disk on fire\n", {"std::runtime_error: disk on fire"}},
        {"fail-nested",
         "\x1b[0;31m[ERROR]\x1b[0m Unexpected error: cannot record classroom\n",
         {"std::runtime_error: cannot record classroom\n",
          "  caused by std::system_error: open registry: Permission denied\n"}},
        {"fail-odd", "\x1b[0;31m[ERROR]\x1b[0m Unexpected error: int\n", {"int"}},
    };
    for (const auto& c : cases) {
        const Captured r = probe({c.command});
        EXPECT_EQ(r.exit_code, 1) << c.command;
        EXPECT_EQ(r.out, c.out) << c.command;
        // Each trace line is looked for on its own, so their order and any text between them are
        // not checked.
        for (const char* line : c.trace) EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
    }
}

// The exit code is again 128 + 2 = 130, the same as for a guarded command, so the code alone
// cannot tell the two apart. The missing warning is what shows that the guard did not step in.
TEST(Guard, UnguardedCommandsAreLeftToTheSystem) {
    const Captured r = probe({"interrupt-unguarded"});
    EXPECT_EQ(r.exit_code, 128 + SIGINT);  // killed by the signal itself
    EXPECT_EQ(r.out.find("Operation cancelled"), std::string::npos) << r.out;
}

}  // namespace
