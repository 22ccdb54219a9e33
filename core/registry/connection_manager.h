#pragma once
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/app/paths.h"
#include "core/registry/registry_lock.h"
#include "core/sessions/socks_proxy_helper.h"

// The classroom registry (~/.orvel/config, OpenSSH syntax with our metadata in comments),
// the settings file (~/.orvel/settings.conf) and the SSH integration (~/.orvel/active and the
// Include lines of ~/.ssh/config).
//
// Both programs, several runs of either and several threads of the desktop work on these files
// at once. Every write takes the registry lock (RegistryLock on ~/.orvel) for its whole
// read-modify-write; reads take no lock, as every rewrite replaces a file whole by a rename.
namespace orvel {

/// A registered classroom's SKU as stored and its SOCKS5 port.
struct ClassroomPort {
    std::string sku;
    int port = 1080;
};

/// One classroom entry as the registry hands it out; callers get copies.
struct ConnectionRecord {
    std::string sku;
    std::string name;
    std::string url;
    int socks5_port = 1080;
    std::optional<pid_t> pid;
    std::string created;
    std::string last_connected;
    std::string status = "unknown";
};

/// The [ssh] values of the settings file.
struct SSHSettings {
    std::string user = "trainee";
    std::optional<std::string> identity_file;  ///< home-relative forms expanded
    std::optional<std::string> extra_options;  ///< shown, never written into entries
};

/// The [terminal] values of the settings file.
struct TerminalSettings {
    std::optional<std::string> app;
    std::optional<std::string> custom_command;
};

/// Keys and values for update_settings, in the order they are applied; none or "" clears a key.
using SettingUpdates = std::vector<std::pair<std::string, std::optional<std::string>>>;

/// The Classroom SKU rule: trimmed and lower-cased, 1-64 of [A-Za-z0-9._-].
/// Throws std::invalid_argument with the rule's message.
std::string validate_sku(const std::string& sku);

class ConnectionManager final {
public:
    static constexpr const char* PROFILE_MARKER = "# ORVEL Connection Profile:";
    /// The entry's metadata comment keys, in the order they are looked for.
    static const std::vector<std::string> METADATA_KEYS;

    // The settings file's template: header, then the sections in this order.
    static const std::string SETTINGS_HEADER;
    static const std::string SSH_SECTION_TEMPLATE;
    static const std::string TERMINAL_SECTION_TEMPLATE;
    static const std::string SETTINGS_TEMPLATE;
    /// Section name ("ssh", "terminal") to its template text, in file order.
    static const std::vector<std::pair<std::string, std::string>> SECTION_TEMPLATES;

    /// The lines at the top of ~/.ssh/config that make ssh read our files (tilde left to ssh).
    static constexpr const char* INCLUDE_ACTIVE_LINE = "Include ~/.orvel/active";
    static constexpr const char* INCLUDE_CONFIG_LINE = "Include ~/.orvel/config";

    /// The registry in the process's home (or `config_dir`), prepared now: ~/.orvel created with
    /// mode 0700, the registry created with 0600 (both modes asserted again), the settings file
    /// written from the template or completed. Throws std::system_error (filesystem_error
    /// included) when that fails.
    explicit ConnectionManager(std::optional<std::filesystem::path> config_dir = std::nullopt);
    /// The same in `env`'s home: ~/.orvel and ~/.ssh/config below env.home.
    explicit ConnectionManager(const UserEnvironment& env,
                               std::optional<std::filesystem::path> config_dir = std::nullopt);
    /// For readers (status, listings, the desktop's periodic refresh): opening creates, re-modes
    /// and migrates nothing and never throws; a missing directory or file reads as empty. The
    /// first write through the object prepares the directory as the constructor does.
    static ConnectionManager open_read_only(const UserEnvironment& env = UserEnvironment::from_process(),
                                            std::optional<std::filesystem::path> config_dir = std::nullopt);

    /// The registry lock, for a caller whose check and write must be one step (connect's last
    /// look at the used ports and its append). Every write below takes it too; on the holding
    /// thread that nests. Taking it counts as a write: the directory is prepared first (its lock
    /// lives on it), which throws std::system_error when that fails.
    [[nodiscard]] RegistryLock lock() const;

    const std::filesystem::path& config_dir() const { return config_dir_; }
    const std::filesystem::path& config_file() const { return config_file_; }
    const std::filesystem::path& settings_file() const { return settings_file_; }
    const std::filesystem::path& ssh_config_file() const { return ssh_config_file_; }
    /// ~/.orvel/active: the short lab host names routed through the active classroom.
    std::filesystem::path active_config_file() const { return config_dir_ / "active"; }

    // Settings file. Read afresh on every call; file errors reach the caller as std::system_error.
    // A missing file reads as the defaults.
    SSHSettings get_ssh_settings() const;
    TerminalSettings get_terminal_settings() const;
    /// Rewrites only the named keys' lines (creating the file from the template when missing);
    /// every other byte of the file stays. Keys are not checked against a list. Throws
    /// std::system_error.
    void update_settings(const std::optional<SettingUpdates>& ssh, const std::optional<SettingUpdates>& terminal);
    /// Appends the sections the file lacks; a complete file is not touched. Throws std::system_error.
    void _migrate_settings_file() const;
    /// One line, trimmed; none and "" pass unchanged.
    static std::optional<std::string> _sanitize_setting_value(const std::optional<std::string>& value);
    /// Lines keep their line ends; an empty value comments the key out.
    static std::vector<std::string> _update_setting_lines(std::vector<std::string> lines, const std::string& section,
                                                          const std::string& key, const std::string& value);

    // SSH integration. The writes throw std::system_error when a file cannot be written.
    /// The ProxyCommand through 127.0.0.1:<port>; searches for the helper afresh (up to 2 s when
    /// only nc is installed). The writes below search once per ConnectionManager object.
    static std::string _get_proxy_command(int port);
    /// Routes the lab's short host names through this port ("default" when no SKU is given).
    void write_active_config(int port, const std::optional<std::string>& sku = std::nullopt) const;
    void clear_active_config() const;
    /// Puts the two Include lines at the top of ~/.ssh/config; true when it wrote the file. An
    /// existing file that lacks the registry line is first copied to config.backup.<stamp>.
    bool ensure_ssh_integration(bool backup = true) const;

    // Registry. Every call reads the file again; nothing is cached. Look-ups, removal and the name
    // change treat a SKU that breaks the rule as "not found". File errors reach the caller as
    // std::system_error.

    /// Appends an entry; throws std::invalid_argument for an invalid or registered SKU.
    ConnectionRecord add_connection(const std::string& sku, const std::string& url, int port,
                                    const std::optional<std::string>& name = std::nullopt,
                                    std::optional<pid_t> pid = std::nullopt);
    bool remove_connection(const std::string& sku);
    /// The entry's Name line, in place.
    bool update_connection_metadata(const std::string& sku, const std::string& name);
    /// A name alone changes in place; a new SKU moves the entry to the end with fresh times, in
    /// one rewrite (no moment without the entry). Throws std::invalid_argument for an invalid or
    /// taken new SKU.
    bool rename_connection(const std::string& sku, const std::optional<std::string>& new_name = std::nullopt,
                           const std::optional<std::string>& new_sku = std::nullopt);
    /// Every entry written anew from the current settings (fresh times, status active), in file
    /// order, as removing and adding each in turn would leave it; text inside an entry's span goes.
    /// One rewrite of what the file holds at that moment, so entries written meanwhile by others
    /// are neither lost nor overwritten. An entry whose SKU breaks the rule (a hand-edited marker)
    /// is left as it stands. Returns the entries rewritten, as they were read. Throws
    /// std::invalid_argument, leaving the file untouched, when an entry could not be added back
    /// (a hand-made copy that removal does not match).
    std::vector<ConnectionRecord> rewrite_all_entries();
    /// Every entry's span goes, whatever its marker's SKU says (hand-edited ones too); the text
    /// before the first entry stays. Returns the entries removed, in file order.
    std::vector<ConnectionRecord> remove_all_connections();
    std::optional<ConnectionRecord> get_connection(const std::string& sku) const;
    /// The classroom a user names with --sku (any case): its stored SKU and its port.
    std::optional<ClassroomPort> find_classroom_port(const std::string& sku) const;
    std::vector<ConnectionRecord> list_connections() const;
    /// Ports of the entries whose status is "active".
    std::set<int> get_used_ports() const;
    /// Removes the entries whose PID no longer belongs to a wstunnel; kills nothing. Returns how many.
    int cleanup_stale_connections();
    std::vector<ConnectionRecord> _parse_orvel_config() const;
    std::string _write_connection_block(const std::string& sku, const std::string& url, int port,
                                        const std::optional<std::string>& name = std::nullopt,
                                        std::optional<pid_t> pid = std::nullopt,
                                        const std::string& status = "active") const;

private:
    ConnectionManager(const UserEnvironment& env, std::optional<std::filesystem::path> config_dir, bool prepare_now);

    /// The set-up the writing constructor does, once per object, before its first write.
    void prepare() const;
    /// The registry file replaced whole by `text`; throws RegistryWriteError.
    void rewrite_registry(const std::string& text) const;
    /// _get_proxy_command with the helper searched once per object.
    std::string proxy_command(int port) const;
    /// `~` and `~/...` in the settings, expanded against this object's home.
    std::string expand_home_path(const std::string& path) const;

    std::filesystem::path home_;
    std::filesystem::path config_dir_;
    std::filesystem::path config_file_;
    std::filesystem::path settings_file_;
    std::filesystem::path ssh_config_file_;
    // Touched only with the registry lock held (its in-process part guards them between threads).
    mutable bool prepared_ = false;
    mutable std::optional<std::optional<SocksProxyHelper>> helper_;
};

}  // namespace orvel
