#pragma once
#include <sys/types.h>

#include <optional>
#include <string>

#include "core/app/platform.h"
#include "core/registry/connection_manager.h"

// The OpenSSH Host entries we write: the registry's blocks and the active-classroom file.
// Plain functions of the platform, so every platform's text can be checked anywhere.
namespace orvel {

/// A value as one OpenSSH configuration argument: bare when it can stand so, else in double
/// quotes (a bare path with blanks makes ssh reject the whole file, and every ssh run with it).
std::string ssh_config_argument(const std::string& value);

/// The lab machines whose short names the active classroom owns, in file order.
inline constexpr const char* LAB_MACHINES[] = {"workstation", "servera", "serverb", "serverc",
                                               "serverd",     "bastion", "utility"};

/// The whole active-classroom file for one classroom ("default" when no SKU is given).
std::string active_config_text(Platform platform, int port, const std::optional<std::string>& sku,
                               const SSHSettings& settings, const std::string& proxy_command,
                               const std::string& updated);

/// The active-classroom file when no classroom is active.
std::string cleared_active_config_text();

struct ConnectionBlock {
    std::string sku;
    std::string name;  ///< written with its line breaks deleted
    std::string url;   ///< written with its line breaks deleted
    int port = 1080;
    std::optional<pid_t> pid;
    std::string created;
    std::string status = "active";
};

/// One registry entry: metadata comments, then the two Host entries, ending with an empty line.
std::string connection_block_text(Platform platform, const ConnectionBlock& block, const SSHSettings& settings,
                                  const std::string& proxy_command);

}  // namespace orvel
