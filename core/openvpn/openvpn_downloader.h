#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/app/cancel.h"
#include "core/app/lab_settings.h"
#include "core/app/outcome.h"
#include "core/app/platform.h"
#include "core/sftp/sftp_client.h"

// The lab's OpenVPN client configuration lives on the lab workstation. This module fetches it
// over SFTP (normally through a classroom's SOCKS5 proxy), saves it owner-only, learns the lab
// DNS server from the workstation's resolver file, and points the file's socks-proxy line at the
// classroom's local port.
namespace orvel {

inline constexpr const char* OPENVPN_CONFIG_FILE = "orvel-vpn.ovpn";

/// Where the workstation may keep the file, searched in this order; the first non-empty one wins.
/// The home paths name the default lab account whatever login the download uses.
inline const std::vector<std::string> ALTERNATIVE_LOCATIONS = {
    "/home/trainee/orvel-vpn.ovpn",
    "/tmp/orvel-vpn.ovpn",
    "/etc/openvpn/client-configs/orvel-vpn.ovpn",
    "/home/trainee/openvpn-configs/orvel-vpn.ovpn",
    "/root/orvel-vpn.ovpn",
    "/root/openvpn-configs/orvel-vpn.ovpn",
};

/// Whether the SSH/SFTP library could be initialised (at the first ask, see ssh_library()).
bool ssh_library_available();
/// Why it could not, or none.
std::optional<std::string> ssh_library_error();
/// The library is there and the SFTP client can be used.
bool sftp_available();

/// The SSH/SFTP support is missing; thrown by the downloader's constructor.
class AvailabilityError final : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// No configuration file on the workstation; the text lists every place searched.
class ConfigNotFoundError final : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The file step of the download failed: on the local side (writing) or the remote one (reading).
class DownloadIOError final : public std::runtime_error {
public:
    DownloadIOError(const std::string& text, bool local) : std::runtime_error(text), local_(local) {}
    bool local() const { return local_; }

private:
    bool local_;
};

/// What stopped a configuration download; `none` when the file was saved.
enum class ConfigDownloadError {
    none,
    sftp_unavailable,  ///< the SSH/SFTP support is missing
    connect_failed,    ///< the workstation could not be reached (proxy, network, SSH); see `login_error`
    auth_failed,       ///< the workstation refused the log-in, or the key was unusable
    not_found,         ///< no non-empty file at any of ALTERNATIVE_LOCATIONS
    transfer_failed,   ///< the file was found but could not be read from the workstation
    write_failed,      ///< the local folder or file could not be written
    cancelled,         ///< the cancel check answered true during the transfer
    unexpected,
};

/// The saved path (or the failure's own text) and the lab DNS server found in the
/// workstation's resolver file; the desktop's download worker hands it to its dialog.
struct ConfigDownloadResult {
    bool success = false;
    std::string result;
    std::optional<std::string> detected_dns;
    ConfigDownloadError error = ConfigDownloadError::none;
    SFTPLoginError login_error = SFTPLoginError::none;  ///< with connect_failed and auth_failed
};

/// The platform's OpenVPN configuration folder under `home`; nothing is created.
std::string get_default_config_dir(Platform platform, const std::string& home);
std::string get_default_config_dir();

/// How to use the downloaded file on `platform`.
std::string get_config_instructions(Platform platform = current_platform());
/// What to do when the SSH/SFTP support is missing.
std::string get_sftp_install_instructions();
/// Two to four lines about missing SSH/SFTP support through `printer`.
void report_sftp_unavailable(const std::function<void(const std::string&)>& printer);

/// The first name server of `resolv_conf` inside the lab's address range, or none.
std::optional<std::string> lab_dns_server_from_resolv_conf(const std::string& resolv_conf);

/// `content` with every line "socks-proxy <blanks> 127.0.0.1 <blanks> <digits>..." naming
/// `socks_port` instead; the rest of each such line stays.
std::string patch_socks_port_text(const std::string& content, int socks_port);

/// Rewrites the file's socks-proxy lines to `socks_port` (see patch_socks_port_text); the file
/// is written back whole even when nothing matched, and keeps its mode. File errors are thrown.
void patch_ovpn_socks_port(const std::string& filepath, int socks_port);

/// One download: connect, detect the lab DNS server, find the file, save it.
class OpenVPNDownloader final {
public:
    /// Throws AvailabilityError when the SSH/SFTP support is missing.
    explicit OpenVPNDownloader(bool use_proxy = true, std::optional<int> socks_port = std::nullopt);

    /// Logs in to the workstation; stays unconnected on failure.
    SFTPLoginResult login(const std::string& hostname, const std::string& username = DEFAULT_LAB_USER,
                          const std::string& password = DEFAULT_LAB_PASSWORD, int port = 22);
    /// login, throwing SFTPConnectionError on failure.
    void connect(const std::string& hostname, const std::string& username = DEFAULT_LAB_USER,
                 const std::string& password = DEFAULT_LAB_PASSWORD, int port = 22);
    void disconnect() noexcept;

    /// The lab DNS server from the workstation's /etc/resolv.conf, or none; never throws.
    std::optional<std::string> detect_dns_server();
    /// The first non-empty file of ALTERNATIVE_LOCATIONS, or none (the notes are then in
    /// checked_locations()). Throws std::runtime_error when not connected.
    std::optional<std::string> find_config_file();
    /// Saves the file as <output_dir or the default folder>/orvel-vpn.ovpn with mode 0600 and
    /// returns its path. Throws ConfigNotFoundError, DownloadIOError, std::system_error, and
    /// TransferCancelled (leaving no file that was not there before).
    std::string download_config(const std::optional<std::string>& output_dir = std::nullopt,
                                const ProgressCallback& progress_callback = nullptr, const CancelCheck& cancelled = {});

    int socks_port() const { return socks_port_; }
    bool use_proxy() const { return use_proxy_; }
    bool connected() const { return connected_; }
    const std::vector<std::string>& checked_locations() const { return checked_locations_; }

private:
    int socks_port_;
    bool use_proxy_;
    std::unique_ptr<SFTPClient> sftp_client_;
    bool connected_ = false;
    std::vector<std::string> checked_locations_;
};

/// The desktop's download, with DNS detection: never throws; on failure `result` holds the
/// failure's text and `error` what failed (the details are also reported as an error line).
ConfigDownloadResult download_openvpn_config_with_dns(
    const std::string& hostname, const std::string& username = DEFAULT_LAB_USER,
    const std::string& password = DEFAULT_LAB_PASSWORD, const std::optional<std::string>& output_dir = std::nullopt,
    bool use_proxy = true, const ProgressCallback& progress_callback = nullptr,
    std::optional<int> socks_port = std::nullopt, const CancelCheck& cancelled = {});

/// The same download without DNS detection; never throws.
ConfigDownloadResult fetch_openvpn_config(const std::string& hostname, const std::string& username = DEFAULT_LAB_USER,
                                          const std::string& password = DEFAULT_LAB_PASSWORD,
                                          const std::optional<std::string>& output_dir = std::nullopt,
                                          bool use_proxy = true, const ProgressCallback& progress_callback = nullptr,
                                          std::optional<int> socks_port = std::nullopt,
                                          const CancelCheck& cancelled = {});

/// The command line's text for a failed download: the login failure with its three hints, the
/// not-found text as it is, "Download error: ..." or "Unexpected error: ...".
std::string download_failure_text(const ConfigDownloadResult& result);

/// The command line's download: ok with the saved path, or download_failure_text.
Outcome download_openvpn_config(const std::string& hostname, const std::string& username = DEFAULT_LAB_USER,
                                const std::string& password = DEFAULT_LAB_PASSWORD,
                                const std::optional<std::string>& output_dir = std::nullopt, bool use_proxy = true,
                                const ProgressCallback& progress_callback = nullptr,
                                std::optional<int> socks_port = std::nullopt);

}  // namespace orvel
