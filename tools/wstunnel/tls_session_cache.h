#pragma once
#include <openssl/ssl.h>

#include <mutex>

// Client-side TLS session resumption: the newest session the server gave us (TLS 1.3 tickets
// arrive after the handshake, while the first data is read) is offered on the next connection,
// which then skips the certificate exchange and the key agreement's signature. A server that
// declines simply does a full handshake.
namespace orvel::wstunnel {

class TlsSessionCache final {
public:
    /// Starts collecting the sessions of every connection made with `context`. The cache must
    /// outlive the context's connections.
    explicit TlsSessionCache(SSL_CTX* context);
    ~TlsSessionCache();
    TlsSessionCache(const TlsSessionCache&) = delete;
    TlsSessionCache& operator=(const TlsSessionCache&) = delete;

    /// Offers the newest session on `tls` (before its handshake); nothing when there is none.
    void offer(SSL* tls);

private:
    static int on_new_session(SSL* tls, SSL_SESSION* session);

    // Connections on every I/O thread hand in and take sessions; the lock covers a swap or a copy.
    std::mutex mutex_;
    SSL_SESSION* newest_ = nullptr;
};

}  // namespace orvel::wstunnel
