// The RDP flow and the Firefox proxy switch with the real programs, the way a participant uses
// them: a classroom connected with the real orvel to a lab kept in a network namespace of its own
// (rdp_firefox_lab.sh), the window's RDP flow opening the SSH forward through it and launching
// the real xfreerdp against a real RDP server (freerdp-shadow-cli on the lab side), "Kill RDP
// Tunnels" closing that forward alone, and headless Firefox fetching a lab-only page through the
// classroom's proxy after the dialog switched its profile, and failing after it switched back.
// Runs inside scripts/sandbox (it binds 3389, adds network namespaces and kills by PID).
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <QtTest>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include "core/process/process_table.h"
#include "core/process/run.h"
#include "core/rdp/rdp_manager.h"
#include "core/tunnel/tunnel_probe.h"
#include "desktop/common/ask.h"
#include "desktop/firefox/firefox_proxy_dialog.h"
#include "desktop/rdp/rdp_dialog.h"
#include "desktop/shell/orvel_main_window.h"
#include "desktop/shell/output_terminal.h"
#include "desktop_test_env.h"
#include "modal_watch.h"
#include "scripted_ask.h"

using namespace orvel;
using namespace orvel::gui;
using orvel::gui::test::ScriptedAsk;
namespace fs = std::filesystem;
using std::chrono::seconds;

using orvel::gui::test::entries;
using orvel::gui::test::when_shown;

namespace {

const char* const LAB_URL = "wss://192.0.2.2:8443";
const char* const INTRANET = "http://intranet.lab.example.net/";

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string lab_user() { return ::getpwuid(::getuid())->pw_name; }

/// The environment with PATH replaced.
std::vector<std::string> environment_with_path(const std::string& path) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        if (std::string(*e).rfind("PATH=", 0) != 0) env.emplace_back(*e);
    }
    env.push_back("PATH=" + path);
    return env;
}

/// Waits, with the event loop running, until `done` or the limit; gives `done`'s last answer.
bool wait_until(const std::function<bool()>& done, seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        QTest::qWait(200);
    }
    return true;
}

std::optional<pid_t> process_with(const std::string& name, const std::string& arg) {
    for (const auto& p : process::list_processes()) {
        if (p.name != name) continue;
        for (const auto& a : p.args) {
            if (a == arg) return p.pid;
        }
    }
    return std::nullopt;
}

QPushButton* button(QWidget& window, const QString& text) {
    for (auto* b : window.findChildren<QPushButton*>()) {
        if (b->text() == text) return b;
    }
    return nullptr;
}

/// Ends a process of ours by its PID and reaps it when it is our child.
void end(pid_t pid) {
    process::kill(pid);
    ::waitpid(pid, nullptr, WNOHANG);
}

}  // namespace

class TestRdpFirefoxLab final : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QVERIFY2(qgetenv("ORVEL_SANDBOX_INNER") == "1", "run inside scripts/sandbox (ctest does)");
        state_ = fs::path(std::getenv("HOME")) / "lab-state";
        const auto lab = process::run({"bash", ORVEL_SOURCE_DIR "/tests/desktop/rdp_firefox_lab.sh", state_.string(),
                                       WSTUNNEL_PROGRAM, ORVEL_SOURCE_DIR},
                                      seconds(90));
        QVERIFY2(lab.exit_code == 0, lab.output.c_str());

        // The forward reads no ssh configuration: the lab's key is the default identity, in the
        // home ssh takes from the passwd entry (the sandbox lays its fresh home over it).
        const fs::path ssh_dir = fs::path(::getpwuid(::getuid())->pw_dir) / ".ssh";
        fs::create_directories(ssh_dir);
        fs::copy_file(state_ / "lab" / "client_key", ssh_dir / "id_ed25519", fs::copy_options::overwrite_existing);
        fs::permissions(ssh_dir / "id_ed25519", fs::perms::owner_read | fs::perms::owner_write);

        // The viewer's screen on the participant's side.
        client_display_ = process::spawn({"Xvfb", ":51", "-screen", "0", "1280x900x24", "-nolisten", "tcp"});
        qputenv("DISPLAY", ":51");
        QVERIFY(wait_until([] { return fs::exists("/tmp/.X11-unix/X51"); }, seconds(10)));

        const auto connected = process::run({ORVEL_PROGRAM, "connect", LAB_URL}, seconds(60));
        QVERIFY2(connected.exit_code == 0, connected.output.c_str());

        // The flow starts ssh directly when no terminal program is found (key logins need none);
        // the search path holds what it may start and nothing else, so the test does not depend
        // on which terminals this machine has.
        full_path_ = qgetenv("PATH").toStdString();
        const auto firefox = process::run({"sh", "-c", "command -v firefox-esr"}, seconds(5));
        QVERIFY2(firefox.exit_code == 0, "firefox-esr is not installed (scripts/setup)");
        firefox_ = firefox.output.substr(0, firefox.output.find('\n'));
        const fs::path bin = state_ / "bin";
        fs::create_directories(bin);
        for (const char* program : {"ssh", "ncat", "nc", "xfreerdp", "sh", "bash"}) {
            const auto found = process::run({"sh", "-c", std::string("command -v ") + program}, seconds(5));
            QVERIFY2(found.exit_code == 0, program);
            fs::create_symlink(found.output.substr(0, found.output.find('\n')), bin / program);
        }
        qputenv("PATH", QByteArray::fromStdString(bin.string()));
    }

    void cleanupTestCase() {
        if (client_display_ > 0) end(client_display_);
        // The lab's logs outlive the sandbox's private /tmp, for whoever reads a failure.
        const fs::path kept = fs::path(ORVEL_BINARY_DIR) / "test_rdp_firefox_lab-logs";
        fs::remove_all(kept);
        fs::create_directories(kept);
        for (const auto& entry : fs::directory_iterator(state_)) {
            if (entry.path().extension() == ".log" || entry.path().extension() == ".png")
                fs::copy_file(entry.path(), kept / entry.path().filename());
        }
    }

    /// What a failed case left behind must not meet the next one.
    void cleanup() {
        for (const auto& t : find_ssh_tunnels_for_rdp()) end(t.pid);
        for (const auto& p : process::list_processes()) {
            if (p.name == "xfreerdp") end(p.pid);
        }
    }

    void rdp_flow_connects_the_real_viewer_and_kill_ends_only_that_forward() {
        ORVELMainWindow window;
        QString log;
        connect(&window.output_terminal(), &OutputTerminal::text_appended, [&log](const QString& t) { log += t; });
        QPushButton* rdp = button(window, "🖼️ RDP Connection");
        QPushButton* kill = button(window, "🛑 Kill RDP Tunnels");
        QVERIFY(rdp && kill);
        bool disabled_while_searching = false;
        connect(&window.output_terminal(), &OutputTerminal::text_appended, [&](const QString& t) {
            if (t.contains("Waiting for tunnel to establish..."))
                disabled_while_searching = !rdp->isEnabled() && !kill->isEnabled();
        });

        ScriptedAsk script;
        const ScopedAsk scoped(script);
        QString preselected;
        const auto watch = when_shown<RDPDialog>([&preselected](RDPDialog& d) {
            preselected = d.client_combo()->currentText();
            d.ssh_user_input()->setText(QString::fromStdString(lab_user()));
            d.accept();
        });
        window.open_rdp_dialog();

        QCOMPARE(preselected, QString("✅ FreeRDP (xfreerdp)"));
        QVERIFY2(log.contains("[SUCCESS] SSH tunnel is running!\n"), qPrintable(log));
        QVERIFY2(log.contains("[INFO] Tunnel: localhost:3389 → workstation.lab.example.net:3389\n"), qPrintable(log));
        QVERIFY2(log.contains("[INFO] Selected client: FreeRDP (xfreerdp) (RDPClientType.FREERDP)\n"), qPrintable(log));
        QVERIFY2(log.contains("[SUCCESS] Launched RDP client\n"), qPrintable(log));
        QVERIFY(disabled_while_searching);
        QVERIFY(rdp->isEnabled() && kill->isEnabled());

        const auto tunnels = find_ssh_tunnels_for_rdp();
        QCOMPARE(tunnels.size(), std::size_t{1});
        QCOMPARE(tunnels[0].local_port, 3389);

        // The real viewer, started by the flow against the forward's local end, reaches the lab
        // screen's server, which accepts it and takes the session to its active state.
        const auto viewer = process_with("xfreerdp", "/v:localhost:3389");
        QVERIFY2(viewer, "no xfreerdp /v:localhost:3389 runs");
        const fs::path shadow_log = state_ / "shadow.log";
        QVERIFY2(wait_until([&] { return read(shadow_log).find("CONNECTION_STATE_ACTIVE") != std::string::npos; },
                            seconds(40)),
                 read(shadow_log).c_str());
        QVERIFY(read(shadow_log).find("Accepted client") != std::string::npos);
        QTest::qWait(2000);
        QVERIFY2(process::exists(*viewer), "the viewer ended after the session became active");

        // Another forward through the classroom, not an RDP one, must outlive the kill.
        const pid_t other_pid = process::spawn(
            {"ssh", "-F", "/dev/null", "-o", "ProxyCommand=ncat --proxy-type socks5 --proxy 127.0.0.1:1080 %h %p", "-o",
             "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "ExitOnForwardFailure=yes", "-L",
             "12222:localhost:22", "-N", lab_user() + "@workstation.lab.example.net"});
        QVERIFY(wait_until([] { return check_port_listening(12222); }, seconds(30)));

        script.expect_question("Close Tunnels", QMessageBox::Yes);
        window.disconnect_rdp();
        QCOMPARE(
            script.asked().back().text,
            QString("Found 1 RDP tunnel(s):\n\n  • Port 3389 (PID: %1)\n\nClose all tunnels?").arg(tunnels[0].pid));
        QVERIFY2(log.contains("[SUCCESS] Closed tunnel on port 3389\n"), qPrintable(log));
        QVERIFY(!process::exists(tunnels[0].pid));
        QVERIFY(!check_port_listening(3389));
        QVERIFY(process::exists(other_pid));
        QVERIFY(check_port_listening(12222));
        QVERIFY(check_port_listening(1080));

        end(other_pid);
        if (process::exists(*viewer)) end(*viewer);
    }

    void a_foreign_listener_is_not_taken_for_the_forward() {
        const pid_t foreign = process::spawn({"ncat", "-lk", "127.0.0.1", "13390"});
        QVERIFY(wait_until([] { return check_port_listening(13390); }, seconds(10)));
        ORVELMainWindow window;
        QString log;
        connect(&window.output_terminal(), &OutputTerminal::text_appended, [&log](const QString& t) { log += t; });
        ScriptedAsk script;
        const ScopedAsk scoped(script);
        const auto watch = when_shown<RDPDialog>([](RDPDialog& d) {
            d.ssh_user_input()->setText(QString::fromStdString(lab_user()));
            d.local_port_input()->setValue(13390);
            d.accept();
        });
        window.open_rdp_dialog();
        QVERIFY2(log.contains("[ERROR] Failed to create RDP tunnel\n"), qPrintable(log));
        QVERIFY2(!log.contains("SSH tunnel is running!"), qPrintable(log));
        QVERIFY(!log.contains("Launched RDP client"));
        QVERIFY(process::exists(foreign));
        QVERIFY(find_ssh_tunnels_for_rdp().empty());
        end(foreign);
    }

    void firefox_goes_through_the_classroom_proxy_only_while_switched() {
        // Firefox itself needs the machine's search path; it creates its profile where current
        // versions do, under ~/.config/mozilla/firefox.
        const auto firefox_env = environment_with_path(full_path_);
        process::RunOptions options;
        options.env = firefox_env;
        const auto created = process::run({firefox_, "--headless", "-CreateProfile", "lab"}, seconds(60), options);
        QVERIFY2(created.exit_code == 0, created.output.c_str());

        ORVELMainWindow window;
        ScriptedAsk script;
        const ScopedAsk scoped(script);
        std::string profile;
        int offered = 0;
        const auto switch_profile = [&](bool on) {
            script.expect_information("Success");
            const auto watch = when_shown<FirefoxProxyDialog>([&](FirefoxProxyDialog& d) {
                offered = d.port_input()->value();
                for (int i = 0; i < d.profile_combo()->count(); ++i) {
                    if (d.profile_combo()->itemText(i).startsWith("lab")) d.profile_combo()->setCurrentIndex(i);
                }
                profile = d.get_selected_profile_path().value_or("");
                (on ? d.enable_button() : d.disable_button())->click();
                d.reject();
            });
            window.open_firefox_proxy_dialog();
        };
        const auto fetch = [&](const std::string& query, seconds limit) {
            const fs::path shot = state_ / ("firefox-" + query + ".png");
            const auto r = process::run({firefox_, "--headless", "--profile", profile, "--screenshot", shot.string(),
                                         std::string(INTRANET) + "?" + query},
                                        limit, options);
            return std::make_pair(r, shot);
        };

        switch_profile(true);
        QCOMPARE(offered, 1080);
        const fs::path config_root = fs::path(std::getenv("HOME")) / ".config" / "mozilla" / "firefox";
        QVERIFY2(profile.rfind(config_root.string(), 0) == 0, profile.c_str());
        QVERIFY(read(fs::path(profile) / "user.js").find("user_pref(\"network.proxy.socks_remote_dns\", true);") !=
                std::string::npos);

        const auto [through, through_shot] = fetch("through=proxy", seconds(90));
        QVERIFY2(through.exit_code == 0, through.output.c_str());
        QVERIFY(fs::exists(through_shot));
        // The page came from the lab side: the server saw the tunnel server's own address, and
        // the name was resolved there (the client side has no such name and no route).
        const std::string served = read(state_ / "http.log");
        QVERIFY2(served.find("172.25.250.20 - - [") != std::string::npos &&
                     served.find("\"GET /?through=proxy HTTP/1.1\" 200") != std::string::npos,
                 served.c_str());

        // A page that cannot load keeps Firefox's screenshot mode waiting, so this run is cut short.
        switch_profile(false);
        const auto [direct, direct_shot] = fetch("through=direct", seconds(20));
        QVERIFY(!fs::exists(direct_shot));
        QVERIFY2(read(state_ / "http.log").find("through=direct") == std::string::npos,
                 read(state_ / "http.log").c_str());
    }

private:
    fs::path state_;
    std::string full_path_;
    std::string firefox_;
    pid_t client_display_ = -1;
};

ORVEL_DESKTOP_TEST_MAIN(TestRdpFirefoxLab)
#include "test_rdp_firefox_lab.moc"
