// The connect flow: a lab URL (handed over, or from the add dialog) becomes a classroom whose
// tunnel the engine started, verified and recorded, and which the window then proves once more.
// Every wait runs through the window's runner: the window keeps painting, takes no input, and
// hand-offs that come meanwhile connect afterwards, in order.
#include <QLineEdit>
#include <QStatusBar>
#include <chrono>
#include <exception>
#include <string>

#include "core/app/constants.h"
#include "core/app/reporter.h"
#include "core/registry/connection_manager.h"
#include "core/tunnel/caught_error.h"
#include "core/tunnel/lab_url.h"
#include "core/tunnel/socks5_manager.h"
#include "core/tunnel/tunnel_log.h"
#include "core/tunnel/tunnel_probe.h"
#include "core/tunnel/wstunnel.h"
#include "desktop/common/ask.h"
#include "desktop/common/qt_text.h"
#include "desktop/shell/add_connection_dialog.h"
#include "desktop/shell/connect_failure_text.h"
#include "desktop/shell/engine_console.h"
#include "desktop/shell/orvel_main_window.h"
#include "desktop/shell/output_terminal.h"
#include "desktop/shell/status_facts.h"

namespace orvel::gui {
namespace {

/// The tunnel's second proof waits this long after the engine's own, so the tunnel settles.
constexpr std::chrono::seconds ESTABLISH_WAIT{2};
// Time limit in seconds for the SSH banner probe in _verify_connection; ESTABLISH_WAIT has already
// passed by then and is not part of it.
constexpr double PROBE_TIMEOUT_S = 8.0;

// Fixed detail for engine failures that have no branch of their own in connect_proxy;
// socks5_remote_failure_lines turns it into the log lines.
constexpr const char* ENGINE_FAILURE_DETAIL =
    "connect returned failure — usually SOCKS5 data-plane verify (workstation socks5-wstunnel-service / lab URL)";
// Used for both the log view and the tunnel log, so that the two give the same reason.
constexpr const char* SECOND_PROOF_DETAIL = "data-plane probe failed after local wstunnel start";

// Built from the platform's suffix constant, so the examples in the log and in the warning box
// follow it when it changes.
QString lab_example_host() { return QString("lab-abc123") + LAB_PLATFORM_HOST_SUFFIX; }

}  // namespace

// Reads the URL from url_input_ and the classroom from current_sku_ and current_name_, so callers
// fill these first. It cleans the URL, looks for wstunnel, lets the engine connect, waits, and
// proves the tunnel a second time; each failed stage returns early. The pending classroom is
// cleared only after a proven connect. After a failure it stays, so another connect that does not
// replace it uses the same SKU.
void ORVELMainWindow::connect_proxy() {
    const QString url = url_input_->text().trimmed();
    if (url.isEmpty()) {
        ask().warning(this, "Missing URL", "Please enter a server URL.");
        return;
    }

    if (!current_sku_) {
        QStringList taken;
        try {
            for (const auto& record : conn_mgr_->list_connections()) taken << to_qt(record.sku);
        } catch (const std::exception&) {
            // The engine reads the registry again and reports what is wrong with it.
        }
        // The SKUs already in the registry are passed in so that the new one can avoid them.
        current_sku_ = AddConnectionDialog::next_automatic_sku(taken);
        const auto lab_id = extract_lab_id(to_std(url));
        // The lab id found in the URL becomes the name; a URL without one gives a classroom whose
        // name is its SKU.
        current_name_ = lab_id ? to_qt(*lab_id) : *current_sku_;
    }
    const QString sku = *current_sku_;
    const QString name = current_name_.value_or(sku);
    // Only a wish: the engine may settle on another port, which is read back from the registry
    // after the connect.
    const int requested = SOCKS5_PORT;

    output_terminal_->log_info(QString("Connecting classroom %1: %2").arg(sku, url));
    output_terminal_->log_info(QString("Local proxy port: %1").arg(requested));

    const std::string cleaned = extract_server_url(to_std(url));
    if (to_qt(cleaned) != url) output_terminal_->log_info("Cleaned URL: " + to_qt(cleaned));
    // A cheap plausibility check on the cleaned text, which needs five characters and a dot:
    // "a.io" has four and is refused, "a.com" has five and passes.
    if (cleaned.size() < 5 || cleaned.find('.') == std::string::npos) {
        output_terminal_->log_error("Invalid URL format");
        output_terminal_->log_info("URL should be like: " + lab_example_host() + "/socks5");
        ask().warning(this, "Invalid URL",
                      "The URL doesn't look valid.\n\nExpected format: " + lab_example_host() +
                          "/socks5\nor: https://" + lab_example_host() + "/lab?token=xxx");
        return;
    }

    std::optional<std::string> wstunnel;
    {
        const ScopedReporter console(engine_console());
        // Looked up before the connect, so that a missing program gets its own message instead of
        // the general connect failure.
        wstunnel = get_wstunnel_command();
    }
    if (!wstunnel) {
        output_terminal_->log_error("wstunnel binary not found!");
        ask().critical(this, "Error", "wstunnel binary not found.\nPlease ensure wstunnel is installed.");
        return;
    }

    // No timeout is given, so the text stays until another message replaces it or it is cleared.
    statusBar()->showMessage("Connecting...");
    // Capturing by reference works because run returns only once the work has given its result,
    // while these locals still exist.
    const ConnectResult result = runner_.run([&](const CancelCheck& cancelled) {
        const ScopedReporter console(engine_console());
        return SOCKS5Manager::connect(*conn_mgr_, cleaned, requested, to_std(sku), to_std(name), cancelled);
    });
    switch (result.failure) {
        case ConnectFailure::none:
            break;
        case ConnectFailure::cancelled:
            return;  // the window is closing
        case ConnectFailure::unexpected:
        case ConnectFailure::no_free_port: {
            // Errors the engine raised: logged with their text, no box.
            std::string error = error_text(result.error);
            // The raised error's own text comes first; the result's detail fills in only when that
            // text is empty.
            if (error.empty()) error = result.detail;
            output_terminal_->log_error("Error starting wstunnel: " + to_qt(error));
            refresh_status();
            return;
        }
        default:
            // Every remaining failure kind shares one fixed explanation, and a kind added to the
            // enum later would land here too.
            for (const auto& line : socks5_remote_failure_lines(ENGINE_FAILURE_DETAIL))
                output_terminal_->log_error(to_qt(line));
            output_terminal_->log_info("Details also in log: " + to_qt(get_log_file()));
            // Refreshed before the modal box opens, so the window behind it already shows the
            // state after the failure.
            refresh_status();
            ask().warning(this, CONNECT_FAILURE_TITLE, connect_failure_text(ConnectFailureBox::engine));
            return;
    }

    int actual = requested;
    try {
        // With no entry or an unreadable registry, the requested port stays in use for the checks
        // below.
        if (const auto entry = conn_mgr_->get_connection(to_std(sku))) actual = entry->socks5_port;
    } catch (const std::exception&) {
    }
    if (actual != requested)
        output_terminal_->log_info(QString("Port auto-allocated: %1 (requested %2)").arg(actual).arg(requested));

    output_terminal_->log_info("Waiting for tunnel to establish...");
    // A false result means the wait was cut short, and the flow ends without a message.
    if (!runner_.run([](const CancelCheck& cancelled) { return sleep_for(ESTABLISH_WAIT, cancelled); })) return;

    const bool proven = _verify_connection(actual, sku);
    // _verify_connection also returns false when its probe was cancelled. Without this check,
    // closing the window would be logged as a failed tunnel and the tunnel would be disconnected.
    if (closing_) return;
    if (proven) {
        output_terminal_->log_success("Connected and verified successfully!");
        output_terminal_->log_info(QString("SSH: ssh %1@workstation-%2").arg(DEFAULT_LAB_USER, sku));
        output_terminal_->log_info(QString("SOCKS5 proxy: 127.0.0.1:%1").arg(actual));
        refresh_status();
        // Clearing the pending classroom lets the next connect choose a SKU of its own instead of
        // reusing this one.
        current_sku_.reset();
        current_name_.reset();
        return;
    }

    output_terminal_->log_error("Connection verification FAILED");
    for (const auto& line : socks5_remote_failure_lines(SECOND_PROOF_DETAIL)) output_terminal_->log_error(to_qt(line));
    runner_.run([](const CancelCheck&) {
        // The lines are in the log view already; this appends them to the tunnel log.
        const ScopedReporter console(engine_console());
        report_socks5_tunnel_verify_failure(SECOND_PROOF_DETAIL);
    });
    output_terminal_->log_info("Disconnecting failed tunnel...");
    try {
        // The engine has already recorded this classroom, so a tunnel that fails the second proof
        // must be taken down again, or it would stay listed as a connection.
        const DisconnectResult stopped = runner_.run([this, name = to_std(sku)](const CancelCheck&) {
            const ScopedReporter console(engine_console());
            return SOCKS5Manager::disconnect(*conn_mgr_, name);
        });
        if (stopped.ok())
            output_terminal_->log_info("Tunnel process stopped");
        else
            output_terminal_->log_error("Failed to disconnect " + sku);
    } catch (const std::exception&) {
    }
    // Placed after the catch, so the display is updated even when the disconnect threw.
    refresh_status();
    ask().warning(this, CONNECT_FAILURE_TITLE, connect_failure_text(ConnectFailureBox::second_proof));
}

// Stops at the first check that fails and has logged the reason by then, so the caller needs only
// the bool. The order goes from process to port to banner, because each check means something only
// if the one before it held.
bool ORVELMainWindow::_verify_connection(int port, const QString& sku) {
    std::optional<ConnectionRecord> entry;
    try {
        entry = conn_mgr_->get_connection(to_std(sku));
    } catch (const std::exception&) {
    }
    // An entry without a PID counts as no connection: the process check below has nothing to test
    // without it.
    if (!entry || !entry->pid) {
        output_terminal_->log_error("No connection found for SKU: " + sku);
        return false;
    }
    const pid_t pid = *entry->pid;
    if (!runner_.run([pid](const CancelCheck&) { return is_wstunnel_pid(pid); })) {
        output_terminal_->log_error(QString("PID %1 is not a wstunnel process or is not running").arg(pid));
        return false;
    }
    output_terminal_->log_success(QString("wstunnel is running (PID: %1)").arg(pid));

    if (!runner_.run([port](const CancelCheck&) { return check_port_listening(port); })) {
        output_terminal_->log_error(QString("SOCKS5 port %1 is not listening").arg(port));
        return false;
    }
    output_terminal_->log_success(QString("SOCKS5 port %1 is listening").arg(port));

    output_terminal_->log_info("Testing data-plane via SOCKS5 (SSH banner to workstation)...");
    const Outcome outcome = runner_.run([port](const CancelCheck& cancelled) {
        const ScopedReporter console(engine_console());
        // The cancel check lets a closing window end the probe without waiting out the full limit.
        return verify_socks5_tunnel(port, SOCKS5_HOST, true, PROBE_TIMEOUT_S, cancelled);
    });
    if (outcome.ok) {
        output_terminal_->log_success("Connectivity verified - " + to_qt(outcome.detail));
        return true;
    }
    for (const auto& line : socks5_remote_failure_lines(outcome.detail)) output_terminal_->log_error(to_qt(line));
    return false;
}

}  // namespace orvel::gui
