// The RDP forward's pieces for every platform: ProxyCommand, ssh arguments, launch scripts,
// terminal command lines, the .rdp file, and how forwards are recognised in the process table.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/app/platform.h"
#include "core/rdp/rdp_manager.h"
#include "core/text/shell_quote.h"
#include "core/text/strings.h"
#include "test_env.h"

namespace {

using orvel::Platform;
using orvel::RDPManager;
using Args = std::vector<std::string>;

// Splits at each `eol` and drops it, so "a\r\nb\r\n" gives {"a", "b"} and empty text gives no
// lines. Text after the last `eol` is not returned; the check below reports it instead, because
// `start` then stops short of the end. When split on "\r\n", a lone "\n" stays inside its line and
// makes the caller's comparison fail.
std::vector<std::string> lines_of(const std::string& text, const std::string& eol) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find(eol, start)) != std::string::npos; start = end + eol.size()) {
        out.push_back(text.substr(start, end - start));
    }
    EXPECT_EQ(start, text.size()) << "every line ends with a line end";
    return out;
}

// ssh itself replaces %h and %p with the target host and port when it runs the ProxyCommand, so
// both marks must reach ssh unchanged through every layer of quoting tested below.
const std::string kNcat = "ncat --proxy-type socks5 --proxy 127.0.0.1:1080 %h %p";
const std::string kBsdNc = "nc -X 5 -x 127.0.0.1:1080 %h %p";

}  // namespace

TEST(RdpSshArgs, ForwardWithoutUserConfigurationAndFailingOnABusyPort) {
    // Options expected on Linux and macOS between the ProxyCommand and the platform's own null
    // device. The whole vectors are compared, so the order of the options counts as well as their
    // presence.
    const Args common{"-o", "ServerAliveInterval=60", "-o", "ServerAliveCountMax=3", "-o", "StrictHostKeyChecking=no"};
    const auto unix_args = RDPManager::ssh_args(Platform::Linux, kNcat, "trainee", "host.example", 13389, 3390);
    Args expected{"ssh", "-F", "/dev/null", "-o", "ProxyCommand=" + kNcat};
    expected.insert(expected.end(), common.begin(), common.end());
    // ExitOnForwardFailure makes ssh quit when local port 13389 is already taken; without it ssh
    // would stay connected with no forward. -N runs no remote command, and -f sends ssh to the
    // background once it has authenticated.
    expected.insert(expected.end(),
                    {"-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-o", "ExitOnForwardFailure=yes",
                     "-o", "AddressFamily=inet", "-L", "13389:localhost:3390", "-N", "-f", "trainee@host.example"});
    EXPECT_EQ(unix_args, expected);
    EXPECT_EQ(RDPManager::ssh_args(Platform::MacOS, kNcat, "trainee", "host.example", 13389, 3390), expected);

    // Fixed positions work because the options come in a fixed order: index 2 is the value after
    // -F, and index 12 is the value of the fifth -o. An option inserted earlier moves both.
    const auto windows = RDPManager::ssh_args(Platform::Windows, kNcat, "u", "h", 3389, 3389);
    EXPECT_EQ(windows[2], "NUL");
    EXPECT_EQ(windows[12], "UserKnownHostsFile=NUL");
    // Without -f ssh stays in the foreground, so on Windows the console window that runs the
    // script holds the tunnel for as long as it is open.
    EXPECT_EQ(std::count(windows.begin(), windows.end(), "-f"), 0);
    EXPECT_EQ(windows.back(), "u@h");
    EXPECT_EQ(windows[windows.size() - 2], "-N");
}

// Doubling the percent sign matters because a batch file expands single ones itself. A blank or an
// equals sign brings quotes around the whole argument, since cmd treats both as separators, and a
// quote inside is doubled. A percent sign alone adds no quotes, and an empty argument stays empty.
TEST(WindowsQuote, PercentDoubledAndBlanksOrEqualsQuoted) {
    struct Case {
        const char* arg;
        const char* expected;
    };
    const Case cases[] = {
        {"-F", "-F"},
        {"NUL", "NUL"},
        {"3389:localhost:3389", "3389:localhost:3389"},
        {"trainee@workstation.lab.example.net", "trainee@workstation.lab.example.net"},
        {"LogLevel=ERROR", "\"LogLevel=ERROR\""},
        {"a b", "\"a b\""},
        {"100%", "100%%"},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(orvel::windows_quote(c.arg), c.expected) << c.arg;
}

TEST(RdpLaunchScripts, WindowsConsoleScript) {
    const auto args = RDPManager::ssh_args(Platform::Windows, kNcat, "trainee", "ws.example", 3390, 3389);
    const std::string rule = "echo " + std::string(46, '=');
    // The script is compared line by line. In the ssh line %h has become %%h, which the batch
    // interpreter turns back into %h before ssh sees it. The closing `pause` keeps the window open
    // after ssh ends, so that its last messages can be read.
    const std::vector<std::string> expected{
        "@echo off",
        "title ORVEL SSH Tunnel - ws.example",
        rule,
        "echo ORVEL SSH Tunnel for RDP",
        rule,
        "echo.",
        "echo Target: ws.example",
        "echo Local port: 3390",
        "echo.",
        "echo Enter your password below when prompted.",
        "echo.",
        "echo NOTE: After entering password, this window will",
        "echo       appear frozen - this is NORMAL!",
        "echo       The tunnel is running. Keep this window open.",
        rule,
        "echo.",
        "ssh -F NUL -o \"ProxyCommand=ncat --proxy-type socks5 --proxy 127.0.0.1:1080 %%h %%p\" -o "
        "\"ServerAliveInterval=60\" -o \"ServerAliveCountMax=3\" -o \"StrictHostKeyChecking=no\" -o "
        "\"UserKnownHostsFile=NUL\" -o \"LogLevel=ERROR\" -o \"ExitOnForwardFailure=yes\" -o \"AddressFamily=inet\" "
        "-L 3390:localhost:3389 -N trainee@ws.example",
        "echo.",
        rule,
        "echo Tunnel disconnected.",
        rule,
        "pause"};
    EXPECT_EQ(lines_of(RDPManager::windows_launch_script("ws.example", 3390, args), "\r\n"), expected);
}

TEST(RdpLaunchScripts, MacosCommandScriptQuotesForTheShell) {
    const auto args = RDPManager::ssh_args(Platform::MacOS, kBsdNc, "trainee", "ws.example", 3389, 3389);
    const auto lines = lines_of(RDPManager::macos_launch_script(args), "\n");
    // Must be an ASSERT: the indexes up to 12 below would read past the vector if the script were
    // shorter.
    ASSERT_EQ(lines.size(), 13u);
    EXPECT_EQ(lines[0], "#!/bin/bash");
    EXPECT_EQ(lines[3], "");
    EXPECT_EQ(lines[4], orvel::shell_join(args));
    // The blanks in the ProxyCommand would split it into several arguments in bash, so it has to
    // appear as one single-quoted word.
    EXPECT_NE(lines[4].find("'ProxyCommand=nc -X 5 -x 127.0.0.1:1080 %h %p'"), std::string::npos) << lines[4];
    EXPECT_EQ(lines[9], "echo \"⚠️  Keep this window open (minimize OK)\"");
    EXPECT_EQ(lines[12], "read -p \"Press Enter when done with RDP to close tunnel...\"");
}

TEST(RdpLaunchScripts, TerminalsInOrderEachWithTheQuotedCommand) {
    // A target that a shell would otherwise run as a second command.
    const auto args = RDPManager::ssh_args(Platform::Linux, kNcat, "trainee", "h;touch x", 3389, 3389);
    const std::string cmd = orvel::shell_join(args);
    // Confirms first that the target really is quoted. The expectations below are built from the
    // same `cmd`, so they would agree with the result even if shell_join left the semicolon bare.
    ASSERT_NE(cmd.find("'trainee@h;touch x'"), std::string::npos) << cmd;
    const auto terminals = RDPManager::terminal_commands(args);
    ASSERT_EQ(terminals.size(), 3u);
    // The steps are chained with &&, so the success messages and the prompt appear only if ssh
    // returns zero. Since ssh goes to the background with -f, the `read` is what then keeps the
    // window open.
    EXPECT_EQ(
        terminals[0],
        (Args{"gnome-terminal", "--", "bash", "-c",
              cmd + " && echo \"\" && echo \"✓ SSH tunnel is running!\" && echo \"⚠️  Keep this window open "
                    "(minimize OK)\" && echo \"   Close this window to disconnect the tunnel\" && echo \"\" && "
                    "read -p \"Press Enter when done with RDP to close tunnel...\""}));
    EXPECT_EQ(terminals[1], (Args{"konsole", "-e", "bash", "-c",
                                  cmd + " && echo \"✓ SSH tunnel running - keep this window open\" && read -p "
                                        "\"Press Enter to close tunnel...\""}));
    // Here the whole bash call is one string, so `cmd` is quoted twice: shell_join protects each
    // ssh argument, and shell_quote then wraps the full command line for bash -c. The underscores
    // in the prompt spare it a further level of quotes.
    ASSERT_EQ(terminals[2].size(), 3u);
    EXPECT_EQ(terminals[2][0], "xfce4-terminal");
    EXPECT_EQ(terminals[2][2],
              "bash -c " + orvel::shell_quote(cmd + " && echo SSH tunnel running && read -p Press_Enter_to_close..."));
}

TEST(RdpFile, SeventeenLinesWithThePlatformsLineEnds) {
    const std::string unix_text = RDPManager::rdp_file_text(3390, "student", Platform::Linux);
    const auto lines = lines_of(unix_text, "\n");
    ASSERT_EQ(lines.size(), 17u);
    EXPECT_EQ(lines[0], "screen mode id:i:2");
    EXPECT_EQ(lines[8], "full address:s:localhost:3390");
    EXPECT_EQ(lines[16], "username:s:student");
    // Splitting the Windows text at "\r\n" must give the very lines of the Linux text, so the two
    // may differ in their line ends and in nothing else.
    EXPECT_EQ(lines_of(RDPManager::rdp_file_text(3390, "student", Platform::Windows), "\r\n"), lines);
}

TEST(RdpFile, CreatedUnderAFreshPrivateNameEachTime) {
    const orvel::test::TempDir tmp;
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    // Port and user are the same in both calls, so a name derived from them alone would collide,
    // and the second call would overwrite a file that may still be in use.
    const std::string a = RDPManager::create_rdp_file(3389, "trainee");
    const std::string b = RDPManager::create_rdp_file(3389, "trainee");
    ::unsetenv("TMPDIR");
    EXPECT_NE(a, b);
    for (const auto& path : {a, b}) {
        EXPECT_EQ(std::filesystem::path(path).parent_path(), tmp.path());
        EXPECT_TRUE(orvel::text::ends_with(path, ".rdp")) << path;
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        // The mask drops the file type bits from st_mode and leaves the permissions. 0600 lets
        // only the owner read or write the file, which names the user and the port.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(orvel::test::slurp(path), RDPManager::rdp_file_text(3389, "trainee", Platform::Linux));
    }
}

TEST(RdpTunnelMatch, LocalPortFromTheFirstForwardArgument) {
    struct Case {
        Args args;
        std::optional<int> expected;
    };
    // For "13389:localhost:3389" the remote part matches and the number before the first colon,
    // 13389, is the result. A malformed value does not end the search: after "nocolon" the next -L
    // yields 3391. The last case ends in a bare -L, where there is no following argument to read.
    const Case cases[] = {
        {{"ssh", "-N", "-L", "3389:localhost:3389", "u@h"}, 3389},
        {{"ssh", "-L", "13389:localhost:3389", "-N", "-f", "u@h"}, 13389},
        {{"ssh", "-L3389:localhost:3389", "u@h"}, std::nullopt},        // joined: not listed
        {{"ssh", "-L", "3390:localhost:3390", "u@h"}, std::nullopt},    // another remote port
        {{"ssh", "-L", "x:localhost:3389", "u@h"}, std::nullopt},       // not a number: dropped
        {{"ssh", "-L", "nocolon", "-L", "3391:localhost:3389"}, 3391},  // walk goes on
        {{"ssh", "-o", "X=-L", ":localhost:3389"}, std::nullopt},       // no "-L" argument of its own
        {{"ssh", "-N", "u@h", "-L"}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(orvel::rdp_tunnel_local_port(c.args), c.expected) << orvel::text::join(c.args, " ");
    }
}

// A plain substring search would take 13389:localhost:3389 for port 3389, because the longer
// number ends in the same digits, and would also accept the remote port 33890. Unlike
// rdp_tunnel_local_port, the matcher accepts the joined form -L3389:localhost:3389. The same text
// inside a ProxyCommand does not count.
TEST(RdpTunnelMatch, KillMatchesTheWholeForwardArgumentOnly) {
    struct Case {
        Args args;
        int port;
        bool expected;
    };
    const Case cases[] = {
        {{"ssh", "-L", "3389:localhost:3389", "u@h"}, 3389, true},
        {{"ssh", "-L", "13389:localhost:3389", "u@h"}, 3389, false},
        {{"ssh", "-L", "13389:localhost:3389", "u@h"}, 13389, true},
        {{"ssh", "-L", "3389:localhost:33890", "u@h"}, 3389, false},
        {{"ssh", "-L3389:localhost:3389", "u@h"}, 3389, true},
        {{"ssh", "-L", "3389:localhost:3390", "u@h"}, 3389, false},  // the remote end is always 3389
        {{"ssh", "-o", "ProxyCommand=x 3389:localhost:3389", "u@h"}, 3389, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(orvel::forwards_rdp_port(c.args, c.port), c.expected)
            << orvel::text::join(c.args, " ") << " port " << c.port;
    }
}
