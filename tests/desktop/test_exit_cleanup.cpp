// The window's exit clean-up, as root inside scripts/sandbox, with everything a participant
// leaves running: two classrooms connected to the practice lab, an RDP forward through the
// proxy, the default Firefox profile on the proxy, a running (stand-in) openvpn with its tun0,
// and lab DNS configured by the shipped script.
#include <QCloseEvent>
#include <QtTest>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "core/app/paths.h"
#include "core/firefox/firefox_proxy.h"
#include "core/openvpn/dns_status.h"
#include "core/openvpn/openvpn_manager.h"
#include "core/process/process_table.h"
#include "core/rdp/rdp_manager.h"
#include "core/registry/connection_manager.h"
#include "desktop/shell/orvel_main_window.h"
#include "desktop/shell/output_terminal.h"
#include "desktop_test_env.h"
#include "scripted_ask.h"
#include "vpn_lab.h"

using namespace orvel;
using namespace orvel::gui;
using orvel::gui::test::ScriptedAsk;
namespace lab = orvel::gui::test::vpn_lab;
namespace stdfs = std::filesystem;

namespace {

// Compared as a whole, so wording and order both count. Two connected classrooms still give a
// single SOCKS5 line, while RDP forwards are shown by number.
const QString EVERYTHING =
    "The following are still active:\n  • OpenVPN connection (tun0)\n  • Lab DNS configuration\n"
    "  • SOCKS5 proxy connection\n  • 1 RDP tunnel(s)\n  • Firefox proxy configuration\n\n"
    "Do you want to clean up before exiting?\n\nYes = Clean up and exit\nNo = Exit without cleanup\n"
    "Cancel = Don't exit";

// Written before the lab DNS is configured and compared byte for byte after the clean-up, so the
// revert must restore the exact content.
const char* const ORIGINAL_RESOLV = "nameserver 10.0.0.53\n";

// Reads HOME on each call, so the value set in initTestCase() applies from then on. It must be set
// before the first call.
stdfs::path home() { return std::getenv("HOME"); }

// The last directory name must stay equal to the Path entry written to profiles.ini in
// initTestCase().
stdfs::path firefox_profile() { return home() / ".mozilla" / "firefox" / "abcd1234.default-release"; }

bool firefox_on_proxy() { return firefox_proxy::get_status(firefox_profile().string()).enabled; }

// Matches by process name alone across the whole process table, so an unrelated openvpn visible to
// the test would count too.
bool openvpn_running() {
    const auto all = process::list_processes();
    return std::any_of(all.begin(), all.end(), [](const process::ProcessInfo& p) { return p.name == "openvpn"; });
}

// Builds a new ConnectionManager on each call to pick up what the command-line runs and the window
// have written. Records without a pid are left out.
std::vector<pid_t> classroom_pids() {
    std::vector<pid_t> pids;
    for (const auto& record : ConnectionManager().list_connections())
        if (record.pid) pids.push_back(*record.pid);
    return pids;
}

/// Closes the window as the window system would; true when it closed.
bool close_window(ORVELMainWindow& window) {
    window.show();
    // The close event is handled inside this call, so the question must be scripted beforehand.
    // close() returns false when the window refuses the event, as after Cancel.
    return window.close();
}

}  // namespace

// One lab serves the whole run, and Qt Test runs the slots in the order they are declared. Each
// test relies on the one before it having left nothing live, so a new test must undo what it
// starts.
class ExitCleanupTest final : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        lab::own_etc_and_sys();
        lab::use_openvpn_stand_in();
        // The sandbox's home, which OpenSSH also takes as ~ (the RDP forward reads the key there).
        ::setenv("HOME", "/tmp/home", 1);
        // The lab comes before the settings because its user name and key path are written into
        // them.
        lab_ = std::make_unique<orvel::test::PracticeLab>();
        stdfs::create_directories(home() / ".orvel");
        orvel::test::write_text(
            home() / ".orvel" / "settings.conf",
            "[ssh]\nuser = " + lab_->user() + "\nidentity_file = " + lab_->key_path().string() + "\n");
        stdfs::create_directories(home() / ".ssh");
        stdfs::copy_file(lab_->key_path(), home() / ".ssh" / "id_ed25519", stdfs::copy_options::overwrite_existing);
        // OpenSSH refuses a private key that other users can read, so the copy is limited to its
        // owner.
        stdfs::permissions(home() / ".ssh" / "id_ed25519", stdfs::perms(0600));
        stdfs::create_directories(firefox_profile());
        // IsRelative=1 makes Path count from the directory that holds profiles.ini, which gives
        // the same directory as firefox_profile().
        orvel::test::write_text(home() / ".mozilla" / "firefox" / "profiles.ini",
                                "[Profile0]\nName=default-release\nIsRelative=1\nPath=abcd1234.default-release\n"
                                "Default=1\n\n[General]\nStartWithLastProfile=1\n");
        orvel::fs::write_file_atomically("/etc/resolv.conf", ORIGINAL_RESOLV, stdfs::perms(0644));
    }

    void cleanupTestCase() { lab_.reset(); }

    void nothing_live_asks_nothing() {
        ScriptedAsk script;  // any question fails the test
        ScopedAsk scoped(script);
        ORVELMainWindow window;
        QVERIFY(close_window(window));
        QVERIFY(script.asked().empty());
    }

    void cancel_keeps_the_window_and_everything() {
        QVERIFY(firefox_proxy::enable_proxy(firefox_profile().string()).ok);
        ScriptedAsk script;
        ScopedAsk scoped(script);
        ORVELMainWindow window;
        script.expect_question("Active Connections", QMessageBox::Cancel);
        QVERIFY(!close_window(window));
        QVERIFY(window.isVisible());
        // After Cancel the window must go on working, so its status timer keeps running. After a
        // clean-up it is stopped.
        QVERIFY(window.status_timer().isActive());
        QCOMPARE(script.asked().back().text,
                 QString("The following are still active:\n  • Firefox proxy configuration\n\n"
                         "Do you want to clean up before exiting?\n\nYes = Clean up and exit\n"
                         "No = Exit without cleanup\nCancel = Don't exit"));
        QVERIFY(firefox_on_proxy());
        // The proxy is switched off behind the window's back. The next close must not ask, so the
        // window has to check the live state again on each close.
        QVERIFY(firefox_proxy::disable_proxy(firefox_profile().string()).ok);
        QVERIFY(close_window(window));  // nothing live any more: no question
    }

    // Both answers are tried on one set-up. No has to come first, because Yes takes down
    // everything the first half needs.
    void no_leaves_everything_and_yes_stops_everything() {
        bring_up_everything();
        // Kept now because the registry is empty after the clean-up and could no longer say which
        // processes to check.
        const std::vector<pid_t> tunnels = classroom_pids();
        QCOMPARE(tunnels.size(), std::size_t(2));
        const std::string lab_resolv = orvel::test::slurp("/etc/resolv.conf");

        {
            // The inner scope ends the first window and its script before the second pair takes
            // over.
            ScriptedAsk script;
            ScopedAsk scoped(script);
            ORVELMainWindow window;
            script.expect_question("Active Connections", QMessageBox::No);
            QVERIFY(close_window(window));
            QCOMPARE(script.asked().back().text, EVERYTHING);
        }
        // Checks the records first and then the processes: the pids must be the same, in the same
        // order, and still running.
        QCOMPARE(classroom_pids(), tunnels);
        for (pid_t pid : tunnels) QVERIFY(process::exists(pid));
        QCOMPARE(find_ssh_tunnels_for_rdp().size(), std::size_t(1));
        QVERIFY(openvpn_running() && lab::link_exists("tun0"));
        QCOMPARE(orvel::test::slurp("/etc/resolv.conf"), lab_resolv);
        QVERIFY(firefox_on_proxy());

        ScriptedAsk script;
        ScopedAsk scoped(script);
        ORVELMainWindow window;
        script.expect_question("Active Connections", QMessageBox::Yes);
        QVERIFY(close_window(window));
        QCOMPARE(script.asked().back().text, EVERYTHING);
        QVERIFY(ConnectionManager().list_connections().empty());
        for (pid_t pid : tunnels) QVERIFY(!process::exists(pid));
        QVERIFY(find_ssh_tunnels_for_rdp().empty());
        QVERIFY(!openvpn_running());
        QVERIFY(!lab::link_exists("tun0"));
        QCOMPARE(orvel::test::slurp("/etc/resolv.conf"), std::string(ORIGINAL_RESOLV));
        QVERIFY(!firefox_on_proxy());
        QVERIFY(!window.status_timer().isActive());

        // DNS before openvpn, then the classrooms, the forward and Firefox, each reported.
        const QString log = window.output_terminal().toPlainText();
        int at = 0;
        for (const QString line :
             {"Reverting DNS settings...", "DNS settings reverted", "Disconnecting OpenVPN...", "OpenVPN disconnected",
              "Disconnecting conn-1...", "Disconnected conn-1", "Disconnecting conn-2...", "Disconnected conn-2",
              "Closing RDP tunnels...", "Closed RDP tunnel on port 13389", "Disabling Firefox proxy...",
              "Firefox proxy disabled", "Note: Restart Firefox for changes to take effect"}) {
            // Each search starts after the end of the previous match, so other output may stand
            // between the lines but their order is fixed. If "Disconnecting conn-1..." is found at
            // p, the next search starts at p + 23.
            const int found = log.indexOf(line, at);
            QVERIFY2(found >= 0, qPrintable(line + " missing or out of order in:\n" + log));
            at = found + line.size();
        }
    }

    // The tunnel is started directly by the lab and has no registry entry, so the pid file is the
    // only link to it.
    void yes_stops_the_tunnel_only_the_pid_file_names() {
        const pid_t tunnel = lab_->start_client(1080);
        orvel::test::write_text(pid_file(), std::to_string(tunnel) + "\n");
        ScriptedAsk script;
        ScopedAsk scoped(script);
        ORVELMainWindow window;
        script.expect_question("Active Connections", QMessageBox::Yes);
        QVERIFY(close_window(window));
        QCOMPARE(script.asked().back().text,
                 QString("The following are still active:\n  • SOCKS5 proxy connection\n\n"
                         "Do you want to clean up before exiting?\n\nYes = Clean up and exit\n"
                         "No = Exit without cleanup\nCancel = Don't exit"));
        // The process may take a moment to disappear after it is told to stop, so the check polls.
        QVERIFY(lab::wait_until([tunnel] { return !process::exists(tunnel); }));
        QVERIFY(window.output_terminal().toPlainText().contains(
            QString("Disconnected the SOCKS5 tunnel (PID: %1)").arg(tunnel)));
    }

private:
    // The order matters: the RDP forward and openvpn both go through the SOCKS5 proxy, so the
    // classrooms are connected first. A failed QVERIFY2 returns from this helper only, with the
    // test already marked as failed.
    void bring_up_everything() {
        for (int i = 0; i < 2; ++i) {
            // No SKU is given, so the two classrooms get the automatic names conn-1 and conn-2,
            // which the log check expects.
            const auto r = orvel::test::run_orvel({"connect", lab_->url()}, home());
            QVERIFY2(r.exit_code == 0, (r.out + r.err).c_str());
        }
        // The port is fixed because the log check looks for 13389. With --no-launch only the
        // forward is left running.
        const auto rdp =
            orvel::test::run_orvel({"rdp", "-u", lab_->user(), "--local-port", "13389", "--no-launch"}, home());
        QVERIFY2(rdp.exit_code == 0, (rdp.out + rdp.err).c_str());
        QVERIFY(firefox_proxy::enable_proxy(firefox_profile().string()).ok);

        const std::string config = (home() / "lab.ovpn").string();
        // The proxy port in the config is the same 1080 that is passed to OpenVPNManager below;
        // change them together.
        orvel::test::write_text(config, "client\nsocks-proxy 127.0.0.1 1080\n");
        const VPNConnectResult vpn = OpenVPNManager(config, 1080).connect();
        QVERIFY2(vpn.ok, vpn.detail.c_str());
        const Outcome dns = lab_dns::configure_dns();
        QVERIFY2(dns.ok, dns.detail.c_str());
    }

    // Held by pointer so that the lab is created in initTestCase(), after the environment is
    // prepared, and not together with the test object.
    std::unique_ptr<orvel::test::PracticeLab> lab_;
};

ORVEL_DESKTOP_TEST_MAIN(ExitCleanupTest)
#include "test_exit_cleanup.moc"
