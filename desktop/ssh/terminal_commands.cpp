/*
 * Builds the command texts that open an SSH session in a terminal, as pure string work without
 * side effects. One group makes the ssh line itself, from the port, the target and either the
 * command-line program or a proxy command. The other wraps a finished line for one terminal: an
 * argument vector on Linux, AppleScript or a script file on macOS, a console line on Windows. Each
 * wrapper escapes for the quotes it adds itself, so callers pass the line unescaped.
 */
#include "desktop/ssh/terminal_commands.h"

#include <algorithm>
#include <cctype>

#include "core/sessions/ssh_manager.h"
#include "core/text/shell_quote.h"

namespace orvel::gui {
namespace {

// The search goes on behind the inserted text. That is what lets a replacement contain the
// searched text, as when ' becomes '\'' ; searching it again would never end. `what` must not be
// empty.
std::string replace_all(std::string text, const std::string& what, const std::string& with) {
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

// exec replaces the finished shell with an interactive one, so the window and the command's output
// stay.
std::string stay_open(const std::string& cmd) { return cmd + "; exec bash"; }

/// Konsole replaces $NAME in its command's arguments with the variable's value (a backslash
/// before the "$" stops that but stays in the text). A line with such a place reaches bash
/// spelled in ANSI-C quoting instead, with no "$" before a name left for Konsole to see.
std::string konsole_safe(const std::string& line) {
    // Only a "$" directly before a letter, digit or underscore counts: "$HOME" does, "$(" and a
    // "$" at the very end do not. The bound i + 1 also covers an empty line.
    bool exposed = false;
    for (std::size_t i = 0; i + 1 < line.size() && !exposed; ++i) {
        const unsigned char next = static_cast<unsigned char>(line[i + 1]);
        exposed = line[i] == '$' && (std::isalnum(next) || next == '_');
    }
    if (!exposed) return line;
    // `echo $HOME` becomes `eval $'echo \x24HOME'`. Bash turns \x24 back into "$" while reading
    // the quotes, and eval then runs the restored line. \x takes at most two hex digits, so a name
    // starting with A to F after it is not swallowed. Backslashes and single quotes are escaped
    // because both are special inside $'...'.
    std::string out = "eval $'";
    for (const char c : line) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\'')
            out += "\\'";
        else if (c == '$')
            out += "\\x24";
        else
            out += c;
    }
    return out + "'";
}

}  // namespace

const std::vector<std::string> LINUX_TERMINAL_AUTODETECT_ORDER = {
    "ptyxis", "gnome-terminal", "kgx",   "konsole",   "xfce4-terminal", "mate-terminal", "terminator",
    "tilix",  "lxterminal",     "kitty", "alacritty", "foot",           "wezterm",       "xterm",
};

const std::map<std::string, std::string> LINUX_TERMINAL_APP_ALIASES = {{"gnome-console", "kgx"}};

bool is_known_linux_terminal(const std::string& binary) {
    return std::find(LINUX_TERMINAL_AUTODETECT_ORDER.begin(), LINUX_TERMINAL_AUTODETECT_ORDER.end(), binary) !=
           LINUX_TERMINAL_AUTODETECT_ORDER.end();
}

std::string escape_in_single_quotes(const std::string& text) { return replace_all(text, "'", "'\\''"); }

// Works in one pass, so a backslash it adds is never escaped again: `"$A"` becomes `\"\$A\"`.
std::string escape_in_double_quotes(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '\\' || c == '"' || c == '$' || c == '`') out += '\\';
        out += c;
    }
    return out;
}

// Terminals that accept separate arguments get bash_line as it is, since no shell splits it on the
// way; quoting it there would hand bash the quotes as text.
std::vector<std::string> _linux_terminal_argv(const std::string& binary, const std::string& cmd) {
    const std::string bash_line = stay_open(cmd);
    // One string the terminal splits itself: the command inside single quotes...
    const std::string single_quoted = "bash -c '" + escape_in_single_quotes(bash_line) + "'";
    // ...or inside double quotes.
    const std::string double_quoted = "bash -c \"" + escape_in_double_quotes(bash_line) + "\"";

    if (binary == "gnome-terminal") return {binary, "--window", "--", "bash", "-c", bash_line};
    if (binary == "ptyxis") return {binary, "--", "bash", "-c", bash_line};
    if (binary == "kgx" || binary == "tilix" || binary == "lxterminal") return {binary, "-e", single_quoted};
    if (binary == "konsole") return {binary, "--new-tab", "-e", "bash", "-c", konsole_safe(bash_line)};
    if (binary == "terminator") return {binary, "-x", "bash", "-c", bash_line};
    if (binary == "xfce4-terminal" || binary == "mate-terminal") return {binary, "-e", double_quoted};
    if (binary == "kitty" || binary == "foot") return {binary, "bash", "-c", bash_line};
    if (binary == "alacritty") return {binary, "-e", "bash", "-c", bash_line};
    if (binary == "wezterm") return {binary, "start", "--", "bash", "-c", bash_line};
    // xterm waits in `read` instead of a new shell, so its window closes at the next Enter. It
    // starts from cmd, not bash_line, which would add the interactive shell as well.
    if (binary == "xterm") return {binary, "-e", "bash -c \"" + escape_in_double_quotes(cmd + "; read") + "\""};
    // Passes cmd, because the generic form appends "; exec bash" itself.
    return generic_linux_terminal_argv(binary, cmd);
}

std::vector<std::string> generic_linux_terminal_argv(const std::string& name, const std::string& cmd) {
    return {name, "-e", "bash", "-c", stay_open(cmd)};
}

// A "{cmd}" inside cmd itself is not expanded again, since replace_all continues behind what it
// inserted.
std::string format_custom_terminal_command(const std::string& custom_command, const std::string& cmd) {
    if (custom_command.find("{cmd}") == std::string::npos) return custom_command + " " + cmd;
    return replace_all(custom_command, "{cmd}", cmd);
}

// Backslashes go first. In the other order the backslash put before a quote would be doubled too,
// and the quote would end the AppleScript string early.
std::string applescript_escape(const std::string& text) {
    return replace_all(replace_all(text, "\\", "\\\\"), "\"", "\\\"");
}

std::string macos_terminal_applescript(const std::string& cmd) {
    return "tell application \"Terminal\"\ndo script \"" + applescript_escape(cmd) + "\"\nactivate\nend tell";
}

std::string macos_iterm_applescript(const std::string& cmd) {
    return "tell application \"iTerm\"\ncreate window with default profile command \"" + applescript_escape(cmd) +
           "\"\nactivate\nend tell";
}

std::string macos_command_file_text(const std::string& cmd) {
    return "#!/bin/bash\n"
           "# ORVEL SSH Connection Script\n"
           "# This file was auto-generated and can be deleted\n"
           "\n" +
           cmd +
           "\n"
           "\n"
           "# Keep terminal open after command finishes\n"
           "echo \"\"\n"
           "echo \"Press any key to close this window...\"\n"
           "read -n 1 -s\n";
}

std::string windows_console_line(const std::string& cmd) { return "cmd /c start \"ORVEL SSH\" cmd /k " + cmd; }

// Port 2222 gives "--port 2222 " and port 22 nothing, so callers can join the target directly
// without a doubled or lacking blank.
std::string ssh_port_arg(int port) { return port != 22 ? "--port " + std::to_string(port) + " " : ""; }

std::string quote_ssh_target(const std::string& target, Platform platform) {
    return platform == Platform::Windows ? windows_quote(target) : shell_quote(target);
}

std::string bundled_cli_ssh_command(const std::string& cli_path, int port, const std::string& target,
                                    Platform platform) {
    // In double quotes, as users expect to see a path; on POSIX systems the characters a shell
    // still reads there are escaped, so an odd folder name cannot change the command.
    const std::string path = platform == Platform::Windows ? cli_path : escape_in_double_quotes(cli_path);
    return "\"" + path + "\" ssh " + ssh_port_arg(port) + quote_ssh_target(target, platform);
}

std::string path_cli_ssh_command(int port, const std::string& target, Platform platform) {
    return "orvel ssh " + ssh_port_arg(port) + quote_ssh_target(target, platform);
}

// This line goes to ssh itself, hence -p and not --port. With the null device as known-hosts file,
// ssh accepts the host key without asking and remembers none; LogLevel=ERROR hides the notice it
// would print about that at each connection.
std::string direct_ssh_command(const std::string& proxy_command, int port, const std::string& target,
                               Platform platform) {
    std::string line = "ssh -o \"ProxyCommand=" + proxy_command +
                       "\" -o StrictHostKeyChecking=no -o UserKnownHostsFile=" + null_device(platform) +
                       " -o LogLevel=ERROR";
    if (port != 22) line += " -p " + std::to_string(port);
    return line + " " + quote_ssh_target(target, platform);
}

// The host is checked on its own because ssh splits it off the user: in "trainee@-x" the whole
// text starts harmlessly, but the part after the last "@" is "-x". Without an "@" the first check
// has covered everything.
std::optional<std::string> ssh_target_error(const std::string& target) {
    if (auto error = option_like_name_error("SSH target", target)) return error;
    if (const auto at = target.rfind('@'); at != std::string::npos)
        return option_like_name_error("SSH host", target.substr(at + 1));
    return std::nullopt;
}

}  // namespace orvel::gui
