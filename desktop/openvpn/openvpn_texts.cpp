/*
 * Builds the messages, tooltips and reports shown around the OpenVPN connection and its lab DNS.
 * The functions put the values they are given into fixed wording; they look nothing up on the
 * system and change nothing, so the caller must pick the text that fits the real state. Where the
 * wording depends on the platform, macOS has its own branch and every other value gets the Linux
 * text. The macOS texts speak of a resolver file for the lab domain, the Linux ones of the tun0
 * interface.
 */
#include "desktop/openvpn/openvpn_texts.h"

#include <QStringList>

#include "core/app/lab_settings.h"
#include "desktop/common/qt_text.h"

namespace orvel::gui::openvpn_texts {
namespace {

// Built during static initialisation, so dns_status_report must not be called from another file's
// static initialiser.
const QString RULE = QString(40, '=');

// Returning a QString makes "text" + domain() a string concatenation; two plain C strings could
// not be added.
QString domain() { return QString(VPN_DOMAIN); }

// macOS numbers its utun devices as they are created, so just the prefix is given there.
const char* interface_name(Platform platform) { return platform == Platform::MacOS ? "utun" : "tun0"; }

}  // namespace

// The dots follow the flag, not the length of the text: ("timeout", 3, true) gives "Error:
// tim...", and a text shorter than `length` gets them too. A negative length keeps the whole text,
// as QString::left does.
QString short_error(const QString& error, int length, bool ellipsis) {
    return "Error: " + error.left(length) + (ellipsis ? "..." : "");
}

QString dns_note(Platform platform) {
    if (platform == Platform::MacOS) {
        return "OpenVPN on macOS requires manual DNS configuration.\nThis creates /etc/resolver/" + domain() +
               " for lab DNS routing.\nWorks with all network interfaces (Wi-Fi, Ethernet, USB, etc.).";
    }
    return "OpenVPN on Linux requires manual DNS configuration.\n"
           "This configures the VPN interface (tun0) DNS via systemd-resolved.";
}

QString configure_dns_tooltip(Platform platform, const QString& vpn_dns) {
    if (platform == Platform::MacOS) {
        return "Create domain resolver: /etc/resolver/" + domain() + "\nRoutes all *." + domain() + " to " + vpn_dns +
               "\nWorks with any active network interface";
    }
    return "Configure DNS for tun0 interface via systemd-resolved\nRoutes " + domain() + " queries to " + vpn_dns;
}

QString restore_dns_tooltip(Platform platform) {
    if (platform == Platform::MacOS) {
        return "Remove domain resolver: /etc/resolver/" + domain() + "\nLab domains will use general DNS settings";
    }
    return "Revert DNS configuration for tun0 interface\nRemoves lab DNS from VPN interface";
}

QString tunnelblick_line() { return QString("Or use Tunnelblick (GUI): ") + TUNNELBLICK_URL; }

QString macos_info(Platform) {
    return QString("ℹ️ Using Homebrew OpenVPN for connect/disconnect.\n") + "Alternative: Tunnelblick (GUI) - " +
           TUNNELBLICK_URL + "\n" + "⚠️ Do NOT use 'OpenVPN Connect' (no socks-proxy support)";
}

// This text is HTML and needs a widget that renders rich text. The placeholder is written
// &lt;you&gt; because a bare <you> would be taken for a tag and vanish.
QString windows_instructions() {
    return QString(
               "<b>1.</b> Download the configuration with the button above.<br>"
               "<b>2.</b> It is saved to <code>C:\\Users\\&lt;you&gt;\\OpenVPN\\config\\orvel-vpn.ovpn</code><br>"
               "<b>3.</b> Right-click the OpenVPN GUI tray icon, then <b>Connect</b>.<br><br>"
               "Use OpenVPN Community Edition, not OpenVPN Connect: "
               "<a href=\"") +
           OPENVPN_DOWNLOADS_URL + "\">" + OPENVPN_DOWNLOADS_URL + "</a>";
}

// An absent `detected_dns` selects the fallback text; a present but empty one would print a blank
// address. DownloadWorker signals "" when it detected nothing, so that has to become nullopt
// before it is passed here.
QString download_complete(const QString& path, const std::optional<QString>& detected_dns,
                          const QString& configured_dns, const QString& instructions) {
    const QString dns_line =
        detected_dns
            ? "\n🔍 Auto-detected DNS: " + *detected_dns
            : "\n⚠️  Could not auto-detect DNS from workstation.\n   Using default: " + configured_dns +
                  "\n   (Common options: " + lab_dns::VPN_DNS_UTILITY + " or " + lab_dns::VPN_DNS_BASTION + ")";
    return "OpenVPN configuration downloaded successfully!\n\nFile: " + path + dns_line + "\n" + instructions;
}

QString config_not_found(const QString& config_path, const QString& legacy_path) {
    return "Configuration file not found:\n  " + config_path + "\n  " + legacy_path +
           "\n\nPlease download the configuration first.";
}

// The command names the configuration without a folder, so it works from the folder that holds the
// file.
QString vpn_not_connected(Platform platform) {
    if (platform == Platform::MacOS) {
        return "VPN interface not found.\n\nPlease connect to the VPN first using:\n"
               "  sudo openvpn --config orvel-vpn.ovpn\n\n" +
               tunnelblick_line();
    }
    return QString("VPN interface ") + lab_dns::VPN_INTERFACE +
           " not found.\n\nPlease connect to the VPN first using:\n  sudo openvpn --config orvel-vpn.ovpn";
}

// States that both addresses match without comparing them, so the caller must have done so;
// dns_conflict is the counterpart for differing ones.
QString dns_already_configured(const QString& resolver_dns, const QString& vpn_dns) {
    return "macOS has domain-specific DNS already configured:\n\n  File: /etc/resolver/" + domain() +
           "\n  DNS: " + resolver_dns + "\n\nThis matches the VPN DNS (" + vpn_dns +
           ").\nNo additional DNS configuration needed!\n\n"
           "Note: Domain-specific resolvers take precedence\nover general DNS settings.";
}

// Ends in a question, so it belongs in a box whose answer decides whether to go on.
QString dns_conflict(const QString& resolver_dns, const QString& vpn_dns) {
    return "⚠️  macOS domain-specific DNS conflict:\n\n  File: /etc/resolver/" + domain() +
           "\n  Current DNS: " + resolver_dns + "\n  VPN DNS: " + vpn_dns +
           "\n\nThe /etc/resolver/ file takes precedence over\ngeneral DNS settings and won't be changed by\n"
           "this application.\n\nOptions:\n  1. Manually edit /etc/resolver/" +
           domain() + "\n     to use " + vpn_dns + "\n  2. Remove the file to use general DNS\n  3. Leave as-is if " +
           resolver_dns + " is correct\n\nContinue with general DNS configuration anyway?";
}

QString configure_dns_question(Platform platform, const QString& vpn_dns) {
    if (platform == Platform::MacOS) {
        return "This will create a domain-specific DNS resolver:\n\n  File: /etc/resolver/" + domain() +
               "\n  DNS Server: " + vpn_dns + "\n\nThis routes all *." + domain() +
               " queries to the lab DNS,\nregardless of which network interface is active.\n\n"
               "This requires administrator privileges.\n\nContinue?";
    }
    return "This will configure DNS for the VPN interface:\n\n  Interface: tun0\n  DNS Server: " + vpn_dns +
           "\n  Domain: " + domain() + "\n\nThis requires administrator privileges.\n\nContinue?";
}

QString dns_configured(Platform platform, const QString& vpn_dns) {
    if (platform == Platform::MacOS) {
        return "DNS configured successfully!\n\nDomain resolver created:\n  /etc/resolver/" + domain() + " → " +
               vpn_dns + "\n\nAll *." + domain() +
               " queries now use lab DNS,\nregardless of active network interface.\n\nTest with:\n  ping workstation." +
               domain() + "\n  host servera." + domain();
    }
    return "DNS configured successfully!\n\nVPN interface DNS: " + vpn_dns + "\nSearch domain: " + domain() +
           "\n\nYou can now access lab systems by hostname:\n  ping servera." + domain();
}

QString restore_dns_question(Platform platform) {
    if (platform == Platform::MacOS) {
        return "This will remove the domain-specific DNS resolver.\n\nFile: /etc/resolver/" + domain() +
               "\n\nLab hostnames will no longer resolve.\n\nContinue?";
    }
    return "This will restore your original DNS settings.\n\nLab hostnames will no longer resolve.\n\nContinue?";
}

// Collects lines and joins them with "\n" at the end, so an entry with a line break of its own
// leaves a blank line, as after "Updated:". The time is a parameter, which makes the result depend
// on the arguments alone.
QString dns_status_report(Platform platform, const lab_dns::DNSStatus& status, const QTime& now) {
    const bool mac = platform == Platform::MacOS;
    QStringList lines;
    lines << QString("DNS Configuration Status (%1)").arg(mac ? "macOS" : "Linux");
    lines << "Updated: " + now.toString("HH:mm:ss") + "\n";
    lines << RULE;
    if (status.vpn_connected) {
        lines << QString("✓ VPN Interface: ") + interface_name(platform);
        lines << "  VPN IP: " + to_qt(status.vpn_ip.value_or("Unknown"));
    } else {
        lines << "✗ VPN Interface: Not connected";
    }
    lines << "";
    if (mac && status.macos_resolver_exists) {
        lines << "⚠️  macOS Domain-Specific Resolver:";
        lines << "  File: /etc/resolver/" + domain();
        lines << "  DNS: " + to_qt(status.macos_resolver_dns.value_or(""));
        lines << "  Note: Takes precedence over general DNS";
        lines << "";
    }
    // macOS is tested first, so `uses_resolved` has no effect on the report there.
    if (mac)
        lines << "DNS System: macOS networksetup";
    else if (status.uses_resolved)
        lines << "DNS System: systemd-resolved";
    else
        lines << "DNS System: /etc/resolv.conf";
    lines << "";
    if (status.dns_configured)
        lines << "✓ Lab DNS: Configured (" + to_qt(status.dns_server.value_or("")) + ")";
    else
        lines << "✗ Lab DNS: Not configured";
    if (status.backup_exists) lines << QString("  Backup: ") + lab_dns::dns_backup_file(platform);
    lines << "";
    lines << RULE;
    // The hint names the first step still open. The VPN comes before DNS, so with the VPN down the
    // hint is to connect, even when DNS is already configured.
    if (!status.vpn_connected) {
        lines << "\nTo connect to VPN:";
        lines << "  sudo openvpn --config orvel-vpn.ovpn";
        if (mac) lines << "\n" + tunnelblick_line();
    } else if (!status.dns_configured) {
        lines << "\nTo configure DNS, click 'Configure DNS' button";
        lines << "or run:";
        lines << (mac ? "  sudo openvpn-dns-helper-macos.sh start" : "  sudo openvpn-dns-helper.sh start");
    } else {
        lines << "\nDNS is properly configured for lab access.";
        // + binds tighter than <<, so the domain completes the host name on the same line, as in
        // "host servera." followed by the domain.
        lines << (mac ? "Test with: host servera." : "Test with: nslookup servera.") + domain();
    }
    return lines.join("\n");
}

QString connectivity_test(const VPNTestReport& report) {
    QString text = "VPN Connectivity Test Results:\n";
    // The table points into `report` instead of copying its entries, and its order is the order of
    // the printed rows.
    const std::pair<const char*, const VPNTestEntry*> steps[] = {
        {"SOCKS5 Proxy", &report.socks5_proxy},
        {"TUN Device", &report.tun_device},
        {"VPN Gateway", &report.vpn_gateway},
        {"Internet Access", &report.dns_resolution},
    };
    for (const auto& [name, entry] : steps) {
        // One arg() call with three values fills the places in a single pass, so a "%1" inside a
        // message stays as it is. A passed entry with message "up" gives "✓ TUN Device: up".
        text += QString("%1 %2: %3\n").arg(entry->passed ? "✓" : "✗", name, to_qt(entry->message));
    }
    // The verdict comes from `all_passed` and is not worked out from the four rows, so whoever
    // fills the report must keep them in step.
    return text + (report.all_passed ? "\nAll tests PASSED!" : "\nSome tests FAILED");
}

}  // namespace orvel::gui::openvpn_texts
