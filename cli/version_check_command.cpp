/*
 * Asks check_for_update about the running version and turns its result into console lines and an
 * exit code. An error is handled first and ends the command; otherwise the user sees either the
 * upgrade advice or a confirmation.
 */
#include "cli/version_check_command.h"

#include "core/app/console.h"
#include "core/app/constants.h"

namespace orvel::cli {

int cmd_check_update(int timeout) {
    print_info("Checking for ORVEL client updates...");
    // The std::nullopt leaves the second argument unset; the timeout is handed on unchanged.
    const UpdateCheckResult result = check_for_update(ORVEL_VERSION, std::nullopt, timeout);
    if (result.error) {
        print_warn("Could not check for updates: " + *result.error);
        return 1;
    }
    if (result.update_available) {
        // value_or keeps the line printable should an available update come without a version.
        print_warn("Update available: ORVEL " + result.latest_version.value_or("") + " (you are running " +
                   result.current_version + ")");
        print_info("How to update depends on how ORVEL was installed:");
        print_line("  - Linux (VRAD):   sudo dnf upgrade orvel");
        print_line("  - macOS (brew):   brew update && brew upgrade orvel && brew upgrade --cask orvel-gui");
        print_line("  - Windows / standalone: download the matching file from the binary repository");
        print_info("Binary repository: " + UPGRADE_INFO_URL);
        print_info("GUI users: open Help \u2192 Check for Updates, then click How to Update for the full guide.");
        return 0;
    }
    print_success("You are running the latest published ORVEL client (" + result.current_version + ").");
    return 0;
}

}  // namespace orvel::cli
