#pragma once
#include <QString>
#include <QWidget>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/app/cancel.h"
#include "core/app/platform.h"
#include "core/openvpn/dns_status.h"
#include "core/openvpn/openvpn_manager.h"
#include "core/registry/connection_manager.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTimer;

namespace orvel::gui {

class DownloadWorker;
class OffGuiRunner;
class ThemeManager;

/// What the widget's status refresh shows, gathered off the GUI thread.
struct OpenVPNWidgetFacts {
    bool has_manager = false;
    std::optional<VPNStatus> vpn;
    std::optional<std::string> vpn_error;
    std::optional<lab_dns::DNSStatus> dns;
    std::optional<std::string> dns_error;
};

/// The OpenVPN dialog's content: downloads the lab's client configuration (on a DownloadWorker),
/// starts, stops and tests the VPN through the OpenVPN manager, and configures, restores and
/// reports lab DNS. Every wait goes through the window's runner; the 5 s status refresh gathers
/// in the background and never overlaps another.
class OpenVPNWidget final : public QWidget {
    Q_OBJECT

public:
    static constexpr int STATUS_INTERVAL_MS = 5000;
    static constexpr int DNS_RECHECK_MS = 1000;

    OpenVPNWidget(QWidget* parent, ThemeManager* theme_manager, OffGuiRunner& runner);
    /// Stops the timer; a download still running is cancelled and waited for.
    ~OpenVPNWidget() override;

    void apply_theme();
    void start_status_timer();
    /// For the dialog's end: no timer outlives it.
    void stop_status_timer();
    bool status_timer_active() const;
    /// A download was started and has not delivered its result yet.
    bool download_running() const { return download_worker_ != nullptr && !download_delivered_; }
    const std::optional<OpenVPNManager>& openvpn_manager() const { return openvpn_manager_; }
    int socks_port() const { return socks_port_; }

    QComboBox* classroom_combo() const { return classroom_combo_; }
    QLabel* status_label() const { return status_label_; }
    QLabel* ip_label() const { return ip_label_; }
    QLabel* socks5_label() const { return socks5_label_; }
    QLineEdit* hostname_input() const { return hostname_input_; }
    QPushButton* download_btn() const { return download_btn_; }
    QLabel* progress_label() const { return progress_label_; }
    QPushButton* connect_btn() const { return connect_btn_; }
    QPushButton* disconnect_btn() const { return disconnect_btn_; }
    QPushButton* test_btn() const { return test_btn_; }
    QLabel* dns_status_label() const { return dns_status_label_; }
    QPushButton* dns_configure_btn() const { return dns_configure_btn_; }
    QPushButton* dns_restore_btn() const { return dns_restore_btn_; }
    QPushButton* dns_status_btn() const { return dns_status_btn_; }

    /// Shows gathered facts (the refresh's second half, on the GUI thread).
    void apply_status(const OpenVPNWidgetFacts& facts);

public slots:
    void _on_classroom_changed(int index);
    /// Gathers now (through the runner) and shows the result.
    void update_status();
    void download_config();
    void on_download_progress(const QString& message);
    void on_download_finished(bool success, const QString& result, const QString& detected_dns);
    void connect_vpn();
    void disconnect_vpn();
    void test_connectivity();
    void update_dns_status();
    void configure_dns();
    void restore_dns();
    void show_dns_status();

signals:
    /// The latest download's result has been handled.
    void download_delivered();

private:
    void setup_ui();
    QWidget* build_classroom_frame();
    void request_background_status();
    void apply_dns_status(const lab_dns::DNSStatus& status);
    void set_progress(const QString& line);
    /// A status label's colour rule for "success", "error", "warning" or "muted".
    QString colour(const char* kind) const;
    /// Where boxes go: this dialog, or the window under it once the dialog is closed.
    QWidget* box_parent();

    ThemeManager* theme_manager_;
    OffGuiRunner& runner_;
    Platform platform_;
    std::optional<OpenVPNManager> openvpn_manager_;
    std::unique_ptr<DownloadWorker> download_worker_;
    bool download_delivered_ = false;
    QTimer* status_timer_ = nullptr;
    int socks_port_ = OpenVPNManager::DEFAULT_SOCKS5_PORT;
    std::vector<ConnectionRecord> connections_;

    std::thread probe_;
    std::atomic<bool> probe_running_{false};
    CancelToken closing_;

    QComboBox* classroom_combo_ = nullptr;
    QLabel* status_label_ = nullptr;
    QLabel* ip_label_ = nullptr;
    QLabel* socks5_label_ = nullptr;
    QLineEdit* hostname_input_ = nullptr;
    QPushButton* download_btn_ = nullptr;
    QProgressBar* progress_bar_ = nullptr;
    QLabel* progress_label_ = nullptr;
    QPushButton* connect_btn_ = nullptr;
    QPushButton* disconnect_btn_ = nullptr;
    QPushButton* test_btn_ = nullptr;
    QLabel* dns_status_label_ = nullptr;
    QPushButton* dns_configure_btn_ = nullptr;
    QPushButton* dns_restore_btn_ = nullptr;
    QPushButton* dns_status_btn_ = nullptr;
    QLabel* macos_info_ = nullptr;
};

/// One status refresh's facts for `manager` (none: OpenVPN is not installed); DNS only when
/// `with_dns`. Never throws.
OpenVPNWidgetFacts gather_openvpn_widget_facts(const std::optional<OpenVPNManager>& manager, bool with_dns,
                                               const CancelCheck& cancelled);

}  // namespace orvel::gui
