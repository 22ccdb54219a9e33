// `orvel openvpn` (alias `vpn`): download, connect, disconnect, status, test, info, dns.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "cli/openvpn_cli.h"
#include "cli/parser.h"
#include "core/app/console.h"
#include "core/app/constants.h"
#include "core/app/paths.h"
#include "core/openvpn/lab_dns.h"
#include "core/openvpn/openvpn_downloader.h"
#include "core/openvpn/openvpn_manager.h"
#include "core/process/run.h"
#include "core/process/which.h"
#include "core/registry/connection_manager.h"
#include "core/text/strings.h"
#include "core/text/utf8.h"
#include "core/tunnel/wstunnel.h"

namespace orvel::cli {
namespace {

const std::string kRule(60, '=');

// An option given as an empty string falls back as well, so `--hostname ""` acts like no
// --hostname at all.
std::string value_or(const std::optional<std::string>& value, const std::string& fallback) {
    return value && !value->empty() ? *value : fallback;
}

// Built on the same directory that handle_download uses when --output is absent, so a plain
// download followed by a plain connect meets at one place. After a download to another folder,
// connect needs --config.
std::string default_config_file() { return get_default_config_dir() + "/" + OPENVPN_CONFIG_FILE; }

/// The classroom's port for --sku. Gives false (after the error lines) when there is no such classroom.
bool lookup_classroom(const std::string& sku, std::optional<int>& port) {
    // The port is assigned only once the classroom is found, so after a false return the caller's
    // optional is still as it was.
    const auto classroom = ConnectionManager().find_classroom_port(sku);
    if (!classroom) {
        print_error("No connection found for SKU: " + sku);
        print_info("List connections: orvel list");
        return false;
    }
    port = classroom->port;
    print_info("Using connection " + sku + " on port " + std::to_string(classroom->port));
    return true;
}

/// The manager, or none after the not-installed text was printed (with the install text when asked).
std::optional<OpenVPNManager> make_manager(const std::optional<std::string>& config, std::optional<int> port,
                                           bool with_install_text) {
    // The callers only have to return 1 on an empty result, since the reason has been printed
    // here. The port may be empty, which leaves the choice to the manager.
    auto manager = OpenVPNManager::locate(config, port);
    if (!manager) {
        print_error(openvpn_not_installed_text());
        if (with_install_text) print_line(get_openvpn_install_instructions());
    }
    return manager;
}

// Pads by code points, because the cells hold characters of several bytes. "TCP/UDP ✓" has 9 code
// points but 11 bytes, so padding by size() would leave its column two places short. Text at or
// over the width is returned whole, not cut.
std::string pad(const std::string& text, std::size_t width) {
    const std::size_t n = text::code_points(text);
    return n >= width ? text : text + std::string(width - n, ' ');
}

void print_protocol_table() {
    // Draws one border line from three corner or joint characters. The widths 13, 14 and 14 are
    // repeated in the row lambda below, so both have to change together or the vertical lines no
    // longer meet. With four joints a line takes 13 + 14 + 14 + 4 = 45 places after the indent.
    const auto rule = [](const char* left, const char* mid, const char* right) {
        std::string line = "  " + std::string(left);
        const std::size_t widths[] = {13, 14, 14};
        for (std::size_t i = 0; i < 3; ++i) {
            for (std::size_t k = 0; k < widths[i]; ++k) line += "\u2500";
            // The joint follows the first and second column, and the closing character follows the
            // third.
            line += i < 2 ? mid : right;
        }
        return line;
    };
    // The third column takes its own indent: the heading passes three spaces and the other rows
    // two. "OpenVPN" with three in front fills 10 of the 14 places, and pad adds the last 4.
    const auto row = [](const std::string& a, const std::string& b, const std::string& c, const char* c_lead) {
        return "  \u2502" + pad(" " + a, 13) + "\u2502" + pad("  " + b, 14) + "\u2502" + pad(c_lead + c, 14) + "\u2502";
    };
    print_line(rule("\u250c", "\u252c", "\u2510"));
    print_line(row("", "WireGuard", "OpenVPN", "   "));
    print_line(rule("\u251c", "\u253c", "\u2524"));
    print_line(row("Protocol", "UDP only \u2717", "TCP/UDP \u2713", "  "));
    print_line(row("SOCKS5", "None \u2717", "Built-in \u2713", "  "));
    print_line(row("Performance", "Excellent", "Good", "  "));
    print_line(row("Works here", "No \u2717", "Yes \u2713", "  "));
    print_line(rule("\u2514", "\u2534", "\u2518"));
}

/// The command line's texts for a DNS script run.
Outcome dns_script_outcome(const lab_dns::ScriptResult& result, const std::string& action) {
    // The last two cases leave the switch for the shared return, which shows the script's own
    // output, or "Unknown error" when it wrote none. The other failures get fixed texts and drop
    // the output.
    switch (result.error) {
        case lab_dns::ScriptError::none:
            return {true, "DNS " + action + " completed successfully"};
        case lab_dns::ScriptError::no_elevation:
            return {false, "Cannot get root privileges (no sudo available)"};
        case lab_dns::ScriptError::timed_out:
            return {false, "Operation timed out \u2014 please try again"};
        case lab_dns::ScriptError::not_started:
        case lab_dns::ScriptError::failed:
            break;
    }
    return {false, result.output.empty() ? "Unknown error" : result.output};
}

// Runs the platform's helper script with the given action and returns 0 only if it succeeded. The
// interface and the script are checked before the elevation is chosen, so the password notice is
// not shown for a run that cannot start.
int dns_configure(const std::string& action) {
    const Platform platform = current_platform();
    print_header("OpenVPN DNS \u2014 " + action);
    // Only start needs the interface. Any other action goes on without it, so that DNS can still
    // be restored after the VPN has gone down.
    if (action == "start" && !lab_dns::vpn_interface_present(platform)) {
        print_error(std::string("VPN interface (") + lab_dns::interface_name(platform) +
                    ") not found. Connect to VPN first.");
        print_info("  orvel openvpn connect");
        return 1;
    }
    const std::string name = lab_dns::script_name(platform);
    // With no shipped resource directory the search is given the current directory instead.
    const auto script = lab_dns::find_script(shipped_resource_dir().value_or("."), name);
    if (!script) {
        print_error("DNS helper script not found: " + name);
        print_info("Install the scripts first:");
        print_info("  orvel openvpn dns install");
        return 1;
    }
    print_info("Using script: " + script->string());
    print_info("Action: " + action);
    const lab_dns::Elevation elevation = lab_dns::choose_elevation();
    // The notice is skipped on macOS and when no elevation is needed. Having no way to elevate is
    // reported later, through the no_elevation outcome of the run.
    if (platform != Platform::MacOS && elevation != lab_dns::Elevation::none_needed) {
        print_info("Elevated privileges required \u2014 you may be prompted for your password");
    }
    const Outcome result = dns_script_outcome(lab_dns::run_script(script->string(), action, elevation), action);
    if (!result.ok) {
        print_error("DNS " + action + " failed: " + result.detail);
        return 1;
    }
    print_success(result.detail);
    print_line();
    if (action == "start") {
        print_info(std::string("DNS is now routing *.") + VPN_DOMAIN + " through the VPN");
        print_info("To restore: orvel openvpn dns stop");
    } else {
        print_info("DNS has been restored to its original settings");
    }
    return 0;
}

// Tries both the Linux and the macOS script, whatever the current platform. A script that is
// missing or cannot be installed is skipped, and the command fails only when none was installed:
// one missing and one copied still gives 0.
int dns_install() {
    print_header("Install DNS Helper Scripts");
    // The effective user id counts here, so a run under sudo is treated as root.
    const bool root = ::geteuid() == 0;
    int installed = 0;
    for (const std::string name : {lab_dns::SCRIPT_LINUX, lab_dns::SCRIPT_MACOS}) {
        const auto source = lab_dns::shipped_script(name);
        if (!source) {
            print_warn("Script not found in bundle: " + name + " \u2014 skipping");
            continue;
        }
        const std::string target = std::string(lab_dns::INSTALL_DIR) + "/" + name;
        print_info("Installing " + name + " \u2192 " + target);
        // The optional holds the failure text, so a value means the install failed and an empty
        // one means success.
        if (const auto failure = lab_dns::install_script(*source, target, root)) {
            print_error("Failed to install " + name + ": " + *failure);
            continue;
        }
        print_success("Installed: " + target);
        ++installed;
    }
    if (installed == 0) {
        print_error("No scripts were installed");
        return 1;
    }
    // The loop handles both scripts, but the usage lines name only the one for this platform. They
    // spell out the directory instead of using INSTALL_DIR, so a change of that constant has to be
    // repeated there.
    const std::string script = lab_dns::script_name(current_platform());
    print_line();
    print_success("Installed " + std::to_string(installed) + " DNS helper script(s)");
    print_line();
    print_info("Usage:");
    print_line("  Configure DNS:  sudo /usr/local/bin/" + script + " start");
    print_line("  Restore DNS:    sudo /usr/local/bin/" + script + " stop");
    print_line();
    print_info("Or use the ORVEL CLI:");
    print_line("  orvel openvpn dns start");
    print_line("  orvel openvpn dns stop");
    return 0;
}

}  // namespace

// Returns the lines instead of printing them, with the path inserted as given. The Homebrew state
// comes in as a flag, so the texts depend on the arguments alone; it matters only for macOS, where
// true picks the /opt/homebrew path and false the /usr/local one.
std::vector<std::string> download_next_steps(Platform platform, const std::string& path, bool homebrew_arm_openvpn) {
    switch (platform) {
        case Platform::Linux:
            return {"  To connect to VPN (Linux):", "    sudo openvpn --config " + path, "",
                    "  Or use ORVEL:", "    orvel openvpn connect"};
        case Platform::MacOS:
            return {"  To connect to VPN (macOS):",
                    "",
                    "  Option 1: Use ORVEL (recommended)",
                    "    orvel openvpn connect",
                    "",
                    "  Option 2: Command line (use full Homebrew path)",
                    std::string("    sudo ") +
                        (homebrew_arm_openvpn ? "/opt/homebrew/opt/openvpn/sbin/openvpn"
                                              : "/usr/local/opt/openvpn/sbin/openvpn") +
                        " --config " + path,
                    "",
                    "  Option 3: Tunnelblick",
                    "    - Double-click " + path + " to import",
                    "    - Click 'Connect' in Tunnelblick menu"};
        // Windows leaves the switch for the return below, which also gives the function a result
        // for a value outside the enumeration.
        case Platform::Windows:
            break;
    }
    return {"  To connect to VPN (Windows):",
            "",
            "  Option 1: OpenVPN GUI",
            "    - Copy " + path + " to C:\\Users\\<you>\\OpenVPN\\config\\",
            "    - Right-click OpenVPN tray icon \u2192 Connect",
            "",
            "  Option 2: Command line (as Administrator)",
            "    openvpn --config \"" + path + "\""};
}

// Fetches the .ovpn file and prints what to do with it. The transfer starts only after the sftp
// check and, with --sku, the port lookup have passed. The detail of the result is the file's path
// on success and the reason on failure, which is why the next steps can use it directly.
int OpenVPNCLI::handle_download(const OpenVPNArgs& args) {
    if (!sftp_available()) {
        report_sftp_unavailable([](const std::string& line) { print_error(line); });
        return 1;
    }
    print_header("Download OpenVPN Configuration");
    const std::string host = value_or(args.hostname, DEFAULT_HOSTNAME);
    const std::string user = value_or(args.username, DEFAULT_USERNAME);
    const std::string password = value_or(args.password, DEFAULT_PASSWORD);
    const std::string folder = value_or(args.output, get_default_config_dir());
    // Stays empty without --sku, and the downloader is then called with no port of its own.
    std::optional<int> port;
    if (args.sku && !lookup_classroom(*args.sku, port)) return 1;

    print_info("Hostname: " + host);
    print_info("Username: " + user);
    print_info("Output directory: " + folder);
    print_info("Using SOCKS5 proxy: Yes");
    print_line();
    print_line("Connecting to workstation...");

    const Outcome result = download_openvpn_config(
        host, user, password, folder, true,
        [](const TransferProgress& p) {
            char percent[32];
            // One decimal is printed, so 42.357 shows as 42.4%. The size passed to snprintf makes
            // it cut an overlong number instead of writing past the buffer.
            std::snprintf(percent, sizeof percent, "%.1f", p.percent);
            print_line("  " + p.filename + ": " + percent + "%");
        },
        port);
    if (!result.ok) {
        print_error("\nFailed to download OpenVPN configuration");
        print_error("  " + result.detail);
        return 1;
    }
    print_success("\nOpenVPN configuration downloaded successfully!");
    print_info("Configuration file: " + result.detail);
    print_line();
    print_line(kRule);
    print_info("Next Steps:");
    print_line();
    std::error_code ec;
    // The overload with an error code does not throw on a file system error; it gives false, and
    // the /usr/local path is then shown.
    for (const auto& line :
         download_next_steps(current_platform(), result.detail,
                             std::filesystem::exists("/opt/homebrew/opt/openvpn/sbin/openvpn", ec))) {
        print_line(line);
    }
    print_line();
    print_info("Note: VPN connection requires the SOCKS5 tunnel to be active");
    print_info("      Keep 'orvel connect' running while using VPN");
    return 0;
}

// Goes through the configuration file, the SKU, the OpenVPN program and the proxy in that order
// before starting anything. The first one missing ends the command with 1 and a hint or error
// about that step.
int OpenVPNCLI::handle_connect(const OpenVPNArgs& args) {
    print_header("Connect to OpenVPN");
    // The home directory is expanded after the default is chosen, so a quoted "~/lab.ovpn" that
    // the shell left alone works too.
    const std::string config = expand_home(value_or(args.config, default_config_file()));
    std::error_code ec;
    if (!std::filesystem::exists(config, ec)) {
        print_error("Configuration file not found: " + config);
        print_info("Download it first: orvel openvpn download");
        return 1;
    }
    // The port only picks the proxy that is checked; openvpn uses the port the file names.
    std::optional<int> port;
    if (args.sku && !lookup_classroom(*args.sku, port)) return 1;
    print_info("Configuration: " + config);

    const auto manager = make_manager(config, port, true);
    if (!manager) return 1;
    // The VPN traffic goes through the SOCKS5 tunnel, so connecting is not tried while the proxy
    // is down.
    if (!manager->check_socks5_proxy()) {
        print_error("SOCKS5 proxy not available");
        print_info("Start wstunnel first: orvel connect <lab-url>");
        return 1;
    }
    print_success("SOCKS5 proxy available");
    print_info("Starting OpenVPN...");
    const VPNConnectResult result = manager->connect();
    if (!result.ok) {
        print_error(result.detail);
        return 1;
    }
    print_success(result.detail);
    print_info("\nTesting VPN connectivity...");
    // A failed test only gives a warning. The connection was already reported as made, so the exit
    // code stays 0.
    const Outcome ping = manager->test_connectivity();
    if (ping.ok) {
        print_success(ping.detail);
    } else {
        print_warn(ping.detail);
    }
    return 0;
}

int OpenVPNCLI::handle_disconnect(const OpenVPNArgs&) {
    print_header("Disconnect OpenVPN");
    const auto manager = make_manager(std::nullopt, std::nullopt, false);
    if (!manager) return 1;
    // Having nothing to disconnect counts as success, so repeating the command gives 0 and does
    // not call the manager's disconnect.
    if (!manager->get_status().connected) {
        print_info("VPN is not currently connected");
        return 0;
    }
    print_info("Disconnecting VPN...");
    const Outcome result = manager->disconnect();
    if (!result.ok) {
        print_error(result.detail);
        return 1;
    }
    print_success(result.detail);
    return 0;
}

// The exit code carries the state, so a script can test it: 0 when connected, 1 when not. A
// missing OpenVPN gives 1 as well.
int OpenVPNCLI::handle_status(const OpenVPNArgs&) {
    print_header("OpenVPN Status");
    const auto manager = make_manager(std::nullopt, std::nullopt, false);
    if (!manager) return 1;
    const VPNStatus status = manager->get_status();
    // Built before the branch because both outcomes print it: the proxy can be up while the VPN is
    // down.
    const std::string socks =
        std::string("  SOCKS5 Proxy: ") + (status.socks5_available ? "Available" : "Not available");
    if (status.connected) {
        print_success("VPN is CONNECTED");
        print_line();
        print_line("  Local IP:     " + status.local_ip.value_or("Unknown"));
        print_line("  Gateway:      " + status.gateway);
        print_line("  Interface:    " + status.interface);
        print_line(socks);
        return 0;
    }
    print_warn("VPN is NOT CONNECTED");
    print_line();
    print_line(socks);
    print_line();
    print_info("To connect:");
    print_line("  1. Start tunnel: orvel connect <lab-url>");
    print_line("  2. Download config: orvel openvpn download");
    print_line("  3. Connect VPN: orvel openvpn connect");
    return 1;
}

// Runs all the checks through the manager first and prints afterwards, so the report shows later
// checks even when an early one failed. Returns 0 only when the report says that all passed.
int OpenVPNCLI::handle_test(const OpenVPNArgs&) {
    print_header("OpenVPN VPN Connection Test");
    const auto manager = make_manager(std::nullopt, std::nullopt, false);
    if (!manager) return 1;
    print_info("Running connectivity tests...\n");
    const VPNTestReport report = manager->run_full_test();
    // The entries point into the report, which has to outlive this table. Their order gives the
    // printed numbers, and the "/4" below is fixed text that has to follow the number of rows.
    const std::pair<const char*, const VPNTestEntry*> entries[] = {{"SOCKS5 Proxy", &report.socks5_proxy},
                                                                   {"TUN Device", &report.tun_device},
                                                                   {"VPN Gateway", &report.vpn_gateway},
                                                                   {"Internet Access", &report.dns_resolution}};
    int i = 0;
    for (const auto& [name, entry] : entries) {
        // The counter starts at 0 and is raised before use, so the first row reads [1/4].
        print_line("[" + std::to_string(++i) + "/4] " + name);
        print_line(std::string("      ") + (entry->passed ? Colors::GREEN : Colors::RED) +
                   (entry->passed ? "\u2713" : "\u2717") + " " + entry->message + Colors::NC);
        print_line();
    }
    print_line(kRule);
    if (report.all_passed) {
        print_success("All VPN tests PASSED \u2713");
        print_line();
        print_info("VPN is working correctly!");
        return 0;
    }
    print_warn("Some VPN tests FAILED");
    print_line();
    // Only the first broken layer gets a hint, because the later ones depend on it. If the proxy
    // passes but the TUN device and the gateway fail, the advice is to start OpenVPN; the last
    // branch is reached only when both the proxy and the device passed.
    if (!report.socks5_proxy.passed) {
        print_info("Fix: Start the SOCKS5 tunnel first");
        print_info("     orvel connect <lab-url>");
    } else if (!report.tun_device.passed) {
        print_info("Fix: Start OpenVPN");
        print_info("     orvel openvpn connect");
    } else {
        print_info("Fix: Check VPN server status on workstation");
        print_info("     The OpenVPN server may not be running");
    }
    return 1;
}

// Makes no manager, so it works before OpenVPN is installed, which is when its install text is
// needed.
int OpenVPNCLI::handle_info(const OpenVPNArgs&) {
    print_header("OpenVPN Information");
    print_info("Why OpenVPN instead of WireGuard?");
    print_line();
    print_line("  WireGuard only supports UDP protocol, which cannot be reliably");
    print_line("  tunneled through TCP-based proxies like SOCKS5 and WebSocket.");
    print_line();
    print_line("  OpenVPN supports TCP protocol natively and has built-in SOCKS5");
    print_line("  proxy support via the 'socks-proxy' directive.");
    print_line();
    print_info("Protocol Comparison:");
    print_line();
    print_protocol_table();
    print_line();
    print_line(get_openvpn_install_instructions());
    return 0;
}

int OpenVPNCLI::handle_dns(const OpenVPNArgs& args) {
    // Whatever is not "install" is passed on as the script's action without a further check. The
    // parser below sets only start, stop and install; another caller has to keep to those.
    if (args.dns_action == "install") return dns_install();
    return dns_configure(args.dns_action);
}

// Picks the handler by the command's name. DNS is the last resort and not compared, so a new
// command needs its own line above it, or it would run as a DNS action.
int handle_openvpn_command(const OpenVPNArgs& args) {
    if (!args.openvpn_command) {
        print_error("No openvpn command specified");
        print_info("Available commands: download, connect, disconnect, status, test, info, dns");
        print_info("Example: orvel openvpn download");
        return 1;
    }
    const std::string& command = *args.openvpn_command;
    if (command == "download") return OpenVPNCLI::handle_download(args);
    if (command == "connect") return OpenVPNCLI::handle_connect(args);
    if (command == "disconnect") return OpenVPNCLI::handle_disconnect(args);
    if (command == "status") return OpenVPNCLI::handle_status(args);
    if (command == "test") return OpenVPNCLI::handle_test(args);
    if (command == "info") return OpenVPNCLI::handle_info(args);
    return OpenVPNCLI::handle_dns(args);
}

// Builds the command group around one shared OpenVPNArgs: parsing fills its fields, then the
// chosen handler stores the command's name and passes the whole to handle_openvpn_command. Options
// left out stay unset here, and the handlers put in the defaults.
void setup_openvpn_parser(Parser& parser) {
    auto args = std::make_shared<OpenVPNArgs>();
    // Makes one handler for each command name. The handler keeps only the pointer, so the name
    // must live as long as the parser, as the string literals passed below do.
    const auto run = [args](const char* command) {
        return [args, command](const CLI::App&) {
            args->openvpn_command = command;
            return handle_openvpn_command(*args);
        };
    };
    // This handler sets no command name, so a bare `orvel openvpn` ends in the list of available
    // commands and exit code 1.
    CLI::App& group = parser.add_group("openvpn", "OpenVPN VPN management (replaces wireguard)",
                                       [args](const CLI::App&) { return handle_openvpn_command(*args); });
    group.alias("vpn");

    CLI::App& download =
        parser.add_command(group, "download", "Download OpenVPN configuration from workstation", run("download"));
    download.add_option("--hostname", args->hostname,
                        std::string("Workstation hostname (default: ") + OpenVPNCLI::DEFAULT_HOSTNAME + ")");
    download.add_option("-u,--username", args->username, "SSH username (default: trainee)");
    parser.mark_secret(*download.add_option("-p,--password", args->password,
                                            "SSH password (default: the configured default lab password)"));
    download.add_option("-o,--output", args->output, "Output directory (default: platform-specific)");
    download.add_option("--sku", args->sku, "Course SKU (uses that connection's SOCKS5 port in the .ovpn config)");

    CLI::App& connect = parser.add_command(
        group, "connect", "Connect to OpenVPN (Linux/macOS only; Windows: use OpenVPN GUI)", run("connect"));
    connect.add_option("-c,--config", args->config, "Configuration file (default: platform-specific)");
    connect.add_option("--sku", args->sku, "Course SKU (uses that connection's SOCKS5 port)");

    parser.add_command(group, "disconnect", "Disconnect from OpenVPN (Linux/macOS only)", run("disconnect"));
    parser.add_command(group, "status", "Show OpenVPN connection status", run("status"));
    parser.add_command(group, "test", "Test OpenVPN VPN connectivity", run("test"));
    parser.add_command(group, "info", "Show OpenVPN information and installation guide", run("info"));
    // The actions are sub-commands of their own, so each has its own -h; one of them is required.
    CLI::App& dns = parser.add_command(group, "dns", "Configure VPN DNS (start/stop/install)", run("dns"));
    dns.require_subcommand(1);
    // A word that names no action is caught before the missing action is reported, so the error
    // says which word was not understood. It is caught by a nameless part of `dns`, which neither
    // its usage line nor its help shows.
    CLI::App* unknown = dns.add_subcommand();
    // An empty group name is how CLI11 keeps a subcommand out of the help.
    unknown->group("");
    // The vector takes several words, and the error carries them all, so `dns strat` is reported
    // with "strat". ExtrasError is one of CLI11's parse errors, so it is handled like the ones the
    // library raises itself.
    unknown->add_option_function<std::vector<std::string>>(
        "unknown_action", [](const std::vector<std::string>& words) { throw CLI::ExtrasError("dns", words); });
    const std::pair<const char*, const char*> actions[] = {
        {"start", "start = configure DNS for lab"},
        {"stop", "stop = restore DNS"},
        {"install", "install = copy scripts to /usr/local/bin"},
    };
    for (const auto& [action, help] : actions) {
        // The action is copied into a string of the handler's own, since the loop variable is gone
        // when the handler runs. Both fields are set: the first leads the dispatcher to
        // handle_dns, the second tells that function what to do.
        parser.add_command(dns, action, help, [args, action = std::string(action)](const CLI::App&) {
            args->openvpn_command = "dns";
            args->dns_action = action;
            return handle_openvpn_command(*args);
        });
    }
    // Has to stay last, because it reaches only the commands added so far; one added later would
    // miss this heading. The empty filter makes CLI11 return all subcommands and not just those
    // parsed.
    for (CLI::App* command : group.get_subcommands({})) command->group("OpenVPN operations");
}

}  // namespace orvel::cli
