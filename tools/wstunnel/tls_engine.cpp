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

// The library's end of the engine: a BIO reading from `input_` and writing to `output_`. An
// empty input or a full output asks the library to retry, which it reports as want_input or
// want_output.
class TlsEngine::Bio {
public:
    static BIO* make(TlsEngine& engine) {
        const BIO_METHOD* const m = method();
        BIO* bio = m ? BIO_new(m) : nullptr;
        if (!bio) return nullptr;
        BIO_set_data(bio, &engine);
        BIO_set_init(bio, 1);
        return bio;
    }

private:
    static const BIO_METHOD* method() {
        static const BIO_METHOD* const m = [] {
            BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "orvel ring");
            if (made) {
                BIO_meth_set_write_ex(made, write);
                BIO_meth_set_read_ex(made, read);
                BIO_meth_set_ctrl(made, ctrl);
            }
            return made;
        }();
        return m;
    }

    static TlsEngine& engine(BIO* bio) { return *static_cast<TlsEngine*>(BIO_get_data(bio)); }

    static int write(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
        BIO_clear_retry_flags(bio);
        *written = engine(bio).output_.put(data, size);
        if (*written > 0 || size == 0) return 1;
        BIO_set_retry_write(bio);
        return 0;
    }

    static int read(BIO* bio, char* data, std::size_t size, std::size_t* got) {
        BIO_clear_retry_flags(bio);
        *got = engine(bio).input_.take(data, size);
        if (*got > 0 || size == 0) return 1;
        BIO_set_retry_read(bio);
        return 0;
    }

    static long ctrl(BIO* bio, int command, long, void*) {
        switch (command) {
            case BIO_CTRL_PENDING:
                return static_cast<long>(engine(bio).input_.size());
            case BIO_CTRL_WPENDING:
                return static_cast<long>(engine(bio).output_.size());
            case BIO_CTRL_FLUSH:
                return 1;  // the socket side takes what is queued
            default:
                return 0;
        }
    }
};

TlsEngine::TlsEngine(SSL_CTX* context, bool server) : ssl_(SSL_new(context)) {
    BIO* bio = ssl_ ? Bio::make(*this) : nullptr;
    if (!bio) {
        SSL_free(ssl_);
        throw std::runtime_error("cannot set up TLS: " + openssl_error());
    }
    SSL_set_bio(ssl_, bio, bio);
    if (server)
        SSL_set_accept_state(ssl_);
    else
        SSL_set_connect_state(ssl_);
}

TlsEngine::~TlsEngine() {
    SSL_free(ssl_);  // frees the BIO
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
        if (!SSL_has_pending(ssl_) && input_.empty()) return got > 0 ? Status::done : Status::want_input;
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
    // An earlier write that did not fit means a bulk sender. The ring grows once it is empty: a
    // piece of it the socket is still sending stays valid.
    if (output_short_ && output_.empty()) output_.grow(TLS_OUTPUT_BUFFER_SIZE);
    const int r = SSL_write_ex(ssl_, data, size, &consumed);
    if (consumed < size) output_short_ = true;
    return r == 1 ? Status::done : status_of(r, ec);
}

boost::asio::mutable_buffer TlsEngine::input_space() {
    // A read that filled all the room it had means more is coming than the first ring holds (a
    // full ring is always one the last read filled).
    if (input_filled_) input_.grow(TLS_BUFFER_SIZE);
    const boost::asio::mutable_buffer space = input_.writable();
    input_offered_ = space.size();
    return space;
}

void TlsEngine::commit_input(std::size_t n) {
    input_filled_ = n == input_offered_;
    input_.commit(n);
}

}  // namespace orvel::wstunnel
