// The RDP dialog and the parts of the window's RDP flow that start no process: client box
// entries and status texts for the clients a machine may have, the dialog's values, the
// classroom row, the installation help, the gates before the forward (no live tunnel, no
// hostname) and the launch without any client. The flow with real programs is
// test_rdp_firefox_lab.
#include <sys/wait.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <QtTest>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>

#include "core/process/run.h"
#include "core/registry/connection_manager.h"
#include "desktop/common/ask.h"
#include "desktop/rdp/rdp_dialog.h"
#include "desktop/rdp/rdp_forward_watch.h"
#include "desktop/shell/orvel_main_window.h"
#include "desktop/shell/output_terminal.h"
#include "desktop_test_env.h"
#include "modal_watch.h"
#include "scripted_ask.h"

using namespace orvel;
using namespace orvel::gui;
using orvel::gui::test::ScriptedAsk;

using orvel::gui::test::entries;
using orvel::gui::test::when_shown;

namespace {

/// A manager that sees exactly `programs` on the search path of `platform`.
std::shared_ptr<const CrossPlatformRDPManager> manager_with(Platform platform, std::set<std::string> programs) {
    // Each probe is replaced, so the result depends on the given platform and names and not on
    // what this machine has installed.
    RDPClientProbes probes;
    // The set is captured by value because the manager keeps the probes after this function has
    // returned.
    probes.find_program = [programs](const std::string& name) -> std::optional<std::string> {
        if (programs.count(name)) return "/opt/clients/" + name;
        return std::nullopt;
    };
    // The remaining probes find nothing, which leaves the program search as the only way a client
    // can turn up.
    probes.exists = [](const std::string&) { return false; };
    probes.getenv = [](const std::string&) { return std::nullopt; };
    probes.has_ms_rd_handler = [] { return false; };
    return std::make_shared<const CrossPlatformRDPManager>(platform, probes);
}

/// A process named "wstunnel" (a copy of sleep) recorded in the registry: a live tunnel.
class LiveTunnel final {
public:
    // The copy gives the process the name "wstunnel" while it merely sleeps. The program must be
    // copied and made executable before the spawn, and the PID must be known before the row is
    // added.
    explicit LiveTunnel(ConnectionManager& registry) {
        const auto dir = std::filesystem::path(std::getenv("HOME")) / "standins";
        std::filesystem::create_directories(dir);
        const auto program = dir / "wstunnel";
        std::filesystem::copy_file("/bin/sleep", program, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        // 600 seconds outlast the test; the destructor ends the process long before that.
        pid_ = process::spawn({program.string(), "600"});
        registry.add_connection("qx150", "wss://lab.example.net", 1080, "Tessiro Basics", pid_);
    }
    // The process is killed first and then waited for, so no zombie is left holding the PID. The
    // registry row stays: whoever created the tunnel removes "qx150" itself.
    ~LiveTunnel() {
        process::kill(pid_);
        ::waitpid(pid_, nullptr, 0);
    }
    // A copy would kill and wait for the same PID a second time.
    LiveTunnel(const LiveTunnel&) = delete;
    LiveTunnel& operator=(const LiveTunnel&) = delete;

private:
    pid_t pid_ = -1;
};

}  // namespace

// The slots share no members: each builds its own dialog or window with a manager from
// manager_with. Registry rows do reach beyond the object that added them, so a slot that adds rows
// also removes them before it ends.
class TestRDPDialog final : public QObject {
    Q_OBJECT

private slots:
    // Every case checks the entries, the preselected one, the status text and its colour together,
    // since all four follow from the clients found.
    void client_box_and_status() {
        struct Case {
            const char* name;
            Platform platform;
            std::set<std::string> programs;
            QStringList entries;
            QString current;
            QString status;
            QString colour;
        };
        const QString grd_warning =
            "⚠️ Remote Desktop Connection (mstsc) may have issues with VOSK 10 gnome-remote-desktop.\n"
            "   Consider installing FreeRDP or Remmina for better compatibility.";
        // Entries follow the manager's preference, not the order the programs are written in:
        // "remmina" is named first in the third case but is listed last. "xfreerdp3" is shown
        // under the same label as "xfreerdp".
        const Case cases[] = {
            {"none",
             Platform::Linux,
             {},
             {"❌ No RDP clients found"},
             "❌ No RDP clients found",
             "⚠️ No RDP client detected. Click 'Installation Help' below.",
             "#f44336"},
            {"freerdp and remmina",
             Platform::Linux,
             {"xfreerdp", "remmina"},
             {"✅ FreeRDP (xfreerdp)", "✅ Remmina"},
             "✅ FreeRDP (xfreerdp)",
             "✅ FreeRDP (xfreerdp) is compatible with VOSK 10 gnome-remote-desktop.",
             "#4caf50"},
            {"gnome connections first",
             Platform::Linux,
             {"remmina", "gnome-connections", "xfreerdp3"},
             {"✅ GNOME Connections", "✅ FreeRDP (xfreerdp)", "✅ Remmina"},
             "✅ GNOME Connections",
             "✅ GNOME Connections is compatible with VOSK 10 gnome-remote-desktop.",
             "#4caf50"},
            {"only mstsc",
             Platform::Windows,
             {"mstsc.exe"},
             {"⚠️ Remote Desktop Connection (mstsc)"},
             "⚠️ Remote Desktop Connection (mstsc)",
             grd_warning,
             "#ff9800"},
        };
        for (const auto& c : cases) {
            RDPDialog dialog(nullptr, nullptr, manager_with(c.platform, c.programs));
            QCOMPARE(entries(*dialog.client_combo()), c.entries);
            QCOMPARE(dialog.client_combo()->currentText(), c.current);
            QCOMPARE(dialog.client_status_label()->text(), c.status);
            // Only the colour is looked for, so the rest of the style may change freely. The case
            // name is the failure message, as the loop would otherwise not tell which case broke.
            QVERIFY2(dialog.client_status_label()->styleSheet().contains(c.colour), c.name);
            // With no programs the box still has one entry, the "No RDP clients found" text; it
            // must not be reported as a selected client.
            QCOMPARE(dialog.get_values().selected_client.has_value(), !c.programs.empty());
        }
    }

    void choosing_a_weaker_client_updates_the_status() {
        // The first entry, wfreerdp, is preselected, so moving to index 1 is a real change and
        // triggers the update.
        RDPDialog dialog(nullptr, nullptr, manager_with(Platform::Windows, {"wfreerdp.exe", "mstsc.exe"}));
        QCOMPARE(entries(*dialog.client_combo()),
                 QStringList({"✅ FreeRDP (wfreerdp)", "⚠️ Remote Desktop Connection (mstsc)"}));
        dialog.client_combo()->setCurrentIndex(1);
        QVERIFY(dialog.client_status_label()->text().startsWith("⚠️ Remote Desktop Connection (mstsc) may have"));
        QCOMPARE(dialog.get_selected_client()->client_type, RDPClientType::MSTSC);
    }

    void values() {
        struct Case {
            const char* name;
            std::function<void(RDPDialog&)> edit;
            RDPDialogValues expected;
        };
        // Only the three texts are set here; ports and check boxes keep the struct's own initial
        // values, so the "defaults" case also proves that the dialog's widgets start out equal to
        // them.
        RDPDialogValues defaults;
        defaults.hostname = "workstation.lab.example.net";
        defaults.ssh_user = "trainee";
        defaults.rdp_user = "trainee";
        RDPDialogValues edited = defaults;
        edited.hostname = "servera.lab.example.net";
        edited.ssh_user = "student";
        // Three spaces typed into the field trim to an empty user, and the dialog must not fall
        // back to "trainee".
        edited.rdp_user = "";
        edited.local_port = 13389;
        edited.remote_port = 3390;
        edited.auto_launch = false;
        edited.grd_mode = false;
        edited.fullscreen = true;
        edited.clipboard = false;
        const Case cases[] = {
            {"defaults", [](RDPDialog&) {}, defaults},
            {"edited and trimmed",
             [](RDPDialog& d) {
                 d.hostname_input()->setText("  servera.lab.example.net ");
                 d.ssh_user_input()->setText(" student");
                 d.rdp_user_input()->setText("   ");
                 d.local_port_input()->setValue(13389);
                 d.remote_port_input()->setValue(3390);
                 d.auto_launch_check()->setChecked(false);
                 d.grd_check()->setChecked(false);
                 d.fullscreen_check()->setChecked(true);
                 d.clipboard_check()->setChecked(false);
             },
             edited},
        };
        for (const auto& c : cases) {
            // A fresh dialog for each case keeps one case's edits out of the next.
            RDPDialog dialog(nullptr, nullptr, manager_with(Platform::Linux, {}));
            c.edit(dialog);
            const RDPDialogValues v = dialog.get_values();
            QCOMPARE(v.hostname, c.expected.hostname);
            QCOMPARE(v.ssh_user, c.expected.ssh_user);
            QCOMPARE(v.rdp_user, c.expected.rdp_user);
            QCOMPARE(v.local_port, c.expected.local_port);
            QCOMPARE(v.remote_port, c.expected.remote_port);
            QCOMPARE(v.auto_launch, c.expected.auto_launch);
            QCOMPARE(v.grd_mode, c.expected.grd_mode);
            QCOMPARE(v.fullscreen, c.expected.fullscreen);
            QCOMPARE(v.clipboard, c.expected.clipboard);
        }
        RDPDialog dialog;
        QCOMPARE(dialog.windowTitle(), QString("RDP Connection"));
        QCOMPARE(dialog.hostname_input()->placeholderText(), QString("Target RDP host"));
        // The spin box itself holds the port to the 16-bit limit, so get_values needs no larger
        // range.
        QCOMPARE(dialog.local_port_input()->maximum(), 65535);
    }

    void classroom_row_lists_the_registry() {
        {
            // With an empty registry the row is not built at all, so the accessor gives null
            // rather than an empty box.
            RDPDialog dialog(nullptr, nullptr, manager_with(Platform::Linux, {}));
            QVERIFY(!dialog.classroom_combo());
        }
        // The dialog is not handed this object; it finds the rows through the registry's shared
        // storage. They must therefore be added before the dialog is built.
        ConnectionManager registry;
        // No PID is given, and the row is listed all the same: the box shows registry entries,
        // whether or not a tunnel process is behind them.
        registry.add_connection("qx150", "wss://one.example.net", 1080, "Tessiro Basics");
        registry.add_connection("mt121", "wss://two.example.net", 1081, "Mirelo Admin");
        RDPDialog dialog(nullptr, nullptr, manager_with(Platform::Linux, {}));
        QVERIFY(dialog.classroom_combo());
        QCOMPARE(entries(*dialog.classroom_combo()),
                 QStringList({"qx150 - Tessiro Basics (port 1080)", "mt121 - Mirelo Admin (port 1081)"}));
        QCOMPARE(dialog.classroom_combo()->currentIndex(), 0);
        // Rows left here would be seen by the slots that follow, whose flow looks for a tunnel.
        registry.remove_connection("qx150");
        registry.remove_connection("mt121");
    }

    void installation_help_goes_through_ask() {
        const auto manager = manager_with(Platform::Linux, {});
        RDPDialog dialog(nullptr, nullptr, manager);
        ScriptedAsk script;
        // The expectation and the ScopedAsk must be in place before the click, because the handler
        // asks at once, inside click().
        script.expect_information("RDP Client Installation");
        const ScopedAsk scoped(script);
        dialog.install_help_button()->click();
        // Exactly one box: the help neither repeats itself nor asks a follow-up question.
        QCOMPARE(script.asked().size(), std::size_t{1});
        QCOMPARE(script.asked()[0].text, "How to install RDP clients for VOSK 10 compatibility\n\n" +
                                             QString::fromStdString(manager->get_installation_instructions()));
        // The comparison above would also hold for empty instructions; this line pins one real
        // command.
        QVERIFY(script.asked()[0].text.contains("    sudo apt install freerdp2-x11\n"));
    }

    void flow_gates_before_the_forward() {
        ORVELMainWindow window;
        // The cached manager keeps the window from probing this machine for clients.
        window.set_rdp_manager_cache(manager_with(Platform::Linux, {}));
        QString log;
        connect(&window.output_terminal(), &OutputTerminal::text_appended, [&log](const QString& t) { log += t; });
        {
            // No live tunnel: the box, and no dialog at all.
            ScriptedAsk script;
            script.expect_warning("Not Connected");
            const ScopedAsk scoped(script);
            bool dialog_shown = false;
            // The dialog is modal, so the watch must exist before open_rdp_dialog is called.
            // Should the dialog appear after all, reject() ends its loop and the test fails
            // instead of hanging.
            const auto watch = when_shown<RDPDialog>([&dialog_shown](RDPDialog& d) {
                dialog_shown = true;
                d.reject();
            });
            window.open_rdp_dialog();
            QCOMPARE(script.asked().at(0).text, QString("Please connect to SOCKS5 proxy first."));
            QVERIFY(!dialog_shown);
        }
        // From here on the first gate passes. The tunnel is declared after the window, so it is
        // destroyed before the registry it was recorded in.
        const LiveTunnel tunnel(window.conn_mgr());
        {
            ScriptedAsk script;
            script.expect_warning("Missing Hostname");
            const ScopedAsk scoped(script);
            const auto watch = when_shown<RDPDialog>([](RDPDialog& d) {
                // Blanks only, so the gate must judge the trimmed hostname; testing the raw text
                // for emptiness would let this through.
                d.hostname_input()->setText("   ");
                d.accept();
            });
            window.open_rdp_dialog();
            QCOMPARE(script.asked().at(0).text, QString("Please enter a hostname."));
            // The log shows that the flow stopped before the forward, not merely that a box
            // appeared.
            QVERIFY(!log.contains("Creating RDP tunnel"));
        }
        {
            // Cancel ends the flow without a word.
            ScriptedAsk script;
            // Nothing is expected of this script, as a cancelled dialog leads to no box.
            const ScopedAsk scoped(script);
            const auto watch = when_shown<RDPDialog>([](RDPDialog& d) { d.reject(); });
            window.open_rdp_dialog();
            QVERIFY(!log.contains("Creating RDP tunnel"));
        }
        // LiveTunnel ends its process but leaves its row, so the row is removed here.
        window.conn_mgr().remove_connection("qx150");
    }

    // The launch step is called directly, so neither a tunnel nor a dialog is needed.
    void launch_without_any_client_shows_the_help() {
        ORVELMainWindow window;
        const auto manager = manager_with(Platform::Linux, {});
        window.set_rdp_manager_cache(manager);
        QString log;
        connect(&window.output_terminal(), &OutputTerminal::text_appended, [&log](const QString& t) { log += t; });
        ScriptedAsk script;
        script.expect_warning("No RDP Client");
        const ScopedAsk scoped(script);
        RDPDialogValues values;
        // An empty user is passed on as it is, so the log line below ends right after "as ". The
        // 3389 in it is the struct's initial local port.
        values.rdp_user = "";
        window._launch_rdp_client(values);
        QVERIFY2(log.contains("[INFO] No client pre-selected, will auto-detect\n"), qPrintable(log));
        QVERIFY2(log.contains("[INFO] Connecting to localhost:3389 as \n"), qPrintable(log));
        // The manager's failure text goes into the log, while the box gets its own sentence
        // followed by the full instructions.
        QVERIFY2(log.contains("[WARN] Launch failed: No RDP client found. 📦 RDP Client Installation Instructions"),
                 qPrintable(log));
        QCOMPARE(script.asked().at(0).text, "No compatible RDP client found.\n\n" +
                                                QString::fromStdString(manager->get_installation_instructions()));
    }

    // The rule is tested on made-up sockets and processes, so no port is bound and no ssh runs. A
    // forward counts as ours when a listening socket on the local port belongs to an ssh whose -L
    // names both ports and which was not there earlier.
    void listener_owner_rule() {
        using process::ListeningSocket;
        using process::ProcessInfo;
        // The entries differ in one respect each: 101 joins -L to its value, 102 is no ssh, 103
        // has another local port, 104 another remote port.
        const std::map<pid_t, ProcessInfo> table{
            {100, {100, "ssh", {"ssh", "-L", "3389:localhost:3389", "-N", "-f", "u@h"}}},
            {101, {101, "ssh", {"ssh", "-L13389:localhost:3389", "u@h"}}},
            {102, {102, "ncat", {"ncat", "-l", "3389"}}},
            {103, {103, "ssh", {"ssh", "-L", "13389:localhost:3389", "u@h"}}},
            {104, {104, "ssh", {"ssh", "-L", "3389:localhost:3390", "u@h"}}},
        };
        // PIDs 55 and 999 are absent from the table and so stand for processes that have ended.
        const ProcessLookup lookup = [&table](pid_t pid) -> std::optional<ProcessInfo> {
            const auto it = table.find(pid);
            if (it == table.end()) return std::nullopt;
            return it->second;
        };
        struct Case {
            const char* name;
            std::vector<ListeningSocket> sockets;
            RDPForwardOwner owner;
            bool found;
        };
        // Builds a loopback socket; the owner is optional because the system may not reveal it.
        const auto on = [](int port, std::optional<pid_t> owner) {
            return ListeningSocket{"127.0.0.1", port, 1, owner};
        };
        // An owner lists local port, remote port, the named ssh if known, and the PIDs of earlier
        // forwards. Naming ssh 55 does not hide a new forward held by 100, but listing 100 as
        // earlier does. For "13389 is not 3389", note that "13389:localhost:3389" contains
        // "3389:localhost:3389", so a plain substring search would match wrongly.
        const Case cases[] = {
            {"the named ssh", {on(3389, 100)}, {3389, 3389, 100, {}}, true},
            {"a foreign program on the port", {on(3389, 102)}, {3389, 3389, std::nullopt, {}}, false},
            {"a foreign program, ssh named", {on(3389, 102)}, {3389, 3389, 55, {}}, false},
            {"a new forward of the port, unnamed", {on(3389, 100)}, {3389, 3389, std::nullopt, {}}, true},
            {"a new forward, the named ssh was its parent", {on(3389, 100)}, {3389, 3389, 55, {}}, true},
            {"an earlier forward", {on(3389, 100)}, {3389, 3389, std::nullopt, {100}}, false},
            {"joined -L form", {on(13389, 101)}, {13389, 3389, std::nullopt, {}}, true},
            {"13389 is not 3389", {on(3389, 103)}, {3389, 3389, std::nullopt, {}}, false},
            {"another remote port", {on(3389, 104)}, {3389, 3389, std::nullopt, {}}, false},
            {"that remote port asked for", {on(3389, 104)}, {3389, 3390, std::nullopt, {}}, true},
            {"owner unknown", {on(3389, std::nullopt)}, {3389, 3389, std::nullopt, {}}, false},
            {"owner gone", {on(3389, 999)}, {3389, 3389, std::nullopt, {}}, false},
            {"ours beside a foreign one", {on(3389, 102), on(3389, 100)}, {3389, 3389, std::nullopt, {}}, true},
            {"nothing listens", {}, {3389, 3389, 100, {}}, false},
        };
        // The sockets are searched for one match, so a foreign listener beside ours does not spoil
        // the answer, and an empty list gives false even when the named ssh is alive.
        for (const auto& c : cases) QVERIFY2(owned_forward_listens(c.sockets, c.owner, lookup) == c.found, c.name);
    }
};

ORVEL_DESKTOP_TEST_MAIN(TestRDPDialog)
#include "test_rdp_dialog.moc"
