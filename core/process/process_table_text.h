#pragma once
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app/platform.h"
#include "core/process/process_table.h"

// The text side of the process and socket table: the commands that the macOS and Windows
// branches run and the parsers for what they print, plus the parser for Linux's
// /proc/net/tcp{,6}. Plain functions, built everywhere, so every platform's parsing is
// checked on any machine.
namespace orvel::process::text {

/// Every process with its short name. macOS: one "<pid> <name>" line each; Windows: a CSV
/// table with ProcessId, Name and CommandLine (the command lines come with it).
std::vector<std::string> process_names_command(Platform platform);
/// Every process with its argument list (macOS only: "<pid> <args joined by blanks>").
std::vector<std::string> process_args_command(Platform platform);
/// The same two questions for one process (macOS), or the CSV row of one process (Windows).
std::vector<std::string> process_name_command(Platform platform, pid_t pid);
std::vector<std::string> process_args_command(Platform platform, pid_t pid);
/// macOS: the state letters of one process ("Z..." for a zombie; no output when gone).
std::vector<std::string> process_state_command(pid_t pid);
/// Listening TCP sockets with their owners (macOS lsof, Windows netstat).
std::vector<std::string> listening_sockets_command(Platform platform);

/// One "<pid> <rest of line>" pair of `ps -o pid=,X=` output.
struct PidLine {
    pid_t pid = 0;
    std::string rest;
};
/// Lines of `ps -o pid=,X=`: leading blanks, the PID, blanks, the rest (which may hold
/// blanks). Lines without a PID are skipped.
std::vector<PidLine> parse_pid_lines(std::string_view out);
/// Argument lists that ps prints joined by blanks, split on blanks again (the original
/// quoting is lost; callers only look for words inside the joined line).
std::vector<std::string> split_blanks(std::string_view line);

/// Rows of RFC 4180 CSV (double quotes, doubled quotes inside, CRLF or LF line ends).
std::vector<std::vector<std::string>> parse_csv(std::string_view text);
/// A Windows command line split as the C runtime splits it (blanks separate arguments;
/// double quotes group; backslashes escape a quote only in front of one).
std::vector<std::string> split_windows_command_line(std::string_view line);
/// The CSV of `process_names_command(Windows)` (header row first, then one row a process).
std::vector<ProcessInfo> parse_windows_processes(std::string_view csv);

/// `lsof -nP -iTCP -sTCP:LISTEN -Fptn` output: "p<pid>", then per file "f<fd>", "t<IPv4|IPv6>",
/// "n<address>:<port>". A wildcard address becomes "0.0.0.0" or "::".
std::vector<ListeningSocket> parse_lsof_listeners(std::string_view out);
/// `netstat -ano` output: TCP rows whose foreign port is 0 are listeners (the state word is
/// translated on non-English systems, the foreign address is not).
std::vector<ListeningSocket> parse_netstat_listeners(std::string_view out);
/// /proc/net/tcp or /proc/net/tcp6: rows in state 0A (LISTEN), addresses in the kernel's
/// host-order hex words.
std::vector<ListeningSocket> parse_proc_net_tcp(std::string_view table);

}  // namespace orvel::process::text
