#pragma once
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <optional>

#include "io_pool.h"
#include "options.h"
#include "tls_engine.h"

namespace orvel::wstunnel {

/// The tunnel client: a local SOCKS5 server (RFC 1928, no authentication, CONNECT only) that
/// opens one WebSocket to the tunnel server for each CONNECT it accepts.
class Client final {
public:
    Client(ClientOptions options, IoPool& pool);
    /// Starts listening. Throws std::runtime_error with a one-line reason.
    void start();

private:
    void accept();

    ClientOptions options_;
    IoPool& pool_;
    TlsContext tls_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer retry_;
};

}  // namespace orvel::wstunnel
