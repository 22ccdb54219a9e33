#pragma once
#include <optional>
#include <string>

// The sshuttle session the desktop opens in a terminal: a command line of the command-line
// program, options left out where they hold its defaults.
namespace orvel::gui {

/// "orvel sshuttle" with, in this order and each only when needed: --sku, --host (not the
/// default host), --user (not the default user), --zqp, --dns-ip (custom DNS) or --dns bastion.
/// Every value quoted for the POSIX shell.
std::string sshuttle_command_line(const std::string& hostname, const std::string& username, bool include_zqp,
                                  const std::string& dns_server, bool dns_is_custom,
                                  const std::optional<std::string>& sku);

}  // namespace orvel::gui
