/*
 * Registers the `socks5` group and forwards its connect, disconnect and status subcommands to
 * connect_classroom, disconnect_classrooms and SOCKS5Manager::status. Only connect takes values,
 * which parsing writes into a shared struct before the action reads them.
 */
#include <memory>
#include <optional>
#include <string>

#include "cli/commands/connect.h"
#include "cli/commands/disconnect.h"
#include "cli/parser.h"
#include "core/app/constants.h"
#include "core/tunnel/socks5_manager.h"

namespace orvel::cli {

// The older single-classroom form: no SKU and no name, so a connect gets the automatic SKU.
void add_socks5_group(Parser& parser) {
    CLI::App& group = parser.add_group("socks5", "Manage SOCKS5 proxy connection (legacy format)");

    struct ConnectValues {
        // Stays empty when no URL is on the command line, which a plain string could not tell from
        // a URL given as "".
        std::optional<std::string> url;
        int port = SOCKS5_PORT;
    };
    // Shared with the action because the values must outlive this function.
    auto values = std::make_shared<ConnectValues>();
    CLI::App& connect = parser.add_command(
        group, "connect", "Connect to SOCKS5 proxy server",
        [values](const CLI::App&) { return connect_classroom(values->url, values->port, std::nullopt, std::nullopt); });
    connect.add_option("url", values->url, "Server URL (prompted if not provided)");
    connect.add_option("--port", values->port, "Local SOCKS5 port (default: 1080)");

    parser.add_command(group, "disconnect", "Disconnect from SOCKS5 proxy",
                       [](const CLI::App&) { return disconnect_classrooms(std::nullopt); });
    parser.add_command(group, "status", "Show SOCKS5 proxy status",
                       [](const CLI::App&) { return SOCKS5Manager::status(); });
}

}  // namespace orvel::cli
