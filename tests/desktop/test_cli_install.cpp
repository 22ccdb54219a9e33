// Installing the carried command-line program: the Linux copy into a throwaway HOME with the
// real orvel of this build (fresh, over a running copy, a folder that is a file, a copy that
// fails its check), and the macOS and Windows texts and scripts as tables. The macOS chain is
// run by a real bash with stand-in commands, so its quoting is proven, not restated.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <QtTest>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/process/run.h"
#include "desktop/install/cli_install_texts.h"
#include "desktop/install/cli_installer.h"
#include "desktop/shell/orvel_main_window.h"
#include "desktop/shell/output_terminal.h"
#include "desktop_test_env.h"
#include "scripted_ask.h"
#include "throwaway_home.h"

using namespace orvel::gui;
using orvel::gui::test::ScriptedAsk;
using orvel::gui::test::ThrowawayHome;
namespace stdfs = std::filesystem;

namespace {

const stdfs::path kOrvel = stdfs::path(ORVEL_BINARY_DIR) / "orvel";

// Reads the raw bytes; a file that cannot be opened gives an empty string.
std::string slurp(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream closes at the end of its statement, so the text is on file before the mode
// is set and before anything runs the program.
void write_program(const stdfs::path& path, const std::string& text) {
    std::ofstream(path) << text;
    stdfs::permissions(path, static_cast<stdfs::perms>(0755));
}

/// PATH for the test's duration.
class ScopedPath final {
public:
    // The old value is saved by the initialiser before the body overwrites it. PATH must be set at
    // this point, because a std::string cannot be built from a null pointer.
    explicit ScopedPath(const std::string& value) : old_(std::getenv("PATH")) { ::setenv("PATH", value.c_str(), 1); }
    ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

private:
    std::string old_;
};

QString q(const stdfs::path& path) { return QString::fromStdString(path.string()); }

// The closing lines shared by the Linux, macOS and on-PATH Windows success texts.
const QString kUsage =
    "You can now use 'orvel' from any terminal:\n\n  orvel --help\n  orvel connect wss://server:8888/socks5";

}  // namespace

// The Linux installs run through a real window with their boxes answered by a script.
// ThrowawayHome comes first in those tests, because the window and the installer must already see
// the temporary HOME. The path and text tests at the end call plain functions with fixed input, so
// the macOS and Windows cases run on Linux too.
class CliInstallTest final : public QObject {
    Q_OBJECT

private slots:
    // The target folder is on PATH although it does not exist yet, so the install has to create it
    // and end in the plain "Success" box without the PATH advice.
    void linux_fresh_install_on_path() {
        ThrowawayHome home;
        const stdfs::path bin = home.path() / ".local" / "bin";
        // The folder stands between two others, so it has to be found as a whole entry in the
        // middle of the list.
        const ScopedPath path("/usr/bin:" + bin.string() + ":/bin");
        ORVELMainWindow window;
        ScriptedAsk script;
        // The answers are taken in this order: the question first, then the result box. Both texts
        // are given, so a changed wording fails the test as well.
        script.expect_question("Install CLI Tool", QMessageBox::Yes, linux_install_question(q(bin)));
        script.expect_information("Success", "CLI tool installed successfully!\n\n✓ Installed to " + q(bin / "orvel") +
                                                 "\n✓ Verified working: ORVEL 5.1.2\n\n" + kUsage);
        // Declared after script and therefore destroyed before it, so the answers still exist for
        // as long as the scope is installed.
        const ScopedAsk scoped(script);
        window._install_cli_linux(q(kOrvel));
        QVERIFY(script.finished());
        // The installed file has to be the carried program byte for byte, with exactly mode 0755:
        // a missing or an extra permission bit fails the comparison.
        QCOMPARE(slurp(bin / "orvel"), slurp(kOrvel));
        QCOMPARE(stdfs::status(bin / "orvel").permissions(), static_cast<stdfs::perms>(0755));
        const QString log = window.output_terminal().toPlainText();
        QVERIFY(log.contains("CLI tool installed to " + q(bin / "orvel")));
        QVERIFY(log.contains("Verified: ORVEL 5.1.2"));
    }

    // An older program is running from the target path, and the target folder is on PATH only in a
    // spelling that does not count. The install must succeed and show the box with the PATH
    // advice.
    void linux_over_a_running_copy_not_on_path() {
        ThrowawayHome home;
        const stdfs::path bin = home.path() / ".local" / "bin";
        stdfs::create_directories(bin);
        // A copy of sleep plays the old version. Linux refuses to open a running executable for
        // writing, so the install can only pass by putting a new file under the name.
        stdfs::copy_file("/bin/sleep", bin / "orvel");
        const pid_t old_copy = orvel::process::spawn({(bin / "orvel").string(), "60"});
        const ScopedPath path("/usr/bin:/bin:" + bin.string() + "/");  // a trailing slash does not match
        ORVELMainWindow window;
        ScriptedAsk script;
        script.expect_question("Install CLI Tool", QMessageBox::Yes);
        script.expect_information("Success - PATH Update Needed",
                                  "CLI tool installed successfully!\n\n✓ Installed to " + q(bin / "orvel") +
                                      "\n✓ Verified working: ORVEL 5.1.2\n\n⚠ " + q(bin) +
                                      " is not in your PATH.\n\nAdd this to your ~/.bashrc or ~/.bash_profile:\n\n  "
                                      "export PATH=\"$HOME/.local/bin:$PATH\"\n\nThen run: source ~/.bashrc\n\nOr "
                                      "run directly: " +
                                      q(bin / "orvel") + " --help");
        const ScopedAsk scoped(script);
        window._install_cli_linux(q(kOrvel));
        // The script is finished only if both boxes came up, the second one with the PATH title
        // and the full advice text.
        QVERIFY(script.finished());
        // The running copy kept its file (no "text file busy", no half-written program) and runs on.
        QCOMPARE(::kill(old_copy, 0), 0);
        QCOMPARE(slurp(bin / "orvel"), slurp(kOrvel));
        // The folder holds one entry, the program itself; a temporary file left beside it would
        // make the count 2.
        QCOMPARE(std::distance(stdfs::directory_iterator(bin), stdfs::directory_iterator()), 1);  // no leftovers
        ::kill(old_copy, SIGKILL);
        ::waitpid(old_copy, nullptr, 0);
    }

    // With a plain file where the folder should be, neither the folder nor the program in it can
    // be created, so the install must end in the error box.
    void linux_folder_that_is_a_file() {
        ThrowawayHome home;
        stdfs::create_directories(home.path() / ".local");
        std::ofstream(home.path() / ".local" / "bin") << "not a folder\n";
        const QString target = q(home.path() / ".local" / "bin" / "orvel");
        ORVELMainWindow window;
        ScriptedAsk script;
        script.expect_question("Install CLI Tool", QMessageBox::Yes);
        // No text is given here, because the middle of the box holds a system error message. The
        // fixed start and end are checked below instead.
        script.expect_critical("Installation Failed");
        const ScopedAsk scoped(script);
        window._install_cli_linux(q(kOrvel));
        QVERIFY(script.finished());
        // The error box was the last one asked, so back() is its record.
        const QString text = script.asked().back().text;
        QVERIFY2(text.startsWith("Permission denied when installing CLI.\n\nError: "), qPrintable(text));
        QVERIFY2(text.endsWith("\n\nTry manually copying:\n  cp \"" + q(kOrvel) + "\" \"" + target +
                               "\"\n  chmod +x \"" + target + "\""),
                 qPrintable(text));
        QVERIFY(window.output_terminal().toPlainText().contains("CLI installation failed: "));
    }

    // Two installs go through one window: the first is declined and must leave no file, the second
    // is accepted but the program fails its check.
    void linux_declined_and_failed_check() {
        ThrowawayHome home;
        const stdfs::path bin = home.path() / ".local" / "bin";
        ORVELMainWindow window;
        {
            // The inner block ends this script and its scope before the next one is installed, so
            // an unused answer would be reported for the declined run alone.
            ScriptedAsk script;
            script.expect_question("Install CLI Tool", QMessageBox::No);
            const ScopedAsk scoped(script);
            window._install_cli_linux(q(kOrvel));
            QVERIFY(!stdfs::exists(bin / "orvel"));
        }
        // A carried program that fails its --version check: no success box.
        write_program(home.path() / "broken", "#!/bin/sh\necho 'cannot load library' >&2\nexit 3\n");
        ScriptedAsk script;
        script.expect_question("Install CLI Tool", QMessageBox::Yes);
        // The program's stderr becomes the reason in the box. The newline that echo adds must be
        // cut, as exactly one blank line follows the reason.
        script.expect_warning("Verification Failed",
                              "CLI tool was copied but failed verification:\n\ncannot load library\n\nPlease try "
                              "downloading the standalone CLI from the releases page.");
        const ScopedAsk scoped(script);
        window._install_cli_linux(q(home.path() / "broken"));
        QVERIFY(script.finished());
        QVERIFY(window.output_terminal().toPlainText().contains("CLI verification failed: cannot load library"));
    }

    // The installer is called directly with an empty search result, so the outcome does not depend
    // on whether this build carries a program.
    void not_found_names_what_was_searched() {
        ThrowawayHome home;
        ORVELMainWindow window;
        BundledCli none;
        none.display_name = "orvel-linux-x86_64";
        // Only the number of entries matters here: 14 empty ones must appear in the log as
        // "Searched 14 locations."
        none.tried.resize(14);
        ScriptedAsk script;
        script.expect_warning("CLI Not Found", cli_not_found_text("orvel-linux-x86_64"));
        const ScopedAsk scoped(script);
        CliInstaller(&window, window.output_terminal(), window.runner()).install(none);
        QVERIFY(script.finished());
        QVERIFY(script.asked().back().text.contains("Searched for: orvel-linux-x86_64"));
        QVERIFY(window.output_terminal().toPlainText().contains("CLI not found. Searched 14 locations."));
    }

    // Entries are compared as text, with one exception: a leading "~/" stands for the home given
    // as the last argument. With home "/h", "~/.local/bin" becomes "/h/.local/bin" and matches,
    // while "~other/.local/bin" stays as it is. Neither a trailing slash nor a "/./" is normalised
    // away, and a longer or shorter path is no match.
    void linux_path_test() {
        struct Case {
            const char* path;
            bool on_path;
        };
        const Case cases[] = {
            {"/usr/bin:/h/.local/bin:/bin", true},
            {"~/.local/bin", true},
            {"/h/.local/bin/", false},
            {"/h/.local/bin2:/h/.local", false},
            {"", false},
            {"~other/.local/bin", false},
            {"/usr/bin::~/.local/bin", true},
            {"/h/./.local/bin", false},
        };
        for (const Case& c : cases) QVERIFY2(linux_path_has_dir(c.path, "/h/.local/bin", "/h") == c.on_path, c.path);
    }

    // The command passes through two layers of quoting, the shell's inside AppleScript's. The test
    // undoes the outer layer by hand, lets bash undo the inner one, and then checks which
    // arguments the commands really received.
    void macos_chain_survives_blanks_quotes_and_backslashes() {
        ThrowawayHome home;
        const stdfs::path stand_ins = home.path() / "stand-ins";
        stdfs::create_directories(stand_ins);
        const stdfs::path record = home.path() / "record";
        for (const char* name : {"mkdir", "sync", "ditto", "chmod", "xattr"})
            write_program(stand_ins / name, "#!/bin/bash\nprintf '%s\\n' \"" + std::string(name) + "\" \"$@\" >> '" +
                                                record.string() + "'\n");
        // The path holds a blank, double quotes, a variable, backticks, a backslash and a single
        // quote, each of which bash would treat specially if the quoting slipped.
        const std::string cli = "/Apps/My \"ORVEL\" $HOME `id` \\dir's/orvel";
        const std::string target = "/usr/local/bin/or vel\\\"";
        const auto argv = macos_install_argv(cli, target);
        QCOMPARE(argv.size(), std::size_t(3));
        QCOMPARE(argv[0], std::string("osascript"));
        QCOMPARE(argv[1], std::string("-e"));
        // Read the AppleScript string back as AppleScript reads it, then run the line with bash.
        const std::string script = argv[2];
        const std::string head = "do shell script \"", tail = "\" with administrator privileges";
        // The size test keeps the substr() calls below in range, where the lengths of head and
        // tail are subtracted.
        QVERIFY(script.rfind(head, 0) == 0 && script.size() > head.size() + tail.size());
        QCOMPARE(script.substr(script.size() - tail.size()), tail);
        std::string inner = script.substr(head.size(), script.size() - head.size() - tail.size()), shell;
        for (std::size_t i = 0; i < inner.size(); ++i) {
            if (inner[i] == '"') QFAIL("a bare double quote ends the AppleScript string");
            if (inner[i] == '\\') ++i;
            shell += inner[i];
        }
        QCOMPARE(shell, macos_install_shell_command(cli, target));
        const auto run = orvel::process::run({"/bin/bash", "-c", "PATH='" + stand_ins.string() + "'; " + shell},
                                             std::chrono::seconds(10));
        QCOMPARE(run.exit_code, 0);
        // The record proves the order as well as the arguments: the folder is made first, the copy
        // comes before chmod and xattr, and a sync runs before the copy, after it and at the end.
        QCOMPARE(QString::fromStdString(slurp(record)),
                 QString::fromStdString("mkdir\n-p\n/usr/local/bin\nsync\nditto\n" + cli + "\n" + target +
                                        "\nsync\nchmod\n+x\n" + target + "\nxattr\n-cr\n" + target + "\nsync\n"));
    }

    // The success and error texts are compared in full, the question and the likely-success text
    // only by their opening lines.
    void macos_texts() {
        QCOMPARE(macos_success_text("ORVEL 5.1.2"),
                 "CLI tool installed successfully!\n\n✓ Installed to /usr/local/bin/orvel\n✓ Security quarantine "
                 "cleared\n✓ Verified working: ORVEL 5.1.2\n\n" +
                     kUsage);
        QVERIFY(macos_install_question().startsWith(
            "This will install the 'orvel' command-line tool to /usr/local/bin.\n\nThe installation will:\n"));
        QVERIFY(macos_likely_success_text("/usr/local/bin/orvel")
                    .startsWith("CLI tool was installed to /usr/local/bin/orvel\n\n✓ Files copied successfully\n"));
        QCOMPARE(macos_verification_error_text("boom"),
                 QString("CLI tool was installed but verification failed:\n\nboom\n\nTry running: orvel --version"));
        struct Cancel {
            int status;
            const char* error;
            bool cancelled;
        };
        // Status 128 counts as cancelled even without a message, while status 1 does so only when
        // the message says it: the same status with a ditto error is a real failure.
        for (const Cancel& c : {Cancel{1, "execution error: User canceled. (-128)", true}, Cancel{128, "", true},
                                Cancel{1, "execution error: ditto: No such file", false}})
            QVERIFY2(macos_user_cancelled(c.status, c.error) == c.cancelled, c.error);
    }

    void windows_texts_and_path_test() {
        // The first argument, when present, is the base of the default folder; without it the
        // second one is used, which gives C:\Users\ann\ORVEL.
        QCOMPARE(windows_default_install_dir(std::string("C:\\Users\\ann\\AppData\\Local"), "C:\\Users\\ann"),
                 std::string("C:\\Users\\ann\\AppData\\Local\\ORVEL"));
        QCOMPARE(windows_default_install_dir(std::nullopt, "C:\\Users\\ann"), std::string("C:\\Users\\ann\\ORVEL"));
        struct Name {
            const char* chosen;
            const char* saved;
        };
        // The ending is added unless the name already has it in either case: "orvel.EXE" stays as
        // it is, but "orvel.exe.bak" ends in something else and becomes "orvel.exe.bak.exe".
        for (const Name& n : {Name{"C:/t/orvel", "C:/t/orvel.exe"}, Name{"C:/t/orvel.EXE", "C:/t/orvel.EXE"},
                              Name{"C:/t/orvel.exe.bak", "C:/t/orvel.exe.bak.exe"}})
            QCOMPARE(windows_with_exe(n.chosen), QString(n.saved));

        const std::string dir = "C:\\Users\\Ann\\AppData\\Local\\ORVEL";
        struct PathCase {
            const char* path;
            bool on_path;
        };
        // Unlike the Linux test, this one ignores case, the kind of slash and a trailing
        // backslash, and resolves "." and "..": in the third entry "x\.." cancels out. "ORVEL2"
        // must still fail, so a common prefix is not enough, and empty entries match nothing.
        const PathCase cases[] = {
            {"C:\\Windows;c:/users/ann/appdata/local/orvel", true},
            {"C:\\Windows;C:\\Users\\Ann\\AppData\\Local\\ORVEL\\", true},
            {"C:\\Users\\Ann\\x\\..\\AppData\\.\\Local\\ORVEL", true},
            {"C:\\Users\\Ann\\AppData\\Local\\ORVEL2", false},
            {";;", false},
            {"", false},
        };
        for (const PathCase& c : cases) QVERIFY2(windows_path_has_dir(c.path, dir) == c.on_path, c.path);

        // The last argument says whether the folder is on PATH: false gives the step-by-step
        // advice with the folder filled in, true the short text.
        const auto [title, text] = windows_success_box("C:\\T\\orvel.exe", "C:\\T", false);
        QCOMPARE(title, QString("Success - Add to PATH"));
        QVERIFY(text.contains("4. Click 'New' and add:\n   C:\\T\n5. Click OK on all dialogs"));
        QVERIFY(text.endsWith("Or run directly:\n  \"C:\\T\\orvel.exe\" --help"));
        const auto [on_title, on_text] = windows_success_box("C:\\T\\orvel.exe", "C:\\T", true);
        QCOMPARE(on_title, QString("Success"));
        QCOMPARE(on_text,
                 "CLI tool installed successfully!\n\n✓ Installed to: C:\\T\\orvel.exe\n\nThe folder is "
                 "already in your PATH.\n" +
                     kUsage);
        QCOMPARE(windows_permission_text("denied"),
                 QString("Permission denied when installing CLI.\n\nError: denied\n\nTry running the GUI as "
                         "Administrator, or choose a different location."));
    }
};

ORVEL_DESKTOP_TEST_MAIN(CliInstallTest)
#include "test_cli_install.moc"
