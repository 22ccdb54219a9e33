/*
 * Holds the reporters and picks the current one: the thread's own, then the process-wide one, then
 * the silent one. Reporters are kept as plain pointers, so an installed one must outlive its use.
 */
#include "core/app/reporter.h"

#include <atomic>

namespace orvel {
namespace {

class SilentReporter final : public Reporter {
public:
    void report(Level, const std::string&) override {}
};

SilentReporter silent;
std::atomic<Reporter*> process_reporter{nullptr};
thread_local Reporter* thread_reporter = nullptr;

}  // namespace

Reporter& current_reporter() {
    if (thread_reporter) return *thread_reporter;
    if (Reporter* r = process_reporter.load(std::memory_order_acquire)) return *r;
    return silent;
}

Reporter* set_process_reporter(Reporter* reporter) {
    return process_reporter.exchange(reporter, std::memory_order_acq_rel);
}

// Remembering the previous reporter lets scopes nest; they must end in reverse order on the thread
// that created them.
ScopedReporter::ScopedReporter(Reporter& reporter) : previous_(thread_reporter) { thread_reporter = &reporter; }

ScopedReporter::~ScopedReporter() { thread_reporter = previous_; }

}  // namespace orvel
