#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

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

/// A local or remote file step of the download failed.
class DownloadIOError final : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// What the desktop's download worker gets back: the saved path (or the error text on failure)
/// and the lab DNS server found in the workstation's resolver file.
struct ConfigDownloadResult {
    bool success = false;
    std::string result;
    std::optional<std::string> detected_dns;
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

    /// Throws SFTPConnectionError and stays unconnected on failure.
    void connect(const std::string& hostname, const std::string& username = DEFAULT_LAB_USER,
                 const std::string& password = DEFAULT_LAB_PASSWORD, int port = 22);
    void disconnect() noexcept;

    /// The lab DNS server from the workstation's /etc/resolv.conf, or none; never throws.
    std::optional<std::string> detect_dns_server();
    /// The first non-empty file of ALTERNATIVE_LOCATIONS, or none (the notes are then in
    /// checked_locations()). Throws std::runtime_error when not connected.
    std::optional<std::string> find_config_file();
    /// Saves the file as <output_dir or the default folder>/orvel-vpn.ovpn with mode 0600 and
    /// returns its path. Throws ConfigNotFoundError, DownloadIOError, std::system_error.
    std::string download_config(const std::optional<std::string>& output_dir = std::nullopt,
                                const ProgressCallback& progress_callback = nullptr);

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

/// The desktop's download: never throws; on failure `result` holds the error text.
ConfigDownloadResult download_openvpn_config_with_dns(const std::string& hostname,
                                                      const std::string& username = DEFAULT_LAB_USER,
                                                      const std::string& password = DEFAULT_LAB_PASSWORD,
                                                      const std::optional<std::string>& output_dir = std::nullopt,
                                                      bool use_proxy = true,
                                                      const ProgressCallback& progress_callback = nullptr,
                                                      std::optional<int> socks_port = std::nullopt);

/// The command line's download: ok with the saved path, or the user text of the failure.
Outcome download_openvpn_config(const std::string& hostname, const std::string& username = DEFAULT_LAB_USER,
                                const std::string& password = DEFAULT_LAB_PASSWORD,
                                const std::optional<std::string>& output_dir = std::nullopt, bool use_proxy = true,
                                const ProgressCallback& progress_callback = nullptr,
                                std::optional<int> socks_port = std::nullopt);

}  // namespace orvel
