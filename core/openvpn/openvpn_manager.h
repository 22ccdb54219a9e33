#pragma once
#include <optional>
#include <string>
#include <vector>

#include "core/app/cancel.h"
#include "core/app/outcome.h"
#include "core/app/platform.h"
#include "core/process/run.h"

// The OpenVPN client for the lab VPN. openvpn reaches the lab's server through the classroom's
// SOCKS5 proxy (the configuration's socks-proxy line), so the proxy is proven end to end before
// anything asks for administrator rights. "Connected" always means the tunnel interface is up
// now: nothing about the running openvpn is recorded.
namespace orvel {

/// What `get_status` finds.
struct VPNStatus {
    bool connected = false;
    std::string interface = "tun0";
    std::optional<std::string> local_ip;
    std::string gateway = "10.8.0.1";
    bool socks5_available = false;
};

struct VPNTestEntry {
    bool passed = false;
    std::string message;
};

/// The four steps of `run_full_test`; `all_passed` leaves out the internet check.
struct VPNTestReport {
    VPNTestEntry socks5_proxy;
    VPNTestEntry tun_device;
    VPNTestEntry vpn_gateway;
    VPNTestEntry dns_resolution;
    bool all_passed = false;
};

/// What stopped a connect; `none` when the tunnel is up.
enum class VPNConnectError {
    none,
    no_config,              ///< no configuration file was named
    config_not_found,       ///< the configuration file does not exist
    proxy_unavailable,      ///< the SOCKS5 proxy does not answer end to end
    elevation_refused,      ///< the password prompt (sudo, UAC, macOS) was cancelled or refused
    elevation_unavailable,  ///< sudo had no way to ask for the password
    start_failed,           ///< openvpn or its start command failed; `reason` holds what it said
    start_timed_out,        ///< the start command ran over its time limit
    device_not_up,          ///< openvpn started, but the tunnel interface never came up
    cancelled,              ///< the cancel check answered true while starting or waiting for the interface
};

/// The outcome of OpenVPNManager::connect.
struct VPNConnectResult {
    bool ok = false;
    VPNConnectError error = VPNConnectError::none;
    std::string detail;  ///< the user text, on success too
    std::string reason;  ///< start_failed: what openvpn or the elevation tool wrote
    bool already_connected = false;
    std::optional<std::string> local_ip;  ///< the tunnel address on success, when known
};

class OpenVPNManager final {
public:
    static constexpr const char* VPN_GATEWAY = "10.8.0.1";
    static constexpr const char* SOCKS5_HOST = "127.0.0.1";
    static constexpr int DEFAULT_SOCKS5_PORT = 1080;
    static constexpr int CONNECT_TIMEOUT = 60;  ///< one-second polls for the tunnel interface
    static constexpr const char* OPENVPN_LOG = "/tmp/orvel-openvpn.log";
    static constexpr const char* OPENVPN_PID = "/tmp/orvel-openvpn.pid";
    static constexpr const char* MACOS_RUN_CONFIG = "/tmp/orvel-openvpn-run.ovpn";
    static constexpr const char* ASKPASS_WRAPPER = "/tmp/orvel-askpass.sh";

    /// Throws std::runtime_error with openvpn_not_installed_text() when no openvpn is found.
    explicit OpenVPNManager(std::optional<std::string> config_file = std::nullopt,
                            std::optional<int> socks_port = std::nullopt);
    /// The same without throwing: none when OpenVPN is not installed.
    static std::optional<OpenVPNManager> locate(std::optional<std::string> config_file = std::nullopt,
                                                std::optional<int> socks_port = std::nullopt);

    /// An SSH banner from the lab workstation through the proxy (a listening port is not enough).
    /// The probe (up to 5 s a step) looks at `cancelled`; a cancelled probe counts as no proxy.
    bool check_socks5_proxy(const CancelCheck& cancelled = {}) const;
    /// Proves the proxy, starts openvpn with administrator rights and waits up to
    /// CONNECT_TIMEOUT seconds for the tunnel interface, looking at `cancelled` meanwhile. A
    /// cancel during the elevated start command (up to 60 s, a password prompt among it) kills
    /// that command; what it had started already is left as it is.
    VPNConnectResult connect(const std::optional<std::string>& config_file = std::nullopt,
                             const CancelCheck& cancelled = {}) const;
    /// Stops every openvpn. A stop command that cannot run, runs over its time or is refused
    /// (the password prompt) is an error; on Linux so is an openvpn or tun0 still there after
    /// SIGKILL. A cancel during the waits after the signal gives "VPN disconnect signal sent"
    /// without checking further.
    Outcome disconnect(const CancelCheck& cancelled = {}) const;
    VPNStatus get_status() const;
    Outcome test_connectivity() const;
    VPNTestReport run_full_test() const;

    int socks5_port() const { return socks5_port_; }
    const std::string& openvpn_path() const { return openvpn_path_; }
    const std::optional<std::string>& config_file() const { return config_file_; }
    const std::string& pid_file() const { return pid_file_; }

private:
    OpenVPNManager(std::string openvpn_path, std::optional<std::string> config_file, std::optional<int> socks_port);
    bool _check_tun_device() const;
    std::optional<std::string> _get_tun_ip() const;
    void _clear_pid() const;
    /// What is left of the VPN on Linux: a process named openvpn, else the tunnel interface; none
    /// when both are gone.
    std::optional<std::string> _still_up() const;
    VPNConnectResult _start(const std::string& config, const CancelCheck& cancelled) const;

    Platform platform_;
    std::optional<std::string> config_file_;
    int socks5_port_;
    std::string pid_file_;
    std::string openvpn_path_;
};

/// The places openvpn is looked for, in order; bare names go through the search path.
std::vector<std::string> openvpn_candidates(Platform platform);
/// The first candidate of this machine that is there, as written; none when OpenVPN is not installed.
std::optional<std::string> find_openvpn(Platform platform = current_platform());
/// The constructor's failure text when no openvpn is found.
std::string openvpn_not_installed_text();
/// How to install OpenVPN on `platform`.
std::string get_openvpn_install_instructions(Platform platform = current_platform());

/// The root shell line that starts openvpn on Linux as a daemon with its log and PID file. A
/// packaged program puts `unpack_dir` first in the library search path (`library_path` is the
/// old value). The line ends with openvpn's own exit status.
std::string linux_start_command(const std::string& program, const std::string& config,
                                const std::optional<std::string>& unpack_dir = std::nullopt,
                                const std::string& library_path = "");
/// The shell line the macOS start runs with administrator rights.
std::string macos_start_command(const std::string& program, const std::string& run_config);
/// `text` as the inside of an AppleScript string literal.
std::string applescript_escape(const std::string& text);
/// `do shell script "<command>" with administrator privileges`.
std::string applescript_admin_script(const std::string& shell_command);
/// `text` inside a PowerShell double-quoted string.
std::string powershell_escape(const std::string& text);
/// The PowerShell script of the elevated Windows start.
std::string windows_start_script(const std::string& program, const std::string& config);
/// The PowerShell script that stops every openvpn (without elevation).
std::string windows_stop_script();
/// The PowerShell script that stops every openvpn with elevation.
std::string windows_elevated_stop_script();
/// The administrator script of the macOS stop.
std::string macos_stop_script();

/// What comes before a root command on Linux: nothing as root, else sudo (-A with the askpass
/// program handed over in SUDO_ASKPASS).
std::vector<std::string> elevation_prefix(bool is_root, const std::optional<std::string>& askpass);
/// The command whose answer says whether the tunnel interface is up.
std::vector<std::string> tun_check_command(Platform platform);
bool tun_up_from_output(Platform platform, const std::string& output);
/// The tunnel address in the output of `ip addr show tun0` (Linux) or `ifconfig` (macOS).
std::optional<std::string> tun_ip_from_output(Platform platform, const std::string& output);
std::vector<std::string> ping_command(Platform platform, const std::string& host, int count);
/// What a failed command said, as the user sees it: its error output, else its standard output,
/// trimmed; never the two mixed.
std::string failure_text(const std::string& error_output, const std::string& standard_output);
/// What a start whose elevated command ended with a non-zero status came to, with its text. With
/// `log_file` (the Linux start, where openvpn writes its reason there) a failed openvpn is told
/// with start_failure_message.
VPNConnectResult start_failure(Platform platform, const std::string& error_text, const std::string& program,
                               const std::string& config, const std::optional<std::string>& log_file = std::nullopt);
/// The text for an openvpn that refused to start: what it said, its log's last 15 lines (when it
/// wrote any) and the command to try by hand.
std::string start_failure_message(const std::string& error_text, const std::string& program, const std::string& config,
                                  const std::string& log_file = OpenVPNManager::OPENVPN_LOG);
/// What went wrong with a stop command, none when it ran and was obeyed. With
/// `status_1_is_no_match` (pkill) a status of 1 with nothing on standard error means no openvpn
/// was there to signal.
std::optional<std::string> stop_command_error(const process::RunResult& result, const std::string& program,
                                              bool status_1_is_no_match);
/// Whether the tunnel interface is up now (`ip link show tun0`, `ifconfig` or `ipconfig /all`
/// within 5 s); any failure counts as down.
bool tun_device_up(Platform platform = current_platform());
/// The text for an openvpn that never brought its interface up, with the log's last 15 lines.
std::string connect_failure_message(const std::string& program, const std::string& config,
                                    const std::string& log_file = OpenVPNManager::OPENVPN_LOG);

/// Writes the askpass wrapper at `path` without following what anyone else left there:
/// unlink, then a fresh file (O_EXCL, O_NOFOLLOW) of ours with mode 0700. False on any failure.
bool write_askpass_wrapper(const std::string& path, const std::string& prompt_line);
/// A graphical password prompt for sudo -A: an installed ssh-askpass, else the wrapper around
/// zenity or kdialog (with `kdialog_prompt`), else none.
std::optional<std::string> find_askpass(const std::string& kdialog_prompt = "Authentication required for OpenVPN");

}  // namespace orvel
