#include "desktop_test_env.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cstdlib>
#include <memory>

namespace orvel::gui::test {
namespace {

std::unique_ptr<QTemporaryDir> runtime_dir;
std::unique_ptr<QTemporaryDir> home_dir;

}  // namespace

void prepare_desktop_test_environment() {
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    runtime_dir = std::make_unique<QTemporaryDir>();
    QFile::setPermissions(runtime_dir->path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    ::setenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime_dir->path()).constData(), 1);
    home_dir = std::make_unique<QTemporaryDir>();
    ::setenv("HOME", QFile::encodeName(home_dir->path()).constData(), 1);
}

QString orvel_gui_program() { return QDir(ORVEL_BINARY_DIR).filePath("orvel-gui"); }

}  // namespace orvel::gui::test
