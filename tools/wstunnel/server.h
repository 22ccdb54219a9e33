#pragma once
#include <boost/asio/ip/tcp.hpp>

#include "io_pool.h"
#include "listen.h"
#include "options.h"
#include "tls_engine.h"

namespace orvel::wstunnel {

/// The tunnel server: accepts WebSocket upgrades, checks the token, connects to the target
/// (through the name map), answers 101 or 400, then relays.
class Server final {
public:
    Server(ServerOptions options, IoPool& pool);
    /// Loads the TLS files and starts listening. Throws std::runtime_error with a one-line reason.
    void start();

private:
    void serve(boost::asio::ip::tcp::socket socket, std::size_t context);

    ServerOptions options_;
    IoPool& pool_;
    TlsContext tls_;
    Listener listener_;
};

}  // namespace orvel::wstunnel
