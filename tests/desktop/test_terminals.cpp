// Terminals for real, under Xvfb with a D-Bus session (as a desktop has): xterm, konsole,
// xfce4-terminal and gnome-terminal each run the SSH command line with a stand-in `orvel`
// (first on a private search path) that records its arguments; the target must arrive as one
// unchanged argument however nasty it is. Auto-detection and the settings file's override run
// against stand-in terminals. At the end of the road the practice lab is connected and the SSH
// button's command line, run in xterm, logs in to the lab workstation through the real
// `orvel ssh`. Runs inside scripts/sandbox (its own display, bus and ports).
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QtTest>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/fs/atomic_file.h"
#include "core/process/process_table.h"
#include "core/process/run.h"
#include "core/process/which.h"
#include "core/registry/connection_manager.h"
#include "core/tunnel/socks5_manager.h"
#include "desktop/common/off_gui_runner.h"
#include "desktop/shell/orvel_main_window.h"
#include "desktop/shell/output_terminal.h"
#include "desktop/ssh/ssh_dialog.h"
#include "desktop/ssh/terminal_commands.h"
#include "desktop/ssh/terminal_launcher.h"
#include "desktop_test_env.h"
#include "log_lines.h"
#include "practice_lab.h"
#include "scripted_ask.h"

using namespace orvel;
using namespace orvel::gui;
namespace stdfs = std::filesystem;
using Argv = std::vector<std::string>;

using orvel::gui::test::LogLines;

namespace {

// Upper limit for polling, not a fixed wait: the QTRY macros return as soon as their condition
// holds, so a high value only costs time when a terminal fails to run its command.
constexpr int TERMINAL_TIMEOUT_MS = 30000;

// Each target holds a character that a shell treats specially: a space, a semicolon, a single
// quote, double quotes, a dollar sign or a backslash. If one quoting layer were lost,
// "trainee@work station" would arrive as two words and $HOME would be expanded. The backslashes in
// the source are C++ escapes, so the last target contains a single backslash.
const std::vector<std::string> NASTY_TARGETS = {
    "trainee@work station",  "trainee@a;touch /tmp/pwned", "o'brien@workstation",
    "say\"hi\"@workstation", "$HOME@workstation",          "back\\slash@workstation",
};

/// A server started for the whole program; its first output line is what it announces.
struct Server {
    // Stays -1 when nothing was started; cleanupTestCase terminates only pids above 0.
    pid_t pid = -1;
    std::string announced;
};

// Spawns the program with its standard output on a pipe and blocks until the first newline or end
// of file. A program that exits silently leaves `announced` empty, which is how initTestCase
// detects a failed start. Nothing reads the pipe after that line, so this suits only servers that
// have no more to say on standard output.
Server start_announcing(const Argv& argv) {
    int fds[2];
    // Close-on-exec keeps these descriptors out of programs executed later; a stray copy of the
    // write end would hold back the end of file that the read loop relies on.
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    process::SpawnOptions options;
    options.stdout_fd = fds[1];
    Server server;
    server.pid = process::spawn(argv, options);
    ::close(fds[1]);
    // The parent's own write end is closed by now, so read returns 0 once the child is gone; with
    // it open, a server that died early would leave this loop waiting forever.
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') server.announced += c;
    ::close(fds[0]);
    return server;
}

void write_executable(const stdfs::path& path, const std::string& text) {
    fs::write_file_atomically(path, text, stdfs::perms(0755));
}

/// NUL-separated words of a file.
Argv words_of(const stdfs::path& file) {
    const std::string text = orvel::test::slurp(file);
    Argv words;
    std::size_t start = 0;
    // Every word must end in NUL, so empty arguments survive and text after the last NUL is
    // dropped. For "ssh\0me@host\0" the first NUL is at 3, giving "ssh", and the search resumes at
    // 4 to give "me@host".
    for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
        words.push_back(text.substr(start, end - start));
    return words;
}

// The brackets make argument borders visible in failure messages: {"ssh", "a b"} prints as [ssh]
// [a b], whereas a plain join would look the same as three words.
QString shown(const Argv& argv) {
    QStringList parts;
    for (const auto& a : argv) parts << "[" + QString::fromStdString(a) + "]";
    return parts.join(' ');
}

/// Ends the processes of this sandbox whose program is `name` (the terminal windows a case
/// opened; the sandbox keeps other programs' processes out of reach).
void close_terminals(const std::string& name) {
    for (const auto& p : process::list_processes()) {
        const std::string program = p.args.empty() ? p.name : stdfs::path(p.args.front()).filename().string();
        // Either match is enough: a first argument of /usr/bin/xterm is reduced to "xterm", and a
        // process whose first argument says something else can still match by its process name.
        if (program == name || p.name == name) process::kill(p.pid);
    }
}

// Both keys go into each update, so a case states its whole terminal choice instead of leaning on
// the previous one. The write uses a separate, short-lived manager, so a launcher's own registry
// sees it only through what the two managers share.
void set_terminal_settings(const std::optional<std::string>& app, const std::optional<std::string>& custom) {
    ConnectionManager().update_settings(std::nullopt, SettingUpdates{{"app", app}, {"custom_command", custom}});
}

/// Runs `act` on the next modal dialog of type T once it is open (the window may wait in its
/// runner before it opens one, so this looks again and again rather than blocking).
template <class T, class Act>
void when_dialog_opens(Act act) {
    // Parented to the application so that a timer whose dialog never appears is still freed at
    // exit.
    auto* timer = new QTimer(QCoreApplication::instance());
    timer->setInterval(50);
    QObject::connect(timer, &QTimer::timeout, [timer, act] {
        // The cast gives null when there is no modal widget or when it is of another type; the
        // timer then simply tries again 50 ms later.
        if (auto* dialog = qobject_cast<T*>(QApplication::activeModalWidget())) {
            // Stopped before `act` runs, because `act` may process events and a further tick would
            // handle the same dialog twice. The deletion is deferred since this code runs inside
            // the timer's own signal.
            timer->stop();
            timer->deleteLater();
            act(*dialog);
        }
    });
    timer->start();
}

}  // namespace

// Qt Test calls initTestCase once, then init before each test function, and cleanupTestCase at the
// end. The functions share one X display, one session bus and the process environment, which the
// programs they start inherit; a change to PATH, HOME or the settings therefore carries over
// unless it is put back.
class TestTerminals final : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        // Copied into a string because later setenv calls may invalidate the pointer that getenv
        // returns.
        original_path_ = std::getenv("PATH");
        // With -displayfd 1 Xvfb picks a free display number itself and writes it to standard
        // output once it is ready; an announced "5" becomes DISPLAY ":5".
        xvfb_ = start_announcing({"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x1024x24"});
        QVERIFY2(!xvfb_.announced.empty(), "Xvfb did not start");
        ::setenv("DISPLAY", (":" + xvfb_.announced).c_str(), 1);
        // Started after DISPLAY is set, because services that the bus activates inherit the
        // daemon's environment and need the display. Without --nofork the recorded pid would not
        // be that of the lasting daemon, and cleanup would miss it.
        bus_ = start_announcing({"dbus-daemon", "--session", "--nofork", "--print-address=1"});
        QVERIFY2(!bus_.announced.empty(), "no D-Bus session bus");
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.announced.c_str(), 1);
        // The terminals are ordinary X programs; this test program itself stays offscreen.
        ::unsetenv("QT_QPA_PLATFORM");
    }

    void cleanupTestCase() {
        for (const pid_t pid : {bus_.pid, xvfb_.pid})
            if (pid > 0) process::terminate(pid);
    }

    // A failed QVERIFY returns from the test function at once and skips its own restore, so PATH
    // is reset here before the next one starts.
    void init() { ::setenv("PATH", original_path_.c_str(), 1); }

    void real_terminals_hand_the_target_over_unchanged() {
        QTemporaryDir dir;
        const stdfs::path bin = stdfs::path(dir.path().toStdString()) / "bin";
        stdfs::create_directories(bin);
        // The shell repeats the printf format for each argument, which gives the NUL-terminated
        // words that words_of reads. Writing to a .new file and renaming it makes the record
        // appear complete in one step, so the polling below cannot read half a record.
        write_executable(bin / "orvel",
                         "#!/bin/sh\nprintf '%s\\0' \"$@\" > \"$ORVEL_TEST_RECORD.new\"\n"
                         "mv \"$ORVEL_TEST_RECORD.new\" \"$ORVEL_TEST_RECORD\"\n");
        ::setenv("PATH", (bin.string() + ":" + original_path_).c_str(), 1);

        OffGuiRunner runner;
        OutputTerminal view;
        LogLines log(view);
        ConnectionManager registry;
        TerminalLauncher launcher(runner, view, registry,
                                  [](const std::string& name) { return process::find_executable(name).has_value(); });
        // One record file for every run: xfce4-terminal and gnome-terminal hand later windows to
        // their first instance, which starts them with its own environment.
        const stdfs::path record = stdfs::path(dir.path().toStdString()) / "record";
        ::setenv("ORVEL_TEST_RECORD", record.c_str(), 1);
        for (const char* terminal : {"xterm", "konsole", "xfce4-terminal", "gnome-terminal"}) {
            set_terminal_settings(std::string(terminal), std::nullopt);
            for (const auto& target : NASTY_TARGETS) {
                // Without this the record of the previous target would satisfy the wait below
                // before the new window had run anything.
                stdfs::remove(record);
                // Port 22 adds no argument, which is why the expected words further down are just
                // "ssh" and the target.
                const std::string cmd = path_cli_ssh_command(22, target, Platform::Linux);
                QVERIFY2(launcher._open_linux_terminal_with_command(cmd), qPrintable(log.all().join('\n')));
                QVERIFY(log.has(QString("[SUCCESS] Opened SSH in %1").arg(terminal)));
                QTRY_VERIFY2_WITH_TIMEOUT(
                    stdfs::exists(record),
                    qPrintable(QString("%1 with %2: no run; %3").arg(terminal, target.c_str(), log.all().join('\n'))),
                    TERMINAL_TIMEOUT_MS);
                const Argv args = words_of(record);
                // The whole list is compared, so a target split at its space, giving [ssh]
                // [trainee@work] [station], fails just as a changed character does.
                QVERIFY2((args == Argv{"ssh", target}),
                         qPrintable(QString("%1 with %2: %3").arg(terminal, target.c_str(), shown(args))));
            }
            close_terminals(terminal);
            // gnome-terminal's windows belong to a separate server process, so ending the client
            // alone would leave them open.
            if (std::string(terminal) == "gnome-terminal") close_terminals("gnome-terminal-server");
        }
    }

    void auto_detection_and_the_override() {
        // The three outcomes a launcher can meet: an early exit with status 3 and a message on
        // standard error, an early exit with 0, and a program that keeps running.
        enum class Acts { fails, exits_ok, runs };
        struct Case {
            const char* what;
            std::map<std::string, Acts> terminals;  ///< stand-ins on the search path
            std::optional<std::string> app;
            std::optional<std::string> custom;
            bool opened;
            std::vector<Argv> tries;  ///< each stand-in run: its name and arguments
            QStringList lines;        ///< log lines that must be there
        };
        const std::string cmd = "orvel ssh trainee@workstation-qx150";
        // Written out by hand for the kgx and myterm expectations, so those do not depend on
        // _linux_terminal_argv. The trailing exec bash leaves a shell in the window after ssh
        // ends.
        const std::string stay = cmd + "; exec bash";
        std::map<std::string, Acts> all_fail;
        std::vector<Argv> all_tries;
        // The expectation follows the production order list, so a terminal added there is covered
        // automatically. The order itself is pinned only by the handwritten cases, such as ptyxis,
        // gnome-terminal, then konsole.
        for (const auto& name : LINUX_TERMINAL_AUTODETECT_ORDER) {
            all_fail[name] = Acts::fails;
            all_tries.push_back(_linux_terminal_argv(name, cmd));
        }
        // The number of tries carries the meaning. With gnome-console configured, kgx runs and
        // fails, auto-detection reaches kgx again and it fails again, then xterm starts: three
        // tries. In the custom commands, each {cmd} becomes three separate words, and without a
        // placeholder those words are appended. In the last case badterm fails and xterm is next,
        // although app names the installed myterm.
        const std::vector<Case> cases = {
            {"none installed", {}, std::nullopt, std::nullopt, false, {}, {}},
            {"all fail, tried in order",
             all_fail,
             std::nullopt,
             std::nullopt,
             false,
             all_tries,
             {"[WARN] ptyxis failed: cannot open display", "[WARN] xterm failed: cannot open display"}},
            {"the first that starts wins",
             {{"ptyxis", Acts::fails}, {"gnome-terminal", Acts::fails}, {"konsole", Acts::runs}, {"xterm", Acts::runs}},
             std::nullopt,
             std::nullopt,
             true,
             {_linux_terminal_argv("ptyxis", cmd), _linux_terminal_argv("gnome-terminal", cmd),
              _linux_terminal_argv("konsole", cmd)},
             {"[SUCCESS] Opened SSH in konsole"}},
            {"ending with 0 at once counts as opened",
             {{"xterm", Acts::exits_ok}},
             std::nullopt,
             std::nullopt,
             true,
             {_linux_terminal_argv("xterm", cmd)},
             {"[SUCCESS] Opened SSH in xterm"}},
            {"gnome-console is kgx, tried again at its place",
             {{"kgx", Acts::fails}, {"xterm", Acts::runs}},
             std::string("gnome-console"),
             std::nullopt,
             true,
             {{"kgx", "-e", "bash -c '" + stay + "'"},
              {"kgx", "-e", "bash -c '" + stay + "'"},
              _linux_terminal_argv("xterm", cmd)},
             {"[WARN] Configured terminal 'gnome-console' failed - falling back to autodetect"}},
            {"configured in other letter case",
             {{"konsole", Acts::runs}, {"xterm", Acts::runs}},
             std::string("  Konsole "),
             std::nullopt,
             true,
             {_linux_terminal_argv("konsole", cmd)},
             {"[SUCCESS] Opened SSH in konsole"}},
            {"an unlisted terminal",
             {{"myterm", Acts::runs}, {"xterm", Acts::runs}},
             std::string("myterm"),
             std::nullopt,
             true,
             {{"myterm", "-e", "bash", "-c", stay}},
             {"[SUCCESS] Opened SSH in myterm"}},
            {"a configured terminal not installed",
             {{"xterm", Acts::runs}},
             std::string("nosuchterm"),
             std::nullopt,
             true,
             {_linux_terminal_argv("xterm", cmd)},
             {"[WARN] Configured terminal 'nosuchterm' not found - falling back to autodetect"}},
            {"custom command, {cmd} in the middle and again",
             {{"myterm", Acts::runs}, {"xterm", Acts::runs}},
             std::nullopt,
             std::string("myterm --title ORVEL -e {cmd} --then {cmd}"),
             true,
             {{"myterm", "--title", "ORVEL", "-e", "orvel", "ssh", "trainee@workstation-qx150", "--then", "orvel",
               "ssh", "trainee@workstation-qx150"}},
             {"[INFO] Using configured custom terminal command: myterm --title ORVEL -e " +
                  QString::fromStdString(cmd) + " --then " + QString::fromStdString(cmd),
              "[SUCCESS] Opened SSH via custom_command"}},
            {"custom command without {cmd}",
             {{"myterm", Acts::exits_ok}},
             std::nullopt,
             std::string("myterm -x"),
             true,
             {{"myterm", "-x", "orvel", "ssh", "trainee@workstation-qx150"}},
             {"[SUCCESS] Opened SSH via custom_command"}},
            {"a failing custom command falls back to auto-detection, not to app",
             {{"badterm", Acts::fails}, {"myterm", Acts::runs}, {"xterm", Acts::runs}},
             std::string("myterm"),
             std::string("badterm {cmd}"),
             true,
             {{"badterm", "orvel", "ssh", "trainee@workstation-qx150"}, _linux_terminal_argv("xterm", cmd)},
             {"[WARN] custom_command exited immediately - falling back to autodetect",
              "[SUCCESS] Opened SSH in xterm"}},
        };

        for (const Case& c : cases) {
            QTemporaryDir dir;
            const stdfs::path bin = stdfs::path(dir.path().toStdString()) / "bin";
            const stdfs::path tries = stdfs::path(dir.path().toStdString()) / "tries";
            stdfs::create_directories(bin);
            for (const auto& [name, acts] : c.terminals) {
                std::string script =
                    "#!/bin/sh\n{ printf '%s\\0' \"${0##*/}\" \"$@\"; printf '\\n'; } >> '" + tries.string() + "'\n";
                if (acts == Acts::fails) script += "echo 'cannot open display' >&2\nexit 3\n";
                if (acts == Acts::exits_ok) script += "exit 0\n";
                if (acts == Acts::runs) script += "exec /bin/sleep 2\n";
                write_executable(bin / name, script);
            }
            ::setenv("PATH", bin.c_str(), 1);
            set_terminal_settings(c.app, c.custom);

            OffGuiRunner runner;
            OutputTerminal view;
            LogLines log(view);
            ConnectionManager registry;
            TerminalLauncher launcher(runner, view, registry, [](const std::string& name) {
                return process::find_executable(name).has_value();
            });
            QVERIFY2(launcher._open_linux_terminal_with_command(cmd) == c.opened, c.what);

            std::vector<Argv> seen;
            const std::string text = orvel::test::slurp(tries);
            std::size_t start = 0;
            // The length 2 must be given because the separator starts with NUL; as a plain C
            // string it would count as empty and match everywhere. A newline alone inside an
            // argument does not end a record.
            for (std::size_t end; (end = text.find("\0\n", start, 2)) != std::string::npos; start = end + 2) {
                Argv argv;
                // The extra character keeps the record's last NUL, which the inner loop needs to
                // find the last word. For "xterm\0-e\0\n" the separator is at 8, so nine
                // characters are taken and the next record starts at 10.
                const std::string record = text.substr(start, end - start + 1);
                std::size_t s = 0;
                for (std::size_t e; (e = record.find('\0', s)) != std::string::npos; s = e + 1)
                    argv.push_back(record.substr(s, e - s));
                seen.push_back(argv);
            }
            QStringList seen_text;
            for (const auto& argv : seen) seen_text << shown(argv);
            // Order and count must match too, so a terminal started after one had already
            // succeeded fails the case.
            QVERIFY2(seen == c.tries, qPrintable(QString("%1: %2").arg(c.what, seen_text.join(" | "))));
            for (const auto& line : c.lines)
                QVERIFY2(log.has(line),
                         qPrintable(QString("%1: no \"%2\" in\n%3").arg(c.what, line, log.all().join('\n'))));
        }
        ::setenv("PATH", original_path_.c_str(), 1);
        // The last case leaves a custom command and an app stored; clearing them keeps them from
        // reaching the next test function.
        set_terminal_settings(std::nullopt, std::nullopt);
    }

    // Runs the whole chain: connect the window to the lab, accept the SSH dialog, let xterm run
    // the logged command, and wait for a file that only a completed login writes.
    void the_ssh_button_logs_in_to_the_lab_in_xterm() {
        orvel::test::PracticeLab lab;
        // OpenSSH reads ~/.ssh/config from the passwd entry: the window's HOME must be that one.
        const std::string old_home = std::getenv("HOME");
        ::setenv("HOME", ::getpwuid(::getuid())->pw_dir, 1);
        // Must come after HOME is switched, since the path is built from the new value.
        const stdfs::path proof = stdfs::path(std::getenv("HOME")) / "logged-in";
        // The workstation writes who logged in, then ends the session.
        const std::string key = orvel::test::slurp(lab.dir() / "authorized_keys");
        // A command= option before a key makes sshd run that command whatever the client asks for,
        // so the file proves a login with this key. The path sits inside double quotes and is read
        // by a shell, so it must contain no characters special to either.
        orvel::test::write_text(lab.dir() / "authorized_keys", "command=\"id -un > " + proof.string() + "\" " + key);
        {
            ConnectionManager settings;
            // Stored before the window is created. custom_command is cleared because a custom
            // command is tried ahead of app and would keep xterm from being chosen.
            settings.update_settings(SettingUpdates{{"user", lab.user()}, {"identity_file", lab.key_path().string()}},
                                     SettingUpdates{{"app", std::string("xterm")}, {"custom_command", std::nullopt}});
        }

        gui::test::ScriptedAsk boxes;
        ScopedAsk scoped(boxes);
        ORVELMainWindow window;
        LogLines log(window.output_terminal());
        window.runner().post([&] { window.connect_from_protocol(QString::fromStdString(lab.url())); });
        QTRY_VERIFY_WITH_TIMEOUT(log.has("[SUCCESS] Connected and verified successfully!"), 60000);
        // The success line can appear while the runner is still finishing its job, so the dialog
        // is opened only once it is idle.
        QTRY_VERIFY(!window.runner().busy());

        // Has to be armed before open_ssh_dialog: the log checks after that call do not wait, so
        // the dialog must be filled in and accepted while the call is still running.
        when_dialog_opens<SSHDialog>([&lab](SSHDialog& dialog) {
            QCOMPARE(dialog.host_input()->text(), QString("workstation-conn-1"));
            dialog.user_input()->setText(QString::fromStdString(lab.user()));
            dialog.accept();
        });
        window.open_ssh_dialog();

        const QString target = QString::fromStdString(lab.user()) + "@workstation-conn-1";
        // Resolves symbolic links so the path can be compared with the logged one as text;
        // canonical throws if the binary does not exist.
        const QString cli = QString::fromStdString(stdfs::canonical(stdfs::path(ORVEL_BINARY_DIR) / "orvel").string());
        QVERIFY2(log.has("[INFO] Launching SSH to: " + target), qPrintable(log.all().join('\n')));
        QVERIFY(log.has("[INFO] Using bundled CLI: orvel"));
        QVERIFY(log.has("[INFO] Command: \"" + cli + "\" ssh " + target));
        QVERIFY(log.has("[SUCCESS] Opened SSH in xterm"));
        // The shell creates the file for the redirection before id writes into it, so existence
        // alone could be seen while it is still empty.
        QTRY_VERIFY_WITH_TIMEOUT(stdfs::exists(proof) && !orvel::test::slurp(proof).empty(), TERMINAL_TIMEOUT_MS);
        // id ends its output with a newline, hence the one added to the expected user name.
        QCOMPARE(orvel::test::slurp(proof), lab.user() + "\n");

        close_terminals("xterm");
        SOCKS5Manager::disconnect(std::nullopt);
        ::setenv("HOME", old_home.c_str(), 1);
    }

private:
    std::string original_path_;
    Server xvfb_;
    Server bus_;
};

// Supplies the program's main. The moc output is included after it because a class with Q_OBJECT
// defined in a .cpp file needs its generated code in the same translation unit.
ORVEL_DESKTOP_TEST_MAIN(TestTerminals)
#include "test_terminals.moc"
