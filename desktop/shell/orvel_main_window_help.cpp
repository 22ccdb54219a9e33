// The window's Help button: the help dialog, whose update buttons act while it stays open.
#include "desktop/help/help_dialog.h"
#include "desktop/shell/orvel_main_window.h"

namespace orvel::gui {

void ORVELMainWindow::show_help() {
    HelpDialog dialog(this, theme_manager_, _get_logo_path());
    connect(&dialog, &HelpDialog::check_for_updates_requested, this, &ORVELMainWindow::check_for_updates_manual);
    connect(&dialog, &HelpDialog::update_instructions_requested, this, &ORVELMainWindow::show_update_instructions);
    dialog.exec();
}

}  // namespace orvel::gui
