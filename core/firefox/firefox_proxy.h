#pragma once
#include <optional>
#include <string>
#include <vector>

#include "core/app/outcome.h"
#include "core/app/paths.h"
#include "core/app/platform.h"

// Points a Firefox profile at the local SOCKS5 proxy, and back to a direct connection, through
// one managed block of preferences in the profile's user.js, which Firefox applies over its own
// settings at its next start. Only the desktop program carries this module.
namespace orvel::firefox_proxy {

inline constexpr const char* DEFAULT_SOCKS_HOST = "127.0.0.1";
inline constexpr int DEFAULT_SOCKS_PORT = 1080;
inline constexpr const char* BACKUP_SUFFIX = ".orvel-backup";
inline constexpr const char* ORVEL_MARKER_START = "// === ORVEL SOCKS5 Proxy Settings (DO NOT EDIT) ===";
inline constexpr const char* ORVEL_MARKER_END = "// === END ORVEL Settings ===";

struct FirefoxProfile {
    std::string name;  ///< "Unknown" when profiles.ini gives none
    std::string path;  ///< the profile directory
    bool is_default = false;
};

/// The proxy state of one profile, as its user.js and backup say.
struct FirefoxProxyStatus {
    bool configured = false;  ///< user.js sets any of the proxy preferences we read
    bool enabled = false;     ///< network.proxy.type is 1 (manual)
    std::optional<std::string> socks_host;
    std::optional<int> socks_port;
    std::optional<bool> proxy_dns;
    std::optional<std::string> profile_path;
    std::optional<std::string> profile_name;  ///< only when the default profile was looked up
    bool has_backup = false;
    bool managed_by_orvel = false;
};

/// The proxy preferences found in a user.js text; each only when present.
struct ProxySettings {
    std::optional<int> type;
    std::optional<std::string> socks_host;
    std::optional<int> socks_port;
    std::optional<bool> proxy_dns;
};

/// Where Firefox keeps its profiles on `platform`, in the order they are looked at. Windows
/// places are built from APPDATA and USERPROFILE (unset or empty: left out).
std::vector<std::string> firefox_data_dir_candidates(Platform platform, const std::string& home,
                                                     const std::optional<std::string>& appdata,
                                                     const std::optional<std::string>& userprofile);

// Everything that looks for the user's profiles does so under `user.home` (the process's home
// unless given).

/// The first candidate of this machine that exists, or none.
std::optional<std::string> get_firefox_profiles_dir(const UserEnvironment& user = UserEnvironment::from_process());

/// The profiles of profiles.ini whose directories exist, in file order. Empty when there is no
/// data directory or profiles.ini cannot be read or parsed. Throws std::invalid_argument
/// ("Not a boolean: <value>") when IsRelative or Default holds something else than a boolean.
std::vector<FirefoxProfile> get_firefox_profiles(const UserEnvironment& user = UserEnvironment::from_process());
/// The same for a given data directory.
std::vector<FirefoxProfile> get_firefox_profiles(const std::string& data_dir);

/// The first profile marked default, else the first profile, else none.
std::optional<FirefoxProfile> get_default_profile(const UserEnvironment& user = UserEnvironment::from_process());

std::string get_user_js_path(const std::string& profile_path);
/// The user.js text: empty when the file does not exist, none when it exists but cannot be
/// read as UTF-8 text (such a file is never overwritten).
std::optional<std::string> read_user_js(const std::string& profile_path);
/// Replaces user.js whole; false on any error.
bool write_user_js(const std::string& profile_path, const std::string& text);

/// Copies user.js, with its times and permissions, over "user.js.orvel-backup"; the backup's
/// path, or none when there is no user.js or the copy failed.
std::optional<std::string> backup_user_js(const std::string& profile_path);
/// Copies the backup back over user.js; false when there is no backup or the copy failed.
bool restore_user_js_backup(const std::string& profile_path);

/// Whether Firefox may be given `host` as its SOCKS host: a host name or an IPv4 or IPv6 address.
bool is_valid_socks_host(const std::string& host);

/// The managed SOCKS5 block, starting with an empty line. Throws std::invalid_argument for a
/// host that is_valid_socks_host refuses or a port outside 1-65535.
std::string generate_proxy_settings(const std::string& host, int port, bool proxy_dns);
/// The managed block that switches the profile to a direct connection.
std::string generate_direct_settings();

/// The text without any managed block, runs of blank lines shortened to one, and trimmed.
std::string remove_orvel_settings(const std::string& text);
bool has_orvel_settings(const std::string& text);
/// The first setting of each proxy preference in the text, or none when there is none at all.
std::optional<ProxySettings> get_current_proxy_settings(const std::string& text);

/// An absent or empty profile path means the default profile. enable_proxy reports the backup
/// it made as a plain line.
Outcome enable_proxy(const std::optional<std::string>& profile_path = std::nullopt,
                     const std::string& socks_host = DEFAULT_SOCKS_HOST, int socks_port = DEFAULT_SOCKS_PORT,
                     bool proxy_dns = true, const UserEnvironment& user = UserEnvironment::from_process());
Outcome disable_proxy(const std::optional<std::string>& profile_path = std::nullopt, bool remove_settings = false,
                      const UserEnvironment& user = UserEnvironment::from_process());
FirefoxProxyStatus get_status(const std::optional<std::string>& profile_path = std::nullopt,
                              const UserEnvironment& user = UserEnvironment::from_process());

}  // namespace orvel::firefox_proxy
