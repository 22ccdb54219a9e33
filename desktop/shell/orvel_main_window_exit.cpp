// The window's exit: what the user left running (the VPN, lab DNS, classroom tunnels, RDP
// forwards, the Firefox proxy) is listed in one question, and Yes stops it all before the
// window closes. Every wait goes through the runner; a second close while the clean-up runs
// cuts the running step and the rest short, so no password prompt can hold the exit.
#include <QMessageBox>
#include <QTimer>
#include <algorithm>
#include <exception>
#include <functional>

#include "core/firefox/firefox_proxy.h"
#include "core/openvpn/dns_status.h"
#include "core/openvpn/openvpn_manager.h"
#include "core/process/run.h"
#include "core/rdp/rdp_manager.h"
#include "core/tunnel/socks5_manager.h"
#include "core/tunnel/tunnel_process.h"
#include "desktop/common/ask.h"
#include "desktop/common/qt_text.h"
#include "desktop/shell/exit_cleanup.h"
#include "desktop/shell/orvel_main_window.h"
#include "desktop/shell/output_terminal.h"

namespace orvel::gui {
namespace {

// Lists what still runs, asks once, and on Yes stops it step by step before telling the close
// whether to go on. run_exit_cleanup works from one set of facts: VPN and DNS come first, then
// classroom tunnels, RDP forwards and Firefox, and parts the facts do not name are passed over.
// exit_cancel_ links the first call with a second one that arrives while the first waits in the
// runner; either() joins it to the runner's own check. A step that reports failure is logged and
// the next one still runs, so a failed step does not keep the window open.
constexpr std::chrono::seconds ADMIN_SCRIPT_LIMIT{60};

std::string text_or(const std::string& text, const std::string& fallback) { return text.empty() ? fallback : text; }

/// The runner's check or the exit's own.
CancelCheck either(const CancelCheck& runner, const CancelToken& exit) {
    // The token is held by reference, so each call reads its present state and notices a close
    // that comes in the middle of a step. It must outlive the check, which it does as a member of
    // the window.
    return [runner, &exit] { return is_cancelled(runner) || exit.cancelled(); };
}

}  // namespace

bool ORVELMainWindow::run_exit_cleanup() {
    // This call is nested: the first is still on the stack, waiting in the runner while the window
    // handles events. Setting the token is all it does; the first call then skips what is left and
    // returns true.
    if (exit_cleanup_running_) {
        exit_cancel_.cancel();
        return false;  // the first close finishes and closes the window
    }
    const Platform platform = current_platform();
    const ExitFacts facts = runner_.run([this, platform](const CancelCheck& cancelled) {
        return gather_exit_facts(*conn_mgr_, platform, either(cancelled, exit_cancel_));
    });
    // With nothing left running there is no question, and the window closes at once.
    if (!facts.anything()) return true;

    const auto answer = ask().question(this, "Active Connections", to_qt(exit_question_text(facts, platform)),
                                       QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::Yes);
    if (answer == QMessageBox::Cancel) return false;
    // No closes the window too, but leaves everything running; only Cancel keeps the window open.
    if (answer != QMessageBox::Yes) return true;

    // Keeps the periodic refresh from starting while the steps change what it would gather. The
    // one return below is true, so the timer is not started again.
    status_timer_->stop();
    exit_cleanup_running_ = true;
    OutputTerminal& log = *output_terminal_;
    // Each step on the runner; after a second close the remaining ones are left out.
    const auto step = [this](const std::function<void(const CancelCheck&)>& work) {
        // A step left out does not touch the caller's result variable, so each caller starts it
        // with a value that means "not done", such as false or an empty optional.
        if (exit_cancel_.cancelled()) return;
        runner_.run([this, &work](const CancelCheck& cancelled) { work(either(cancelled, exit_cancel_)); });
    };

    // a. VPN and lab DNS.
    if (platform == Platform::MacOS && (facts.vpn_connected || facts.dns_configured)) {
        log.log_info("Cleaning up VPN and DNS (requires admin)...");
        // VPN and DNS go into one script, so one admin request covers both. The saved interface
        // and backup are read beforehand, because the script is built from their contents.
        const std::string script = lab_dns::macos_exit_cleanup_script(
            facts.vpn_connected, facts.dns_configured, lab_dns::read_own_shared_file(lab_dns::MACOS_DNS_INTERFACE_FILE),
            lab_dns::read_own_shared_file(lab_dns::MACOS_DNS_BACKUP_FILE));
        // Only the first 80 characters are logged, as the script may be long.
        log.log_info("Running: " + to_qt(script.substr(0, 80)) + "...");
        process::RunResult r;
        step([&r, &script](const CancelCheck& cancelled) {
            process::RunOptions options;
            // Error output is kept apart because a dismissed admin prompt is recognised below by
            // its text in r.error.
            options.separate_stderr = true;
            options.cancelled = cancelled;
            // The 60 seconds include the time the user takes to answer the admin prompt, not just
            // the script's own run.
            r = process::run({"osascript", "-e", applescript_admin_script(script)}, ADMIN_SCRIPT_LIMIT, options);
        });
        // Timeout and failed start are ruled out first, since the exit code tells something only
        // about a script that ran to its end.
        if (r.timed_out) {
            log.log_warning("Cleanup timed out");
        } else if (!r.started) {
            log.log_error("Cleanup failed: cannot run osascript");
        } else if (r.exit_code == 0) {
            if (facts.vpn_connected) log.log_success("OpenVPN disconnected");
            if (facts.dns_configured) {
                log.log_success("DNS settings reverted");
                // The saved DNS files go only after the revert succeeded; after a failure they
                // stay, because they hold what a later revert needs. The error_code form does not
                // throw, so a file that cannot be removed does not stop the exit.
                for (const char* file : {lab_dns::MACOS_DNS_INTERFACE_FILE, lab_dns::MACOS_DNS_BACKUP_FILE}) {
                    std::error_code ec;
                    std::filesystem::remove(file, ec);
                }
            }
        } else if (r.error.find("User canceled") != std::string::npos) {
            log.log_warning("Cleanup cancelled by user");
        } else if (!r.cancelled) {
            log.log_warning("Cleanup issue: " + to_qt(text_or(r.error, r.output)));
        }
    } else if (platform == Platform::Linux) {
        // DNS first: the script reverts the tunnel interface's DNS only while that interface exists.
        if (facts.dns_configured) {
            log.log_info("Reverting DNS settings...");
            try {
                Outcome result;
                step([&result](const CancelCheck& cancelled) { result = lab_dns::restore_dns(cancelled); });
                if (result.ok)
                    log.log_success("DNS settings reverted");
                else
                    log.log_warning("DNS revert issue: " + to_qt(result.detail));
            } catch (const std::exception& e) {
                log.log_error("Failed to revert DNS: " + to_qt(e.what()));
            }
        }
        if (facts.vpn_connected) {
            log.log_info("Disconnecting OpenVPN...");
            try {
                // Stays empty when no OpenVPN manager is found, which is reported in the same way
                // as a failed disconnect.
                std::optional<Outcome> result;
                step([&result](const CancelCheck& cancelled) {
                    if (const auto manager = OpenVPNManager::locate()) result = manager->disconnect(cancelled);
                });
                if (result && result->ok)
                    log.log_success("OpenVPN disconnected");
                else
                    log.log_warning("Could not stop OpenVPN (may need sudo)");
            } catch (const std::exception& e) {
                log.log_error("Failed to disconnect VPN: " + to_qt(e.what()));
            }
        }
    }

    // b. Every classroom, live or not; then the single-connection tunnel, which no entry names.
    if (facts.socks5_active && !exit_cancel_.cancelled()) {
        std::vector<ConnectionRecord> records;
        try {
            records = runner_.run([this](const CancelCheck&) { return conn_mgr_->list_connections(); });
        } catch (const std::exception& e) {
            log.log_warning("Failed to read the classroom list: " + to_qt(e.what()));
        }
        for (const ConnectionRecord& record : records) {
            // The disconnect below is given no cancel check, so a second close is noticed here,
            // between two classrooms.
            if (exit_cancel_.cancelled()) break;
            const QString sku = to_qt(record.sku);
            log.log_info("Disconnecting " + sku + "...");
            try {
                const DisconnectResult result =
                    runner_.run([name = record.sku](const CancelCheck&) { return SOCKS5Manager::disconnect(name); });
                if (result.ok())
                    log.log_success("Disconnected " + sku);
                else
                    log.log_warning("Failed to disconnect " + sku);
            } catch (const std::exception& e) {
                log.log_warning("Failed to disconnect " + sku + ": " + to_qt(e.what()));
            }
        }
        const auto single = runner_.run([this](const CancelCheck&) -> std::optional<pid_t> {
            // The registry is read again after the disconnects. While an entry remains, a running
            // wstunnel may belong to that classroom, so it is not taken for the single-connection
            // tunnel.
            if (!conn_mgr_->list_connections().empty()) return std::nullopt;
            const auto [running, pid] = is_wstunnel_running();
            // Both are needed: a tunnel reported as running without a PID gives nothing to name in
            // the log, and is left out.
            return running && pid ? pid : std::nullopt;
        });
        if (single && !exit_cancel_.cancelled()) {
            log.log_info(QString("Disconnecting the SOCKS5 tunnel (PID: %1)...").arg(*single));
            const DisconnectResult result =
                runner_.run([](const CancelCheck&) { return SOCKS5Manager::disconnect(std::nullopt); });
            if (result.ok())
                log.log_success(QString("Disconnected the SOCKS5 tunnel (PID: %1)").arg(*single));
            else
                log.log_warning(QString("Failed to disconnect the SOCKS5 tunnel (PID: %1)").arg(*single));
        }
    }

    // c. RDP forwards.
    if (!facts.rdp_tunnels.empty() && !exit_cancel_.cancelled()) {
        log.log_info("Closing RDP tunnels...");
        for (const RDPTunnel& tunnel : facts.rdp_tunnels) {
            if (exit_cancel_.cancelled()) break;
            bool closed = false;
            step([&closed, &tunnel](const CancelCheck& cancelled) {
                // A forward through a classroom's proxy mostly ends with that classroom's tunnel
                // just stopped: it is closed then, and its PID is no longer ours to signal.
                const auto now = find_ssh_tunnels_for_rdp();
                // PID and port must both match. If PID 4100 was listed with port 13389 and now
                // belongs to a forward on 13390, the listed one counts as closed and PID 4100 gets
                // no signal.
                const bool still = std::any_of(now.begin(), now.end(), [&tunnel](const RDPTunnel& t) {
                    return t.pid == tunnel.pid && t.local_port == tunnel.local_port;
                });
                closed = !still || RDPManager::kill_tunnel_by_pid(tunnel.pid, cancelled);
            });
            if (closed)
                log.log_success(QString("Closed RDP tunnel on port %1").arg(tunnel.local_port));
            else
                log.log_error(QString("Failed to close tunnel on port %1").arg(tunnel.local_port));
        }
    }

    // d. Firefox back to a direct connection.
    if (facts.firefox_proxy && !exit_cancel_.cancelled()) {
        log.log_info("Disabling Firefox proxy...");
        try {
            // Three outcomes: success, a failure with its detail, or empty when there is no
            // default profile, in which case nothing is logged.
            std::optional<Outcome> result;
            step([&result](const CancelCheck&) {
                if (const auto profile = firefox_proxy::get_default_profile())
                    result = firefox_proxy::disable_proxy(profile->path);
            });
            if (result && result->ok) {
                log.log_success("Firefox proxy disabled");
                log.log_warning("Note: Restart Firefox for changes to take effect");
            } else if (result) {
                log.log_error("Failed to disable Firefox proxy: " + to_qt(result->detail));
            }
        } catch (const std::exception& e) {
            log.log_error("Failed to disable Firefox proxy: " + to_qt(e.what()));
        }
    }

    // The window still closes after a cut-short clean-up; this line records that some steps may
    // not have been carried out.
    if (exit_cancel_.cancelled()) log.log_warning("Clean-up cut short: closing now");
    exit_cleanup_running_ = false;
    return true;
}

}  // namespace orvel::gui
