#pragma once
#include <memory>

#include "io_pool.h"
#include "listen.h"
#include "options.h"
#include "tls_engine.h"
#include "tls_session_cache.h"

namespace orvel::wstunnel {

class WarmPools;

/// The tunnel client: a local SOCKS5 server (RFC 1928, no authentication, CONNECT only) that
/// opens one WebSocket to the tunnel server for each CONNECT it accepts, on a connection made
/// ahead of time when one is ready (see warm_pool.h).
class Client final {
public:
    Client(ClientOptions options, IoPool& pool);
    ~Client();
    /// Starts listening. Throws std::runtime_error with a one-line reason.
    void start();

private:
    void serve(boost::asio::ip::tcp::socket socket, std::size_t context);

    ClientOptions options_;
    IoPool& pool_;
    TlsContext tls_;
    std::unique_ptr<TlsSessionCache> sessions_;
    std::unique_ptr<WarmPools> warm_;
    Listener listener_;
};

}  // namespace orvel::wstunnel
