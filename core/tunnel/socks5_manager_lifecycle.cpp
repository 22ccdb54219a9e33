// The operations on classrooms that are already connected: stop, the forceful clean-up,
// status, the table of classrooms and the rewrite of every entry from the settings.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/app/console.h"
#include "core/app/constants.h"
#include "core/app/paths.h"
#include "core/fs/atomic_file.h"
#include "core/process/process_table.h"
#include "core/registry/connection_manager.h"
#include "core/text/strings.h"
#include "core/text/utf8.h"
#include "core/tunnel/socks5_manager.h"
#include "core/tunnel/tunnel_health.h"

namespace orvel {
namespace {

using std::chrono::seconds;

constexpr auto TERMINATE_WAIT = seconds(5);
constexpr auto KILL_WAIT = seconds(2);

bool is_live(const ConnectionRecord& record) { return record.pid && process::exists(*record.pid); }

// Columns are counted in characters, not bytes, so names in any script line up.
std::string pad(const std::string& text, std::size_t width) {
    const std::size_t len = text::code_points(text);
    return len >= width ? text : text + std::string(width - len, ' ');
}

std::string coloured(const char* colour, const std::string& text) { return colour + text + Colors::NC; }

// Files in `dir` named prefix*suffix, in name order (the shell's glob order).
std::vector<std::filesystem::path> matching_files(const std::filesystem::path& dir, const std::string& prefix,
                                                  const std::string& suffix) {
    std::vector<std::filesystem::path> found;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() >= prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            found.push_back(it->path());
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

// Points the generic lab host names at the last classroom whose tunnel still runs.
void point_active_at_last_live() {
    ConnectionManager manager;
    std::optional<ConnectionRecord> last_live;
    for (const auto& record : manager.list_connections()) {
        if (is_live(record)) last_live = record;
    }
    if (last_live) {
        manager.write_active_config(last_live->socks5_port, last_live->sku);
    } else {
        manager.clear_active_config();
    }
}

// Terminate, wait, then kill and wait: the stop both stop paths share. Returns how the
// process went (its gentle end, a forced end, or why it could not be signalled).
enum class StopResult { terminated, killed, gone, denied };

StopResult stop_process(pid_t pid) {
    auto sent = process::terminate(pid);
    if (sent == process::SignalResult::no_such_process) return StopResult::gone;
    if (sent == process::SignalResult::access_denied) return StopResult::denied;
    if (process::wait_for_exit(pid, TERMINATE_WAIT)) return StopResult::terminated;
    print_warn("Process did not terminate gracefully, forcing...");
    sent = process::kill(pid);
    if (sent == process::SignalResult::no_such_process) return StopResult::gone;
    if (sent == process::SignalResult::access_denied) return StopResult::denied;
    if (!process::wait_for_exit(pid, KILL_WAIT)) {
        throw std::runtime_error("Process " + std::to_string(pid) + " still running 2 seconds after it was killed");
    }
    return StopResult::killed;
}

int disconnect_pid_file_tunnel() {
    const auto [running, pid] = is_wstunnel_running();
    if (!running || !pid) {
        print_warn("SOCKS5 proxy is not currently running");
        return 0;
    }
    print_info("Stopping SOCKS5 proxy (PID: " + std::to_string(*pid) + ")...");
    std::string failure;
    try {
        switch (stop_process(*pid)) {
            case StopResult::terminated:
            case StopResult::killed:
                break;
            case StopResult::gone:
                failure = std::strerror(ESRCH);
                break;
            case StopResult::denied:
                failure = std::strerror(EPERM);
                break;
        }
    } catch (const std::exception& e) {
        failure = e.what();
    }
    std::error_code ec;
    std::filesystem::remove(pid_file(), ec);
    if (!failure.empty()) {
        print_error("Failed to stop process (PID: " + std::to_string(*pid) + "): " + failure);
        return 1;
    }
    print_success("SOCKS5 proxy disconnected successfully");
    return 0;
}

// Cleanup steps. Each one skips whatever fails: the clean-up is the way out when nothing
// else works, so it must not stop half-way.

void kill_wstunnel_processes() {
    print_info("Killing wstunnel processes...");
    try {
        const pid_t self = ::getpid();
        int killed = 0;
        for (const auto& proc : process::list_processes()) {
            if (proc.pid == self) continue;
            if (proc.name != "wstunnel" && text::join(proc.args, " ").find("wstunnel") == std::string::npos) continue;
            if (process::kill(proc.pid) != process::SignalResult::sent) continue;
            print_info("  Killing wstunnel process (PID: " + std::to_string(proc.pid) + ")");
            ++killed;
        }
        if (killed) {
            print_success("Killed " + std::to_string(killed) + " wstunnel process(es)");
        } else {
            print_info("No wstunnel processes found");
        }
    } catch (const std::exception& e) {
        print_warn(std::string("Error killing processes: ") + e.what());
    }
}

void kill_ssh_tunnels() {
    print_info("Killing SSH tunnels...");
    try {
        int killed = 0;
        for (const auto& proc : process::list_processes()) {
            if (proc.name != "ssh") continue;
            const std::string command_line = text::join(proc.args, " ");
            if (command_line.find("127.0.0.1:1080") == std::string::npos &&
                command_line.find("ProxyCommand") == std::string::npos) {
                continue;
            }
            if (process::kill(proc.pid) != process::SignalResult::sent) continue;
            print_info("  Killing SSH tunnel (PID: " + std::to_string(proc.pid) + ")");
            ++killed;
        }
        if (killed) {
            print_success("Killed " + std::to_string(killed) + " SSH tunnel(s)");
        } else {
            print_info("No SSH tunnels found");
        }
    } catch (const std::exception& e) {
        print_warn(std::string("Error killing SSH tunnels: ") + e.what());
    }
}

void remove_pid_files() {
    print_info("Removing PID files...");
    int removed = 0;
    const auto remove = [&removed](const std::filesystem::path& path) {
        if (::unlink(path.c_str()) != 0) return;
        print_info("  Removed: " + path.string());
        ++removed;
    };
    remove(pid_file());
    for (const auto& path : matching_files("/tmp", "wstunnel", ".pid")) remove(path);
    for (const auto& path : matching_files(home_dir(), ".wstunnel", ".pid")) remove(path);
    if (removed) {
        print_success("Removed " + std::to_string(removed) + " PID file(s)");
    } else {
        print_info("No PID files to remove");
    }
}

void free_ports() {
    print_info("Freeing ports...");
    const pid_t self = ::getpid();
    std::vector<std::string> freed;
    for (const int port : {SOCKS5_PORT, DEFAULT_LOCAL_RDP_PORT}) {
        std::optional<std::vector<process::ListeningSocket>> sockets;
        try {
            sockets = process::listening_tcp_sockets(true);
        } catch (const std::exception&) {
        }
        if (!sockets) continue;
        std::set<pid_t> owners;  // a listener on both IPv4 and IPv6 is one process
        for (const auto& socket : *sockets) {
            if (socket.port == port && socket.owner && *socket.owner != self) owners.insert(*socket.owner);
        }
        bool any = false;
        for (const pid_t owner : owners) {
            if (process::kill(owner) != process::SignalResult::sent) continue;
            print_info("  Killing process on port " + std::to_string(port) + " (PID: " + std::to_string(owner) + ")");
            any = true;
        }
        if (any) freed.push_back(std::to_string(port));
    }
    if (!freed.empty()) {
        print_success("Freed ports: " + text::join(freed, ", "));
    } else {
        print_info("No ports needed freeing");
    }
}

void remove_registry_entries() {
    print_info("Removing connection entries from SSH config...");
    int removed = 0;
    try {
        ConnectionManager manager;
        for (const auto& record : manager.list_connections()) {
            try {
                if (manager.remove_connection(record.sku)) {
                    print_info("  Removed: " + record.sku);
                    ++removed;
                }
            } catch (const std::exception&) {
            }
        }
        manager.clear_active_config();
    } catch (const std::exception&) {
    }
    if (removed) {
        print_success("Removed " + std::to_string(removed) + " connection(s) from ~/.orvel/config");
    } else {
        print_info("No connection entries in ~/.orvel/config");
    }
}

void print_verification() {
    print_section("Verification");
    if (check_port_listening(SOCKS5_PORT)) {
        print_warn("Port 1080 still in use");
    } else {
        print_success("Port 1080 is now free");
    }
    if (is_wstunnel_running().first) {
        print_warn("Some wstunnel processes may still be running");
    } else {
        print_success("No wstunnel processes running");
    }
}

}  // namespace

int SOCKS5Manager::_disconnect_multi_classroom(const std::string& sku) {
    ConnectionManager manager;
    const auto record = manager.get_connection(sku);
    if (!record) {
        print_error("No connection found for SKU: " + sku);
        print_info("List connections:");
        print_info("  orvel list");
        return 1;
    }
    if (!record->pid) {
        print_warn("No PID found for " + sku + ", removing from config");
        manager.remove_connection(sku);
        return 0;
    }
    const pid_t pid = *record->pid;
    const std::string pid_text = std::to_string(pid);
    print_info("Stopping connection to " + sku + " (PID: " + pid_text + ")...");

    const auto gone = [&] {
        print_warn("Process " + pid_text + " already gone, removing connection entry");
        manager.remove_connection(sku);
        return 0;
    };
    if (!process::exists(pid)) return gone();
    // A recorded PID may since have been handed to another program: never stop that one.
    if (!is_wstunnel_process(pid)) {
        if (!process::exists(pid)) return gone();
        const std::string found = text::to_lower(process::name(pid).value_or(""));
        print_warn("PID " + pid_text + " is not a wstunnel process (found: " + (found.empty() ? "unknown" : found) +
                   "). Removing stale connection entry.");
        manager.remove_connection(sku);
        return 0;
    }
    switch (stop_process(pid)) {
        case StopResult::terminated:
            print_success("Disconnected from " + sku + " (PID: " + pid_text + ")");
            break;
        case StopResult::killed:
            print_success("Force disconnected from " + sku + " (PID: " + pid_text + ")");
            break;
        case StopResult::gone:
            return gone();
        case StopResult::denied:
            print_error("Failed to disconnect " + sku + ": " + std::strerror(EPERM));
            manager.remove_connection(sku);
            return 1;
    }
    manager.remove_connection(sku);
    return 0;
}

int SOCKS5Manager::disconnect(const std::optional<std::string>& sku) {
    if (sku && !sku->empty()) {
        const int result = _disconnect_multi_classroom(*sku);
        point_active_at_last_live();
        return result;
    }

    ConnectionManager manager;
    const auto records = manager.list_connections();
    if (records.empty()) return disconnect_pid_file_tunnel();

    bool any_live = false;
    std::vector<bool> live;
    for (const auto& record : records) {
        live.push_back(is_live(record));
        any_live = any_live || live.back();
    }
    if (records.size() > 1) {
        print_header("Disconnecting Connections");
        for (std::size_t i = 0; i < records.size(); ++i) {
            print_line("  " + records[i].sku + " - port " + std::to_string(records[i].socks5_port) +
                       (live[i] ? " (ACTIVE)" : " (INACTIVE/stale)"));
        }
        print_line();
    }
    if (!any_live) print_info("No live tunnels; removing stale connection entries from SSH config...");

    int result = 0;
    for (const auto& record : records) {
        const int stopped = _disconnect_multi_classroom(record.sku);
        if (stopped != 0) result = stopped;
    }
    ConnectionManager().clear_active_config();
    return result;
}

int SOCKS5Manager::cleanup() {
    print_header("ORVEL Connection Cleanup");
    kill_wstunnel_processes();
    kill_ssh_tunnels();
    remove_pid_files();
    free_ports();
    // Killed processes release their sockets and files a moment after the signal.
    std::this_thread::sleep_for(seconds(1));
    remove_registry_entries();
    print_verification();

    print_line();
    print_success("Cleanup complete!");
    print_info("You can now reconnect with: orvel connect --sku <SKU> <lab-url>");
    print_info("Example (stale entry after sleep):");
    print_info("  orvel list");
    print_info("  orvel cleanup");
    print_info("  orvel connect --sku QX150 \"https://lab-.../lab?token=...\"");
    return 0;
}

int SOCKS5Manager::status(const std::optional<std::string>& sku) {
    ConnectionManager manager;
    auto records = manager.list_connections();
    const bool filtered = sku && !sku->empty();
    if (filtered) {
        const std::string wanted = text::to_lower(*sku);
        records.erase(std::remove_if(records.begin(), records.end(),
                                     [&wanted](const ConnectionRecord& r) { return text::to_lower(r.sku) != wanted; }),
                      records.end());
        if (records.empty()) {
            print_error("No connection found for SKU: " + *sku);
            return 1;
        }
    }

    if (records.empty()) {
        const auto [running, pid] = is_wstunnel_running();
        if (running && pid) {
            print_header("SOCKS5 Proxy Status (Legacy Mode)");
            print_line("  Status: " + coloured(Colors::GREEN, "CONNECTED"));
            print_line("  PID: " + std::to_string(*pid));
            print_line("  Port: " + std::to_string(SOCKS5_PORT));
            print_line("  PID File: " + pid_file());
            return 0;
        }
        print_header("SOCKS5 Proxy Status");
        print_line("  Status: " + coloured(Colors::RED, "DISCONNECTED"));
        return 1;
    }

    print_header("Classroom Connections");
    print_line();
    int active = 0;
    for (const auto& record : records) {
        const bool live = is_live(record);
        active += live;
        print_line(coloured(Colors::BOLD, record.sku) + " - " + record.name);
        print_line("  Status: " + (live ? coloured(Colors::GREEN, "ACTIVE") : coloured(Colors::RED, "INACTIVE")));
        print_line("  Port: " + std::to_string(record.socks5_port));
        if (record.pid) print_line("  PID: " + std::to_string(*record.pid));
        print_line("  URL: " + record.url);
        print_line("  SSH: ssh workstation-" + record.sku);
        print_line();
    }
    print_line("Total: " + std::to_string(records.size()) + " connection(s), " + std::to_string(active) + " active");
    return active >= 1 ? 0 : 1;
}

int SOCKS5Manager::list_connections() {
    ConnectionManager manager;
    const auto records = manager.list_connections();
    if (records.empty()) {
        print_info("No classroom connections configured");
        print_line();
        print_info("Connect to a classroom:");
        print_info("  orvel connect --sku QX150 <url>");
        return 0;
    }

    print_header("Classroom Connections");
    print_line();
    print_line(coloured(Colors::BOLD, pad("SKU", 12) + " " + pad("Name", 25) + " " + pad("Port", 6) + " " +
                                          pad("Status", 10) + " " + pad("PID", 8)));
    print_line(std::string(70, '-'));
    for (const auto& record : records) {
        const bool live = is_live(record);
        // The status column is padded with its colour sequences counted, as the table always was.
        const std::string status = live ? coloured(Colors::GREEN, "ACTIVE") : coloured(Colors::RED, "INACTIVE");
        print_line(pad(record.sku, 12) + " " + pad(text::first_code_points(record.name, 24), 25) + " " +
                   pad(std::to_string(record.socks5_port), 6) + " " + pad(status, 19) + " " +
                   pad(live ? std::to_string(*record.pid) : "N/A", 8));
    }
    print_line();
    print_line("Total: " + std::to_string(records.size()) + " connection(s)");
    print_line();
    print_info("Commands:");
    print_info("  orvel status --sku <SKU>      Show detailed status");
    print_info("  orvel disconnect --sku <SKU>  Disconnect");
    print_info("  ssh workstation-<SKU>         SSH to workstation");
    return 0;
}

int SOCKS5Manager::refresh_ssh_configs() {
    ConnectionManager manager;
    const auto records = manager.list_connections();
    if (records.empty()) {
        print_warn("No connections to refresh");
        return 0;
    }
    const SSHSettings settings = manager.get_ssh_settings();
    print_info("Settings: user=" + settings.user + ", identity_file=" + settings.identity_file.value_or("(none)"));

    // Removing each entry and appending it again, in file order, rewrites every block from
    // the current settings and leaves the entries in their old order. An add that fails would
    // lose the entry just removed and leave the ones before it moved to the end, so on any
    // failure the registry goes back to what it held before.
    const std::string before = fs::read_file(manager.config_file());
    std::optional<ConnectionRecord> last_live;
    try {
        for (const auto& record : records) {
            if (is_live(record)) last_live = record;
            manager.remove_connection(record.sku);
            manager.add_connection(record.sku, record.url, record.socks5_port, record.name, record.pid);
        }
    } catch (...) {
        fs::write_file_atomically(manager.config_file(), before);
        throw;
    }
    if (last_live) {
        manager.write_active_config(last_live->socks5_port, last_live->sku);
        print_success("SSH configs refreshed (" + std::to_string(records.size()) + " connection(s))");
        print_info("Active: " + last_live->sku + " (port " + std::to_string(last_live->socks5_port) + ")");
    } else {
        manager.clear_active_config();
        print_success("SSH configs refreshed (no active connections)");
    }
    return 0;
}

}  // namespace orvel
