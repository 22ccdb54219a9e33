#pragma once
#include <sys/types.h>

#include <QMainWindow>
#include <QString>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>

#include "desktop/common/off_gui_runner.h"
#include "desktop/shell/status_facts.h"
#include "desktop/shell/theme_manager.h"

class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QSplitter;
class QTimer;

namespace orvel {
class ConnectionManager;
class CrossPlatformRDPManager;
struct UpdateCheckResult;
}  // namespace orvel

namespace orvel::gui {

class ConnectionListPanel;
class OutputTerminal;
struct RDPDialogValues;
class StatusRefresher;
class VPNLabelProbe;
class VersionCheckWorker;

/// The desktop program's one main window: header, update banner, the classroom list over the
/// service groups (shown only while a tunnel lives), the log view, and the status bar. Every
/// STATUS_INTERVAL_MS it works out again which classroom tunnels are alive: the facts are
/// gathered on a worker thread and shown on the GUI thread, and no refresh overlaps another.
class ORVELMainWindow final : public QMainWindow {
    Q_OBJECT

public:
    static constexpr int WINDOW_MIN_WIDTH = 1000;
    static constexpr int WINDOW_MIN_HEIGHT = 800;
    static constexpr int STATUS_INTERVAL_MS = 5000;
    /// Splitter sizes (top pane, Output group) while no tunnel lives, and the Output group's
    /// size and the top pane's least size once one does.
    static constexpr int IDLE_TOP = 200;
    static constexpr int IDLE_OUTPUT = 400;
    static constexpr int CONNECTED_TOP_MIN = 450;
    static constexpr int CONNECTED_OUTPUT = 200;

    explicit ORVELMainWindow(QWidget* parent = nullptr);
    ~ORVELMainWindow() override;

    ThemeManager& theme_manager() { return theme_manager_; }
    OutputTerminal& output_terminal() { return *output_terminal_; }
    /// Every wait of the window's actions goes through it; timer refreshes and hand-offs are
    /// posted to it.
    OffGuiRunner& runner() { return runner_; }
    ConnectionManager& conn_mgr() { return *conn_mgr_; }
    ConnectionListPanel& connection_panel() { return *connection_panel_; }
    QWidget& connected_sections() { return *connected_sections_; }
    QSplitter& main_splitter() { return *main_splitter_; }
    QLabel& firefox_status_label() { return *firefox_status_label_; }
    QLabel& openvpn_status_label() { return *openvpn_status_label_; }
    /// Linux only; null elsewhere.
    QLabel* dns_status_label() { return dns_status_label_; }
    QTimer& status_timer() { return *status_timer_; }
    /// The text the status bar shows.
    QString status_text() const;

    /// A live tunnel runs under this PID: the process exists and its name or command line holds
    /// "wstunnel".
    static bool _is_wstunnel_process(std::optional<pid_t> pid);
    /// Any live tunnel: a registry entry's or the single-connection PID file's.
    bool _has_any_active_connection();
    /// The logo beside the program, if one is shipped.
    static std::optional<QString> _get_logo_path();
    /// The selected row's SKU, else the pending classroom's.
    std::optional<QString> _get_selected_sku() const;
    /// The window's own proof of a classroom's tunnel: its process, its port, an SSH banner
    /// through it.
    bool _verify_connection(int port, const QString& sku);

    // Terminals and SSH (orvel_main_window_sessions.cpp).
    /// Opens a terminal running the SSH command line for `target` ("user@host" or "host").
    void launch_ssh_in_terminal(const QString& target, int port = 22, std::optional<int> socks_port = std::nullopt);
    /// A command line that needs no command-line program: ssh through the classroom's proxy.
    QString _build_direct_ssh_command(const QString& target, int port = 22,
                                      std::optional<int> socks_port = std::nullopt);
    /// The command-line program carried with the desktop program, if found.
    std::optional<QString> _get_bundled_cli_path() const;
    void launch_sshuttle_in_terminal(const QString& hostname, const QString& username, bool include_zqp,
                                     const QString& dns_server, bool dns_is_custom = false,
                                     const std::optional<QString>& sku = std::nullopt);

    /// The RDP clients detected once when the window was built; the RDP dialog and flow use it.
    std::shared_ptr<const CrossPlatformRDPManager> _rdp_manager_cache() const { return rdp_manager_cache_; }
    void set_rdp_manager_cache(std::shared_ptr<const CrossPlatformRDPManager> manager);

    /// What the status refresh gathers (tests and benchmarks may wrap it).
    void set_status_gatherer(std::function<StatusFacts(const CancelCheck&)> gather);
    /// Shows gathered facts: status bar, service groups and splitter, classroom list, labels.
    void apply_status(const StatusFacts& facts);

    QFrame& update_banner() { return *update_banner_; }
    QLabel& update_banner_label() { return *update_banner_label_; }
    /// The latest update check's worker, none before the first.
    VersionCheckWorker* version_check_worker() const { return version_check_worker_; }
    /// A check's answer, on the GUI thread: the banner, and for a manual check a box.
    void _on_version_check_finished(const UpdateCheckResult& result, bool manual);
    void _show_update_banner(const QString& current_version, const QString& latest_version);
    /// The Linux installation of the carried command-line program at `cli_path`.
    void _install_cli_linux(const QString& cli_path);

public slots:
    /// Refreshes now and waits for it (after an action, and at start); the window keeps painting.
    void refresh_status();
    /// The timer's refresh: gathers in the background; one that comes while an action runs
    /// waits for the action's end.
    void request_status_refresh();
    void refresh_firefox_proxy_status();
    void apply_theme();
    void toggle_theme();
    /// A lab URL handed over by the application (empty: only bring the window forward).
    void connect_from_protocol(const QString& url);
    void connect_proxy();
    void clear_output();
    void save_output();

    void on_connection_selected(const QString& sku);
    void on_add_connection();
    void on_disconnect_connection(const QString& sku);
    void on_test_connection(const QString& sku);
    void on_export_browser_config();
    void on_refresh_ssh_configs();
    /// The SFTP browser, modal; says in the log when it opens and closes.
    void open_sftp_dialog();

    void open_ssh_dialog();
    void open_sshuttle_dialog();
    void open_settings_dialog();

    void open_openvpn_dialog();
    void refresh_openvpn_status();
    void update_dns_status_label();

    /// RDP: the dialog, then the SSH forward, the window's own search for its listener, and
    /// the client. The RDP buttons stay disabled until the search has ended.
    void open_rdp_dialog();
    void _launch_rdp_client(const RDPDialogValues& values);
    void _fallback_rdp_launch(const RDPDialogValues& values);
    /// Lists the running RDP forwards and, when the user agrees, ends them.
    void disconnect_rdp();
    void open_firefox_proxy_dialog();

    /// Starts one update check unless one runs (a request meanwhile is dropped).
    void start_version_check(bool manual = false);
    void check_for_updates_manual();
    /// The update guide, modal.
    void show_update_instructions();
    void show_help();
    void install_cli();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void setup_ui();
    QLayout* build_header();
    QFrame* build_update_banner();
    QWidget* build_service_groups(QWidget* parent);
    QWidget* build_output_group(QWidget* parent);
    void setup_status_timer();
    void check_initial_status();
    void on_status_gathered(std::uint64_t number, std::shared_ptr<const StatusFacts> facts);
    void show_firefox_facts(const FirefoxFacts& facts);
    /// Searches for the listener of the forward just opened; true when found.
    bool wait_for_rdp_listener(int local_port, int remote_port, std::optional<pid_t> ssh_pid,
                               const std::set<pid_t>& earlier_forwards);
    void set_rdp_buttons_enabled(bool enabled);
    /// The SOCKS5 port the Firefox dialog offers: the selected classroom's, else the only one's.
    int firefox_dialog_port();
    /// Service buttons whose dialogs this build does not have yet: says so in the log.
    void not_available(const QString& feature);
    /// Opens a terminal for `cmd` on this platform; false (with the error lines) when none opened.
    bool open_terminal(const std::string& cmd, const QString& label, const QString& command_shown);
    void show_vpn_facts(const VPNLabelFacts& facts);
    /// The exit's question and clean-up; false when the window is to stay open.
    bool run_exit_cleanup();
    /// Cancels and joins every update check still running.
    void stop_version_checks();

    ThemeManager theme_manager_;
    OffGuiRunner runner_;
    std::shared_ptr<const CrossPlatformRDPManager> rdp_manager_cache_;
    std::unique_ptr<ConnectionManager> conn_mgr_;
    /// The VPN label's OpenVPN manager, looked for once.
    std::shared_ptr<VPNLabelProbe> vpn_probe_;
    /// Declared after conn_mgr_ and vpn_probe_: its worker uses both, so it must be joined first.
    std::unique_ptr<StatusRefresher> refresher_;
    std::uint64_t applied_number_ = 0;
    QTimer* status_timer_ = nullptr;
    FirefoxFacts firefox_facts_;
    /// A second close while the exit's clean-up runs cuts it short.
    bool exit_cleanup_running_ = false;
    CancelToken exit_cancel_;

    QLabel* title_label_ = nullptr;
    QLabel* app_title_label_ = nullptr;
    QLabel* subtitle_label_ = nullptr;
    QPushButton* theme_button_ = nullptr;
    QPushButton* help_button_ = nullptr;
    QPushButton* settings_button_ = nullptr;
    QPushButton* install_cli_button_ = nullptr;
    QPushButton* exit_button_ = nullptr;
    QFrame* update_banner_ = nullptr;
    QLabel* update_banner_label_ = nullptr;
    QPushButton* update_banner_button_ = nullptr;
    QPushButton* update_banner_dismiss_ = nullptr;
    /// Workers stay children of the window until it goes, so this never dangles.
    VersionCheckWorker* version_check_worker_ = nullptr;

    /// Set when the window closes: a flow whose wait was cancelled then ends without a word.
    bool closing_ = false;
    /// The pending classroom: the SKU and name the next connect uses.
    std::optional<QString> current_sku_;
    std::optional<QString> current_name_;

    ConnectionListPanel* connection_panel_ = nullptr;
    /// Never shown: carries the lab URL into the connect flow.
    QLineEdit* url_input_ = nullptr;
    QWidget* top_pane_ = nullptr;
    QWidget* connected_sections_ = nullptr;
    QPushButton* ssh_button_ = nullptr;
    QPushButton* rdp_button_ = nullptr;
    QPushButton* sshuttle_button_ = nullptr;
    QPushButton* rdp_disconnect_button_ = nullptr;
    QPushButton* firefox_proxy_button_ = nullptr;
    QLabel* firefox_status_label_ = nullptr;
    QPushButton* sftp_button_ = nullptr;
    QPushButton* openvpn_download_button_ = nullptr;
    QLabel* openvpn_status_label_ = nullptr;
    QLabel* dns_status_label_ = nullptr;  ///< Linux only
    QPushButton* clear_button_ = nullptr;
    QPushButton* save_button_ = nullptr;
    OutputTerminal* output_terminal_ = nullptr;
    QSplitter* main_splitter_ = nullptr;
};

}  // namespace orvel::gui
