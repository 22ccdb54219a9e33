#pragma once
#include <optional>
#include <string>
#include <vector>

#include "core/app/lab_settings.h"
#include "core/app/platform.h"

// `orvel openvpn` (alias `vpn`): the lab VPN's configuration download, process control and
// lab DNS, on top of the core's OpenVPN downloader and manager.
namespace orvel::cli {

class Parser;

/// The parsed arguments of one `openvpn` command line.
struct OpenVPNArgs {
    std::optional<std::string> openvpn_command;
    std::optional<std::string> hostname;
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::optional<std::string> output;
    std::optional<std::string> config;
    std::optional<std::string> sku;
    std::string dns_action;
};

/// The command handlers; no state.
class OpenVPNCLI final {
public:
    static constexpr const char* DEFAULT_HOSTNAME = LAB_WORKSTATION_HOST;
    static constexpr const char* DEFAULT_USERNAME = DEFAULT_LAB_USER;
    static constexpr const char* DEFAULT_PASSWORD = DEFAULT_LAB_PASSWORD;

    static int handle_download(const OpenVPNArgs& args);
    static int handle_connect(const OpenVPNArgs& args);
    static int handle_disconnect(const OpenVPNArgs& args);
    static int handle_status(const OpenVPNArgs& args);
    static int handle_test(const OpenVPNArgs& args);
    static int handle_info(const OpenVPNArgs& args);
    static int handle_dns(const OpenVPNArgs& args);
};

/// Adds `openvpn` (alias `vpn`) and its sub-commands.
void setup_openvpn_parser(Parser& parser);
/// Runs the parsed `openvpn` command line; returns the exit code.
int handle_openvpn_command(const OpenVPNArgs& args);

/// The plain lines after "Next Steps:" once the file is saved at `path`.
std::vector<std::string> download_next_steps(Platform platform, const std::string& path, bool homebrew_arm_openvpn);

}  // namespace orvel::cli
