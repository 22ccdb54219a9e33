/*
 * Gives the proxied sessions one sequence: check that the SOCKS5 port listens, print the command
 * line, then run the program in the foreground and turn its end into an exit code. The functions
 * share no state, so callers keep the order themselves and stop when the check returns false.
 */
#include "core/sessions/foreground_session.h"

#include <fmt/format.h>

#include <cstring>

#include "core/app/console.h"
#include "core/process/run.h"
#include "core/text/shell_quote.h"
#include "core/tunnel/tunnel_probe.h"

namespace orvel {

void print_socks5_proxy_missing(int port) {
    print_error(fmt::format("SOCKS5 proxy not running on {}:{}", SOCKS5_HOST, port));
    print_line();
    print_info("Start it with: orvel connect");
}

bool check_socks5_proxy_running(int port) {
    if (!check_port_listening(port, SOCKS5_HOST)) {
        print_socks5_proxy_missing(port);
        return false;
    }
    print_success("✓ SOCKS5 proxy is running");
    return true;
}

void print_session_command(const std::vector<std::string>& args) {
    print_line(fmt::format("{}Command:{} {}", Colors::CYAN, Colors::NC, shell_join(args)));
    print_line();
    print_line(std::string(60, '='));
    print_line();
}

int run_session(const std::vector<std::string>& args, const std::string& interrupted_text,
                const std::string& start_error_prefix) {
    const auto result = process::run_foreground(args);
    // Tested before the start and exit fields, so a program that catches Ctrl-C and exits with 0
    // still yields 130, which is 128 plus SIGINT's 2.
    if (result.interrupted) {
        print_line();
        print_info(interrupted_text);
        return 130;
    }
    if (!result.started) {
        print_error(fmt::format("{}: {}", start_error_prefix, std::strerror(result.error)));
        return 1;
    }
    return result.exit_code;
}

}  // namespace orvel
