#pragma once
#include <optional>
#include <string>
#include <vector>

#include "core/app/constants.h"

namespace orvel {

/// `orvel sshuttle`: routes the lab subnets and the lab's DNS through an SSH connection to the
/// workstation, made through a classroom's SOCKS5 proxy.
class SSHuttleManager final {
public:
    SSHuttleManager() = delete;

    /// sshuttle's own exit code, 130 when interrupted, 1 for every refusal.
    static int connect(const std::string& host = SSHUTTLE_DEFAULT_HOST, const std::string& user = SSHUTTLE_DEFAULT_USER,
                       bool include_zqp = false, const std::string& dns_server = SSHUTTLE_DNS_UTILITY,
                       const std::vector<std::string>& extra_subnets = {},
                       std::optional<int> socks_port = std::nullopt);

    // Plain pieces, checked directly by the tests.

    /// The ProxyCommand sshuttle's ssh uses; none (after the install hints) without netcat.
    static std::optional<std::string> proxy_command(int port);
    /// The one "-e" argument: sshuttle splits it like a shell.
    static std::string ssh_command(const std::string& proxy_command);
    static std::vector<std::string> subnets(bool include_zqp, const std::vector<std::string>& extra_subnets);
    static std::vector<std::string> arguments(const std::string& proxy_command, const std::string& target,
                                              const std::vector<std::string>& subnets, const std::string& dns_server);
    /// Four dot-separated parts of ASCII digits, each 0-255.
    static bool is_ipv4(const std::string& text);
};

}  // namespace orvel
