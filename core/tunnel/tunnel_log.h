#pragma once
#include <optional>
#include <string>
#include <vector>

// The tunnel log and the guidance shown and logged when a tunnel fails its verification.
namespace orvel {

/// The tunnel log's path, worked out again on every call.
std::string get_log_file();

/// The eight "[SOCKS5-REMOTE]" guidance lines for a failed verification.
std::vector<std::string> socks5_remote_failure_lines(const std::string& detail);

/// Prints the guidance and appends it, time-stamped, to `log_file` (or get_log_file()). Never
/// throws: a log that cannot be written stays without the record.
void report_socks5_tunnel_verify_failure(const std::string& detail,
                                         const std::optional<std::string>& log_file = std::nullopt);

}  // namespace orvel
