/*
 * Registers `sshuttle` and turns its options, or the answers to a series of prompts, into one call
 * of SSHuttleManager::connect. Parsing fills a shared SshuttleValues, which run_sshuttle reads
 * when the command runs; with -i it hands over to interactive_connect, which ignores the other
 * options. Otherwise it picks the DNS server and, when a SKU is given, looks up the port of that
 * classroom's connection.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/parser.h"
#include "cli/prompts.h"
#include "core/app/console.h"
#include "core/app/constants.h"
#include "core/registry/connection_manager.h"
#include "core/sessions/foreground_session.h"
#include "core/sessions/sshuttle_manager.h"
#include "core/text/strings.h"

namespace orvel::cli {
namespace {

struct SshuttleValues {
    std::string host = SSHUTTLE_DEFAULT_HOST;
    std::string user = SSHUTTLE_DEFAULT_USER;
    bool zqp = false;
    std::string dns = "utility";
    std::optional<std::string> dns_ip;
    std::optional<std::string> sku;
    bool interactive = false;
    std::vector<std::string> subnets;
};

/// `sshuttle -i`: asks for host, user, course kind and DNS server, then connects on port 1080.
int interactive_connect() {
    print_header("SSHuttle VPN Setup");
    // Tested before the questions, so that nobody answers them all without a proxy; the same port
    // goes to connect at the end.
    if (!check_socks5_proxy_running(SOCKS5_PORT)) return 1;
    print_line();

    print_section("Target Host");
    print_line(fmt::format("  Default: {}", SSHUTTLE_DEFAULT_HOST));
    std::string host = ask_line("  Enter hostname (or press Enter for default): ");
    if (host.empty()) host = SSHUTTLE_DEFAULT_HOST;
    print_line();

    print_section("SSH User");
    print_line(fmt::format("  Default: {}", SSHUTTLE_DEFAULT_USER));
    std::string user = ask_line("  Enter username (or press Enter for default): ");
    if (user.empty()) user = SSHUTTLE_DEFAULT_USER;
    print_line();

    print_section("Tessiro Course");
    print_line("  The Tessiro subnet (192.168.50.0/16) is needed for ZQP courses");
    // Lower-cased first, so Y and YES count as yes; an empty line or anything else means no.
    const std::string zqp_answer = text::to_lower(ask_line("  Is this an Tessiro course? [y/N]: "));
    const bool include_zqp = zqp_answer == "y" || zqp_answer == "yes";
    print_line();

    print_section("DNS Server");
    print_line("  1. utility  (172.25.250.220) - Default for most/new courses");
    print_line("  2. bastion  (172.25.250.254) - For older/existing courses");
    print_line("  3. custom   - Specify custom DNS server IP");
    const std::string choice = ask_line("  Select DNS server [1/2/3] (default: 1): ");
    // Only 2 and 3 can change this value: Enter, 1 and unknown choices keep the utility server.
    std::string dns = SSHUTTLE_DNS_UTILITY;
    if (choice == "2") {
        dns = SSHUTTLE_DNS_BASTION;
    } else if (choice == "3") {
        print_line();
        const std::string custom = ask_line("  Enter custom DNS server IP: ");
        // A missing or invalid address does not end the setup: dns still holds the utility server,
        // so the connection goes on with it.
        if (custom.empty()) {
            print_error("No IP address provided");
            print_info("Using default (utility) instead");
        } else if (SSHuttleManager::is_ipv4(custom)) {
            dns = custom;
        } else {
            print_error(fmt::format("Invalid IP address: {}", custom));
            print_info("Using default (utility) instead");
        }
    }
    print_line();

    return SSHuttleManager::connect(host, user, include_zqp, dns, {}, SOCKS5_PORT);
}

int run_sshuttle(const SshuttleValues& v) {
    if (v.interactive) return interactive_connect();

    const std::string dns_server = v.dns_ip             ? *v.dns_ip
                                   : v.dns == "bastion" ? SSHUTTLE_DNS_BASTION
                                                        : SSHUTTLE_DNS_UTILITY;
    // Stays empty without --sku; then connect gets no port and the choice is left to it.
    std::optional<int> port;
    if (v.sku) {
        const auto classroom = ConnectionManager().find_classroom_port(*v.sku);
        // An unknown SKU ends the command here instead of routing through some other connection's
        // port.
        if (!classroom) {
            print_error(fmt::format("No connection found for SKU: {}", *v.sku));
            print_info("List connections: orvel list");
            return 1;
        }
        print_info(fmt::format("Using connection {} on port {}", classroom->sku, classroom->port));
        port = classroom->port;
    }
    return SSHuttleManager::connect(v.host, v.user, v.zqp, dns_server, v.subnets, port);
}

}  // namespace

void add_sshuttle_command(Parser& parser) {
    auto v = std::make_shared<SshuttleValues>();
    CLI::App& cmd = parser.add_command("sshuttle", "SSHuttle VPN through SOCKS5 proxy",
                                       [v](const CLI::App&) { return run_sshuttle(*v); });
    cmd.add_option("--host", v->host, fmt::format("Target SSH host (default: {})", SSHUTTLE_DEFAULT_HOST));
    cmd.add_option("-u,--user", v->user, "SSH user (default: trainee)");
    cmd.add_flag("--zqp", v->zqp, "Include Tessiro subnet (192.168.50.0/16)");
    // Other names are rejected while parsing, so run_sshuttle can treat whatever is not bastion as
    // utility.
    cmd.add_option("--dns", v->dns, "DNS server: utility (172.25.250.220, default) or bastion (172.25.250.254)")
        ->check(CLI::IsMember({"utility", "bastion"}));
    cmd.add_option("--dns-ip", v->dns_ip, "Custom DNS server IP (overrides --dns)");
    cmd.add_option("--sku", v->sku, "Course SKU to route through (uses that connection's SOCKS5 port)");
    cmd.add_flag("-i,--interactive", v->interactive, "Interactive mode with prompts");
    // Each --subnet takes exactly one value, and TakeAll gathers the repeats: --subnet A --subnet
    // B gives a list of two.
    cmd.add_option("--subnet", v->subnets, "Additional subnet to route (can be specified multiple times)")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

}  // namespace orvel::cli
