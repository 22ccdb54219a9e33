#include <memory>
#include <optional>
#include <string>

#include "cli/parser.h"
#include "core/app/constants.h"
#include "core/tunnel/socks5_manager.h"

namespace orvel::cli {

void add_connect_command(Parser& parser) {
    struct Values {
        std::optional<std::string> url;
        int port = SOCKS5_PORT;
        std::optional<std::string> sku;
        std::optional<std::string> name;
    };
    auto values = std::make_shared<Values>();
    CLI::App& cmd = parser.add_command("connect", "Connect to SOCKS5 proxy server", [values](const CLI::App&) {
        return SOCKS5Manager::connect(values->url, values->port, values->sku, values->name);
    });
    cmd.add_option("url", values->url, "Server URL (prompted if not provided)");
    cmd.add_option("--port", values->port, "Local SOCKS5 port (default: 1080)");
    cmd.add_option("--sku", values->sku, "Course SKU identifier (e.g., QX150) for multi-classroom support");
    cmd.add_option("--name", values->name, "Friendly name for the connection (optional)");
}

}  // namespace orvel::cli
