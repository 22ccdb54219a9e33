#pragma once
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/app/cancel.h"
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

/// How the RDP operations ask the user; the command line answers on its console. A question
/// without a function to answer it is not asked: its non-interactive answer is taken.
struct RDPQuestions {
    /// A yes/no question; true for yes.
    std::function<bool(const std::string& prompt)> yes_no;
    /// A free answer (the tunnel choice of `disconnect`), trimmed and lower-cased.
    std::function<std::string(const std::string& prompt)> answer;
};

/// What kept the forward from coming up.
enum class RDPForwardFailure {
    none,          ///< the forward listens on the local port
    no_proxy,      ///< nothing listens on 127.0.0.1:1080
    invalid_name,  ///< the user or target would be read as one of ssh's options
    port_busy,     ///< the local port is taken and the user chose not to free it
    no_netcat,     ///< neither ncat nor nc is installed
    no_ssh,        ///< ssh is not installed
    start_failed,  ///< ssh could not be started, or ended with an error
    not_up,        ///< the forward did not listen in time (after a window start it may still come)
    cancelled,     ///< the caller's check asked to stop
};

struct RDPConnectResult {
    RDPForwardFailure failure = RDPForwardFailure::none;
    std::string detail;  ///< the failure's own text (what ssh wrote, for start_failed)
    int local_port = 0;
    /// The ssh that holds the forward when it listens (or the one started, when cancelled).
    std::optional<pid_t> ssh_pid;
    bool in_window = false;  ///< ssh was handed to a console or terminal window

    /// 0 when the forward listens or was handed to a window, 130 when cancelled, 1 otherwise.
    int exit_code() const;
};

/// `orvel rdp` and `orvel rdp-disconnect`; the desktop's RDP flow uses the same operations.
/// Every wait asks `cancelled` at least every CANCEL_POLL.
class RDPManager final {
public:
    RDPManager() = delete;

    /// The forward, and with `auto_launch` a viewer for it. `interactive`: ask the questions
    /// (when `questions` can answer them) and start ssh directly; otherwise nothing is asked,
    /// every question counts as answered yes, and ssh gets a window of its own to ask for the
    /// password in. On Windows ssh always gets a console window. A direct start waits for ssh
    /// however long it asks for a password on the terminal, until it has put the forward up and
    /// gone to the background, or failed.
    static RDPConnectResult connect(const std::string& target, const std::string& user = DEFAULT_LAB_USER,
                                    int local_port = DEFAULT_LOCAL_RDP_PORT, int remote_port = DEFAULT_RDP_PORT,
                                    bool auto_launch = true, bool interactive = true,
                                    const RDPQuestions& questions = {}, const CancelCheck& cancelled = {});
    /// `port` 0 counts as none (the choice, asked through `questions`; unasked, nothing is closed).
    static int disconnect(std::optional<int> port, const RDPQuestions& questions = {});
    /// A process asked to end gets 3 s before it is killed; a cancel kills it at once.
    static bool kill_tunnel(int local_port, const CancelCheck& cancelled = {});
    static bool kill_tunnel_by_pid(pid_t pid, const CancelCheck& cancelled = {});
    /// A new .rdp file under a fresh name in the temporary directory; throws on a write error.
    static std::string create_rdp_file(int local_port, const std::string& username = DEFAULT_LAB_USER);
    static void show_connection_instructions(int local_port, Platform platform = current_platform());
    /// Offers the viewers found; never throws.
    static void launch_rdp_client(int local_port, const std::string& username = DEFAULT_LAB_USER,
                                  bool interactive = true, const RDPQuestions& questions = {},
                                  const CancelCheck& cancelled = {});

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
