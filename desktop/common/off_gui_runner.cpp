#include "desktop/common/off_gui_runner.h"

#include <QEventLoop>
#include <QMetaObject>
#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>

#include "desktop/common/input_blocker.h"

namespace orvel::gui {

struct OffGuiRunner::Job {
    std::function<void(const CancelCheck&)> body;
    CancelToken token;
    std::thread thread;
    std::atomic<bool> done{false};
    std::exception_ptr error;
    QEventLoop* loop = nullptr;  // GUI thread only
};

OffGuiRunner::OffGuiRunner(QObject* parent) : QObject(parent) {}

OffGuiRunner::~OffGuiRunner() { cancel_running(); }

void OffGuiRunner::run_job(std::function<void(const CancelCheck&)> body) {
    auto job = std::make_shared<Job>();
    job->body = std::move(body);
    if (depth_++ == 0) blocker_ = std::make_unique<InputBlocker>();
    jobs_.push_back(job);

    job->thread = std::thread([this, job] {
        try {
            job->body(job->token.check());
        } catch (...) {
            job->error = std::current_exception();
        }
        job->done.store(true, std::memory_order_release);
        // Queued to the GUI thread; dropped by Qt if the runner is gone by then.
        QMetaObject::invokeMethod(
            this,
            [job] {
                if (job->loop) job->loop->quit();
            },
            Qt::QueuedConnection);
    });

    QEventLoop loop;
    job->loop = &loop;
    if (!job->done.load(std::memory_order_acquire)) loop.exec();
    job->loop = nullptr;
    // The loop also ends when the application quits (QCoreApplication::exit ends every loop):
    // then the call is cancelled and waited for here, so no worker outlives the window.
    if (!job->done.load(std::memory_order_acquire)) job->token.cancel();
    if (job->thread.joinable()) job->thread.join();

    jobs_.erase(std::find(jobs_.begin(), jobs_.end(), job));
    if (--depth_ == 0) blocker_.reset();
    if (!queue_.empty()) schedule_drain();
    if (job->error) std::rethrow_exception(job->error);
}

void OffGuiRunner::post(std::function<void()> task) { enqueue(QString(), std::move(task)); }

void OffGuiRunner::post_once(const QString& key, std::function<void()> task) {
    const bool already = std::any_of(queue_.begin(), queue_.end(), [&](const Waiting& w) { return w.key == key; });
    if (!already) enqueue(key, std::move(task));
}

void OffGuiRunner::enqueue(QString key, std::function<void()> task) {
    if (shut_down_) return;
    if (!busy() && queue_.empty()) {
        run_task(task);
        if (!queue_.empty()) schedule_drain();
        return;
    }
    queue_.push_back({std::move(key), std::move(task)});
    schedule_drain();
}

void OffGuiRunner::run_task(const std::function<void()>& task) {
    struct Active {
        bool& flag;
        explicit Active(bool& f) : flag(f) { flag = true; }
        ~Active() { flag = false; }
    } active{task_active_};
    task();
}

void OffGuiRunner::schedule_drain() {
    if (drain_scheduled_) return;
    drain_scheduled_ = true;
    // Through the event loop, so the action that just finished its call completes first, as it
    // would have if the call had blocked the GUI thread.
    QMetaObject::invokeMethod(this, &OffGuiRunner::drain, Qt::QueuedConnection);
}

void OffGuiRunner::drain() {
    drain_scheduled_ = false;
    // A call or task still running reschedules the drain when it ends.
    while (!queue_.empty() && !busy()) {
        Waiting next = std::move(queue_.front());
        queue_.pop_front();
        run_task(next.task);
    }
}

void OffGuiRunner::cancel_running() {
    for (const auto& job : jobs_) job->token.cancel();
    for (const auto& job : jobs_)
        if (job->thread.joinable()) job->thread.join();
}

void OffGuiRunner::shut_down() {
    shut_down_ = true;
    queue_.clear();
    cancel_running();
}

}  // namespace orvel::gui
