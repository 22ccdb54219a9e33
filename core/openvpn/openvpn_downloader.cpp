/*
 * Fetches the OpenVPN configuration from the workstation over SFTP, saves it locally and can also
 * learn the lab DNS server from the workstation's /etc/resolv.conf. The free download functions
 * all go through run_download, which builds an OpenVPNDownloader, logs in, optionally detects DNS,
 * downloads, adjusts the SOCKS port and disconnects. Login must come first: without it
 * find_config_file and download_config throw, and detect_dns_server returns none. The search
 * leaves its reasons in checked_locations_, from which download_config words its not-found error.
 * Exceptions from these steps become a ConfigDownloadResult, which download_failure_text turns
 * into a message for the user.
 */
#include "core/openvpn/openvpn_downloader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "core/app/console.h"
#include "core/app/constants.h"
#include "core/app/paths.h"
#include "core/fs/atomic_file.h"
#include "core/sftp/ssh_library.h"
#include "core/text/strings.h"
#include "core/text/utf8.h"

namespace orvel {
namespace {

// A newline does not count as a blank here. patch_socks_port_text keeps the line end inside each
// line, and blanks must not run past it.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

std::string not_found_text(const std::vector<std::string>& notes) {
    std::string text = "OpenVPN configuration not found on workstation.\n\nChecked locations:\n";
    for (const auto& note : notes) text += "  \u2022 " + note + "\n";
    text +=
        "\nPlease run the OpenVPN installation script on the workstation:\n"
        "  sudo ./install-openvpn-workstation-vosk.sh\n"
        "\nOr manually copy the config file to /home/trainee/orvel-vpn.ovpn";
    return text;
}

/// Creates `dir` with its parents; false when refused for lack of permission.
bool make_folder(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // A folder that already exists is no error for create_directories, so it counts as success
    // too.
    if (!ec) return true;
    if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) return false;
    // Other failures, such as a plain file standing in the way, are thrown instead of leading to
    // the fallback folder. The exception is a std::system_error, so run_download reports it as
    // write_failed.
    throw std::filesystem::filesystem_error("cannot create directory", dir, ec);
}

}  // namespace

bool ssh_library_available() { return ssh_library().available; }
std::optional<std::string> ssh_library_error() { return ssh_library().error; }
// The SFTP client is part of the core library itself, so it is there whenever the library is.
bool sftp_available() { return ssh_library_available(); }

// Picks a folder by what already exists under `home` and creates nothing. On Linux the test is for
// .config, not for openvpn inside it: with home /home/a the answer is /home/a/.config/openvpn when
// /home/a/.config is a directory, else /home/a/openvpn-configs. The cases that break share that
// last fallback, while Windows returns its path unchecked. The error_code overloads make an
// unreadable folder count as absent instead of throwing.
std::string get_default_config_dir(Platform platform, const std::string& home) {
    const std::filesystem::path h(home);
    std::error_code ec;
    switch (platform) {
        case Platform::Linux:
            if (std::filesystem::is_directory(h / ".config", ec)) return (h / ".config" / "openvpn").string();
            break;
        case Platform::MacOS:
            if (std::filesystem::is_directory(h / "Library" / "Application Support" / "Tunnelblick", ec)) {
                return (h / "Library" / "Application Support" / "Tunnelblick" / "Configurations").string();
            }
            break;
        case Platform::Windows:
            return (h / "OpenVPN" / "config").string();
    }
    return (h / "openvpn-configs").string();
}

std::string get_default_config_dir() { return get_default_config_dir(current_platform(), home_dir()); }

std::string get_config_instructions(Platform platform) {
    switch (platform) {
        case Platform::Linux:
            return "\nTo connect to VPN on Linux:\n"
                   "  1. Start SOCKS5 tunnel: orvel connect <lab-url>\n"
                   "  2. Start OpenVPN: sudo openvpn --config ~/openvpn-configs/orvel-vpn.ovpn\n"
                   "  3. Configure DNS: sudo openvpn-dns-helper.sh start\n";
        case Platform::MacOS:
            return std::string("\nTo connect to VPN on macOS:\n") +
                   "\u26a0\ufe0f  Use Tunnelblick, not \"OpenVPN Connect\" from OpenVPN Inc.\n"
                   "   OpenVPN Connect doesn't support socks-proxy option.\n"
                   "\nOption 1: Tunnelblick (Recommended)\n"
                   "  1. Install Tunnelblick: " +
                   TUNNELBLICK_URL +
                   "\n"
                   "  2. Double-click the .ovpn file to import it\n"
                   "  3. Start SOCKS5 tunnel: orvel connect <lab-url>\n"
                   "  4. Connect via Tunnelblick menu bar icon\n"
                   "\nOption 2: Command-line via Homebrew\n"
                   "  brew install openvpn\n"
                   "  sudo /opt/homebrew/opt/openvpn/sbin/openvpn --config ~/openvpn-configs/orvel-vpn.ovpn\n";
        case Platform::Windows:
            return std::string("\nTo connect to VPN on Windows:\n") + "  1. Install OpenVPN: " + OPENVPN_DOWNLOADS_URL +
                   "\n"
                   "  2. Copy the .ovpn file to C:\\Users\\<you>\\OpenVPN\\config\\\n"
                   "  3. Start SOCKS5 tunnel: orvel connect <lab-url>\n"
                   "  4. Right-click OpenVPN GUI tray icon \u2192 Connect\n";
    }
    // Reached only for a Platform value that none of the cases handles.
    return "\nTo connect to VPN:\n"
           "  1. Install OpenVPN for your platform\n"
           "  2. Start SOCKS5 tunnel: orvel connect <lab-url>\n"
           "  3. Run: sudo openvpn --config orvel-vpn.ovpn\n";
}

std::string get_sftp_install_instructions() {
    std::string text =
        "SSH/SFTP support (libssh) is required for SFTP file transfers.\n"
        "\nInstall it with your platform's packages:\n"
        "  Linux (VOSK/Tovanel, recommended): sudo dnf install libssh\n"
        "  Linux (Debian/Ubuntu):             sudo apt install libssh-4 ncat\n"
        "  macOS:                             brew install libssh\n"
        "  Windows:                           reinstall ORVEL (the library ships with it)\n"
        "\nAfter installing, restart ORVEL.";
    // The loader's reason is added only when there is one, so the text also stands without it.
    if (const auto error = ssh_library_error()) text += "\nError details: " + *error;
    return text;
}

// Hands the message to `printer` one line per call, without line ends, so the caller decides where
// and how the lines appear.
void report_sftp_unavailable(const std::function<void(const std::string&)>& printer) {
    printer("SFTP support not available");
    if (const auto error = ssh_library_error()) printer("Details: " + *error);
    printer("Install the SSH/SFTP library (libssh) and a SOCKS client (ncat), then run ORVEL again");
}

// Returns the address of the first nameserver line that starts with LAB_DNS_PREFIX, so servers
// outside the lab listed before it are passed over. The prefix is compared as text, and the
// address is returned as written.
std::optional<std::string> lab_dns_server_from_resolv_conf(const std::string& resolv_conf) {
    std::size_t start = 0;
    // With <= a text ending in a newline gets one more pass over an empty last line, which is
    // skipped. For "a\n" the start goes 0, 2, 3 and the loop ends, since 3 is past the size of 2.
    while (start <= resolv_conf.size()) {
        std::size_t end = resolv_conf.find('\n', start);
        if (end == std::string::npos) end = resolv_conf.size();
        const std::string line = text::trim(resolv_conf.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line[0] == '#' || !text::starts_with(line, "nameserver")) continue;
        std::vector<std::string> fields;
        // Splits the line at runs of blanks: i moves to the start of a field and j to its end.
        // "nameserver   X" gives two fields however many blanks lie between, and anything after
        // the address becomes further fields that are ignored.
        for (std::size_t i = 0; i < line.size();) {
            while (i < line.size() && (is_space(line[i]) || line[i] == '\n')) ++i;
            std::size_t j = i;
            while (j < line.size() && !is_space(line[j])) ++j;
            if (j > i) fields.push_back(line.substr(i, j - i));
            i = j;
        }
        // A nameserver line without an address has a single field, so the size must be checked
        // before fields[1] is read.
        if (fields.size() >= 2 && text::starts_with(fields[1], LAB_DNS_PREFIX)) return fields[1];
    }
    return std::nullopt;
}

std::string patch_socks_port_text(const std::string& content, int socks_port) {
    static const std::string keyword = "socks-proxy";
    static const std::string host = "127.0.0.1";
    std::string out;
    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t end = content.find('\n', start);
        // Each line keeps its newline, so joining the lines again reproduces untouched text byte
        // for byte, including a last line without a newline.
        end = end == std::string::npos ? content.size() : end + 1;
        const std::string line = content.substr(start, end - start);
        start = end;

        std::size_t i = keyword.size();
        // Moves the shared position i past blanks and answers whether there was at least one, so
        // fields that run together do not match.
        const auto blanks = [&] {
            const std::size_t from = i;
            while (i < line.size() && is_space(line[i])) ++i;
            return i > from;
        };
        // The order of these tests matters: blanks() moves i to the host before the host is
        // compared there. It runs only after the keyword matched, so i is never beyond the end of
        // the line, where compare would throw.
        bool match =
            line.compare(0, keyword.size(), keyword) == 0 && blanks() && line.compare(i, host.size(), host) == 0;
        if (match) {
            i += host.size();
            match = blanks();
        }
        if (match) {
            const std::size_t digits = i;
            while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
            // At least one digit is needed, so a line with a word in place of the port stays as it
            // is.
            match = i > digits;
        }
        out += match ? keyword + " " + host + " " + std::to_string(socks_port) + line.substr(i) : line;
    }
    return out;
}

void patch_ovpn_socks_port(const std::string& filepath, int socks_port) {
    // The file is read in full before the write starts, so using the same path for both is no
    // conflict. Failures are thrown to the caller.
    fs::write_file_atomically(filepath, patch_socks_port_text(fs::read_file(filepath), socks_port));
}

// A missing port and a port of 0 both mean SOCKS5_PORT. Without the SSH library the constructor
// throws, so no downloader exists that could not log in for that reason, and run_download reports
// it as sftp_unavailable.
OpenVPNDownloader::OpenVPNDownloader(bool use_proxy, std::optional<int> socks_port)
    : socks_port_(socks_port && *socks_port != 0 ? *socks_port : SOCKS5_PORT), use_proxy_(use_proxy) {
    if (!ssh_library_available()) {
        std::string text = "The SSH library (libssh) is required for downloading the OpenVPN configuration.";
        if (const auto error = ssh_library_error()) text += "\nError details: " + *error;
        throw AvailabilityError(text + "\n\n" + get_sftp_install_instructions());
    }
    if (!sftp_available()) throw AvailabilityError("The SFTP client module is not available.");
}

// The new client is a local until its login succeeds. A failed attempt therefore discards it and
// leaves an earlier client and connected_ as they were, while a success replaces the earlier
// client.
SFTPLoginResult OpenVPNDownloader::login(const std::string& hostname, const std::string& username,
                                         const std::string& password, int port) {
    auto client = std::make_unique<SFTPClient>(use_proxy_, SFTPClient::DEFAULT_SOCKS_HOST, socks_port_);
    SFTPLoginResult result = client->login(hostname, username, password, std::nullopt, port);
    if (result.ok()) {
        sftp_client_ = std::move(client);
        connected_ = true;
    }
    return result;
}

// The throwing form of login: the exception carries both the detail text and the error code.
void OpenVPNDownloader::connect(const std::string& hostname, const std::string& username, const std::string& password,
                                int port) {
    const SFTPLoginResult result = login(hostname, username, password, port);
    if (!result.ok()) throw SFTPConnectionError(result.detail, result.error);
}

// The client object is kept after closing. It is connected_ turning false that makes the other
// methods refuse to work until the next login.
void OpenVPNDownloader::disconnect() noexcept {
    if (!sftp_client_) return;
    sftp_client_->close();
    connected_ = false;
}

// Detection is a bonus to the download, so the failures caught here end in none, at most with a
// printed warning.
std::optional<std::string> OpenVPNDownloader::detect_dns_server() {
    if (!connected_ || !sftp_client_) return std::nullopt;
    if (!sftp_client_->has_session()) {
        print_line("Warning: SFTP client not fully initialized");
        return std::nullopt;
    }
    try {
        const std::string content = sftp_client_->read_file("/etc/resolv.conf");
        // Thrown to reach the general handler below, which prints it with the same warning as
        // other read errors.
        if (!text::is_valid_utf8(content)) throw std::runtime_error("the file is not valid UTF-8 text");
        return lab_dns_server_from_resolv_conf(content);
    } catch (const SFTPError& e) {
        // A workstation without this file, or one that denies access to it, is an ordinary case
        // and yields none without a warning.
        if (e.code() == std::errc::no_such_file_or_directory || e.code() == std::errc::permission_denied) {
            return std::nullopt;
        }
        print_line(std::string("Warning: Could not read /etc/resolv.conf: ") + e.what());
    } catch (const std::exception& e) {
        print_line(std::string("Warning: Could not read /etc/resolv.conf: ") + e.what());
    }
    return std::nullopt;
}

std::optional<std::string> OpenVPNDownloader::find_config_file() {
    if (!connected_) throw std::runtime_error("Not connected. Call connect() first.");
    // Notes from an earlier search are dropped, so the not-found text describes this search only.
    checked_locations_.clear();
    // The order of ALTERNATIVE_LOCATIONS sets the preference: the first path that exists and is
    // not empty wins. An error at one path is noted and the search goes on, so one denied folder
    // does not hide a usable file further down the list.
    for (const auto& path : ALTERNATIVE_LOCATIONS) {
        try {
            if (!sftp_client_->exists(path)) {
                checked_locations_.push_back(path + " (not found)");
                continue;
            }
            if (sftp_client_->stat(path).size > 0) return path;
            checked_locations_.push_back(path + " (empty file)");
        } catch (const SFTPError& e) {
            checked_locations_.push_back(path + (e.code() == std::errc::permission_denied
                                                     ? std::string(" (permission denied)")
                                                     : " (" + std::string(e.what()) + ")"));
        } catch (const std::exception& e) {
            checked_locations_.push_back(path + " (error: " + e.what() + ")");
        }
    }
    return std::nullopt;
}

std::string OpenVPNDownloader::download_config(const std::optional<std::string>& output_dir,
                                               const ProgressCallback& progress_callback,
                                               const CancelCheck& cancelled) {
    if (!connected_) throw std::runtime_error("Not connected. Call connect() first.");
    // The search comes before any local step, so when nothing is found no folder or file has been
    // created here.
    const auto remote = find_config_file();
    if (!remote) throw ConfigNotFoundError(not_found_text(checked_locations_));

    std::filesystem::path folder = output_dir ? expand_home(*output_dir) : get_default_config_dir();
    // Only a refusal to create the folder leads to the one under Downloads; an existing folder
    // passes this test even when it is not writable. The file may thus land outside `output_dir`,
    // and callers must use the returned path.
    if (!make_folder(folder)) {
        folder = std::filesystem::path(home_dir()) / "Downloads" / "openvpn-configs";
        std::filesystem::create_directories(folder);
    }
    const std::filesystem::path target = folder / OPENVPN_CONFIG_FILE;

    // The file carries the VPN's keys: a new file starts out owner-only, so the download (which
    // keeps the mode of the file it replaces) is never readable by others, not even for a moment.
    const int placeholder = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    // The descriptor is closed at once, but its value stays in use as a flag: 0 or more means this
    // call created the file. O_EXCL makes open fail when the file already exists, and then the
    // value is negative.
    if (placeholder >= 0) ::close(placeholder);
    try {
        sftp_client_->download(*remote, target, progress_callback, cancelled);
    } catch (const TransferCancelled&) {
        // Only a file created by this call is removed. A configuration from an earlier download is
        // not deleted because a new one was cancelled.
        if (placeholder >= 0) ::unlink(target.c_str());
        // Passed on unchanged, so that run_download can report cancelled; the handler below would
        // wrap it as a DownloadIOError.
        throw;
    } catch (const std::exception& e) {
        if (placeholder >= 0) ::unlink(target.c_str());
        // The client's own failures are the workstation's side; the rest is writing here.
        const bool remote_side = dynamic_cast<const SFTPError*>(&e) || dynamic_cast<const SFTPConnectionError*>(&e);
        // The last argument says whether the failure was local. run_download turns it into
        // write_failed when true and transfer_failed when false.
        throw DownloadIOError("Failed to download file from " + *remote + ": " + e.what(), !remote_side);
    }
    ::chmod(target.c_str(), 0600);
    return target.string();
}

namespace {

ConfigDownloadResult run_download(const std::string& hostname, const std::string& username, const std::string& password,
                                  const std::optional<std::string>& output_dir, bool use_proxy,
                                  const ProgressCallback& progress_callback, std::optional<int> socks_port,
                                  bool detect_dns, const CancelCheck& cancelled) {
    ConfigDownloadResult result;
    // Replaces the whole result but carries login_error over, so login_error must be set before
    // this is called. The handlers below use it for its effect on `result` and ignore the returned
    // copy.
    const auto failed = [&result](ConfigDownloadError error, const std::string& text) {
        result = {false, text, std::nullopt, error, result.login_error};
        return result;
    };
    // The optional lets the constructor throw inside the try block while the object itself lives
    // on for the steps after it.
    std::optional<OpenVPNDownloader> downloader;
    try {
        downloader.emplace(use_proxy, socks_port);
    } catch (const std::exception& e) {
        return failed(ConfigDownloadError::sftp_unavailable, e.what());
    }
    const SFTPLoginResult login = downloader->login(hostname, username, password, 22);
    if (!login.ok()) {
        result.login_error = login.error;
        // A rejected login and an unusable key both count as auth_failed; the remaining login
        // errors become connect_failed. No disconnect is needed on this way out, since a failed
        // login stores no client.
        const bool refused = login.error == SFTPLoginError::auth_failed || login.error == SFTPLoginError::key_unusable;
        return failed(refused ? ConfigDownloadError::auth_failed : ConfigDownloadError::connect_failed, login.detail);
    }
    // The handlers run from specific to general, as the first match wins. DownloadIOError comes
    // before std::system_error so that its local flag is used, and std::system_error covers errors
    // such as a folder that could not be created.
    try {
        std::optional<std::string> dns;
        if (detect_dns) {
            // The inner try keeps a failed DNS lookup from costing the user the configuration:
            // `dns` stays empty and the download goes on.
            try {
                dns = downloader->detect_dns_server();
            } catch (const std::exception& e) {
                print_line(std::string("DNS detection failed: ") + e.what());
            }
        }
        const std::string saved = downloader->download_config(output_dir, progress_callback, cancelled);
        // With no port, 0 or SOCKS5_PORT the file stays as downloaded. This matches the
        // constructor, which uses SOCKS5_PORT for the first two. A failed rewrite makes the whole
        // result a failure, although the file is already saved.
        if (socks_port && *socks_port != SOCKS5_PORT && *socks_port != 0) patch_ovpn_socks_port(saved, *socks_port);
        result = {true, saved, dns};
    } catch (const ConfigNotFoundError& e) {
        failed(ConfigDownloadError::not_found, e.what());
    } catch (const TransferCancelled& e) {
        failed(ConfigDownloadError::cancelled, e.what());
    } catch (const DownloadIOError& e) {
        failed(e.local() ? ConfigDownloadError::write_failed : ConfigDownloadError::transfer_failed, e.what());
    } catch (const std::system_error& e) {
        failed(ConfigDownloadError::write_failed, e.what());
    } catch (const std::exception& e) {
        failed(ConfigDownloadError::unexpected, e.what());
    }
    // The handlers fall through to here, so the session is closed after a failed download as well
    // as after a good one.
    downloader->disconnect();
    return result;
}

}  // namespace

ConfigDownloadResult download_openvpn_config_with_dns(const std::string& hostname, const std::string& username,
                                                      const std::string& password,
                                                      const std::optional<std::string>& output_dir, bool use_proxy,
                                                      const ProgressCallback& progress_callback,
                                                      std::optional<int> socks_port, const CancelCheck& cancelled) {
    ConfigDownloadResult result = run_download(hostname, username, password, output_dir, use_proxy, progress_callback,
                                               socks_port, true, cancelled);
    // This variant prints the failure itself; fetch_openvpn_config stays silent and leaves the
    // wording to its caller. A failed result carries no DNS server, even if one had been detected.
    if (!result.success) print_error("OpenVPN configuration download failed: " + result.result);
    return result;
}

ConfigDownloadResult fetch_openvpn_config(const std::string& hostname, const std::string& username,
                                          const std::string& password, const std::optional<std::string>& output_dir,
                                          bool use_proxy, const ProgressCallback& progress_callback,
                                          std::optional<int> socks_port, const CancelCheck& cancelled) {
    // DNS detection is off, so the result's DNS field stays empty here.
    return run_download(hostname, username, password, output_dir, use_proxy, progress_callback, socks_port, false,
                        cancelled);
}

// Depends on `result.result` holding the error text after a failure and the saved path after a
// success. The not-found and cancelled texts are passed on without a prefix, and for `none` the
// path comes back as it is.
std::string download_failure_text(const ConfigDownloadResult& result) {
    switch (result.error) {
        case ConfigDownloadError::connect_failed:
        case ConfigDownloadError::auth_failed:
            // Login and connection failures share one checklist, which covers both the tunnel and
            // the credentials.
            return "Connection failed: " + result.result +
                   "\n\nMake sure:\n"
                   "1. SOCKS5 tunnel is running (orvel connect <lab-url>)\n"
                   "2. Workstation is reachable through the tunnel\n"
                   "3. Username/password are correct";
        case ConfigDownloadError::not_found:
        case ConfigDownloadError::cancelled:
        case ConfigDownloadError::none:
            return result.result;
        case ConfigDownloadError::transfer_failed:
        case ConfigDownloadError::write_failed:
            return "Download error: " + result.result;
        case ConfigDownloadError::sftp_unavailable:
        case ConfigDownloadError::unexpected:
            break;
    }
    return "Unexpected error: " + result.result;
}

Outcome download_openvpn_config(const std::string& hostname, const std::string& username, const std::string& password,
                                const std::optional<std::string>& output_dir, bool use_proxy,
                                const ProgressCallback& progress_callback, std::optional<int> socks_port) {
    // No cancel check is passed on, so a caller that needs to stop a transfer should use
    // fetch_openvpn_config.
    const ConfigDownloadResult result =
        fetch_openvpn_config(hostname, username, password, output_dir, use_proxy, progress_callback, socks_port);
    return {result.success, result.success ? result.result : download_failure_text(result)};
}

}  // namespace orvel
