#include "tls_engine.h"

#include <openssl/err.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <stdexcept>

namespace orvel::wstunnel {
namespace {

std::string openssl_error() {
    char text[256] = "unknown error";
    if (const unsigned long e = ERR_get_error()) ERR_error_string_n(e, text, sizeof text);
    ERR_clear_error();
    return text;
}

TlsContext new_context(const SSL_METHOD* method) {
    TlsContext ctx(SSL_CTX_new(method));
    if (!ctx) throw std::runtime_error("cannot set up TLS: " + openssl_error());
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return ctx;
}

}  // namespace

TlsContext make_server_context(const std::string& certificate_chain, const std::string& private_key) {
    TlsContext ctx = new_context(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), certificate_chain.c_str()) != 1)
        throw std::runtime_error("cannot load certificate " + certificate_chain + ": " + openssl_error());
    if (SSL_CTX_use_PrivateKey_file(ctx.get(), private_key.c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("cannot load private key " + private_key + ": " + openssl_error());
    if (SSL_CTX_check_private_key(ctx.get()) != 1)
        throw std::runtime_error("private key " + private_key + " does not match the certificate");
    // One session ticket per connection (the library sends two): a client resumes from the newest,
    // and every ticket costs an encryption in each handshake.
    SSL_CTX_set_num_tickets(ctx.get(), 1);
    return ctx;
}

TlsContext make_client_context(bool verify) {
    TlsContext ctx = new_context(TLS_client_method());
    // AES-128-GCM first: as safe for this use and cheaper per byte than AES-256 on every CPU
    // with AES instructions; the server still decides.
    SSL_CTX_set_ciphersuites(ctx.get(), "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
    static const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_CTX_set_alpn_protos(ctx.get(), alpn, sizeof alpn);
    if (verify) {
        SSL_CTX_set_default_verify_paths(ctx.get());
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    } else {
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    }
    return ctx;
}

TlsEngine::TlsEngine(SSL_CTX* context, bool server) : ssl_(SSL_new(context)) {
    BIO* inner = nullptr;
    if (!ssl_ || BIO_new_bio_pair(&inner, TLS_OUTPUT_BUFFER_SIZE, &network_, TLS_BUFFER_SIZE) != 1) {
        SSL_free(ssl_);
        throw std::runtime_error("cannot set up TLS: " + openssl_error());
    }
    SSL_set_bio(ssl_, inner, inner);
    if (server)
        SSL_set_accept_state(ssl_);
    else
        SSL_set_connect_state(ssl_);
}

TlsEngine::~TlsEngine() {
    SSL_free(ssl_);  // frees the inner BIO
    BIO_free(network_);
}

TlsEngine::Status TlsEngine::status_of(int result, boost::system::error_code& ec) {
    switch (SSL_get_error(ssl_, result)) {
        case SSL_ERROR_WANT_READ:
            return Status::want_input;
        case SSL_ERROR_WANT_WRITE:
            return Status::want_output;
        case SSL_ERROR_ZERO_RETURN:
            ec = boost::asio::error::eof;
            return Status::closed;
        default: {
            const unsigned long e = ERR_get_error();
            ERR_clear_error();
            ec = e ? boost::system::error_code(static_cast<int>(e), boost::asio::error::get_ssl_category())
                   : boost::system::error_code(boost::asio::error::connection_reset);
            return Status::failed;
        }
    }
}

TlsEngine::Status TlsEngine::handshake(boost::system::error_code& ec) {
    const int r = SSL_do_handshake(ssl_);
    return r == 1 ? Status::done : status_of(r, ec);
}

TlsEngine::Status TlsEngine::read(void* data, std::size_t size, std::size_t& got, boost::system::error_code& ec) {
    got = 0;
    while (got < size) {
        // With nothing buffered on either side of the engine a read can only ask for input: not
        // calling it then spares two calls into the library on every read that empties the input.
        if (!SSL_has_pending(ssl_) && BIO_ctrl_pending(SSL_get_rbio(ssl_)) == 0)
            return got > 0 ? Status::done : Status::want_input;
        std::size_t n = 0;
        const int r = SSL_read_ex(ssl_, static_cast<char*>(data) + got, size - got, &n);
        if (r == 1) {
            got += n;
            continue;
        }
        const Status s = status_of(r, ec);
        if (got > 0 && s != Status::failed) return Status::done;  // report the end with the next read
        ec = got > 0 ? boost::system::error_code() : ec;
        return got > 0 ? Status::done : s;
    }
    return Status::done;
}

TlsEngine::Status TlsEngine::write(const void* data, std::size_t size, std::size_t& consumed,
                                   boost::system::error_code& ec) {
    consumed = 0;
    const int r = SSL_write_ex(ssl_, data, size, &consumed);
    return r == 1 ? Status::done : status_of(r, ec);
}

boost::asio::const_buffer TlsEngine::pending_output() {
    char* p = nullptr;
    const int n = BIO_nread0(network_, &p);
    return n > 0 ? boost::asio::const_buffer(p, static_cast<std::size_t>(n)) : boost::asio::const_buffer();
}

void TlsEngine::consume_output(std::size_t n) {
    char* p = nullptr;
    BIO_nread(network_, &p, static_cast<int>(n));
}

boost::asio::mutable_buffer TlsEngine::input_space() {
    char* p = nullptr;
    const int n = BIO_nwrite0(network_, &p);
    return n > 0 ? boost::asio::mutable_buffer(p, static_cast<std::size_t>(n)) : boost::asio::mutable_buffer();
}

void TlsEngine::commit_input(std::size_t n) {
    char* p = nullptr;
    BIO_nwrite(network_, &p, static_cast<int>(n));
}

}  // namespace orvel::wstunnel
