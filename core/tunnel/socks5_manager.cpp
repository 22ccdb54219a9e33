// Connecting a classroom: choose its SKU, name and port, start wstunnel detached, prove the path
// end to end, and only then record it. The stop, status and listing side is in
// socks5_manager_lifecycle.cpp.
#include "core/tunnel/socks5_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/app/clock.h"
#include "core/app/console.h"
#include "core/app/lab_settings.h"
#include "core/fs/atomic_file.h"
#include "core/process/interrupt_cleanup.h"
#include "core/process/process_table.h"
#include "core/registry/connection_manager.h"
#include "core/text/strings.h"
#include "core/tunnel/lab_url.h"
#include "core/tunnel/port_allocator.h"
#include "core/tunnel/tunnel_health.h"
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

std::string ask_for_url(const std::string& sku) {
    print_header("Connect to Classroom: " + sku);
    print_line("Please enter your classroom URL.");
    print_line("Example: wss://server.example.org:8888/socks5");
    print_line(std::string("For VYP: https://lab-<uuid>") + LAB_PLATFORM_HOST_SUFFIX + "/lab?token=...");
    print_line();
    std::fputs("Server URL: ", stdout);
    std::fflush(stdout);
    std::string line;
    if (!std::getline(std::cin, line)) throw std::runtime_error("end of input while reading the server URL");
    print_line();
    return text::trim(line);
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

void stop_tunnel(pid_t pid) {
    using std::chrono::milliseconds;
    const auto asked = process::terminate(pid);
    if (asked != process::SignalResult::sent || !process::wait_for_exit(pid, milliseconds(3000))) {
        process::kill(pid);
        // Reap it, so that no zombie of ours keeps its PID looking alive.
        process::wait_for_exit(pid, milliseconds(1000));
    }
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

}  // namespace

int SOCKS5Manager::connect(const std::optional<std::string>& server_url, int port,
                           const std::optional<std::string>& sku, const std::optional<std::string>& name) {
    std::string chosen_sku = sku.value_or("");
    std::string chosen_name = name.value_or("");
    if (chosen_sku.empty()) {
        chosen_sku = automatic_sku(ConnectionManager().list_connections());
        if (server_url && !server_url->empty()) {
            if (auto lab_id = extract_lab_id(*server_url)) chosen_name = *lab_id;
        }
        if (chosen_name.empty()) chosen_name = chosen_sku;
    }
    return _connect_multi_classroom(server_url, port, chosen_sku, chosen_name);
}

int SOCKS5Manager::_connect_multi_classroom(const std::optional<std::string>& server_url, int port,
                                            const std::string& sku, const std::string& name) {
    ConnectionManager manager;

    // The registry would refuse this SKU only after a verified start, leaving that tunnel
    // running with no entry; refuse it before anything starts instead.
    try {
        validate_sku(sku);
    } catch (const std::invalid_argument& e) {
        print_error(e.what());
        return 1;
    }

    if (const auto existing = manager.get_connection(sku)) {
        print_error("Connection for " + sku + " already exists");
        print_info("  Port: " + std::to_string(existing->socks5_port));
        print_info("  Status: " + existing->status);
        if (existing->pid) print_info("  PID: " + std::to_string(*existing->pid));
        print_line();
        print_info("To reconnect, disconnect first:");
        print_info("  orvel disconnect --sku " + sku);
        return 1;
    }

    const std::string raw_url = (server_url && !server_url->empty()) ? *server_url : ask_for_url(sku);
    if (raw_url.empty()) {
        print_error("Server URL cannot be empty");
        return 1;
    }

    std::string the_name = name;
    if (the_name.empty() || the_name == sku) {
        if (auto lab_id = extract_lab_id(raw_url)) the_name = *lab_id;
    }

    const std::string url = extract_server_url(raw_url);
    const std::set<int> used_ports = manager.get_used_ports();
    if (port != SOCKS5_PORT) {
        if (used_ports.count(port) != 0) {
            print_error("Port " + std::to_string(port) + " is already in use by another connection");
            return 1;
        }
    } else {
        port = PortAllocator::allocate_port(used_ports);  // its error leaves connect as it is
    }

    const auto wstunnel = get_wstunnel_command();
    if (!wstunnel) {
        print_error("wstunnel binary not found");
        return 1;
    }

    const std::string log_file = get_log_file();
    if (const std::string error = touch(log_file); !error.empty()) {
        print_error("Cannot create log file: " + log_file + ": " + error);
        return 1;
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
    if (!the_name.empty()) print_line("  Name:         " + the_name);
    print_line("  Local Proxy:  " + proxy);
    print_line("  Log File:     " + log_file);
    print_line();
    print_info("Starting wstunnel client in background...");

    fs::append_to_file(log_file, start_record(sku, url, port));

    std::optional<pid_t> pid;
    bool recorded = false;
    process::EndOnInterrupt unrecorded;
    try {
        {
            const process::InterruptsHeld held;  // a Ctrl-C during the start waits until the tunnel is named
            pid = start_wstunnel(*wstunnel, port, url, log_file);
            unrecorded.name(*pid);
        }
        std::fflush(stdout);

        // wstunnel needs a moment to bind before it can be probed; the settle time is part of the contract.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        if (!process::exists(*pid)) {
            print_error("Failed to start wstunnel client");
            print_info("Check log: " + log_file);
            return 1;
        }

        print_info("Verifying SOCKS5 data-plane (SSH banner via proxy)...");
        std::fflush(stdout);
        const Outcome verified = verify_socks5_tunnel(port);
        if (!verified.ok) {
            report_socks5_tunnel_verify_failure(verified.detail, log_file);
            print_info("Log: " + log_file);
            stop_tunnel(*pid);
            return 1;
        }

        if (const auto other = foreign_listener(port, *pid)) {
            print_error("Port " + std::to_string(port) +
                        " is served by another process (PID: " + std::to_string(*other) + "), not by this wstunnel");
            print_info("Log: " + log_file);
            stop_tunnel(*pid);
            return 1;
        }

        {
            const auto lock = manager.lock();
            // Another connect may have registered this port since it was chosen.
            if (manager.get_used_ports().count(port) != 0) {
                print_error("Port " + std::to_string(port) + " is already in use by another connection");
                stop_tunnel(*pid);
                return 1;
            }
            manager.add_connection(sku, url, port, the_name.empty() ? std::nullopt : std::optional(the_name), *pid);
            recorded = true;
            unrecorded.release();
        }
        manager.ensure_ssh_integration();
        manager.write_active_config(port, sku);

        print_line();
        print_success("Connected to " + sku + " successfully! (PID: " + std::to_string(*pid) + ")");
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
        return 0;
    } catch (const std::exception& e) {
        print_error(std::string("Failed to start wstunnel: ") + e.what());
        // A tunnel without an entry could never be found again by disconnect; one that is
        // recorded stays, so that the entry and its process agree.
        if (pid && !recorded) stop_tunnel(*pid);
        return 1;
    }
}

}  // namespace orvel
