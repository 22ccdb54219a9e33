// Connecting a classroom: choose its SKU, name and port, start wstunnel detached, prove the path
// end to end, and only then record it. The stop, status and listing side is in
// socks5_manager_lifecycle.cpp.
#include "core/tunnel/socks5_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>

#include "core/app/clock.h"
#include "core/app/console.h"
#include "core/fs/atomic_file.h"
#include "core/process/interrupt_cleanup.h"
#include "core/process/process_table.h"
#include "core/tunnel/caught_error.h"
#include "core/tunnel/lab_url.h"
#include "core/tunnel/port_allocator.h"
#include "core/tunnel/port_claim.h"
#include "core/tunnel/tunnel_log.h"
#include "core/tunnel/tunnel_probe.h"
#include "core/tunnel/tunnel_process.h"
#include "core/tunnel/wstunnel.h"

namespace orvel {
namespace {

const std::string kRule(60, '=');

std::string automatic_sku(const std::vector<ConnectionRecord>& records) {
    std::set<std::string> taken;
    for (const auto& record : records) taken.insert(record.sku);
    for (int n = 1;; ++n) {
        std::string sku = "conn-" + std::to_string(n);
        if (taken.count(sku) == 0) return sku;
    }
}

/// Creates the log when missing and updates its time otherwise; "" on success, else the reason.
std::string touch(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return std::strerror(errno);
    std::string error;
    if (::futimens(fd, nullptr) != 0) error = std::strerror(errno);
    ::close(fd);
    return error;
}

std::string start_record(const std::string& sku, const std::string& url, int port) {
    return kRule + "\n" + local_time("%Y-%m-%d %H:%M:%S") + " - Multi-classroom connection\n" + "SKU: " + sku + "\n" +
           "Server URL: " + url + "\n" + "Local Proxy: socks5://127.0.0.1:" + std::to_string(port) + "\n" + kRule +
           "\n";
}

/// The verification only proves that *something* on the port reaches the lab. When the
/// socket table names another owner of the port (a second connect that won the port, or a
/// program that got there first), this tunnel is not the one that serves it.
std::optional<pid_t> foreign_listener(int port, pid_t tunnel) {
    const auto sockets = process::listening_tcp_sockets(true);
    if (!sockets) return std::nullopt;
    std::optional<pid_t> other;
    for (const auto& socket : *sockets) {
        if (socket.port != port || !socket.owner) continue;
        if (*socket.owner == tunnel) return std::nullopt;
        other = socket.owner;
    }
    return other;
}

constexpr auto SETTLE_TIME = std::chrono::seconds(2);
constexpr double PROBE_TIMEOUT = 8.0;

/// Sets the failure and prints its lines.
ConnectResult& fail(ConnectResult& result, ConnectFailure failure, std::string detail = "") {
    result.failure = failure;
    result.detail = std::move(detail);
    report_connect_failure(result);
    return result;
}

/// For a catch block: the error in hand, as the command-line program always reported it.
ConnectResult& unexpected(ConnectResult& result, ConnectFailure failure = ConnectFailure::unexpected) {
    result.failure = failure;
    result.error = std::current_exception();
    result.detail = error_text(result.error);
    return result;
}

}  // namespace

ConnectResult SOCKS5Manager::choose_classroom(const ConnectionManager& registry,
                                              const std::optional<std::string>& server_url,
                                              const std::optional<std::string>& sku,
                                              const std::optional<std::string>& name) {
    ConnectResult result;
    result.sku = sku.value_or("");
    result.name = name.value_or("");
    if (!result.sku.empty()) return result;
    try {
        result.sku = automatic_sku(registry.list_connections());
    } catch (...) {
        return unexpected(result);
    }
    if (server_url && !server_url->empty()) {
        if (auto lab_id = extract_lab_id(*server_url)) result.name = *lab_id;
    }
    if (result.name.empty()) result.name = result.sku;
    return result;
}

ConnectResult SOCKS5Manager::check_classroom(const ConnectionManager& registry, const std::string& sku) {
    ConnectResult result;
    result.sku = sku;
    // The registry would refuse this SKU only after a verified start, leaving that tunnel
    // running with no entry; refuse it before anything starts instead.
    try {
        validate_sku(sku);
    } catch (const std::invalid_argument& e) {
        return fail(result, ConnectFailure::invalid_sku, e.what());
    }
    try {
        result.existing = registry.get_connection(sku);
    } catch (...) {
        return unexpected(result);
    }
    if (result.existing) fail(result, ConnectFailure::sku_taken);
    return result;
}

ConnectResult SOCKS5Manager::connect(ConnectionManager& registry, const std::optional<std::string>& server_url,
                                     int port, const std::optional<std::string>& sku,
                                     const std::optional<std::string>& name, const CancelCheck& cancelled) {
    ConnectResult chosen = choose_classroom(registry, server_url, sku, name);
    if (!chosen.ok()) {
        chosen.port = port;
        return chosen;
    }
    return _connect_multi_classroom(registry, server_url, port, chosen.sku, chosen.name, cancelled);
}

ConnectResult SOCKS5Manager::connect(const std::optional<std::string>& server_url, int port,
                                     const std::optional<std::string>& sku, const std::optional<std::string>& name,
                                     const CancelCheck& cancelled) {
    std::optional<ConnectionManager> registry;
    try {
        registry.emplace();
    } catch (...) {
        ConnectResult result;
        result.sku = sku.value_or("");
        result.name = name.value_or("");
        result.port = port;
        return unexpected(result);
    }
    return connect(*registry, server_url, port, sku, name, cancelled);
}

ConnectResult SOCKS5Manager::_connect_multi_classroom(ConnectionManager& registry,
                                                      const std::optional<std::string>& server_url, int port,
                                                      const std::string& sku, const std::string& name,
                                                      const CancelCheck& cancelled) {
    ConnectResult result = check_classroom(registry, sku);
    result.name = name;
    result.port = port;
    if (!result.ok()) return result;

    const std::string raw_url = server_url.value_or("");
    if (raw_url.empty()) return fail(result, ConnectFailure::empty_url);

    if (result.name.empty() || result.name == sku) {
        if (auto lab_id = extract_lab_id(raw_url)) result.name = *lab_id;
    }

    const std::string url = extract_server_url(raw_url);
    // The port is claimed from its choice until the record: a connect running at the same time
    // chooses another one, and one that dies on the way leaves its tunnel findable.
    std::optional<PortClaim> claim;
    try {
        const auto lock = registry.lock();
        std::set<int> taken = registry.get_used_ports();
        const std::set<int> claimed = settle_port_claims(registry, cancelled);
        taken.insert(claimed.begin(), claimed.end());
        if (port != SOCKS5_PORT) {
            if (taken.count(port) != 0) return fail(result, ConnectFailure::port_registered);
        } else {
            try {
                result.port = PortAllocator::allocate_port(taken);
            } catch (...) {
                return unexpected(result, ConnectFailure::no_free_port);
            }
        }
        claim.emplace(registry.config_dir(), result.port);
    } catch (...) {
        return unexpected(result);
    }
    port = result.port;

    const auto wstunnel = get_wstunnel_command();
    if (!wstunnel) return fail(result, ConnectFailure::no_wstunnel);

    result.log_file = get_log_file();
    if (std::string error = touch(result.log_file); !error.empty()) {
        return fail(result, ConnectFailure::log_not_creatable, std::move(error));
    }

    const std::string proxy = "socks5://127.0.0.1:" + std::to_string(port);
    print_header("Connecting to Classroom: " + sku);
    if (raw_url != url) {
        print_line("  Original URL: " + raw_url);
        print_line("  Cleaned URL:  " + url);
    } else {
        print_line("  Server URL:   " + url);
    }
    print_line("  Course SKU:   " + sku);
    if (!result.name.empty()) print_line("  Name:         " + result.name);
    print_line("  Local Proxy:  " + proxy);
    print_line("  Log File:     " + result.log_file);
    print_line();
    print_info("Starting wstunnel client in background...");

    try {
        fs::append_to_file(result.log_file, start_record(sku, url, port));
    } catch (...) {
        return unexpected(result);
    }

    process::EndOnInterrupt unrecorded;
    // Every way out after the start but before the record stops the tunnel: nothing could find it again.
    const auto stopped = [&](ConnectFailure failure, std::string detail = "") -> ConnectResult& {
        if (failure == ConnectFailure::cancelled) {
            result.failure = failure;
            // The caller's check has answered already: no graceful wait, and no more looks at it.
            stop_unrecorded_tunnel(*result.pid, [] { return true; });
        } else {
            fail(result, failure, std::move(detail));
            stop_unrecorded_tunnel(*result.pid, cancelled);
        }
        return result;
    };
    try {
        {
            const process::InterruptsHeld held;  // a Ctrl-C during the start waits until the tunnel is named
            result.pid = start_wstunnel(*wstunnel, port, url, result.log_file);
            unrecorded.name(*result.pid);
        }
        claim->name_tunnel(*result.pid);

        // wstunnel needs a moment to bind before it can be probed; the settle time is part of the contract.
        if (!sleep_for(SETTLE_TIME, cancelled)) return stopped(ConnectFailure::cancelled);
        if (!process::exists(*result.pid)) return fail(result, ConnectFailure::start_failed);

        print_info("Verifying SOCKS5 data-plane (SSH banner via proxy)...");
        const Outcome verified = verify_socks5_tunnel(port, SOCKS5_HOST, true, PROBE_TIMEOUT, cancelled);
        if (is_cancelled(cancelled)) return stopped(ConnectFailure::cancelled);
        if (!verified.ok) return stopped(ConnectFailure::verification_failed, verified.detail);

        result.foreign_pid = foreign_listener(port, *result.pid);
        if (result.foreign_pid) return stopped(ConnectFailure::port_served_by_other);

        if (is_cancelled(cancelled)) return stopped(ConnectFailure::cancelled);
        {
            const auto lock = registry.lock();
            // Another connect may have registered this port since it was chosen.
            if (registry.get_used_ports().count(port) == 0) {
                registry.add_connection(sku, url, port, result.name.empty() ? std::nullopt : std::optional(result.name),
                                        *result.pid);
                result.recorded = true;
                unrecorded.release();
                claim->release();
            }
        }
        if (!result.recorded) return stopped(ConnectFailure::port_registered);
        registry.ensure_ssh_integration();
        registry.write_active_config(port, sku);
        result.detail = verified.detail;

        print_line();
        print_success("Connected to " + sku + " successfully! (PID: " + std::to_string(*result.pid) + ")");
        print_success(verified.detail);
        print_line();
        print_info("Connection Details:");
        print_line("  SOCKS5 Proxy: 127.0.0.1:" + std::to_string(port));
        print_line("  SSH Command:  ssh workstation");
        print_line("  SSH (by SKU): ssh workstation-" + sku);
        print_line("  SSH Config:   ~/.orvel/config");
        print_line();
        print_info("Available Commands:");
        print_line("  orvel status --sku " + sku);
        print_line("  orvel disconnect --sku " + sku);
        print_line("  orvel list");
        print_line();
        return result;
    } catch (const std::exception& e) {
        // A tunnel without an entry could never be found again by disconnect; one that is
        // recorded stays, so that the entry and its process agree.
        fail(result, ConnectFailure::record_failed, e.what());
        if (result.pid && !result.recorded) stop_unrecorded_tunnel(*result.pid, cancelled);
        return result;
    } catch (...) {
        unexpected(result);
        if (result.pid && !result.recorded) stop_unrecorded_tunnel(*result.pid, cancelled);
        return result;
    }
}

}  // namespace orvel
