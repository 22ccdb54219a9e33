#pragma once
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/app/cancel.h"
#include "core/app/platform.h"

// The lab DNS helper scripts ship with the programs and do the privileged DNS work for the lab
// VPN ("start" routes the lab domain to the lab's DNS server, "stop" undoes it). These are the
// rules for finding, installing and running them, for both front ends.
namespace orvel::lab_dns {

inline constexpr const char* SCRIPT_LINUX = "openvpn-dns-helper.sh";
inline constexpr const char* SCRIPT_MACOS = "openvpn-dns-helper-macos.sh";
inline constexpr const char* INSTALL_DIR = "/usr/local/bin";
/// A command that only asks the system something (ifconfig) ends within this.
inline constexpr std::chrono::seconds QUERY_LIMIT{5};
/// The script may wait for an administrator password.
inline constexpr std::chrono::seconds SCRIPT_LIMIT{60};

/// The platform's script: the macOS one on macOS, the Linux one everywhere else.
const char* script_name(Platform platform);
/// The VPN interface as the texts name it: "utun" on macOS, "tun0" elsewhere.
const char* interface_name(Platform platform);

/// The shipped copy of script `name`: in `resource_dir` (the program's directory in a build
/// tree), else in share/orvel/scripts of the installed tree whose bin `resource_dir` is; none
/// when neither exists.
std::optional<std::filesystem::path> shipped_script(const std::filesystem::path& resource_dir, const std::string& name);
/// The same beside the running program.
std::optional<std::filesystem::path> shipped_script(const std::string& name);

/// The script the command line runs: the shipped copy, else the one installed in
/// `install_dir`; none when neither exists.
std::optional<std::filesystem::path> find_script(const std::filesystem::path& resource_dir, const std::string& name,
                                                 const std::filesystem::path& install_dir = INSTALL_DIR);

/// Whether the VPN interface is up, as the DNS start asks it: on macOS the output of
/// `ifconfig` names a "utun" interface; elsewhere `<sys_class_net>/tun0` exists.
bool vpn_interface_present(Platform platform, const std::filesystem::path& sys_class_net = "/sys/class/net");

/// How the script gets root rights.
enum class Elevation {
    administrator_prompt,  ///< macOS: osascript asks for an administrator password
    none_needed,           ///< we are root already
    sudo,                  ///< sudo, asking on the terminal (or through an askpass program)
    unavailable,           ///< not root and no sudo
};
Elevation choose_elevation(Platform platform, bool is_root, bool sudo_available);
/// For this machine and this process.
Elevation choose_elevation();

/// The AppleScript line that runs `'<script>' <action>` with administrator privileges.
std::string script_applescript(const std::string& script, const std::string& action);
/// The command that runs `<script> <action>` with `elevation` (with sudo -A and SUDO_ASKPASS
/// when `askpass` is given); empty for `unavailable`.
std::vector<std::string> script_command(Elevation elevation, const std::string& script, const std::string& action,
                                        const std::optional<std::string>& askpass = std::nullopt);

/// What running the script came to.
enum class ScriptError { none, no_elevation, not_started, timed_out, failed };
struct ScriptResult {
    ScriptError error = ScriptError::none;
    std::string output;  ///< what the script (or the elevation tool) wrote, trimmed
    bool ok() const { return error == ScriptError::none; }
};
/// Runs the script with the action, waiting SCRIPT_LIMIT at most; a cancel ends it sooner.
ScriptResult run_script(const std::string& script, const std::string& action, Elevation elevation,
                        const std::optional<std::string>& askpass = std::nullopt, const CancelCheck& cancelled = {});

/// Copies a shipped script to `target` with mode 755 (content and times): as root itself, else
/// through `sudo cp` and `sudo chmod` with the terminal attached, where sudo may ask for a
/// password (so without a time limit). The reason on failure.
std::optional<std::string> install_script(const std::filesystem::path& source, const std::filesystem::path& target,
                                          bool is_root);

}  // namespace orvel::lab_dns
