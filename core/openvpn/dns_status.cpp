/*
 * Finds out whether the lab's DNS server is in use, and switches it on or off through a helper
 * script that needs root privileges. get_dns_status gathers a snapshot from command output and
 * small files, with separate paths for Linux and macOS; the parsing sits in functions that take
 * text and run nothing. configure_dns and restore_dns share run_action. Nothing is kept in memory
 * here: the server address and the state marker live in files, and a query that fails counts as no
 * evidence rather than as an error.
 */
#include "core/openvpn/dns_status.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <vector>

#include "core/app/lab_settings.h"
#include "core/app/paths.h"
#include "core/fs/atomic_file.h"
#include "core/openvpn/lab_dns.h"
#include "core/openvpn/openvpn_manager.h"
#include "core/process/run.h"
#include "core/text/shell_quote.h"
#include "core/text/strings.h"
#include "core/tunnel/wstunnel.h"

namespace orvel::lab_dns {
namespace {

namespace stdfs = std::filesystem;

constexpr std::size_t SMALL_FILE_LIMIT = 64 * 1024;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

bool has_digit(const std::string& text) {
    for (char c : text)
        if (std::isdigit(static_cast<unsigned char>(c))) return true;
    return false;
}

/// An outside query: QUERY_LIMIT at most, stopped by the check.
process::RunResult query(const std::vector<std::string>& argv, const CancelCheck& cancelled) {
    process::RunOptions options;
    options.cancelled = cancelled;
    return process::run(argv, QUERY_LIMIT, options);
}

// Output is used only from a run that started, was not cut short and exited with 0; a timed-out
// command may have printed half its answer.
bool ended_with_zero(const process::RunResult& r) {
    return r.started && !r.timed_out && !r.cancelled && r.exit_code == 0;
}

std::optional<std::string> read_text(const stdfs::path& path) { return fs::read_small_file(path, SMALL_FILE_LIMIT); }

bool path_exists(const stdfs::path& path) {
    std::error_code ec;
    return stdfs::exists(path, ec);
}

void linux_status(DNSStatus& status, const CancelCheck& cancelled) {
    if (status.vpn_connected && !is_cancelled(cancelled)) {
        const auto r = query({"ip", "addr", "show", VPN_INTERFACE}, cancelled);
        if (ended_with_zero(r)) status.vpn_ip = tun_ip_from_output(Platform::Linux, r.output);
    }
    status.uses_resolved = uses_systemd_resolved(cancelled);
    const std::string server = get_configured_dns();
    const auto configured = [&status, &server] {
        status.dns_configured = true;
        status.dns_server = server;
    };
    // The live answer from resolvectl comes first; the marker file is read only when that gives no
    // proof, so an old REVERTED marker cannot override what the system reports.
    if (status.uses_resolved) {
        if (!is_cancelled(cancelled)) {
            const auto r = query({"resolvectl", "status", VPN_INTERFACE}, cancelled);
            if (ended_with_zero(r) && resolvectl_shows_lab_dns(r.output, server)) configured();
        }
        const stdfs::path marker = dns_state_file();
        if (!status.dns_configured && path_exists(marker)) {
            std::error_code ec;
            const auto written = stdfs::last_write_time(marker, ec);
            const auto content = read_text(marker);
            if (!ec && content) {
                const auto age =
                    std::chrono::duration_cast<std::chrono::seconds>(stdfs::file_time_type::clock::now() - written);
                if (state_marker_says(*content, age).value_or(false)) configured();
            }
        }
    } else if (const auto resolv = read_text(RESOLV_CONF); resolv && resolv_conf_shows_lab_dns(*resolv, server)) {
        configured();
    }
    status.backup_exists = path_exists(DNS_BACKUP_FILE);
}

void macos_status(DNSStatus& status, const CancelCheck& cancelled) {
    if (status.vpn_connected && !is_cancelled(cancelled)) {
        const auto r = query({"ifconfig"}, cancelled);
        if (ended_with_zero(r)) status.vpn_ip = tun_ip_from_output(Platform::MacOS, r.output);
    }
    // Reported apart from dns_configured: the file can name a server that the system is not using,
    // which scutil shows below. A file without a usable nameserver line counts as absent.
    if (const auto server = macos_resolver_server()) {
        status.macos_resolver_exists = true;
        status.macos_resolver_dns = server;
    }
    const std::string server = get_configured_dns();
    if (!is_cancelled(cancelled)) {
        const auto r = query({"scutil", "--dns"}, cancelled);
        if (ended_with_zero(r) && contains_address(r.output, server)) {
            status.dns_configured = true;
            status.dns_server = server;
        }
    }
    status.backup_exists = path_exists(MACOS_DNS_BACKUP_FILE);
}

/// The shipped script of the platform, else its would-be path for the message.
std::pair<std::optional<stdfs::path>, stdfs::path> platform_script(Platform platform) {
    const std::string name = script_name(platform);
    const stdfs::path dir = shipped_resource_dir().value_or(".");
    return {shipped_script(dir, name), dir / name};
}

Outcome run_action(const std::string& action, const CancelCheck& cancelled) {
    const Platform platform = current_platform();
    if (platform != Platform::Linux && platform != Platform::MacOS) {
        return {false, "DNS configuration only supported on Linux and macOS"};
    }
    // Only start needs the interface. Restoring must also work after the VPN has gone down, when
    // the lab's settings would otherwise stay behind.
    if (action == "start" && !vpn_interface_present(platform)) {
        return {false,
                std::string("VPN interface (") + interface_name(platform) + ") not found. Connect to VPN first."};
    }
    const auto [script, expected] = platform_script(platform);
    if (!script) return {false, "DNS helper script not found at " + expected.string()};

    const Elevation elevation = choose_elevation();
    const auto askpass = elevation == Elevation::sudo ? find_askpass("Authentication required for DNS") : std::nullopt;
    const ScriptResult result = run_script(script->string(), action, elevation, askpass, cancelled);
    // Looked at before the result, so a script stopped by the cancellation is not shown as failed.
    // One that finished just before is reported as cancelled too, and may have changed the DNS all
    // the same.
    if (is_cancelled(cancelled)) return {false, "DNS " + action + " cancelled"};
    switch (result.error) {
        case ScriptError::none:
            return {true, "DNS " + action + " completed successfully"};
        case ScriptError::no_elevation:
            return {false, "Cannot get root privileges (no sudo available)"};
        case ScriptError::timed_out:
            return {false, "Authentication timed out - please try again and enter your password when prompted"};
        case ScriptError::not_started:
        case ScriptError::failed:
            break;
    }
    const std::string message = result.output.empty() ? "Unknown error" : result.output;
    // Dismissing a password dialog is recognised by its text alone: "User canceled." contains
    // "cancel" once in lower case.
    if (contains(text::to_lower(message), "cancel")) return {false, "Authentication cancelled by user"};
    return {false, message};
}

}  // namespace

stdfs::path dns_config_file() { return stdfs::path(home_dir()) / DNS_CONFIG_FILE_NAME; }

stdfs::path dns_state_file() { return stdfs::path(home_dir()) / DNS_STATE_FILE_NAME; }

stdfs::path macos_resolver_file() { return stdfs::path("/etc/resolver") / VPN_DOMAIN; }

const char* dns_backup_file(Platform platform) {
    return platform == Platform::MacOS ? MACOS_DNS_BACKUP_FILE : DNS_BACKUP_FILE;
}

// Walks the text part by part between dots and gives back the trimmed address as written, not a
// normalised one. Exactly four parts of 0 to 255 pass; "10.0.1" stops with three.
std::optional<std::string> parse_ipv4(const std::string& text) {
    const std::string address = text::trim(text);
    int parts = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = address.find('.', start);
        const std::string part = address.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (part.empty()) return std::nullopt;
        int value = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
            // Checked after each digit, so value never exceeds 2559 and a long run of digits
            // cannot overflow.
            if (value > 255) return std::nullopt;
        }
        ++parts;
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    if (parts != 4) return std::nullopt;
    return address;
}

std::string get_configured_dns() {
    // Whatever is wrong with the file, be it missing, too large or not an address, leads to the
    // default.
    if (const auto text = read_text(dns_config_file()))
        if (auto address = parse_ipv4(*text)) return *address;
    return VPN_DNS;
}

void save_configured_dns(const std::string& address) {
    try {
        fs::write_file_atomically(dns_config_file(), address);
    } catch (const std::exception&) {
        // A server that cannot be saved leaves the earlier one (or the default) in use.
    }
}

bool contains_address(const std::string& text, const std::string& address) {
    if (address.empty()) return false;
    const auto part_of_number = [](char c) { return (c >= '0' && c <= '9') || c == '.'; };
    for (std::size_t at = text.find(address); at != std::string::npos; at = text.find(address, at + 1)) {
        const std::size_t end = at + address.size();
        const bool open_before = at == 0 || !part_of_number(text[at - 1]);
        // A sentence's full stop may follow; another digit group may not.
        const bool open_after = end == text.size() || !part_of_number(text[end]) ||
                                (text[end] == '.' && (end + 1 == text.size() || !part_of_number(text[end + 1])));
        if (open_before && open_after) return true;
    }
    return false;
}

bool resolvectl_shows_lab_dns(const std::string& output, const std::string& server) {
    bool listed = false;
    bool matched = false;
    for (const auto& line : text::lines_of(output)) {
        const std::string lower = text::to_lower(line);
        const bool dns_colon = text::starts_with(text::trim(lower), "dns:");
        if (contains(lower, "dns server") || (dns_colon && has_digit(line))) listed = true;
        if (((contains(lower, "dns") && contains(lower, "server")) || dns_colon) && contains_address(line, server)) {
            matched = true;
            break;
        }
    }
    return listed && (matched || contains(output, VPN_DOMAIN) || contains(output, "~."));
}

std::optional<bool> state_marker_says(const std::string& content, std::chrono::seconds age) {
    const std::string marker = text::trim(content);
    // REVERTED holds at any age, while CONFIGURED expires after STATE_MARKER_TRUST; an expired or
    // unknown marker gives no verdict.
    if (marker == "REVERTED") return false;
    if (marker == "CONFIGURED" && age < STATE_MARKER_TRUST) return true;
    return std::nullopt;
}

bool resolv_conf_shows_lab_dns(const std::string& text, const std::string& server) {
    return contains_address(text, server) || contains(text, "ORVEL");
}

std::optional<std::string> resolver_file_server(const std::string& text) {
    for (const auto& line : text::lines_of(text)) {
        if (!text::starts_with(text::trim(line), "nameserver")) continue;
        const auto words = text::words_of(line);
        // The first nameserver line decides: one without an address ends the search, whatever
        // follows.
        if (words.size() < 2) return std::nullopt;
        return words[1];
    }
    return std::nullopt;
}

std::optional<std::string> macos_resolver_server() {
    const auto text = read_text(macos_resolver_file());
    return text ? resolver_file_server(*text) : std::nullopt;
}

std::optional<std::string> read_own_shared_file(const stdfs::path& path) {
    // O_NOFOLLOW refuses a link in the last path component, and O_NONBLOCK keeps a FIFO with no
    // writer from stalling the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> text;
    // fstat looks at the opened descriptor, so the file that is checked is the file that is read,
    // even if the name is replaced meanwhile. The size is checked before memory is taken for it.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        static_cast<std::size_t>(st.st_size) <= SMALL_FILE_LIMIT) {
        std::string content(static_cast<std::size_t>(st.st_size), '\0');
        ssize_t got = 0;
        std::size_t total = 0;
        while (total < content.size() && (got = ::read(fd, content.data() + total, content.size() - total)) > 0)
            total += static_cast<std::size_t>(got);
        // A file that shrank gives the shorter text, and an empty one gives empty text because got
        // starts at 0; a read error gives none.
        if (got >= 0) text = content.substr(0, total);
    }
    ::close(fd);
    return text;
}

bool uses_systemd_resolved(const CancelCheck& cancelled) {
    if (current_platform() != Platform::Linux || is_cancelled(cancelled)) return false;
    return ended_with_zero(query({"systemctl", "is-active", "--quiet", "systemd-resolved"}, cancelled));
}

DNSStatus get_dns_status(Platform platform, const CancelCheck& cancelled) {
    DNSStatus status;
    if (platform != Platform::Linux && platform != Platform::MacOS) return status;
    // A cancelled run skips its commands but sets no flag, so a caller must ask its own check
    // before reading the result as a disconnected VPN.
    status.vpn_connected = !is_cancelled(cancelled) && tun_device_up(platform);
    if (platform == Platform::Linux)
        linux_status(status, cancelled);
    else
        macos_status(status, cancelled);
    return status;
}

Outcome configure_dns(const CancelCheck& cancelled) { return run_action("start", cancelled); }

Outcome restore_dns(const CancelCheck& cancelled) { return run_action("stop", cancelled); }

// Builds one shell line and runs nothing; with both flags false it is empty. Commands are joined
// by ";", so each runs even when an earlier one fails.
std::string macos_exit_cleanup_script(bool vpn_connected, bool dns_configured,
                                      const std::optional<std::string>& service_text,
                                      const std::optional<std::string>& backup_text) {
    std::vector<std::string> commands;
    if (vpn_connected) {
        // openvpn gets two seconds to end by itself before it is killed; the closing true hides
        // that nothing was left to kill.
        commands.push_back(
            "/usr/bin/pkill -SIGTERM -x openvpn; sleep 2; /usr/bin/pkill -SIGKILL -x openvpn 2>/dev/null; true");
    }
    if (dns_configured) {
        const std::string service = shell_quote(service_text ? text::trim(*service_text) : std::string("Wi-Fi"));
        commands.push_back("rm -f " + shell_quote(macos_resolver_file().string()));
        // Without a backup the servers stay as they are, since there is nothing to put back; the
        // search domains are still cleared.
        if (backup_text) {
            const std::string saved = text::trim(*backup_text);
            std::string servers;
            if (saved.empty() || saved == "DHCP") {
                // Empty is networksetup's own word for clearing the list, which brings back the
                // servers from DHCP.
                servers = " Empty";
            } else {
                for (const auto& server : text::words_of(saved)) servers += " " + shell_quote(server);
            }
            commands.push_back("/usr/sbin/networksetup -setdnsservers " + service + servers);
        }
        commands.push_back("/usr/sbin/networksetup -setsearchdomains " + service + " Empty");
        // Flushed after the settings are changed, so that answers cached under the old ones do not
        // outlive them.
        commands.push_back("/usr/bin/dscacheutil -flushcache");
        commands.push_back("/usr/bin/killall -HUP mDNSResponder 2>/dev/null; true");
    }
    return text::join(commands, "; ");
}

}  // namespace orvel::lab_dns
