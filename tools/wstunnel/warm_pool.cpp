/*
 * Keeps connections to the tunnel server dialled in advance, one pool per I/O context, under one
 * shared budget. add_one() takes a budget slot and dials on the background context; the finished
 * stream moves to the pool's own context, where on_ready() starts its first read and idle timer.
 * The link then leaves through take(), or through drop() if that read or the timer ends first, and
 * either gives the slot back.
 */
#include "warm_pool.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <limits>
#include <utility>

#include "settings.h"

namespace orvel::wstunnel {

using error_code = boost::system::error_code;

bool PoolBudget::try_acquire() {
    unsigned used = used_.load();
    do {
        // A failed exchange reloads `used`, so the limit is tested afresh: with a limit of 4 and 3
        // in use, two racing callers cannot both take the last slot.
        if (used >= limit_) return false;
    } while (!used_.compare_exchange_weak(used, used + 1));
    return true;
}

unsigned PoolBudget::missing() const {
    const unsigned used = used_.load();
    return used >= limit_ ? 0 : limit_ - used;
}

void PooledLink::read_first(WarmPool& pool) {
    stream_->async_read_some(asio::buffer(first_),
                             [self = shared_from_this(), &pool](const error_code& ec, std::size_t n) {
                                 if (self->waiter_) {
                                     // Moved out first so the link stops holding what the callback
                                     // captured; the bytes passed are a view into first_, valid
                                     // only while the link lives.
                                     auto then = std::move(self->waiter_);
                                     self->waiter_ = nullptr;
                                     return then(ec, std::string_view(self->first_.data(), n));
                                 }
                                 // Idle: the server closed (restart, its own idle limit) or sent what it must not yet.
                                 pool.drop(self);
                             });
}

WarmPool::WarmPool(asio::io_context& context, asio::io_context& background, const ClientOptions& options,
                   SSL_CTX* tls, TlsSessionCache* sessions, PoolBudget& budget)
    : context_(context), background_(background), options_(options), tls_(tls), sessions_(sessions), budget_(budget) {}

std::shared_ptr<PooledLink> WarmPool::take() {
    if (ready_.empty()) return nullptr;
    // The newest: the least likely to have met a server's idle limit.
    auto link = std::move(ready_.back());
    ready_.pop_back();
    ready_count_.fetch_sub(1);
    links_.fetch_sub(1);
    budget_.release();
    // A timer completion already queued can still call drop(); this state makes that a no-op.
    link->state_ = PooledLink::State::taken;
    link->timer_.cancel();
    return link;
}

void WarmPool::add_one() {
    if (!budget_.try_acquire()) return;
    links_.fetch_add(1);
    asio::post(background_, [this] { dial(); });
}

// On the background context.
void WarmPool::dial() {
    auto limit = std::make_shared<asio::steady_timer>(background_, HANDSHAKE_TIMEOUT);
    auto dial = ServerDial::start(
        background_.get_executor(), options_, tls_, sessions_,
        [this, limit](const error_code& ec, const std::string&, std::unique_ptr<Stream> stream) {
            limit->cancel();
            if (ec) {
                // Silent: a CONNECT that needs the server will say what is wrong.
                links_.fetch_sub(1);
                // Undoes add_one(), which counted the link before dialling; otherwise each failed
                // dial would use up a slot for good.
                budget_.release();
                return;
            }
            asio::post(context_, [this, moved = stream->move_to(context_)]() mutable { on_ready(std::move(moved)); });
        });
    limit->async_wait([limit, dial](const error_code& ec) {
        if (!ec) dial->cancel();
    });
}

void WarmPool::on_ready(std::unique_ptr<Stream> stream) {
    SSL* tls = stream->tls();
    auto link = std::make_shared<PooledLink>(std::move(stream), tls && SSL_session_reused(tls));
    // Appending keeps ready_ ordered oldest to newest, which take() relies on.
    ready_.push_back(link);
    ready_count_.fetch_add(1);
    link->read_first(*this);
    link->timer_.expires_after(options_.pool_idle);
    link->timer_.async_wait([this, link](const error_code& ec) {
        if (!ec) drop(link);
    });
}

void WarmPool::drop(const std::shared_ptr<PooledLink>& link) {
    // The read and the timer can both end up here, and only the first may act. An idle link is
    // still in ready_, so the find() below has an element to erase.
    if (link->state_ != PooledLink::State::idle) return;
    link->state_ = PooledLink::State::gone;
    ready_.erase(std::find(ready_.begin(), ready_.end(), link));
    ready_count_.fetch_sub(1);
    links_.fetch_sub(1);
    budget_.release();
    link->timer_.cancel();
    link->stream_->close();  // its read completes as aborted and keeps the link alive until then
}

WarmPools::WarmPools(IoPool& io, const ClientOptions& options, SSL_CTX* tls, TlsSessionCache* sessions)
    : budget_(options.pool_size), io_(io) {
    // With pooling off pools_ stays empty: at() gives null and top_up() does nothing.
    if (options.pool_size == 0) return;
    for (std::size_t i = 0; i < io.size(); ++i)
        pools_.push_back(std::make_unique<WarmPool>(io.at(i), io.background(), options, tls, sessions, budget_));
}

std::vector<bool> WarmPools::ready() const {
    std::vector<bool> ready(io_.size(), false);
    for (std::size_t i = 0; i < pools_.size(); ++i) ready[i] = pools_[i]->has_ready();
    return ready;
}

std::size_t WarmPools::next() { return io_.least_busy(ready()); }

Placement WarmPools::place(std::size_t accepted) {
    return io_.place_on(choose_context(io_.connections(), ready(), accepted));
}

void WarmPools::top_up(std::size_t busy) {
    if (pools_.empty()) return;
    for (unsigned i = budget_.missing(); i > 0; --i) {
        // Recomputed each round because add_one() raises links() at once: after loads {max, 0, 0},
        // a link for context 1 makes the next round see {max, 1, 0}.
        std::vector<unsigned> load = io_.connections();
        for (std::size_t j = 0; j < pools_.size(); ++j) load[j] += pools_[j]->links();
        // Set after the sums, since adding links to the maximum would wrap to a small load.
        if (pools_.size() > 1) load[busy] = std::numeric_limits<unsigned>::max();
        pools_[choose_context(load, {}, next_fill_.fetch_add(1))]->add_one();
    }
}

}  // namespace orvel::wstunnel
