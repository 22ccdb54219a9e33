/*
 * Runs sshuttle as a VPN whose SSH connection goes through a local SOCKS5 port. connect works
 * through its conditions in turn (listening port, sshuttle, platform, option-like values, netcat)
 * and returns 1 at the first that fails, having printed why. Then subnets, ssh_command and
 * arguments compose the command from plain values, and one route list is both shown and passed on.
 * run_session supplies the exit code once sshuttle ends.
 */
#include "core/sessions/sshuttle_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "core/app/console.h"
#include "core/app/platform.h"
#include "core/process/which.h"
#include "core/sessions/foreground_session.h"
#include "core/sessions/socks_proxy_helper.h"
#include "core/sessions/ssh_manager.h"
#include "core/text/strings.h"

namespace orvel {
namespace {

bool require_listening(int port) {
    if (!check_socks5_proxy_running(port)) return false;
    print_line();
    return true;
}

// Knows two servers by their addresses; another address yields none, and connect then prints no
// name under it.
std::optional<std::string> dns_host_name(const std::string& server) {
    if (server == SSHUTTLE_DNS_UTILITY) return fmt::format("utility.{}", VPN_DOMAIN);
    if (server == SSHUTTLE_DNS_BASTION) return fmt::format("bastion.{}", VPN_DOMAIN);
    return std::nullopt;
}

}  // namespace

bool SSHuttleManager::is_ipv4(const std::string& text) {
    int parts = 0;
    std::size_t start = 0;
    for (;;) {
        const auto dot = text.find('.', start);
        const std::string part = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        // One test covers empty text and leading, doubled or trailing dots: after "1.2.3.4." start
        // equals the length, for which substr gives an empty part.
        if (part.empty()) return false;
        int value = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return false;
            // The cap also keeps a long run of digits from overflowing int: "9999" goes 9, 99,
            // 256, 256, and the largest product before capping is 2569.
            value = std::min(value * 10 + (c - '0'), 256);  // capped: only "above 255" matters
        }
        if (value > 255) return false;
        ++parts;
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return parts == 4;
}

std::optional<std::string> SSHuttleManager::proxy_command(int port) {
    if (auto proxy = netcat_proxy_command(current_platform(), port)) return proxy;
    print_error("netcat (nc) not found");
    print_line();
    print_info("Install netcat:");
    print_line("  • Tovanel/VOSK: sudo dnf install nmap-ncat");
    print_line("  • Ubuntu/Debian: sudo apt install netcat-openbsd");
    print_line("  • macOS: nc is pre-installed");
    return std::nullopt;
}

// The ProxyCommand contains blanks, so the single quotes hold it together when the -e text is
// split into words. It must not contain a single quote itself; the forms from
// netcat_proxy_command_for have none.
std::string SSHuttleManager::ssh_command(const std::string& proxy_command) {
    return fmt::format(
        "ssh -o 'ProxyCommand={}' -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR",
        proxy_command);
}

// The primary subnet is included even when the caller adds its own. Extras keep their order, and
// duplicates are not removed.
std::vector<std::string> SSHuttleManager::subnets(bool include_zqp, const std::vector<std::string>& extra_subnets) {
    std::vector<std::string> out{SSHUTTLE_SUBNET_PRIMARY};
    if (include_zqp) out.emplace_back(SSHUTTLE_SUBNET_ZQP);
    out.insert(out.end(), extra_subnets.begin(), extra_subnets.end());
    return out;
}

std::vector<std::string> SSHuttleManager::arguments(const std::string& proxy_command, const std::string& target,
                                                    const std::vector<std::string>& subnets,
                                                    const std::string& dns_server) {
    std::vector<std::string> args{"sshuttle", "-e", ssh_command(proxy_command), "-r", target};
    args.insert(args.end(), subnets.begin(), subnets.end());
    args.emplace_back("--dns");
    // Joined to its option with "=", the server stays a value even if it begins with "-", unlike
    // the target and the subnets, which are separate arguments.
    args.push_back("--ns-hosts=" + dns_server);
    return args;
}

int SSHuttleManager::connect(const std::string& host, const std::string& user, bool include_zqp,
                             const std::string& dns_server, const std::vector<std::string>& extra_subnets,
                             std::optional<int> socks_port) {
    // Only a missing value selects the default; a port that is given is used as it stands.
    const int port = socks_port.value_or(SOCKS5_PORT);
    print_header("SSHuttle VPN via SOCKS5 Proxy");
    if (!require_listening(port)) return 1;

    if (!check_command_exists("sshuttle")) {
        print_error("sshuttle not found");
        print_line();
        print_info("Install sshuttle:");
        print_line("  • Tovanel/VOSK: sudo dnf install sshuttle");
        print_line("  • Ubuntu/Debian: sudo apt install sshuttle");
        print_line("  • macOS: brew install sshuttle");
        print_line("  • Any platform with Python: pip install sshuttle");
        return 1;
    }
    // Ends the Windows case before ssh_command is used, whose text names /dev/null.
    if (current_platform() == Platform::Windows) {
        print_error("SSHuttle is not supported on Windows");
        print_line();
        print_info("Consider using WSL (Windows Subsystem for Linux) instead");
        return 1;
    }
    // Each of these lands on sshuttle's command line, where a leading "-" would make it an option.
    for (const auto& [what, value] : {std::pair<const char*, std::string>{"SSH user", user}, {"SSH host", host}}) {
        if (auto error = option_like_name_error(what, value)) {
            print_error(*error);
            return 1;
        }
    }
    // Tests the caller's subnets one by one, because each becomes an argument of its own; the
    // built-in ones are constants and are added later.
    for (const auto& subnet : extra_subnets) {
        if (auto error = option_like_name_error("subnet", subnet)) {
            print_error(*error);
            return 1;
        }
    }

    // Left until the quicker refusals are past, since the search may have to run nc with --version
    // and wait up to two seconds for it.
    const auto proxy = proxy_command(port);
    if (!proxy) return 1;
    const std::string target = user + "@" + host;
    const auto routes = subnets(include_zqp, extra_subnets);
    const auto args = arguments(*proxy, target, routes, dns_server);

    print_section("Configuration");
    print_line(fmt::format("  {}Target:{} {}", Colors::CYAN, Colors::NC, target));
    print_line(fmt::format("  {}Subnets:{}", Colors::CYAN, Colors::NC));
    for (const auto& subnet : routes) print_line("    • " + subnet);
    print_line(fmt::format("  {}DNS Server:{} {}", Colors::CYAN, Colors::NC, dns_server));
    if (auto name = dns_host_name(dns_server)) print_line(fmt::format("    ({})", *name));
    print_line();
    print_session_command(args);
    print_info("SSHuttle VPN starting... (Press Ctrl+C to stop)");
    print_line();
    return run_session(args, "SSHuttle stopped by user", "Failed to execute sshuttle");
}

}  // namespace orvel
