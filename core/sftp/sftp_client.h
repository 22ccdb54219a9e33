#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "core/app/cancel.h"

// File transfer with a lab machine over SFTP, normally through a classroom's SOCKS5 proxy.
// The lab's host keys are accepted as presented: lab machines are rebuilt all the time.

struct ssh_session_struct;
struct ssh_key_struct;
struct sftp_session_struct;

namespace orvel {
namespace sftp_detail {
struct PipeItem;
}

/// One remote directory entry (a listing) or one remote path (`stat`).
struct RemoteFile {
    std::string name;
    std::string path;
    std::uint64_t size = 0;
    bool is_dir = false;
    bool is_link = false;
    std::string permissions;  ///< nine characters, "rwxr-xr-x"
    std::uint32_t owner = 0;
    std::uint32_t group = 0;
    std::time_t mtime = 0;
    std::time_t atime = 0;

    /// The long-listing line: "drwxr-xr-x       4096 2024-03-01 09:05 name".
    std::string to_string() const;
};

/// One progress report of a transfer, made afresh for every block.
struct TransferProgress {
    std::string filename;
    std::uint64_t transferred = 0;
    std::uint64_t total = 0;
    double percent = 0;
    double speed = 0;    ///< bytes per second
    double elapsed = 0;  ///< seconds since the transfer started
    double eta = 0;      ///< seconds left

    /// The report from the bytes so far, the file's size and the seconds since the start.
    static TransferProgress make(std::string filename, std::uint64_t current, std::uint64_t total, double elapsed);

    /// The progress line: "report.pdf: 50.0% (1.0 MB/2.0 MB) 512.0 KB/s ETA: 2s"; "ETA: --:--"
    /// when nothing is left or the estimate cannot be known (over a century).
    std::string to_string() const;
};

using ProgressCallback = std::function<void(const TransferProgress&)>;
/// Receives the one-line notes a directory download makes about entries it leaves out.
using WarningCallback = std::function<void(const std::string&)>;

/// One file of a batch transfer (SFTPClient::download_files, upload_files).
struct BatchFile {
    std::string remote_path;
    std::filesystem::path local_path;
    /// Downloads: the remote file's size as a listing showed it. Without it the batch asks the
    /// server first, one round trip per file.
    std::optional<std::uint64_t> size;
};

/// What a batch transfer reports, on the calling thread, file by file in the order given: for
/// each file `started`, its `progress` reports, then `finished` or `failed`. The index is the
/// file's place in the batch.
struct BatchCallbacks {
    std::function<void(std::size_t index)> started;
    ProgressCallback progress;
    std::function<void(std::size_t index)> finished;
    /// The file's error (SFTPError, std::system_error, ...); the batch goes on with the next file.
    std::function<void(std::size_t index, const std::exception& error)> failed;
};

struct RemotePath {
    std::string user;
    std::string host;
    std::string path;
};

/// "512.0 B", "1.5 KB", ... "1.0 PB".
std::string format_size(double size);
/// "59s", "2:05", "1:02:00" (the seconds of an hour-long time always read "00"). Negative and
/// NaN read "0s"; times beyond 10^15 s are shown as that.
std::string format_time(double seconds);
/// Splits "user@host:path". Throws std::invalid_argument with the user-facing text.
RemotePath parse_remote_path(const std::string& remote_spec);
/// "rwxr-xr-x" from the permission bits of `mode`; set-id and sticky bits are not shown.
std::string permissions_to_string(std::uint32_t mode);
/// Reports the progress line (Level::progress), which replaces the previous one.
void print_progress(const TransferProgress& progress);

/// What stopped a log-in; `none` when it worked (or for a failure that was no log-in).
enum class SFTPLoginError {
    none,
    library_unavailable,  ///< libssh could not be initialised
    proxy_unreachable,    ///< no connection to the SOCKS5 proxy
    proxy_refused,        ///< the proxy answered but did not connect to the host (or is no SOCKS5 proxy)
    host_unreachable,     ///< a direct connection failed: name not resolved, refused, timed out
    handshake_failed,     ///< the SSH transport did not start (no SSH server, protocol failure, time-out)
    key_unusable,         ///< the key file cannot be read or holds no supported key
    auth_failed,          ///< the server refused the log-in, or no method was available
    sftp_unavailable,     ///< logged in, but the SFTP subsystem did not start
    cancelled,            ///< the cancel check answered true before the connection stood
};

/// The outcome of SFTPClient::login.
struct SFTPLoginResult {
    SFTPLoginError error = SFTPLoginError::none;
    std::string detail;  ///< on failure "Failed to connect to <hostname>: <reason>"
    bool ok() const { return error == SFTPLoginError::none; }
};

/// A failure of the connection as a whole: connecting, logging in, or using a closed client.
class SFTPConnectionError final : public std::runtime_error {
public:
    explicit SFTPConnectionError(const std::string& text, SFTPLoginError login_error = SFTPLoginError::none)
        : std::runtime_error(text), login_error_(login_error) {}
    /// What stopped the log-in; `none` for a client used while not connected.
    SFTPLoginError login_error() const { return login_error_; }

private:
    SFTPLoginError login_error_;
};

/// A transfer stopped because its cancel check answered true. A directory transfer counts the
/// files it completed before it stopped; a single file counts none.
class TransferCancelled final : public std::runtime_error {
public:
    explicit TransferCancelled(int files_done = 0)
        : std::runtime_error("Transfer cancelled"), files_done_(files_done) {}
    int files_done() const { return files_done_; }

private:
    int files_done_;
};

/// A failure of a file operation. From the SFTP server, code() tells the kind:
/// no_such_file_or_directory, permission_denied, or io_error for every other status. The
/// transfers also use it for a missing local file, a local path that is not a directory, a link
/// loop in a local tree, and a name from the server that cannot be a local file name.
class SFTPError final : public std::runtime_error {
public:
    SFTPError(std::errc code, const std::string& text) : std::runtime_error(text), code_(code) {}
    std::errc code() const { return code_; }

private:
    std::errc code_;
};

/// One SFTP connection at a time. Remote operations throw SFTPConnectionError while the client
/// is not connected, SFTPError for failure statuses of the server, and std::system_error (or
/// std::filesystem::filesystem_error) for local file failures. Used by one thread at a time.
class SFTPClient final {
public:
    static constexpr int DEFAULT_PORT = 22;
    static constexpr const char* DEFAULT_SOCKS_HOST = "127.0.0.1";
    static constexpr int DEFAULT_SOCKS_PORT = 1080;
    /// Block size of transfers: one progress report per block.
    static constexpr std::size_t BUFFER_SIZE = 32768;

    explicit SFTPClient(bool use_proxy = true, std::string socks_host = DEFAULT_SOCKS_HOST,
                        int socks_port = DEFAULT_SOCKS_PORT);
    /// Leaving the scope closes the connection.
    ~SFTPClient();
    SFTPClient(const SFTPClient&) = delete;
    SFTPClient& operator=(const SFTPClient&) = delete;

    /// Opens the TCP connection (through the proxy, the name resolved there, or direct), the
    /// SSH transport and the SFTP session, logging in with the key file (the password as its
    /// passphrase), else the password, else the keys of the SSH agent. A connected client is
    /// closed first; a failed log-in leaves nothing open. The connection and the SSH handshake
    /// look at `cancelled` at least every CANCEL_POLL. Never throws.
    SFTPLoginResult login(const std::string& hostname, const std::string& username,
                          const std::optional<std::string>& password = std::nullopt,
                          const std::optional<std::string>& key_filename = std::nullopt, int port = DEFAULT_PORT,
                          double timeout = 30.0, const CancelCheck& cancelled = {});
    /// login, throwing SFTPConnectionError (with its detail and kind) when it fails.
    void connect(const std::string& hostname, const std::string& username,
                 const std::optional<std::string>& password = std::nullopt,
                 const std::optional<std::string>& key_filename = std::nullopt, int port = DEFAULT_PORT,
                 double timeout = 30.0, const CancelCheck& cancelled = {});
    /// Closes session, transport and socket; never fails; safe to repeat.
    void close() noexcept;
    /// The cipher the session sends with ("aes128-gcm@openssh.com"), "" when not connected.
    std::string cipher() const;

    /// Entries without "." and "..": directories first, then by lower-cased name, else in the
    /// server's order.
    std::vector<RemoteFile> listdir(const std::string& path = ".");
    /// Attributes of `path`, links followed.
    RemoteFile stat(const std::string& path);
    /// False for any failure status of the server.
    bool exists(const std::string& path);
    void mkdir(const std::string& path, std::uint32_t mode = 0755);
    /// Creates every missing level of `path`.
    void makedirs(const std::string& path, std::uint32_t mode = 0755);
    void rename(const std::string& old_path, const std::string& new_path);
    /// rename() that replaces a file at `new_path`, in one step where the server can
    /// (posix-rename@openssh.com); elsewhere the file there is removed first when the server
    /// refuses to rename onto it. A directory at `new_path` is never replaced.
    void replace(const std::string& old_path, const std::string& new_path);
    /// Removes a remote file (not a directory).
    void remove(const std::string& path);

    // The transfers look at `cancelled` at least every CANCEL_POLL and then throw
    // TransferCancelled. A cancel waits for the replies already on their way (at most 8 MiB),
    // so that the session stays usable.

    /// Fetches a remote file. An existing local directory receives the file under its remote
    /// name. The content goes to a temporary file beside the target that replaces the target
    /// only when complete, so a failed or cancelled download leaves an existing file as it was
    /// and no temporary file.
    void download(const std::string& remote_path, const std::filesystem::path& local_path,
                  const ProgressCallback& progress_callback = nullptr, const CancelCheck& cancelled = {});
    /// Sends a local file; an existing remote directory receives it under its local name. The
    /// protocol writes the target in place: a failed or cancelled upload leaves the part sent.
    /// A local file that changes size while it is sent fails the upload (SFTPError, io_error)
    /// and its remote copy is removed.
    void upload(const std::filesystem::path& local_path, const std::string& remote_path,
                const ProgressCallback& progress_callback = nullptr, const CancelCheck& cancelled = {});
    /// Fetches the entries of a remote directory into a local one, recursively; returns the
    /// number of files. Entry names that could step outside the local directory are refused;
    /// links to directories and dangling links are left out with a note to `warning_callback`
    /// (print_warn when none is given).
    int download_directory(const std::string& remote_path, const std::filesystem::path& local_path,
                           const ProgressCallback& progress_callback = nullptr,
                           const WarningCallback& warning_callback = nullptr, const CancelCheck& cancelled = {});
    /// Sends the entries of a local directory (links to directories followed) into a remote
    /// one, recursively; returns the number of files. A link cycle ends with an error.
    int upload_directory(const std::filesystem::path& local_path, const std::string& remote_path,
                         const ProgressCallback& progress_callback = nullptr, const CancelCheck& cancelled = {});

    /// Batch transfers: many files moved together, several at a time, which spares most round
    /// trips when the files are small. Each file behaves as download() or upload() would treat
    /// it (temporary file renamed when complete; into a directory target under its own name),
    /// but a failed file does not end the batch: it is reported to `callbacks.failed`. Returns
    /// the number of files completed. A cancel throws TransferCancelled with that number; files
    /// completed after the first unreported one are not counted (and downloads among them are
    /// not kept). Throws SFTPConnectionError when not connected, and SFTPError when the
    /// connection breaks.
    int download_files(const std::vector<BatchFile>& files, const BatchCallbacks& callbacks = {},
                       const CancelCheck& cancelled = {});
    int upload_files(const std::vector<BatchFile>& files, const BatchCallbacks& callbacks = {},
                     const CancelCheck& cancelled = {});

    /// The whole content of a remote file.
    std::string read_file(const std::string& remote_path);

    bool use_proxy() const { return use_proxy_; }
    const std::string& socks_host() const { return socks_host_; }
    int socks_port() const { return socks_port_; }
    bool connected() const { return connected_; }
    /// Whether the SFTP session is open (it is exactly while connected).
    bool has_session() const { return sftp_ != nullptr; }
    const std::optional<std::string>& hostname() const { return hostname_; }
    const std::optional<std::string>& username() const { return username_; }

private:
    struct KeyFree {
        void operator()(ssh_key_struct* key) const;
    };
    using PrivateKey = std::unique_ptr<ssh_key_struct, KeyFree>;

    /// The key file (RSA, ECDSA, Ed25519, or DSA where libssh still has it), the password as its
    /// passphrase. Throws std::invalid_argument "Unable to load private key: <key_filename>", or
    /// std::system_error when the file cannot be read.
    static PrivateKey _load_private_key(const std::string& key_filename, const std::optional<std::string>& password);
    void _check_connected() const;
    /// The SSH handshake without blocking, so that `cancelled` is asked between the server's
    /// answers; false when it answered true. Throws std::runtime_error with the reason.
    bool _handshake(const std::string& hostname, const CancelCheck& cancelled);
    void _authenticate(const std::string& username, const std::optional<std::string>& password,
                       const std::optional<std::string>& key_filename);
    /// The local file a download of `remote_path` to `local_path` writes (inside `local_path` when
    /// that is a directory); creates the directories above it.
    static std::filesystem::path _download_target(const std::string& remote_path,
                                                  const std::filesystem::path& local_path);
    /// The steps of a directory download, in order; throws the first failure met while listing.
    void _list_download(const std::string& remote_path, const std::filesystem::path& local_path,
                        std::vector<sftp_detail::PipeItem>& items, const CancelCheck& cancelled);
    void _list_upload(const std::filesystem::path& local_path, const std::string& remote_path,
                      std::vector<sftp_detail::PipeItem>& items, std::vector<std::pair<dev_t, ino_t>>& ancestors,
                      const CancelCheck& cancelled);
    [[noreturn]] void _throw_sftp_error(const std::string& what) const;

    bool use_proxy_;
    std::string socks_host_;
    int socks_port_;
    bool connected_ = false;
    std::optional<std::string> hostname_;
    std::optional<std::string> username_;
    int socket_ = -1;                        // ours: libssh never closes a socket it was given
    ssh_session_struct* session_ = nullptr;  // the transport
    sftp_session_struct* sftp_ = nullptr;
    std::chrono::milliseconds timeout_{30000};
};

}  // namespace orvel
