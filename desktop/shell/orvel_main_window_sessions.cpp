// The window's session buttons: SSH and sshuttle in a new terminal window, and the settings
// dialog that chooses the SSH user, key and terminal.
#include <QDialog>
#include <exception>
#include <string>

#include "core/app/constants.h"
#include "core/app/outcome.h"
#include "core/app/platform.h"
#include "core/process/which.h"
#include "core/registry/connection_manager.h"
#include "core/sessions/socks_proxy_helper.h"
#include "core/sessions/ssh_manager.h"
#include "core/sessions/sshuttle_manager.h"
#include "core/tunnel/socks5_manager.h"
#include "desktop/common/ask.h"
#include "desktop/common/bundled_cli.h"
#include "desktop/common/qt_text.h"
#include "desktop/settings/settings_dialog.h"
#include "desktop/shell/engine_console.h"
#include "desktop/shell/orvel_main_window.h"
#include "desktop/shell/output_terminal.h"
#include "desktop/ssh/ssh_dialog.h"
#include "desktop/ssh/terminal_commands.h"
#include "desktop/ssh/terminal_launcher.h"
#include "desktop/sshuttle/sshuttle_command.h"
#include "desktop/sshuttle/sshuttle_dialog.h"

namespace orvel::gui {
namespace {

constexpr const char* NOT_CONNECTED_TITLE = "Not Connected";
constexpr const char* NOT_CONNECTED_TEXT = "Please connect to SOCKS5 proxy first.";

// Gives macOS the name "Darwin", its kernel's name. The return after the switch covers a value
// outside the three enumerators.
QString platform_name(Platform platform) {
    switch (platform) {
        case Platform::Linux:
            return "Linux";
        case Platform::MacOS:
            return "Darwin";
        case Platform::Windows:
            return "Windows";
    }
    return "unknown";
}

}  // namespace

// ---- SSH

void ORVELMainWindow::open_ssh_dialog() {
    // Checked before anything else, so the user does not fill in a dialog for a session that has
    // no proxy to go through.
    if (!_has_any_active_connection()) {
        ask().warning(this, NOT_CONNECTED_TITLE, NOT_CONNECTED_TEXT);
        return;
    }
    // Only Windows needs this check up front. It comes before the dialog for the same reason as
    // the connection check, and the warning carries the installation guidance.
    if (current_platform() == Platform::Windows) {
        const Outcome helper = runner_.run([](const CancelCheck&) { return check_socks_proxy_helper(); });
        if (!helper.ok) {
            ask().warning(
                this, "Windows SOCKS Helper Missing",
                "Cannot start SSH — no SOCKS5 proxy helper found.\n\n" + to_qt(socks_proxy_helper_install_guidance()));
            return;
        }
    }

    SSHDialog dialog(this, &theme_manager_, _get_selected_sku());
    if (dialog.exec() != QDialog::Accepted) return;
    const SSHDialogValues values = dialog.get_values();
    const int socks_port = dialog.get_selected_socks_port();
    if (values.host.isEmpty()) {
        ask().warning(this, "Missing Hostname", "Please enter a hostname.");
        return;
    }
    // Without a user the bare host is the target, so "servera" stays "servera", while user
    // "student" makes it "student@servera".
    const QString target = values.user.isEmpty() ? values.host : values.user + "@" + values.host;
    output_terminal_->log_info("Launching SSH to: " + target);
    launch_ssh_in_terminal(target, values.port, socks_port);
}

std::optional<QString> ORVELMainWindow::_get_bundled_cli_path() const {
    if (const auto path = find_bundled_cli().path) return to_qt(path->string());
    return std::nullopt;
}

// A missing port and a port of 0 both mean the default: 1085 is used as given, 0 becomes
// SOCKS5_PORT.
QString ORVELMainWindow::_build_direct_ssh_command(const QString& target, int port, std::optional<int> socks_port) {
    const int proxy_port = socks_port && *socks_port != 0 ? *socks_port : SOCKS5_PORT;
    // Looking for the proxy helper may take up to 2 s when only nc is installed.
    const std::string proxy = runner_.run([proxy_port](const CancelCheck&) {
        // Created inside the callback so that the engine console is the reporter for just as long
        // as the proxy lookup runs.
        const ScopedReporter console(engine_console());
        return ConnectionManager::_get_proxy_command(proxy_port);
    });
    return to_qt(direct_ssh_command(proxy, port, to_std(target), current_platform()));
}

// Picks the command in a fixed order: the bundled program, then an orvel on the search path, then
// plain ssh with a proxy command. The socks_port argument matters only for the last, as the two
// orvel commands are built without it.
void ORVELMainWindow::launch_ssh_in_terminal(const QString& target, int port, std::optional<int> socks_port) {
    // ssh (and our ssh command) would take such a target for one of its options.
    if (const auto error = ssh_target_error(to_std(target))) {
        output_terminal_->log_error(to_qt(*error));
        return;
    }
    const Platform platform = current_platform();
    QString command;
    const BundledCli cli = find_bundled_cli();
    // One lookup result serves for the test, the command and the log lines, so the path shown is
    // the path that is run.
    if (cli.path) {
        command = to_qt(bundled_cli_ssh_command(cli.path->string(), port, to_std(target), platform));
        output_terminal_->log_info("Using bundled CLI: " + to_qt(cli.path->filename().string()));
        output_terminal_->log_info("CLI path: " + to_qt(cli.path->string()));
    } else if (check_command_exists("orvel")) {
        command = to_qt(path_cli_ssh_command(port, to_std(target), platform));
    } else {
        command = _build_direct_ssh_command(target, port, socks_port);
        output_terminal_->log_info("Using direct SSH command (orvel CLI not found)");
    }
    output_terminal_->log_info("Command: " + command);
    // The same text goes in twice: once to be run, and once to be shown should the user have to
    // run it by hand.
    open_terminal(to_std(command), "SSH", command);
}

// Tells whether a terminal was opened. Every path that returns false has first logged the command
// to run by hand, so callers need not report the failure again. On Windows success means that
// opening the console did not throw.
bool ORVELMainWindow::open_terminal(const std::string& cmd, const QString& label, const QString& command_shown) {
    const QString run_manually = "Run manually: " + command_shown;
    try {
        TerminalLauncher launcher(runner_, *output_terminal_, *conn_mgr_);
        switch (current_platform()) {
            case Platform::MacOS:
                if (launcher._open_macos_terminal_or_custom(cmd, label)) return true;
                output_terminal_->log_error("Failed to open Terminal window");
                output_terminal_->log_info(run_manually);
                return false;
            case Platform::Linux:
                if (launcher._open_linux_terminal_with_command(cmd, label)) return true;
                output_terminal_->log_error("No supported terminal emulator found");
                output_terminal_->log_info(run_manually);
                return false;
            case Platform::Windows:
                launcher.open_windows_console(cmd);
                output_terminal_->log_success("Opened " + label + " in new Command Prompt");
                return true;
        }
        // Reached only for a platform value outside the three cases, since each of them returns.
        output_terminal_->log_warning("Unknown platform: " + platform_name(current_platform()));
    } catch (const std::exception& e) {
        output_terminal_->log_error("Failed to launch terminal: " + to_qt(e.what()));
    }
    // Shared by the unknown platform and the caught exception; the macOS and Linux failures log
    // this line themselves.
    output_terminal_->log_info(run_manually);
    return false;
}

// ---- sshuttle

void ORVELMainWindow::open_sshuttle_dialog() {
    if (!_has_any_active_connection()) {
        ask().warning(this, NOT_CONNECTED_TITLE, NOT_CONNECTED_TEXT);
        return;
    }
    // Refused before the dialog opens, as no input could make the session possible on this
    // platform.
    if (current_platform() == Platform::Windows) {
        ask().warning(this, "Not Supported",
                      "SSHuttle is not supported on Windows.\n\n"
                      "Consider using WSL (Windows Subsystem for Linux) instead.");
        return;
    }

    SSHuttleDialog dialog(this, &theme_manager_);
    if (dialog.exec() != QDialog::Accepted) return;
    const SSHuttleValues values = dialog.get_values();
    if (values.hostname.isEmpty()) {
        ask().warning(this, "Missing Hostname", "Please enter a hostname.");
        return;
    }
    // Only a custom server is checked, since the user typed it; otherwise the dialog's value is
    // passed on as it is. The empty case is tested first so that it gets its own message rather
    // than "'' is not a valid IP address".
    if (values.dns_is_custom) {
        if (values.dns_server.isEmpty()) {
            ask().warning(this, "Missing DNS IP", "Please enter a custom DNS server IP address.");
            return;
        }
        if (!SSHuttleManager::is_ipv4(to_std(values.dns_server))) {
            ask().warning(this, "Invalid DNS IP",
                          QString("'%1' is not a valid IP address.\n\n"
                                  "Please enter a valid IPv4 address (e.g., 172.25.250.1)")
                              .arg(values.dns_server));
            return;
        }
    }
    launch_sshuttle_in_terminal(values.hostname, values.username, values.include_zqp, values.dns_server,
                                values.dns_is_custom, dialog.get_selected_sku());
}

// Validates the names, logs the settings and the command, then looks for orvel. A missing program
// therefore stops the launch only after the full command is in the log.
void ORVELMainWindow::launch_sshuttle_in_terminal(const QString& hostname, const QString& username, bool include_zqp,
                                                  const QString& dns_server, bool dns_is_custom,
                                                  const std::optional<QString>& sku) {
    // sshuttle and its ssh would take such a value for one of their options.
    for (const auto& error :
         {option_like_name_error("SSH user", to_std(username)), option_like_name_error("SSH host", to_std(hostname))}) {
        // The user is looked at before the host, and the first error ends the launch, so at most
        // one of the two is logged.
        if (error) {
            output_terminal_->log_error(to_qt(*error));
            return;
        }
    }
    std::optional<std::string> chosen_sku;
    // No selected classroom stays an empty optional instead of becoming an empty string, so the
    // command builder can tell the two apart.
    if (sku) chosen_sku = to_std(*sku);
    const QString command = to_qt(sshuttle_command_line(to_std(hostname), to_std(username), include_zqp,
                                                        to_std(dns_server), dns_is_custom, chosen_sku));

    output_terminal_->log_info(QString("Launching SSHuttle VPN to: %1@%2").arg(username, hostname));
    output_terminal_->log_info(QString("Tessiro subnet: %1").arg(include_zqp ? "Yes" : "No"));
    if (dns_is_custom)
        output_terminal_->log_info(QString("DNS Server: %1 (custom)").arg(dns_server));
    else if (dns_server == SSHUTTLE_DNS_BASTION)
        output_terminal_->log_info(QString("DNS Server: %1 (bastion.%2)").arg(dns_server, VPN_DOMAIN));
    else
        output_terminal_->log_info(QString("DNS Server: %1 (utility.%2)").arg(dns_server, VPN_DOMAIN));
    output_terminal_->log_info("Command: " + command);

    // The command names the orvel of the terminal's search path: without it the terminal would
    // only show "command not found". Looked up afresh, as Install CLI may have put it there since.
    if (!process::find_executable("orvel")) {
        output_terminal_->log_error("SSHuttle needs the orvel command-line program, which is not on your PATH");
        output_terminal_->log_info("Install it with the Install CLI button, then try again");
        return;
    }
    // On failure open_terminal has already logged the reason and the command, so there is only
    // something to add on success.
    if (open_terminal(to_std(command), "SSHuttle", command))
        output_terminal_->log_info("You may be prompted for your sudo password");
}

// ---- settings

void ORVELMainWindow::open_settings_dialog() {
    SettingsDialog dialog(this, &theme_manager_);
    if (dialog.exec() != QDialog::Accepted) return;
    output_terminal_->log_success("Settings saved to ~/.orvel/settings.conf");
    // Entries written earlier still name the old user and key: rewrite them now.
    bool any = false;
    // An unreadable registry counts as having no connections: the refresh is skipped, while the
    // settings stay saved. The refresh itself is called outside the try, so its own exceptions are
    // not swallowed here.
    try {
        any = !conn_mgr_->list_connections().empty();
    } catch (const std::exception&) {
    }
    if (any) on_refresh_ssh_configs();
}

}  // namespace orvel::gui
