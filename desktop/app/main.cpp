#include <QApplication>

#include "desktop/shell/orvel_main_window.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    orvel::gui::ORVELMainWindow window;
    window.show();
    return QApplication::exec();
}
