#pragma once
#include <string>
#include <vector>

// What the sessions through a classroom's proxy share (`orvel ssh`, `sshuttle`, `rdp`, `sftp`):
// checking the proxy, showing the command they are about to run, and running it in the user's
// terminal.
namespace orvel {

/// The lines that tell the user nothing listens on 127.0.0.1:<port> and how to start a tunnel.
void print_socks5_proxy_missing(int port);

/// "✓ SOCKS5 proxy is running" when something listens on 127.0.0.1:<port>, else the lines
/// above; whether it listens.
bool check_socks5_proxy_running(int port);

/// "Command:" and the argument list as a POSIX shell line, then the rule that separates our
/// output from the program's.
void print_session_command(const std::vector<std::string>& args);

/// Runs the program in the foreground: its exit code; 130 (after `interrupted_text`) when the
/// user pressed Ctrl-C, whatever the program made of it; 1 (after "<start_error_prefix>: <why>")
/// when it cannot start.
int run_session(const std::vector<std::string>& args, const std::string& interrupted_text,
                const std::string& start_error_prefix);

}  // namespace orvel
