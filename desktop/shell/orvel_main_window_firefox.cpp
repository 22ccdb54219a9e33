// The window's Firefox proxy dialog: which classroom port it offers, and the label refresh after.
#include <exception>

#include "core/app/constants.h"
#include "core/registry/connection_manager.h"
#include "desktop/common/qt_text.h"
#include "desktop/firefox/firefox_proxy_dialog.h"
#include "desktop/shell/orvel_main_window.h"
#include "desktop/shell/output_terminal.h"

namespace orvel::gui {

// A selected classroom settles the port on its own: with no entry, or a port of 0, the default is
// returned at once and other connections are not looked at. With nothing selected, a single listed
// connection lends its port. With two or more there is no telling which is meant, so the default
// is offered.
int ORVELMainWindow::firefox_dialog_port() {
    try {
        if (const auto sku = _get_selected_sku()) {
            const auto entry = conn_mgr_->get_connection(to_std(*sku));
            return entry && entry->socks5_port > 0 ? entry->socks5_port : SOCKS5_PORT;
        }
        const auto all = conn_mgr_->list_connections();
        if (all.size() == 1 && all.front().socks5_port > 0) return all.front().socks5_port;
    } catch (const std::exception&) {
        // An unreadable registry offers the default port.
    }
    return SOCKS5_PORT;
}

void ORVELMainWindow::open_firefox_proxy_dialog() {
    const int port = firefox_dialog_port();
    output_terminal_->log_info(QString("Opening Firefox proxy configuration (port %1)...").arg(port));
    FirefoxProxyDialog dialog(this, &theme_manager_, port, &runner_);
    dialog.exec();
    // exec() returns only once the dialog is closed, so this picks up whatever was changed in it.
    refresh_firefox_proxy_status();
    output_terminal_->log_info("Firefox proxy dialog closed");
}

}  // namespace orvel::gui
