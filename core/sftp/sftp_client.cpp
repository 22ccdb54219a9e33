// SFTPClient: connection, log-in and the small remote operations. Transfers are in
// sftp_transfer.cpp, the command-line functions in sftp_cli.cpp.
#include "core/sftp/sftp_client.h"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#if defined(__linux__) && defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/app/constants.h"
#include "core/net/socks5_client.h"
#include "core/sftp/sftp_internal.h"
#include "core/sftp/sftp_pipeline.h"
#include "core/sftp/ssh_library.h"

namespace orvel {
namespace {

// Opens one SSH connection over a socket it owns, made directly or through a SOCKS5 proxy, logs
// in, starts SFTP on it and runs the small remote operations. login() takes the steps in a fixed
// order: socket, session options, handshake, authentication, SFTP start. A failure at one of them
// goes through close(), which tears down whatever exists so far. A cancel is noticed in two ways:
// the handshake asks between non-blocking steps, while the blocking calls after it are ended by a
// watcher thread. The remote operations start with _check_connected() and turn a server's refusal
// into an SFTPError through _throw_sftp_error().
constexpr const char* CANCELLED = "Log-in cancelled";

/// While it lives, a watcher thread looks at `cancelled` every CANCEL_POLL and, once it answers
/// true, shuts the socket down, which ends any blocking call waiting on it.
class ShutdownOnCancel final {
public:
    // Without a check or a socket no thread starts, so the destructor has nothing to join and
    // fired() stays false. The check is copied into the thread and runs there, not on the thread
    // that is logging in.
    ShutdownOnCancel(int fd, const CancelCheck& cancelled) {
        if (!cancelled || fd < 0) return;
        watcher_ = std::thread([this, fd, cancelled] {
            // The lock is held throughout except inside wait_for, even while the check runs. So a
            // destructor cannot set done_ and notify between the loop's test and the wait, where
            // the wake-up would be lost.
            std::unique_lock<std::mutex> lock(mutex_);
            while (!done_) {
                if (cancelled()) {
                    ::shutdown(fd, SHUT_RDWR);
                    // Set under the same lock as the shutdown: a log-in call that fails because of
                    // the shutdown may return at once, but its fired() then waits for the lock and
                    // reads true.
                    fired_ = true;
                    return;
                }
                wake_.wait_for(lock, CANCEL_POLL);
            }
        });
    }
    // Returns only when the thread has ended, so the descriptor is not touched by it afterwards.
    // The owner must destroy this object before closing the socket.
    ~ShutdownOnCancel() {
        if (!watcher_.joinable()) return;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        wake_.notify_one();
        watcher_.join();
    }
    ShutdownOnCancel(const ShutdownOnCancel&) = delete;
    ShutdownOnCancel& operator=(const ShutdownOnCancel&) = delete;

    bool fired() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return fired_;
    }

private:
    // Guards done_ and fired_; mutable because fired() is const and still has to lock.
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    bool fired_ = false;
    std::thread watcher_;
};

bool wait_fd(int fd, short events, int timeout_ms) {
    pollfd p{fd, events, 0};
    int rc;
    do rc = ::poll(&p, 1, timeout_ms);
    while (rc < 0 && errno == EINTR);
    // Zero means time-out and a negative value an error. A hang-up or socket error also counts as
    // ready, so the caller learns of it from its next read.
    return rc > 0;
}

// Collects n bytes over as many reads as it takes: nine bytes arriving as five and four bring n
// from 9 to 4 to 0. The time limit applies to each wait, not to the whole, and an end of stream
// before the last byte gives false.
bool read_exact(int fd, unsigned char* buf, std::size_t n, int timeout_ms) {
    while (n > 0) {
        if (!wait_fd(fd, POLLIN, timeout_ms)) return false;
        const ssize_t got = ::read(fd, buf, n);
        if (got <= 0) {
            if (got < 0 && errno == EINTR) continue;
            return false;
        }
        buf += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

// How many keys the user's SSH agent holds. An agent that is missing or does not answer holds
// none. libssh offers the keys itself but cannot tell an empty agent from one whose every key
// was refused, and the two read differently to the user.
int agent_key_count(int timeout_ms) {
    const char* sock_path = std::getenv("SSH_AUTH_SOCK");
    if (!sock_path || !*sock_path) return 0;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path needs room for its terminating zero, hence >= and not >; this test is what makes
    // the strcpy below fit.
    if (std::strlen(sock_path) >= sizeof(addr.sun_path)) return 0;
    std::strcpy(addr.sun_path, sock_path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    int count = 0;
    // SSH_AGENTC_REQUEST_IDENTITIES (11); the answer SSH_AGENT_IDENTITIES_ANSWER (12) begins
    // with the number of keys.
    const unsigned char request[] = {0, 0, 0, 1, 11};
    // Four bytes of message length, the message type at index 4, then the key count in indexes 5
    // to 8. The keys that follow are not read, since only their number matters here.
    unsigned char head[9];
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::send(fd, request, sizeof request, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof request) &&
        read_exact(fd, head, sizeof head, timeout_ms) && head[4] == 12) {
        // The count is big-endian: bytes 0, 0, 1, 2 give 258. Each shifted byte is widened to 32
        // unsigned bits first, because a byte of 128 or more shifted by 24 would not fit a signed
        // int.
        count = static_cast<int>((std::uint32_t{head[5]} << 24) | (std::uint32_t{head[6]} << 16) |
                                 (std::uint32_t{head[7]} << 8) | head[8]);
    }
    ::close(fd);
    return count;
}

// Whether the CPU computes AES and GCM's multiplication in hardware. Then AES-GCM costs a fraction
// per byte of chacha20-poly1305, which libssh (like OpenSSH) otherwise puts first.
bool cpu_has_aes_gcm() {
#if defined(__x86_64__) || defined(__i386__)
    // Both are needed: "aes" covers the cipher itself, "pclmul" the carry-less multiplication of
    // GCM's authentication tag.
    return __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
#elif defined(__linux__) && defined(__aarch64__)
    const unsigned long caps = getauxval(AT_HWCAP);
    return (caps & HWCAP_AES) && (caps & HWCAP_PMULL);
#elif defined(__APPLE__) && defined(__aarch64__)
    // Apple's 64-bit ARM processors all have these instructions, so there is nothing to ask at run
    // time.
    return true;
#else
    // On an unknown platform the answer is no, which leaves libssh's own cipher order in place.
    return false;
#endif
}

// AES-GCM first; chacha20 and the CTR modes stay, for servers without GCM.
constexpr const char* AES_GCM_FIRST =
    "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,aes128-ctr,aes192-ctr,aes256-ctr";

// Sets the cipher order of both directions. libssh drops the names it does not know, so a build
// without GCM keeps the rest; should it refuse the list, its own order stays.
void prefer_aes_gcm(ssh_session session) {
    if (!cpu_has_aes_gcm()) return;
    ssh_options_set(session, SSH_OPTIONS_CIPHERS_C_S, AES_GCM_FIRST);
    ssh_options_set(session, SSH_OPTIONS_CIPHERS_S_C, AES_GCM_FIRST);
}

}  // namespace

// Defined here because the header only forward-declares the key type and does not pull in libssh.
void SFTPClient::KeyFree::operator()(ssh_key_struct* key) const { ssh_key_free(key); }

// Reads the key file ourselves so that an unreadable file reports the system's reason.
SFTPClient::PrivateKey SFTPClient::_load_private_key(const std::string& key_filename,
                                                     const std::optional<std::string>& password) {
    const std::string path = sftp_detail::expand_local(key_filename).string();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), path);
    std::string content;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved before the close, which may overwrite errno.
            const int err = errno;
            ::close(fd);
            throw std::system_error(err, std::generic_category(), path);
        }
        if (n == 0) break;
        content.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);

    // libssh recognises the key type from the content; what it loads must be one of ours.
    ssh_key raw = nullptr;
    // An empty password counts as no passphrase, the same as a missing one.
    const char* passphrase = password && !password->empty() ? password->c_str() : nullptr;
    // The import takes a C string and would stop at an embedded zero byte, so content holding one
    // is refused outright instead of being parsed in part.
    const int rc = content.find('\0') == std::string::npos
                       ? ssh_pki_import_privkey_base64(content.c_str(), passphrase, nullptr, nullptr, &raw)
                       : SSH_ERROR;
    // Takes ownership before the checks below, so the key is freed on each throw as well; a null
    // key is simply not freed.
    PrivateKey key(raw);
    std::fill(content.begin(), content.end(), '\0');
    if (rc != SSH_OK || !key) throw std::invalid_argument("Unable to load private key: " + key_filename);
    // A key that parses but has another type gets the same error as one that does not parse.
    switch (ssh_key_type(key.get())) {
        case SSH_KEYTYPE_RSA:
        case SSH_KEYTYPE_ECDSA_P256:
        case SSH_KEYTYPE_ECDSA_P384:
        case SSH_KEYTYPE_ECDSA_P521:
        case SSH_KEYTYPE_ED25519:
        case SSH_KEYTYPE_DSS:
            return key;
        default:
            throw std::invalid_argument("Unable to load private key: " + key_filename);
    }
}

// Only stores the settings; nothing is opened before login(). The proxy's host and port go unused
// when use_proxy is false.
SFTPClient::SFTPClient(bool use_proxy, std::string socks_host, int socks_port)
    : use_proxy_(use_proxy), socks_host_(std::move(socks_host)), socks_port_(socks_port) {}

SFTPClient::~SFTPClient() { close(); }

SFTPLoginResult SFTPClient::login(const std::string& hostname, const std::string& username,
                                  const std::optional<std::string>& password,
                                  const std::optional<std::string>& key_filename, int port, double timeout,
                                  const CancelCheck& cancelled) {
    if (connected_) close();
    // Declared ahead of the lambda that resets it, and empty until the handshake is over, since
    // the earlier steps look at the check themselves.
    std::optional<ShutdownOnCancel> watch;
    // The reason comes in as a string of its own, already copied out of libssh's buffer, so
    // close() can free the session before the message is put together.
    const auto failed = [&](SFTPLoginError error, const std::string& reason) {
        watch.reset();  // before the socket is closed and its number can be given out again
        close();
        return SFTPLoginResult{error, "Failed to connect to " + hostname + ": " + reason};
    };
    if (!ssh_library().available) {
        return failed(SFTPLoginError::library_unavailable, ssh_library().error.value_or("libssh is not available"));
    }
    // Seconds to whole milliseconds, the fraction cut off: 30.0 becomes 30000 and 1.2345 becomes
    // 1234.
    timeout_ = std::chrono::milliseconds(static_cast<long long>(timeout * 1000));

    try {
        net::Socket socket = use_proxy_
                                 ? net::socks5_connect(socks_host_, socks_port_, hostname, port, timeout_, cancelled)
                                 : net::tcp_connect(hostname, port, timeout_, cancelled);
        // Ownership moves from the Socket object to this client; from here on close() is what
        // closes the descriptor.
        socket_ = socket.release();
    } catch (const net::NetError& e) {
        // The check is asked again because the error's step only tells how far the proxy
        // connection got, not whether a cancel ended it.
        if (is_cancelled(cancelled)) return failed(SFTPLoginError::cancelled, CANCELLED);
        const SFTPLoginError error = !use_proxy_                              ? SFTPLoginError::host_unreachable
                                     : e.step() == net::NetError::Step::proxy ? SFTPLoginError::proxy_refused
                                                                              : SFTPLoginError::proxy_unreachable;
        return failed(error, e.what());
    } catch (const std::exception& e) {
        return failed(use_proxy_ ? SFTPLoginError::proxy_unreachable : SFTPLoginError::host_unreachable, e.what());
    }

    try {
        session_ = ssh_new();
        if (!session_) throw std::runtime_error("cannot create an SSH session");
        // libssh is given whole seconds here, so fractions round up and the result is at least 1:
        // 0.2 gives 1, 1.5 gives 2, and 30.0 stays 30.
        const long timeout_s = std::max(1L, static_cast<long>(timeout + 0.999));
        const int no = 0;
        // Our Include lines live in ~/.ssh/config, and lab host keys change with every rebuild:
        // read no configuration and no known-hosts file.
        if (ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &no) < 0 ||
            ssh_options_set(session_, SSH_OPTIONS_HOST, hostname.c_str()) < 0 ||
            ssh_options_set(session_, SSH_OPTIONS_USER, username.c_str()) < 0 ||
            ssh_options_set(session_, SSH_OPTIONS_PORT, &port) < 0 ||
            ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &timeout_s) < 0 ||
            ssh_options_set(session_, SSH_OPTIONS_KNOWNHOSTS, "/dev/null") < 0 ||
            ssh_options_set(session_, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") < 0 ||
            ssh_options_set(session_, SSH_OPTIONS_FD, &socket_) < 0) {
            throw std::runtime_error(ssh_get_error(session_));
        }
        // Has to come before the handshake, in which the two sides agree on the ciphers.
        prefer_aes_gcm(session_);
        if (!_handshake(hostname, cancelled)) return failed(SFTPLoginError::cancelled, CANCELLED);
    } catch (const std::exception& e) {
        return failed(SFTPLoginError::handshake_failed, e.what());
    }

    // The log-in and the SFTP start are libssh's blocking calls: a cancel shuts the socket down
    // under them, so they return at once with an error.
    watch.emplace(socket_, cancelled);
    // The order of the handlers matters: both key errors also derive from std::exception, so with
    // the general handler first an unreadable key file would be reported as a refused log-in.
    try {
        _authenticate(username, password, key_filename);
    } catch (const std::invalid_argument& e) {
        return failed(SFTPLoginError::key_unusable, e.what());
    } catch (const std::system_error& e) {
        return failed(SFTPLoginError::key_unusable, e.what());
    } catch (const std::exception& e) {
        // Asked first, because a socket shut down by the watcher makes libssh fail just as a
        // broken connection would.
        if (watch->fired()) return failed(SFTPLoginError::cancelled, CANCELLED);
        return failed(SFTPLoginError::auth_failed, e.what());
    }

    sftp_ = sftp_new(session_);
    if (!sftp_ || sftp_init(sftp_) != SSH_OK) {
        if (watch->fired()) return failed(SFTPLoginError::cancelled, CANCELLED);
        return failed(SFTPLoginError::sftp_unavailable, ssh_get_error(session_));
    }
    // A cancel can also fire after the last answer has arrived. The calls then succeed, but their
    // socket is already shut down, so the session must not be handed out.
    if (watch->fired()) return failed(SFTPLoginError::cancelled, CANCELLED);
    // Set only after every step has succeeded; _check_connected() relies on it.
    connected_ = true;
    hostname_ = hostname;
    username_ = username;
    return {};
}

std::string SFTPClient::cipher() const {
    const char* name = connected_ && session_ ? ssh_get_cipher_out(session_) : nullptr;
    return name ? name : "";
}

void SFTPClient::connect(const std::string& hostname, const std::string& username,
                         const std::optional<std::string>& password, const std::optional<std::string>& key_filename,
                         int port, double timeout, const CancelCheck& cancelled) {
    const SFTPLoginResult result = login(hostname, username, password, key_filename, port, timeout, cancelled);
    if (!result.ok()) throw SFTPConnectionError(result.detail, result.error);
}

bool SFTPClient::_handshake(const std::string& hostname, const CancelCheck& cancelled) {
    ssh_set_blocking(session_, 0);
    // The full timeout starts afresh here; time spent on the TCP or proxy connection is not taken
    // off.
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    for (;;) {
        // In non-blocking mode this does what it can and returns SSH_AGAIN when it needs more from
        // the server, so it is called repeatedly until it succeeds or fails.
        const int rc = ssh_connect(session_);
        if (rc == SSH_OK) break;
        if (rc != SSH_AGAIN) throw std::runtime_error(ssh_get_error(session_));
        if (is_cancelled(cancelled)) return false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw std::runtime_error("Timeout connecting to " + hostname);
        // Sleeps until the server sends something, but no longer than CANCEL_POLL or the time
        // left, whichever is shorter. The result is ignored: either way the loop goes back to
        // ssh_connect.
        wait_fd(socket_, POLLIN, static_cast<int>(std::min(left, CANCEL_POLL).count()));
    }
    // The log-in and the SFTP session that follow are libssh's blocking calls.
    ssh_set_blocking(session_, 1);
    return true;
}

void SFTPClient::_authenticate(const std::string& username, const std::optional<std::string>& password,
                               const std::optional<std::string>& key_filename) {
    (void)username;  // set on the session; libssh sends it with every request
    // A lambda, so that the session's error text is read at the moment of the failure and not
    // beforehand.
    const auto failed = [this] {
        return std::runtime_error(std::string("Authentication failed: ") + ssh_get_error(session_));
    };

    // Exactly one kind of credential is tried: a key file rules out the password log-in and the
    // agent, and its password serves only as the passphrase.
    if (key_filename && !key_filename->empty()) {
        const PrivateKey key = _load_private_key(*key_filename, password);
        if (ssh_userauth_publickey(session_, nullptr, key.get()) != SSH_AUTH_SUCCESS) throw failed();
        return;
    }
    if (password && !password->empty()) {
        int rc = ssh_userauth_password(session_, nullptr, password->c_str());
        // Servers that check passwords through PAM often offer only keyboard-interactive;
        // answer its prompts with the same password.
        if (rc == SSH_AUTH_DENIED && (ssh_userauth_list(session_, nullptr) & SSH_AUTH_METHOD_INTERACTIVE)) {
            rc = ssh_userauth_kbdint(session_, nullptr, nullptr);
            // Each round answers one set of prompts. A server that asks for the password and then
            // sends a set without prompts takes two rounds. After five the loop gives up, and rc,
            // still SSH_AUTH_INFO, counts as a failure below.
            for (int round = 0; rc == SSH_AUTH_INFO && round < 5; ++round) {
                const int prompts = ssh_userauth_kbdint_getnprompts(session_);
                for (int i = 0; i < prompts; ++i) ssh_userauth_kbdint_setanswer(session_, i, password->c_str());
                rc = ssh_userauth_kbdint(session_, nullptr, nullptr);
            }
        }
        if (rc != SSH_AUTH_SUCCESS) throw failed();
        return;
    }
    // Reached only with neither key file nor password. Asking the agent first gives an empty or
    // missing one its own message instead of libssh's.
    if (agent_key_count(static_cast<int>(timeout_.count())) == 0) {
        throw std::runtime_error("Authentication failed: No authentication method available");
    }
    if (ssh_userauth_agent(session_, nullptr) != SSH_AUTH_SUCCESS) throw failed();
}

// The order follows who uses what: the SFTP session needs the SSH session, and the disconnect
// still needs the socket. Each handle is tested and then cleared, so this works after a
// half-finished log-in and when called twice.
void SFTPClient::close() noexcept {
    if (sftp_) sftp_free(sftp_);
    sftp_ = nullptr;
    if (session_) {
        ssh_disconnect(session_);
        ssh_free(session_);
    }
    session_ = nullptr;
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
    connected_ = false;
    hostname_.reset();
    username_.reset();
}

void SFTPClient::_check_connected() const {
    if (!connected_ || !sftp_) throw SFTPConnectionError("Not connected. Call connect() first.");
}

void SFTPClient::_throw_sftp_error(const std::string& what) const {
    const int status = sftp_get_error(sftp_);
    std::errc code = std::errc::io_error;
    if (status == SSH_FX_NO_SUCH_FILE || status == SSH_FX_NO_SUCH_PATH) code = std::errc::no_such_file_or_directory;
    if (status == SSH_FX_PERMISSION_DENIED) code = std::errc::permission_denied;
    // Copied into a string because the prefix is cut off below: "SFTP server: No such file" for
    // /a/b ends up as "No such file: /a/b".
    std::string reason = ssh_get_error(session_);
    // libssh writes both forms, depending on the request that failed.
    for (const std::string prefix : {"SFTP server: ", "SFTP server : "}) {
        // rfind with position 0 matches only at the very start, so the same words further on in a
        // message stay.
        if (reason.rfind(prefix, 0) == 0) reason.erase(0, prefix.size());
    }
    if (reason.empty()) reason = "SFTP failure";
    throw SFTPError(code, reason + ": " + what);
}

std::vector<RemoteFile> SFTPClient::listdir(const std::string& path) {
    _check_connected();
    sftp_dir dir = sftp_opendir(sftp_, path.c_str());
    if (!dir) _throw_sftp_error(path);
    std::vector<RemoteFile> entries;
    while (sftp_attributes attrs = sftp_readdir(sftp_, dir)) {
        const std::string name = attrs->name ? attrs->name : "";
        if (name != "." && name != "..") {
            entries.push_back(sftp_detail::remote_file_from(*attrs, name, sftp_detail::join_remote(path, name)));
        }
        sftp_attributes_free(attrs);
    }
    // sftp_readdir returns null both at the end and on a failure; only this tells a complete
    // listing from a broken one. It must be asked while the directory handle is still open.
    const bool complete = sftp_dir_eof(dir);
    if (!complete) {
        sftp_closedir(dir);
        _throw_sftp_error(path);
    }
    sftp_closedir(dir);
    sftp_detail::sort_listing(entries);
    return entries;
}

RemoteFile SFTPClient::stat(const std::string& path) {
    _check_connected();
    sftp_attributes attrs = sftp_stat(sftp_, path.c_str());
    if (!attrs) _throw_sftp_error(path);
    // The path is kept as the caller gave it, and the name is its last part.
    RemoteFile f = sftp_detail::remote_file_from(*attrs, sftp_detail::remote_basename(path), path);
    sftp_attributes_free(attrs);
    return f;
}

bool SFTPClient::exists(const std::string& path) {
    _check_connected();
    try {
        stat(path);
        // Only SFTPError is turned into false; an SFTPConnectionError is another type and passes
        // through to the caller.
        return true;
    } catch (const SFTPError&) {
        return false;
    }
}

void SFTPClient::mkdir(const std::string& path, std::uint32_t mode) {
    _check_connected();
    if (sftp_mkdir(sftp_, path.c_str(), static_cast<mode_t>(mode)) != SSH_OK) _throw_sftp_error(path);
}

// Builds the path up level by level and creates what is missing. "/a//b/" tries "/a" and then
// "/a/b", since empty components are skipped; "a/b" stays relative with "a" and "a/b"; an empty
// path creates nothing. Levels made before a failure remain.
void SFTPClient::makedirs(const std::string& path, std::uint32_t mode) {
    _check_connected();
    std::string prefix = !path.empty() && path.front() == '/' ? "/" : "";
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto slash = path.find('/', start);
        const std::size_t end = slash == std::string::npos ? path.size() : slash;
        const std::string component = path.substr(start, end - start);
        // Steps past the slash. After the last component this is size() + 1, which ends the loop.
        start = end + 1;
        if (component.empty()) continue;
        prefix = prefix.empty() || prefix == "/" ? prefix + component : prefix + "/" + component;
        if (!exists(prefix)) mkdir(prefix, mode);
    }
}

void SFTPClient::rename(const std::string& old_path, const std::string& new_path) {
    _check_connected();
    if (sftp_rename(sftp_, old_path.c_str(), new_path.c_str()) != SSH_OK) _throw_sftp_error(old_path);
}

void SFTPClient::replace(const std::string& old_path, const std::string& new_path) {
    _check_connected();
    // With the extension the server swaps the file in as one operation, sent as a pipeline run of
    // a single item; the code below is for servers without it.
    if (sftp_extension_supported(sftp_, "posix-rename@openssh.com", "1")) {
        std::vector<sftp_detail::PipeItem> items(1);
        items[0].kind = sftp_detail::PipeItem::Kind::replace;
        items[0].remote = old_path;
        items[0].new_remote = new_path;
        sftp_detail::TransferPipeline(sftp_, timeout_).run(items, {}, {});
        return;
    }
    // The plain rename goes first, so a file at new_path is removed only after the server has
    // refused. If nothing is there, or it is a directory, the bare throw passes on that first
    // refusal.
    try {
        rename(old_path, new_path);
    } catch (const SFTPError&) {
        // The protocol's own rename refuses to go onto an existing file.
        if (!exists(new_path) || stat(new_path).is_dir) throw;
        // From here until the second rename succeeds, nothing stands at new_path; the content is
        // still under old_path.
        remove(new_path);
        rename(old_path, new_path);
    }
}

void SFTPClient::remove(const std::string& path) {
    _check_connected();
    if (sftp_unlink(sftp_, path.c_str()) != SSH_OK) _throw_sftp_error(path);
}

std::string SFTPClient::read_file(const std::string& remote_path) {
    _check_connected();
    sftp_file file = sftp_open(sftp_, remote_path.c_str(), O_RDONLY, 0);
    if (!file) _throw_sftp_error(remote_path);
    std::string content;
    char buf[BUFFER_SIZE];
    // A read may return less than a full buffer, so only 0 ends the loop: 70000 bytes could come
    // as 32768, 32768 and 4464. The whole file is held in memory.
    for (;;) {
        const ssize_t n = sftp_read(file, buf, sizeof buf);
        if (n < 0) {
            sftp_close(file);
            _throw_sftp_error(remote_path);
        }
        if (n == 0) break;
        content.append(buf, static_cast<std::size_t>(n));
    }
    sftp_close(file);
    return content;
}

}  // namespace orvel
