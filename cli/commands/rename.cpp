/*
 * Registers rename, which takes one required SKU and two optional changes and returns the result
 * of SOCKS5Manager::rename as the exit code.
 */
#include <memory>
#include <optional>
#include <string>

#include "cli/parser.h"
#include "core/tunnel/socks5_manager.h"

namespace orvel::cli {

namespace {

struct RenameValues {
    std::string sku;
    // This and the name stay empty unless their option is given, so the manager can tell a value
    // left alone from a new one.
    std::optional<std::string> new_sku;
    std::optional<std::string> name;
};

}  // namespace

void add_rename_command(Parser& parser) {
    auto values = std::make_shared<RenameValues>();
    CLI::App& cmd = parser.add_command(
        "rename", "Rename a connection (change SKU and/or name)",
        [values](const CLI::App&) { return SOCKS5Manager::rename(values->sku, values->new_sku, values->name); });
    cmd.add_option("sku", values->sku, "Current SKU of the connection to rename (e.g., conn-1)")->required();
    cmd.add_option("--new-sku", values->new_sku, "New SKU (changes SSH hostname: workstation-NEWSKU)");
    cmd.add_option("--name", values->name, "New friendly name for the connection");
}

}  // namespace orvel::cli
