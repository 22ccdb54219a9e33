// The SSH, sshuttle and settings dialogs and the window's session buttons: dialog values as
// tables, the settings dialog through the real settings file, the refusals before a terminal
// opens, and the sshuttle and SSH launches with stand-in programs on a private search path.
#include <signal.h>
#include <sys/wait.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QtTest>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/app/constants.h"
#include "core/fs/atomic_file.h"
#include "core/process/run.h"
#include "core/registry/connection_manager.h"
#include "desktop/settings/settings_dialog.h"
#include "desktop/shell/orvel_main_window.h"
#include "desktop/shell/output_terminal.h"
#include "desktop/ssh/ssh_dialog.h"
#include "desktop/sshuttle/sshuttle_dialog.h"
#include "desktop_test_env.h"
#include "log_lines.h"
#include "scripted_ask.h"
#include "test_env.h"

using namespace orvel;
using namespace orvel::gui;
using orvel::gui::test::ScriptedAsk;
namespace stdfs = std::filesystem;

using orvel::gui::test::LogLines;

namespace {

/// A fresh HOME (registry, settings) for one test.
class ScopedHome final {
public:
    // The old value is copied into a std::string before HOME changes, because setenv may
    // invalidate the pointer that getenv returned. HOME must be set when this runs, as a
    // std::string cannot be built from null.
    ScopedHome() : old_(std::getenv("HOME")) { ::setenv("HOME", QFile::encodeName(dir_.path()).constData(), 1); }
    // The destructor body runs before the members are destroyed, so HOME already points back to
    // the old directory when the temporary one is deleted.
    ~ScopedHome() { ::setenv("HOME", old_.c_str(), 1); }
    ScopedHome(const ScopedHome&) = delete;
    ScopedHome& operator=(const ScopedHome&) = delete;
    stdfs::path path() const { return dir_.path().toStdString(); }

private:
    // Removes itself and its contents on destruction, so whatever a test puts under path(), such
    // as the copied programs, disappears with it.
    QTemporaryDir dir_;
    std::string old_;
};

/// A live tunnel as the window sees one: a process named wstunnel (a copy of sleep).
class FakeTunnel final {
public:
    // The copy's file name is what gives the process its name. Declare the tunnel after the
    // ScopedHome that owns `dir`, so that the process is killed before its program file is
    // removed.
    explicit FakeTunnel(const stdfs::path& dir) {
        const stdfs::path program = dir / "wstunnel";
        stdfs::copy_file("/bin/sleep", program, stdfs::copy_options::overwrite_existing);
        // The process must outlive the test body that uses it. Should the destructor not run,
        // sleep still ends by itself after 300 seconds.
        pid_ = process::spawn({program.string(), "300"});
    }
    // waitpid follows the kill to reap the child; without it a zombie would keep the pid occupied
    // until the test program ends.
    ~FakeTunnel() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    // Copying would make two objects kill the same pid, and by the second time that number could
    // belong to another process.
    FakeTunnel(const FakeTunnel&) = delete;
    FakeTunnel& operator=(const FakeTunnel&) = delete;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_;
};

/// Runs `act` on the next modal dialog of type T once it is open (the window may wait in its
/// runner before it opens one, so this looks again and again rather than blocking).
template <class T>
void when_dialog_opens(std::function<void(T&)> act) {
    // The timer lives on the heap under the application object because this function returns
    // before the dialog exists. Call it before the window method that opens the dialog: that
    // method blocks in a modal loop, and the timer fires inside that loop.
    auto* timer = new QTimer(QCoreApplication::instance());
    timer->setInterval(20);
    // `act` is captured by value, since the parameter is gone by the time the timer fires.
    // Anything the action itself captures by reference must still live until the dialog has
    // closed.
    QObject::connect(timer, &QTimer::timeout, [timer, act] {
        // The cast gives null both when no modal widget is open and when the open one has another
        // type, so in either case the next tick tries again.
        if (auto* dialog = qobject_cast<T*>(QApplication::activeModalWidget())) {
            // Stopped before `act` runs, so an action that enters an event loop of its own cannot
            // trigger it a second time. Deletion is deferred because this code runs inside the
            // timer's own signal.
            timer->stop();
            timer->deleteLater();
            act(*dialog);
        }
    });
    timer->start();
}

// Writes through a registry object of its own, so a ScopedHome must already be in place. All rooms
// share the one `pid`; without it they are registered with no process and do not count as live.
// Note that the tuple has the name before the port, while add_connection takes the port first.
void register_classrooms(const std::vector<std::tuple<std::string, std::string, int>>& rooms,
                         std::optional<pid_t> pid = std::nullopt) {
    ConnectionManager registry;
    for (const auto& [sku, name, port] : rooms)
        registry.add_connection(sku, "wss://lab.example.net/socks5", port, name, pid);
}

// Mode 0755 gives the file the execute bits it needs to be found and run as a program on the
// search path.
void write_executable(const stdfs::path& path, const std::string& text) {
    fs::write_file_atomically(path, text, stdfs::perms(0755));
}

const QString UTILITY = QString("utility.") + VPN_DOMAIN + " (172.25.250.220)";

}  // namespace

// Qt Test runs each private slot as a test of its own. Each one sets up its own ScopedHome before
// touching the registry or a dialog, so no classroom or setting leaks from one test to the next.
class TestSessionDialogs final : public QObject {
    Q_OBJECT

private slots:
    // The table checks what get_values() returns after a set of edits; the second half then checks
    // labels and how the three DNS boxes act on each other, which the returned values alone do not
    // show.
    void sshuttle_dialog_values() {
        ScopedHome home;
        register_classrooms({{"abc", "Lab 1", 1081}, {"xyz", "Lab 2", 1082}});
        struct Case {
            const char* what;
            std::function<void(SSHuttleDialog&)> act;
            QString user, host;
            bool zqp;
            QString dns;
            bool custom;
            QString sku;
        };
        const Case cases[] = {
            {"defaults", [](SSHuttleDialog&) {}, "trainee", SSHUTTLE_DEFAULT_HOST, false, SSHUTTLE_DNS_UTILITY, false,
             "abc"},
            {"typed values stripped, second classroom, bastion",
             [](SSHuttleDialog& d) {
                 d.user_input()->setText("  root ");
                 d.host_input()->setText(" servera ");
                 // Index 1 is the second registered classroom, xyz. The selected classroom changes
                 // the sku only; the typed host servera stays.
                 d.classroom_combo()->setCurrentIndex(1);
                 d.bastion_check()->setChecked(true);
             },
             "root", "servera", false, SSHUTTLE_DNS_BASTION, false, "xyz"},
            {"quick select and the extra subnet",
             [](SSHuttleDialog& d) {
                 // Entry 0 is the prompt, 1 is workstation-abc and 2 is workstation-xyz. The pick
                 // fills in the host but leaves the classroom combo alone, so the expected sku is
                 // still abc.
                 d.quick_select()->setCurrentIndex(2);
                 d.zqp_check()->setChecked(true);
             },
             "trainee", "workstation-xyz", true, SSHUTTLE_DNS_UTILITY, false, "abc"},
            {"custom DNS as typed, stripped",
             [](SSHuttleDialog& d) {
                 d.custom_check()->setChecked(true);
                 // The leading zero must survive: the dialog trims the text but does not rewrite
                 // it as 10.1.1.1.
                 d.custom_dns_input()->setText(" 010.1.1.1 ");
             },
             "trainee", SSHUTTLE_DEFAULT_HOST, false, "010.1.1.1", true, "abc"},
            {"custom box back off: the utility again",
             [](SSHuttleDialog& d) {
                 d.custom_check()->setChecked(true);
                 // This address stays typed in the field when the utility box is checked next, yet
                 // it must not reach the values: the checked box decides, not the field's content.
                 d.custom_dns_input()->setText("10.0.0.53");
                 d.utility_check()->setChecked(true);
             },
             "trainee", SSHUTTLE_DEFAULT_HOST, false, SSHUTTLE_DNS_UTILITY, false, "abc"},
        };
        for (const auto& c : cases) {
            // A new dialog for each case, so the edits of one cannot show up in the next; the two
            // registered classrooms stay the same throughout.
            SSHuttleDialog dialog(nullptr, nullptr);
            c.act(dialog);
            const SSHuttleValues v = dialog.get_values();
            QVERIFY2(v.username == c.user && v.hostname == c.host && v.include_zqp == c.zqp && v.dns_server == c.dns &&
                         v.dns_is_custom == c.custom,
                     qPrintable(QString("%1: %2 %3 %4 %5 %6")
                                    .arg(c.what, v.username, v.hostname)
                                    .arg(v.include_zqp)
                                    .arg(v.dns_server)
                                    .arg(v.dns_is_custom)));
            QCOMPARE(dialog.get_selected_sku(), std::optional<QString>(c.sku));
        }

        SSHuttleDialog dialog(nullptr, nullptr);
        QCOMPARE(dialog.windowTitle(), QString("SSHuttle VPN Connection"));
        QCOMPARE(dialog.classroom_combo()->itemText(0), QString("abc - Lab 1 (port 1081)"));
        // One prompt plus one host for each of the two classrooms.
        QCOMPARE(dialog.quick_select()->count(), 3);
        QCOMPARE(dialog.utility_check()->text(), UTILITY);
        // Exactly one DNS box stays checked; the address field follows the custom box.
        QVERIFY(!dialog.custom_dns_input()->isEnabled());
        // Unchecking the box that is currently on has no effect, as with radio buttons, so there
        // is a DNS choice at all times. The same is checked for the custom box below, whose
        // address field must then stay enabled.
        dialog.utility_check()->setChecked(false);
        QVERIFY(dialog.utility_check()->isChecked());
        dialog.custom_check()->setChecked(true);
        QVERIFY(!dialog.utility_check()->isChecked() && !dialog.bastion_check()->isChecked());
        QVERIFY(dialog.custom_dns_input()->isEnabled());
        dialog.custom_check()->setChecked(false);
        QVERIFY(dialog.custom_check()->isChecked() && dialog.custom_dns_input()->isEnabled());
        dialog.bastion_check()->setChecked(true);
        QVERIFY(!dialog.custom_check()->isChecked() && !dialog.custom_dns_input()->isEnabled());
    }

    void sshuttle_dialog_without_classrooms() {
        ScopedHome home;
        SSHuttleDialog dialog(nullptr, nullptr);
        // With no classroom the combo is not built at all rather than left empty, so code that
        // uses classroom_combo() has to test it for null.
        QVERIFY(!dialog.classroom_combo());
        QCOMPARE(dialog.get_selected_sku(), std::optional<QString>());
        QCOMPARE(dialog.quick_select()->itemText(1), QString(SSHUTTLE_DEFAULT_HOST));
    }

    void ssh_dialog_prefill_and_proxy_port() {
        struct Case {
            const char* what;
            std::vector<std::tuple<std::string, std::string, int>> rooms;
            std::optional<QString> selected;
            QString host, placeholder;
            QStringList quick;
            bool hint;
        };
        const QString ws = LAB_WORKSTATION_HOST;
        // A single classroom fills in the host even when none is selected, while two leave it
        // blank until one is chosen. The last case selects abc with nothing registered: the stale
        // selection is ignored and the general placeholder appears.
        const Case cases[] = {
            {"one classroom",
             {{"abc", "A", 1080}},
             std::nullopt,
             "workstation-abc",
             "workstation-abc",
             {"-- Select a host --", ws},
             true},
            {"two, none selected",
             {{"abc", "A", 1080}, {"xyz", "X", 1081}},
             std::nullopt,
             "",
             "e.g., " + ws,
             {"-- Select a host --", "workstation-abc", "workstation-xyz"},
             true},
            {"two, the second selected",
             {{"abc", "A", 1080}, {"xyz", "X", 1081}},
             QString("xyz"),
             "workstation-xyz",
             "workstation-xyz",
             {"-- Select a host --", "workstation-abc", "workstation-xyz"},
             true},
            {"none", {}, QString("abc"), "", "e.g., " + ws, {"-- Select a host --", ws}, false},
        };
        for (const auto& c : cases) {
            // A fresh home for each case, because registered classrooms would otherwise add up
            // from one case to the next.
            ScopedHome home;
            register_classrooms(c.rooms);
            SSHDialog dialog(nullptr, nullptr, c.selected);
            QCOMPARE(dialog.host_input()->text(), c.host);
            QCOMPARE(dialog.host_input()->placeholderText(), c.placeholder);
            QStringList quick;
            for (int i = 0; i < dialog.quick_select()->count(); ++i) quick << dialog.quick_select()->itemText(i);
            QCOMPARE(quick, c.quick);
            QVERIFY2((dialog.hint_label() != nullptr) == c.hint, c.what);
            QCOMPARE(dialog.user_input()->text(), QString("trainee"));
            QCOMPARE(dialog.port_input()->value(), 22);
        }

        ScopedHome home;
        // Registered with xyz first on purpose for the check below: the quick list keeps the order
        // of registration, so its index 2 is workstation-abc and not the alphabetically later
        // host.
        register_classrooms({{"xyz", "X", 1081}, {"abc", "A", 1082}});
        SSHDialog dialog(nullptr, nullptr, std::nullopt);
        // The classroom is recognised by the ending of the host name, after trimming and without
        // regard to case: " WORKSTATION-XYZ " gives 1081. A name without such an ending gives
        // 1080, and so does the bare "abc", although that classroom is on 1082.
        const std::vector<std::pair<QString, int>> ports = {
            {"servera.abc", 1082}, {" WORKSTATION-XYZ ", 1081}, {"workstation", 1080}, {"abc", 1080}};
        for (const auto& [host, port] : ports) {
            dialog.host_input()->setText(host);
            QCOMPARE(dialog.get_selected_socks_port(), port);
        }
        dialog.quick_select()->setCurrentIndex(2);
        dialog.user_input()->setText("  root ");
        dialog.port_input()->setValue(2222);
        const SSHDialogValues values = dialog.get_values();
        QCOMPARE(values.user, QString("root"));
        QCOMPARE(values.host, QString("workstation-abc"));
        QCOMPARE(values.port, 2222);
    }

    void settings_dialog_round_trip() {
        ScopedHome home;
        ConnectionManager registry;
        // The dialog gets these values only through the settings file under the temporary HOME.
        // KONSOLE is in capitals to show that the stored name matches the row "Konsole" whatever
        // its case.
        registry.update_settings(
            SettingUpdates{{"user", std::string("student")}, {"extra_options", std::string("ServerAliveInterval 60")}},
            SettingUpdates{{"app", std::string("KONSOLE")}, {"custom_command", std::string("my-term -e {cmd}")}});

        ScriptedAsk boxes;
        // The answer has to be queued before the browse button is clicked, as the click asks for
        // the file at once.
        boxes.expect_open_file("Select SSH Identity File", QString("/keys/lab_ed25519"));
        ScopedAsk scoped(boxes);
        SettingsDialog dialog(nullptr, nullptr, Platform::Linux);
        QCOMPARE(dialog.windowTitle(), QString("ORVEL Settings"));
        QCOMPARE(dialog.user_input()->text(), QString("student"));
        QCOMPARE(dialog.identity_input()->text(), QString());
        QCOMPARE(dialog.extra_options_input()->text(), QString("ServerAliveInterval 60"));
        QCOMPARE(dialog.terminal_combo()->currentText(), QString("Konsole"));
        QCOMPARE(dialog.custom_command_input()->text(), QString("my-term -e {cmd}"));

        dialog.browse_button()->click();
        // For a file box the recorded text is the directory it starts in. QDir::home() follows
        // HOME, so this is the temporary home's .ssh.
        QCOMPARE(boxes.asked().back().text, QDir::home().filePath(".ssh"));
        QCOMPARE(dialog.identity_input()->text(), QString("/keys/lab_ed25519"));
        // Blank input does not mean the same for every field: a blank user is saved as the default
        // trainee, while blank extra options and an emptied custom command are saved as no value.
        dialog.user_input()->setText("   ");
        dialog.extra_options_input()->setText(" ");
        dialog.terminal_combo()->setCurrentIndex(dialog.terminal_combo()->findText("GNOME Console"));
        dialog.custom_command_input()->clear();
        dialog.save_button()->click();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));

        // Read through the registry object that was made before the dialog saved, so it must not
        // answer with the values it wrote itself at the start.
        const SSHSettings ssh = registry.get_ssh_settings();
        QCOMPARE(ssh.user, std::string("trainee"));
        QCOMPARE(ssh.identity_file, std::optional<std::string>("/keys/lab_ed25519"));
        QCOMPARE(ssh.extra_options, std::optional<std::string>());
        const TerminalSettings terminal = registry.get_terminal_settings();
        // The row's label and the stored name differ: "GNOME Console" is saved as gnome-console.
        QCOMPARE(terminal.app, std::optional<std::string>("gnome-console"));
        QCOMPARE(terminal.custom_command, std::optional<std::string>());
        const std::string text = orvel::test::slurp(registry.settings_file());
        QVERIFY2(text.find("user = trainee") != std::string::npos, text.c_str());
    }

    // A stored terminal that has no row on this platform shows as row 0, which stands for no
    // choice. Saving then drops the stored name, even if the user changed nothing. The platform is
    // passed in, so the result does not depend on the machine running the test.
    void settings_dialog_values_without_a_row() {
        for (const char* app : {"iterm2", "kgx"}) {
            ScopedHome home;
            ConnectionManager registry;
            registry.update_settings(std::nullopt, SettingUpdates{{"app", std::string(app)}});
            SettingsDialog dialog(nullptr, nullptr, Platform::Linux);
            QCOMPARE(dialog.terminal_combo()->currentIndex(), 0);
            dialog.save_button()->click();
            QCOMPARE(registry.get_terminal_settings().app, std::optional<std::string>());
        }
        ScopedHome home;
        SettingsDialog windows(nullptr, nullptr, Platform::Windows);
        QVERIFY(!windows.terminal_combo());
    }

    void a_failed_save_keeps_the_dialog_open() {
        ScopedHome home;
        ConnectionManager registry;
        stdfs::remove(registry.settings_file());
        // A directory in the file's place makes the write fail even for root, whom read-only
        // permissions would not stop. The file has to be removed first, since a directory cannot
        // be created over it.
        stdfs::create_directory(registry.settings_file());
        ScriptedAsk boxes;
        boxes.expect_critical("Save Failed");
        ScopedAsk scoped(boxes);
        SettingsDialog dialog(nullptr, nullptr, Platform::Linux);
        // Needed for the isVisible() check below: a dialog that was never shown is invisible
        // whether or not the save closed it.
        dialog.show();
        dialog.user_input()->setText("root");
        dialog.save_button()->click();
        QVERIFY(boxes.asked().back().text.startsWith("Could not save settings:\n"));
        QVERIFY(dialog.isVisible());
        QCOMPARE(dialog.user_input()->text(), QString("root"));
    }

    void session_buttons_need_a_live_tunnel() {
        ScopedHome home;
        register_classrooms({{"abc", "A", 1080}});  // no process: not live
        ScriptedAsk boxes;
        // One warning for each of the two buttons. Both must come before a dialog opens, because
        // nothing here would close one.
        boxes.expect_warning("Not Connected").expect_warning("Not Connected");
        ScopedAsk scoped(boxes);
        ORVELMainWindow window;
        window.open_ssh_dialog();
        window.open_sshuttle_dialog();
        QCOMPARE(boxes.asked().front().text, QString("Please connect to SOCKS5 proxy first."));
    }

    void sshuttle_refusals() {
        ScopedHome home;
        // Without a live process the window would stop at "Not Connected" and the dialog's input
        // would never be looked at.
        FakeTunnel tunnel(home.path());
        register_classrooms({{"abc", "A", 1080}}, tunnel.pid());
        struct Case {
            std::function<void(SSHuttleDialog&)> act;
            QString title, text;
        };
        // The inner lambda copies `ip`, because it is called long after the reference passed here
        // has ended.
        const auto custom = [](const QString& ip) {
            return [ip](SSHuttleDialog& d) {
                d.custom_check()->setChecked(true);
                d.custom_dns_input()->setText(ip);
            };
        };
        const auto invalid = [](const QString& ip) {
            return "'" + ip + "' is not a valid IP address.\n\nPlease enter a valid IPv4 address (e.g., 172.25.250.1)";
        };
        // The blank address is trimmed to nothing and counts as missing, not invalid. The others
        // fail in three ways: 256 is above the octet limit of 255, 1.2.3 has three parts, and
        // 1..2.3 has four parts with one empty.
        const Case cases[] = {
            {[](SSHuttleDialog& d) { d.host_input()->setText("  "); }, "Missing Hostname", "Please enter a hostname."},
            {custom(" "), "Missing DNS IP", "Please enter a custom DNS server IP address."},
            {custom("256.1.1.1"), "Invalid DNS IP", invalid("256.1.1.1")},
            {custom("1.2.3"), "Invalid DNS IP", invalid("1.2.3")},
            {custom("1..2.3"), "Invalid DNS IP", invalid("1..2.3")},
        };
        ORVELMainWindow window;
        LogLines log(window.output_terminal());
        for (const auto& c : cases) {
            ScriptedAsk boxes;
            boxes.expect_warning(c.title);
            ScopedAsk scoped(boxes);
            // Set up before open_sshuttle_dialog(), which does not return until the dialog is
            // closed. Holding `c` by reference is fine, because the dialog is done within this
            // turn of the loop.
            when_dialog_opens<SSHuttleDialog>([&c](SSHuttleDialog& d) {
                c.act(d);
                d.accept();
            });
            window.open_sshuttle_dialog();
            QCOMPARE(boxes.asked().back().text, c.text);
        }
        // The log covers the whole loop, so this one check shows that none of the refused cases
        // got as far as a launch.
        QVERIFY(!log.has("[INFO] Command: orvel sshuttle --sku abc"));
    }

    void sshuttle_and_ssh_open_a_terminal() {
        ScopedHome home;
        ScriptedAsk boxes;  // no box at all
        ScopedAsk scoped(boxes);
        FakeTunnel tunnel(home.path());
        register_classrooms({{"abc", "A", 1080}}, tunnel.pid());
        // The terminal: a custom command that records the words of the line it is given.
        const stdfs::path record = home.path() / "terminal-line";
        // printf repeats its format for each argument, so the file gets one word per line. That
        // shows how the shell split the command after `{cmd}` was filled in, which makes a quoting
        // mistake visible.
        ConnectionManager().update_settings(
            std::nullopt, SettingUpdates{{"custom_command", "printf '%s\\n' {cmd} > " + record.string()}});

        ORVELMainWindow window;
        LogLines log(window.output_terminal());
        // Copied into a string, because the setenv calls below may invalidate what getenv
        // returned.
        const std::string path = std::getenv("PATH");
        const stdfs::path bin = home.path() / "bin";
        stdfs::create_directories(bin);

        // No orvel on the search path: sshuttle says so and opens nothing.
        ::setenv("PATH", bin.c_str(), 1);
        window.launch_sshuttle_in_terminal(SSHUTTLE_DEFAULT_HOST, "trainee", false, SSHUTTLE_DNS_UTILITY, false,
                                           QString("abc"));
        QVERIFY2(log.has("[ERROR] SSHuttle needs the orvel command-line program, which is not on your PATH"),
                 qPrintable(log.all().join('\n')));
        QVERIFY(!stdfs::exists(record));

        // The stub only has to be found: the recording terminal prints the command and does not
        // run it. Its directory goes in front of the old path, which is needed again for the
        // ordinary tools.
        write_executable(bin / "orvel", "#!/bin/sh\nexit 0\n");
        ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
        window.launch_sshuttle_in_terminal(SSHUTTLE_DEFAULT_HOST, "trainee", true, SSHUTTLE_DNS_BASTION, false,
                                           QString("abc"));
        const QStringList expected = {
            QString("[INFO] Launching SSHuttle VPN to: trainee@%1").arg(SSHUTTLE_DEFAULT_HOST),
            "[INFO] Tessiro subnet: Yes",
            QString("[INFO] DNS Server: 172.25.250.254 (bastion.%1)").arg(VPN_DOMAIN),
            "[INFO] Command: orvel sshuttle --sku abc --zqp --dns bastion",
        };
        // The last occurrence is taken so that lines from the earlier, refused attempt are not
        // compared by mistake. Four lines in a row must match from there.
        const int at = log.all().lastIndexOf(expected.front());
        QVERIFY(at >= 0);
        QCOMPARE(log.all().mid(at, expected.size()), expected);
        QVERIFY(log.has("[SUCCESS] Opened SSHuttle via custom_command"));
        QVERIFY(log.has("[INFO] You may be prompted for your sudo password"));
        // The terminal is a separate process that may not have written yet, so the comparison is
        // repeated until it matches or times out.
        QTRY_COMPARE(orvel::test::slurp(record), std::string("orvel\nsshuttle\n--sku\nabc\n--zqp\n--dns\nbastion\n"));

        // SSH: the carried command-line program by its path, the target quoted.
        stdfs::remove(record);
        // Only the user is changed, as the single classroom has already filled in workstation-abc.
        // The apostrophe is there to test the quoting.
        when_dialog_opens<SSHDialog>([](SSHDialog& d) {
            d.user_input()->setText("o'brien");
            d.accept();
        });
        window.open_ssh_dialog();
        const QString cli = QString::fromStdString(stdfs::canonical(stdfs::path(ORVEL_BINARY_DIR) / "orvel").string());
        // A single quote cannot stand inside single quotes, so the word is built from three
        // pieces: 'o', then "'" and then 'brien@workstation-abc'. The shell joins them to
        // o'brien@workstation-abc, the third word recorded below.
        const QString line = "\"" + cli + "\" ssh 'o'\"'\"'brien@workstation-abc'";
        QVERIFY2(log.has("[INFO] Command: " + line), qPrintable(log.all().join('\n')));
        QTRY_COMPARE(QString::fromStdString(orvel::test::slurp(record)), cli + "\nssh\no'brien@workstation-abc\n");

        // A target that ssh would read as an option is refused before anything opens.
        stdfs::remove(record);
        window.launch_ssh_in_terminal("-oProxyCommand=touch /tmp/x");
        QCOMPARE(log.all().back(), QString("[ERROR] Invalid SSH target: '-oProxyCommand=touch /tmp/x' (must not begin "
                                           "with \"-\")"));
        QVERIFY(!stdfs::exists(record));
        ::setenv("PATH", path.c_str(), 1);
    }

    void no_terminal_at_all() {
        ScopedHome home;
        ScriptedAsk boxes;  // no box at all
        ScopedAsk scoped(boxes);
        ORVELMainWindow window;
        LogLines log(window.output_terminal());
        const std::string path = std::getenv("PATH");
        ::setenv("PATH", home.path().c_str(), 1);  // none of the terminals
        // The command names its program by full path, so the bare search path hides the terminals
        // but does not stop the command line from being built and logged.
        window.launch_ssh_in_terminal("trainee@workstation-abc");
        ::setenv("PATH", path.c_str(), 1);
        // The last three lines are the command, the error and the manual hint. "[INFO] Command: "
        // is 16 characters long, so mid(16) leaves the bare command, which the hint must repeat
        // exactly.
        QCOMPARE(log.all().mid(log.all().size() - 2),
                 QStringList({"[ERROR] No supported terminal emulator found",
                              "[INFO] Run manually: " + log.all()[log.all().size() - 3].mid(16)}));
        QVERIFY(log.all()[log.all().size() - 3].startsWith("[INFO] Command: \""));
    }

    void settings_button_saves_and_rewrites_the_entries() {
        ScopedHome home;
        ScriptedAsk boxes;  // no box at all
        ScopedAsk scoped(boxes);
        register_classrooms({{"abc", "A", 1080}});
        ORVELMainWindow window;
        LogLines log(window.output_terminal());
        when_dialog_opens<SettingsDialog>([](SettingsDialog& d) {
            d.user_input()->setText("student");
            d.save_button()->click();
        });
        window.open_settings_dialog();
        QCOMPARE(log.all().mid(log.all().size() - 2),
                 QStringList({"[SUCCESS] Settings saved to ~/.orvel/settings.conf",
                              "[SUCCESS] SSH configs refreshed from settings.conf"}));
        // The entry was first written at registration, before the user was student, so finding the
        // new name proves that saving rewrote it.
        QVERIFY(orvel::test::slurp(window.conn_mgr().config_file()).find("User student") != std::string::npos);
    }

    void export_boxes_and_selection() {
        ScopedHome home;
        ScriptedAsk boxes;
        // The answers are used in this order, one for each of the four exports below; the empty
        // path for the last one stands for a cancelled file box.
        boxes.expect_information("No Connections")
            .expect_information("No Selection")
            .expect_warning("Not Found")
            .expect_save_file("Export FoxyProxy Config - xyz", std::nullopt);
        ScopedAsk scoped(boxes);
        ORVELMainWindow window;
        LogLines log(window.output_terminal());
        window.on_export_browser_config();
        QCOMPARE(boxes.asked().back().text, QString("No active classroom connections to export."));

        // Their tunnels have ended: no row is selected.
        const pid_t ended = process::spawn({"true"});
        ::waitpid(ended, nullptr, 0);
        // `ended` was reaped before use: an unreaped child still exists as a zombie and could pass
        // for a running tunnel.
        register_classrooms({{"abc", "A", 1081}, {"xyz", "X", 1083}}, ended);
        // The classrooms were added through another registry object, so the window has to reload
        // before it can know of them.
        window.refresh_status();
        window.on_export_browser_config();
        QCOMPARE(boxes.asked().back().text,
                 QString("Click a connection in the Active Connections panel first,\nthen click Export Config."));

        // Selecting makes it the pending classroom and routes the short lab names through it, each time.
        const auto active = window.conn_mgr().active_config_file();
        window.on_connection_selected("abc");
        QVERIFY(log.has("[INFO] Selected classroom: abc (A) on port 1081"));
        QVERIFY(orvel::test::slurp(active).find("1081") != std::string::npos);
        // With the file gone, selecting the same classroom again must write it anew. A shortcut
        // that skips an unchanged selection would fail here.
        stdfs::remove(active);
        window.on_connection_selected("abc");
        QVERIFY(orvel::test::slurp(active).find("1081") != std::string::npos);

        // The classroom went away meanwhile.
        window.conn_mgr().remove_connection("abc");
        // The window still has abc selected, so the export has to look the classroom up again
        // instead of relying on the selection.
        window.on_export_browser_config();
        QCOMPARE(boxes.asked().back().text, QString("Connection 'abc' not found."));

        // A cancelled save writes nothing and says nothing.
        window.on_connection_selected("xyz");
        // Counted after the selection, which may log lines of its own, so that any difference
        // comes from the export.
        const int lines = log.all().size();
        window.on_export_browser_config();
        QCOMPARE(boxes.asked().back().text, QDir::home().filePath("foxyproxy_xyz.json"));
        QCOMPARE(log.all().size(), lines);
        QVERIFY(!stdfs::exists(home.path() / "foxyproxy_xyz.json"));
    }
};

ORVEL_DESKTOP_TEST_MAIN(TestSessionDialogs)
#include "test_session_dialogs.moc"
