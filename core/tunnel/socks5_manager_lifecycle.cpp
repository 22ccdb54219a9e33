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
#include <system_error>
#include <vector>

#include "core/app/console.h"
#include "core/app/constants.h"
#include "core/app/paths.h"
#include "core/fs/atomic_file.h"
#include "core/process/process_table.h"
#include "core/registry/connection_manager.h"
#include "core/registry/registry_write_error.h"
#include "core/text/strings.h"
#include "core/text/utf8.h"
#include "core/tunnel/caught_error.h"
#include "core/tunnel/port_claim.h"
#include "core/tunnel/socks5_manager.h"
#include "core/tunnel/tunnel_probe.h"
#include "core/tunnel/tunnel_process.h"

namespace orvel {
namespace {

using std::chrono::seconds;

// The longest wait after the gentle signal; with KILL_WAIT after the forced one, a single stop can
// take about 7 seconds. outlived_kill_text spells KILL_WAIT out as "2 seconds", so the constant
// and that text have to change together.
constexpr auto TERMINATE_WAIT = seconds(5);
constexpr auto KILL_WAIT = seconds(2);

// A record without a PID counts as not live. For one with a PID, existence is the whole test:
// whether the process is really a wstunnel is checked in stop_classroom, before anything is
// signalled.
bool is_live(const ConnectionRecord& record) { return record.pid && process::exists(*record.pid); }

/// The registry for an operation that only reads: prepared as every operation's is, but read as
/// it stands when it may not be written (a read-only file system), so that reports still work.
ConnectionManager registry_for_reading() {
    // The normal constructor comes first because it prepares the registry. Only std::system_error
    // leads to the read-only form; any other exception goes on to the caller of status or
    // list_connections.
    try {
        return ConnectionManager();
    } catch (const std::system_error&) {
        return ConnectionManager::open_read_only();
    }
}

// Columns are counted in characters, not bytes, so names in any script line up.
std::string pad(const std::string& text, std::size_t width) {
    // Text as long as the width or longer comes back whole, which also keeps the unsigned
    // subtraction from wrapping. "conn-1" at width 12 gets 6 spaces; a 15-character SKU gets none
    // and pushes the rest of its row to the right.
    const std::size_t len = text::code_points(text);
    return len >= width ? text : text + std::string(width - len, ' ');
}

// The closing sequence keeps the colour from running on into whatever is printed after the text.
std::string coloured(const char* colour, const std::string& text) { return colour + text + Colors::NC; }

// Files in `dir` named prefix*suffix, in name order (the shell's glob order).
std::vector<std::filesystem::path> matching_files(const std::filesystem::path& dir, const std::string& prefix,
                                                  const std::string& suffix) {
    std::vector<std::filesystem::path> found;
    // Opening and advancing the iterator both report through this code instead of throwing, so a
    // directory that is missing or cannot be read gives the files found so far, possibly none.
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The length test stands first so that the suffix offset below cannot wrap and prefix and
        // suffix cannot share characters. With "wstunnel" and ".pid" the shortest match is
        // "wstunnel.pid", 8 + 4 = 12 characters; "wstunnel-1080.pid" matches as well.
        if (name.size() >= prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            found.push_back(it->path());
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

// Points the generic lab host names at the last classroom whose tunnel still runs.
void point_active_at_last_live(const ConnectionManager& registry) {
    // Under the lock, so that the file names a classroom the registry still holds.
    const auto lock = registry.lock();
    // Each live record replaces the one before, so the last in registry order remains. With A
    // live, B dead and C live the file names C; once C has been disconnected it falls back to A.
    std::optional<ConnectionRecord> last_live;
    for (const auto& record : registry.list_connections()) {
        if (is_live(record)) last_live = record;
    }
    if (last_live) {
        registry.write_active_config(last_live->socks5_port, last_live->sku);
    } else {
        registry.clear_active_config();
    }
}

// Terminate, wait, then kill and wait: the stop both stop paths share. Returns how the
// process went (its gentle end, a forced end, why it could not be signalled, that it outlived
// its kill, or that the caller stopped waiting).
enum class StopResult { terminated, killed, gone, denied, outlived_kill, cancelled };

StopResult stop_process(pid_t pid, const CancelCheck& cancelled) {
    // One step: the signal, then the wait for the end; none when the process outlives the wait.
    const auto step = [&](process::SignalResult sent, std::chrono::milliseconds limit,
                          StopResult ended) -> std::optional<StopResult> {
        // The process ended before this signal could reach it. That can happen in the second step
        // too, when it ends between the timeout and the kill, and the result is then gone rather
        // than killed.
        if (sent == process::SignalResult::no_such_process) return StopResult::gone;
        if (sent == process::SignalResult::access_denied) return StopResult::denied;
        switch (wait_for_exit(pid, limit, cancelled)) {
            case ExitWait::exited:
                return ended;
            case ExitWait::cancelled:
                return StopResult::cancelled;
            case ExitWait::timed_out:
                break;
        }
        return std::nullopt;
    };
    // The signal is sent while the arguments of step are evaluated, so the order of these
    // statements is the order of the signals. A result here ends the stop; an empty one means that
    // TERMINATE_WAIT ran out and the kill is due.
    if (const auto result = step(process::terminate(pid), TERMINATE_WAIT, StopResult::terminated)) return *result;
    print_warn("Process did not terminate gracefully, forcing...");
    if (const auto result = step(process::kill(pid), KILL_WAIT, StopResult::killed)) return *result;
    return StopResult::outlived_kill;
}

std::string outlived_kill_text(pid_t pid) {
    return "Process " + std::to_string(pid) + " still running 2 seconds after it was killed";
}

/// Ends the disconnect with the error in hand (called from a catch block).
void end_with_error(DisconnectResult& result) {
    // Must run inside the handler, as std::current_exception gives a null pointer once no
    // exception is being handled. Stops already collected in the result stay there, so the caller
    // sees both what was done and what ended it.
    result.error = std::current_exception();
    result.error_detail = error_text(result.error);
}

// Used when the registry is empty and no entry can name a tunnel. The detail text doubles as the
// failure mark: the cases that fill it set no outcome of their own, and the check after the switch
// turns them into failed.
TunnelStop disconnect_pid_file_tunnel(const CancelCheck& cancelled) {
    TunnelStop stop;
    const auto [running, pid] = is_wstunnel_running();
    stop.pid = pid;
    if (!running || !pid) {
        print_warn("SOCKS5 proxy is not currently running");
        stop.outcome = StopOutcome::not_running;
        return stop;
    }
    print_info("Stopping SOCKS5 proxy (PID: " + std::to_string(*pid) + ")...");
    switch (stop_process(*pid, cancelled)) {
        case StopResult::cancelled:
            // Leaves before the PID file is removed, since the process may still be running and
            // that file is what records it.
            stop.outcome = StopOutcome::cancelled;
            return stop;
        case StopResult::terminated:
            stop.outcome = StopOutcome::stopped;
            break;
        case StopResult::killed:
            stop.outcome = StopOutcome::force_stopped;
            break;
        case StopResult::gone:
            stop.detail = std::strerror(ESRCH);
            break;
        case StopResult::denied:
            stop.detail = std::strerror(EPERM);
            break;
        case StopResult::outlived_kill:
            stop.detail = outlived_kill_text(*pid);
            break;
    }
    std::error_code ec;
    // The form with an error code does not throw, so a PID file that is already missing does not
    // change the outcome of the stop.
    std::filesystem::remove(pid_file(), ec);
    if (!stop.detail.empty()) {
        stop.outcome = StopOutcome::failed;
        print_error("Failed to stop process (PID: " + std::to_string(*pid) + "): " + stop.detail);
        return stop;
    }
    print_success("SOCKS5 proxy disconnected successfully");
    return stop;
}

/// Stops one classroom and removes its entry. Throws what the registry throws, and
/// std::runtime_error for a process that outlives its kill (its entry then stays).
TunnelStop stop_classroom(ConnectionManager& registry, const std::string& sku, const CancelCheck& cancelled) {
    // Filled in as the function proceeds and returned on each path except the one that throws.
    // Apart from a SKU that is not found, a cancelled stop and that exception, the paths end in
    // removed, which takes the entry out of the registry.
    TunnelStop stop;
    stop.sku = sku;
    const auto record = registry.get_connection(sku);
    if (!record) {
        print_error("No connection found for SKU: " + sku);
        print_info("List connections:");
        print_info("  orvel list");
        stop.outcome = StopOutcome::not_found;
        return stop;
    }
    stop.pid = record->pid;
    // The entry is removed before the outcome is set. If the registry cannot be written, the
    // exception leaves here and no stop is reported for this classroom, even though its process
    // may already have ended.
    const auto removed = [&](StopOutcome outcome) {
        registry.remove_connection(sku);
        stop.outcome = outcome;
        return stop;
    };
    // Nothing can be signalled without a PID, so taking the entry out is the whole disconnect.
    if (!record->pid) {
        print_warn("No PID found for " + sku + ", removing from config");
        return removed(StopOutcome::no_pid);
    }
    const pid_t pid = *record->pid;
    const std::string pid_text = std::to_string(pid);
    print_info("Stopping connection to " + sku + " (PID: " + pid_text + ")...");

    // Shared by the three places that can find the process ended: the check before anything is
    // done, the second look after the wstunnel test, and a signal that finds no process.
    const auto gone = [&] {
        print_warn("Process " + pid_text + " already gone, removing connection entry");
        return removed(StopOutcome::already_gone);
    };
    if (!process::exists(pid)) return gone();
    // A recorded PID may since have been handed to another program: never stop that one.
    if (!is_wstunnel_process(pid)) {
        // The wstunnel test also fails for a process that ended just after the first check.
        // Looking again separates a tunnel that has ended from a PID that now belongs to another
        // program.
        if (!process::exists(pid)) return gone();
        // The name is for the message and the detail alone. A name that cannot be read becomes
        // "unknown", so the detail is not left empty.
        const std::string found = text::to_lower(process::name(pid).value_or(""));
        stop.detail = found.empty() ? "unknown" : found;
        print_warn("PID " + pid_text + " is not a wstunnel process (found: " + stop.detail +
                   "). Removing stale connection entry.");
        return removed(StopOutcome::not_a_tunnel);
    }
    // By now the PID exists and belongs to a wstunnel, so signalling it is allowed. The cases that
    // return through removed also drop the entry; cancelled returns without doing so, and
    // outlived_kill leaves the switch for the throw below.
    switch (stop_process(pid, cancelled)) {
        case StopResult::cancelled:
            // Not known to be gone: the entry stays, so that a later disconnect can finish the stop.
            stop.outcome = StopOutcome::cancelled;
            return stop;
        case StopResult::terminated:
            print_success("Disconnected from " + sku + " (PID: " + pid_text + ")");
            return removed(StopOutcome::stopped);
        case StopResult::killed:
            print_success("Force disconnected from " + sku + " (PID: " + pid_text + ")");
            return removed(StopOutcome::force_stopped);
        case StopResult::gone:
            return gone();
        case StopResult::denied:
            stop.detail = std::strerror(EPERM);
            print_error("Failed to disconnect " + sku + ": " + stop.detail);
            return removed(StopOutcome::denied);
        case StopResult::outlived_kill:
            break;
    }
    // Thrown before anything touches the entry, so the process can still be found by its SKU.
    // disconnect catches it and stores it in the result; in disconnect_all it also ends the loop,
    // leaving later classrooms and the active file as they were.
    throw std::runtime_error(outlived_kill_text(pid));
}

/// Every registered classroom, in file order, then the active file cleared.
void disconnect_all(ConnectionManager& registry, DisconnectResult& result, const CancelCheck& cancelled) {
    // A copy taken once, so that the removals made by stop_classroom do not disturb the loops
    // below. stop_classroom looks each SKU up again, and an entry that has gone in the meantime is
    // reported as not_found.
    const auto records = registry.list_connections();
    if (records.empty()) {
        result.stops.push_back(disconnect_pid_file_tunnel(cancelled));
        return;
    }
    bool any_live = false;
    // Judged once, before anything is stopped, so that the printed list and the "No live tunnels"
    // line agree. The flags decide only what is printed: each record goes through stop_classroom
    // whatever its flag says.
    std::vector<bool> live;
    for (const auto& record : records) {
        live.push_back(is_live(record));
        any_live = any_live || live.back();
    }
    // With a single classroom the list would add nothing to the line stop_classroom prints for it.
    if (records.size() > 1) {
        print_header("Disconnecting Connections");
        for (std::size_t i = 0; i < records.size(); ++i) {
            print_line("  " + records[i].sku + " - port " + std::to_string(records[i].socks5_port) +
                       (live[i] ? " (ACTIVE)" : " (INACTIVE/stale)"));
        }
        print_line();
    }
    if (!any_live) print_info("No live tunnels; removing stale connection entries from SSH config...");
    for (const auto& record : records) {
        result.stops.push_back(stop_classroom(registry, record.sku, cancelled));
        // The cancelled stop is already in the result. Classrooms after it are not tried and the
        // active file is not cleared, because the tunnel it names may still be running.
        if (result.stops.back().outcome == StopOutcome::cancelled) return;
    }
    registry.clear_active_config();
}

// Cleanup steps. Each one skips whatever fails: the clean-up is the way out when nothing
// else works, so it must not stop half-way.

void kill_wstunnel_processes() {
    print_info("Killing wstunnel processes...");
    try {
        // The command line of this program may itself contain the word searched for below; without
        // this exception the clean-up could end itself.
        const pid_t self = ::getpid();
        int killed = 0;
        for (const auto& proc : process::list_processes()) {
            if (proc.pid == self) continue;
            // The arguments are searched as well as the name, so a wstunnel that runs under
            // another process name is found too, for example one whose path appears as the
            // argument of a wrapper.
            if (proc.name != "wstunnel" && text::join(proc.args, " ").find("wstunnel") == std::string::npos) continue;
            // A process that has just ended or may not be signalled is passed over without a line,
            // so the count holds signals that were sent, not processes seen to end.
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
            // The name has to be exactly "ssh"; programs that merely have it in their name, such
            // as "sshd", are left alone.
            if (proc.name != "ssh") continue;
            const std::string command_line = text::join(proc.args, " ");
            // Either text on the command line is enough. "ssh -o ProxyCommand=... host" matches,
            // while a plain "ssh host" does not, even if its configuration file sets a proxy,
            // because options read from there do not appear among the arguments.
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
        // A file that does not exist or may not be removed is skipped without a message, so the
        // count covers real removals only.
        if (::unlink(path.c_str()) != 0) return;
        print_info("  Removed: " + path.string());
        ++removed;
    };
    // Goes before the two searches. Each search reads its directory when its turn comes, so this
    // file, once removed, is not listed and counted a second time even if its name fits a pattern.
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
        // Stays empty when reading the table throws, which makes that case the same as a table
        // that is not available: the port is skipped and the next one is tried.
        std::optional<std::vector<process::ListeningSocket>> sockets;
        try {
            sockets = process::listening_tcp_sockets(true);
        } catch (const std::exception&) {
        }
        if (!sockets) continue;
        std::set<pid_t> owners;  // a listener on both IPv4 and IPv6 is one process
        for (const auto& socket : *sockets) {
            // Listeners whose owner is unknown cannot be signalled and are left out, and so is
            // this process, which must not kill itself.
            if (socket.port == port && socket.owner && *socket.owner != self) owners.insert(*socket.owner);
        }
        // A port goes into the summary once, however many owners it had, and as soon as one of
        // them could be signalled. Whether port 1080 is really free is looked at later, in
        // print_verification.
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

/// False, with the error shown, when the registry could not be written.
bool remove_registry_entries() {
    // A false result does not stop the clean-up. The caller keeps it, still prints the
    // verification, and turns it into exit code 1 at the very end.
    print_info("Removing connection entries from SSH config...");
    int removed = 0;
    try {
        // Opened inside the try block, so that a registry that already fails to be prepared for
        // writing is reported in the same way as one that fails during the removal.
        ConnectionManager registry;
        // Every entry goes, a hand-edited one whose SKU breaks the rule too: nothing else could
        // ever remove that one, and it would keep its port taken.
        for (const auto& record : registry.remove_all_connections()) {
            print_info("  Removed: " + record.sku);
            ++removed;
        }
        // Follows the removal, because with no entries left there is no classroom the active file
        // could name.
        registry.clear_active_config();
    } catch (const RegistryWriteError& error) {
        print_error(error.what());
        return false;
    } catch (const std::exception&) {
    }
    if (removed) {
        print_success("Removed " + std::to_string(removed) + " connection(s) from ~/.orvel/config");
    } else {
        print_info("No connection entries in ~/.orvel/config");
    }
    return true;
}

// Informs the user only: what it finds does not change the exit code of cleanup.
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

DisconnectResult SOCKS5Manager::_disconnect_multi_classroom(const std::string& sku, const CancelCheck& cancelled) {
    DisconnectResult result;
    try {
        // Constructed inside the try block so that a registry that cannot be opened also ends up
        // in the result instead of being thrown.
        ConnectionManager registry;
        result.stops.push_back(stop_classroom(registry, sku, cancelled));
    } catch (...) {
        end_with_error(result);
    }
    return result;
}

DisconnectResult SOCKS5Manager::disconnect(ConnectionManager& registry, const std::optional<std::string>& sku,
                                           const CancelCheck& cancelled) {
    DisconnectResult result;
    // A tunnel whose connect died before recording it is stopped here too: no entry names it.
    settle_port_claims(registry, cancelled);
    try {
        // An empty SKU means the same as none, so it disconnects every registered classroom.
        if (sku && !sku->empty()) {
            result.stops.push_back(stop_classroom(registry, *sku, cancelled));
            // After a cancelled stop the tunnel may still be alive, so the active file keeps
            // naming it. Other outcomes come through here, not_found included, so the file is
            // brought up to date even when there was nothing to stop.
            if (result.stops.back().outcome != StopOutcome::cancelled) point_active_at_last_live(registry);
        } else {
            disconnect_all(registry, result, cancelled);
        }
    } catch (...) {
        end_with_error(result);
    }
    return result;
}

DisconnectResult SOCKS5Manager::disconnect(const std::optional<std::string>& sku, const CancelCheck& cancelled) {
    // Mainly for the constructor: the overload called below already turns the errors of its stops
    // into its result.
    try {
        ConnectionManager registry;
        return disconnect(registry, sku, cancelled);
    } catch (...) {
        DisconnectResult result;
        end_with_error(result);
        return result;
    }
}

// The order matters. Processes are killed by name first, then whatever still holds the ports is
// killed by its socket, and the registry is emptied only after the pause. A cancel during that
// pause therefore leaves the entries in place although the processes have already been signalled.
int SOCKS5Manager::cleanup(const CancelCheck& cancelled) {
    print_header("ORVEL Connection Cleanup");
    kill_wstunnel_processes();
    kill_ssh_tunnels();
    remove_pid_files();
    free_ports();
    // Killed processes release their sockets and files a moment after the signal.
    if (!sleep_for(seconds(1), cancelled)) return 130;
    // Kept rather than acted on at once, so that a registry that cannot be written still gets the
    // verification and the hints before the command returns 1.
    const bool registry_written = remove_registry_entries();
    print_verification();

    print_line();
    print_success("Cleanup complete!");
    print_info("You can now reconnect with: orvel connect --sku <SKU> <lab-url>");
    print_info("Example (stale entry after sleep):");
    print_info("  orvel list");
    print_info("  orvel cleanup");
    print_info("  orvel connect --sku QX150 \"https://lab-.../lab?token=...\"");
    return registry_written ? 0 : 1;
}

int SOCKS5Manager::status(const std::optional<std::string>& sku) { return status(registry_for_reading(), sku); }

int SOCKS5Manager::status(const ConnectionManager& registry, const std::optional<std::string>& sku) {
    auto records = registry.list_connections();
    const bool filtered = sku && !sku->empty();
    if (filtered) {
        // Both sides are lowered, so "QX150" finds an entry "qx150". Entries that differ only in
        // case would all be kept and shown.
        const std::string wanted = text::to_lower(*sku);
        records.erase(std::remove_if(records.begin(), records.end(),
                                     [&wanted](const ConnectionRecord& r) { return text::to_lower(r.sku) != wanted; }),
                      records.end());
        if (records.empty()) {
            print_error("No connection found for SKU: " + *sku);
            return 1;
        }
    }

    // Reached only without a filter, since a SKU that matches nothing has returned above. A
    // running tunnel that has no entry then counts as connected and gives 0.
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
        // The bool adds 1 for a live tunnel and 0 otherwise.
        active += live;
        print_line(coloured(Colors::BOLD, record.sku) + " - " + record.name);
        print_line("  Status: " + (live ? coloured(Colors::GREEN, "ACTIVE") : coloured(Colors::RED, "INACTIVE")));
        print_line("  Port: " + std::to_string(record.socks5_port));
        // Shown for a stale entry too, where it tells which process the tunnel used to be; the
        // table of list_connections prints "N/A" there instead.
        if (record.pid) print_line("  PID: " + std::to_string(*record.pid));
        print_line("  URL: " + record.url);
        print_line("  SSH: ssh workstation-" + record.sku);
        print_line();
    }
    print_line("Total: " + std::to_string(records.size()) + " connection(s), " + std::to_string(active) + " active");
    // The exit code answers whether something is connected: two classrooms with one live tunnel
    // give 0, two dead ones give 1. With a SKU given, it answers for the matching entries alone.
    return active >= 1 ? 0 : 1;
}

int SOCKS5Manager::list_connections() { return list_connections(registry_for_reading()); }

int SOCKS5Manager::list_connections(const ConnectionManager& registry) {
    // Runs before the table is read and stops tunnels whose connect died before recording them.
    // The claimed ports it returns are not needed here, and it takes no cancel check, so its waits
    // run to their end.
    settle_port_claims(registry);
    const auto records = registry.list_connections();
    // An empty registry is a valid answer for a listing and gives 0, whereas status gives 1 when
    // nothing is connected.
    if (records.empty()) {
        print_info("No classroom connections configured");
        print_line();
        print_info("Connect to a classroom:");
        print_info("  orvel connect --sku QX150 <url>");
        return 0;
    }

    print_header("Classroom Connections");
    print_line();
    // The widths add up to 12 + 25 + 6 + 10 + 8 = 61, and the four spaces between them make 65,
    // within the rule of 70 below. The rows use the same widths except for the status, whose text
    // carries colour sequences.
    print_line(coloured(Colors::BOLD, pad("SKU", 12) + " " + pad("Name", 25) + " " + pad("Port", 6) + " " +
                                          pad("Status", 10) + " " + pad("PID", 8)));
    print_line(std::string(70, '-'));
    for (const auto& record : records) {
        const bool live = is_live(record);
        // The status column is padded with its colour sequences counted, as the table always was.
        const std::string status = live ? coloured(Colors::GREEN, "ACTIVE") : coloured(Colors::RED, "INACTIVE");
        // pad does not shorten, so the name is cut here to 24 characters, which leaves at least
        // one blank in its column of 25. Cutting by code points keeps a multi-byte character
        // whole.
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

namespace {

// The work behind both refresh_ssh_configs and rename. Exceptions of the registry pass through,
// and each caller decides what to make of them.
int refresh(ConnectionManager& registry) {
    // A first look without the lock: an empty registry returns with both the entries and the
    // active file untouched. The entries are read again once the lock is held.
    if (registry.list_connections().empty()) {
        print_warn("No connections to refresh");
        return 0;
    }
    const SSHSettings settings = registry.get_ssh_settings();
    print_info("Settings: user=" + settings.user + ", identity_file=" + settings.identity_file.value_or("(none)"));

    // One rewrite of what the registry holds under the lock, and the active file from the same
    // entries: an entry another program adds meanwhile waits for the lock and is kept.
    const auto lock = registry.lock();
    for (const auto& record : registry.list_connections()) {
        // Tested entry by entry so that one SKU that breaks the rule does not keep the others from
        // being checked. This loop only warns and changes nothing itself.
        try {
            validate_sku(record.sku);
        } catch (const std::invalid_argument& rule) {
            print_warn("Skipping entry with invalid SKU '" + record.sku + "' in ~/.orvel/config: " + rule.what());
        }
    }
    // The active classroom is chosen from the records this call returns, not from the list read
    // for the warnings, so it goes by the outcome of the rewrite.
    const auto records = registry.rewrite_all_entries();
    std::optional<ConnectionRecord> last_live;
    for (const auto& record : records) {
        if (is_live(record)) last_live = record;
    }
    if (last_live) {
        registry.write_active_config(last_live->socks5_port, last_live->sku);
        print_success("SSH configs refreshed (" + std::to_string(records.size()) + " connection(s))");
        print_info("Active: " + last_live->sku + " (port " + std::to_string(last_live->socks5_port) + ")");
    } else {
        registry.clear_active_config();
        print_success("SSH configs refreshed (no active connections)");
    }
    return 0;
}

}  // namespace

int SOCKS5Manager::refresh_ssh_configs() {
    ConnectionManager registry;
    return refresh(registry);
}

int SOCKS5Manager::rename(const std::string& sku, const std::optional<std::string>& new_sku,
                          const std::optional<std::string>& new_name) {
    ConnectionManager registry;
    // Checked before the options, so an unknown SKU is reported as such even when no new value was
    // given either.
    if (!registry.get_connection(sku)) {
        print_error("No connection found with SKU: " + sku);
        print_info("Use 'orvel list' to see available connections");
        return 1;
    }
    // An empty value counts as not given, for the name as well: passing "" does not clear a name,
    // and two empty values end in the usage error below.
    const bool sku_given = new_sku && !new_sku->empty();
    const bool name_given = new_name && !new_name->empty();
    if (!sku_given && !name_given) {
        print_error("Specify --new-sku and/or --name");
        print_info("  orvel rename conn-1 --new-sku qx150");
        print_info("  orvel rename conn-1 --name \"My QX150 Lab\"");
        print_info("  orvel rename conn-1 --new-sku qx150 --name \"QX150 Lab\"");
        return 1;
    }
    bool renamed = false;
    try {
        // rename_connection takes the name before the SKU, the reverse of this method's own
        // parameters. Both are optional strings, so swapping them would compile without a word.
        renamed =
            registry.rename_connection(sku, name_given ? new_name : std::nullopt, sku_given ? new_sku : std::nullopt);
    } catch (const std::invalid_argument& refusal) {
        // Only a refusal of the new values becomes a printed error here; failures to write the
        // file leave this method as exceptions.
        print_error(refusal.what());
        return 1;
    }
    if (!renamed) {
        print_error("Failed to rename connection");
        return 1;
    }
    if (sku_given) {
        print_success("Renamed SKU '" + sku + "' -> '" + *new_sku + "'");
        print_info("  SSH: ssh workstation-" + *new_sku);
    }
    if (name_given) print_success("Name set to: " + *new_name);
    // A new SKU moved the entry to the end with fresh Host entries; every other entry is
    // rewritten too, and the active file follows the last live tunnel.
    try {
        // Only a RegistryWriteError is handled here, because the advice below fits a file that
        // could not be written; other exceptions go on to the caller.
        return refresh(registry);
    } catch (const RegistryWriteError& error) {
        // The rename itself is written; an error alone would leave the user guessing whether it was.
        print_error(error.what());
        print_warn("The rename is saved in ~/.orvel/config; run 'orvel refresh' once " + error.path().string() +
                   " can be written");
        return 1;
    }
}

}  // namespace orvel
