#pragma once
#include <QObject>
#include <QString>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/app/cancel.h"

namespace orvel::gui {

class InputBlocker;

/// Runs the window's waits off the GUI thread without changing what the user sees happen.
///
/// run(): the core call goes to a worker thread while the GUI thread runs a local event loop
/// that paints, fires timers and delivers queued signals (log lines among them) but drops user
/// input; run() returns the call's result as if it had been made in place.
///
/// post(): what arrives from outside while a call runs (a timer's refresh, a URL hand-off) waits
/// and runs afterwards on the GUI thread in the order of arrival, one at a time, so a refresh
/// never overlaps another and a hand-off never cuts into an action.
///
/// Lives on the GUI thread and is used only there.
class OffGuiRunner final : public QObject {
    Q_OBJECT

public:
    explicit OffGuiRunner(QObject* parent = nullptr);
    /// Cancels what still runs and joins its worker.
    ~OffGuiRunner() override;
    OffGuiRunner(const OffGuiRunner&) = delete;
    OffGuiRunner& operator=(const OffGuiRunner&) = delete;

    /// Calls `work(cancelled)` on a worker thread and gives back its result; an exception it
    /// throws is thrown here again. `cancelled` answers true once cancel_running() or
    /// shut_down() was called, or the application quits meanwhile; the work must look at it at
    /// least every CANCEL_POLL. Calls may nest (a slot that runs meanwhile may run its own).
    template <class Work>
    auto run(Work work) -> std::invoke_result_t<Work&, const CancelCheck&>;

    /// Runs `task` on the GUI thread: at once when nothing runs, else after the running call or
    /// task and after every task posted before it.
    void post(std::function<void()> task);
    /// Like post, but dropped when a task with the same key already waits (a refresh that is
    /// already due need not run twice).
    void post_once(const QString& key, std::function<void()> task);

    /// A call or a posted task is running.
    bool busy() const { return depth_ > 0 || task_active_; }
    /// Tasks waiting to run.
    std::size_t waiting() const { return queue_.size(); }

    /// Cancels every running call and joins its worker before returning. Later calls run as
    /// usual (the exit clean-up still needs its waits).
    void cancel_running();
    /// For closing the window: cancels the running calls, drops the waiting tasks and ignores
    /// tasks posted from now on.
    void shut_down();

private:
    struct Job;
    struct Waiting {
        QString key;
        std::function<void()> task;
    };

    void run_job(std::function<void(const CancelCheck&)> body);
    void enqueue(QString key, std::function<void()> task);
    void run_task(const std::function<void()>& task);
    void schedule_drain();
    void drain();

    std::vector<std::shared_ptr<Job>> jobs_;
    std::deque<Waiting> queue_;
    std::unique_ptr<InputBlocker> blocker_;
    int depth_ = 0;
    bool task_active_ = false;
    bool drain_scheduled_ = false;
    bool shut_down_ = false;
};

template <class Work>
auto OffGuiRunner::run(Work work) -> std::invoke_result_t<Work&, const CancelCheck&> {
    using Result = std::invoke_result_t<Work&, const CancelCheck&>;
    if constexpr (std::is_void_v<Result>) {
        run_job([&work](const CancelCheck& cancelled) { work(cancelled); });
    } else {
        std::optional<Result> result;
        run_job([&work, &result](const CancelCheck& cancelled) { result.emplace(work(cancelled)); });
        return std::move(*result);
    }
}

}  // namespace orvel::gui
