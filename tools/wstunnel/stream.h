#pragma once
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <type_traits>
#include <utility>

#include "listen.h"
#include "tls_engine.h"

// The WebSocket leg's byte stream: plain TCP, or TLS over TCP, decided per connection. It is an
// Asio stream itself, so the composed operations (async_write, async_read_until) work on it.
// One read and one write may be outstanding at a time, as with a socket.
namespace orvel::wstunnel {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class Stream final {
public:
    using executor_type = tcp::socket::executor_type;
    using error_code = boost::system::error_code;

    explicit Stream(tcp::socket socket) : socket_(std::move(socket)), output_idle_(socket_.get_executor()) {}
    Stream(tcp::socket socket, SSL_CTX* tls, bool server)
        : socket_(std::move(socket)),
          tls_(std::make_unique<TlsEngine>(tls, server)),
          output_idle_(socket_.get_executor(), asio::steady_timer::time_point::max()) {}
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    executor_type get_executor() { return socket_.get_executor(); }
    tcp::socket& socket() { return socket_; }
    /// The TLS session (for SNI and name checks before the handshake); null for a plain stream.
    SSL* tls() { return tls_ ? tls_->native() : nullptr; }

    /// Handler: void(error_code).
    template <class Handler>
    void async_handshake(Handler&& handler) {
        handshake_step(std::forward<Handler>(handler), true);
    }

    template <class Buffers, class Handler>
    void async_read_some(const Buffers& buffers, Handler&& handler) {
        if (!tls_) return socket_.async_read_some(buffers, std::forward<Handler>(handler));
        read_step(first(asio::buffer_sequence_begin(buffers), asio::buffer_sequence_end(buffers)),
                  std::forward<Handler>(handler), true);
    }

    template <class Buffers, class Handler>
    void async_write_some(const Buffers& buffers, Handler&& handler) {
        if (!tls_) return socket_.async_write_some(buffers, std::forward<Handler>(handler));
        write_step(asio::const_buffer(first(asio::buffer_sequence_begin(buffers), asio::buffer_sequence_end(buffers))),
                   std::forward<Handler>(handler), true);
    }

    /// From now on a write completes once its bytes are encrypted and queued, while the socket
    /// sends them behind it; the next write reports a failure of that send. `owner` (which owns
    /// this stream) is kept alive while such a send runs. Use async_flush before closing.
    void set_write_behind(const std::shared_ptr<void>& owner) {
        if (tls_) owner_ = owner;
    }

    /// Handler: void(error_code), once every queued byte is with the socket.
    template <class Handler>
    void async_flush(Handler&& handler) {
        if (!tls_)
            return asio::post(socket_.get_executor(),
                              [h = std::forward<Handler>(handler)]() mutable { std::move(h)(error_code()); });
        if (write_error_) return complete(std::forward<Handler>(handler), true, write_error_);
        flush(std::forward<Handler>(handler));
    }

    /// The same connection, TLS state and all, served by `context` from now on; only with no
    /// operation outstanding (after a handshake, say). This object is left without a connection.
    std::unique_ptr<Stream> move_to(asio::io_context& context);

    /// Ends the connection at once; pending operations complete with an error. TLS ends without
    /// a close_notify exchange: waiting for the peer's answer could hang a closing tunnel.
    void close() {
        error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
        output_idle_.cancel();
    }

private:
    Stream(tcp::socket socket, std::unique_ptr<TlsEngine> tls)
        : socket_(std::move(socket)),
          tls_(std::move(tls)),
          output_idle_(socket_.get_executor(), asio::steady_timer::time_point::max()) {}

    template <class Iterator>
    static auto first(Iterator begin, Iterator end) {
        using Buffer = std::decay_t<decltype(*begin)>;
        for (auto it = begin; it != end; ++it) {
            if (asio::buffer_size(*it) > 0) return Buffer(*it);
        }
        return Buffer();
    }

    // Completion from inside an initiating call goes through the executor, as Asio requires.
    template <class Handler, class... Args>
    void complete(Handler&& handler, bool initiating, Args... args) {
        if (initiating) {
            asio::post(socket_.get_executor(),
                       [h = std::forward<Handler>(handler), args...]() mutable { std::move(h)(args...); });
        } else {
            std::forward<Handler>(handler)(args...);
        }
    }

    // Sends every encrypted byte waiting, then calls next(error_code). The socket carries one
    // write at a time; whoever finds it busy waits on `output_idle_` and tries again.
    template <class Next>
    void flush(Next&& next) {
        if (writing_) {
            // Never expires; cancel() wakes the waiters.
            output_idle_.async_wait([this, next = std::forward<Next>(next)](const error_code&) mutable {
                if (!socket_.is_open()) return std::move(next)(asio::error::operation_aborted);
                flush(std::move(next));
            });
            return;
        }
        const asio::const_buffer out = tls_->pending_output();
        if (out.size() == 0) return std::forward<Next>(next)(error_code());
        writing_ = true;
        asio::async_write(socket_, out,
                          [this, next = std::forward<Next>(next)](const error_code& ec, std::size_t n) mutable {
                              writing_ = false;
                              tls_->consume_output(n);
                              output_idle_.cancel();
                              if (ec) return std::move(next)(ec);
                              flush(std::move(next));
                          });
    }

    // Reads encrypted bytes from the socket into the engine, then calls next(error_code).
    template <class Next>
    void fill(Next&& next) {
        socket_.async_read_some(tls_->input_space(),
                                [this, next = std::forward<Next>(next)](const error_code& ec, std::size_t n) mutable {
                                    if (!ec) tls_->commit_input(n);
                                    std::move(next)(ec);
                                });
    }

    // Starts sending what is queued, and keeps at it until nothing is left; for write-behind.
    void send_behind() {
        if (writing_ || write_error_) return;
        const asio::const_buffer out = tls_->pending_output();
        if (out.size() == 0) return;
        writing_ = true;
        asio::async_write(socket_, out, [this, owner = owner_.lock()](const error_code& ec, std::size_t n) {
            writing_ = false;
            tls_->consume_output(n);
            output_idle_.cancel();
            if (ec)
                write_error_ = ec;
            else if (owner)
                send_behind();
        });
    }

    template <class Handler>
    void handshake_step(Handler&& handler, bool initiating) {
        error_code ec;
        const auto status = tls_->handshake(ec);
        if (status == TlsEngine::Status::failed || status == TlsEngine::Status::closed ||
            (status == TlsEngine::Status::done && tls_->pending_output().size() == 0))
            return complete(std::forward<Handler>(handler), initiating, ec);
        if (status == TlsEngine::Status::done) return flush(std::forward<Handler>(handler));
        const bool need_input = status == TlsEngine::Status::want_input;
        flush([this, h = std::forward<Handler>(handler), need_input](const error_code& ec) mutable {
            if (ec) return std::move(h)(ec);
            if (!need_input) return handshake_step(std::move(h), false);
            fill([this, h = std::move(h)](const error_code& ec) mutable {
                if (ec) return std::move(h)(ec);
                handshake_step(std::move(h), false);
            });
        });
    }

    template <class Handler>
    void read_step(asio::mutable_buffer buffer, Handler&& handler, bool initiating) {
        error_code ec;
        std::size_t got = 0;
        if (buffer.size() == 0) return complete(std::forward<Handler>(handler), initiating, ec, got);
        const auto status = tls_->read(buffer.data(), buffer.size(), got, ec);
        if (got > 0 || status == TlsEngine::Status::closed || status == TlsEngine::Status::failed) {
            // Reading may have produced an answer for the peer (a key update); send it along.
            if (tls_->pending_output().size() > 0 && !writing_) {
                return flush([h = std::forward<Handler>(handler), ec, got](const error_code&) mutable {
                    std::move(h)(ec, got);
                });
            }
            return complete(std::forward<Handler>(handler), initiating, ec, got);
        }
        const bool need_input = status == TlsEngine::Status::want_input;
        // A send already on its way must not hold up reading: both peers could be waiting for
        // the other to read.
        if (need_input && (writing_ || tls_->pending_output().size() == 0)) {
            return fill([this, buffer, h = std::forward<Handler>(handler)](const error_code& ec) mutable {
                if (ec) return std::move(h)(ec, std::size_t{0});
                read_step(buffer, std::move(h), false);
            });
        }
        flush([this, buffer, h = std::forward<Handler>(handler), need_input](const error_code& ec) mutable {
            if (ec) return std::move(h)(ec, std::size_t{0});
            if (!need_input) return read_step(buffer, std::move(h), false);
            fill([this, buffer, h = std::move(h)](const error_code& ec) mutable {
                if (ec) return std::move(h)(ec, std::size_t{0});
                read_step(buffer, std::move(h), false);
            });
        });
    }

    template <class Handler>
    void write_step(asio::const_buffer buffer, Handler&& handler, bool initiating) {
        error_code ec;
        std::size_t consumed = 0;
        const bool behind = !owner_.expired();
        if (behind && write_error_) return complete(std::forward<Handler>(handler), initiating, write_error_, consumed);
        const auto status = tls_->write(buffer.data(), buffer.size(), consumed, ec);
        if (status == TlsEngine::Status::done && behind) {
            send_behind();
            return complete(std::forward<Handler>(handler), initiating, ec, consumed);
        }
        if (status == TlsEngine::Status::done) {
            return flush([h = std::forward<Handler>(handler), consumed](const error_code& ec) mutable {
                std::move(h)(ec, ec ? std::size_t{0} : consumed);
            });
        }
        if (status == TlsEngine::Status::want_output) {
            return flush([this, buffer, h = std::forward<Handler>(handler)](const error_code& ec) mutable {
                if (ec) return std::move(h)(ec, std::size_t{0});
                write_step(buffer, std::move(h), false);
            });
        }
        // Wanting input to write means renegotiation, which neither end offers.
        if (!ec) ec = asio::error::operation_not_supported;
        complete(std::forward<Handler>(handler), initiating, ec, std::size_t{0});
    }

    tcp::socket socket_;
    std::unique_ptr<TlsEngine> tls_;
    asio::steady_timer output_idle_;
    bool writing_ = false;
    std::weak_ptr<void> owner_;  ///< set in write-behind mode
    error_code write_error_;     ///< a failed send behind the writes
};

inline std::unique_ptr<Stream> Stream::move_to(asio::io_context& context) {
    tcp::socket moved = wstunnel::move_to(context, std::move(socket_));
    if (!tls_) return std::make_unique<Stream>(std::move(moved));
    return std::unique_ptr<Stream>(new Stream(std::move(moved), std::move(tls_)));
}

}  // namespace orvel::wstunnel
