/*
 * Opens one connection to the tunnel server and hands it over as a ready Stream. The steps run in
 * order: resolve, connect, then a TLS handshake if there is a TLS context. Success, failure and
 * cancellation all end in finish(), whose flag makes handlers that complete later return without
 * touching the stream or the callback.
 */
#include "server_dial.h"

#include <openssl/x509v3.h>

#include <array>
#include <boost/asio/connect.hpp>
#include <utility>

#include "listen.h"

namespace orvel::wstunnel {
namespace {

using error_code = boost::system::error_code;

bool is_ip_literal(const std::string& host) {
    error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

}  // namespace

ServerDial::ServerDial(const asio::any_io_executor& executor, const ClientOptions& options, SSL_CTX* tls,
                       TlsSessionCache* sessions, Done done)
    : options_(options), tls_(tls), sessions_(sessions), done_(std::move(done)), resolver_(executor) {
    // A null tls selects a plain stream, and secure() later skips the handshake for it.
    stream_ = tls_ ? std::make_unique<Stream>(tcp::socket(executor), tls_, false)
                   : std::make_unique<Stream>(tcp::socket(executor));
}

std::shared_ptr<ServerDial> ServerDial::start(const asio::any_io_executor& executor, const ClientOptions& options,
                                              SSL_CTX* tls, TlsSessionCache* sessions, Done done) {
    auto dial = std::make_shared<ServerDial>(executor, options, tls, sessions, std::move(done));
    dial->run();
    return dial;
}

void ServerDial::cancel() {
    if (finished_) return;
    resolver_.cancel();
    stream_->close();
    // Runs done before cancel() returns; the aborted handlers arrive afterwards and find finished_
    // set.
    finish(asio::error::operation_aborted, "cancelled");
}

void ServerDial::run() {
    const auto& server = options_.server.endpoint;
    const auto connect = [self = shared_from_this()](const auto& endpoints) {
        // Tries the resolved endpoints in turn, so an error here means that none of them accepted.
        asio::async_connect(self->stream_->socket(), endpoints, [self](const error_code& ec, const tcp::endpoint&) {
            if (self->finished_) return;
            if (ec) return self->finish(ec, "cannot reach tunnel server: " + ec.message());
            set_no_delay(self->stream_->socket());
            self->secure();
        });
    };
    resolve_then(
        resolver_, server,
        [self = shared_from_this(), connect](const auto& endpoints) {
            if (!self->finished_) connect(endpoints);
        },
        [self = shared_from_this()](const error_code& ec) {
            if (!self->finished_) self->finish(ec, "cannot resolve tunnel server: " + ec.message());
        });
}

void ServerDial::secure() {
    SSL* tls = stream_->tls();
    if (!tls) return finish(error_code(), "");
    const std::string& host = options_.server.endpoint.host;
    // A name goes out as SNI; an address may not (RFC 6066).
    const bool address = is_ip_literal(host);
    if (!address) SSL_set_tlsext_host_name(tls, host.c_str());
    // The expected name or address must be set before the handshake, which is when the certificate
    // is compared with it. Addresses and names are matched by separate OpenSSL calls.
    if (options_.verify_certificate) {
        if (address)
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls), host.c_str());
        else
            SSL_set1_host(tls, host.c_str());
    }
    // Offered before the handshake because a client proposes resumption in its first message.
    if (sessions_) sessions_->offer(tls);
    stream_->async_handshake([self = shared_from_this()](const error_code& ec) {
        if (self->finished_) return;
        if (ec) return self->finish(ec, "TLS handshake with tunnel server failed: " + ec.message());
        self->finish(error_code(), "");
    });
}

void ServerDial::finish(const error_code& ec, const std::string& what) {
    finished_ = true;
    // Moved out before the call, so the callback may safely call cancel(), which returns at once,
    // and what it captured is released when this function ends.
    auto done = std::move(done_);
    done_ = nullptr;
    if (ec) {
        stream_->close();
        // The stream's aborted operations still refer to it: it goes with this dial.
        done(ec, what, nullptr);
    } else {
        // Ownership passes to the callback and stream_ is null from here on; finished_ keeps the
        // other methods away from it.
        done(ec, what, std::move(stream_));
    }
}

}  // namespace orvel::wstunnel
