// The window's RDP flow: the dialog, the SSH forward through the classroom's proxy, the window's
// own search for the forward's listener, the client launch and its fallback, and closing the
// forwards again.
#include <QDialog>
#include <QPushButton>
#include <chrono>
#include <exception>
#include <memory>
#include <system_error>

#include "core/app/error_type.h"
#include "core/app/platform.h"
#include "core/process/run.h"
#include "core/process/which.h"
#include "core/rdp/rdp_client.h"
#include "core/rdp/rdp_manager.h"
#include "desktop/common/ask.h"
#include "desktop/common/qt_text.h"
#include "desktop/rdp/rdp_dialog.h"
#include "desktop/rdp/rdp_forward_watch.h"
#include "desktop/shell/orvel_main_window.h"
#include "desktop/shell/output_terminal.h"

namespace orvel::gui {
namespace {

// Each search sleeps one second first, so wait_for_rdp_listener gives up after about 30 s plus the
// time the lookups take.
constexpr int LISTENER_SEARCHES = 30;

/// Starts a client without waiting for it, output discarded, in our own environment.
void start_client(const std::vector<std::string>& argv) { process::spawn(argv, {-1, -1, true, std::nullopt}); }

/// Keeps the RDP buttons disabled for as long as it lives.
class RDPButtonsDisabled final {
public:
    // The body has to call the member set_, as the parameter set has already been moved from.
    explicit RDPButtonsDisabled(std::function<void(bool)> set) : set_(std::move(set)) { set_(false); }
    // Runs on every way out of the scope, early returns and exceptions included, so no path has to
    // enable the buttons itself.
    ~RDPButtonsDisabled() { set_(true); }
    // With a copy, the first of the two to be destroyed would enable the buttons while the other
    // still stood for them being disabled.
    RDPButtonsDisabled(const RDPButtonsDisabled&) = delete;
    RDPButtonsDisabled& operator=(const RDPButtonsDisabled&) = delete;

private:
    std::function<void(bool)> set_;
};

}  // namespace

// The manager is shared and read-only. The RDP dialog is handed this pointer as it stands, null
// included, and _launch_rdp_client builds a manager itself if none has been set by then.
void ORVELMainWindow::set_rdp_manager_cache(std::shared_ptr<const CrossPlatformRDPManager> manager) {
    rdp_manager_cache_ = std::move(manager);
}

void ORVELMainWindow::set_rdp_buttons_enabled(bool enabled) {
    rdp_button_->setEnabled(enabled);
    rdp_disconnect_button_->setEnabled(enabled);
}

// Runs the whole flow in order: connection check, dialog, forward, wait for its listener, client.
// A step that fails or is cancelled returns, so a client is started only after the forward has
// been found listening.
void ORVELMainWindow::open_rdp_dialog() {
    if (!_has_any_active_connection()) {
        ask().warning(this, "Not Connected", "Please connect to SOCKS5 proxy first.");
        return;
    }
    RDPDialog dialog(this, &theme_manager_, rdp_manager_cache_);
    if (dialog.exec() != QDialog::Accepted) return;
    const RDPDialogValues values = dialog.get_values();
    if (values.hostname.isEmpty()) {
        ask().warning(this, "Missing Hostname", "Please enter a hostname.");
        return;
    }

    output_terminal_->log_info("Creating RDP tunnel to: " + values.hostname);
    output_terminal_->log_info(QString("Local port: %1").arg(values.local_port));
    if (values.grd_mode) output_terminal_->log_info("Using gnome-remote-desktop compatible settings");

    // Held until the function returns, so neither a second tunnel nor a disconnect can be started
    // from these buttons during the connect, the wait or the client launch. It comes after the
    // input checks, which need no such guard.
    const RDPButtonsDisabled disabled([this](bool enabled) { set_rdp_buttons_enabled(enabled); });
    const std::string host = to_std(values.hostname);
    const std::string user = to_std(values.ssh_user);
    std::set<pid_t> earlier;
    RDPConnectResult result;
    try {
        result = runner_.run([&](const CancelCheck& cancelled) {
            // Must be taken before connect: afterwards the new ssh process would be among the
            // forwards on these ports and could no longer be told from one that was there already.
            // The set lives outside the callback because the listener search needs it later.
            earlier = ssh_forwards_of(values.local_port, values.remote_port);
            return RDPManager::connect(host, user, values.local_port, values.remote_port, false, false, {}, cancelled);
        });
    } catch (const std::exception& e) {
        output_terminal_->log_error(QString("Error: ") + to_qt(e.what()));
        return;
    }
    // Failure arrives in two ways: an exception from the run, handled above, or a result with a
    // non-zero exit code. Either one ends the flow before the search for a listener starts.
    if (result.exit_code() != 0) {
        output_terminal_->log_error("Failed to create RDP tunnel");
        return;
    }

    switch (current_platform()) {
        case Platform::Windows:
            output_terminal_->log_info("Console window opened for SSH authentication");
            output_terminal_->log_info("Enter your password in the console window");
            output_terminal_->log_info("Keep the console window open while using RDP");
            break;
        case Platform::MacOS:
            output_terminal_->log_info("Terminal window opened for SSH authentication");
            output_terminal_->log_info("Enter your password in the Terminal window");
            output_terminal_->log_info("Keep Terminal open while using RDP");
            break;
        case Platform::Linux:
            break;
    }
    output_terminal_->log_info("Waiting for tunnel to establish...");
    output_terminal_->log_info("(Enter password in the console/terminal window)");

    // The search logs its own timeout and a cancel needs no message, so a false result is not
    // reported again here.
    if (!wait_for_rdp_listener(values.local_port, values.remote_port, result.ssh_pid, earlier)) return;
    output_terminal_->log_success("SSH tunnel is running!");
    output_terminal_->log_info(
        QString("Tunnel: localhost:%1 → %2:%3").arg(values.local_port).arg(values.hostname).arg(values.remote_port));
    // Without auto_launch the forward simply stays open, and the address logged above is what the
    // user connects a client to.
    if (values.auto_launch) _launch_rdp_client(values);
}

// Returns true as soon as the forward's listener is found, false on cancel or timeout. Each turn
// is a run of its own, so the progress lines are written here between turns and not from inside
// the callback.
bool ORVELMainWindow::wait_for_rdp_listener(int local_port, int remote_port, std::optional<pid_t> ssh_pid,
                                            const std::set<pid_t>& earlier_forwards) {
    // Gathers what the owner check judges by: both ports, the ssh pid where connect reported one,
    // and the forwards that existed before connect. A port that merely listens could belong to
    // some other process.
    const RDPForwardOwner owner{local_port, remote_port, ssh_pid, earlier_forwards};
    // Three results rather than a bool, because a cancel has to end the loop silently while "not
    // yet" has to go on to the next turn.
    enum class Search { found, not_yet, cancelled };
    for (int i = 1; i <= LISTENER_SEARCHES; ++i) {
        const Search search = runner_.run([&owner](const CancelCheck& cancelled) {
            // The sleep comes before the lookup, so the first look happens a second after the
            // start, and a cancel during the sleep skips the lookup.
            if (!sleep_for(std::chrono::seconds(1), cancelled)) return Search::cancelled;
            return owned_forward_listens_now(owner) ? Search::found : Search::not_yet;
        });
        if (search == Search::cancelled) return false;
        if (search == Search::found) return true;
        // Logs on every fifth search: 5s, 10s and so on up to 30s, the last one directly before
        // the timeout warning. The figure counts searches, so the real time passed can be somewhat
        // longer.
        if (i % 5 == 0) output_terminal_->log_info(QString("Waiting for tunnel... (%1s)").arg(i));
    }
    // Giving up closes nothing: a forward whose password is entered late can still come up, which
    // is why the manual address is logged.
    output_terminal_->log_warning("Timeout waiting for tunnel");
    output_terminal_->log_info("The tunnel may still be starting - check the console window");
    output_terminal_->log_info("If you entered the password, try connecting RDP manually:");
    output_terminal_->log_info(QString("Connect to: localhost:%1").arg(local_port));
    return false;
}

// The launch can end in three ways: success, a refusal described in the outcome's detail, or an
// exception. Only an exception leads to _fallback_rdp_launch; a refusal is just reported.
void ORVELMainWindow::_launch_rdp_client(const RDPDialogValues& values) {
    if (values.selected_client) {
        output_terminal_->log_info(
            QString("Selected client: %1 (%2)")
                .arg(to_qt(values.selected_client->name), to_qt(to_string(values.selected_client->client_type))));
    } else {
        output_terminal_->log_info("No client pre-selected, will auto-detect");
    }
    try {
        if (!rdp_manager_cache_) rdp_manager_cache_ = std::make_shared<const CrossPlatformRDPManager>();
        // This local copy of the pointer keeps the manager alive through the launch and the
        // instructions below, even if set_rdp_manager_cache replaces the cached one meanwhile.
        const std::shared_ptr<const CrossPlatformRDPManager> manager = rdp_manager_cache_;
        RDPConnectionParams params;
        // The client talks to the near end of the SSH forward, not to the classroom host. With
        // local port 3390 and remote port 3389 it connects to localhost:3390, and ssh carries the
        // traffic to port 3389 on the far side.
        params.host = "localhost";
        params.port = values.local_port;
        params.username = to_std(values.rdp_user);
        params.grd_mode = values.grd_mode;
        params.fullscreen = values.fullscreen;
        params.clipboard = values.clipboard;
        output_terminal_->log_info(
            QString("Connecting to localhost:%1 as %2").arg(values.local_port).arg(values.rdp_user));
        // The cancel check is left unnamed and is not passed on, so launch gets no signal to stop
        // early. An empty selected_client is passed as it is, which leaves the choice of client to
        // the manager.
        const Outcome launched =
            runner_.run([&](const CancelCheck&) { return manager->launch(params, values.selected_client); });
        if (launched.ok) {
            output_terminal_->log_success("Launched RDP client");
            output_terminal_->log_info(to_qt(launched.detail));
            return;
        }
        output_terminal_->log_warning("Launch failed: " + to_qt(launched.detail));
        // Recognised by the wording of the detail text. If launch words this differently, the
        // dialog with the installation instructions no longer appears and only the log line above
        // remains.
        if (launched.detail.find("No RDP client") != std::string::npos) {
            ask().warning(this, "No RDP Client",
                          "No compatible RDP client found.\n\n" + to_qt(manager->get_installation_instructions()));
        }
    } catch (const std::exception& e) {
        output_terminal_->log_error(QString("Failed to launch RDP client: ") + to_qt(e.what()));
        output_terminal_->log_error(to_qt(error_type_name(e) + ": " + e.what()));
        _fallback_rdp_launch(values);
    }
}

// Passes on nothing but the port: user name, full screen, clipboard and the chosen client are not
// used here. Failures end in a log line with the manual address, so no exception derived from
// std::exception leaves this function.
void ORVELMainWindow::_fallback_rdp_launch(const RDPDialogValues& values) {
    output_terminal_->log_info("Using fallback RDP launch...");
    const int port = values.local_port;
    try {
        switch (current_platform()) {
            case Platform::Linux:
                // Remmina is preferred; xfreerdp is looked for only when it is absent. As
                // start_client does not wait, the success lines mean that the program was started,
                // not that it has connected.
                if (check_command_exists("remmina")) {
                    start_client({"remmina", "-c", "rdp://localhost:" + std::to_string(port)});
                    output_terminal_->log_success("Launched Remmina");
                } else if (check_command_exists("xfreerdp")) {
                    start_client({"xfreerdp", "/v:localhost:" + std::to_string(port)});
                    output_terminal_->log_success("Launched xfreerdp");
                } else {
                    output_terminal_->log_warning("No RDP client found. Install: sudo dnf install freerdp");
                }
                break;
            case Platform::MacOS:
                start_client({"open", "rdp://localhost:" + std::to_string(port)});
                output_terminal_->log_success("Opening RDP URL in Windows App");
                output_terminal_->log_info("(If not installed, get 'Windows App' from the App Store)");
                break;
            case Platform::Windows:
                start_client({"mstsc", "/v:localhost:" + std::to_string(port)});
                output_terminal_->log_success("Launched mstsc");
                output_terminal_->log_warning("Note: mstsc may have issues with VOSK 10 gnome-remote-desktop");
                break;
        }
    } catch (const std::exception& e) {
        output_terminal_->log_error(QString("Failed to launch RDP client: ") + to_qt(e.what()));
        output_terminal_->log_info(QString("Connect manually to: localhost:%1").arg(port));
    }
}

// Finds the tunnels, asks once for all of them, then closes them one by one.
void ORVELMainWindow::disconnect_rdp() {
    output_terminal_->log_info("Searching for RDP tunnels...");
    // Covers the question as well, so the RDP buttons stay disabled until the user has answered
    // and the last tunnel has been dealt with.
    const RDPButtonsDisabled disabled([this](bool enabled) { set_rdp_buttons_enabled(enabled); });
    const auto tunnels = runner_.run([](const CancelCheck&) { return find_ssh_tunnels_for_rdp(); });
    if (tunnels.empty()) {
        output_terminal_->log_warning("No RDP tunnels found");
        ask().information(this, "No Tunnels", "No active RDP tunnels found.");
        return;
    }
    QString text = QString("Found %1 RDP tunnel(s):\n\n").arg(tunnels.size());
    for (const auto& t : tunnels) text += QString("  • Port %1 (PID: %2)\n").arg(t.local_port).arg(t.pid);
    text += "\nClose all tunnels?";
    // No is the default button, and any answer other than Yes leaves every tunnel open.
    if (ask().question(this, "Close Tunnels", text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) !=
        QMessageBox::Yes) {
        return;
    }
    // Works through the list the user was shown and does not search again, so a tunnel opened
    // since then is left alone. One that cannot be closed is logged and the loop goes on with the
    // next.
    for (const auto& t : tunnels) {
        const bool closed = runner_.run(
            [pid = t.pid](const CancelCheck& cancelled) { return RDPManager::kill_tunnel_by_pid(pid, cancelled); });
        if (closed)
            output_terminal_->log_success(QString("Closed tunnel on port %1").arg(t.local_port));
        else
            output_terminal_->log_error(QString("Failed to close tunnel on port %1").arg(t.local_port));
    }
}

}  // namespace orvel::gui
