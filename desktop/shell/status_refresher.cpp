#include "desktop/shell/status_refresher.h"

#include <QMetaObject>
#include <chrono>
#include <exception>

namespace orvel::gui {

StatusRefresher::StatusRefresher(Gather gather, QObject* parent) : QObject(parent), gather_(std::move(gather)) {
    qRegisterMetaType<std::uint64_t>("std::uint64_t");
    qRegisterMetaType<std::shared_ptr<const StatusFacts>>("std::shared_ptr<const StatusFacts>");
}

StatusRefresher::~StatusRefresher() {
    cancel_.cancel();
    if (worker_.joinable()) worker_.join();
}

bool StatusRefresher::start() {
    if (running()) return false;
    if (worker_.joinable()) worker_.join();  // finished; only its thread object is left
    running_.store(true, std::memory_order_release);
    const std::uint64_t number = next_number();
    worker_ = std::thread([this, number, gather = gather_] {
        std::shared_ptr<const StatusFacts> facts;
        try {
            facts = std::make_shared<const StatusFacts>(gather(cancel_.check()));
        } catch (const std::exception&) {
            // A gathering that fails shows nothing new; the next one tries again.
        }
        if (facts && !cancel_.cancelled()) {
            // Queued to the GUI thread; Qt drops it if this object is gone by then.
            QMetaObject::invokeMethod(
                this, [this, number, facts] { emit gathered(number, facts); }, Qt::QueuedConnection);
        }
        running_.store(false, std::memory_order_release);
    });
    return true;
}

void StatusRefresher::wait_idle(const CancelCheck& cancelled) const {
    while (running() && !is_cancelled(cancelled)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

}  // namespace orvel::gui
