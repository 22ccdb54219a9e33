/*
 * Connects a classroom in up to four steps that share one ConnectionManager: choose the SKU and
 * name, run the checks that need no URL, ask for the URL when it is missing, then connect. Each
 * SOCKS5Manager step reports through a ConnectResult, and the first one that is not ok ends the
 * command.
 */
#include "cli/commands/connect.h"

#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "cli/parser.h"
#include "core/app/console.h"
#include "core/app/constants.h"
#include "core/registry/connection_manager.h"
#include "core/text/strings.h"
#include "core/tunnel/socks5_manager.h"

namespace orvel::cli {

namespace {

std::string ask_for_url(const std::string& sku) {
    print_header("Connect to Classroom: " + sku);
    print_line("Please enter your classroom URL.");
    print_line("Example: wss://server.example.org:8888/socks5");
    print_line(std::string("For VYP: https://lab-<uuid>") + LAB_PLATFORM_HOST_SUFFIX + "/lab?token=...");
    print_line();
    std::fputs("Server URL: ", stdout);
    // The prompt has no newline, so without the flush it could stay in the buffer while the read
    // waits.
    std::fflush(stdout);
    std::string line;
    // Only a failed read throws; a blank line comes back as an empty string and goes on to
    // connect.
    if (!std::getline(std::cin, line)) throw std::runtime_error("end of input while reading the server URL");
    print_line();
    return text::trim(line);
}

int exit_code(const ConnectResult& result) {
    // A stored exception wins over the exit code, which is then never read.
    if (result.error) std::rethrow_exception(result.error);
    return result.exit_code();
}

}  // namespace

int connect_classroom(const std::optional<std::string>& url, int port, const std::optional<std::string>& sku,
                      const std::optional<std::string>& name) {
    ConnectionManager registry;
    const ConnectResult chosen = SOCKS5Manager::choose_classroom(registry, url, sku, name);
    if (!chosen.ok()) return exit_code(chosen);
    std::optional<std::string> given = url;
    // An empty argument counts as missing, so `orvel connect ""` prompts too.
    if (!given || given->empty()) {
        const ConnectResult refused = SOCKS5Manager::check_classroom(registry, chosen.sku);
        if (!refused.ok()) return exit_code(refused);
        given = ask_for_url(chosen.sku);
    }
    return exit_code(SOCKS5Manager::connect(registry, given, port, chosen.sku, chosen.name));
}

void add_connect_command(Parser& parser) {
    struct Values {
        std::optional<std::string> url;
        int port = SOCKS5_PORT;
        std::optional<std::string> sku;
        std::optional<std::string> name;
    };
    // The options are bound to these fields, and the handler reads them after this function has
    // returned, so it holds a share of them.
    auto values = std::make_shared<Values>();
    CLI::App& cmd = parser.add_command("connect", "Connect to SOCKS5 proxy server", [values](const CLI::App&) {
        return connect_classroom(values->url, values->port, values->sku, values->name);
    });
    cmd.add_option("url", values->url, "Server URL (prompted if not provided)");
    cmd.add_option("--port", values->port, "Local SOCKS5 port (default: 1080)");
    cmd.add_option("--sku", values->sku, "Course SKU identifier (e.g., QX150) for multi-classroom support");
    cmd.add_option("--name", values->name, "Friendly name for the connection (optional)");
}

}  // namespace orvel::cli
