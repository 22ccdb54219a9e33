/*
 * Registers check-update, whose handler runs the version check with the parsed timeout and returns
 * its result as the exit code.
 */
#include <memory>

#include "cli/parser.h"
#include "cli/version_check_command.h"

namespace orvel::cli {

void add_check_update_command(Parser& parser) {
    // Shared, because the option writes it while parsing and the handler reads it after this
    // function has returned.
    auto timeout = std::make_shared<int>(DEFAULT_TIMEOUT_SECONDS);
    CLI::App& cmd = parser.add_command(
        "check-update", "Check whether a newer ORVEL client version is available",
        [timeout](const CLI::App&) { return cmd_check_update(*timeout); }, Guard::off);
    cmd.add_option("--timeout", *timeout, "Network timeout in seconds for the version check (default: 10)");
}

}  // namespace orvel::cli
