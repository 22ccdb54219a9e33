// The window's Install CLI button: the carried command-line program copied onto the user's PATH.
#include "desktop/install/cli_installer.h"
#include "desktop/shell/orvel_main_window.h"

namespace orvel::gui {

void ORVELMainWindow::install_cli() { CliInstaller(this, *output_terminal_, runner_).install(find_bundled_cli()); }

void ORVELMainWindow::_install_cli_linux(const QString& cli_path) {
    CliInstaller(this, *output_terminal_, runner_).install_linux(cli_path.toStdString());
}

}  // namespace orvel::gui
