#include "io_pool.h"

#include <exception>
#include <string>

#include "log.h"

namespace orvel::wstunnel {
namespace {

// A handler that throws takes its own connection down (the connection's state goes with the
// unwound handler), not the thread that runs every other connection of its context.
void run_guarded(boost::asio::io_context& context) {
    for (;;) {
        try {
            context.run();
            return;
        } catch (const std::exception& e) {
            log_line(std::string("internal error, a connection was dropped: ") + e.what());
        } catch (...) {
            log_line("internal error, a connection was dropped");
        }
    }
}

}  // namespace

IoPool::IoPool(unsigned threads) {
    for (unsigned i = 0; i < std::max(threads, 1u); ++i)
        contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
}

boost::asio::io_context& IoPool::next() {
    auto& ctx = *contexts_[next_];
    next_ = (next_ + 1) % contexts_.size();
    return ctx;
}

void IoPool::run() {
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards;
    for (auto& c : contexts_) guards.push_back(boost::asio::make_work_guard(*c));
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < contexts_.size(); ++i) threads.emplace_back([&c = *contexts_[i]] { run_guarded(c); });
    run_guarded(*contexts_.front());
    for (auto& c : contexts_) c->stop();
    for (auto& t : threads) t.join();
}

}  // namespace orvel::wstunnel
