/*
 * Shows an argument list as a shell line and runs such a list, turning the outcome into an exit
 * code.
 */
#include "foreground_session.h"

#include <fmt/format.h>

#include <cstring>

#include "console.h"
#include "process/run.h"
#include "text/shell_quote.h"

namespace orvel {

void print_session_command(const std::vector<std::string>& args) {
    print_line(fmt::format("{}Command:{} {}", Colors::CYAN, Colors::NC, shell_join(args)));
    print_line();
    print_line(std::string(60, '='));
    print_line();
}

int run_session(const std::vector<std::string>& args, const std::string& interrupted_text,
                const std::string& start_error_prefix) {
    const auto result = process::run_foreground(args);
    // Tested first, so an interrupt wins over the program's own exit code; 130 is 128 plus
    // SIGINT's 2.
    if (result.interrupted) {
        print_line();
        print_info(interrupted_text);
        return 130;
    }
    if (!result.started) {
        print_error(fmt::format("{}: {}", start_error_prefix, std::strerror(result.error)));
        return 1;
    }
    // Reached only when the program started and was not interrupted.
    return result.exit_code;
}

}  // namespace orvel
