/*
 * Registers `status`, whose action passes SOCKS5Manager::status the SKU from --sku, or an empty
 * optional when the option is absent; the shared pointer keeps that value alive until then.
 */
#include <memory>
#include <optional>
#include <string>

#include "cli/parser.h"
#include "core/tunnel/socks5_manager.h"

namespace orvel::cli {

void add_status_command(Parser& parser) {
    auto sku = std::make_shared<std::optional<std::string>>();
    CLI::App& cmd = parser.add_command("status", "Show SOCKS5 proxy status",
                                       [sku](const CLI::App&) { return SOCKS5Manager::status(*sku); });
    cmd.add_option("--sku", *sku, "Show status for specific SKU only");
}

}  // namespace orvel::cli
