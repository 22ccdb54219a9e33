#pragma once
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/app/platform.h"

// The texts the desktop program hands to terminals: argument vectors, shell lines, AppleScript
// and the macOS script file, as plain functions so that every platform's form can be checked on
// any machine. Nothing here starts anything.
namespace orvel::gui {

/// The Linux terminals auto-detection tries, in this order.
extern const std::vector<std::string> LINUX_TERMINAL_AUTODETECT_ORDER;
/// Names a user may configure that stand for another program ("gnome-console" is kgx).
extern const std::map<std::string, std::string> LINUX_TERMINAL_APP_ALIASES;

/// One of LINUX_TERMINAL_AUTODETECT_ORDER.
bool is_known_linux_terminal(const std::string& binary);

/// The vector that makes `binary` (one of the known terminals) run `cmd` through bash and stay
/// open afterwards. Six terminals take the command inside one string; it is escaped for the
/// quotes around it, so bash receives it unchanged.
std::vector<std::string> _linux_terminal_argv(const std::string& binary, const std::string& cmd);
/// A configured terminal that is not one of the known: <name> -e bash -c "<cmd>; exec bash".
std::vector<std::string> generic_linux_terminal_argv(const std::string& name, const std::string& cmd);

/// `text` for inside single quotes of a POSIX shell: each ' written as '\''.
std::string escape_in_single_quotes(const std::string& text);
/// `text` for inside double quotes of a POSIX shell: \ " $ and ` preceded by a backslash.
std::string escape_in_double_quotes(const std::string& text);

/// The user's custom terminal command with `cmd` in every "{cmd}", or after a blank when it has
/// none.
std::string format_custom_terminal_command(const std::string& custom_command, const std::string& cmd);

/// `text` for inside an AppleScript string: backslashes doubled, then double quotes escaped.
std::string applescript_escape(const std::string& text);
/// The osascript programs that open a Terminal.app or an iTerm window running `cmd`.
std::string macos_terminal_applescript(const std::string& cmd);
std::string macos_iterm_applescript(const std::string& cmd);
/// The temporary ".command" script for macOS terminals.
std::string macos_command_file_text(const std::string& cmd);

/// The Windows line: a new console window titled "ORVEL SSH" whose interpreter stays open.
std::string windows_console_line(const std::string& cmd);

/// `--port <port> ` (with its blank) when the port is not 22, else "".
std::string ssh_port_arg(int port);
/// A target as one argument of the platform's command line: POSIX quoting on Linux and macOS,
/// the command interpreter's on Windows.
std::string quote_ssh_target(const std::string& target, Platform platform);
/// The carried command-line program's ssh: its path in double quotes, "ssh", the port part, the
/// target.
std::string bundled_cli_ssh_command(const std::string& cli_path, int port, const std::string& target,
                                    Platform platform);
/// `orvel ssh [--port N] <target>` for the orvel on the search path.
std::string path_cli_ssh_command(int port, const std::string& target, Platform platform);
/// A plain ssh through the classroom's proxy, needing no command-line program.
std::string direct_ssh_command(const std::string& proxy_command, int port, const std::string& target,
                               Platform platform);

/// Why ssh would read the target (or its host part) as one of its options; none when fine.
std::optional<std::string> ssh_target_error(const std::string& target);

}  // namespace orvel::gui
