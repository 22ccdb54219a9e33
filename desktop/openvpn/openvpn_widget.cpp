/*
 * Builds the VPN panel: status labels, a configuration download and, except on Windows, connect
 * and DNS buttons. Button slots hand slow work to runner_ and show its result in a message box,
 * while a timer starts a short-lived probe thread whose facts return to the GUI thread through a
 * queued call. Both routes end in apply_status, the place where facts become label texts and
 * button states. The slots share openvpn_manager_ and socks_port_, which follow the classroom
 * chosen in the combo box. The layout must exist before theming or the first status request, and
 * the destructor joins the probe before the widget's members go away.
 */
#include "desktop/openvpn/openvpn_widget.h"

#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTime>
#include <QTimer>
#include <QVBoxLayout>
#include <exception>
#include <filesystem>

#include "core/app/lab_settings.h"
#include "core/app/paths.h"
#include "core/openvpn/openvpn_downloader.h"
#include "desktop/common/ask.h"
#include "desktop/common/off_gui_runner.h"
#include "desktop/common/qt_text.h"
#include "desktop/openvpn/download_worker.h"
#include "desktop/openvpn/openvpn_texts.h"
#include "desktop/shell/dialog_style.h"
#include "desktop/shell/theme_manager.h"

namespace orvel::gui {
namespace {

namespace texts = openvpn_texts;

constexpr int BUTTON_HEIGHT = 40;
constexpr const char* STATUS_KEY = "openvpn-widget-status";

// Decides both whether the connect and DNS groups are built and whether the status timer runs, so
// the two stay in step. Where it returns false, the pointers to those controls are tested for null
// before shared code uses them.
bool has_connect_controls(Platform platform) { return platform != Platform::Windows; }

// Turns a failed lookup into an empty optional, so callers need no try block of their own. Without
// a port the lookup gets nullopt; with one, the manager is located for that SOCKS5 port.
std::optional<OpenVPNManager> locate_manager(std::optional<int> port = std::nullopt) {
    try {
        return OpenVPNManager::locate(std::nullopt, port);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

QPushButton* make_button(const QString& text, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setMinimumHeight(BUTTON_HEIGHT);
    return button;
}

QLabel* grey_note(const QString& text, QWidget* parent) {
    auto* note = new QLabel(text, parent);
    note->setWordWrap(true);
    note->setStyleSheet("color: #888; font-style: italic;");
    return note;
}

// The style sheet is replaced as a whole with the text, so a bold "CONNECTED" does not leave its
// weight or colour on the next, plainer status.
void set_label(QLabel* label, const QString& text, const QString& style) {
    label->setText(text);
    label->setStyleSheet(style);
}

}  // namespace

// Collects the facts without touching a widget, so it can run off the GUI thread. Each half turns
// its own std::exception into an error text: a failing VPN query still lets the DNS query run, and
// nothing of that kind escapes into the probe thread, where it would end the process. Cancelling
// is checked before each half, so a cancelled call may return with neither a value nor an error,
// which apply_status reads as "leave the labels alone".
OpenVPNWidgetFacts gather_openvpn_widget_facts(const std::optional<OpenVPNManager>& manager, bool with_dns,
                                               const CancelCheck& cancelled) {
    OpenVPNWidgetFacts facts;
    facts.has_manager = manager.has_value();
    if (manager && !is_cancelled(cancelled)) {
        try {
            facts.vpn = manager->get_status();
        } catch (const std::exception& e) {
            facts.vpn_error = e.what();
        }
    }
    if (with_dns && !is_cancelled(cancelled)) {
        try {
            facts.dns = lab_dns::get_dns_status(current_platform(), cancelled);
        } catch (const std::exception& e) {
            facts.dns_error = e.what();
        }
    }
    return facts;
}

// The order matters. The manager is located first because setup_ui may replace it with one for the
// first classroom's port, and the Windows layout reads it for the "installed" line. Theming
// dereferences hostname_input_, and the status request looks at dns_status_label_, so both come
// after the layout.
OpenVPNWidget::OpenVPNWidget(QWidget* parent, ThemeManager* theme_manager, OffGuiRunner& runner)
    : QWidget(parent), theme_manager_(theme_manager), runner_(runner), platform_(current_platform()) {
    openvpn_manager_ = locate_manager();
    setup_ui();
    apply_theme();
    start_status_timer();
}

// Stopping the timer prevents new requests, and closing_ makes a request already posted return
// early and a running probe skip its remaining steps. The join must come before members are
// destroyed, since the probe thread works through a raw pointer to this widget. It can wait for
// the query in progress to end or notice the cancel.
OpenVPNWidget::~OpenVPNWidget() {
    stop_status_timer();
    closing_.cancel();
    if (probe_.joinable()) probe_.join();
    if (download_worker_) download_worker_->cancel();
}

// ---- layout

void OpenVPNWidget::setup_ui() {
    // Groups are added from top to bottom in the order they appear. The classroom frame is built
    // before the Windows section, so the manager it may pick is already in place when that section
    // reads it.
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(15);
    layout->setContentsMargins(10, 4, 10, 4);

    auto* title = new QLabel("OpenVPN VPN", this);
    QFont title_font = title->font();
    title_font.setPointSize(14);
    title_font.setBold(true);
    title->setFont(title_font);
    layout->addWidget(title);
    layout->addWidget(
        grey_note("OpenVPN provides VPN access through the SOCKS5 tunnel.\n"
                  "WireGuard is not supported because it only uses UDP.",
                  this));

    // A null frame means there are no saved connections to choose from, and the layout then gets
    // no row for it.
    if (QWidget* frame = build_classroom_frame()) layout->addWidget(frame);

    auto* status_group = new QGroupBox("VPN Status", this);
    auto* grid = new QGridLayout(status_group);
    status_label_ = new QLabel("Checking...", status_group);
    QFont status_font = status_label_->font();
    status_font.setPointSize(11);
    status_label_->setFont(status_font);
    ip_label_ = new QLabel("-", status_group);
    socks5_label_ = new QLabel("-", status_group);
    grid->addWidget(new QLabel("Status:", status_group), 0, 0);
    grid->addWidget(status_label_, 0, 1);
    grid->addWidget(new QLabel("VPN IP:", status_group), 1, 0);
    grid->addWidget(ip_label_, 1, 1);
    grid->addWidget(new QLabel("SOCKS5 Proxy:", status_group), 2, 0);
    grid->addWidget(socks5_label_, 2, 1);
    grid->setColumnStretch(1, 1);
    layout->addWidget(status_group);

    auto* download_group = new QGroupBox("Download Configuration", this);
    auto* download_layout = new QVBoxLayout(download_group);
    auto* host_row = new QHBoxLayout();
    host_row->addWidget(new QLabel("Workstation:", download_group));
    hostname_input_ = new QLineEdit(LAB_WORKSTATION_HOST, download_group);
    host_row->addWidget(hostname_input_, 1);
    download_layout->addLayout(host_row);
    download_btn_ = make_button("Download Configuration", download_group);
    connect(download_btn_, &QPushButton::clicked, this, &OpenVPNWidget::download_config);
    download_layout->addWidget(download_btn_);
    progress_bar_ = new QProgressBar(download_group);
    // A range of 0 to 0 makes Qt show a moving busy bar. The worker reports lines of text, not
    // amounts, so there is no percentage to draw.
    progress_bar_->setRange(0, 0);
    progress_bar_->hide();
    download_layout->addWidget(progress_bar_);
    progress_label_ = new QLabel("", download_group);
    progress_label_->setStyleSheet("color: #888;");
    progress_label_->setWordWrap(true);
    progress_label_->hide();  // shown with its first line
    download_layout->addWidget(progress_label_);
    layout->addWidget(download_group);

    // On Windows this whole branch is skipped for written steps, so connect_btn_,
    // dns_status_label_ and their neighbours are not created there. Code shared by all platforms
    // has to check them before use.
    if (has_connect_controls(platform_)) {
        auto* vpn_group = new QGroupBox("VPN Connection", this);
        auto* vpn_layout = new QVBoxLayout(vpn_group);
        if (platform_ == Platform::MacOS) {
            macos_info_ = new QLabel(texts::macos_info(), vpn_group);
            macos_info_->setWordWrap(true);
            vpn_layout->addWidget(macos_info_);
        }
        auto* row = new QHBoxLayout();
        connect_btn_ = make_button("Connect VPN", vpn_group);
        disconnect_btn_ = make_button("Disconnect VPN", vpn_group);
        test_btn_ = make_button("Test Connectivity", vpn_group);
        // One row: the dialog then fits a 800-pixel screen without scrolling.
        for (QPushButton* button : {connect_btn_, disconnect_btn_, test_btn_}) row->addWidget(button);
        vpn_layout->addLayout(row);
        connect(connect_btn_, &QPushButton::clicked, this, &OpenVPNWidget::connect_vpn);
        connect(disconnect_btn_, &QPushButton::clicked, this, &OpenVPNWidget::disconnect_vpn);
        connect(test_btn_, &QPushButton::clicked, this, &OpenVPNWidget::test_connectivity);
        layout->addWidget(vpn_group);

        auto* dns_group = new QGroupBox("DNS Configuration", this);
        auto* dns_layout = new QVBoxLayout(dns_group);
        dns_layout->addWidget(grey_note(texts::dns_note(platform_), dns_group));
        auto* dns_row = new QHBoxLayout();
        dns_row->addWidget(new QLabel("DNS Status:", dns_group));
        dns_status_label_ = new QLabel("Checking...", dns_group);
        dns_status_label_->setMinimumWidth(200);
        dns_row->addWidget(dns_status_label_, 1);
        dns_layout->addLayout(dns_row);
        auto* dns_buttons = new QHBoxLayout();
        dns_configure_btn_ = make_button("Configure DNS", dns_group);
        dns_restore_btn_ = make_button("Restore DNS", dns_group);
        dns_status_btn_ = make_button("DNS Status", dns_group);
        // The tooltip names the DNS server configured at this moment; on_download_finished sets it
        // again when a download detects another one.
        dns_configure_btn_->setToolTip(texts::configure_dns_tooltip(platform_, to_qt(lab_dns::get_configured_dns())));
        dns_restore_btn_->setToolTip(texts::restore_dns_tooltip(platform_));
        dns_status_btn_->setToolTip("Show detailed DNS configuration");
        for (QPushButton* button : {dns_configure_btn_, dns_restore_btn_, dns_status_btn_})
            dns_buttons->addWidget(button);
        dns_layout->addLayout(dns_buttons);
        connect(dns_configure_btn_, &QPushButton::clicked, this, &OpenVPNWidget::configure_dns);
        connect(dns_restore_btn_, &QPushButton::clicked, this, &OpenVPNWidget::restore_dns);
        connect(dns_status_btn_, &QPushButton::clicked, this, &OpenVPNWidget::show_dns_status);
        layout->addWidget(dns_group);
    } else {
        auto* windows_group = new QGroupBox("How to Connect (Windows)", this);
        auto* windows_layout = new QVBoxLayout(windows_group);
        // Text and colour are chosen once, from whether a manager was found while the layout was
        // being built. No later code updates this label.
        auto* installed =
            new QLabel(openvpn_manager_ ? "✅ OpenVPN is installed" : "⚠️ OpenVPN not detected", windows_group);
        installed->setStyleSheet(openvpn_manager_ ? colour("success") + " font-weight: bold;"
                                                  : "color: orange; font-weight: bold;");
        windows_layout->addWidget(installed);
        auto* steps = new QLabel(texts::windows_instructions(), windows_group);
        steps->setTextFormat(Qt::RichText);
        steps->setOpenExternalLinks(true);
        steps->setWordWrap(true);
        windows_layout->addWidget(steps);
        layout->addWidget(windows_group);
    }
    // The stretch takes up spare height, so the groups keep their natural size at the top when the
    // dialog grows.
    layout->addStretch();
}

// Fills connections_, the list that _on_classroom_changed later indexes by combo position, so the
// two must keep the same order and length. An unreadable store is treated like an empty one: the
// function returns null, no combo is made, and the manager from the constructor stays in use.
QWidget* OpenVPNWidget::build_classroom_frame() {
    try {
        connections_ = ConnectionManager::open_read_only().list_connections();
    } catch (const std::exception&) {
        connections_.clear();
    }
    if (connections_.empty()) return nullptr;

    auto* frame = new QFrame(this);
    frame->setObjectName("classroomFrame");
    frame->setStyleSheet(
        "QFrame#classroomFrame { background-color: #21262d; border: 1px solid #30363d; border-radius: 6px; "
        "padding: 4px; } QFrame#classroomFrame QLabel { color: #c9d1d9; background: transparent; }");
    auto* row = new QHBoxLayout(frame);
    row->setContentsMargins(10, 4, 10, 4);
    row->addWidget(new QLabel("Select Classroom Connection:", frame));
    classroom_combo_ = new QComboBox(frame);
    for (int i = 0; i < static_cast<int>(connections_.size()); ++i) {
        const ConnectionRecord& record = connections_[static_cast<std::size_t>(i)];
        // A record with sku "NET1", name "Evening" and port 1081 is listed as "NET1 - Evening
        // (port 1081)". The port is shown as stored, so a record with 0 reads "port 0" even though
        // the default port is used for it.
        classroom_combo_->addItem(
            QString("%1 - %2 (port %3)").arg(to_qt(record.sku), to_qt(record.name)).arg(record.socks5_port), i);
    }
    row->addWidget(classroom_combo_, 1);
    classroom_combo_->setCurrentIndex(0);
    // The first entry is applied by hand because the change signal is connected only further down.
    // A stored port of 1081 is used as it is; 0 means none was recorded and gives
    // DEFAULT_SOCKS5_PORT.
    socks_port_ =
        connections_.front().socks5_port != 0 ? connections_.front().socks5_port : OpenVPNManager::DEFAULT_SOCKS5_PORT;
    // Replaced only when the lookup for this port succeeds; otherwise the manager found earlier is
    // kept, so a failure here does not take away one that exists.
    if (auto manager = locate_manager(socks_port_)) openvpn_manager_ = std::move(manager);
    connect(classroom_combo_, qOverload<int>(&QComboBox::currentIndexChanged), this,
            &OpenVPNWidget::_on_classroom_changed);
    return frame;
}

// Without a theme manager the widgets keep the looks set in setup_ui. Must run after setup_ui, as
// hostname_input_ is used without a check.
void OpenVPNWidget::apply_theme() {
    if (!theme_manager_) return;
    for (QPushButton* button : {download_btn_, connect_btn_, disconnect_btn_, test_btn_, dns_configure_btn_,
                                dns_restore_btn_, dns_status_btn_}) {
        // Skips the connect and DNS buttons on platforms where they were not built.
        if (button) button->setStyleSheet(theme_manager_->get_button_style("action"));
    }
    hostname_input_->setStyleSheet(dialog_input_style(*theme_manager_));
    if (macos_info_) {
        const ColourTable& colours = theme_manager_->get_theme();
        // A theme that yields an empty value for a key gets the fixed fallback colour, as an empty
        // one would leave a broken rule in the style sheet.
        const auto themed = [&colours](const char* key, const char* fallback) {
            const QString value = colours[key];
            return value.isEmpty() ? QString(fallback) : value;
        };
        macos_info_->setStyleSheet(
            QString("color: %1; background-color: %2; border: 1px solid %3; font-size: 11px; padding: 8px; "
                    "border-radius: 4px;")
                .arg(themed("text_secondary", "#8b949e"), themed("bg_tertiary", "#0f3460"),
                     themed("border_primary", "#30363d")));
    }
}

// Returns a complete declaration with its semicolon, so callers can append more, as in
// colour("success") + " font-weight: bold;". With a theme, "success" and "error" look up
// "text_success" and "text_error"; "warning" and "muted" stay orange and gray either way. Any
// other kind would be looked up in the theme as well, so a new kind needs a matching "text_" key.
QString OpenVPNWidget::colour(const char* kind) const {
    // The theme's status colours where there is a theme: plain green reads poorly on the dark one.
    const QString plain = QString(kind) == "success"   ? "green"
                          : QString(kind) == "error"   ? "red"
                          : QString(kind) == "warning" ? "orange"
                                                       : "gray";
    if (!theme_manager_ || QString(kind) == "warning" || QString(kind) == "muted") return "color: " + plain + ";";
    return "color: " + theme_manager_->get_theme()[QString("text_") + kind] + ";";
}

// A download can end while the dialog is hidden. Its result box then belongs to the window that
// owns the dialog, rather than to a hidden parent. A visible dialog, or one without a parent,
// keeps the box to itself.
QWidget* OpenVPNWidget::box_parent() {
    QWidget* dialog = window();
    if (dialog->isVisible() || !dialog->parentWidget()) return this;
    return dialog->parentWidget()->window();
}

// ---- classroom and status

void OpenVPNWidget::_on_classroom_changed(int index) {
    if (index < 0 || index >= static_cast<int>(connections_.size())) return;
    const int port = connections_[static_cast<std::size_t>(index)].socks5_port;
    // The same rule as for the first entry: 0 becomes the default port. Later downloads and
    // connects read socks_port_, so the choice takes effect from the next action on.
    socks_port_ = port != 0 ? port : OpenVPNManager::DEFAULT_SOCKS5_PORT;
    if (auto manager = locate_manager(socks_port_)) openvpn_manager_ = std::move(manager);
}

// Can be called again after stop_status_timer: the timer and its connection are made once, so a
// restart does not double the requests. On platforms without connect controls it does nothing.
void OpenVPNWidget::start_status_timer() {
    if (!has_connect_controls(platform_)) return;
    if (!status_timer_) {
        status_timer_ = new QTimer(this);
        status_timer_->setInterval(STATUS_INTERVAL_MS);
        connect(status_timer_, &QTimer::timeout, this, &OpenVPNWidget::request_background_status);
    }
    status_timer_->start();
    // Asks at once, since the timer's first tick comes a full interval later and the labels would
    // read "Checking..." until then.
    request_background_status();
}

// Only ends the ticking. A request already posted or a probe already running carries on, which is
// why the destructor also cancels closing_ and joins.
void OpenVPNWidget::stop_status_timer() {
    if (status_timer_) status_timer_->stop();
}

bool OpenVPNWidget::status_timer_active() const { return status_timer_ && status_timer_->isActive(); }

void OpenVPNWidget::request_background_status() {
    // Behind a running action, as a blocked GUI thread would order it; one at a time.
    QPointer<OpenVPNWidget> self(this);
    // The posted function may run after the widget is gone, so it holds a QPointer, which turns
    // null on destruction, and tests that before anything else.
    runner_.post_once(STATUS_KEY, [self] {
        // A tick that finds the last probe still working is dropped rather than queued, so a slow
        // query cannot pile up threads.
        if (!self || self->probe_running_.load(std::memory_order_acquire) || self->closing_.cancelled()) return;
        // A finished std::thread stays joinable, and assigning over a joinable one terminates the
        // process. The flag was cleared as the old thread's last step, so this join hardly waits.
        if (self->probe_.joinable()) self->probe_.join();
        // Set before the thread starts. If the thread set it itself, a second request could slip
        // through in between, or a quick probe's final false could be overwritten.
        self->probe_running_.store(true, std::memory_order_release);
        // The manager is copied and with_dns worked out here, so the probe does not read members
        // that a classroom change may replace. The raw pointer stays valid for the thread's whole
        // life because the destructor joins it.
        self->probe_ = std::thread(
            [raw = self.data(), manager = self->openvpn_manager_, with_dns = self->dns_status_label_ != nullptr] {
                // The facts are held by a shared pointer to const, so the queued call can outlive
                // this thread and be copied without copying the results. closing_ is passed down
                // so that closing the widget can cut the queries short.
                auto facts = std::make_shared<const OpenVPNWidgetFacts>(
                    gather_openvpn_widget_facts(manager, with_dns, raw->closing_.check()));
                // Once closing has begun the result has no reader, so nothing is queued.
                if (!raw->closing_.cancelled()) {
                    // Queued to the GUI thread; dropped when the widget is gone by then.
                    QMetaObject::invokeMethod(
                        raw,
                        [raw, facts] {
                            // What an action changed meanwhile is shown by its own refresh.
                            if (!raw->runner_.busy()) raw->apply_status(*facts);
                        },
                        Qt::QueuedConnection);
                }
                // Must stay the last step: it tells the next request that this thread may be
                // joined without a real wait.
                raw->probe_running_.store(false, std::memory_order_release);
            });
    });
}

// The version for use after an action. It gets its facts through runner_ and applies them before
// returning, where the timer's route applies them later and drops them if an action is busy.
void OpenVPNWidget::update_status() {
    const OpenVPNWidgetFacts facts = runner_.run(
        [manager = openvpn_manager_, with_dns = dns_status_label_ != nullptr](const CancelCheck& cancelled) {
            return gather_openvpn_widget_facts(manager, with_dns, cancelled);
        });
    apply_status(facts);
}

// Handles the cases from worst to best: no manager, a failed query, then a real status. After a
// failed query only the status label changes, so the IP and proxy labels keep their last values.
// With a manager but neither error nor status, as after a cancel, all three stay as they were.
void OpenVPNWidget::apply_status(const OpenVPNWidgetFacts& facts) {
    if (!facts.has_manager) {
        set_label(status_label_, "OpenVPN not available", colour("muted"));
        ip_label_->setText("-");
        socks5_label_->setText("-");
    } else if (facts.vpn_error) {
        set_label(status_label_, texts::short_error(to_qt(*facts.vpn_error), 30), colour("error"));
    } else if (facts.vpn) {
        if (facts.vpn->connected) {
            set_label(status_label_, "CONNECTED", colour("success") + " font-weight: bold;");
            // A connection can be up without a known local address, and the label then says
            // "Unknown" instead of the "-" used for a disconnected VPN.
            ip_label_->setText(to_qt(facts.vpn->local_ip.value_or("Unknown")));
        } else {
            set_label(status_label_, "Disconnected", colour("warning"));
            ip_label_->setText("-");
        }
        if (facts.vpn->socks5_available)
            set_label(socks5_label_, "Available", colour("success"));
        else
            set_label(socks5_label_, "Not available", colour("error"));
    }
    // The DNS label exists only with the connect controls; elsewhere there is nothing more to
    // show.
    if (!dns_status_label_) return;
    if (facts.dns_error)
        set_label(dns_status_label_, texts::short_error(to_qt(*facts.dns_error), 20), colour("error"));
    else if (facts.dns)
        apply_dns_status(*facts.dns);
}

// Refreshes just the DNS half, some time after Configure or Restore. On an error the label shows
// it, and the buttons keep the state they had.
void OpenVPNWidget::update_dns_status() {
    if (!dns_status_label_) return;
    try {
        apply_dns_status(runner_.run(
            [](const CancelCheck& cancelled) { return lab_dns::get_dns_status(current_platform(), cancelled); }));
    } catch (const std::exception& e) {
        set_label(dns_status_label_, texts::short_error(to_qt(e.what()), 20), colour("error"));
    }
}

// Sets both DNS buttons along with the label, so this is what turns a button on again after an
// action switched it off. Configure is enabled only with the VPN up and DNS not yet set. Restore
// follows backup_exists, even with the VPN down, so settings can be put back after a dropped
// connection; once DNS is configured it is enabled regardless of that flag.
void OpenVPNWidget::apply_dns_status(const lab_dns::DNSStatus& status) {
    if (!status.vpn_connected) {
        set_label(dns_status_label_, "VPN not connected", colour("muted"));
        dns_configure_btn_->setEnabled(false);
        dns_restore_btn_->setEnabled(status.backup_exists);
    } else if (status.dns_configured) {
        set_label(dns_status_label_, "✓ Configured (" + to_qt(status.dns_server.value_or("")) + ")",
                  colour("success") + " font-weight: bold;");
        dns_configure_btn_->setEnabled(false);
        dns_restore_btn_->setEnabled(true);
    } else {
        set_label(dns_status_label_, "⚠ Not configured for lab", colour("warning"));
        dns_configure_btn_->setEnabled(true);
        dns_restore_btn_->setEnabled(status.backup_exists);
    }
}

// ---- download

void OpenVPNWidget::download_config() {
    // Trimming makes a field of blanks count as empty, and the host goes to the worker without
    // stray spaces.
    const QString host = hostname_input_->text().trimmed();
    if (host.isEmpty()) {
        ask().warning(this, "Error", "Please enter workstation hostname");
        return;
    }
    // The proxy is the normal route. It is given up only when a check found it down and the user
    // agreed to connect directly. Without a manager no check is made, and the download goes
    // through the proxy.
    bool use_proxy = true;
    if (openvpn_manager_) {
        const bool proxy_ok =
            runner_.run([manager = *openvpn_manager_](const CancelCheck&) { return manager.check_socks5_proxy(); });
        if (!proxy_ok) {
            // No is the default button, so pressing Enter does not start a direct connection by
            // accident.
            const auto answer = ask().question(this, "SOCKS5 Proxy Not Available",
                                               "The SOCKS5 proxy is not running.\n\nYou should connect to the lab "
                                               "first:\n  orvel connect <lab-url>\n\nTry direct connection without "
                                               "proxy?",
                                               QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
            if (answer != QMessageBox::Yes) return;
            use_proxy = false;
        }
    }

    download_btn_->setEnabled(false);
    // The download writes to the directory that connect_vpn reads from, so connecting is held back
    // until the file is complete.
    if (connect_btn_) connect_btn_->setEnabled(false);
    progress_bar_->show();
    set_progress("Connecting to workstation...");

    DownloadWorker::Request request;
    request.hostname = to_std(host);
    request.username = DEFAULT_LAB_USER;
    request.password = DEFAULT_LAB_PASSWORD;
    request.output_dir = get_default_config_dir();
    request.use_proxy = use_proxy;
    request.socks_port = socks_port_;
    // Only one runs per widget: the button stays off until its result is handled.
    download_worker_ = std::make_unique<DownloadWorker>(std::move(request));
    // Reset before the start, so it stays false from here until on_download_finished has shown the
    // result.
    download_delivered_ = false;
    // Both signals are connected before start(), or an early progress line could be lost.
    connect(download_worker_.get(), &DownloadWorker::progress, this, &OpenVPNWidget::on_download_progress);
    connect(download_worker_.get(), &DownloadWorker::download_finished, this, &OpenVPNWidget::on_download_finished);
    download_worker_->start();
}

void OpenVPNWidget::on_download_progress(const QString& message) { set_progress(message); }

// An empty line hides the label, so it takes no room in the layout.
void OpenVPNWidget::set_progress(const QString& line) {
    progress_label_->setText(line);
    progress_label_->setVisible(!line.isEmpty());
}

// Turns the buttons back on for success and failure alike. The flag and the download_delivered
// signal come after the result box, so a listener hears of the end once the user has been told of
// it.
void OpenVPNWidget::on_download_finished(bool success, const QString& result, const QString& detected_dns) {
    download_btn_->setEnabled(true);
    if (connect_btn_) connect_btn_->setEnabled(true);
    progress_bar_->hide();
    if (success) {
        std::optional<QString> detected;
        // An empty string from the worker means no DNS server was detected. The optional then
        // stays unset, and the saved server is left as it was.
        if (!detected_dns.isEmpty()) {
            detected = detected_dns;
            // Saved before the message is built, because the text below reads the server back
            // through get_configured_dns.
            lab_dns::save_configured_dns(to_std(detected_dns));
            if (dns_configure_btn_)
                dns_configure_btn_->setToolTip(texts::configure_dns_tooltip(platform_, detected_dns));
        }
        set_progress("Downloaded: " + result);
        ask().information(box_parent(), "Download Complete",
                          texts::download_complete(result, detected, to_qt(lab_dns::get_configured_dns()),
                                                   to_qt(get_config_instructions())));
        update_status();
    } else {
        // The progress line gets the first 50 characters of the error; the box shows it in full.
        set_progress(texts::short_error(result, 50, true));
        ask().critical(box_parent(), "Download Failed", "Failed to download configuration:\n\n" + result);
    }
    download_delivered_ = true;
    emit download_delivered();
}

// ---- VPN

void OpenVPNWidget::connect_vpn() {
    if (!openvpn_manager_) {
        ask().warning(this, "Error", "OpenVPN manager not available");
        return;
    }
    namespace stdfs = std::filesystem;
    const stdfs::path config_path = stdfs::path(get_default_config_dir()) / OPENVPN_CONFIG_FILE;
    const stdfs::path legacy_path = stdfs::path(home_dir()) / "Downloads" / "openvpn-configs" / OPENVPN_CONFIG_FILE;
    // With an error_code, exists() returns false for a path it cannot examine instead of throwing,
    // so such a path counts as not found.
    std::error_code ec;
    stdfs::path config;
    // The default directory wins when both files exist; the older location is a fallback.
    if (stdfs::exists(config_path, ec))
        config = config_path;
    else if (stdfs::exists(legacy_path, ec))
        config = legacy_path;
    if (config.empty()) {
        ask().warning(this, "Configuration Not Found",
                      texts::config_not_found(to_qt(config_path.string()), to_qt(legacy_path.string())));
        return;
    }
    try {
        // The classroom, and with it socks_port_, may have changed since the file was downloaded,
        // so the port is written before each attempt.
        patch_ovpn_socks_port(config.string(), socks_port_);
    } catch (const std::exception&) {
        // The file as it is may still name the right port.
    }

    // The proxy check and the connect use this one copy, so both talk to the same manager even if
    // openvpn_manager_ is replaced. The jobs may hold a reference to it because run() has returned
    // their result before it goes out of scope.
    const OpenVPNManager manager = *openvpn_manager_;
    if (!runner_.run([&manager](const CancelCheck&) { return manager.check_socks5_proxy(); })) {
        ask().warning(this, "SOCKS5 Not Available",
                      "The SOCKS5 proxy is not running.\n\nStart the tunnel first:\n  orvel connect <lab-url>");
        return;
    }
    connect_btn_->setEnabled(false);
    connect_btn_->setText("Connecting...");
    try {
        const VPNConnectResult result = runner_.run([&manager, path = config.string()](const CancelCheck& cancelled) {
            return manager.connect(path, cancelled);
        });
        if (result.ok)
            ask().information(this, "VPN Connected", "OpenVPN connected successfully!\n\n" + to_qt(result.detail));
        else
            ask().warning(this, "Connection Issue", to_qt(result.detail));
    } catch (const std::exception& e) {
        ask().critical(this, "Connection Failed", "Failed to connect:\n\n" + to_qt(e.what()));
    }
    // If a download is still running, the button stays off and on_download_finished enables it.
    // Turning it on here could let a connect read a half-written file.
    connect_btn_->setEnabled(!download_running());
    connect_btn_->setText("Connect VPN");
    update_status();
}

// Returns without a message when there is no manager. Otherwise there are three endings: success,
// a refusal described in result.detail, or an exception. The labels are refreshed after each.
void OpenVPNWidget::disconnect_vpn() {
    if (!openvpn_manager_) return;
    try {
        const Outcome result = runner_.run(
            [manager = *openvpn_manager_](const CancelCheck& cancelled) { return manager.disconnect(cancelled); });
        if (result.ok)
            ask().information(this, "VPN Disconnected", to_qt(result.detail));
        else
            ask().warning(this, "Disconnect Issue", to_qt(result.detail));
    } catch (const std::exception& e) {
        ask().critical(this, "Disconnect Failed", "Failed to disconnect:\n\n" + to_qt(e.what()));
    }
    update_status();
}

void OpenVPNWidget::test_connectivity() {
    if (!openvpn_manager_) {
        ask().warning(this, "Error", "OpenVPN manager not available");
        return;
    }
    // Turned off for the length of the test, so a second click cannot start another. The catch
    // below lets the code reach the lines that restore the button after a failure too.
    test_btn_->setEnabled(false);
    test_btn_->setText("Testing...");
    try {
        const VPNTestReport report =
            runner_.run([manager = *openvpn_manager_](const CancelCheck&) { return manager.run_full_test(); });
        const QString text = texts::connectivity_test(report);
        if (report.all_passed)
            ask().information(this, "Connectivity Test", text);
        else
            ask().warning(this, "Connectivity Test", text);
    } catch (const std::exception& e) {
        ask().critical(this, "Test Failed", "Connectivity test failed:\n\n" + to_qt(e.what()));
    }
    test_btn_->setEnabled(true);
    test_btn_->setText("Test Connectivity");
}

// ---- DNS

void OpenVPNWidget::configure_dns() {
    const bool up = runner_.run([platform = platform_](const CancelCheck&) { return tun_device_up(platform); });
    if (!up) {
        ask().warning(this, "VPN Not Connected", texts::vpn_not_connected(platform_));
        return;
    }
    if (platform_ == Platform::MacOS) {
        const auto resolver = runner_.run([](const CancelCheck&) { return lab_dns::macos_resolver_server(); });
        // No entry goes straight on to the confirmation. An entry equal to the configured server
        // means there is nothing to do; a different one leads to the conflict question, where No
        // is the default.
        if (resolver) {
            const QString resolver_dns = to_qt(*resolver);
            const QString vpn_dns = to_qt(lab_dns::get_configured_dns());
            if (resolver_dns == vpn_dns) {
                ask().information(this, "DNS Already Configured", texts::dns_already_configured(resolver_dns, vpn_dns));
                return;
            }
            // A warning-style question: the file is the user's own, and we leave it alone.
            if (ask().question(this, "DNS Conflict Detected", texts::dns_conflict(resolver_dns, vpn_dns),
                               QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes) {
                return;
            }
        }
    }
    if (ask().question(this, "Configure DNS",
                       texts::configure_dns_question(platform_, to_qt(lab_dns::get_configured_dns())),
                       QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes) != QMessageBox::Yes) {
        return;
    }
    dns_configure_btn_->setEnabled(false);
    dns_configure_btn_->setText("Configuring...");
    try {
        const Outcome result =
            runner_.run([](const CancelCheck& cancelled) { return lab_dns::configure_dns(cancelled); });
        if (result.ok)
            ask().information(this, "DNS Configured",
                              texts::dns_configured(platform_, to_qt(lab_dns::get_configured_dns())));
        else
            ask().warning(this, "DNS Configuration Failed", "Failed to configure DNS:\n\n" + to_qt(result.detail));
    } catch (const std::exception& e) {
        ask().critical(this, "Error", "Error configuring DNS:\n\n" + to_qt(e.what()));
    }
    dns_configure_btn_->setText("Configure DNS");
    // Only the button's text was restored above. Whether it can be clicked again is decided by
    // this recheck, through apply_dns_status. Passing this as context drops the call if the widget
    // is destroyed first.
    QTimer::singleShot(DNS_RECHECK_MS, this, &OpenVPNWidget::update_dns_status);
}

// Mirrors configure_dns without its tunnel check, so DNS can be restored after the VPN has gone
// down. The button is turned off here, and the delayed recheck sets its state from what it then
// finds.
void OpenVPNWidget::restore_dns() {
    if (ask().question(this, "Restore DNS", texts::restore_dns_question(platform_), QMessageBox::Yes | QMessageBox::No,
                       QMessageBox::Yes) != QMessageBox::Yes) {
        return;
    }
    dns_restore_btn_->setEnabled(false);
    dns_restore_btn_->setText("Restoring...");
    try {
        const Outcome result =
            runner_.run([](const CancelCheck& cancelled) { return lab_dns::restore_dns(cancelled); });
        if (result.ok)
            ask().information(this, "DNS Restored", "DNS settings restored to original configuration.");
        else
            ask().warning(this, "DNS Restore Failed", "Failed to restore DNS:\n\n" + to_qt(result.detail));
    } catch (const std::exception& e) {
        ask().critical(this, "Error", "Error restoring DNS:\n\n" + to_qt(e.what()));
    }
    dns_restore_btn_->setText("Restore DNS");
    QTimer::singleShot(DNS_RECHECK_MS, this, &OpenVPNWidget::update_dns_status);
}

// Queries afresh instead of repeating the label, which may be up to a timer interval old. The time
// in the report is taken after the query returns, so it matches the data shown.
void OpenVPNWidget::show_dns_status() {
    const lab_dns::DNSStatus status = runner_.run(
        [](const CancelCheck& cancelled) { return lab_dns::get_dns_status(current_platform(), cancelled); });
    ask().information(this, "DNS Status", texts::dns_status_report(platform_, status, QTime::currentTime()));
}

}  // namespace orvel::gui
