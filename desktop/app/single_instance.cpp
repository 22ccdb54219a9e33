/*
 * Lets a later start pass its text to the running instance over a local socket: a Unix socket at
 * gui.sock, or on Windows a loopback TCP port whose number is kept in gui.port. The sender
 * connects, writes the bytes and closes; that close marks the end of the message, and no reply is
 * sent. The listener accepts on its own thread, one connection at a time, and hands each complete
 * text to the callback on that thread. Construct it, call start() once, then close(), which the
 * destructor also runs.
 */
#include "desktop/app/single_instance.h"

#include <chrono>
#include <optional>
#include <system_error>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include "core/app/cancel.h"
#include "core/app/constants.h"
#include "core/app/paths.h"
#include "core/fs/atomic_file.h"
#include "core/text/strings.h"
#include "desktop/common/qt_text.h"

namespace orvel::gui {
namespace {

using Clock = std::chrono::steady_clock;
// At the receiver this covers the reading of one whole message; at the sender it is the socket's
// send time limit.
constexpr std::chrono::seconds HAND_OFF_LIMIT{2};
constexpr int BACKLOG = 5;

std::filesystem::path orvel_dir() { return std::filesystem::path(home_dir()) / ".orvel"; }

void remove_quietly(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
}

#if defined(_WIN32)
using socket_t = SOCKET;
constexpr socket_t NO_SOCKET = INVALID_SOCKET;
int last_socket_error() { return WSAGetLastError(); }
void close_socket(socket_t s) { ::closesocket(s); }
int poll_sockets(pollfd* fds, unsigned long n, int timeout_ms) { return ::WSAPoll(fds, n, timeout_ms); }
constexpr int SEND_FLAGS = 0;

struct WinsockUser {
    WinsockUser() {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
    }
};
// The static local makes WSAStartup run once, on the first call; it has to come before any other
// socket call.
void use_winsock() { static WinsockUser user; }

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}
#else
using socket_t = int;
constexpr socket_t NO_SOCKET = -1;
int last_socket_error() { return errno; }
void close_socket(socket_t s) { ::close(s); }
int poll_sockets(pollfd* fds, nfds_t n, int timeout_ms) { return ::poll(fds, n, timeout_ms); }
// With MSG_NOSIGNAL, sending to a peer that has gone returns an error instead of raising SIGPIPE,
// which would end the process by default.
constexpr int SEND_FLAGS = MSG_NOSIGNAL;

/// The socket address of `path`; none when the path does not fit (the limit is about 107 bytes).
std::optional<sockaddr_un> unix_address(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    // The >= keeps one byte for the terminating zero, which the zeroed struct supplies: with a
    // sun_path of 108 bytes, a path of 107 fits and one of 108 does not.
    if (text.size() >= sizeof address.sun_path) return std::nullopt;
    text.copy(address.sun_path, text.size());
    return address;
}

void set_time_limit(socket_t s, int option, std::chrono::seconds limit) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(limit.count());
    ::setsockopt(s, SOL_SOCKET, option, &tv, sizeof tv);
}
#endif

// Reads the last socket error at the moment of the call, so build the exception before any cleanup
// that may change that error, as the constructor does before close_socket.
std::system_error socket_failure(const std::string& what) {
    return std::system_error(last_socket_error(), std::system_category(), what);
}

// One send may take only part of the message, so the loop goes on from `sent`. An empty message
// sends nothing and still succeeds: the receiver sees the connection close with zero bytes and
// passes on the empty text.
bool send_all(socket_t s, const std::string& message) {
    std::size_t sent = 0;
    while (sent < message.size()) {
        const auto n = ::send(s, message.data() + sent, static_cast<int>(message.size() - sent), SEND_FLAGS);
        if (n < 0 && last_socket_error() == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

/// Connects to the running instance within HAND_OFF_LIMIT; NO_SOCKET when none answers.
socket_t connect_to_instance(const std::filesystem::path& endpoint) {
#if defined(_WIN32)
    use_winsock();
    std::string text;
    try {
        text = text::trim(fs::read_file(endpoint));
    } catch (const std::exception&) {
        return NO_SOCKET;
    }
    int port = 0;
    try {
        std::size_t used = 0;
        port = std::stoi(text, &used);
        // `used` catches trailing characters: for "8080x" stoi gives 8080 but stops after 4 of 5
        // characters, so the text is refused. Text without a leading number, or one too large for
        // int, throws and ends the same way.
        if (used != text.size() || port <= 0 || port > 65535) return NO_SOCKET;
    } catch (const std::exception&) {
        return NO_SOCKET;
    }
    const socket_t s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == NO_SOCKET) return NO_SOCKET;
    const DWORD limit = static_cast<DWORD>(std::chrono::milliseconds(HAND_OFF_LIMIT).count());
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
    const sockaddr_in address = loopback(port);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close_socket(s);
        return NO_SOCKET;
    }
    return s;
#else
    const auto address = unix_address(endpoint);
    if (!address) return NO_SOCKET;
    const socket_t s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s == NO_SOCKET) return NO_SOCKET;
    // A blocking connect on a Unix socket waits (up to the send limit) while the instance's
    // backlog is full, rather than failing at once and making a live instance look stale.
    set_time_limit(s, SO_SNDTIMEO, HAND_OFF_LIMIT);
    int rc = 0;
    do {
        rc = ::connect(s, reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        close_socket(s);
        return NO_SOCKET;
    }
    return s;
#endif
}

}  // namespace

std::filesystem::path single_instance_endpoint() {
#if defined(_WIN32)
    return orvel_dir() / "gui.port";
#else
    return orvel_dir() / "gui.sock";
#endif
}

// True means that the whole text was written to a listening socket and the caller can exit; false
// means that the caller should go on and become the instance itself.
bool _send_to_running_instance(const std::string& url) {
    const std::filesystem::path endpoint = single_instance_endpoint();
    std::error_code ec;
    // symlink_status looks at the entry itself, so a dangling link counts as present and goes
    // through the connect and removal below.
    if (!std::filesystem::exists(std::filesystem::symlink_status(endpoint, ec))) return false;
    const socket_t s = connect_to_instance(endpoint);
    if (s != NO_SOCKET) {
        const bool written = send_all(s, url);
        close_socket(s);
        if (written) return true;
    }
    // Reached when nobody answered or the text could not be written whole; the endpoint is then
    // treated as stale.
    remove_quietly(endpoint);
    return false;
}

// The cut comes before the UTF-8 clean-up, because cutting at a byte count can split a character
// and leave an incomplete one at the end.
std::string decode_message(std::string bytes) {
    if (bytes.size() > MAX_MESSAGE_BYTES) bytes.resize(MAX_MESSAGE_BYTES);
    return drop_invalid_utf8(bytes);
}

// Once this returns, the socket is listening, though nothing is accepted until start(). A
// constructor that throws gets no destructor call, so each failure after the socket is created
// closes it here.
SingleInstanceListener::SingleInstanceListener() : endpoint_(single_instance_endpoint()) {
    try {
        fs::create_private_directories(orvel_dir());
    } catch (const std::system_error& e) {
        throw std::system_error(e.code(), "cannot create " + orvel_dir().string());
    }
#if defined(_WIN32)
    use_winsock();
    const socket_t s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == NO_SOCKET) throw socket_failure("cannot create a socket");
    // Port 0 lets the system pick a free port; getsockname then puts the chosen number into
    // `address`, from where it is written to the endpoint file.
    sockaddr_in address = loopback(0);
    int length = sizeof address;
    if (::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(s, BACKLOG) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        const auto failure = socket_failure("cannot listen on 127.0.0.1");
        close_socket(s);
        throw failure;
    }
    listen_fd_ = static_cast<std::intptr_t>(s);
    try {
        // Written only after listen has succeeded, so a sender that reads this port can already
        // connect.
        fs::write_file_atomically(endpoint_, std::to_string(ntohs(address.sin_port)), std::filesystem::perms(0644));
    } catch (const std::system_error& e) {
        close_socket(s);
        listen_fd_ = -1;
        throw std::system_error(e.code(), "cannot write " + endpoint_.string());
    }
#else
    const auto address = unix_address(endpoint_);
    if (!address)
        throw std::system_error(std::make_error_code(std::errc::filename_too_long),
                                "cannot listen on " + endpoint_.string());
    // A socket file left by an instance that was killed; a live instance would have answered.
    if (::unlink(endpoint_.c_str()) != 0 && errno != ENOENT)
        throw socket_failure("cannot remove " + endpoint_.string());
    const socket_t s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s == NO_SOCKET) throw socket_failure("cannot create a socket");
    if (::bind(s, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 || ::listen(s, BACKLOG) != 0) {
        const auto failure = socket_failure("cannot listen on " + endpoint_.string());
        close_socket(s);
        throw failure;
    }
    struct stat info {};
    if (::stat(endpoint_.c_str(), &info) == 0) endpoint_inode_ = info.st_ino;
    listen_fd_ = s;
#endif
}

SingleInstanceListener::~SingleInstanceListener() { close(); }

// The callback is stored before the thread starts, because the thread reads it without a lock. It
// runs on that thread, so it must pass work for the window on to the GUI thread.
void SingleInstanceListener::start(std::function<void(const std::string&)> on_message) {
    on_message_ = std::move(on_message);
    thread_ = std::thread([this] { _accept_connections(); });
}

// Further calls do nothing, since listen_fd_ is -1 after the first. Don't call it from the
// callback: the thread would be joining itself.
void SingleInstanceListener::close() {
    if (listen_fd_ == -1) return;
    // Set before the wake-up, so that the woken thread finds it true and returns instead of
    // polling again.
    closing_.store(true);
    // Wakes the thread's poll (and an accept) on the listening socket.
#if defined(_WIN32)
    close_socket(static_cast<socket_t>(listen_fd_));
#else
    ::shutdown(static_cast<socket_t>(listen_fd_), SHUT_RDWR);
#endif
    if (thread_.joinable()) thread_.join();
#if defined(_WIN32)
    remove_quietly(endpoint_);
#else
    // Closed only after the join: while the thread still used the descriptor, its number could
    // otherwise be given to another file.
    close_socket(static_cast<socket_t>(listen_fd_));
    // Only our own socket: a later start that found this one stale may have bound its own.
    struct stat info {};
    if (::stat(endpoint_.c_str(), &info) == 0 && info.st_ino == endpoint_inode_) remove_quietly(endpoint_);
#endif
    listen_fd_ = -1;
}

// True when the sender has closed or MAX_MESSAGE_BYTES have arrived; false on shutdown, on an
// error or once the time is up. The deadline is fixed at the start, so a sender that trickles
// bytes gets no extra time.
bool SingleInstanceListener::read_message(std::intptr_t connection, std::string& bytes) const {
    const auto deadline = Clock::now() + HAND_OFF_LIMIT;
    char buffer[MAX_MESSAGE_BYTES];
    while (bytes.size() < MAX_MESSAGE_BYTES) {
        if (closing_.load()) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd entry{};
        entry.fd = static_cast<socket_t>(connection);
        entry.events = POLLIN;
        // Waits in slices of at most CANCEL_POLL, so closing_ is checked again soon even while the
        // sender is silent.
        const int ready = poll_sockets(&entry, 1, static_cast<int>(std::min(left, CANCEL_POLL).count()));
        if (ready < 0 && last_socket_error() == EINTR) continue;
        if (ready < 0) return false;
        if (ready == 0) continue;
        // Asks for no more than the room left, so `bytes` cannot grow past MAX_MESSAGE_BYTES.
        const auto n =
            ::recv(static_cast<socket_t>(connection), buffer, static_cast<int>(MAX_MESSAGE_BYTES - bytes.size()), 0);
        if (n < 0 && last_socket_error() == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;  // the sender closed: the message is complete
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

void SingleInstanceListener::_accept_connections() {
    const auto listener = static_cast<socket_t>(listen_fd_);
    while (!closing_.load()) {
        pollfd entry{};
        entry.fd = listener;
        entry.events = POLLIN;
        // No time limit is needed here, because close() wakes this poll through the listening
        // socket.
        const int ready = poll_sockets(&entry, 1, -1);
        if (closing_.load()) return;
        if (ready < 0 && last_socket_error() == EINTR) continue;
        if (ready < 0 || (entry.revents & (POLLERR | POLLNVAL))) return;
        if (ready == 0) continue;
#if defined(__linux__)
        const socket_t connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
#else
        const socket_t connection = ::accept(listener, nullptr, nullptr);
#endif
        if (connection == NO_SOCKET) {
            const int error = last_socket_error();
            // These errors concern a single attempt, such as a connection dropped before it was
            // accepted, so the loop goes on; any other error ends the thread.
            if (error == EINTR || error == ECONNABORTED || error == EAGAIN) continue;
            return;  // the socket was closed at exit
        }
        std::string bytes;
        const bool complete = read_message(static_cast<std::intptr_t>(connection), bytes);
        close_socket(connection);
        // A sender that fails or stalls past the limit is discarded; the others still get through.
        if (complete && on_message_) on_message_(decode_message(std::move(bytes)));
    }
}

}  // namespace orvel::gui
