#pragma once
#include <functional>
#include <memory>
#include <string>

#include "options.h"
#include "stream.h"
#include "tls_session_cache.h"

// One connection to the tunnel server, ready for an upgrade request: resolved, connected and,
// for wss, through the TLS handshake (resuming the newest session when there is one).
namespace orvel::wstunnel {

class ServerDial final : public std::enable_shared_from_this<ServerDial> {
public:
    /// error_code set: `stream` is null and the text says what failed.
    using Done =
        std::function<void(const boost::system::error_code&, const std::string& what, std::unique_ptr<Stream> stream)>;

    /// Starts on `executor`'s context; `done` runs there exactly once. `options`, `tls` and
    /// `sessions` (null: no resumption) must outlive the dial.
    static std::shared_ptr<ServerDial> start(const asio::any_io_executor& executor, const ClientOptions& options,
                                             SSL_CTX* tls, TlsSessionCache* sessions, Done done);
    /// Stops at once; `done` reports operation_aborted (unless it ran already).
    void cancel();

    ServerDial(const asio::any_io_executor& executor, const ClientOptions& options, SSL_CTX* tls,
               TlsSessionCache* sessions, Done done);

private:
    void run();
    void secure();
    void finish(const boost::system::error_code& ec, const std::string& what);

    const ClientOptions& options_;
    SSL_CTX* tls_;
    TlsSessionCache* sessions_;
    Done done_;
    tcp::resolver resolver_;
    std::unique_ptr<Stream> stream_;
    bool finished_ = false;
};

}  // namespace orvel::wstunnel
