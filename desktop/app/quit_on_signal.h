#pragma once
#include <QObject>

class QSocketNotifier;

namespace orvel::gui {

/// SIGTERM, SIGINT and SIGHUP (a logout, Ctrl-C in the starting terminal) end the event loop
/// like closing the window does, so the exit steps still run and no gui.sock is left behind.
class QuitOnSignal final : public QObject {
    Q_OBJECT

public:
    explicit QuitOnSignal(QObject* parent = nullptr);
    ~QuitOnSignal() override;

private:
    QSocketNotifier* notifier_ = nullptr;
};

}  // namespace orvel::gui
