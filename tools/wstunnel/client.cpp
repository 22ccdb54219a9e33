#include "client.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <stdexcept>
#include <utility>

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

// RFC 1928 reply codes.
enum Reply : std::uint8_t {
    SUCCEEDED = 0x00,
    GENERAL_FAILURE = 0x01,
    HOST_UNREACHABLE = 0x04,
    CONNECTION_REFUSED = 0x05,
    COMMAND_NOT_SUPPORTED = 0x07,
    ADDRESS_TYPE_NOT_SUPPORTED = 0x08,
};

bool is_ip_literal(const std::string& host) {
    error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

class ClientSession final : public std::enable_shared_from_this<ClientSession> {
public:
    ClientSession(tcp::socket local, const ClientOptions& options, SSL_CTX* tls)
        : options_(options),
          tls_(tls),
          local_(std::move(local)),
          resolver_(local_.get_executor()),
          deadline_(local_.get_executor()) {}

    asio::any_io_executor executor() { return deadline_.get_executor(); }

    void start() {
        set_no_delay(local_);
        deadline_.expires_after(HANDSHAKE_TIMEOUT);
        deadline_.async_wait([self = shared_from_this()](const error_code& ec) {
            if (ec) return;
            self->abandon();
        });
        read_exact(2, [this] { on_greeting(); });
    }

private:
    template <class Next>
    void read_exact(std::size_t n, Next next) {
        asio::async_read(local_, asio::buffer(socks_.data(), n),
                         [self = shared_from_this(), next](const error_code& ec, std::size_t) {
                             if (self->done_) return;
                             if (ec) return self->abandon();
                             next();
                         });
    }

    void abandon() {
        if (done_) return;
        done_ = true;
        deadline_.cancel();
        resolver_.cancel();
        error_code ignored;
        local_.shutdown(tcp::socket::shutdown_both, ignored);
        local_.close(ignored);
        if (ws_) ws_->close();
    }

    void on_greeting() {
        if (socks_[0] != 0x05 || socks_[1] == 0) return abandon();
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

    void on_request_head() {
        if (socks_[0] != 0x05) return abandon();
        const std::uint8_t command = socks_[1];
        const std::uint8_t address_type = socks_[3];
        if (command != 0x01) return fail(COMMAND_NOT_SUPPORTED, "only CONNECT is supported");
        switch (address_type) {
            case 0x01:
                return read_exact(6, [this] {
                    asio::ip::address_v4::bytes_type b;
                    std::copy_n(socks_.begin(), 4, b.begin());
                    on_target(asio::ip::address_v4(b).to_string(), 4);
                });
            case 0x04:
                return read_exact(18, [this] {
                    asio::ip::address_v6::bytes_type b;
                    std::copy_n(socks_.begin(), 16, b.begin());
                    on_target(asio::ip::address_v6(b).to_string(), 16);
                });
            case 0x03:
                return read_exact(1, [this] {
                    const std::size_t length = socks_[0];
                    if (length == 0) return fail(GENERAL_FAILURE, "empty target name");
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
        target_port_ = static_cast<std::uint16_t>((socks_[port_offset] << 8) | socks_[port_offset + 1]);
        if (target_port_ == 0) return fail(GENERAL_FAILURE, "port 0");
        const auto& server = options_.server.endpoint;
        resolver_.async_resolve(
            server.host, std::to_string(server.port), tcp::resolver::numeric_service,
            [self = shared_from_this()](const error_code& ec, const tcp::resolver::results_type& results) {
                if (self->done_) return;
                if (ec) return self->fail(GENERAL_FAILURE, "cannot resolve tunnel server: " + ec.message());
                self->ws_ = self->tls_ ? std::make_unique<Stream>(tcp::socket(self->executor()), self->tls_, false)
                                       : std::make_unique<Stream>(tcp::socket(self->executor()));
                asio::async_connect(self->ws_->socket(), results, [self](const error_code& ec, const tcp::endpoint&) {
                    if (self->done_) return;
                    if (ec) return self->fail(GENERAL_FAILURE, "cannot reach tunnel server: " + ec.message());
                    set_no_delay(self->ws_->socket());
                    self->secure();
                });
            });
    }

    void secure() {
        SSL* tls = ws_->tls();
        if (!tls) return send_upgrade();
        const std::string& host = options_.server.endpoint.host;
        // A name goes out as SNI; an address may not (RFC 6066).
        const bool address = is_ip_literal(host);
        if (!address) SSL_set_tlsext_host_name(tls, host.c_str());
        if (options_.verify_certificate) {
            if (address)
                X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls), host.c_str());
            else
                SSL_set1_host(tls, host.c_str());
        }
        ws_->async_handshake([self = shared_from_this()](const error_code& ec) {
            if (self->done_) return;
            if (ec) return self->fail(GENERAL_FAILURE, "TLS handshake with tunnel server failed: " + ec.message());
            self->send_upgrade();
        });
    }

    void send_upgrade() {
        const auto& server = options_.server;
        std::string host_header = url_host(server.endpoint.host);
        if (!server.default_port()) host_header += ":" + std::to_string(server.endpoint.port);
        websocket_key_ = random_websocket_key();
        request_ = format_upgrade_request("/" + options_.upgrade_path_prefix + "/events", host_header, websocket_key_,
                                          make_upgrade_token(target_host_, target_port_, options_.jwt_secret));
        asio::async_write(*ws_, asio::buffer(request_), [self = shared_from_this()](const error_code& ec, std::size_t) {
            if (self->done_) return;
            if (ec) return self->fail(GENERAL_FAILURE, "tunnel server closed: " + ec.message());
            asio::async_read_until(*self->ws_, asio::dynamic_buffer(self->buffer_, MAX_HEADER_BLOCK), "\r\n\r\n",
                                   [self](const error_code& ec, std::size_t n) {
                                       if (self->done_) return;
                                       if (ec) return self->fail(GENERAL_FAILURE, "no upgrade answer: " + ec.message());
                                       self->on_response(n);
                                   });
        });
    }

    void on_response(std::size_t header_length) {
        UpgradeResponse response;
        try {
            response = parse_upgrade_response(std::string_view(buffer_).substr(0, header_length));
        } catch (const std::invalid_argument& e) {
            return fail(GENERAL_FAILURE, std::string("bad upgrade answer: ") + e.what());
        }
        buffer_.erase(0, header_length);
        if (response.status == 101) {
            if (response.accept != websocket_accept(websocket_key_))
                return fail(GENERAL_FAILURE, "upgrade answer with a wrong Sec-WebSocket-Accept");
            return succeed();
        }
        // The refusal's short body says why; read it when it is not here yet.
        const std::size_t body = std::min<std::size_t>(response.content_length, 1024);
        const int status = response.status;
        if (buffer_.size() >= body) return on_refusal(status);
        asio::async_read(*ws_, asio::dynamic_buffer(buffer_, 1024), asio::transfer_at_least(body - buffer_.size()),
                         [self = shared_from_this(), status](const error_code&, std::size_t) {
                             if (!self->done_) self->on_refusal(status);
                         });
    }

    void on_refusal(int status) {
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

    void succeed() {
        fill_reply(SUCCEEDED);
        asio::async_write(local_, asio::buffer(reply_), [self = shared_from_this()](const error_code& ec, std::size_t) {
            if (self->done_) return;
            if (ec) return self->abandon();
            self->done_ = true;
            self->deadline_.cancel();
            std::make_shared<Tunnel>(Tunnel::Role::client, std::move(self->local_), std::move(self->ws_),
                                     std::move(self->buffer_), self->options_.ping_interval)
                ->start();
        });
    }

    void fail(Reply code, const std::string& reason) {
        if (std::exchange(failing_, true)) return;  // the closing WebSocket reports again
        std::string target;
        if (!target_host_.empty()) target = " to " + url_host(target_host_) + ":" + std::to_string(target_port_);
        log_line("tunnel" + target + " failed: " + reason);
        if (ws_) ws_->close();
        fill_reply(code);
        asio::async_write(local_, asio::buffer(reply_),
                          [self = shared_from_this()](const error_code&, std::size_t) { self->abandon(); });
    }

    const ClientOptions& options_;
    SSL_CTX* tls_;
    tcp::socket local_;
    tcp::resolver resolver_;
    asio::steady_timer deadline_;
    std::unique_ptr<Stream> ws_;
    std::array<std::uint8_t, 258> socks_{};
    std::array<std::uint8_t, 10> reply_{};
    std::string target_host_;
    std::uint16_t target_port_ = 0;
    std::string websocket_key_;
    std::string request_;
    std::string buffer_;
    bool done_ = false;
    bool failing_ = false;
};

}  // namespace

Client::Client(ClientOptions options, IoPool& pool)
    : options_(std::move(options)), pool_(pool), acceptor_(pool.main()), retry_(pool.main()) {}

void Client::start() {
    if (options_.server.tls) tls_ = make_client_context(options_.verify_certificate);
    open_listener(acceptor_, options_.socks5_listen);
    log_line("client listening on socks5://" + url_host(options_.socks5_listen.host) + ":" +
             std::to_string(options_.socks5_listen.port) + " for " + (options_.server.tls ? "wss://" : "ws://") +
             url_host(options_.server.endpoint.host) + ":" + std::to_string(options_.server.endpoint.port));
    accept();
}

void Client::accept() {
    acceptor_.async_accept(pool_.next(), [this](const error_code& ec, tcp::socket socket) {
        if (!ec) {
            auto session = std::make_shared<ClientSession>(std::move(socket), options_, tls_.get());
            asio::post(session->executor(), [session] { session->start(); });
            accept();
        } else if (ec != asio::error::operation_aborted) {
            retry_.expires_after(std::chrono::milliseconds(100));
            retry_.async_wait([this](const error_code&) { accept(); });
        }
    });
}

}  // namespace orvel::wstunnel
