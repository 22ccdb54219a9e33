#include "io_pool.h"

namespace orvel::wstunnel {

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
    for (std::size_t i = 1; i < contexts_.size(); ++i) threads.emplace_back([&c = *contexts_[i]] { c.run(); });
    contexts_.front()->run();
    for (auto& c : contexts_) c->stop();
    for (auto& t : threads) t.join();
}

}  // namespace orvel::wstunnel
