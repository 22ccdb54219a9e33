/*
 * Registers the list command, whose handler returns the result of SOCKS5Manager::list_connections
 * as the exit code.
 */
#include "cli/parser.h"
#include "core/tunnel/socks5_manager.h"

namespace orvel::cli {

void add_list_command(Parser& parser) {
    parser.add_command("list", "List all classroom connections",
                       [](const CLI::App&) { return SOCKS5Manager::list_connections(); });
}

}  // namespace orvel::cli
