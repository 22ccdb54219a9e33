#pragma once
#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/app/constants.h"
#include "core/app/outcome.h"

// Health of a classroom tunnel: is the local port listening, and does an SSH banner from the
// lab workstation come back through the SOCKS5 proxy. Nothing here throws.
namespace orvel {

/// The tunnel log's path, worked out again on every call.
std::string get_log_file();

/// Whether any socket listens on this TCP port, on any local address.
bool check_port_listening(int port, const std::string& host = "127.0.0.1");

/// The eight "[SOCKS5-REMOTE]" guidance lines for a failed verification.
std::vector<std::string> socks5_remote_failure_lines(const std::string& detail);

/// Prints the guidance and appends it, time-stamped, to `log_file` (or get_log_file()).
void report_socks5_tunnel_verify_failure(const std::string& detail,
                                         const std::optional<std::string>& log_file = std::nullopt);

/// What a banner read gives: (true, "SSH banner: <first line>", control characters shown as "?")
/// when the text starts with "SSH-", else the failure for an empty read or an unexpected text
/// from target_host:target_port.
Outcome ssh_banner_outcome(const std::string& data, const std::string& target_host, int target_port);

/// `text` (UTF-8, invalid bytes shown as U+FFFD) in quotes for a message: single quotes unless it
/// holds a single quote and no double quote; backslash, the quote and control characters escaped.
std::string quoted_form(const std::string& text);

/// Reads the SSH banner of target_host:target_port through the SOCKS5 proxy at host:port.
Outcome probe_socks5_ssh(int port, const std::string& host = SOCKS5_HOST,
                         const std::string& target_host = DEFAULT_TUNNEL_PROBE_HOST,
                         int target_port = DEFAULT_TUNNEL_PROBE_PORT, double timeout = 8.0);

/// Port listening (when required), then the SSH-banner probe of the lab workstation.
Outcome verify_socks5_tunnel(int port, const std::string& host = SOCKS5_HOST, bool require_listening = true,
                             double probe_timeout = 8.0);

/// Reader of the single-connection PID file: (running, pid). Deletes a file that names a
/// dead or foreign process; keeps a broken one.
std::pair<bool, std::optional<pid_t>> is_wstunnel_running();

/// Whether this process looks like a wstunnel (its name or its command line holds "wstunnel").
bool is_wstunnel_process(pid_t pid);

}  // namespace orvel
