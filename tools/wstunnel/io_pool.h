#pragma once
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <thread>
#include <vector>

// A few single-threaded io_contexts. A connection runs on one of them from its accept on (see
// Listener), so a tunnel's handlers never run concurrently and need no locks.
namespace orvel::wstunnel {

/// Where a new connection should run, given the connections each context holds and, optionally,
/// which contexts have a ready connection to the server: among the contexts holding the fewest
/// one with a ready connection, the first from `start` on, so that ties go round. Nothing draws
/// a connection onto a busier thread: streams that run at once each keep a thread of their own.
std::size_t choose_context(const std::vector<unsigned>& connections, const std::vector<bool>& ready,
                           std::size_t start);

/// A context chosen for a connection, where it counts for as long as `hold` lives.
struct Placement {
    std::size_t context = 0;
    std::shared_ptr<void> hold;
};

class IoPool final {
public:
    explicit IoPool(unsigned threads);
    IoPool(const IoPool&) = delete;
    IoPool& operator=(const IoPool&) = delete;

    /// The context that run() runs on the calling thread.
    boost::asio::io_context& main() { return *contexts_.front(); }
    /// A context for work that can wait, such as connections made ahead of need: its thread runs
    /// only on CPU time that nothing else wants, so that it never delays a tunnel's traffic.
    /// Made on first use, which must come before run().
    boost::asio::io_context& background();
    std::size_t size() const { return contexts_.size(); }
    boost::asio::io_context& at(std::size_t index) { return *contexts_[index]; }
    /// The connections each context holds now.
    std::vector<unsigned> connections() const;
    /// Counts a connection on context `index` for as long as the placement's hold lives.
    Placement place_on(std::size_t index);
    /// The context with the fewest connections, ties going round; one call at a time (the
    /// listener's, see Listener).
    std::size_t least_busy(const std::vector<bool>& ready = {});
    /// Runs every context; returns only when they stop. An exception out of a handler is
    /// logged and its context runs on.
    void run();

private:
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
    std::unique_ptr<boost::asio::io_context> background_;
    /// Shared with the holds that count in it, which may outlive the pool.
    std::shared_ptr<std::vector<std::atomic<unsigned>>> connections_;
    std::size_t next_ = 0;
};

}  // namespace orvel::wstunnel
