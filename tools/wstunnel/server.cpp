/*
 * Runs the server end of the tunnel: it turns an accepted connection into a relay, or answers with
 * a refusal. A session goes through an optional TLS handshake, the request header, the token
 * check, the allow list, the name map and the connection to the target, and only then sends the
 * switching answer. Its pending handlers are what keep it alive. They share one flag that marks
 * the session as over, which they test first because a cancelled operation still completes later.
 * On success the sockets and any bytes read early pass to a Tunnel.
 */
#include "server.h"

#include <strings.h>

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <stdexcept>

#include "http_upgrade.h"
#include "listen.h"
#include "log.h"
#include "settings.h"
#include "stream.h"
#include "token.h"
#include "tunnel.h"

namespace orvel::wstunnel {
namespace {

using error_code = boost::system::error_code;

// Compares names as text, ignoring case, with no lookup: DB.lab:5432 matches db.lab:5432, but not
// db.lab:5433, nor the same machine given by its address.
bool same_target(const Endpoint& a, const std::string& host, std::uint16_t port) {
    return a.port == port && ::strcasecmp(a.host.c_str(), host.c_str()) == 0;
}

class ServerSession final : public std::enable_shared_from_this<ServerSession> {
public:
    // The resolver, the target socket and the timers take their executor from the socket here,
    // before the body moves it into ws_. All of a session's work therefore runs on the context
    // that the connection was placed on.
    ServerSession(tcp::socket socket, SSL_CTX* tls, const ServerOptions& options, std::shared_ptr<void> hold)
        : options_(options),
          hold_(std::move(hold)),
          resolver_(socket.get_executor()),
          target_(socket.get_executor()),
          deadline_(socket.get_executor()),
          connect_timer_(socket.get_executor()) {
        error_code ec;
        // The error_code overload does not throw when the peer has already gone; the log then
        // shows "?" for it.
        const auto remote = socket.remote_endpoint(ec);
        peer_ = ec ? "?" : remote.address().to_string() + ":" + std::to_string(remote.port());
        ws_ =
            tls ? std::make_unique<Stream>(std::move(socket), tls, true) : std::make_unique<Stream>(std::move(socket));
    }

    asio::any_io_executor executor() { return deadline_.get_executor(); }

    void start() {
        set_no_delay(ws_->socket());
        // One deadline spans the TLS handshake, the request, the connection to the target and the
        // writing of the answer. It is cancelled only when the session is abandoned or the tunnel
        // takes over.
        deadline_.expires_after(HANDSHAKE_TIMEOUT);
        deadline_.async_wait([self = shared_from_this()](const error_code& ec) {
            if (ec) return;
            self->abandon();
        });
        if (ws_->tls()) {
            ws_->async_handshake([self = shared_from_this()](const error_code& ec) {
                if (self->done_) return;
                if (ec) return self->abandon();
                self->read_request();
            });
        } else {
            read_request();
        }
    }

private:
    // Ends the session without an answer. Setting done_ first turns later calls and late handlers
    // into no-ops; the cancels and closes make pending operations complete, which releases their
    // hold on the session.
    void abandon() {
        if (done_) return;
        done_ = true;
        deadline_.cancel();
        connect_timer_.cancel();
        resolver_.cancel();
        error_code ignored;
        target_.close(ignored);
        ws_->close();
    }

    void read_request() {
        // The read may go past the blank line, so n counts only the header and the rest stays in
        // buffer_. A header that outgrows MAX_HEADER_BLOCK ends the read with an error, and the
        // session closes without an answer.
        asio::async_read_until(*ws_, asio::dynamic_buffer(buffer_, MAX_HEADER_BLOCK), "\r\n\r\n",
                               [self = shared_from_this()](const error_code& ec, std::size_t n) {
                                   if (self->done_) return;
                                   if (ec) return self->abandon();
                                   self->on_request(n);
                               });
    }

    // One catch for everything a request sets off before the answer: whatever a peer sends
    // costs at most its own connection.
    void on_request(std::size_t header_length) {
        try {
            handle_request(header_length);
        } catch (const std::exception& e) {
            log_line("upgrade from " + peer_ + " failed: " + e.what());
            // A non-empty answer_ means a write may already be running on the stream, and a second
            // one must not overlap it, so the session is dropped instead.
            if (answer_.empty())
                refuse("bad request");
            else
                abandon();
        }
    }

    void handle_request(std::size_t header_length) {
        UpgradeRequest request;
        try {
            request = parse_upgrade_request(std::string_view(buffer_).substr(0, header_length));
        } catch (const std::invalid_argument& e) {
            return refuse(e.what());
        }
        // Leaves only what followed the header. If 206 bytes arrived with a 200-byte header, the 6
        // left over are handed to the tunnel as the start of its input.
        buffer_.erase(0, header_length);
        // Drops the query before comparing: /v1/events?a=1 becomes /v1/events. Without a question
        // mark, find returns npos and substr keeps the whole target.
        const std::string path = request.target.substr(0, request.target.find('?'));
        if (request.method != "GET" || path != "/" + options_.upgrade_path_prefix + "/events")
            return refuse("bad upgrade path");
        if (!request.websocket_upgrade || request.version != "13" || request.key.empty())
            return refuse("not a WebSocket upgrade");
        // Whatever follows the header is read as frames; a body there would be taken for them.
        if (request.has_body) return refuse("upgrade request with a body");
        const auto token = bearer_token(request.protocol);
        if (!token) return refuse("missing token");
        try {
            target_request_ = verify_upgrade_token(*token, options_.jwt_secret);
        } catch (const std::invalid_argument& e) {
            return refuse(std::string("bad token: ") + e.what());
        }
        accept_key_ = websocket_accept(request.key);
        const auto& t = target_request_;
        // An empty list allows any target. The check uses the name in the token, before mapping,
        // so entries must name what clients ask for and not where the map leads.
        if (!options_.restrict_to.empty()) {
            bool allowed = false;
            for (const auto& r : options_.restrict_to) allowed = allowed || same_target(r, t.host, t.port);
            if (!allowed) return refuse("target not allowed");
        }
        Endpoint to{t.host, t.port};
        // The first matching entry wins, so order matters among duplicates; with no match the
        // target is reached under its own name.
        for (const auto& m : options_.mappings) {
            if (same_target(m.from, t.host, t.port)) {
                to = m.to;
                break;
            }
        }
        connect(to);
    }

    void connect(const Endpoint& to) {
        // One timer covers resolving and connecting together, so a slow lookup leaves less time
        // for the connection.
        connect_timer_.expires_after(options_.connect_timeout);
        connect_timer_.async_wait([self = shared_from_this()](const error_code& ec) {
            if (ec || self->done_) return;
            // Set before the cancel and close, so that the handlers they abort report a timeout
            // rather than an aborted operation.
            self->connect_timed_out_ = true;
            self->resolver_.cancel();
            error_code ignored;
            self->target_.close(ignored);
        });
        const auto connect = [self = shared_from_this()](const auto& endpoints) {
            asio::async_connect(self->target_, endpoints, [self](const error_code& ec, const tcp::endpoint&) {
                if (self->done_) return;
                // Stopped before the upgrade is answered; left running, it would close a target
                // that is already connected.
                self->connect_timer_.cancel();
                if (self->connect_timed_out_) return self->refuse("target unreachable: timed out");
                if (ec == asio::error::connection_refused) return self->refuse("connection refused");
                if (ec) return self->refuse("target unreachable: " + ec.message());
                self->accept_upgrade();
            });
        };
        resolve_then(
            resolver_, to,
            [self = shared_from_this(), connect](const auto& endpoints) {
                if (self->done_) return;
                if (self->connect_timed_out_) return self->refuse("target unreachable: timed out");
                connect(endpoints);
            },
            [self = shared_from_this()](const error_code&) {
                if (self->done_) return;
                if (self->connect_timed_out_) return self->refuse("target unreachable: timed out");
                // Names the host the client asked for, even when the map sent the lookup
                // elsewhere.
                self->refuse("target unreachable: cannot resolve " + self->target_request_.host);
            });
    }

    void accept_upgrade() {
        set_no_delay(target_);
        // Kept in a member because async_write only refers to the bytes, which must live until it
        // completes.
        answer_ = format_switching_protocols(accept_key_);
        asio::async_write(*ws_, asio::buffer(answer_), [self = shared_from_this()](const error_code& ec, std::size_t) {
            if (self->done_) return;
            if (ec) return self->abandon();
            // Must come before the moves below: a deadline handler already queued would otherwise
            // reach abandon() and use the ws_ that was given away.
            self->done_ = true;
            self->deadline_.cancel();
            auto tunnel = std::make_shared<Tunnel>(Tunnel::Role::server, std::move(self->target_),
                                                   std::move(self->ws_), std::move(self->buffer_), std::chrono::seconds(0));
            // The tunnel takes over the hold, so the connection still counts on its context after
            // this session is destroyed.
            tunnel->hold_while_open(std::move(self->hold_));
            tunnel->start();
        });
    }

    // Sends the reason to the peer and closes once the write ends, whether or not it succeeded.
    // The log line includes the target only after the token has been verified, since
    // target_request_ is empty until then.
    void refuse(const std::string& reason) {
        connect_timer_.cancel();
        std::string target;
        if (!target_request_.host.empty())
            target = " (" + url_host(target_request_.host) + ":" + std::to_string(target_request_.port) + ")";
        log_line("refused upgrade from " + peer_ + target + ": " + reason);
        answer_ = format_bad_request(reason);
        asio::async_write(*ws_, asio::buffer(answer_),
                          [self = shared_from_this()](const error_code&, std::size_t) { self->abandon(); });
    }

    // Refers to the Server's own copy, so the Server must outlive its sessions.
    const ServerOptions& options_;
    std::shared_ptr<void> hold_;  ///< counts this connection on its context
    std::unique_ptr<Stream> ws_;
    tcp::resolver resolver_;
    tcp::socket target_;
    asio::steady_timer deadline_;
    asio::steady_timer connect_timer_;
    std::string peer_;
    std::string buffer_;
    std::string answer_;
    std::string accept_key_;
    TunnelTarget target_request_;
    bool connect_timed_out_ = false;
    bool done_ = false;
};

}  // namespace

// The first callback picks a context and the second receives the socket with that context's index.
// Both capture this, so the Server must stay at its address while the listener can call them.
Server::Server(ServerOptions options, IoPool& pool)
    : options_(std::move(options)),
      pool_(pool),
      // Connections waiting idle in a client's pool count too: the least busy thread when one
      // is accepted is where a stream that comes later is least likely to share a thread.
      listener_(
          pool, [this] { return pool_.least_busy(); },
          [this](tcp::socket socket, std::size_t context) { serve(std::move(socket), context); }) {}

void Server::start() {
    if (options_.listen.tls) tls_ = make_server_context(options_.tls_certificate, options_.tls_private_key);
    listener_.start(options_.listen.endpoint);
    log_line(std::string("server listening on ") + (options_.listen.tls ? "wss://" : "ws://") +
             url_host(options_.listen.endpoint.host) + ":" + std::to_string(options_.listen.endpoint.port));
}

void Server::serve(tcp::socket socket, std::size_t context) {
    // start() is a separate call because shared_from_this() needs an existing shared_ptr and would
    // throw inside the constructor.
    std::make_shared<ServerSession>(std::move(socket), tls_.get(), options_, pool_.place_on(context).hold)->start();
}

}  // namespace orvel::wstunnel
