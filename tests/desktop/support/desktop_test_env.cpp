#include "desktop_test_env.h"

#include <QDir>
#include <cstdlib>
#include <memory>

#include "throwaway_home.h"

namespace orvel::gui::test {

void prepare_desktop_test_environment() {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Static: it outlives the test object and QApplication, and goes when the program ends.
    static std::unique_ptr<ThrowawayHome> home;
    home = std::make_unique<ThrowawayHome>();
}

QString orvel_gui_program() { return QDir(ORVEL_BINARY_DIR).filePath("orvel-gui"); }

}  // namespace orvel::gui::test
