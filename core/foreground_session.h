#pragma once
#include <string>
#include <vector>

// What `orvel ssh` and `orvel sshuttle` share: showing the command they are about to run and
// running it in the user's terminal.
namespace orvel {

/// "Command:" and the argument list as a POSIX shell line, then the rule that separates our
/// output from the program's.
void print_session_command(const std::vector<std::string>& args);

/// Runs the program in the foreground: its exit code; 130 (after `interrupted_text`) when the
/// user pressed Ctrl-C, whatever the program made of it; 1 (after "<start_error_prefix>: <why>")
/// when it cannot start.
int run_session(const std::vector<std::string>& args, const std::string& interrupted_text,
                const std::string& start_error_prefix);

}  // namespace orvel
