#pragma once
#include <QApplication>
#include <QComboBox>
#include <QStringList>
#include <QTimer>
#include <functional>
#include <memory>

// Reaching into dialogs that a test opens modally: their own event loop runs until they close, so
// the test acts on them from a timer.
namespace orvel::gui::test {

/// Runs `act` on the dialog of type D once it is shown modally (from a nested event loop). The
/// watch ends with the returned object.
template <class D>
std::unique_ptr<QTimer> when_shown(std::function<void(D&)> act) {
    auto timer = std::make_unique<QTimer>();
    timer->setInterval(20);
    QObject::connect(timer.get(), &QTimer::timeout, [t = timer.get(), act] {
        if (auto* dialog = qobject_cast<D*>(QApplication::activeModalWidget())) {
            t->stop();
            act(*dialog);
        }
    });
    timer->start();
    return timer;
}

/// The texts of a combo box's entries, in order.
inline QStringList entries(const QComboBox& box) {
    QStringList out;
    for (int i = 0; i < box.count(); ++i) out << box.itemText(i);
    return out;
}

}  // namespace orvel::gui::test
