#pragma once
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "core/app/cancel.h"
#include "core/app/outcome.h"
#include "core/app/platform.h"

// What the desktop program knows about lab DNS while the VPN runs: which lab DNS server to use
// (the one the last configuration download found), whether the VPN interface is up and lab DNS
// in force, and the configure and restore actions, which run the shipped helper script with
// administrator rights by the rules of lab_dns.h. Every outside command here ends within
// QUERY_LIMIT (the script within SCRIPT_LIMIT) and stops soon after the cancel check answers true.
namespace orvel::lab_dns {

inline constexpr const char* VPN_DNS = "172.25.250.254";          ///< the default lab DNS server
inline constexpr const char* VPN_DNS_UTILITY = "172.25.250.220";  ///< the utility host's
inline constexpr const char* VPN_DNS_BASTION = "172.25.250.254";  ///< the bastion's
inline constexpr const char* VPN_INTERFACE = "tun0";
inline constexpr const char* RESOLV_CONF = "/etc/resolv.conf";
inline constexpr const char* DNS_BACKUP_FILE = "/etc/resolv.conf.orvel-backup";
inline constexpr const char* DNS_CONFIG_FILE_NAME = ".orvel_vpn_dns.conf";
inline constexpr const char* DNS_STATE_FILE_NAME = ".orvel_vpn_dns_state";
/// The Linux script's state marker "CONFIGURED" is believed for this long after it was written.
inline constexpr std::chrono::seconds STATE_MARKER_TRUST{60};
/// What the macOS script leaves in /tmp: the network service it changed and that service's
/// DNS servers from before.
inline constexpr const char* MACOS_DNS_INTERFACE_FILE = "/tmp/orvel-dns-interface.txt";
inline constexpr const char* MACOS_DNS_BACKUP_FILE = "/tmp/orvel-dns-backup.txt";

/// ~/.orvel_vpn_dns.conf: the lab DNS server found at the last configuration download.
std::filesystem::path dns_config_file();
/// ~/.orvel_vpn_dns_state: the Linux script's marker.
std::filesystem::path dns_state_file();
/// /etc/resolver/<lab domain>: the macOS domain resolver file.
std::filesystem::path macos_resolver_file();
/// The platform's DNS backup file: the Linux script's resolver backup, the macOS one in /tmp.
const char* dns_backup_file(Platform platform);

/// `text`, trimmed, when it is a dotted IPv4 address: exactly four parts of decimal digits
/// (leading zeros allowed), each from 0 to 255.
std::optional<std::string> parse_ipv4(const std::string& text);
/// The address in the configured-DNS file, else VPN_DNS (no file, unreadable, not an address).
std::string get_configured_dns();
/// Replaces the configured-DNS file with exactly `address`; errors are swallowed.
void save_configured_dns(const std::string& address);

/// Whether `address` stands in `text` as a whole address: not as part of a longer number
/// (172.25.250.25 is not in "172.25.250.254").
bool contains_address(const std::string& text, const std::string& address);
/// Whether `resolvectl status tun0` output shows lab DNS for `server`: a line lists a DNS
/// server, and one names `server`, or the output names the lab domain or the routing domain "~.".
bool resolvectl_shows_lab_dns(const std::string& output, const std::string& server);
/// What the Linux script's marker says: true (configured, only while younger than
/// STATE_MARKER_TRUST), false (reverted), none (nothing to go by).
std::optional<bool> state_marker_says(const std::string& content, std::chrono::seconds age);
/// Whether /etc/resolv.conf (without systemd-resolved) shows lab DNS: it names `server` or
/// carries the script's "ORVEL" line.
bool resolv_conf_shows_lab_dns(const std::string& text, const std::string& server);
/// The server of a macOS resolver file's first "nameserver" line; none without one.
std::optional<std::string> resolver_file_server(const std::string& text);
/// The server that macos_resolver_file() names; none without the file or such a line.
std::optional<std::string> macos_resolver_server();

/// A small file in a shared directory (the macOS script's /tmp files), read only when it is a
/// regular file owned by us and not a link; none otherwise.
std::optional<std::string> read_own_shared_file(const std::filesystem::path& path);

/// The lab DNS status record: every field as its default when nothing is known.
struct DNSStatus {
    bool vpn_connected = false;  ///< the VPN interface exists
    std::optional<std::string> vpn_ip;
    bool dns_configured = false;  ///< lab DNS is in force
    std::optional<std::string> dns_server;
    bool uses_resolved = false;  ///< Linux: systemd-resolved is active
    bool backup_exists = false;  ///< the platform's DNS backup file exists
    bool macos_resolver_exists = false;
    std::optional<std::string> macos_resolver_dns;
};

/// Linux: `systemctl is-active --quiet systemd-resolved` exits with 0. False elsewhere and on
/// any failure.
bool uses_systemd_resolved(const CancelCheck& cancelled = {});
/// Reads the status afresh; never fails (what cannot be learnt stays at its default). Outside
/// Linux and macOS: all defaults.
DNSStatus get_dns_status(Platform platform = current_platform(), const CancelCheck& cancelled = {});

/// "start" (configure; refused while the VPN interface is down) or "stop" (restore) through the
/// shipped script with administrator rights, with the desktop's texts.
Outcome configure_dns(const CancelCheck& cancelled = {});
Outcome restore_dns(const CancelCheck& cancelled = {});

/// The one administrator script with which the desktop's exit on macOS stops openvpn (when
/// `vpn_connected`) and undoes lab DNS (when `dns_configured`): the resolver file removed, the
/// saved network service's DNS servers put back (when `backup_text` is there: "Empty" for
/// "DHCP" or nothing) and its search domains emptied, the caches flushed. `service_text` is the
/// service file's content; none means "Wi-Fi".
std::string macos_exit_cleanup_script(bool vpn_connected, bool dns_configured,
                                      const std::optional<std::string>& service_text,
                                      const std::optional<std::string>& backup_text);

}  // namespace orvel::lab_dns
