#pragma once
#include <QObject>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "core/app/cancel.h"
#include "desktop/shell/status_facts.h"

namespace orvel::gui {

/// Runs the status refresh's gathering on a worker thread, one at a time, and hands each
/// result to the GUI thread through the queued signal `gathered`. Each gathering is numbered,
/// so the receiver can drop a result that a newer one has overtaken. Lives on the GUI thread.
class StatusRefresher final : public QObject {
    Q_OBJECT

public:
    using Gather = std::function<StatusFacts(const CancelCheck&)>;

    explicit StatusRefresher(Gather gather, QObject* parent = nullptr);
    /// Cancels a gathering that still runs and joins its worker.
    ~StatusRefresher() override;
    StatusRefresher(const StatusRefresher&) = delete;
    StatusRefresher& operator=(const StatusRefresher&) = delete;

    /// Starts a gathering in the background; false (and nothing starts) while one runs.
    bool start();
    bool running() const { return running_.load(std::memory_order_acquire); }
    /// A number for a gathering made elsewhere (the window's own, through its runner), so that
    /// background results started before it count as older.
    std::uint64_t next_number() { return ++last_number_; }
    /// Blocks until no background gathering runs, or `cancelled` answers true; any thread.
    void wait_idle(const CancelCheck& cancelled) const;

    const Gather& gather() const { return gather_; }
    void set_gather(Gather gather) { gather_ = std::move(gather); }

signals:
    void gathered(std::uint64_t number, std::shared_ptr<const StatusFacts> facts);

private:
    Gather gather_;
    std::thread worker_;
    CancelToken cancel_;
    std::atomic<bool> running_{false};
    std::uint64_t last_number_ = 0;
};

}  // namespace orvel::gui
