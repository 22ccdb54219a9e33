#include "desktop/shell/orvel_main_window.h"

namespace orvel::gui {

ORVELMainWindow::ORVELMainWindow(QWidget* parent) : QMainWindow(parent) {
    setWindowTitle("ORVEL - Orvel Lab Bridge");
    setMinimumSize(1000, 800);
}

}  // namespace orvel::gui
