// The OpenVPN manager's command texts per platform and the parsing of interface listings.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/fs/atomic_file.h"
#include "core/openvpn/openvpn_manager.h"
#include "test_env.h"

namespace orvel {
namespace {

// Pins the exact commands, scripts and messages used to start, watch and stop openvpn, so a change
// in quoting or step order shows as a text difference. The tests move from finding the program
// through the start line and elevation to reading interface listings and explaining failures. No
// command is run: process results and listings are literals, and only the log and askpass tests
// touch files, inside temporary directories. Many functions take the platform as an argument,
// which lets the rules of all three be checked on one system.
TEST(OpenVPNCommands, ProgramCandidatesPerPlatform) {
    EXPECT_EQ(openvpn_candidates(Platform::Linux),
              (std::vector<std::string>{"/usr/sbin/openvpn", "/usr/bin/openvpn", "openvpn"}));
    EXPECT_EQ(openvpn_candidates(Platform::MacOS).front(), "/opt/homebrew/opt/openvpn/sbin/openvpn");
    // The bare name comes last; unlike the full paths before it, it leaves the search to PATH.
    EXPECT_EQ(openvpn_candidates(Platform::MacOS).back(), "openvpn");
    EXPECT_EQ(openvpn_candidates(Platform::Windows).front(), "C:\\Program Files\\OpenVPN\\bin\\openvpn.exe");
    EXPECT_EQ(openvpn_candidates(Platform::Windows).back(), "openvpn.exe");
}

TEST(OpenVPNCommands, LinuxStartLine) {
    // Old files are removed and then created again under set -C, which makes > refuse a file that
    // already exists. If something reappears at either path in between, the && chain stops before
    // openvpn starts. The parentheses keep the option inside a subshell.
    const std::string files =
        "rm -f /tmp/orvel-openvpn.log /tmp/orvel-openvpn.pid && (set -C; : > /tmp/orvel-openvpn.log && : > "
        "/tmp/orvel-openvpn.pid) && ";
    // The status is saved at once because sleep and chmod would replace $?. It is also what a
    // broken chain reports, since the semicolon lets this part run either way. The chmod calls
    // make the files readable to users other than their owner, and their own failure does not
    // alter the result.
    const std::string tail =
        " --script-security 1 --log /tmp/orvel-openvpn.log --writepid /tmp/orvel-openvpn.pid --daemon orvel-vpn; "
        "status=$?; sleep 1; chmod 644 /tmp/orvel-openvpn.log 2>/dev/null; chmod 644 /tmp/orvel-openvpn.pid "
        "2>/dev/null; exit $status";
    struct Case {
        std::string program, config;
        std::optional<std::string> unpack;
        std::string library_path, expected_middle;
    };
    // Words are quoted only when they need it. In "lab's vpn.ovpn" the single quote closes the
    // quoted part, appears inside double quotes and opens a new part, giving lab'"'"'s. For the
    // library path the unpack directory comes first, and the colon is added only when a second
    // part exists, because the loader reads an empty entry as the current directory.
    const Case cases[] = {
        {"/usr/sbin/openvpn", "/home/u/.config/openvpn/orvel-vpn.ovpn", std::nullopt, "",
         "/usr/sbin/openvpn --config /home/u/.config/openvpn/orvel-vpn.ovpn"},
        {"openvpn", "/home/u/lab's vpn.ovpn", std::nullopt, "", "openvpn --config '/home/u/lab'\"'\"'s vpn.ovpn'"},
        {"openvpn", "/c.ovpn", "/tmp/_MEI 1", "", "LD_LIBRARY_PATH='/tmp/_MEI 1' openvpn --config /c.ovpn"},
        {"openvpn", "/c.ovpn", "/tmp/_MEI1", "/opt/lib",
         "LD_LIBRARY_PATH=/tmp/_MEI1:/opt/lib openvpn --config /c.ovpn"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(linux_start_command(c.program, c.config, c.unpack, c.library_path), files + c.expected_middle + tail);
    }
}

TEST(OpenVPNCommands, MacOSStartThroughAppleScript) {
    const std::string command =
        macos_start_command("/opt/homebrew/opt/openvpn/sbin/openvpn", "/tmp/orvel-openvpn-run.ovpn");
    EXPECT_EQ(
        command,
        "/opt/homebrew/opt/openvpn/sbin/openvpn --config /tmp/orvel-openvpn-run.ovpn --script-security 1 --daemon");
    // Only double quotes and backslashes are special inside an AppleScript string, so x"y\z
    // becomes x\"y\\z and the shell's single quotes pass unchanged.
    EXPECT_EQ(applescript_admin_script("/a b/openvpn --config 'x\"y\\z'"),
              "do shell script \"/a b/openvpn --config 'x\\\"y\\\\z'\" with administrator privileges");
    // openvpn gets two seconds to end by itself before SIGKILL. When it has done so, the second
    // pkill finds nothing and exits with 1; the closing true keeps AppleScript from reporting that
    // as an error. With -x only a process named exactly openvpn matches.
    EXPECT_EQ(macos_stop_script(),
              "do shell script \"/usr/bin/pkill -SIGTERM -x openvpn; sleep 2; /usr/bin/pkill -SIGKILL -x openvpn "
              "2>/dev/null; true\" with administrator privileges");
}

TEST(OpenVPNCommands, WindowsScripts) {
    // The backtick is PowerShell's escape character inside double quotes, so it must itself be
    // doubled: a"b`c$d turns into a`"b``c`$d.
    EXPECT_EQ(powershell_escape("a\"b`c$d"), "a`\"b``c`$d");
    // The configuration path carries a second, escaped pair of quotes because Start-Process joins
    // its arguments into one line, where a path with spaces would fall apart. $me is escaped to
    // stay a literal folder name, while $env:USERPROFILE is left bare because it has to expand.
    EXPECT_EQ(windows_start_script("C:\\Program Files\\OpenVPN\\bin\\openvpn.exe", "C:\\Users\\$me\\vpn.ovpn"),
              "$p = Start-Process -FilePath \"C:\\Program Files\\OpenVPN\\bin\\openvpn.exe\" -ArgumentList "
              "\"--config\", \"`\"C:\\Users\\`$me\\vpn.ovpn`\"\" -Verb RunAs -PassThru; if ($p) { $p.Id | Out-File "
              "-FilePath \"$env:USERPROFILE\\.orvel_openvpn.pid\"; exit 0 } else { exit 1 }");
    EXPECT_NE(windows_elevated_stop_script().find("\"Stop-Process -Name openvpn -Force\" -Verb RunAs -Wait"),
              std::string::npos);
}

TEST(OpenVPNCommands, ElevationAndProbes) {
    // Root needs no prefix, and an askpass program given along with it is ignored.
    EXPECT_EQ(elevation_prefix(true, std::string("/tmp/orvel-askpass.sh")), std::vector<std::string>{});
    EXPECT_EQ(elevation_prefix(false, std::string("/usr/bin/ssh-askpass")),
              (std::vector<std::string>{"env", "SUDO_ASKPASS=/usr/bin/ssh-askpass", "sudo", "-A"}));
    // Without an askpass program sudo is left to ask by its own means, so -A must be absent: it
    // would fail with no program to call.
    EXPECT_EQ(elevation_prefix(false, std::nullopt), std::vector<std::string>{"sudo"});
    EXPECT_EQ(tun_check_command(Platform::Linux), (std::vector<std::string>{"ip", "link", "show", "tun0"}));
    EXPECT_EQ(tun_check_command(Platform::Windows), (std::vector<std::string>{"ipconfig", "/all"}));
    EXPECT_EQ(ping_command(Platform::Linux, "10.8.0.1", 2),
              (std::vector<std::string>{"ping", "-c", "2", "-W", "2", "10.8.0.1"}));
    // Both platforms wait two seconds for a reply, but Windows counts -w in milliseconds and Linux
    // counts -W in seconds.
    EXPECT_EQ(ping_command(Platform::Windows, "8.8.8.8", 1),
              (std::vector<std::string>{"ping", "-n", "1", "-w", "2000", "8.8.8.8"}));
    EXPECT_TRUE(tun_up_from_output(Platform::Windows, "Description . . . : TAP-Windows Adapter V9\n"));
    EXPECT_FALSE(tun_up_from_output(Platform::MacOS, "utun3: flags=8051<UP>\n\tinet 10.9.0.2\n"));
}

TEST(OpenVPNCommands, TunnelAddressFromInterfaceListings) {
    const std::string ip_addr =
        "5: tun0: <POINTOPOINT,MULTICAST,NOARP,UP,LOWER_UP> mtu 1500\n"
        "    link/none\n"
        "    inet 10.8.0.6/24 scope global tun0\n";
    const std::string ifconfig =
        "lo0: flags=8049<UP,LOOPBACK>\n\tinet 127.0.0.1 netmask 0xff000000\n"
        "utun4: flags=8051<UP,POINTOPOINT>\n\tinet 10.8.0.10 --> 10.8.0.9 netmask 0xffffffff\n";
    EXPECT_EQ(tun_ip_from_output(Platform::Linux, ip_addr), std::optional<std::string>("10.8.0.6"));
    EXPECT_EQ(tun_ip_from_output(Platform::MacOS, ifconfig), std::optional<std::string>("10.8.0.10"));
    // An ordinary network address is no tunnel address, so a listing with nothing else gives no
    // value.
    EXPECT_EQ(tun_ip_from_output(Platform::Linux, "    inet 192.168.1.4/24\n"), std::nullopt);
    // The same listing that yields an address on Linux yields none when read as Windows.
    EXPECT_EQ(tun_ip_from_output(Platform::Windows, ip_addr), std::nullopt);
}

TEST(OpenVPNCommands, StartFailures) {
    struct Case {
        Platform platform;
        const char* error;
        VPNConnectError kind;
        std::string expected;
    };
    // This replaces sudo's complaint about the missing terminal, since the user can only continue
    // by running the command by hand. The configuration path is put in double quotes here.
    const std::string manual =
        "Sudo authentication required.\n\nTry running manually:\n  sudo /usr/sbin/openvpn --config \"/c.ovpn\"";
    const auto refused = VPNConnectError::elevation_refused;
    const auto failed = VPNConnectError::start_failed;
    // The same kind of refusal is recognised by different words on each platform. On macOS the
    // lower-case "user canceled" without the code -128 is taken for an ordinary start failure,
    // which keeps the error text in the message.
    const Case cases[] = {
        {Platform::Linux, "Request dismissed", refused, "Authentication cancelled by user"},
        {Platform::Linux, "Not authorized", refused, "Authentication cancelled by user"},
        {Platform::Linux, "sudo: a terminal is required to read the password", VPNConnectError::elevation_unavailable,
         manual},
        {Platform::Linux, "Options error: bad", failed, "OpenVPN failed to start: Options error: bad"},
        {Platform::MacOS, "execution error: User canceled. (-128)", refused, "Authentication cancelled by user"},
        {Platform::MacOS, "user canceled", failed, "OpenVPN failed to start: user canceled"},
        {Platform::Windows, "The operation was CANCELED by the user.", refused, "UAC authorization cancelled by user"},
        {Platform::Windows, "boom", failed, "OpenVPN failed to start: boom"},
    };
    for (const auto& c : cases) {
        // No log path is passed, so an ordinary failure stays a single line without log text or
        // manual command.
        const VPNConnectResult r = start_failure(c.platform, c.error, "/usr/sbin/openvpn", "/c.ovpn");
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, c.kind) << c.error;
        EXPECT_EQ(r.detail, c.expected) << c.error;
        // The reason keeps the raw error even where the detail replaces it with a friendlier text.
        EXPECT_EQ(r.reason, c.error);
    }
}

TEST(OpenVPNCommands, FailureMessageCarriesTheLogsLastLines) {
    test::TempDir dir;
    const std::string log = (dir / "openvpn.log").string();
    const std::string head = "OpenVPN started but TUN device not ready after timeout.\n";
    const std::string manual = "\nTry running manually to diagnose:\n  sudo openvpn --config \"/c.ovpn\"\n";
    // The log has not been written yet, so this covers the missing file; the same path is filled
    // and later turned into a directory for the other two outcomes.
    EXPECT_EQ(connect_failure_message("openvpn", "/c.ovpn", log),
              head + "\nNo log file found \u2014 OpenVPN may not have started.\n" + manual);

    std::string text = "\n";
    std::string last15;
    for (int i = 1; i <= 20; ++i) {
        text += "line " + std::to_string(i) + "\n";
        if (i > 5) last15 += (i > 6 ? "\n" : "") + std::string("line ") + std::to_string(i);
    }
    fs::write_file_atomically(log, text + "\n\n");
    EXPECT_EQ(connect_failure_message("openvpn", "/c.ovpn", log),
              head + "\nOpenVPN log (" + log + "):\n" + last15 + "\n" + manual);

    std::filesystem::remove(log);
    // A directory exists but cannot be read as a file, whatever rights the tests run with;
    // removing read permission would not stop root.
    std::filesystem::create_directory(log);
    EXPECT_EQ(connect_failure_message("openvpn", "/c.ovpn", log),
              head + "\nLog file exists at " + log + " but could not be read.\n" + manual);
}

// openvpn that refuses to start says why in its log once it has read its options, before that on
// its output; the start's failure text carries both, and the command to try by hand.
TEST(OpenVPNCommands, AStartFailureShowsWhatOpenvpnSaidAndTheManualCommand) {
    test::TempDir dir;
    const std::string log = (dir / "openvpn.log").string();
    const std::string manual = "\nTry running manually to diagnose:\n  sudo /usr/sbin/openvpn --config \"/c.ovpn\"\n";
    const struct {
        const char* what;
        // An empty log differs from a missing one: the empty file is left out of the message
        // without a word, while the missing file gets a note.
        std::optional<std::string> log_text;  // none: no log file
        const char* error;
        std::string expected;
    } cases[] = {
        {"the reason in the log only",
         "Note: --cipher is not set.\nOptions error: --ca fails with 'ca.crt'\nUse --help for more information.\n", "",
         "OpenVPN failed to start.\n\nOpenVPN log (" + log +
             "):\nNote: --cipher is not set.\nOptions error: --ca fails with 'ca.crt'\nUse --help for more "
             "information.\n" +
             manual},
        {"the reason on its output, the log still empty", "", "Options error: Unrecognized option",
         "OpenVPN failed to start: Options error: Unrecognized option\n" + manual},
        {"no log at all", std::nullopt, "bash: line 1: openvpn: Permission denied",
         "OpenVPN failed to start: bash: line 1: openvpn: Permission denied\n\nNo log file found \u2014 OpenVPN may "
         "not have started.\n" +
             manual},
    };
    for (const auto& c : cases) {
        // The row without a log would otherwise find the file of the row before. Removing a path
        // that does not exist is no error, so the first row passes here too.
        std::filesystem::remove(log);
        if (c.log_text) fs::write_file_atomically(log, *c.log_text);
        // When openvpn printed nothing, the first line ends in a full stop instead of a colon, and
        // the log has to supply the reason.
        const VPNConnectResult r = start_failure(Platform::Linux, c.error, "/usr/sbin/openvpn", "/c.ovpn", log);
        EXPECT_EQ(r.error, VPNConnectError::start_failed) << c.what;
        EXPECT_EQ(r.detail, c.expected) << c.what;
        EXPECT_EQ(r.reason, c.error) << c.what;
    }
    // The refusals of the password prompt keep their own texts.
    EXPECT_EQ(start_failure(Platform::Linux, "Request dismissed", "openvpn", "/c.ovpn", log).detail,
              "Authentication cancelled by user");
}

// A stop that did not run, ran over its time or was refused is an error; pkill finding nothing is not.
TEST(OpenVPNCommands, StopCommandErrors) {
    // Marks the result as started, unlike a default RunResult, which serves as the row for a
    // command that could not be run.
    const auto ran = [](int status, std::string error, std::string output = "") {
        process::RunResult r;
        r.started = true;
        r.exit_code = status;
        r.error = std::move(error);
        r.output = std::move(output);
        return r;
    };
    // The flag alone has to produce the message, as this result holds no text and its status of -1
    // would say little.
    process::RunResult late = ran(-1, "");
    late.timed_out = true;
    const struct {
        const char* what;
        process::RunResult result;
        // Exit status 1 is ambiguous: pkill uses it when no process matched, and sudo uses it for
        // a refusal. It is accepted only if this flag is set and there is no error text, so the
        // last row, with the same status but no pkill, is an error.
        bool pkill;
        std::optional<std::string> expected;
    } cases[] = {
        {"not started", process::RunResult{}, true, "cannot run sudo"},
        {"timed out", late, true, "command timed out"},
        {"signalled", ran(0, ""), true, std::nullopt},
        {"pkill found nothing", ran(1, ""), true, std::nullopt},
        {"sudo refused", ran(1, "sudo: 3 incorrect password attempts\n"), true, "sudo: 3 incorrect password attempts"},
        {"pkill failed", ran(3, "", "pkill: cannot read /proc\n"), true, "pkill: cannot read /proc"},
        {"macOS prompt cancelled", ran(1, "execution error: User canceled. (-128)\n"), false,
         "execution error: User canceled. (-128)"},
        {"UAC refused, nothing said", ran(1, ""), false, "the stop command exited with status 1"},
    };
    // The message is taken from the error output, then from the standard output, then made from
    // the exit status, with the final newline removed.
    for (const auto& c : cases) EXPECT_EQ(stop_command_error(c.result, "sudo", c.pkill), c.expected) << c.what;
}

TEST(AskpassWrapper, ReplacesWhateverWasThereWithAFreshPrivateFile) {
    test::TempDir dir;
    const auto victim = dir / "victim";
    const auto wrapper = dir / "orvel-askpass.sh";
    fs::write_file_atomically(victim, "keep\n", std::filesystem::perms(0644));
    // The link makes the difference visible: writing through it would overwrite the victim, while
    // replacing it leaves the victim's text alone and puts a regular file at the wrapper's path.
    std::filesystem::create_symlink(victim, wrapper);

    ASSERT_TRUE(write_askpass_wrapper(wrapper.string(), "zenity --password 2>/dev/null"));
    EXPECT_EQ(fs::read_file(victim), "keep\n");
    EXPECT_FALSE(std::filesystem::is_symlink(wrapper));
    EXPECT_EQ(fs::read_file(wrapper), "#!/bin/bash\nzenity --password 2>/dev/null\n");
    struct stat st {};
    ASSERT_EQ(::stat(wrapper.c_str(), &st), 0);
    // The owner needs the execute bit because sudo runs the wrapper as a program; group and others
    // get no access.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());

    // A directory that does not exist is reported through the return value, not by an exception.
    EXPECT_FALSE(write_askpass_wrapper((dir / "no/such/dir/askpass.sh").string(), "x"));
}

TEST(OpenVPNTexts, InstallTexts) {
    // rfind with position 0 can match only at the start, so a result of 0 means the text begins
    // with this heading.
    EXPECT_EQ(openvpn_not_installed_text().rfind("OpenVPN not installed.\nPlease install OpenVPN:\n", 0), 0u);
    EXPECT_NE(openvpn_not_installed_text().find("not installed"), std::string::npos);
    EXPECT_EQ(get_openvpn_install_instructions(Platform::Linux).rfind("\nOpenVPN Installation (Linux):", 0), 0u);
    EXPECT_EQ(get_openvpn_install_instructions(Platform::MacOS).rfind("\nOpenVPN Installation (macOS):", 0), 0u);
    EXPECT_NE(get_openvpn_install_instructions(Platform::Windows).find("winget install OpenVPNTechnologies.OpenVPN"),
              std::string::npos);
}

}  // namespace
}  // namespace orvel
