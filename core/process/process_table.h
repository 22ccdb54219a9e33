#pragma once
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

// The process and socket table: Linux reads /proc and asks the kernel over netlink;
// macOS and Windows are thin branches behind the same functions.
namespace orvel::process {

/// Whether a process with this PID exists. A zombie does not count, and an exited child
/// of ours is reaped on the way, so a tunnel that died at once is seen as gone.
bool exists(pid_t pid);

/// The process's short name (as `ps -o comm` shows it), or none when it is gone, a zombie,
/// or may not be read.
std::optional<std::string> name(pid_t pid);

/// The process's argument list, or none when it is gone, a zombie, or may not be read.
std::optional<std::vector<std::string>> command_line(pid_t pid);

struct ProcessInfo {
    pid_t pid = 0;
    std::string name;
    std::vector<std::string> args;  ///< empty when not readable
};

/// Every live process we can see (our own included; zombies left out).
std::vector<ProcessInfo> list_processes();

enum class SignalResult { sent, no_such_process, access_denied };

/// Ask to end (SIGTERM / TerminateProcess). A PID of 0 or below is no process (never a group).
SignalResult terminate(pid_t pid);
/// End at once (SIGKILL / TerminateProcess).
SignalResult kill(pid_t pid);

/// Waits until the process is gone or `limit` runs out; true when it is gone.
bool wait_for_exit(pid_t pid, std::chrono::milliseconds limit);

struct ListeningSocket {
    std::string address;  ///< local address as text ("0.0.0.0", "127.0.0.1", "::1", ...)
    int port = 0;
    unsigned long inode = 0;
    std::optional<pid_t> owner;  ///< filled only when owners were asked for and could be found
};

/// Listening TCP sockets (IPv4 and IPv6), or none when the table cannot be read (lack of
/// rights, or no table at all). Owners cost a walk of /proc/<pid>/fd, so they are looked up
/// only on request; a socket held by several processes (a listener inherited across fork)
/// then comes once for each of them.
std::optional<std::vector<ListeningSocket>> listening_tcp_sockets(bool with_owners = false);

}  // namespace orvel::process
