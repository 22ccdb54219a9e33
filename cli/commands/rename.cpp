#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "cli/parser.h"
#include "core/app/console.h"
#include "core/registry/connection_manager.h"
#include "core/tunnel/socks5_manager.h"

namespace orvel::cli {

namespace {

struct RenameValues {
    std::string sku;
    std::optional<std::string> new_sku;
    std::optional<std::string> name;
};

int rename(const RenameValues& values) {
    ConnectionManager manager;
    if (!manager.get_connection(values.sku)) {
        print_error("No connection found with SKU: " + values.sku);
        print_info("Use 'orvel list' to see available connections");
        return 1;
    }
    const bool new_sku = values.new_sku && !values.new_sku->empty();
    const bool new_name = values.name && !values.name->empty();
    if (!new_sku && !new_name) {
        print_error("Specify --new-sku and/or --name");
        print_info("  orvel rename conn-1 --new-sku qx150");
        print_info("  orvel rename conn-1 --name \"My QX150 Lab\"");
        print_info("  orvel rename conn-1 --new-sku qx150 --name \"QX150 Lab\"");
        return 1;
    }
    bool renamed = false;
    try {
        renamed = manager.rename_connection(values.sku, new_name ? values.name : std::nullopt,
                                            new_sku ? values.new_sku : std::nullopt);
    } catch (const std::invalid_argument& refusal) {
        print_error(refusal.what());
        return 1;
    }
    if (!renamed) {
        print_error("Failed to rename connection");
        return 1;
    }
    if (new_sku) {
        print_success("Renamed SKU '" + values.sku + "' -> '" + *values.new_sku + "'");
        print_info("  SSH: ssh workstation-" + *values.new_sku);
    }
    if (new_name) print_success("Name set to: " + *values.name);
    // A new SKU moved the entry to the end with fresh Host entries; every other entry is
    // rewritten too, and the active file follows the last live tunnel.
    SOCKS5Manager::refresh_ssh_configs();
    return 0;
}

}  // namespace

void add_rename_command(Parser& parser) {
    auto values = std::make_shared<RenameValues>();
    CLI::App& cmd = parser.add_command("rename", "Rename a connection (change SKU and/or name)",
                                       [values](const CLI::App&) { return rename(*values); });
    cmd.add_option("sku", values->sku, "Current SKU of the connection to rename (e.g., conn-1)")->required();
    cmd.add_option("--new-sku", values->new_sku, "New SKU (changes SSH hostname: workstation-NEWSKU)");
    cmd.add_option("--name", values->name, "New friendly name for the connection");
}

}  // namespace orvel::cli
