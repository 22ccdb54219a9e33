#include "io_pool.h"

#include <pthread.h>
#include <sched.h>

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

// The lowest priority an unprivileged thread can take: it runs when a CPU would otherwise idle, and
// a woken tunnel thread takes its CPU at once.
void lower_priority_of_this_thread() {
#if defined(__linux__)
    const sched_param none{};
    pthread_setschedparam(pthread_self(), SCHED_IDLE, &none);
#elif defined(__APPLE__)
    pthread_set_qos_class_self_np(QOS_CLASS_BACKGROUND, 0);
#endif
}

}  // namespace

IoPool::IoPool(unsigned threads) {
    for (unsigned i = 0; i < std::max(threads, 1u); ++i)
        contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
    connections_ = std::make_shared<std::vector<std::atomic<unsigned>>>(contexts_.size());
}

std::size_t choose_context(const std::vector<unsigned>& connections, const std::vector<bool>& ready,
                           std::size_t start) {
    const std::size_t count = connections.size();
    const auto is_ready = [&](std::size_t i) { return i < ready.size() && ready[i]; };
    std::size_t best = start % count;
    for (std::size_t i = 1; i < count; ++i) {
        const std::size_t index = (start + i) % count;
        if (connections[index] < connections[best] ||
            (connections[index] == connections[best] && is_ready(index) && !is_ready(best)))
            best = index;
    }
    return best;
}

boost::asio::io_context& IoPool::background() {
    if (!background_) background_ = std::make_unique<boost::asio::io_context>(1);
    return *background_;
}

std::vector<unsigned> IoPool::connections() const {
    std::vector<unsigned> counts;
    for (const auto& count : *connections_) counts.push_back(count.load());
    return counts;
}

Placement IoPool::place_on(std::size_t index) {
    (*connections_)[index].fetch_add(1);
    // An empty pointer with a deleter: the count drops when the last copy of the hold goes.
    return {index, std::shared_ptr<void>(nullptr, [all = connections_, index](void*) { (*all)[index].fetch_sub(1); })};
}

std::size_t IoPool::least_busy(const std::vector<bool>& ready) {
    const std::size_t index = choose_context(connections(), ready, next_);
    next_ = (index + 1) % contexts_.size();
    return index;
}

void IoPool::run() {
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards;
    for (auto& c : contexts_) guards.push_back(boost::asio::make_work_guard(*c));
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < contexts_.size(); ++i) threads.emplace_back([&c = *contexts_[i]] { run_guarded(c); });
    if (background_) {
        guards.push_back(boost::asio::make_work_guard(*background_));
        threads.emplace_back([&c = *background_] {
            lower_priority_of_this_thread();
            run_guarded(c);
        });
    }
    run_guarded(*contexts_.front());
    for (auto& c : contexts_) c->stop();
    if (background_) background_->stop();
    for (auto& t : threads) t.join();
}

}  // namespace orvel::wstunnel
