#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

// One window per user: the running instance listens on ~/.orvel/gui.sock (Windows: a loopback
// TCP port named in ~/.orvel/gui.port); a later start hands its lab URL (or nothing) over and
// exits. The message is the URL's bytes as they followed "orvel://"; the sender closes the
// connection to end it, and no reply comes.
namespace orvel::gui {

/// The most of a message the listener keeps.
inline constexpr std::size_t MAX_MESSAGE_BYTES = 4096;

/// ~/.orvel/gui.sock, or ~/.orvel/gui.port on Windows.
std::filesystem::path single_instance_endpoint();

/// Offers `url` (or the empty text) to a running instance: true when one accepted the
/// connection and the whole message was written within 2 s. Otherwise the endpoint file is
/// stale: it is removed and the answer is false (this process is to become the instance).
bool _send_to_running_instance(const std::string& url);

/// The received bytes as the window gets them: the first MAX_MESSAGE_BYTES, invalid UTF-8 dropped.
std::string decode_message(std::string bytes);

/// The running instance's end of the channel.
class SingleInstanceListener final {
public:
    /// Creates ~/.orvel with mode 700 when missing, removes a leftover endpoint and listens
    /// (backlog 5). Throws std::system_error saying what could not be done.
    SingleInstanceListener();
    /// close().
    ~SingleInstanceListener();
    SingleInstanceListener(const SingleInstanceListener&) = delete;
    SingleInstanceListener& operator=(const SingleInstanceListener&) = delete;

    /// Starts the listener thread; `on_message` is called on it with each decoded message.
    void start(std::function<void(const std::string&)> on_message);
    /// Stops listening, joins the thread and removes the endpoint file (when it is still ours).
    void close();

private:
    void _accept_connections();
    /// One connection's message, read for at most 2 s; false when it failed or timed out.
    bool read_message(std::intptr_t connection, std::string& bytes) const;

    std::filesystem::path endpoint_;
    std::intptr_t listen_fd_ = -1;  // a SOCKET on Windows
    unsigned long long endpoint_inode_ = 0;
    std::atomic<bool> closing_{false};
    std::function<void(const std::string&)> on_message_;
    std::thread thread_;
};

}  // namespace orvel::gui
