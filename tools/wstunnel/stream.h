#pragma once
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <optional>
#include <utility>

// The WebSocket leg's byte stream: plain TCP or TLS over TCP, decided per connection. It is an
// Asio stream itself, so the composed operations (async_write, async_read_until) work on it.
namespace orvel::wstunnel {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class Stream final {
public:
    using executor_type = tcp::socket::executor_type;

    explicit Stream(tcp::socket socket) : plain_(std::move(socket)) {}
    Stream(tcp::socket socket, asio::ssl::context& tls) : tls_(std::in_place, std::move(socket), tls) {}
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    executor_type get_executor() { return socket().get_executor(); }
    tcp::socket& socket() { return tls_ ? tls_->next_layer() : *plain_; }
    /// Null for a plain stream.
    asio::ssl::stream<tcp::socket>* tls() { return tls_ ? &*tls_ : nullptr; }

    template <class Buffers, class Handler>
    void async_read_some(const Buffers& buffers, Handler&& handler) {
        if (tls_) tls_->async_read_some(buffers, std::forward<Handler>(handler));
        else plain_->async_read_some(buffers, std::forward<Handler>(handler));
    }

    template <class Buffers, class Handler>
    void async_write_some(const Buffers& buffers, Handler&& handler) {
        if (tls_) tls_->async_write_some(buffers, std::forward<Handler>(handler));
        else plain_->async_write_some(buffers, std::forward<Handler>(handler));
    }

    /// Ends the connection at once, pending operations complete with an error. TLS ends without
    /// a close_notify exchange: waiting for the peer's answer could hang a closing tunnel.
    void close() {
        boost::system::error_code ignored;
        socket().shutdown(tcp::socket::shutdown_both, ignored);
        socket().close(ignored);
    }

private:
    std::optional<tcp::socket> plain_;
    std::optional<asio::ssl::stream<tcp::socket>> tls_;
};

}  // namespace orvel::wstunnel
