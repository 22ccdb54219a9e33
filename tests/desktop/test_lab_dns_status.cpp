// Lab DNS status per situation, as root inside scripts/sandbox: a private /etc and /sys, a real
// tun0 when the VPN is up, and stand-ins for `systemctl` and `resolvectl` on a private search
// path (one of which never returns). Then the window's DNS label with a hanging resolvectl,
// and configure then restore through the shipped script.
#include <QLabel>
#include <QtTest>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "core/openvpn/dns_status.h"
#include "desktop/shell/orvel_main_window.h"
#include "desktop_test_env.h"
#include "vpn_lab.h"

using namespace orvel;
using namespace orvel::gui;
namespace lab = orvel::gui::test::vpn_lab;
namespace stdfs = std::filesystem;

namespace {

// Holds the fake commands. initTestCase() puts it at the front of PATH, so a name placed here is
// found before the real program.
const stdfs::path STAND_INS = "/tmp/stand-ins";
// exec replaces the shell with sleep, so the started process is itself the one that hangs, and
// ending it leaves no sleeping child behind.
constexpr const char* HANG = "exec sleep 1000\n";

// Replaces the whole script, so each call sets the command's behaviour anew. The execute bits are
// needed for it to be started by name.
void stand_in(const std::string& name, const std::string& body) {
    const stdfs::path path = STAND_INS / name;
    orvel::test::write_text(path, "#!/bin/sh\n" + body);
    stdfs::permissions(path, stdfs::perms(0755));
}

void set_tunnel(bool up) {
    if (up && !lab::link_exists("tun0")) {
        lab::must({"ip", "tuntap", "add", "dev", "tun0", "mode", "tun"});
        lab::must({"ip", "addr", "add", "10.8.0.6/24", "dev", "tun0"});
        lab::must({"ip", "link", "set", "tun0", "up"});
    } else if (!up && lab::link_exists("tun0")) {
        lab::must({"ip", "link", "del", "tun0"});
    }
}

// An empty optional means the file must not exist, which is a situation of its own and different
// from an empty file. Removing first also means that a symbolic link is replaced and not written
// through.
void write_file(const stdfs::path& path, const std::optional<std::string>& text) {
    std::error_code ec;
    stdfs::remove(path, ec);
    if (text) orvel::test::write_text(path, *text);
}

/// The state marker, written `age` ago.
void write_marker(const std::optional<std::string>& text, std::chrono::seconds age) {
    write_file(lab_dns::dns_state_file(), text);
    // Writing sets the modification time to now, so the age is applied afterwards: 90 puts it a
    // minute and a half into the past without any waiting.
    if (text) stdfs::last_write_time(lab_dns::dns_state_file(), stdfs::file_time_type::clock::now() - age);
}

}  // namespace

class LabDnsStatusTest final : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        // Comes first, because everything after it may write to /etc/resolv.conf, which must be
        // the private copy by then.
        lab::own_etc_and_sys();
        stdfs::create_directories(STAND_INS);
        ::setenv("PATH", (STAND_INS.string() + ":" + std::getenv("PATH")).c_str(), 1);
    }

    // Each row sets up the complete input of get_dns_status() and names the outcome. With resolved
    // in use, resolvectl's answer or a fresh marker decides; without it, the resolver file does.
    void status_per_situation() {
        const std::string lab_server = "       DNS Servers: 172.25.250.254";
        const struct {
            const char* what;
            // Affects vpn_connected and vpn_ip only. The second case has no tunnel but still
            // expects dns_configured, because the resolver file names the lab server.
            bool tunnel;
            // Exit 0 means resolved is in use. Exit 3 means it is not, and a systemctl that never
            // returns counts the same, so the resolver file is then consulted.
            std::string systemctl;   ///< the stand-in's body
            // When resolved is in use, a hanging resolvectl gives "not configured" even though
            // /etc/resolv.conf names the lab server: the file is not used as a fallback.
            std::string resolvectl;  ///< its body
            // Without resolved, the script's own comment line is enough, whatever server follows
            // it; otherwise the expected server must be listed.
            std::optional<std::string> resolv_conf;
            std::optional<std::string> configured;  ///< ~/.orvel_vpn_dns.conf
            std::optional<std::string> marker;
            // In seconds. CONFIGURED counts at 30 and no longer at 90, so the limit lies between
            // them; REVERTED does not count even at 1.
            int marker_age;
            bool backup;
            // expected
            bool vpn_connected;
            bool dns_configured;
            bool uses_resolved;
        } cases[] = {
            {"nothing", false, "exit 3\n", "exit 1\n", "nameserver 10.0.0.53\n", {}, {}, 0, false, false, false, false},
            {"tunnel down, the resolver file still names the lab server",
             false,
             "exit 3\n",
             "exit 1\n",
             "nameserver 172.25.250.254\n",
             {},
             {},
             0,
             true,
             false,
             true,
             false},
            {"the script's line names another server",
             true,
             "exit 3\n",
             "exit 1\n",
             "# ORVEL lab DNS\nnameserver 172.25.250.220\n",
             {},
             {},
             0,
             false,
             true,
             true,
             false},
            {"a longer address is not the lab server",
             true,
             "exit 3\n",
             "exit 1\n",
             "nameserver 172.25.250.254\n",
             std::string("172.25.250.25"),
             {},
             0,
             false,
             true,
             false,
             false},
            {"the configured server",
             true,
             "exit 3\n",
             "exit 1\n",
             "nameserver 172.25.250.220\n",
             std::string("172.25.250.220\n"),
             {},
             0,
             false,
             true,
             true,
             false},
            {"resolved lists the lab server",
             true,
             "exit 0\n",
             ("echo 'Link 5 (tun0)'; echo '" + lab_server + "'\n"),
             "nameserver 127.0.0.53\n",
             {},
             {},
             0,
             false,
             true,
             true,
             true},
            {"resolved lists another server",
             true,
             "exit 0\n",
             "echo 'DNS Servers: 172.25.250.220'\n",
             "nameserver 127.0.0.53\n",
             {},
             {},
             0,
             false,
             true,
             false,
             true},
            {"resolved: ~. but no server; a fresh marker",
             true,
             "exit 0\n",
             "echo 'DNS Domain: ~.'\n",
             {},
             {},
             std::string("CONFIGURED\n"),
             30,
             false,
             true,
             true,
             true},
            {"resolved: an old marker",
             true,
             "exit 0\n",
             "echo 'DNS Domain: ~.'\n",
             {},
             {},
             std::string("CONFIGURED\n"),
             90,
             false,
             true,
             false,
             true},
            {"resolved: reverted",
             true,
             "exit 0\n",
             "echo 'DNS Domain: ~.'\n",
             {},
             {},
             std::string("REVERTED\n"),
             1,
             false,
             true,
             false,
             true},
            {"resolvectl never returns",
             true,
             "exit 0\n",
             HANG,
             "nameserver 172.25.250.254\n",
             {},
             {},
             0,
             false,
             true,
             false,
             true},
            {"systemctl never returns",
             true,
             HANG,
             "exit 1\n",
             "nameserver 172.25.250.254\n",
             {},
             {},
             0,
             false,
             true,
             true,
             false},
        };
        for (const auto& c : cases) {
            set_tunnel(c.tunnel);
            stand_in("systemctl", c.systemctl);
            stand_in("resolvectl", c.resolvectl);
            write_file("/etc/resolv.conf", c.resolv_conf);
            write_file(lab_dns::dns_config_file(), c.configured);
            write_marker(c.marker, std::chrono::seconds(c.marker_age));
            write_file(lab_dns::DNS_BACKUP_FILE,
                       c.backup ? std::optional<std::string>("nameserver 10.0.0.53\n") : std::nullopt);

            const lab_dns::DNSStatus status = lab_dns::get_dns_status(Platform::Linux);
            const QByteArray what = c.what;
            QVERIFY2(status.vpn_connected == c.vpn_connected, what);
            // The address is expected exactly when the tunnel is up, and it is the one
            // set_tunnel() assigned.
            QVERIFY2(status.vpn_ip == (c.tunnel ? std::optional<std::string>("10.8.0.6") : std::nullopt), what);
            QVERIFY2(status.dns_configured == c.dns_configured, what);
            QVERIFY2(status.dns_server ==
                         (c.dns_configured ? std::optional<std::string>(lab_dns::get_configured_dns()) : std::nullopt),
                     what);
            QVERIFY2(status.uses_resolved == c.uses_resolved, what);
            QVERIFY2(status.backup_exists == c.backup, what);
            // The macOS fields must stay empty when the status is asked for Linux.
            QVERIFY2(!status.macos_resolver_exists && !status.macos_resolver_dns, what);
        }
    }

    // Both the constructor and refresh_status() must return although resolvectl would sleep for
    // 1000 seconds. The label is read directly after each call, so the result has to be in place
    // by then.
    void the_label_refresh_ends_with_a_hanging_resolvectl() {
        set_tunnel(true);
        stand_in("systemctl", "exit 0\n");
        stand_in("resolvectl", HANG);
        // A fresh CONFIGURED marker left behind would count as configured and hide the warning
        // sign.
        write_file(lab_dns::dns_state_file(), std::nullopt);
        ORVELMainWindow window;  // its first refresh is made and shown before the constructor ends
        QCOMPARE(window.dns_status_label()->text(), QString("DNS: ⚠"));
        window.refresh_status();
        QCOMPARE(window.dns_status_label()->text(), QString("DNS: ⚠"));
        // The warning text is the same before and after the first refresh. Taking the tunnel down
        // forces a different text, which proves that refresh_status() really updates the label.
        set_tunnel(false);
        window.refresh_status();
        QCOMPARE(window.dns_status_label()->text(), QString("DNS: --"));
    }

    void configure_then_restore_leaves_the_resolver_file_as_it_was() {
        stand_in("systemctl", "exit 3\n");  // no systemd-resolved: the script rewrites /etc/resolv.conf
        // Holds a comment, a search domain and an option besides the server, so the comparison at
        // the end fails if restoring brings back the nameserver alone.
        const std::string original = "# the user's own\nsearch home.example\nnameserver 10.0.0.53\noptions ndots:2\n";
        write_file("/etc/resolv.conf", original);
        // A backup left by an earlier test could be restored in place of this text, so the test
        // starts without one.
        write_file(lab_dns::DNS_BACKUP_FILE, std::nullopt);
        write_file(lab_dns::dns_config_file(), std::string("172.25.250.220"));

        // Configuring needs tun0 and must refuse without it. The refusal comes first, while the
        // resolver file still holds the original text.
        set_tunnel(false);
        QCOMPARE(QString::fromStdString(lab_dns::configure_dns().detail),
                 QString("VPN interface (tun0) not found. Connect to VPN first."));
        set_tunnel(true);
        const Outcome configured = lab_dns::configure_dns();
        QVERIFY2(configured.ok, configured.detail.c_str());
        QCOMPARE(QString::fromStdString(configured.detail), QString("DNS start completed successfully"));
        const lab_dns::DNSStatus status = lab_dns::get_dns_status(Platform::Linux);
        QVERIFY(status.dns_configured && status.backup_exists);
        // Without this check the final comparison would also pass if configuring had never changed
        // the file.
        QVERIFY(orvel::test::slurp("/etc/resolv.conf") != original);

        // Restore also runs with the tunnel gone.
        set_tunnel(false);
        const Outcome restored = lab_dns::restore_dns();
        QVERIFY2(restored.ok, restored.detail.c_str());
        QCOMPARE(orvel::test::slurp("/etc/resolv.conf"), original);
        // Restoring uses the backup up, so a later configure starts from the user's current file
        // and not from an old copy.
        QVERIFY(!stdfs::exists(lab_dns::DNS_BACKUP_FILE));
    }
};

ORVEL_DESKTOP_TEST_MAIN(LabDnsStatusTest)
#include "test_lab_dns_status.moc"
