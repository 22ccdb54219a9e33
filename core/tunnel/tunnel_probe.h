#pragma once
#include <string>

#include "core/app/cancel.h"
#include "core/app/constants.h"
#include "core/app/outcome.h"

// Is a tunnel's local port listening, and does an SSH banner from the lab workstation come back
// through its SOCKS5 proxy. Nothing here throws. The probes look at their cancellation check at
// least every CANCEL_POLL; a cancelled probe fails with its step's "cancelled" text.
namespace orvel {

/// Whether any socket listens on this TCP port, on any local address.
bool check_port_listening(int port, const std::string& host = "127.0.0.1");

/// What a banner read gives: (true, "SSH banner: <first line>", control characters shown as "?")
/// when the text starts with "SSH-", else the failure for an empty read or an unexpected text
/// from target_host:target_port.
Outcome ssh_banner_outcome(const std::string& data, const std::string& target_host, int target_port);

/// `text` (UTF-8, invalid bytes shown as U+FFFD) in quotes for a message: single quotes unless it
/// holds a single quote and no double quote; backslash, the quote and control characters escaped.
std::string quoted_form(const std::string& text);

/// Reads the SSH banner of target_host:target_port through the SOCKS5 proxy at host:port, each
/// blocking step limited to `timeout` seconds.
Outcome probe_socks5_ssh(int port, const std::string& host = SOCKS5_HOST,
                         const std::string& target_host = DEFAULT_TUNNEL_PROBE_HOST,
                         int target_port = DEFAULT_TUNNEL_PROBE_PORT, double timeout = 8.0,
                         const CancelCheck& cancelled = {});

/// Port listening (when required), then the SSH-banner probe of the lab workstation.
Outcome verify_socks5_tunnel(int port, const std::string& host = SOCKS5_HOST, bool require_listening = true,
                             double probe_timeout = 8.0, const CancelCheck& cancelled = {});

}  // namespace orvel
