/*
 * Opens an OpenSSH session through a SOCKS5 proxy by one of two routes. connect refuses a target
 * that ssh would read as an option, then looks for a registry record whose SKU ends the host name.
 * A match continues in _connect_multi_classroom on that record's port; other targets use
 * SOCKS5_PORT and leave the user's SSH configuration unread. Both routes check the proxy before
 * they locate ssh, build the argument list with a function that touches nothing outside it, and
 * pass the list to run_ssh. A refusal prints its reason and returns 1.
 */
#include "core/sessions/ssh_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "core/app/console.h"
#include "core/process/which.h"
#include "core/sessions/foreground_session.h"
#include "core/sessions/socks_proxy_helper.h"
#include "core/text/strings.h"
#include "core/tunnel/tunnel_probe.h"

namespace orvel {
namespace {

void append(std::vector<std::string>& args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
}

// One list feeds both calls, so the command shown is the command run.
int run_ssh(const std::vector<std::string>& args) {
    print_session_command(args);
    return run_session(args, "SSH session interrupted by user", "Failed to execute SSH");
}

std::optional<std::string> target_error(const std::string& target) {
    // Splits at the last @, so a user name may contain one itself.
    const auto at = target.rfind('@');
    // The whole target covers the user name, or the host when there is no @. The host after an @
    // needs its own test: "-x@servera" fails here, "student@-x" fails below.
    if (auto e = option_like_name_error("SSH target", target)) return e;
    if (at != std::string::npos) {
        if (auto e = option_like_name_error("SSH host", target.substr(at + 1))) return e;
    }
    return std::nullopt;
}

}  // namespace

// An empty value passes; front() must not be called on an empty string, so emptiness is tested
// first.
std::optional<std::string> option_like_name_error(const std::string& what, const std::string& value) {
    // ssh and sshuttle would read such a value as one of their own options.
    if (!value.empty() && value.front() == '-') {
        return fmt::format("Invalid {}: '{}' (must not begin with \"-\")", what, value);
    }
    return std::nullopt;
}

std::optional<ConnectionRecord> SSHManager::match_target(const std::vector<ConnectionRecord>& records,
                                                         const std::string& target) {
    const auto at = target.rfind('@');
    // The user part is dropped and case is levelled: "student@ServerA-XY1" is compared as
    // "servera-xy1".
    const std::string host = text::to_lower(at == std::string::npos ? target : target.substr(at + 1));
    for (const auto& record : records) {
        const std::string sku = text::to_lower(record.sku);
        // The separator belongs to the suffix: SKU "xy1" matches "servera-xy1" and "servera.xy1",
        // but neither "serveraxy1" nor a bare "xy1". The first record that matches is returned, so
        // with SKUs "b" and "a-b" the host "servera-b" finds "b", while "x-a-b" fits both and file
        // order decides.
        if (host == "workstation-" + sku || text::ends_with(host, "-" + sku) || text::ends_with(host, "." + sku))
            return record;
    }
    return std::nullopt;
}

std::optional<ConnectionRecord> SSHManager::_resolve_multi_classroom_target(const std::string& target) {
    const auto records = ConnectionManager().list_connections();
    if (records.empty()) return std::nullopt;
    return match_target(records, target);
}

std::vector<std::string> SSHManager::outside_host_args(Platform platform, const std::string& ssh,
                                                       const std::string& proxy_command, int port,
                                                       const std::vector<std::string>& extra_args,
                                                       const std::string& target) {
    // Given to -F, the null device keeps ssh from reading the user's and the system's
    // configuration; as the known hosts file, it means no host key is remembered between runs.
    const std::string null = null_device(platform);
    std::vector<std::string> args{ssh,
                                  "-F",
                                  null,
                                  "-o",
                                  "ProxyCommand=" + proxy_command,
                                  "-o",
                                  "ServerAliveInterval=60",
                                  "-o",
                                  "ServerAliveCountMax=3",
                                  "-o",
                                  "StrictHostKeyChecking=no",
                                  "-o",
                                  "UserKnownHostsFile=" + null,
                                  "-o",
                                  "LogLevel=ERROR",
                                  "-p",
                                  std::to_string(port)};
    // ssh keeps the first value it gets for an option, so the -o settings above win over the same
    // ones in extra_args. The extras stand before the target, where the first word that is not an
    // option would be taken for the host.
    append(args, extra_args);
    args.push_back(target);
    return args;
}

std::vector<std::string> SSHManager::classroom_args(Platform platform, const std::string& ssh,
                                                    const std::string& proxy_command, int port,
                                                    const std::vector<std::string>& extra_args,
                                                    const std::string& target) {
    std::vector<std::string> args{ssh};
    // Only this branch reads proxy_command; on other platforms it may be empty, as
    // _connect_multi_classroom leaves it.
    if (platform == Platform::Windows) {
        append(args,
               {"-o", "ProxyCommand=" + proxy_command, "-o", "ServerAliveInterval=60", "-o", "ServerAliveCountMax=3",
                "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=NUL", "-o", "LogLevel=ERROR"});
    } else {
        append(args, {"-o", "ServerAliveInterval=60", "-o", "ServerAliveCountMax=3"});
    }
    append(args, {"-p", std::to_string(port)});
    append(args, extra_args);
    args.push_back(target);
    return args;
}

// Full paths come first and bare names last, so a copy in a known folder is preferred to one on
// the search path. Without a system root, C:\Windows stands in.
std::vector<std::string> SSHManager::windows_ssh_candidates(const std::optional<std::string>& system_root) {
    const std::string root = system_root.value_or("C:\\Windows");
    return {root + "\\System32\\OpenSSH\\ssh.exe", "C:\\Program Files\\Git\\usr\\bin\\ssh.exe",
            "C:\\Program Files (x86)\\Git\\usr\\bin\\ssh.exe", "ssh.exe", "ssh"};
}

std::optional<std::string> SSHManager::_find_ssh_binary() {
    if (current_platform() != Platform::Windows) {
        return check_command_exists("ssh") ? std::optional<std::string>("ssh") : std::nullopt;
    }
    const char* root = std::getenv("SystemRoot");
    for (const auto& candidate : windows_ssh_candidates(root ? std::optional<std::string>(root) : std::nullopt)) {
        // With an error code, a path that cannot be examined counts as absent instead of throwing
        // and ending the search.
        std::error_code ec;
        if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
        // Only names without a slash are looked up on the search path; a full path has been
        // settled by the file test.
        const bool bare = candidate.find_first_of("\\/") == std::string::npos;
        if (bare && check_command_exists(candidate)) return candidate;
    }
    return std::nullopt;
}

std::optional<std::string> SSHManager::_detect_proxy_command(int socks_port) {
    // Only the presence of a helper matters here; the command text comes from ConnectionManager.
    // None makes both callers return 1, with the install advice already printed.
    if (find_socks_proxy_helper()) return ConnectionManager::_get_proxy_command(socks_port);
    print_error("SOCKS proxy helper not found");
    print_line();
    print_line(socks_proxy_helper_install_guidance());
    return std::nullopt;
}

namespace {

std::optional<std::string> require_ssh_binary() {
    auto ssh = SSHManager::_find_ssh_binary();
    if (!ssh) {
        print_error("ssh command not found");
        if (current_platform() == Platform::Windows) {
            print_info("Ensure OpenSSH is installed:");
            print_info("  Settings > Apps > Optional Features > OpenSSH Client");
        }
    }
    return ssh;
}

}  // namespace

int SSHManager::connect(const std::string& target, int port, const std::vector<std::string>& extra_args) {
    print_header("SSH via SOCKS5 Proxy");
    // Stands ahead of the registry lookup so that it covers both routes.
    if (auto error = target_error(target)) {
        print_error(*error);
        return 1;
    }
    if (auto record = _resolve_multi_classroom_target(target)) {
        return _connect_multi_classroom(target, *record, port, extra_args);
    }

    if (!check_socks5_proxy_running(SOCKS5_PORT)) return 1;
    print_line();

    const auto proxy_command = _detect_proxy_command(SOCKS5_PORT);
    if (!proxy_command) return 1;
    const auto ssh = require_ssh_binary();
    if (!ssh) return 1;

    const auto args = outside_host_args(current_platform(), *ssh, *proxy_command, port, extra_args, target);
    print_info(fmt::format("Connecting to: {} (port {})", target, port));
    print_line();
    return run_ssh(args);
}

int SSHManager::_connect_multi_classroom(const std::string& target, const ConnectionRecord& record, int port,
                                         const std::vector<std::string>& extra_args) {
    const int socks_port = record.socks5_port;
    // Classrooms can use different ports, so the record's own port is tested, and the messages
    // name its SKU to tell the user which tunnel to restart.
    if (!check_port_listening(socks_port, SOCKS5_HOST)) {
        print_error(fmt::format("SOCKS5 proxy for {} not running on {}:{}", record.sku, SOCKS5_HOST, socks_port));
        print_line();
        print_info(fmt::format("Reconnect with: orvel connect --sku {} <url>", record.sku));
        return 1;
    }
    print_success(fmt::format("✓ SOCKS5 proxy for {} is running (port {})", record.sku, socks_port));
    print_line();

    const auto ssh = require_ssh_binary();
    if (!ssh) return 1;
    std::string proxy_command;
    // The helper search is limited to the platform where classroom_args puts the proxy on the
    // command line. Elsewhere the string stays empty, and a missing helper does not stop the
    // session at this point.
    if (current_platform() == Platform::Windows) {
        const auto detected = _detect_proxy_command(socks_port);
        if (!detected) return 1;
        proxy_command = *detected;
    }

    const auto args = classroom_args(current_platform(), *ssh, proxy_command, port, extra_args, target);
    print_info(fmt::format("Connecting to: {} via classroom {} (SOCKS5 port {})", target, record.sku, socks_port));
    print_line();
    return run_ssh(args);
}

}  // namespace orvel
