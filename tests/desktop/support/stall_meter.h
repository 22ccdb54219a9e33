#pragma once
#include <QElapsedTimer>
#include <QTimer>

// How long the GUI thread went without running its event loop: the longest gap between two ticks
// of a 1 ms timer, which a blocked thread cannot deliver.
namespace orvel::gui::test {

/// Measures from its construction on, while the calling thread runs its event loop.
class StallMeter final {
public:
    StallMeter();
    StallMeter(const StallMeter&) = delete;
    StallMeter& operator=(const StallMeter&) = delete;
    double longest_ms() const { return longest_ / 1e6; }

private:
    QElapsedTimer clock_;
    QTimer timer_;
    qint64 last_ = 0;
    qint64 longest_ = 0;
};

/// Runs the event loop for `ms` and gives the longest stall within it.
double longest_stall_ms(int ms);

}  // namespace orvel::gui::test
