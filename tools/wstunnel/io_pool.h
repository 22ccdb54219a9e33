#pragma once
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <thread>
#include <vector>

// A few single-threaded io_contexts. A connection is handed to one of them when it is accepted
// and stays there, so a tunnel's handlers never run concurrently and need no locks.
namespace orvel::wstunnel {

class IoPool final {
public:
    explicit IoPool(unsigned threads);
    IoPool(const IoPool&) = delete;
    IoPool& operator=(const IoPool&) = delete;

    /// The context that accepts connections.
    boost::asio::io_context& main() { return *contexts_.front(); }
    std::size_t size() const { return contexts_.size(); }
    boost::asio::io_context& at(std::size_t index) { return *contexts_[index]; }
    /// Round robin over all contexts; call from the accepting thread only.
    boost::asio::io_context& next();
    /// Runs every context; returns only when they stop. An exception out of a handler is
    /// logged and its context runs on.
    void run();

private:
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
    std::size_t next_ = 0;
};

}  // namespace orvel::wstunnel
