// The window's SFTP button: the SFTP browser, run modally over the window.
#include "desktop/sftp/sftp_dialog.h"
#include "desktop/shell/orvel_main_window.h"
#include "desktop/shell/output_terminal.h"

namespace orvel::gui {

void ORVELMainWindow::open_sftp_dialog() {
    output_terminal_->log_info("Opening SFTP file transfer...");
    SFTPDialog dialog(this, runner_);
    dialog.exec();
    output_terminal_->log_info("SFTP dialog closed");
}

}  // namespace orvel::gui
