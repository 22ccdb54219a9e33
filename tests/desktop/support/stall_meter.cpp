/*
 * Finds the longest time the calling thread kept its event loop from running, as the widest gap
 * between timer ticks.
 */
#include "stall_meter.h"

#include <QEventLoop>
#include <algorithm>

namespace orvel::gui::test {

StallMeter::StallMeter() {
    clock_.start();
    // Starting from here lets the wait for the first tick count as a gap.
    last_ = clock_.nsecsElapsed();
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
        const qint64 now = clock_.nsecsElapsed();
        longest_ = std::max(longest_, now - last_);
        last_ = now;
    });
    timer_.start(1);
}

double longest_stall_ms(int ms) {
    const StallMeter meter;
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
    return meter.longest_ms();
}

}  // namespace orvel::gui::test
