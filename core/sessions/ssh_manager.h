#pragma once
#include <optional>
#include <string>
#include <vector>

#include "core/app/constants.h"
#include "core/app/platform.h"
#include "core/registry/connection_manager.h"

namespace orvel {

/// `orvel ssh`: an OpenSSH session through a classroom's SOCKS5 proxy, run in the foreground.
class SSHManager final {
public:
    SSHManager() = delete;

    /// ssh's own exit code, 130 when interrupted, 1 for every refusal.
    static int connect(const std::string& target, int port = DEFAULT_SSH_PORT,
                       const std::vector<std::string>& extra_args = {});
    static std::optional<ConnectionRecord> _resolve_multi_classroom_target(const std::string& target);
    static int _connect_multi_classroom(const std::string& target, const ConnectionRecord& record, int port,
                                        const std::vector<std::string>& extra_args);
    static std::optional<std::string> _find_ssh_binary();
    static std::optional<std::string> _detect_proxy_command(int socks_port);

    // The pieces below are plain so that every platform's behaviour can be checked anywhere.

    /// The first entry in file order whose SKU the target's host names (workstation-<sku>,
    /// *-<sku>, *.<sku>), compared without regard to case.
    static std::optional<ConnectionRecord> match_target(const std::vector<ConnectionRecord>& records,
                                                        const std::string& target);
    /// ssh arguments for a host outside the registry: our proxy, no user configuration.
    static std::vector<std::string> outside_host_args(Platform platform, const std::string& ssh,
                                                      const std::string& proxy_command, int port,
                                                      const std::vector<std::string>& extra_args,
                                                      const std::string& target);
    /// ssh arguments for a classroom host: the registry's Host entries do the rest, except on
    /// Windows, where the proxy is given on the command line.
    static std::vector<std::string> classroom_args(Platform platform, const std::string& ssh,
                                                   const std::string& proxy_command, int port,
                                                   const std::vector<std::string>& extra_args,
                                                   const std::string& target);
    /// Where ssh may live on Windows, in search order.
    static std::vector<std::string> windows_ssh_candidates(const std::optional<std::string>& system_root);
};

/// Why a user or host name would be taken for a command-line option, or none when it is fine.
std::optional<std::string> option_like_name_error(const std::string& what, const std::string& value);

}  // namespace orvel
