#include "tls_session_cache.h"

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

int TlsSessionCache::on_new_session(SSL* tls, SSL_SESSION* session) {
    auto* self = static_cast<TlsSessionCache*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(tls), cache_index()));
    if (!self || !SSL_SESSION_is_resumable(session)) return 0;
    SSL_SESSION* old = nullptr;
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        old = self->newest_;
        self->newest_ = session;
    }
    SSL_SESSION_free(old);
    return 1;  // we keep the reference
}

void TlsSessionCache::offer(SSL* tls) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (newest_) SSL_set_session(tls, newest_);
}

}  // namespace orvel::wstunnel
