#pragma once
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "core/app/constants.h"
#include "core/app/platform.h"

// RDP over SSH: a local port forward to a lab machine's RDP port through the SOCKS5 proxy on
// port 1080, found again later only by its command line in the process table.
namespace orvel {

/// One running forward as the process table shows it.
struct RDPTunnel {
    pid_t pid = 0;
    int local_port = 0;
    std::string command_line;  ///< arguments joined by single blanks
};

/// The forwards to remote port 3389 that run now, in process-table order.
std::vector<RDPTunnel> find_ssh_tunnels_for_rdp();

/// The local port that find_ssh_tunnels_for_rdp reads from an ssh argument list, or none when
/// the list is not listed as an RDP forward.
std::optional<int> rdp_tunnel_local_port(const std::vector<std::string>& args);

/// Whether the argument list forwards exactly `local_port` to localhost:3389: a whole "-L"
/// argument, so that port 3389 does not also match 13389.
bool forwards_rdp_port(const std::vector<std::string>& args, int local_port);

/// `orvel rdp` and `orvel rdp-disconnect`; the desktop's RDP flow uses the same operations.
class RDPManager final {
public:
    RDPManager() = delete;

    /// 0 when the forward runs or was handed to a window, 1 otherwise.
    static int connect(const std::string& target, const std::string& user = DEFAULT_LAB_USER,
                       int local_port = DEFAULT_LOCAL_RDP_PORT, int remote_port = DEFAULT_RDP_PORT,
                       bool auto_launch = true, bool interactive = true);
    /// `port` 0 counts as none (the interactive choice).
    static int disconnect(std::optional<int> port);
    static bool kill_tunnel(int local_port);
    static bool kill_tunnel_by_pid(pid_t pid);
    /// A new .rdp file under a fresh name in the temporary directory; throws on a write error.
    static std::string create_rdp_file(int local_port, const std::string& username = DEFAULT_LAB_USER);
    static void show_connection_instructions(int local_port, Platform platform = current_platform());
    static void launch_rdp_client(int local_port, const std::string& username = DEFAULT_LAB_USER,
                                  bool interactive = true);

    // The pieces below are plain so that every platform's texts can be checked anywhere.

    static std::vector<std::string> ssh_args(Platform platform, const std::string& proxy_command,
                                             const std::string& user, const std::string& target, int local_port,
                                             int remote_port);
    /// The console script for Windows, lines joined by CRLF.
    static std::string windows_launch_script(const std::string& target, int local_port,
                                             const std::vector<std::string>& ssh_args);
    /// The Terminal.app `.command` script for macOS.
    static std::string macos_launch_script(const std::vector<std::string>& ssh_args);
    /// The terminal emulators tried for a window of its own, in order, with their argument lists.
    static std::vector<std::vector<std::string>> terminal_commands(const std::vector<std::string>& ssh_args);
    static std::string rdp_file_text(int local_port, const std::string& username, Platform platform);
};

}  // namespace orvel
