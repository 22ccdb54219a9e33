/*
 * Registers the refresh command, which takes no options and returns the result of regenerating the
 * SSH configs as its exit code.
 */
#include "cli/parser.h"
#include "core/tunnel/socks5_manager.h"

namespace orvel::cli {

void add_refresh_command(Parser& parser) {
    parser.add_command("refresh",
                       "Regenerate SSH config files from current settings (use after editing "
                       "~/.orvel/settings.conf)",
                       [](const CLI::App&) { return SOCKS5Manager::refresh_ssh_configs(); });
}

}  // namespace orvel::cli
