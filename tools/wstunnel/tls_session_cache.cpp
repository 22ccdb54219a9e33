#include "tls_session_cache.h"

#include <utility>

namespace orvel::wstunnel {
namespace {

int cache_index() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

}  // namespace

TlsSessionCache::TlsSessionCache(SSL_CTX* context) {
    SSL_CTX_set_ex_data(context, cache_index(), this);
    // The client's own store: the library's internal cache would key sessions by server-side ids.
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(context, &TlsSessionCache::on_new_session);
}

TlsSessionCache::~TlsSessionCache() { SSL_SESSION_free(newest_); }

// Copies go in and out: a connection that ends without a close_notify (ours never wait for one)
// marks its own session object unusable when it is freed.
int TlsSessionCache::on_new_session(SSL* tls, SSL_SESSION* session) {
    auto* self = static_cast<TlsSessionCache*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(tls), cache_index()));
    if (!self || !SSL_SESSION_is_resumable(session)) return 0;
    SSL_SESSION* copy = SSL_SESSION_dup(session);
    if (!copy) return 0;
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        std::swap(copy, self->newest_);
    }
    SSL_SESSION_free(copy);
    return 0;
}

void TlsSessionCache::offer(SSL* tls) {
    SSL_SESSION* copy = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (newest_) copy = SSL_SESSION_dup(newest_);
    }
    if (!copy) return;
    SSL_set_session(tls, copy);
    SSL_SESSION_free(copy);
}

}  // namespace orvel::wstunnel
