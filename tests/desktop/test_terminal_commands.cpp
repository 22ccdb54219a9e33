// The texts the desktop hands to terminals and the files it writes, for every platform, checked
// here on Linux: the terminal argument vectors (the one-string forms split by a real bash), the
// SSH and sshuttle command lines, AppleScript, the macOS script file, the Windows line, the
// custom command, the carried command-line program's search, the clean child environment, and
// the FoxyProxy export against its golden file.
#include <QtTest>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/app/constants.h"
#include "core/fs/atomic_file.h"
#include "core/process/run.h"
#include "desktop/common/bundled_cli.h"
#include "desktop/common/clean_env.h"
#include "desktop/settings/settings_dialog.h"
#include "desktop/shell/foxyproxy_profile.h"
#include "desktop/ssh/terminal_commands.h"
#include "desktop/sshuttle/sshuttle_command.h"
#include "desktop_test_env.h"

using namespace orvel;
using namespace orvel::gui;
namespace stdfs = std::filesystem;

namespace {

using Argv = std::vector<std::string>;

// Makes word boundaries visible in failure messages: {"a b", "c"} becomes "[a b] [c]", while a
// plain join would look like three words.
QString shown(const Argv& argv) {
    QStringList parts;
    for (const auto& a : argv) parts << "[" + QString::fromStdString(a) + "]";
    return parts.join(' ');
}

/// How a POSIX shell splits `line` into words (what the terminals do with their one string).
Argv shell_words(const std::string& line) {
    // The line arrives as $1 ("split" fills $0), and eval makes bash parse it again as the words
    // of `set --`. Whatever is not quoted is expanded or run at this point, just as it would be in
    // a terminal. printf then ends each word with a NUL, the one byte an argument cannot contain,
    // so spaces and newlines inside words survive.
    const auto r = process::run({"bash", "-c", "eval \"set -- $1\"; printf '%s\\0' \"$@\"", "split", line},
                                std::chrono::seconds(10));
    Argv words;
    std::size_t start = 0;
    // Each word runs up to its NUL. For "bash\0-c\0" the NULs are at 4 and 7, giving "bash" and
    // "-c"; the search from 8 finds nothing and ends the loop. An empty line still gives one empty
    // word, because printf applies its format once even without arguments.
    for (std::size_t end; (end = r.output.find('\0', start)) != std::string::npos; start = end + 1)
        words.push_back(r.output.substr(start, end - start));
    return words;
}

/// Targets that break naive quoting.
const std::vector<std::string> NASTY_TARGETS = {
    "trainee@work station",  "trainee@a;touch /tmp/pwned", "o'brien@workstation",
    "say\"hi\"@workstation", "$HOME@workstation",          "back\\slash@workstation",
};

}  // namespace

// There is no fixture here: most tests pass the platform, paths or environment in as arguments and
// compare the resulting text, which is how macOS and Windows forms can be checked on Linux. Where
// quoting matters, a real bash reads the text back, so the check covers what the shell understands
// as well as how the string looks.
class TestTerminalCommands final : public QObject {
    Q_OBJECT

private slots:
    void linux_terminal_vectors() {
        const std::string cmd = "orvel ssh trainee@workstation-qx150";
        // Replacing the finished command with an interactive bash keeps the window open, so the
        // user can still read why a connection ended.
        const std::string stay = cmd + "; exec bash";
        // There are two shapes. Some terminals take the command as separate arguments, so `stay`
        // is passed as it is. Others take one string and split it themselves, so `stay` has to be
        // quoted once more inside that string. xterm also takes one string but ends with `read`
        // instead of a new shell.
        const std::vector<std::pair<std::string, Argv>> cases = {
            {"gnome-terminal", {"gnome-terminal", "--window", "--", "bash", "-c", stay}},
            {"ptyxis", {"ptyxis", "--", "bash", "-c", stay}},
            {"kgx", {"kgx", "-e", "bash -c '" + stay + "'"}},
            {"konsole", {"konsole", "--new-tab", "-e", "bash", "-c", stay}},
            {"terminator", {"terminator", "-x", "bash", "-c", stay}},
            {"tilix", {"tilix", "-e", "bash -c '" + stay + "'"}},
            {"xfce4-terminal", {"xfce4-terminal", "-e", "bash -c \"" + stay + "\""}},
            {"mate-terminal", {"mate-terminal", "-e", "bash -c \"" + stay + "\""}},
            {"lxterminal", {"lxterminal", "-e", "bash -c '" + stay + "'"}},
            {"kitty", {"kitty", "bash", "-c", stay}},
            {"alacritty", {"alacritty", "-e", "bash", "-c", stay}},
            {"foot", {"foot", "bash", "-c", stay}},
            {"wezterm", {"wezterm", "start", "--", "bash", "-c", stay}},
            {"xterm", {"xterm", "-e", "bash -c \"" + cmd + "; read\""}},
        };
        // Ties the table to the autodetect list: a terminal added there without a case here fails
        // the test.
        QCOMPARE(cases.size(), LINUX_TERMINAL_AUTODETECT_ORDER.size());
        for (const auto& [binary, expected] : cases) {
            QVERIFY2(is_known_linux_terminal(binary), binary.c_str());
            QVERIFY2(_linux_terminal_argv(binary, cmd) == expected,
                     qPrintable(shown(_linux_terminal_argv(binary, cmd))));
        }
        // An unknown terminal gets the common "-e" form with separate arguments. The extra
        // parentheses keep the macro from splitting the braced list at its commas.
        QVERIFY((generic_linux_terminal_argv("myterm", cmd) == Argv{"myterm", "-e", "bash", "-c", stay}));
        // Konsole expands $NAME in its arguments: such a line goes in ANSI-C quoting, which bash
        // turns back into the line.
        const std::string line = "orvel ssh '$HOME@h' \"\\$x\"";
        // The last argument is the script that bash gets after -c.
        const std::string konsole = _linux_terminal_argv("konsole", line).back();
        // Within $'...' each dollar sign becomes \x24, a single quote becomes \' and a backslash
        // is doubled. No literal $ is left in the quoted text for Konsole to expand, and the ";
        // exec bash" ending is inside the quotes too.
        QCOMPARE(konsole, std::string("eval $'orvel ssh \\'\\x24HOME@h\\' \"\\\\\\x24x\"; exec bash'"));
        // substr(5) cuts off "eval " and leaves the $'...' word. bash decodes that word, and
        // printf prints the result without running it.
        const auto echoed =
            process::run({"bash", "-c", "eval \"printf '%s' $1\"", "-", konsole.substr(5)}, std::chrono::seconds(10));
        QCOMPARE(echoed.output, line + "; exec bash");
        QCOMPARE(LINUX_TERMINAL_APP_ALIASES.at("gnome-console"), std::string("kgx"));
    }

    void one_string_forms_reach_bash_unchanged() {
        // The six terminals that take one string split it as a shell does; bash must then get
        // exactly the command line, whatever the target holds.
        for (const auto& target : NASTY_TARGETS) {
            // Two layers of quoting meet here: the target is quoted inside cmd, and cmd is quoted
            // again inside the terminal's string. For o'brien the inner layer already contains
            // single quotes, which the outer one has to carry.
            const std::string cmd = path_cli_ssh_command(22, target, Platform::Linux);
            for (const char* binary : {"kgx", "tilix", "lxterminal", "xfce4-terminal", "mate-terminal", "xterm"}) {
                const Argv argv = _linux_terminal_argv(binary, cmd);
                // The terminal, its option and the one string. The checks below rely on the string
                // being at index 2.
                QCOMPARE(argv.size(), std::size_t(3));
                const std::string ending = std::string(binary) == "xterm" ? "; read" : "; exec bash";
                // Splitting removes only the outer quotes. The third word must still hold cmd with
                // its own quotes, since bash parses it once more to find the target.
                const Argv expected{"bash", "-c", cmd + ending};
                QVERIFY2(
                    shell_words(argv[2]) == expected,
                    qPrintable(
                        QString("%1 %2: %3").arg(binary, QString::fromStdString(target), shown(shell_words(argv[2])))));
            }
        }
    }

    void ssh_command_lines() {
        struct Case {
            const char* what;
            std::string actual;
            std::string expected;
        };
        // Port 22 is left out, other ports are written. A program path goes in double quotes,
        // where a double quote, $, a backtick and a backslash each get a backslash. A target stays
        // bare if all its characters are harmless to the shell; otherwise it goes in single
        // quotes. An apostrophe closes them, stands in double quotes and opens them again:
        // o'brien@h becomes 'o'"'"'brien@h'. Windows uses double quotes for the target as well.
        const Case cases[] = {
            {"bundled, port 22",
             bundled_cli_ssh_command("/opt/orvel/bin/orvel", 22, "trainee@workstation-qx150", Platform::Linux),
             "\"/opt/orvel/bin/orvel\" ssh trainee@workstation-qx150"},
            {"bundled, port 2222",
             bundled_cli_ssh_command("/opt/orvel/bin/orvel", 2222, "workstation-qx150", Platform::Linux),
             "\"/opt/orvel/bin/orvel\" ssh --port 2222 workstation-qx150"},
            {"bundled, odd folder", bundled_cli_ssh_command("/home/a \"b\"/$x`y`\\/orvel", 22, "h", Platform::Linux),
             "\"/home/a \\\"b\\\"/\\$x\\`y\\`\\\\/orvel\" ssh h"},
            {"on the search path", path_cli_ssh_command(22, "trainee@workstation", Platform::Linux),
             "orvel ssh trainee@workstation"},
            {"target quoted", path_cli_ssh_command(2222, "o'brien@h", Platform::Linux),
             "orvel ssh --port 2222 'o'\"'\"'brien@h'"},
            {"safe characters bare", path_cli_ssh_command(22, "a_b@c%d+e=f:g,h.i/j-k", Platform::MacOS),
             "orvel ssh a_b@c%d+e=f:g,h.i/j-k"},
            {"Windows target", bundled_cli_ssh_command("C:\\ORVEL\\orvel.exe", 22, "a b@h", Platform::Windows),
             "\"C:\\ORVEL\\orvel.exe\" ssh \"a b@h\""},
            {"direct, port 22",
             direct_ssh_command("nc -X 5 -x 127.0.0.1:1082 %h %p", 22, "trainee@servera.abc", Platform::Linux),
             "ssh -o \"ProxyCommand=nc -X 5 -x 127.0.0.1:1082 %h %p\" -o StrictHostKeyChecking=no "
             "-o UserKnownHostsFile=/dev/null -o LogLevel=ERROR trainee@servera.abc"},
            {"direct, port 2222",
             direct_ssh_command("ncat --proxy 127.0.0.1:1080 --proxy-type socks5 %h %p", 2222, "a b", Platform::Linux),
             "ssh -o \"ProxyCommand=ncat --proxy 127.0.0.1:1080 --proxy-type socks5 %h %p\" -o "
             "StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -p 2222 'a b'"},
            {"Windows console", windows_console_line("orvel ssh h"), "cmd /c start \"ORVEL SSH\" cmd /k orvel ssh h"},
        };
        for (const auto& c : cases)
            QVERIFY2(c.actual == c.expected, qPrintable(QString(c.what) + ": " + c.actual.c_str()));
        QCOMPARE(ssh_port_arg(22), std::string());
        // The trailing space belongs to the result, so the text can be put directly before the
        // target, and port 22 leaves no gap.
        QCOMPARE(ssh_port_arg(2222), std::string("--port 2222 "));
    }

    void targets_that_look_like_options_are_refused() {
        // An empty second value means that the target is accepted. ssh would read a leading "-" as
        // an option, and -oProxyCommand names a command to run, so quoting for the shell does not
        // help. The part after "@" is checked separately, as "trainee@-oProxyCommand=x" shows,
        // while hyphens further inside a name are fine.
        const std::vector<std::pair<std::string, std::string>> cases = {
            {"trainee@workstation-qx150", ""},
            {"workstation", ""},
            {"a-b@c-d", ""},
            {"-oProxyCommand=touch /tmp/x",
             "Invalid SSH target: '-oProxyCommand=touch /tmp/x' (must not begin with \"-\")"},
            {"-l@host", "Invalid SSH target: '-l@host' (must not begin with \"-\")"},
            {"trainee@-oProxyCommand=x", "Invalid SSH host: '-oProxyCommand=x' (must not begin with \"-\")"},
        };
        // No error and an empty text are made equal here, so one comparison covers both outcomes.
        for (const auto& [target, error] : cases) QCOMPARE(ssh_target_error(target).value_or(""), error);
    }

    void custom_terminal_command() {
        // Every {cmd} is replaced, not just the first. A command without the placeholder gets the
        // line appended after a space, so "my-terminal -x" still runs something useful.
        const std::vector<std::tuple<std::string, std::string>> cases = {
            {"my-terminal --tab -e {cmd}", "my-terminal --tab -e orvel ssh h"},
            {"wrap {cmd} and {cmd} again", "wrap orvel ssh h and orvel ssh h again"},
            {"my-terminal -x", "my-terminal -x orvel ssh h"},
            {"{cmd}", "orvel ssh h"},
        };
        for (const auto& [custom, expected] : cases)
            QCOMPARE(format_custom_terminal_command(custom, "orvel ssh h"), expected);
    }

    void macos_texts() {
        const std::string cmd = "\"/Applications/ORVEL.app/orvel\" ssh 'a\\b\"c'@h";
        // AppleScript strings need a backslash before each double quote and each backslash. Single
        // quotes stay as they are: they belong to the shell that later runs the command.
        QCOMPARE(applescript_escape(cmd), std::string("\\\"/Applications/ORVEL.app/orvel\\\" ssh 'a\\\\b\\\"c'@h"));
        QCOMPARE(macos_terminal_applescript("ls"),
                 std::string("tell application \"Terminal\"\ndo script \"ls\"\nactivate\nend tell"));
        // The command sits inside an AppleScript string, so its own quotes must arrive escaped;
        // otherwise the string would end at the first of them.
        QCOMPARE(macos_iterm_applescript("say \"hi\""),
                 std::string("tell application \"iTerm\"\ncreate window with default profile command \"say "
                             "\\\"hi\\\"\"\nactivate\nend tell"));
        // `read -n 1 -s` waits for a single key without echoing it, which holds the window open
        // after the command has returned.
        QCOMPARE(macos_command_file_text("orvel ssh h"),
                 std::string("#!/bin/bash\n# ORVEL SSH Connection Script\n# This file was auto-generated and can be "
                             "deleted\n\norvel ssh h\n\n# Keep terminal open after command finishes\necho \"\"\n"
                             "echo \"Press any key to close this window...\"\nread -n 1 -s\n"));
    }

    void sshuttle_command_lines() {
        struct Case {
            const char* what;
            std::string host, user;
            bool zqp;
            std::string dns;
            // Decides which option carries `dns`: --dns-ip with the address when true, a named
            // choice when false.
            bool custom;
            std::optional<std::string> sku;
            std::string expected;
        };
        const std::string host = SSHUTTLE_DEFAULT_HOST;
        // Options appear only where a value differs from its default, and in a fixed order: sku,
        // host, user, zqp, DNS. The custom flag outweighs the value, so the bastion's address
        // entered by hand gives --dns-ip and not "--dns bastion". The host is compared exactly:
        // another letter case counts as a different host and is written out.
        const Case cases[] = {
            {"defaults, one classroom", host, "trainee", false, SSHUTTLE_DNS_UTILITY, false, "abc",
             "orvel sshuttle --sku abc"},
            {"no classroom", host, "trainee", false, SSHUTTLE_DNS_UTILITY, false, std::nullopt, "orvel sshuttle"},
            {"bastion and the extra subnet", host, "trainee", true, SSHUTTLE_DNS_BASTION, false, "abc",
             "orvel sshuttle --sku abc --zqp --dns bastion"},
            {"custom DNS", host, "trainee", false, "10.0.0.53", true, std::nullopt,
             "orvel sshuttle --dns-ip 10.0.0.53"},
            {"custom DNS equal to the bastion", host, "trainee", false, SSHUTTLE_DNS_BASTION, true, std::nullopt,
             "orvel sshuttle --dns-ip 172.25.250.254"},
            {"host in other letter case", "WORKSTATION.lab.example.net", "trainee", false, SSHUTTLE_DNS_UTILITY, false,
             std::nullopt, "orvel sshuttle --host WORKSTATION.lab.example.net"},
            {"every option", "servera", "root", true, "10.0.0.53", true, "qx150",
             "orvel sshuttle --sku qx150 --host servera --user root --zqp --dns-ip 10.0.0.53"},
            {"values quoted", "a b;c", "o'x", false, SSHUTTLE_DNS_UTILITY, false, std::nullopt,
             "orvel sshuttle --host 'a b;c' --user 'o'\"'\"'x'"},
        };
        for (const auto& c : cases) {
            const std::string line = sshuttle_command_line(c.host, c.user, c.zqp, c.dns, c.custom, c.sku);
            QVERIFY2(line == c.expected, qPrintable(QString(c.what) + ": " + line.c_str()));
        }
    }

    void bundled_cli_search() {
        // Reports each candidate as missing, so the search runs through its whole list and `tried`
        // holds every place it would look.
        const auto nothing = [](const stdfs::path&) { return false; };
        struct Case {
            const char* what;
            Platform platform;
            std::string machine;
            stdfs::path executable;
            // The folder a packaged program unpacked itself into; empty for a program that runs
            // from its own place.
            std::optional<stdfs::path> unpack;
            std::size_t tried;
            std::string first_tried;
            std::string display;
        };
        // An unpack folder is searched first and adds places to the list: 14 instead of 10 on
        // Linux, 20 instead of 16 on macOS. Machine names are brought to one spelling, aarch64 to
        // arm64 and AMD64 to x86_64, while an unfamiliar one such as riscv64 is used as it is.
        // display_name is filled in even though nothing was found.
        const Case cases[] = {
            {"Linux", Platform::Linux, "x86_64", "/opt/orvel/bin/orvel-gui", std::nullopt, 10,
             "/opt/orvel/bin/cli/orvel-linux-x86_64", "orvel-linux-x86_64"},
            {"Linux package", Platform::Linux, "x86_64", "/opt/orvel/orvel-gui", "/tmp/_orvel1", 14,
             "/tmp/_orvel1/cli/orvel-linux-x86_64", "orvel-linux-x86_64"},
            {"Linux arm", Platform::Linux, "aarch64", "/usr/bin/orvel-gui", std::nullopt, 10,
             "/usr/bin/cli/orvel-linux-arm64", "orvel-linux-arm64"},
            {"Linux other machine", Platform::Linux, "riscv64", "/usr/bin/orvel-gui", std::nullopt, 10,
             "/usr/bin/cli/orvel-linux-riscv64", "orvel-linux-riscv64"},
            {"macOS bundle package", Platform::MacOS, "arm64", "/Applications/ORVEL.app/Contents/MacOS/orvel-gui",
             "/tmp/_orvel2", 20, "/tmp/_orvel2/cli/orvel-macos-arm64", "orvel-macos-arm64"},
            {"macOS Intel", Platform::MacOS, "x86_64", "/Applications/ORVEL.app/Contents/MacOS/orvel-gui", std::nullopt,
             16, "/Applications/ORVEL.app/Contents/Resources/cli/orvel-macos-x86_64", "orvel-macos-x86_64"},
            {"Windows package", Platform::Windows, "AMD64", "C:/ORVEL/orvel-gui.exe", "C:/Temp/_orvel3", 21,
             "C:/Temp/_orvel3/cli/orvel-windows-x86_64.exe", "orvel-windows-x86_64.exe"},
        };
        for (const auto& c : cases) {
            const BundledCli found = find_bundled_cli(c.platform, c.machine, c.executable, c.unpack, nothing);
            QVERIFY2(!found.path, c.what);
            QVERIFY2(found.tried.size() == c.tried, qPrintable(QString("%1: %2").arg(c.what).arg(found.tried.size())));
            QCOMPARE(found.tried.front().string(), c.first_tried);
            QCOMPARE(found.display_name, c.display);
        }
        // Folder by folder, then name by name; the first that exists wins.
        const std::set<stdfs::path> present = {"/opt/orvel/bin/orvel", "/opt/orvel/bin/../dist/orvel"};
        // The same program location as in the first case above. Both files in `present` exist, but
        // ../dist comes before the program's own folder in the search order, so the copy there
        // wins.
        const BundledCli found = find_bundled_cli(Platform::Linux, "x86_64", "/opt/orvel/bin/orvel-gui", std::nullopt,
                                                  [&](const stdfs::path& p) { return present.count(p) > 0; });
        // Compared as text: the path comes back as it was put together, with ".." still in it.
        QCOMPARE(found.path->string(), std::string("/opt/orvel/bin/../dist/orvel"));
        // Six places instead of the full ten, so the search stops once it has a hit.
        QCOMPARE(found.tried.size(), std::size_t(6));
    }

    void bundled_cli_beside_the_program() {
        // Test programs are built beside orvel-gui: the build tree's orvel is found there.
        const BundledCli found = find_bundled_cli();
        QVERIFY(found.path);
        // canonical() resolves links and "..", so two spellings of the same file compare equal. It
        // throws for a path that does not exist.
        QCOMPARE(stdfs::canonical(*found.path), stdfs::canonical(stdfs::path(ORVEL_BINARY_DIR) / "orvel"));
        // An installed tree: both programs in <prefix>/bin.
        QTemporaryDir prefix;
        const stdfs::path bin = stdfs::path(prefix.path().toStdString()) / "bin";
        stdfs::create_directories(bin);
        // Only orvel is created. orvel-gui needs no file of its own, because the search uses
        // nothing but its path to find the folder.
        fs::write_file_atomically(bin / "orvel", "#!/bin/sh\n", stdfs::perms(0755));
        const auto installed = find_bundled_cli(Platform::Linux, "x86_64", bin / "orvel-gui", std::nullopt,
                                                [](const stdfs::path& p) { return stdfs::is_regular_file(p); });
        QCOMPARE(installed.path->string(), (bin / "orvel").string());
    }

    void clean_child_environment() {
        // The folder this package unpacked into, followed by a pattern that covers unpack folders
        // of other runs.
        const PackageLayout package{"/tmp/_orvel42", {"/tmp/_orvel*"}};
        struct Case {
            const char* what;
            Environment env;
            std::optional<PackageLayout> package;
            Platform platform;
            Environment expected;
        };
        // For a library variable that is set, a saved *_ORIG value wins, even an empty one.
        // Without it, entries inside unpack folders are dropped:
        // /usr/local/lib:/tmp/_orvel42:/tmp/_orvel42/qt/lib:/usr/lib becomes
        // /usr/local/lib:/usr/lib. If nothing is left, the variable is removed, since an empty
        // value is not the same as none. The look-alike case has a narrower pattern because
        // /tmp/_orvel* would match /tmp/_orvel42x as well; it shows that folders are compared by
        // whole names, not by prefix.
        const Case cases[] = {
            {"outside a package nothing changes",
             {{"LD_LIBRARY_PATH", "/tmp/_orvel42/lib:/usr/lib"}, {"PATH", "/usr/bin"}},
             std::nullopt,
             Platform::Linux,
             {{"LD_LIBRARY_PATH", "/tmp/_orvel42/lib:/usr/lib"}, {"PATH", "/usr/bin"}}},
            {"the saved value comes back and stays",
             {{"LD_LIBRARY_PATH", "/tmp/_orvel42"}, {"LD_LIBRARY_PATH_ORIG", "/opt/lib"}},
             package,
             Platform::Linux,
             {{"LD_LIBRARY_PATH", "/opt/lib"}, {"LD_LIBRARY_PATH_ORIG", "/opt/lib"}}},
            {"an empty saved value is still the saved value",
             {{"LD_PRELOAD", "/tmp/_orvel42/libx.so"}, {"LD_PRELOAD_ORIG", ""}},
             package,
             Platform::Linux,
             {{"LD_PRELOAD", ""}, {"LD_PRELOAD_ORIG", ""}}},
            {"the package's entries go, the others keep their order",
             {{"LD_LIBRARY_PATH", "/usr/local/lib:/tmp/_orvel42:/tmp/_orvel42/qt/lib:/usr/lib"}},
             package,
             Platform::Linux,
             {{"LD_LIBRARY_PATH", "/usr/local/lib:/usr/lib"}}},
            {"other unpack directories of the packager go too",
             {{"DYLD_LIBRARY_PATH", "/tmp/_orvel7/lib:/opt/homebrew/lib"}},
             package,
             Platform::MacOS,
             {{"DYLD_LIBRARY_PATH", "/opt/homebrew/lib"}}},
            {"look-alike directories stay",
             {{"LD_LIBRARY_PATH", "/tmp/_orvel42x/lib:/tmp/x_orvel1:/tmp/orvel/lib"}},
             PackageLayout{"/tmp/_orvel42", {"/tmp/_orvel9*"}},
             Platform::Linux,
             {{"LD_LIBRARY_PATH", "/tmp/_orvel42x/lib:/tmp/x_orvel1:/tmp/orvel/lib"}}},
            {"nothing left: removed",
             {{"DYLD_FRAMEWORK_PATH", "/tmp/_orvel42/Frameworks"}, {"HOME", "/home/p"}},
             package,
             Platform::MacOS,
             {{"HOME", "/home/p"}}},
            {"unset stays unset, even with a saved value",
             {{"LD_LIBRARY_PATH_ORIG", "/opt/lib"}},
             package,
             Platform::Linux,
             {{"LD_LIBRARY_PATH_ORIG", "/opt/lib"}}},
            {"Windows separates with ;",
             {{"LD_LIBRARY_PATH", "/tmp/_orvel42/lib;C:/Tools"}},
             package,
             Platform::Windows,
             {{"LD_LIBRARY_PATH", "C:/Tools"}}},
            {"other variables untouched",
             {{"PATH", "/tmp/_orvel42/bin:/usr/bin"}, {"GNOME_TERMINAL_SCREEN", "/org/x"}},
             package,
             Platform::Linux,
             {{"PATH", "/tmp/_orvel42/bin:/usr/bin"}, {"GNOME_TERMINAL_SCREEN", "/org/x"}}},
        };
        // The whole map is compared, so a variable that was added, lost or changed by mistake
        // fails the case too.
        for (const auto& c : cases) QVERIFY2(clean_environment(c.env, c.package, c.platform) == c.expected, c.what);
        // This build never unpacks itself: the program's own environment passes unchanged.
        ::setenv("LD_LIBRARY_PATH", "/tmp/_orvel42/lib", 1);
        // Here the environment comes from the test process itself, so the variable is set just
        // before and removed afterwards. at() would throw if the variable had been dropped.
        QCOMPARE(get_clean_env_for_subprocess().at("LD_LIBRARY_PATH"), std::string("/tmp/_orvel42/lib"));
        ::unsetenv("LD_LIBRARY_PATH");
    }

    void foxyproxy_export_matches_the_golden_file() {
        // Read as bytes, so key order, indentation and line ends all count. The port and classroom
        // passed below have to be the ones the file was made for.
        const std::string golden = fs::read_file(stdfs::path(ORVEL_DESKTOP_FIXTURES) / "foxyproxy_qx150_1081.json");
        QCOMPARE(foxyproxy_document(1081, "qx150", Platform::Linux), golden);
        std::string crlf;
        // Turns each "\n" into "\r\n" to get the Windows form from the same file. Both branches
        // build a std::string because the conditional needs one common type.
        for (const char c : golden) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
        QCOMPARE(foxyproxy_document(1081, "qx150", Platform::Windows), crlf);
        QCOMPARE(foxyproxy_document(1081, "qx150", Platform::MacOS), golden);
    }

    void terminal_choices_name_known_terminals() {
        QCOMPARE(LINUX_TERMINAL_CHOICES.size(), std::size_t(15));
        // The first choice has an empty value: it names no terminal, and for the same reason the
        // loop below skips empty values.
        QCOMPARE(LINUX_TERMINAL_CHOICES.front().second, QString());
        for (const auto& [label, value] : LINUX_TERMINAL_CHOICES) {
            if (value.isEmpty()) continue;
            std::string name = value.toStdString();
            // A value may be an application name instead of a binary, as with gnome-console, whose
            // binary is kgx. It is translated first, because is_known_linux_terminal() is asked
            // about the binary.
            if (const auto alias = LINUX_TERMINAL_APP_ALIASES.find(name); alias != LINUX_TERMINAL_APP_ALIASES.end())
                name = alias->second;
            QVERIFY2(is_known_linux_terminal(name), qPrintable(label));
        }
        // Windows offers no choice of terminal, so its list is empty rather than holding a single
        // default entry.
        QVERIFY(terminal_choices(Platform::Windows).empty());
        QCOMPARE(terminal_choices(Platform::MacOS).size(), std::size_t(3));
    }
};

ORVEL_DESKTOP_TEST_MAIN(TestTerminalCommands)
#include "test_terminal_commands.moc"
