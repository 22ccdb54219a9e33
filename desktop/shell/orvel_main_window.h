#pragma once
#include <QMainWindow>

namespace orvel::gui {

/// The desktop program's one main window.
class ORVELMainWindow final : public QMainWindow {
    Q_OBJECT

public:
    explicit ORVELMainWindow(QWidget* parent = nullptr);
};

}  // namespace orvel::gui
