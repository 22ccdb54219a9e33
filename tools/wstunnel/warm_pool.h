#pragma once
#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "io_pool.h"
#include "options.h"
#include "server_dial.h"
#include "stream.h"
#include "tls_session_cache.h"

// Connections to the tunnel server made ahead of need: connected and through TLS, waiting for
// the upgrade request that only a SOCKS5 CONNECT can write (it carries the target). Each I/O
// context has its own small pool, so a ready connection is only ever touched by its context's
// thread; the handshakes run on the background context, at the lowest priority, and never hold
// up a tunnel's thread. The bound on idle connections is shared by all the pools.
//
// The pool fills when the client is used (each CONNECT tops it up) and drains when it is not:
// idle connections close after the idle time and are not replaced, so an unused client does not
// keep reconnecting to the lab.
namespace orvel::wstunnel {

class WarmPool;

/// A ready connection out of the pool. Its first read is under way from the moment it became
/// ready (that read is how an idle connection notices that the server dropped it); whoever takes
/// the connection writes the upgrade request and gets that read's result as the answer's start.
class PooledLink final : public std::enable_shared_from_this<PooledLink> {
public:
    using FirstRead = std::function<void(const boost::system::error_code&, std::string_view bytes)>;

    PooledLink(std::unique_ptr<Stream> stream, bool resumed)
        : timer_(stream->get_executor()), stream_(std::move(stream)), resumed_(resumed) {}

    /// The connection; its pending read needs the Stream object alive until `then` has run.
    std::unique_ptr<Stream> release_stream() { return std::move(stream_); }
    /// Whether the TLS handshake resumed an earlier session.
    bool resumed() const { return resumed_; }
    /// Runs `then` once the pending read completes (at once when it has).
    void on_first_read(FirstRead then) { waiter_ = std::move(then); }

private:
    friend class WarmPool;
    enum class State { idle, taken, gone };

    void read_first(WarmPool& pool);

    State state_ = State::idle;
    asio::steady_timer timer_;  ///< the idle time
    std::unique_ptr<Stream> stream_;
    bool resumed_ = false;
    std::array<char, 4096> first_{};
    FirstRead waiter_;
};

/// The shared bound: connections being made plus idle ones, over every context.
class PoolBudget final {
public:
    explicit PoolBudget(unsigned limit) : limit_(limit) {}
    bool try_acquire();
    void release() { used_.fetch_sub(1); }
    unsigned missing() const;

private:
    const unsigned limit_;
    std::atomic<unsigned> used_{0};
};

/// One context's pool. take() on the context's thread; has_ready() and add_one() from any. Its
/// connections are made on the background context (see IoPool::background) and move to this
/// context once ready: a handshake never holds up this context's tunnels.
class WarmPool final {
public:
    WarmPool(asio::io_context& context, asio::io_context& background, const ClientOptions& options, SSL_CTX* tls,
             TlsSessionCache* sessions, PoolBudget& budget);

    bool has_ready() const { return ready_count_.load() > 0; }
    /// Connections ready here or being made for this pool.
    unsigned links() const { return links_.load(); }
    /// The newest ready connection, or null.
    std::shared_ptr<PooledLink> take();
    /// Makes one more connection on this context when the bound allows.
    void add_one();

private:
    friend class PooledLink;
    void dial();
    void on_ready(std::unique_ptr<Stream> stream);
    void drop(const std::shared_ptr<PooledLink>& link);

    asio::io_context& context_;
    asio::io_context& background_;
    const ClientOptions& options_;
    SSL_CTX* tls_;
    TlsSessionCache* sessions_;
    PoolBudget& budget_;
    std::vector<std::shared_ptr<PooledLink>> ready_;
    std::atomic<int> ready_count_{0};
    std::atomic<unsigned> links_{0};
};

/// Every context's pool, and which context a new SOCKS5 connection should run on.
class WarmPools final {
public:
    WarmPools(IoPool& io, const ClientOptions& options, SSL_CTX* tls, TlsSessionCache* sessions);

    /// The context to accept the next SOCKS5 connection on: the least busy, one whose pool has a
    /// ready connection where that is a tie (see choose_context). One call at a time.
    std::size_t next();
    /// Where a SOCKS5 connection accepted on context `accepted` runs: there, unless another
    /// context is less busy, or as busy with a ready connection where `accepted` has none.
    Placement place(std::size_t accepted);
    /// The pool of context `index`; null when pooling is off.
    WarmPool* at(std::size_t index) { return pools_.empty() ? nullptr : pools_[index].get(); }
    /// Any thread: starts connections until the bound is reached, each for the context with the
    /// fewest tunnels and links, and not context `busy` (the caller's, where a tunnel has just begun)
    /// unless it is the only one, so that the tunnels that take them each find a thread of their own.
    void top_up(std::size_t busy);

private:
    std::vector<bool> ready() const;

    PoolBudget budget_;
    IoPool& io_;
    std::vector<std::unique_ptr<WarmPool>> pools_;
    std::atomic<std::size_t> next_fill_{0};
};

}  // namespace orvel::wstunnel
