#pragma once
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

// Cancellation for every core operation that waits (the settle time, probes, RDP polling, the
// OpenVPN device wait, SFTP transfers). The caller passes a check; the operation asks it at least
// every CANCEL_POLL and gives up soon after it answers true. The command-line program passes none
// (Ctrl-C ends the process); the desktop passes one that answers true once its window closes.
namespace orvel {

/// Answers true once the operation should stop. An empty check never cancels.
using CancelCheck = std::function<bool()>;

/// The longest an operation waits between two looks at its check.
inline constexpr std::chrono::milliseconds CANCEL_POLL{100};

inline bool is_cancelled(const CancelCheck& cancelled) { return cancelled && cancelled(); }

/// A flag one thread sets and others' checks read.
class CancelToken final {
public:
    void cancel() { cancelled_.store(true, std::memory_order_release); }
    bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
    /// A check that reads this token; the token must outlive it.
    CancelCheck check() const {
        return [this] { return cancelled(); };
    }

private:
    std::atomic<bool> cancelled_{false};
};

/// Sleeps for `duration` in slices of at most CANCEL_POLL; false when cancelled before the end.
inline bool sleep_for(std::chrono::milliseconds duration, const CancelCheck& cancelled) {
    const auto end = std::chrono::steady_clock::now() + duration;
    for (;;) {
        if (is_cancelled(cancelled)) return false;
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) return true;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end - now, CANCEL_POLL));
    }
}

}  // namespace orvel
