#pragma once
#include <openssl/ssl.h>

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <string>

#include "byte_ring.h"

// TLS over memory buffers. The socket side moves whole buffers of records at once (up to
// TLS_BUFFER_SIZE per system call), where a record-at-a-time engine would pay one system call
// per 16 KiB in each direction.
namespace orvel::wstunnel {

/// Encrypted input, once a connection carries more than a record at a time.
inline constexpr std::size_t TLS_BUFFER_SIZE = 160 * 1024;
/// Encrypted output, likewise: room for two full data frames, so one is encrypted while the
/// other is sent.
inline constexpr std::size_t TLS_OUTPUT_BUFFER_SIZE = 272 * 1024;
/// What each side starts with: room for the largest record (18 KiB in TLS 1.2). Handshakes,
/// idle pooled connections and interactive sessions never need more, so they never hold the
/// large buffers.
inline constexpr std::size_t TLS_FIRST_BUFFER_SIZE = 20 * 1024;

struct SslCtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using TlsContext = std::unique_ptr<SSL_CTX, SslCtxFree>;

/// Throws std::runtime_error naming the file that cannot be used.
TlsContext make_server_context(const std::string& certificate_chain, const std::string& private_key);
/// ALPN http/1.1; verification against the system's authorities only when asked.
TlsContext make_client_context(bool verify);

class TlsEngine final {
public:
    TlsEngine(SSL_CTX* context, bool server);
    ~TlsEngine();
    TlsEngine(const TlsEngine&) = delete;
    TlsEngine& operator=(const TlsEngine&) = delete;

    SSL* native() { return ssl_; }

    enum class Status { done, want_input, want_output, closed, failed };

    /// One step of the handshake; `done` when it is complete.
    Status handshake(boost::system::error_code& ec);
    /// Decrypts into [data, data + size) as much as is buffered; `done` with got > 0, or why not.
    Status read(void* data, std::size_t size, std::size_t& got, boost::system::error_code& ec);
    /// Encrypts as much of [data, data + size) as fits; `done` with consumed > 0, or why not.
    Status write(const void* data, std::size_t size, std::size_t& consumed, boost::system::error_code& ec);

    /// Encrypted bytes waiting for the socket (a contiguous piece of them).
    boost::asio::const_buffer pending_output() const { return output_.readable(); }
    void consume_output(std::size_t n) { output_.consume(n); }
    /// Room for encrypted bytes from the socket (contiguous), valid until commit_input().
    boost::asio::mutable_buffer input_space();
    void commit_input(std::size_t n);

private:
    class Bio;
    Status status_of(int result, boost::system::error_code& ec);

    SSL* ssl_ = nullptr;
    ByteRing input_{TLS_FIRST_BUFFER_SIZE};   ///< records from the socket, read by the library
    ByteRing output_{TLS_FIRST_BUFFER_SIZE};  ///< records from the library, for the socket
    std::size_t input_offered_ = 0;           ///< the size of the last input_space()
    bool input_filled_ = false;               ///< the last read from the socket filled all of it
    bool output_short_ = false;               ///< a write found the output too small
};

}  // namespace orvel::wstunnel
