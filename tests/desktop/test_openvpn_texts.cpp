// The OpenVPN dialog's texts for Linux, macOS and Windows, checked on any machine: the DNS
// report for each situation, the connectivity result and the per-platform boxes.
#include <QtTest>

#include "core/app/lab_settings.h"
#include "desktop/openvpn/openvpn_texts.h"
#include "desktop_test_env.h"

using namespace orvel;
using namespace orvel::gui;
namespace texts = orvel::gui::openvpn_texts;

// The slots call the text functions directly with hand-filled structs and an explicit platform, so
// no VPN, resolver or dialog has to exist. Whole texts are compared where the layout matters, and
// fragments elsewhere.
class OpenVPNTextsTest final : public QObject {
    Q_OBJECT

private slots:
    void dns_report_per_situation() {
        // Expected texts are built from the same constant as the real ones, so a change of lab
        // domain needs no edit here.
        const QString domain = VPN_DOMAIN;
        const QString rule(40, '=');
        // Only the backup flag is set. The expected reports rely on the other fields' defaults,
        // which mean no VPN and no lab DNS.
        lab_dns::DNSStatus down_with_backup;
        down_with_backup.backup_exists = true;
        lab_dns::DNSStatus up_resolved;
        up_resolved.vpn_connected = true;
        up_resolved.vpn_ip = "10.8.0.6";
        // Selects the "systemd-resolved" line of the report. With the VPN up and DNS not
        // configured, the closing hint tells how to configure it.
        up_resolved.uses_resolved = true;
        // The copy keeps the VPN address 10.8.0.6. Clearing uses_resolved turns the DNS system
        // line into /etc/resolv.conf, and dns_configured swaps the closing hint for the nslookup
        // test.
        lab_dns::DNSStatus configured = up_resolved;
        configured.uses_resolved = false;
        configured.dns_configured = true;
        configured.dns_server = "172.25.250.220";
        // No vpn_ip is given, so the report must say "Unknown". A resolver file exists while
        // dns_configured stays false, so the report shows the resolver section and still says "Not
        // configured".
        lab_dns::DNSStatus mac_resolver;
        mac_resolver.vpn_connected = true;
        mac_resolver.macos_resolver_exists = true;
        mac_resolver.macos_resolver_dns = "172.25.250.220";
        // Each row holds one situation and its complete report; the what text only labels a
        // failure. down_with_backup appears under both systems because the backup path shown
        // depends on the platform, not on the status.
        const struct {
            const char* what;
            Platform platform;
            lab_dns::DNSStatus status;
            QString expected;
        } cases[] = {
            {"Linux, VPN down, a backup left", Platform::Linux, down_with_backup,
             "DNS Configuration Status (Linux)\nUpdated: 09:05:07\n\n" + rule +
                 "\n✗ VPN Interface: Not connected\n\nDNS System: /etc/resolv.conf\n\n✗ Lab DNS: Not configured\n"
                 "  Backup: /etc/resolv.conf.orvel-backup\n\n" +
                 rule + "\n\nTo connect to VPN:\n  sudo openvpn --config orvel-vpn.ovpn"},
            {"Linux, VPN up, resolved, not configured", Platform::Linux, up_resolved,
             "DNS Configuration Status (Linux)\nUpdated: 09:05:07\n\n" + rule +
                 "\n✓ VPN Interface: tun0\n  VPN IP: 10.8.0.6\n\nDNS System: systemd-resolved\n\n"
                 "✗ Lab DNS: Not configured\n\n" +
                 rule +
                 "\n\nTo configure DNS, click 'Configure DNS' button\nor run:\n  sudo openvpn-dns-helper.sh start"},
            {"Linux, configured", Platform::Linux, configured,
             "DNS Configuration Status (Linux)\nUpdated: 09:05:07\n\n" + rule +
                 "\n✓ VPN Interface: tun0\n  VPN IP: 10.8.0.6\n\nDNS System: /etc/resolv.conf\n\n"
                 "✓ Lab DNS: Configured (172.25.250.220)\n\n" +
                 rule + "\n\nDNS is properly configured for lab access.\nTest with: nslookup servera." + domain},
            {"macOS, a resolver file of its own, no IP known", Platform::MacOS, mac_resolver,
             "DNS Configuration Status (macOS)\nUpdated: 09:05:07\n\n" + rule +
                 "\n✓ VPN Interface: utun\n  VPN IP: Unknown\n\n⚠️  macOS Domain-Specific Resolver:\n"
                 "  File: /etc/resolver/" +
                 domain +
                 "\n  DNS: 172.25.250.220\n  Note: Takes precedence over general DNS\n\n"
                 "DNS System: macOS networksetup\n\n✗ Lab DNS: Not configured\n\n" +
                 rule +
                 "\n\nTo configure DNS, click 'Configure DNS' button\nor run:\n"
                 "  sudo openvpn-dns-helper-macos.sh start"},
            {"macOS, VPN down, its backup", Platform::MacOS, down_with_backup,
             "DNS Configuration Status (macOS)\nUpdated: 09:05:07\n\n" + rule +
                 "\n✗ VPN Interface: Not connected\n\nDNS System: macOS networksetup\n\n✗ Lab DNS: Not configured\n"
                 "  Backup: /tmp/orvel-dns-backup.txt\n\n" +
                 rule + "\n\nTo connect to VPN:\n  sudo openvpn --config orvel-vpn.ovpn\n\n" +
                 texts::tunnelblick_line()},
        };
        // The time is an argument, so the report does not depend on the clock: QTime(9, 5, 7) must
        // appear zero-padded as 09:05:07. The message repeats the whole report because QVERIFY2
        // shows no compared values by itself.
        for (const auto& c : cases)
            QVERIFY2(
                texts::dns_status_report(c.platform, c.status, QTime(9, 5, 7)) == c.expected,
                qPrintable(QString(c.what) + ":\n" + texts::dns_status_report(c.platform, c.status, QTime(9, 5, 7))));
    }

    void connectivity_result() {
        VPNTestReport report;
        report.socks5_proxy = {true, "SOCKS5 proxy available at 127.0.0.1:1081"};
        report.tun_device = {true, "TUN device active with IP 10.8.0.6"};
        report.vpn_gateway = {true, "VPN connectivity OK - can reach gateway 10.8.0.1"};
        // This field is shown under the label "Internet Access", so its message speaks of the
        // internet and not of name lookup.
        report.dns_resolution = {false, "Cannot reach internet through VPN"};
        report.all_passed = true;  // the internet check does not count
        QCOMPARE(texts::connectivity_test(report),
                 QString("VPN Connectivity Test Results:\n✓ SOCKS5 Proxy: SOCKS5 proxy available at 127.0.0.1:1081\n"
                         "✓ TUN Device: TUN device active with IP 10.8.0.6\n"
                         "✓ VPN Gateway: VPN connectivity OK - can reach gateway 10.8.0.1\n"
                         "✗ Internet Access: Cannot reach internet through VPN\n\nAll tests PASSED!"));
        // Both flags are changed by hand because the struct does not derive one from the other.
        // The closing verdict follows all_passed, as the text above shows by passing with one
        // failed check.
        report.tun_device.passed = false;
        report.all_passed = false;
        QVERIFY(texts::connectivity_test(report).endsWith("\nSome tests FAILED"));
    }

    void platform_boxes() {
        const QString domain = VPN_DOMAIN;
        QCOMPARE(texts::vpn_not_connected(Platform::Linux),
                 QString("VPN interface tun0 not found.\n\nPlease connect to the VPN first using:\n"
                         "  sudo openvpn --config orvel-vpn.ovpn"));
        // The macOS text has to end with the Tunnelblick line, set off by a blank line; the exact
        // Linux comparison above shows that Linux gets none.
        QVERIFY(texts::vpn_not_connected(Platform::MacOS).endsWith("\n\n" + texts::tunnelblick_line()));
        QVERIFY(texts::tunnelblick_line().contains(TUNNELBLICK_URL));
        // The macOS question names the resolver file that will be written, while the Linux one
        // below names the interface tun0.
        QVERIFY(texts::configure_dns_question(Platform::MacOS, "172.25.250.220")
                    .contains("  File: /etc/resolver/" + domain + "\n  DNS Server: 172.25.250.220\n"));
        QVERIFY(texts::configure_dns_question(Platform::Linux, "172.25.250.220")
                    .startsWith("This will configure DNS for the VPN interface:\n\n  Interface: tun0\n"
                                "  DNS Server: 172.25.250.220\n  Domain: " +
                                domain));
        // The address ends in 254 here and in 220 in the questions above, so a text that ignored
        // its argument and printed a fixed server would fail.
        QCOMPARE(texts::dns_configured(Platform::Linux, "172.25.250.254"),
                 "DNS configured successfully!\n\nVPN interface DNS: 172.25.250.254\nSearch domain: " + domain +
                     "\n\nYou can now access lab systems by hostname:\n  ping servera." + domain);
        QVERIFY(texts::dns_configured(Platform::MacOS, "172.25.250.254")
                    .contains("/etc/resolver/" + domain + " → 172.25.250.254"));
        // The current server comes first and the VPN's second. The two values differ, so swapped
        // arguments would show.
        QVERIFY(texts::dns_conflict("172.25.250.220", "172.25.250.254")
                    .contains("  Current DNS: 172.25.250.220\n  VPN DNS: 172.25.250.254\n"));
        // Equal addresses must give the wording that says they match.
        QVERIFY(texts::dns_already_configured("172.25.250.254", "172.25.250.254")
                    .contains("This matches the VPN DNS (172.25.250.254)."));
        QVERIFY(texts::restore_dns_question(Platform::MacOS).contains("File: /etc/resolver/" + domain));
        QCOMPARE(
            texts::configure_dns_tooltip(Platform::Linux, "172.25.250.220"),
            "Configure DNS for tun0 interface via systemd-resolved\nRoutes " + domain + " queries to 172.25.250.220");
        QVERIFY(texts::macos_info().contains("⚠️ Do NOT use 'OpenVPN Connect' (no socks-proxy support)"));
        // The placeholder has to be escaped as &lt;you&gt; because the instructions are rich text,
        // where a bare <you> would be taken for a tag and vanish. The doubled backslashes are
        // single ones in the text.
        QVERIFY(texts::windows_instructions().contains("C:\\Users\\&lt;you&gt;\\OpenVPN\\config\\orvel-vpn.ovpn"));
        QVERIFY(texts::windows_instructions().contains(OPENVPN_DOWNLOADS_URL));
    }

    void download_and_error_lines() {
        // With a detected server the fallback "x" must not appear. The text before the last
        // argument ends in a line break, so "\nNEXT" follows a blank line.
        QCOMPARE(texts::download_complete("/h/orvel-vpn.ovpn", QString("172.25.250.220"), "x", "\nNEXT"),
                 QString("OpenVPN configuration downloaded successfully!\n\nFile: /h/orvel-vpn.ovpn\n"
                         "🔍 Auto-detected DNS: 172.25.250.220\n\nNEXT"));
        // Without a detected server the fallback is named as the default. "NEXT" brings no line
        // break of its own, so it starts on the very next line.
        QCOMPARE(texts::download_complete("/h/orvel-vpn.ovpn", std::nullopt, "172.25.250.254", "NEXT"),
                 QString("OpenVPN configuration downloaded successfully!\n\nFile: /h/orvel-vpn.ovpn\n"
                         "⚠️  Could not auto-detect DNS from workstation.\n   Using default: 172.25.250.254\n"
                         "   (Common options: 172.25.250.220 or 172.25.250.254)\nNEXT"));
        // Longer than both limits used below, so both calls have to cut it.
        const QString long_error(80, 'x');
        // The limit covers the error alone and not the prefix: 7 characters of "Error: " plus 30
        // make 37.
        QCOMPARE(texts::short_error(long_error, 30), "Error: " + QString(30, 'x'));
        // The dots are added only on request and come on top of the limit: 7 + 50 + 3 make 60
        // characters.
        QCOMPARE(texts::short_error(long_error, 50, true), "Error: " + QString(50, 'x') + "...");
        // Both places searched are listed, in the order of the arguments.
        QCOMPARE(texts::config_not_found("/a/orvel-vpn.ovpn", "/b/orvel-vpn.ovpn"),
                 QString("Configuration file not found:\n  /a/orvel-vpn.ovpn\n  /b/orvel-vpn.ovpn\n\n"
                         "Please download the configuration first."));
    }
};

ORVEL_DESKTOP_TEST_MAIN(OpenVPNTextsTest)
#include "test_openvpn_texts.moc"
