// The window's classroom actions behind the list's signals and the URL hand-off (the connect
// itself is in orvel_main_window_connect.cpp). The engine's own console lines go to standard
// output; the window writes its own lines to the log view.
#include <QDialog>
#include <QDir>
#include <QLineEdit>
#include <exception>

#include "core/app/constants.h"
#include "core/fs/atomic_file.h"
#include "core/registry/connection_manager.h"
#include "core/tunnel/socks5_manager.h"
#include "core/tunnel/tunnel_log.h"
#include "core/tunnel/tunnel_probe.h"
#include "desktop/common/ask.h"
#include "desktop/common/qt_text.h"
#include "desktop/shell/add_connection_dialog.h"
#include "desktop/shell/connection_list_panel.h"
#include "desktop/shell/engine_console.h"
#include "desktop/shell/foxyproxy_profile.h"
#include "desktop/shell/orvel_main_window.h"
#include "desktop/shell/output_terminal.h"

namespace orvel::gui {
namespace {

// Turns a selected row, a handed-over URL or the add dialog's values into the pending SKU, name
// and URL, and runs disconnect, test, export and SSH refresh. The pending values live in window
// members and the hidden URL field: whoever starts a connect sets them first, then calls
// connect_proxy, which takes no arguments. Engine work goes through runner_.run, which hands its
// result back before the method writes its next log line. Registry lookups made directly on the
// GUI thread swallow exceptions and go on as if nothing had been found.
const QString FRAME_LINE = QString(60, '=');

}  // namespace

std::optional<QString> ORVELMainWindow::_get_selected_sku() const {
    if (const auto sku = connection_panel_->selected_sku()) return sku;
    // connect_proxy clears the pending SKU after a proven connect, so from then on only a selected
    // row gives an answer, until another classroom becomes pending.
    return current_sku_;
}

void ORVELMainWindow::connect_from_protocol(const QString& url) {
    raise();
    activateWindow();
    showNormal();
    if (url.isEmpty()) return;
    // With no pending classroom, connect_proxy picks an automatic SKU for this URL. Without the
    // reset the URL would be connected under whichever classroom was last selected or added.
    current_sku_.reset();
    current_name_.reset();
    url_input_->setText(url);
    output_terminal_->log_info("Protocol handler: connecting to " + url);
    connect_proxy();
}

void ORVELMainWindow::on_connection_selected(const QString& sku) {
    std::optional<ConnectionRecord> entry;
    try {
        entry = conn_mgr_->get_connection(to_std(sku));
    } catch (const std::exception&) {
    }
    // An unknown SKU or a failed registry read ends here, with the earlier pending classroom left
    // as it was.
    if (!entry) return;
    current_sku_ = sku;
    current_name_ = to_qt(entry->name);
    output_terminal_->log_info(
        QString("Selected classroom: %1 (%2) on port %3").arg(sku, *current_name_).arg(entry->socks5_port));
    // Plain `ssh workstation` and the other short lab names now go through this classroom.
    try {
        // Port and name are copied into the lambda, so the work does not depend on the record. If
        // writing the SSH configuration throws, the selection still stands and nothing is logged.
        runner_.run([this, port = entry->socks5_port, name = to_std(sku)](const CancelCheck&) {
            conn_mgr_->write_active_config(port, name);
        });
    } catch (const std::exception&) {
    }
}

void ORVELMainWindow::on_add_connection() {
    QStringList skus;
    try {
        // When the registry cannot be read the list stays empty: the dialog still opens, only
        // without the SKUs already in use.
        skus = connection_panel_->get_existing_skus();
    } catch (const std::exception&) {
    }
    AddConnectionDialog dialog(this, &theme_manager_, skus);
    if (dialog.exec() != QDialog::Accepted) return;
    const AddConnectionValues values = dialog.get_values();
    // Must be set before connect_proxy, which keeps a pending SKU and name and makes up its own
    // only when there is none.
    current_sku_ = values.sku;
    current_name_ = values.name;
    url_input_->setText(values.url);
    output_terminal_->log_info(QString("Adding classroom connection: %1 (%2)").arg(values.sku, values.name));
    connect_proxy();
}

void ORVELMainWindow::on_disconnect_connection(const QString& sku) {
    output_terminal_->log_info("Disconnecting classroom: " + sku);
    try {
        const DisconnectResult result = runner_.run([this, name = to_std(sku)](const CancelCheck&) {
            // Created inside the work, so it covers just this engine call and ends when the lambda
            // returns.
            const ScopedReporter console(engine_console());
            return SOCKS5Manager::disconnect(*conn_mgr_, name);
        });
        if (result.ok())
            output_terminal_->log_success("Disconnected " + sku);
        else
            output_terminal_->log_error("Failed to disconnect " + sku);
    } catch (const std::exception& e) {
        output_terminal_->log_error(QString("Error disconnecting %1: %2").arg(sku, to_qt(e.what())));
    }
    // Stands after the catch, so the list and status bar are brought up to date after a success, a
    // failure and an exception alike.
    refresh_status();
}

// Checks from the inside out: recorded process, local port, then an SSH banner through the proxy.
// A dead process or a closed port ends the test at once, since the later checks depend on them.
// Unlike _verify_connection it only reports: it takes no tunnel down and returns no verdict.
void ORVELMainWindow::on_test_connection(const QString& sku) {
    std::optional<ConnectionRecord> entry;
    try {
        entry = conn_mgr_->get_connection(to_std(sku));
    } catch (const std::exception&) {
    }
    if (!entry) {
        output_terminal_->log_error("No connection found for SKU: " + sku);
        return;
    }
    const int port = entry->socks5_port;
    output_terminal_->log_info(QString("Testing connection: %1 (port %2)").arg(sku).arg(port));
    output_terminal_->append_output(FRAME_LINE + "\n", "info");

    if (entry->pid) {
        const pid_t pid = *entry->pid;
        if (runner_.run([pid](const CancelCheck&) { return is_wstunnel_pid(pid); })) {
            output_terminal_->log_success(QString("wstunnel process verified (PID: %1)").arg(pid));
        } else {
            output_terminal_->log_error(QString("PID %1 is not a wstunnel process or is dead").arg(pid));
            output_terminal_->append_output(FRAME_LINE + "\n", "info");
            return;
        }
    } else {
        // A missing PID is only a warning here, because the port and the banner can still be
        // tested. _verify_connection treats the same case as a failure.
        output_terminal_->log_warning("Cannot verify the wstunnel process: no PID is recorded");
    }

    if (runner_.run([port](const CancelCheck&) { return check_port_listening(port); })) {
        output_terminal_->log_success(QString("SOCKS5 port %1 is listening").arg(port));
    } else {
        output_terminal_->log_error(QString("SOCKS5 port %1 is NOT listening").arg(port));
        output_terminal_->append_output(FRAME_LINE + "\n", "info");
        return;
    }

    output_terminal_->log_info("Testing data-plane via SOCKS5 (SSH banner to workstation)...");
    const Outcome outcome = runner_.run([port](const CancelCheck& cancelled) {
        const ScopedReporter console(engine_console());
        // Uses the same 8 second limit as the connect flow's second proof, and hands on the cancel
        // check so that the probe can end before the limit.
        return verify_socks5_tunnel(port, SOCKS5_HOST, true, 8.0, cancelled);
    });
    if (outcome.ok) {
        output_terminal_->log_success("Connectivity verified - " + to_qt(outcome.detail));
    } else {
        for (const auto& line : socks5_remote_failure_lines(outcome.detail)) output_terminal_->log_error(to_qt(line));
        // The lines are in the log view already; this appends them to the tunnel log.
        runner_.run([detail = outcome.detail](const CancelCheck&) {
            const ScopedReporter console(engine_console());
            report_socks5_tunnel_verify_failure(detail);
        });
    }
    output_terminal_->log_success(QString("Connection %1 test complete").arg(sku));
    output_terminal_->append_output(FRAME_LINE + "\n", "info");
}

void ORVELMainWindow::on_export_browser_config() {
    std::vector<ConnectionRecord> records;
    try {
        records = conn_mgr_->list_connections();
    } catch (const std::exception&) {
    }
    // A registry read that threw leaves the list empty too, and so also ends in this box.
    if (records.empty()) {
        ask().information(this, "No Connections", "No active classroom connections to export.");
        return;
    }
    const auto sku = _get_selected_sku();
    if (!sku) {
        ask().information(this, "No Selection",
                          "Click a connection in the Active Connections panel first,\nthen click Export Config.");
        return;
    }
    std::optional<ConnectionRecord> entry;
    try {
        // The SKU may come from the pending classroom rather than a row, for example after a
        // failed connect, so it need not have a registry entry.
        entry = conn_mgr_->get_connection(to_std(*sku));
    } catch (const std::exception&) {
    }
    if (!entry) {
        ask().warning(this, "Not Found", QString("Connection '%1' not found.").arg(*sku));
        return;
    }
    const int port = entry->socks5_port;
    // The proposed file lies in the home directory: for a SKU "demo" it is foxyproxy_demo.json.
    const auto path = ask().save_file_name(this, "Export FoxyProxy Config - " + *sku,
                                           QDir::home().filePath("foxyproxy_" + *sku + ".json"), "JSON Files (*.json)");
    // No path means the user dismissed the file dialog, so the export ends without a message.
    if (!path) return;
    try {
        // Mode 0644 lets the owner write and everybody read. An exception goes to the error line
        // and skips the success lines below.
        fs::write_file_atomically(to_std(*path), foxyproxy_document(port, entry->sku), std::filesystem::perms(0644));
    } catch (const std::exception& e) {
        output_terminal_->log_error("Export failed: " + to_qt(e.what()));
        return;
    }
    output_terminal_->log_success("Browser config exported: " + *path);
    output_terminal_->log_info(QString("Exported FoxyProxy profile for %1 (port %2)").arg(*sku).arg(port));
    output_terminal_->log_info("Import: FoxyProxy Options > Import > select the .json file");
}

void ORVELMainWindow::on_refresh_ssh_configs() {
    try {
        const int result = runner_.run([](const CancelCheck&) {
            const ScopedReporter console(engine_console());
            return SOCKS5Manager::refresh_ssh_configs();
        });
        // Zero is the one success value; another result is shown as nothing to refresh, and errors
        // come as exceptions.
        if (result == 0)
            output_terminal_->log_success("SSH configs refreshed from settings.conf");
        else
            output_terminal_->log_warning("No connections to refresh");
    } catch (const std::exception& e) {
        output_terminal_->log_error("SSH config refresh failed: " + to_qt(e.what()));
    }
}

}  // namespace orvel::gui
