/*
 * Builds the main window and keeps its list, labels and service buttons in step with the status
 * facts gathered for it. Facts arrive by two paths, the blocking refresh_status() and the timer's
 * request through the refresher; both end in apply_status(), and applied_number_ drops a result
 * older than the one on show. Work that may take time goes through runner_, and its result is put
 * into widgets only after it returns. The constructor's order matters, as styling and the first
 * refresh use the widgets and objects that setup_ui() makes. On closing, the exit cleanup must
 * agree before the timer and the runner are stopped.
 */
#include "desktop/shell/orvel_main_window.h"

#include <QCloseEvent>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QSplitter>
#include <QStatusBar>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "core/app/constants.h"
#include "core/app/platform.h"
#include "core/rdp/rdp_client.h"
#include "core/registry/connection_manager.h"
#include "core/tunnel/wstunnel.h"
#include "desktop/app/app_constants.h"
#include "desktop/common/qt_text.h"
#include "desktop/openvpn/vpn_label_probe.h"
#include "desktop/shell/connection_list_panel.h"
#include "desktop/shell/logo_search.h"
#include "desktop/shell/output_terminal.h"
#include "desktop/shell/status_refresher.h"

namespace orvel::gui {
namespace {

constexpr int LOGO_HEIGHT = 70;
constexpr int SERVICE_BUTTON_HEIGHT = 40;
// Names the one pending refresh in the runner's queue; post_once() uses it to tell that a refresh
// is already due.
constexpr const char* STATUS_REFRESH_KEY = "status-refresh";

const char* install_cli_tooltip() {
    switch (current_platform()) {
        case Platform::MacOS:
            return "Install orvel command-line tool to /usr/local/bin";
        case Platform::Linux:
            return "Install orvel command-line tool to ~/.local/bin";
        case Platform::Windows:
            break;
    }
    return "Copy orvel command-line tool to a directory of your choice";
}

/// Rules the window adds to the theme's sheet, for what it holds beyond the sheet's widgets:
/// labels sit on their group box's colour, the status bar's size grip on the bar's, the list's
/// context menu has an edge and a highlighted entry, scroll bars are slim and themed (the
/// platform's light ones glare beside the dark log view and list), and message boxes get the
/// dialogs' buttons (the default one "info", the others "secondary").
QString window_extras(const ThemeManager& theme) {
    const ColourTable& colours = theme.get_theme();
    // The six colours fill %1 to %6 in the order given to arg() below. A new rule must not contain
    // a percent sign followed by a digit, or it would be taken for a placeholder.
    QString sheet = QString(R"(
QGroupBox QLabel { background-color: transparent; }
QStatusBar QSizeGrip { background-color: transparent; }
QMenu { background-color: %1; color: %2; border: 1px solid %3; padding: 4px; }
QMenu::item { padding: 6px 28px 6px 16px; border-radius: 4px; }
QMenu::item:selected { background-color: %4; color: white; }
QWidget#qt_scrollarea_vcontainer, QWidget#qt_scrollarea_hcontainer { background: transparent; }
QScrollBar { background: transparent; border: none; }
QScrollBar:vertical { width: 10px; margin: 2px; }
QScrollBar:horizontal { height: 10px; margin: 2px; }
QScrollBar::handle { background-color: %5; border-radius: 3px; }
QScrollBar::handle:vertical { min-height: 24px; }
QScrollBar::handle:horizontal { min-width: 24px; }
QScrollBar::handle:hover { background-color: %6; }
QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; border: none; }
QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }
QMessageBox QPushButton { min-width: 70px; }
)")
                        .arg(colours["bg_secondary"], colours["text_primary"], colours["border_primary"],
                             colours["btn_info"], colours["btn_secondary"], colours["btn_secondary_hover"]);
    // Putting "QMessageBox " before each QPushButton narrows the theme's rules to message boxes:
    // "QPushButton:hover" would become "QMessageBox QPushButton:hover". The ":default" rules on
    // the next line are more specific, so the default button takes their look.
    sheet += theme.get_button_style("secondary").replace("QPushButton", "QMessageBox QPushButton");
    sheet += theme.get_button_style("info").replace("QPushButton", "QMessageBox QPushButton:default");
    return sheet;
}

}  // namespace

ORVELMainWindow::ORVELMainWindow(QWidget* parent) : QMainWindow(parent), runner_(this) {
    // Detected once, for the window's life: a client installed later is seen after a restart.
    rdp_manager_cache_ = std::make_shared<const CrossPlatformRDPManager>();
    setup_ui();
    apply_theme();
    setup_status_timer();
    check_initial_status();
    start_version_check();
}

ORVELMainWindow::~ORVELMainWindow() {
    // The runner goes first because its jobs use refresher_ and conn_mgr_. The refresher is then
    // dropped by hand, so that its gatherer, which reads conn_mgr_ through this, is gone before
    // the members are destroyed, whatever their order.
    runner_.shut_down();
    refresher_.reset();
}

// ---- layout

void ORVELMainWindow::setup_ui() {
    setWindowTitle(QString(APP_NAME) + " - " + APP_TITLE);
    // Keeps this a window of its own even when a parent is given.
    setWindowFlags(Qt::Window);
    setMinimumSize(WINDOW_MIN_WIDTH, WINDOW_MIN_HEIGHT);

    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    layout->setSpacing(16);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->addLayout(build_header());
    update_banner_ = build_update_banner();
    layout->addWidget(update_banner_);

    // The registry object creates ~/.orvel (0700), the registry and the settings file.
    conn_mgr_ = std::make_unique<ConnectionManager>();
    // Shared with the gatherer below, which holds its own reference, so the probe lives as long as
    // either of them.
    vpn_probe_ = std::make_shared<VPNLabelProbe>();
    refresher_ = std::make_unique<StatusRefresher>(
        [this, probe = vpn_probe_, with_dns = current_platform() == Platform::Linux](const CancelCheck& cancelled) {
            StatusFacts facts = gather_status_facts(*conn_mgr_, cancelled);
            // A cancelled gathering skips the VPN probe and leaves facts.vpn unset; apply_status()
            // then keeps the VPN labels as they are.
            if (!is_cancelled(cancelled)) facts.vpn = probe->gather(with_dns, cancelled);
            return facts;
        });
    connect(refresher_.get(), &StatusRefresher::gathered, this, &ORVELMainWindow::on_status_gathered);

    main_splitter_ = new QSplitter(Qt::Vertical, central);
    top_pane_ = new QWidget(main_splitter_);
    auto* top_layout = new QVBoxLayout(top_pane_);
    top_layout->setContentsMargins(0, 0, 0, 0);
    top_layout->setSpacing(16);
    // The panel takes the registry by reference, so conn_mgr_ must exist by now.
    connection_panel_ = new ConnectionListPanel(*conn_mgr_, &theme_manager_, &runner_, top_pane_);
    // Connected only after the panel's first fill, whose selection is therefore not announced.
    connect(connection_panel_, &ConnectionListPanel::connection_selected, this,
            &ORVELMainWindow::on_connection_selected);
    connect(connection_panel_, &ConnectionListPanel::add_requested, this, &ORVELMainWindow::on_add_connection);
    connect(connection_panel_, &ConnectionListPanel::disconnect_requested, this,
            &ORVELMainWindow::on_disconnect_connection);
    connect(connection_panel_, &ConnectionListPanel::test_requested, this, &ORVELMainWindow::on_test_connection);
    connect(connection_panel_, &ConnectionListPanel::export_browser_config, this,
            &ORVELMainWindow::on_export_browser_config);
    connect(connection_panel_, &ConnectionListPanel::refresh_requested, this, &ORVELMainWindow::on_refresh_ssh_configs);
    top_layout->addWidget(connection_panel_);
    connected_sections_ = build_service_groups(top_pane_);
    // Starts hidden to match the idle sizes set below; apply_status() reads this state to tell
    // whether the connection state has changed.
    connected_sections_->hide();
    top_layout->addWidget(connected_sections_);
    main_splitter_->addWidget(top_pane_);
    main_splitter_->addWidget(build_output_group(main_splitter_));
    // Keeps the user from dragging either pane down to nothing.
    main_splitter_->setChildrenCollapsible(false);
    main_splitter_->setSizes({IDLE_TOP, IDLE_OUTPUT});
    layout->addWidget(main_splitter_, 1);

    url_input_ = new QLineEdit(this);
    url_input_->hide();

    setCentralWidget(central);
    statusBar()->showMessage("Ready");
}

QLayout* ORVELMainWindow::build_header() {
    auto* header = new QHBoxLayout();
    // The logo is optional: with no file found, or one that Qt cannot load, the header simply
    // starts with the titles.
    if (const auto path = _get_logo_path()) {
        const QPixmap logo(*path);
        if (!logo.isNull()) {
            auto* logo_label = new QLabel(this);
            const qreal ratio = devicePixelRatioF();
            // Scaled in device pixels and then marked with the ratio, so that the logo stays sharp
            // on dense screens: at ratio 2 the pixmap is 140 pixels high and still takes up 70 in
            // the layout.
            QPixmap scaled = logo.scaledToHeight(qRound(LOGO_HEIGHT * ratio), Qt::SmoothTransformation);
            scaled.setDevicePixelRatio(ratio);
            logo_label->setPixmap(scaled);
            logo_label->setAlignment(Qt::AlignCenter);
            header->addWidget(logo_label);
            header->addSpacing(15);
        }
    }

    auto* titles = new QVBoxLayout();
    titles->setSpacing(2);
    title_label_ = new QLabel("<span style='font-size: 22px; font-weight: bold; color: #cc0000;'>ORVEL</span>", this);
    title_label_->setTextFormat(Qt::RichText);
    app_title_label_ = new QLabel(QString("<span style='font-size: 14px;'>%1</span>").arg(APP_TITLE), this);
    app_title_label_->setTextFormat(Qt::RichText);
    subtitle_label_ = new QLabel(QString("Version %1").arg(APP_VERSION), this);
    subtitle_label_->setToolTip("Click Check for Updates in Help to compare against the published client version");
    titles->addStretch();
    titles->addWidget(title_label_);
    titles->addWidget(app_title_label_);
    titles->addWidget(subtitle_label_);
    titles->addStretch();
    header->addLayout(titles);
    header->addStretch();

    // Each call adds its button at the end of the row, so the order of the calls is the order on
    // screen, to the right of the stretch.
    auto make_button = [this, header](const QString& text, int min_width, const QString& tooltip) {
        auto* button = new QPushButton(text, this);
        button->setMinimumWidth(min_width);
        if (!tooltip.isEmpty()) button->setToolTip(tooltip);
        header->addWidget(button, 0, Qt::AlignVCenter);
        return button;
    };
    // The caption names the theme a click leads to, not the one in use.
    theme_button_ = make_button(theme_manager_.is_dark() ? "Light Mode" : "Dark Mode", 110, QString());
    help_button_ = make_button("? Help", 100, QString());
    settings_button_ = make_button("Settings", 100, "Configure SSH user/key and preferred terminal");
    install_cli_button_ = make_button("Install CLI", 100, install_cli_tooltip());
    exit_button_ = make_button("Exit", 80, QString());
    connect(theme_button_, &QPushButton::clicked, this, &ORVELMainWindow::toggle_theme);
    connect(help_button_, &QPushButton::clicked, this, &ORVELMainWindow::show_help);
    connect(settings_button_, &QPushButton::clicked, this, &ORVELMainWindow::open_settings_dialog);
    connect(install_cli_button_, &QPushButton::clicked, this, &ORVELMainWindow::install_cli);
    // Goes through close(), so that the button meets the same closeEvent() and exit cleanup as the
    // window frame's own close control.
    connect(exit_button_, &QPushButton::clicked, this, &QWidget::close);
    return header;
}

QFrame* ORVELMainWindow::build_update_banner() {
    auto* banner = new QFrame(this);
    // The selectors in apply_theme() find the banner by this name; change both together or its
    // colours are lost.
    banner->setObjectName("updateBanner");
    auto* row = new QHBoxLayout(banner);
    row->setContentsMargins(12, 10, 12, 10);
    update_banner_label_ = new QLabel(banner);
    update_banner_label_->setWordWrap(true);
    update_banner_label_->setTextFormat(Qt::RichText);
    row->addWidget(update_banner_label_, 1);
    update_banner_button_ = new QPushButton("How to Update", banner);
    update_banner_button_->setToolTip("Open update instructions (depends on how ORVEL was installed)");
    connect(update_banner_button_, &QPushButton::clicked, this, &ORVELMainWindow::show_update_instructions);
    row->addWidget(update_banner_button_);
    update_banner_dismiss_ = new QPushButton("Dismiss", banner);
    // Only hides the banner; the choice is not stored here.
    connect(update_banner_dismiss_, &QPushButton::clicked, banner, &QWidget::hide);
    row->addWidget(update_banner_dismiss_);
    banner->hide();
    return banner;
}

QWidget* ORVELMainWindow::build_service_groups(QWidget* parent) {
    auto* sections = new QWidget(parent);
    auto* layout = new QVBoxLayout(sections);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(16);

    auto make_group = [sections, layout](const QString& title) {
        auto* group = new QGroupBox(title, sections);
        auto* row = new QHBoxLayout(group);
        row->setSpacing(12);
        layout->addWidget(group);
        return std::pair(group, row);
    };
    // Each button starts with a placeholder click that logs its feature as not available. The
    // connection's receiver is the window, which is what lets the code below remove it with
    // disconnect(this) before connecting the real slot.
    auto make_button = [this](QGroupBox* group, QHBoxLayout* row, const QString& text, const QString& feature,
                              const QString& tooltip) {
        auto* button = new QPushButton(text, group);
        button->setMinimumHeight(SERVICE_BUTTON_HEIGHT);
        if (!tooltip.isEmpty()) button->setToolTip(tooltip);
        connect(button, &QPushButton::clicked, this, [this, feature] { not_available(feature); });
        row->addWidget(button);
        return button;
    };

    auto [remote, remote_row] = make_group("Remote Access");
    ssh_button_ = make_button(remote, remote_row, "🖥️ SSH Connection", "SSH Connection", QString());
    rdp_button_ = make_button(remote, remote_row, "🖼️ RDP Connection", "RDP Connection", QString());
    // These buttons' own slots replace the placeholder connection make_button gave them.
    rdp_button_->disconnect(this);
    connect(rdp_button_, &QPushButton::clicked, this, &ORVELMainWindow::open_rdp_dialog);
    sshuttle_button_ = make_button(remote, remote_row, "🌐 SSHuttle VPN", "SSHuttle VPN", QString());
    rdp_disconnect_button_ = make_button(remote, remote_row, "🛑 Kill RDP Tunnels", "Kill RDP Tunnels", QString());
    // Both pairs must have the same type for this list to compile, so a slot added here needs the
    // same signature as these two.
    for (const auto& [button, slot] : {std::pair{ssh_button_, &ORVELMainWindow::open_ssh_dialog},
                                       std::pair{sshuttle_button_, &ORVELMainWindow::open_sshuttle_dialog}}) {
        button->disconnect(this);  // the placeholder
        connect(button, &QPushButton::clicked, this, slot);
    }
    rdp_disconnect_button_->disconnect(this);
    connect(rdp_disconnect_button_, &QPushButton::clicked, this, &ORVELMainWindow::disconnect_rdp);

    auto [browser, browser_row] = make_group("Browser Configuration");
    firefox_proxy_button_ = make_button(browser, browser_row, "🦊 Firefox Proxy", "Firefox Proxy",
                                        "Configure Firefox to use the SOCKS5 proxy");
    firefox_proxy_button_->disconnect(this);
    connect(firefox_proxy_button_, &QPushButton::clicked, this, &ORVELMainWindow::open_firefox_proxy_dialog);
    firefox_status_label_ = new QLabel("Firefox: Unknown", browser);
    firefox_status_label_->setMinimumWidth(150);
    browser_row->addWidget(firefox_status_label_);
    sftp_button_ = make_button(browser, browser_row, "📁 SFTP Transfer", "SFTP Transfer",
                               "Transfer files via SFTP through SOCKS5 proxy");
    // A null slot matches any slot of the window, so this removes the placeholder lambda, which
    // has no name to pass. Unlike disconnect(this), it touches the clicked signal only.
    disconnect(sftp_button_, &QPushButton::clicked, this, nullptr);
    connect(sftp_button_, &QPushButton::clicked, this, &ORVELMainWindow::open_sftp_dialog);
    browser_row->addStretch();

    auto [vpn, vpn_row] = make_group("OpenVPN VPN (Recommended)");
    openvpn_download_button_ =
        make_button(vpn, vpn_row, "🔐 OpenVPN Config", "OpenVPN Config",
                    "Open OpenVPN configuration dialog\n(Download config, manage DNS, test connectivity)");
    openvpn_download_button_->disconnect(this);  // the placeholder above
    connect(openvpn_download_button_, &QPushButton::clicked, this, &ORVELMainWindow::open_openvpn_dialog);
    openvpn_status_label_ = new QLabel("VPN: Checking...", vpn);
    openvpn_status_label_->setMinimumWidth(180);
    openvpn_status_label_->setStyleSheet("padding: 5px;");
    vpn_row->addWidget(openvpn_status_label_);
    // The same platform test sets with_dns in setup_ui(), so the label is made just where the
    // probe is asked for DNS facts.
    if (current_platform() == Platform::Linux) {
        dns_status_label_ = new QLabel("DNS: --", vpn);
        dns_status_label_->setMinimumWidth(100);
        dns_status_label_->setStyleSheet("padding: 5px;");
        dns_status_label_->setToolTip("DNS configuration status for lab access\nUse OpenVPN dialog for DNS controls");
        vpn_row->addWidget(dns_status_label_);
    }
    vpn_row->addStretch();
    return sections;
}

QWidget* ORVELMainWindow::build_output_group(QWidget* parent) {
    auto* group = new QGroupBox("Output", parent);
    auto* layout = new QVBoxLayout(group);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch();
    clear_button_ = new QPushButton("Clear", group);
    save_button_ = new QPushButton("Save Log", group);
    connect(clear_button_, &QPushButton::clicked, this, &ORVELMainWindow::clear_output);
    connect(save_button_, &QPushButton::clicked, this, &ORVELMainWindow::save_output);
    buttons->addWidget(clear_button_);
    buttons->addWidget(save_button_);
    layout->addLayout(buttons);
    output_terminal_ = new OutputTerminal(group, &theme_manager_);
    layout->addWidget(output_terminal_);
    return group;
}

// ---- theme

void ORVELMainWindow::apply_theme() {
    const ColourTable& colours = theme_manager_.get_theme();
    // The extras follow the theme's sheet because, between rules of equal weight, Qt lets the
    // later one win.
    setStyleSheet(theme_manager_.get_main_window_style() + window_extras(theme_manager_));
    app_title_label_->setStyleSheet(QString("color: %1;").arg(colours["text_heading"]));
    subtitle_label_->setStyleSheet("color: #888888;");

    // Gives each button its style by kind. A button added to the window needs an entry here, or it
    // keeps only what the window's sheet says and misses later theme changes.
    const std::pair<QPushButton*, const char*> kinds[] = {
        {theme_button_, "info"},
        {help_button_, "info"},
        {settings_button_, "info"},
        {install_cli_button_, "info"},
        {exit_button_, "danger"},
        {ssh_button_, "action"},
        {rdp_button_, "action"},
        {sshuttle_button_, "action"},
        {sftp_button_, "action"},
        {rdp_disconnect_button_, "secondary"},
        {update_banner_dismiss_, "secondary"},
        {firefox_proxy_button_, "warning"},
        {update_banner_button_, "warning"},
        {openvpn_download_button_, "success"},
        {clear_button_, "small"},
        {save_button_, "small"},
    };
    for (const auto& [button, kind] : kinds) button->setStyleSheet(theme_manager_.get_button_style(kind));

    const bool dark = theme_manager_.is_dark();
    // The banner's colours are fixed pairs for dark and light, not taken from the theme's table.
    update_banner_->setStyleSheet(
        QString("QFrame#updateBanner { background-color: %1; border: 1px solid %2; "
                "border-radius: 6px; }\n"
                "QFrame#updateBanner QLabel { color: %3; background: transparent; }")
            .arg(dark ? "#3d3200" : "#fff3cd", dark ? "#806000" : "#ffca2c", dark ? "#ffe08a" : "#664d03"));
    connection_panel_->apply_theme(&theme_manager_);
    output_terminal_->apply_theme();
    // The Firefox label carries theme colours in its own style sheet, so it has to be set again
    // after a change. This also looks at the profile afresh rather than repainting the stored
    // facts.
    refresh_firefox_proxy_status();
}

void ORVELMainWindow::toggle_theme() {
    // Returns the theme now in force: after "dark" the button offers "Light Mode".
    const QString theme = theme_manager_.toggle_theme();
    theme_button_->setText(theme == "dark" ? "Light Mode" : "Dark Mode");
    apply_theme();
    output_terminal_->log_info("Switched to " + theme + " theme");
}

// ---- status refresh

void ORVELMainWindow::setup_status_timer() {
    status_timer_ = new QTimer(this);
    status_timer_->setInterval(STATUS_INTERVAL_MS);
    connect(status_timer_, &QTimer::timeout, this, &ORVELMainWindow::request_status_refresh);
    status_timer_->start();
}

void ORVELMainWindow::check_initial_status() {
    // The blocking form is used so that the labels and the list hold real facts by the time the
    // constructor ends, without waiting for the first tick.
    refresh_status();
    output_terminal_->log_info("ORVEL GUI initialized");
    output_terminal_->log_info(QString("SOCKS5 proxy will use port: %1").arg(SOCKS5_PORT));
}

void ORVELMainWindow::set_status_gatherer(std::function<StatusFacts(const CancelCheck&)> gather) {
    // Lets a running gathering finish before its function is replaced. The empty check means that
    // nothing can cut this wait short.
    refresher_->wait_idle({});
    refresher_->set_gather(std::move(gather));
}

void ORVELMainWindow::refresh_status() {
    // Taken before the work starts, so that the number tells the age of the facts. If a background
    // gathering holds 4 and this one gets 5, then once 5 is applied the late result 4 is dropped
    // in on_status_gathered().
    const std::uint64_t number = refresher_->next_number();
    // A background gathering still running finishes first (its result, older, is then dropped):
    // two refreshes never run side by side.
    const StatusFacts facts = runner_.run([this](const CancelCheck& cancelled) {
        refresher_->wait_idle(cancelled);
        return refresher_->gather()(cancelled);
    });
    // The same rule holds the other way: if a newer result was applied while this one was being
    // gathered, this one is stale and must not overwrite it.
    if (number <= applied_number_) return;
    applied_number_ = number;
    apply_status(facts);
}

void ORVELMainWindow::request_status_refresh() {
    // Waits behind a running action, as a blocked GUI thread would have made it wait; a refresh
    // already due is not queued twice, and one already gathering covers this tick.
    runner_.post_once(STATUS_REFRESH_KEY, [this] { refresher_->start(); });
}

void ORVELMainWindow::on_status_gathered(std::uint64_t number, std::shared_ptr<const StatusFacts> facts) {
    // Comes before the busy test, so that an outdated result does not ask for another refresh.
    if (number <= applied_number_) return;
    if (runner_.busy()) {
        // Gathered before the running action changed anything: look again after it.
        request_status_refresh();
        return;
    }
    // Reached only when the facts are really shown. A result dropped above leaves the number alone
    // and so cannot make a later one look old.
    applied_number_ = number;
    apply_status(*facts);
}

void ORVELMainWindow::apply_status(const StatusFacts& facts) {
    statusBar()->showMessage(to_qt(status_bar_text(facts)));

    const bool connected = facts.any_tunnel();
    // isHidden() tells whether the sections themselves were hidden. isVisible() would also be
    // false while the window is not yet on screen, as in the constructor's first refresh, and
    // would report a change that did not happen.
    const bool was_connected = !connected_sections_->isHidden();
    connected_sections_->setVisible(connected);
    // The panes are resized only when the state flips, so a splitter position chosen by the user
    // survives the regular refreshes.
    if (connected != was_connected) {
        // The top pane's size hint must count the sections just shown or hidden.
        top_pane_->layout()->invalidate();
        top_pane_->layout()->activate();
        // The top pane gets the height its content asks for, but at least CONNECTED_TOP_MIN. The
        // splitter treats the two numbers as shares of the height it has, so its own size does not
        // change.
        if (connected)
            main_splitter_->setSizes({std::max(top_pane_->sizeHint().height(), CONNECTED_TOP_MIN), CONNECTED_OUTPUT});
        else
            main_splitter_->setSizes({IDLE_TOP, IDLE_OUTPUT});
    }

    // When the registry could not be read the list keeps its last rows, since empty ones would
    // look as if the connections were gone.
    if (!facts.registry_error) connection_panel_->show_rows(facts.rows);
    // Kept as a member, so that the last known Firefox state stays at hand after this call.
    firefox_facts_ = facts.firefox;
    show_firefox_facts(firefox_facts_);
    if (facts.vpn) show_vpn_facts(*facts.vpn);
}

QString ORVELMainWindow::status_text() const { return statusBar()->currentMessage(); }

bool ORVELMainWindow::_is_wstunnel_process(std::optional<pid_t> pid) { return is_wstunnel_pid(pid); }

bool ORVELMainWindow::_has_any_active_connection() {
    // Looks afresh instead of using the last applied facts, which may be as old as the last
    // refresh. The cancel check is ignored, so the look runs to its end once begun.
    return runner_.run([this](const CancelCheck&) { return has_any_active_connection(*conn_mgr_); });
}

// ---- Firefox label

void ORVELMainWindow::refresh_firefox_proxy_status() {
    // The job only collects facts and touches no widget; the label is set after run() has returned
    // them.
    firefox_facts_ = runner_.run([](const CancelCheck&) { return gather_firefox_facts(); });
    show_firefox_facts(firefox_facts_);
}

void ORVELMainWindow::show_firefox_facts(const FirefoxFacts& facts) {
    const ColourTable& colours = theme_manager_.get_theme();
    // There is no default case, so a compiler that checks enum switches can point out a state
    // added later. The error state leaves the switch for the lines at the end, which any value not
    // listed would reach too.
    switch (facts.state) {
        case FirefoxFacts::State::no_profile:
            firefox_status_label_->setText("Firefox: No Profile");
            firefox_status_label_->setStyleSheet("color: gray;");
            return;
        case FirefoxFacts::State::proxy_on:
            firefox_status_label_->setText(QString("Firefox: Proxy ON (%1)").arg(facts.port));
            firefox_status_label_->setStyleSheet(QString("color: %1; font-weight: bold;").arg(colours["text_success"]));
            return;
        case FirefoxFacts::State::direct:
            firefox_status_label_->setText("Firefox: Direct");
            firefox_status_label_->setStyleSheet(QString("color: %1;").arg(colours["text_secondary"]));
            return;
        case FirefoxFacts::State::error:
            break;
    }
    firefox_status_label_->setText("Firefox: Error");
    firefox_status_label_->setStyleSheet("color: red;");
}

// ---- logo

std::optional<QString> ORVELMainWindow::_get_logo_path() {
    const auto exe_dir = shipped_resource_dir();
    // An unknown resource directory and a search without a hit give the same empty result, and
    // build_header() then leaves the logo out.
    if (!exe_dir) return std::nullopt;
    if (const auto found = find_logo(logo_search_dirs(*exe_dir))) return to_qt(found->string());
    return std::nullopt;
}

// ---- log view and the rest of the window

void ORVELMainWindow::not_available(const QString& feature) {
    output_terminal_->log_warning(feature + " is not available in this build yet");
}

void ORVELMainWindow::clear_output() { output_terminal_->clear_output(); }

void ORVELMainWindow::save_output() { output_terminal_->save_output(); }

void ORVELMainWindow::closeEvent(QCloseEvent* event) {
    // Runs while everything still works, because a false result keeps the window open and in use;
    // nothing may be stopped before this point.
    if (!run_exit_cleanup()) {
        event->ignore();
        return;
    }
    closing_ = true;
    // The timer stops before the runner is shut down, so that no further tick posts a refresh to
    // it.
    status_timer_->stop();
    runner_.shut_down();
    stop_version_checks();
    event->accept();
}

}  // namespace orvel::gui
