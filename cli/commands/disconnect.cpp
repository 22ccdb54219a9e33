/*
 * Passes an optional SKU to SOCKS5Manager::disconnect and turns the result into an exit code, or
 * rethrows the exception the result carries. The command's handler goes through
 * disconnect_classrooms, so its errors follow that same path.
 */
#include "cli/commands/disconnect.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "cli/parser.h"
#include "core/tunnel/socks5_manager.h"

namespace orvel::cli {

int disconnect_classrooms(const std::optional<std::string>& sku) {
    const DisconnectResult result = SOCKS5Manager::disconnect(sku);
    if (result.error) std::rethrow_exception(result.error);
    return result.exit_code();
}

void add_disconnect_command(Parser& parser) {
    // Stays empty when --sku is absent, and the empty optional is what asks for every classroom.
    // The handler holds a share of it because it runs after this function has returned.
    auto sku = std::make_shared<std::optional<std::string>>();
    CLI::App& cmd = parser.add_command("disconnect", "Disconnect and remove SSH config entries (active and stale)",
                                       [sku](const CLI::App&) { return disconnect_classrooms(*sku); });
    cmd.add_option("--sku", *sku, "Course SKU to disconnect (disconnects all if not specified)");
    parser.describe(cmd,
                    "Stop the wstunnel tunnel of one classroom (--sku), or of every tracked classroom, and\n"
                    "remove its entries from ~/.orvel/config so that the SKU can be connected again.\n"
                    "This also clears INACTIVE or stale entries left behind after the computer slept.",
                    R"(Examples:
  orvel disconnect --sku QX150     Disconnect one classroom
  orvel disconnect                 Disconnect all tracked SKUs

After sleep (the classroom shows INACTIVE):
  orvel list
  orvel disconnect --sku QX150
  orvel connect --sku QX150 "https://lab-.../lab?token=...")");
}

}  // namespace orvel::cli
