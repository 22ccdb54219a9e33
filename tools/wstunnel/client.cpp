/*
 * Accepts local SOCKS5 connections and carries each one over a WebSocket to the tunnel server. The
 * client builds its TLS state and connection pools first, then listens; an accepted socket is
 * placed on a context and given to a session there. The session runs as a chain of asynchronous
 * steps: greeting, request, a pooled or freshly dialled stream, the HTTP upgrade and its answer,
 * then the SOCKS reply. On success both streams and any bytes already read past the answer move
 * into a tunnel, and the session ends. One deadline spans the whole chain, and a done flag makes
 * late handlers return without acting.
 */
#include "client.h"

#include <openssl/ssl.h>

#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <stdexcept>
#include <utility>

#include "http_upgrade.h"
#include "listen.h"
#include "log.h"
#include "server_dial.h"
#include "settings.h"
#include "stream.h"
#include "token.h"
#include "tunnel.h"
#include "warm_pool.h"

namespace orvel::wstunnel {
namespace {

using error_code = boost::system::error_code;

// RFC 1928 reply codes.
enum Reply : std::uint8_t {
    SUCCEEDED = 0x00,
    // Also sent when the server's refusal text matches neither of the words on_refusal looks for.
    GENERAL_FAILURE = 0x01,
    HOST_UNREACHABLE = 0x04,
    CONNECTION_REFUSED = 0x05,
    COMMAND_NOT_SUPPORTED = 0x07,
    ADDRESS_TYPE_NOT_SUPPORTED = 0x08,
};

// One SOCKS5 handshake, from accepted socket to running tunnel. Nothing stores the session: the
// handlers of its pending operations hold shared pointers to it, so it lives as long as one of
// them is outstanding. It must therefore be made with make_shared before start() is called.
class ClientSession final : public std::enable_shared_from_this<ClientSession> {
public:
    ClientSession(tcp::socket local, const ClientOptions& options, SSL_CTX* tls, TlsSessionCache* sessions,
                  WarmPools& pools, Placement placement)
        : options_(options),
          tls_(tls),
          sessions_(sessions),
          pools_(pools),
          context_index_(placement.context),
          placement_hold_(std::move(placement.hold)),
          warm_(pools.at(context_index_)),
          local_(std::move(local)),
          deadline_(local_.get_executor()) {}

    // deadline_ is built on local_'s executor, so the dial and the posted start run on the same
    // context as the socket.
    asio::any_io_executor executor() { return deadline_.get_executor(); }

    // Must run on the session's own context; serve() posts it when the accepting context is a
    // different one.
    void start() {
        set_no_delay(local_);
        // Set once and not renewed between steps, so a slow local client, the dial and the
        // server's answer all draw on the same allowance.
        deadline_.expires_after(HANDSHAKE_TIMEOUT);
        deadline_.async_wait([self = shared_from_this()](const error_code& ec) {
            if (ec) return;
            self->abandon();
        });
        // Two bytes: the protocol version and how many authentication methods follow.
        read_exact(2, [this] { on_greeting(); });
    }

private:
    // Fills the front of socks_ with exactly n bytes, then runs next. Each call overwrites the
    // bytes of the one before, so a step must copy what it needs later. next may capture a bare
    // this, because the handler that runs it holds the session.
    template <class Next>
    void read_exact(std::size_t n, Next next) {
        asio::async_read(local_, asio::buffer(socks_.data(), n),
                         [self = shared_from_this(), next](const error_code& ec, std::size_t) {
                             if (self->done_) return;
                             if (ec) return self->abandon();
                             next();
                         });
    }

    // Ends the session without a SOCKS reply; a second call does nothing. done_ is set before
    // anything is closed, so the handlers that the closing aborts find it set and return.
    void abandon() {
        if (done_) return;
        done_ = true;
        deadline_.cancel();
        if (dial_) dial_->cancel();
        error_code ignored;
        local_.shutdown(tcp::socket::shutdown_both, ignored);
        local_.close(ignored);
        if (ws_) ws_->close();
    }

    // A greeting of 05 01 00 offers one method, "no authentication", and is answered 05 00. If 00
    // is not among the methods the answer is 05 FF, and the connection closes once that is
    // written.
    void on_greeting() {
        if (socks_[0] != 0x05 || socks_[1] == 0) return abandon();
        // The count is captured by value because this read puts the methods over it in socks_.
        read_exact(socks_[1], [this, count = socks_[1]] {
            bool no_auth = false;
            for (std::size_t i = 0; i < count; ++i) no_auth = no_auth || socks_[i] == 0x00;
            reply_[0] = 0x05;
            reply_[1] = no_auth ? 0x00 : 0xFF;
            asio::async_write(local_, asio::buffer(reply_.data(), 2),
                              [self = shared_from_this(), no_auth](const error_code& ec, std::size_t) {
                                  if (self->done_) return;
                                  if (ec || !no_auth) return self->abandon();
                                  self->read_exact(4, [s = self.get()] { s->on_request_head(); });
                              });
        });
    }

    // The four bytes are version, command, a reserved byte and the address type; the type decides
    // how many more to read.
    void on_request_head() {
        if (socks_[0] != 0x05) return abandon();
        const std::uint8_t command = socks_[1];
        const std::uint8_t address_type = socks_[3];
        if (command != 0x01) return fail(COMMAND_NOT_SUPPORTED, "only CONNECT is supported");
        switch (address_type) {
            case 0x01:
                // Four address bytes and two of port, hence port offset 4 in on_target.
                return read_exact(6, [this] {
                    asio::ip::address_v4::bytes_type b;
                    std::copy_n(socks_.begin(), 4, b.begin());
                    on_target(asio::ip::address_v4(b).to_string(), 4);
                });
            case 0x04:
                // Sixteen address bytes and two of port.
                return read_exact(18, [this] {
                    asio::ip::address_v6::bytes_type b;
                    std::copy_n(socks_.begin(), 16, b.begin());
                    on_target(asio::ip::address_v6(b).to_string(), 16);
                });
            case 0x03:
                return read_exact(1, [this] {
                    const std::size_t length = socks_[0];
                    if (length == 0) return fail(GENERAL_FAILURE, "empty target name");
                    // The name and its port, at most 255 + 2 = 257 bytes, which socks_ can hold.
                    // The name is passed on as text and is not resolved here.
                    read_exact(length + 2, [this, length] {
                        on_target(std::string(reinterpret_cast<const char*>(socks_.data()), length), length);
                    });
                });
            default:
                return fail(ADDRESS_TYPE_NOT_SUPPORTED, "unsupported address type");
        }
    }

    void on_target(std::string host, std::size_t port_offset) {
        target_host_ = std::move(host);
        // The port arrives high byte first: 0x01 0xBB gives 1 * 256 + 187 = 443.
        target_port_ = static_cast<std::uint16_t>((socks_[port_offset] << 8) | socks_[port_offset + 1]);
        if (target_port_ == 0) return fail(GENERAL_FAILURE, "port 0");
        auto link = warm_ ? warm_->take() : nullptr;
        if (!link) return dial();
        pooled_ = true;
        // From here the session owns the stream, while the link still delivers the result of the
        // read it had started.
        ws_ = link->release_stream();
        resumed_ = link->resumed();
        // The pooled connection's first read is already waiting: it brings the answer.
        link->on_first_read([self = shared_from_this(), attempt = attempt_](const error_code&, std::string_view bytes) {
            if (self->done_ || attempt != self->attempt_) return;
            if (bytes.empty()) return self->retry_fresh();
            self->buffer_.append(bytes);
            self->read_answer();
        });
        send_upgrade();
    }

    // Opens a new connection to the server, either because no pooled one was at hand or because
    // the pooled one turned out dead. Failure here is final for the session.
    void dial() {
        dial_ = ServerDial::start(
            executor(), options_, tls_, sessions_,
            [self = shared_from_this()](const error_code& ec, const std::string& what, std::unique_ptr<Stream> stream) {
                if (self->done_) return;
                if (ec) return self->fail(GENERAL_FAILURE, what);
                self->ws_ = std::move(stream);
                SSL* tls = self->ws_->tls();
                self->resumed_ = tls && SSL_session_reused(tls);
                self->send_upgrade();
            });
    }

    // A pooled connection the server dropped before answering anything (a restart, its idle
    // limit) is no failure of this tunnel: once, the request goes out again on a fresh one.
    void retry_fresh() {
        // Handlers of the dropped connection captured the old number, so those that complete later
        // see a mismatch and leave the new attempt alone.
        ++attempt_;
        // With this cleared, the write handler itself goes on to read the answer, and a second
        // drop ends in fail() instead of another retry.
        pooled_ = false;
        ws_->close();
        retired_ = std::move(ws_);  // its aborted operations still refer to it
        dial();
    }

    // Sends the HTTP request that turns ws_ into a WebSocket. The target appears in it only
    // through the token. Each attempt draws a new key, kept in websocket_key_ to check the answer
    // against.
    void send_upgrade() {
        const auto& server = options_.server;
        std::string host_header = url_host(server.endpoint.host);
        if (!server.default_port()) host_header += ":" + std::to_string(server.endpoint.port);
        websocket_key_ = random_websocket_key();
        request_ = format_upgrade_request("/" + options_.upgrade_path_prefix + "/events", host_header, websocket_key_,
                                          make_upgrade_token(target_host_, target_port_, options_.jwt_secret));
        // request_ is a member because the write reads from it until it completes.
        asio::async_write(*ws_, asio::buffer(request_),
                          [self = shared_from_this(), attempt = attempt_](const error_code& ec, std::size_t) {
                              if (self->done_ || attempt != self->attempt_) return;
                              // On a pooled connection the read already under way reports the outcome.
                              if (self->pooled_) return;
                              if (ec) return self->fail(GENERAL_FAILURE, "tunnel server closed: " + ec.message());
                              self->read_answer();
                          });
    }

    // Looks through buffer_ before reading more, so an answer the pooled read brought in full
    // completes at once. n counts up to and including the blank line; bytes beyond it may also be
    // in buffer_.
    void read_answer() {
        asio::async_read_until(*ws_, asio::dynamic_buffer(buffer_, MAX_HEADER_BLOCK), "\r\n\r\n",
                               [self = shared_from_this()](const error_code& ec, std::size_t n) {
                                   if (self->done_) return;
                                   if (ec) return self->fail(GENERAL_FAILURE, "no upgrade answer: " + ec.message());
                                   self->on_response(n);
                               });
    }

    void on_response(std::size_t header_length) {
        UpgradeResponse response;
        try {
            response = parse_upgrade_response(std::string_view(buffer_).substr(0, header_length));
        } catch (const std::invalid_argument& e) {
            return fail(GENERAL_FAILURE, std::string("bad upgrade answer: ") + e.what());
        }
        // What remains is tunnel data after a 101, or the start of the body after a refusal.
        buffer_.erase(0, header_length);
        if (response.status == 101) {
            // The accept value is derived from the key, so a match shows that the answer belongs
            // to this request.
            if (response.accept != websocket_accept(websocket_key_))
                return fail(GENERAL_FAILURE, "upgrade answer with a wrong Sec-WebSocket-Accept");
            return succeed();
        }
        // The refusal's short body says why; read it when it is not here yet.
        const std::size_t body = std::min<std::size_t>(response.content_length, 1024);
        const int status = response.status;
        if (buffer_.size() >= body) return on_refusal(status);
        // With a 20-byte body of which 5 are here, this waits for at least 15 more. An error is
        // ignored: the refusal is then reported with whatever text arrived.
        asio::async_read(*ws_, asio::dynamic_buffer(buffer_, 1024), asio::transfer_at_least(body - buffer_.size()),
                         [self = shared_from_this(), status](const error_code&, std::size_t) {
                             if (!self->done_) self->on_refusal(status);
                         });
    }

    // Picks the SOCKS code from the server's wording. A body of "connection refused\n" loses its
    // line end and gives CONNECTION_REFUSED; the search is case-sensitive.
    void on_refusal(int status) {
        pools_.top_up(context_index_);  // the server is up
        std::string body = buffer_;
        while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
        Reply code = GENERAL_FAILURE;
        if (body.find("refused") != std::string::npos)
            code = CONNECTION_REFUSED;
        else if (body.find("unreachable") != std::string::npos)
            code = HOST_UNREACHABLE;
        fail(code, "tunnel server answered " + std::to_string(status) + (body.empty() ? "" : ": " + body));
    }

    void fill_reply(Reply code) { reply_ = {0x05, code, 0x00, 0x01, 0, 0, 0, 0, 0, 0}; }

    // The tunnel starts only after the reply is written in full, so no tunnel data can reach the
    // local client ahead of it.
    void succeed() {
        fill_reply(SUCCEEDED);
        asio::async_write(local_, asio::buffer(reply_), [self = shared_from_this()](const error_code& ec, std::size_t) {
            if (self->done_) return;
            if (ec) {
                self->pools_.top_up(self->context_index_);  // the server is up
                return self->abandon();
            }
            // Set before the sockets are moved out, so a deadline handler already queued cannot
            // act on the emptied members.
            self->done_ = true;
            self->deadline_.cancel();
            if (self->options_.log_tunnels) self->log_open();
            auto tunnel = std::make_shared<Tunnel>(Tunnel::Role::client, std::move(self->local_),
                                                   std::move(self->ws_), std::move(self->buffer_),
                                                   self->options_.ping_interval);
            // The tunnel takes over the hold, so the connection stays counted on its context after
            // the session is gone.
            tunnel->hold_while_open(std::move(self->placement_hold_));
            // The connection this tunnel took is replaced once the tunnel's first answer is
            // through: the new one's handshake (half a millisecond of CPU at each end) then does
            // not compete with the tunnel's first round trip.
            tunnel->after_first_answer([&pools = self->pools_, index = self->context_index_] { pools.top_up(index); });
            tunnel->start();
        });
    }

    void log_open() {
        std::string how = pooled_ ? "pooled connection" : "new connection";
        if (tls_) how += resumed_ ? ", TLS resumed" : ", full TLS handshake";
        log_line("tunnel to " + url_host(target_host_) + ":" + std::to_string(target_port_) + " open (" + how + ")");
    }

    // Reports a failure to the local client and closes once the reply is written. done_ stays
    // unset until then, so the deadline still bounds that write; failing_ keeps later errors from
    // sending a second reply.
    void fail(Reply code, const std::string& reason) {
        if (std::exchange(failing_, true)) return;  // the closing WebSocket reports again
        std::string target;
        // Empty when the request failed before its target was read, as with an unsupported
        // command.
        if (!target_host_.empty()) target = " to " + url_host(target_host_) + ":" + std::to_string(target_port_);
        log_line("tunnel" + target + " failed: " + reason);
        if (dial_) dial_->cancel();
        if (ws_) ws_->close();
        fill_reply(code);
        asio::async_write(local_, asio::buffer(reply_),
                          [self = shared_from_this()](const error_code&, std::size_t) { self->abandon(); });
    }

    const ClientOptions& options_;
    SSL_CTX* tls_;
    TlsSessionCache* sessions_;
    WarmPools& pools_;
    // Declared before warm_, whose initialiser uses it, as local_ is declared before deadline_;
    // members are initialised in declaration order.
    const std::size_t context_index_;
    std::shared_ptr<void> placement_hold_;  ///< counts this connection on its context
    WarmPool* warm_;  ///< this context's pool; null when pooling is off
    tcp::socket local_;
    asio::steady_timer deadline_;
    std::shared_ptr<ServerDial> dial_;
    std::unique_ptr<Stream> ws_;
    // A pooled stream replaced by retry_fresh(), kept until the session ends.
    std::unique_ptr<Stream> retired_;
    bool pooled_ = false;
    bool resumed_ = false;
    unsigned attempt_ = 0;
    // Holds the step last read; the largest is a 255-byte name with its port.
    std::array<std::uint8_t, 258> socks_{};
    std::array<std::uint8_t, 10> reply_{};
    std::string target_host_;
    std::uint16_t target_port_ = 0;
    std::string websocket_key_;
    std::string request_;
    // Bytes read from the server and not yet used; what is left after the upgrade answer goes to
    // the tunnel.
    std::string buffer_;
    bool done_ = false;
    bool failing_ = false;
};

}  // namespace

// Both listener callbacks use warm_, which is null until start() creates it.
Client::Client(ClientOptions options, IoPool& pool)
    : options_(std::move(options)),
      pool_(pool),
      listener_(
          pool, [this] { return warm_->next(); },
          [this](tcp::socket socket, std::size_t context) { serve(std::move(socket), context); }) {}

Client::~Client() = default;

void Client::start() {
    if (options_.server.tls) {
        tls_ = make_client_context(options_.verify_certificate);
        sessions_ = std::make_unique<TlsSessionCache>(tls_.get());
    }
    warm_ = std::make_unique<WarmPools>(pool_, options_, tls_.get(), sessions_.get());
    listener_.start(options_.socks5_listen);
    log_line("client listening on socks5://" + url_host(options_.socks5_listen.host) + ":" +
             std::to_string(options_.socks5_listen.port) + " for " + (options_.server.tls ? "wss://" : "ws://") +
             url_host(options_.server.endpoint.host) + ":" + std::to_string(options_.server.endpoint.port));
}

void Client::serve(tcp::socket socket, std::size_t context) {
    // The session runs here unless another thread is less busy, or as busy with a ready
    // connection where this one has none: a connection stays on the thread that made it.
    Placement placement = warm_->place(context);
    const bool here = placement.context == context;
    // Rebinds the socket to the chosen context before the session is built, since the session
    // takes its executor from the socket.
    if (!here) socket = move_to(pool_.at(placement.context), std::move(socket));
    // A socket that did not survive the move is dropped here, and the placement's hold goes with
    // it.
    if (!socket.is_open()) return;
    auto session = std::make_shared<ClientSession>(std::move(socket), options_, tls_.get(), sessions_.get(), *warm_,
                                                   std::move(placement));
    if (here) return session->start();
    // Starting on the session's own context keeps its members in use by that context alone, which
    // is why they have no lock.
    asio::post(session->executor(), [session] { session->start(); });
}

}  // namespace orvel::wstunnel
