#pragma once
#include <functional>
#include <optional>
#include <string>

#include "core/app/outcome.h"

namespace orvel {

/// What the self-check looks at; the defaults (system_self_check_probes) look at this build and
/// this machine. Tests stand in for a broken library or another platform.
struct SelfCheckProbes {
    /// Starts the SSH/SFTP library; gives its version text ("" when it reports none), throws when it fails.
    std::function<std::string()> start_ssh_library;
    /// The OpenVPN download's availability flags.
    bool sftp_available = false;
    bool ssh_library_available = false;
    std::optional<std::string> ssh_library_error;
    bool packaged = false;
    /// (true, the helper's label) or (false, the install advice).
    std::function<Outcome()> socks_proxy_helper;
};
SelfCheckProbes system_self_check_probes();

/// `orvel self-check`: proves that the libraries the SFTP, OpenVPN-download and SOCKS features
/// need work inside this build and that an ssh ProxyCommand helper is installed. 0 when every
/// check passed, else 1. `sftp_only` stops after the SFTP checks.
int cmd_self_check(bool sftp_only = false);
int cmd_self_check(bool sftp_only, const SelfCheckProbes& probes);

}  // namespace orvel
