/*
 * Shows a form for a Firefox profile's proxy settings and passes its values to the firefox_proxy
 * functions. The constructor builds the widgets, fills the profile list and then reads the status,
 * in that order because the status read takes its path from the list. Each action collects its
 * input on the GUI thread, does the file work through call(), reports the outcome in a message box
 * and reloads the status after a success. A failed status read is shown in the status label, a
 * failed action in a message box.
 */
#include "desktop/firefox/firefox_proxy_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>
#include <exception>

#include "core/app/constants.h"
#include "core/app/lab_settings.h"
#include "core/firefox/firefox_proxy.h"
#include "desktop/common/ask.h"
#include "desktop/common/off_gui_runner.h"
#include "desktop/common/qt_text.h"
#include "desktop/shell/dialog_buttons.h"
#include "desktop/shell/dialog_style.h"
#include "desktop/shell/theme_manager.h"

namespace orvel::gui {
namespace {

namespace ff = firefox_proxy;

constexpr const char* COLOUR_ENABLED = "#3fb950";
constexpr const char* COLOUR_DIRECT = "#d29922";
constexpr const char* COLOUR_ERROR = "#f85149";
const QString RESTART_LINE = "⚠️ RESTART FIREFOX for changes to take effect!";

QString status_style(const char* colour) { return QString("color: %1; font-size: 13px;").arg(colour); }

}  // namespace

// The lambda can hold `work` by reference because run() returns only after the worker is done with
// it. While run() waits, timers and queued signals are still delivered, so other slots may run in
// the middle of a calling method. Without a runner the GUI thread blocks until the work is
// finished. The definition stands above its callers because the return type is deduced from this
// body.
template <class Work>
auto FirefoxProxyDialog::call(Work work) {
    if (runner_) return runner_->run([&work](const CancelCheck&) { return work(); });
    return work();
}

// A `socks_port` of zero or below falls back to SOCKS5_PORT. `runner` is kept as a plain pointer
// and not owned, so it has to outlive the dialog's last call().
FirefoxProxyDialog::FirefoxProxyDialog(QWidget* parent, ThemeManager* theme_manager, int socks_port,
                                       OffGuiRunner* runner)
    : QDialog(parent), initial_port_(socks_port > 0 ? socks_port : SOCKS5_PORT), runner_(runner) {
    setup_ui(theme_manager);
    load_status();
}

// The member pointers set here own nothing: the widgets have Qt parents, which delete them
// together with the dialog.
void FirefoxProxyDialog::setup_ui(ThemeManager* theme_manager) {
    setWindowTitle("Firefox Proxy Configuration");
    setMinimumWidth(550);
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(16);

    auto* status = new QGroupBox("Current Status", this);
    auto* status_layout = new QVBoxLayout(status);
    // This text stands until load_status(), the constructor's last step, writes the first result.
    status_label_ = new QLabel("Loading...", status);
    status_label_->setStyleSheet("font-size: 13px;");
    status_label_->setWordWrap(true);
    profile_label_ = new QLabel(status);
    profile_label_->setStyleSheet("color: #888888; font-size: 11px;");
    profile_label_->setWordWrap(true);
    refresh_button_ = new QPushButton("↻ Refresh Status", status);
    refresh_button_->setFixedWidth(120);
    // The slot reads the profile that is selected at the moment of the click.
    connect(refresh_button_, &QPushButton::clicked, this, &FirefoxProxyDialog::load_status);
    status_layout->addWidget(status_label_);
    status_layout->addWidget(profile_label_);
    status_layout->addWidget(refresh_button_);
    layout->addWidget(status);

    auto* config = new QGroupBox("Proxy Configuration", this);
    auto* grid = new QGridLayout(config);
    host_input_ = new QLineEdit(ff::DEFAULT_SOCKS_HOST, config);
    host_input_->setPlaceholderText(ff::DEFAULT_SOCKS_HOST);
    port_input_ = new QSpinBox(config);
    // The range has to be set before the value: a new QSpinBox stops at 99, so a port of 1080 set
    // first would be cut to 99. The lower bound of 1 keeps port 0 from being entered.
    port_input_->setRange(1, 65535);
    port_input_->setValue(initial_port_);
    // The input sheet leaves the step buttons unstyled and Qt draws them squashed; the port is typed.
    port_input_->setButtonSymbols(QAbstractSpinBox::NoButtons);
    proxy_dns_check_ = new QCheckBox("Proxy DNS through SOCKS5 (required for lab hostnames)", config);
    proxy_dns_check_->setChecked(true);
    proxy_dns_check_->setToolTip(QString("MUST be enabled for .%1 hostnames to resolve.\n"
                                         "This sends DNS queries through the SOCKS5 tunnel so\n"
                                         "lab-internal hostnames resolve inside the lab network.")
                                     .arg(VPN_DOMAIN));
    grid->addWidget(new QLabel("SOCKS5 Host:", config), 0, 0);
    grid->addWidget(host_input_, 0, 1);
    grid->addWidget(new QLabel("SOCKS5 Port:", config), 1, 0);
    grid->addWidget(port_input_, 1, 1);
    grid->addWidget(proxy_dns_check_, 2, 0, 1, 2);
    grid->setColumnStretch(1, 1);
    layout->addWidget(config);

    auto* profiles = new QGroupBox("Firefox Profile", this);
    auto* profiles_layout = new QVBoxLayout(profiles);
    profile_combo_ = new QComboBox(profiles);
    profiles_layout->addWidget(profile_combo_);
    layout->addWidget(profiles);
    // Needs profile_combo_, created just above, and runner_, which the constructor's initialiser
    // list has already set, because the profile lookup goes through call().
    load_profiles();

    auto* actions = new QGroupBox("Actions", this);
    auto* actions_row = new QHBoxLayout(actions);
    enable_btn_ = new QPushButton("🔗 Enable Proxy", actions);
    disable_btn_ = new QPushButton("🔌 Disable Proxy", actions);
    restore_btn_ = new QPushButton("Restore Original", actions);
    restore_btn_->setToolTip("Restore Firefox settings from backup (before ORVEL changes)");
    connect(enable_btn_, &QPushButton::clicked, this, &FirefoxProxyDialog::enable_proxy);
    connect(disable_btn_, &QPushButton::clicked, this, &FirefoxProxyDialog::disable_proxy);
    connect(restore_btn_, &QPushButton::clicked, this, &FirefoxProxyDialog::restore_backup);
    actions_row->addWidget(enable_btn_);
    actions_row->addWidget(disable_btn_);
    actions_row->addWidget(restore_btn_);
    layout->addWidget(actions);

    auto* warning = new QLabel(
        "⚠️ <b>IMPORTANT:</b> Firefox must be restarted after making changes!<br>"
        "Close all Firefox windows and reopen for settings to take effect.",
        this);
    warning->setTextFormat(Qt::RichText);
    warning->setWordWrap(true);
    warning->setMargin(8);
    warning->setStyleSheet("color: #d29922; font-size: 11px;");
    layout->addWidget(warning);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    // Close has the reject role, so its click arrives as rejected() and not as accepted().
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);

    // Without a theme manager the widgets keep the styles given above. The inputs and buttons get
    // sheets of their own, which take precedence over the dialog-wide one.
    if (theme_manager) {
        setStyleSheet(dialog_style(*theme_manager));
        const QString input = dialog_input_style(*theme_manager);
        host_input_->setStyleSheet(input);
        port_input_->setStyleSheet(input);
        profile_combo_->setStyleSheet(input);
        enable_btn_->setStyleSheet(theme_manager->get_button_style("success"));
        disable_btn_->setStyleSheet(theme_manager->get_button_style("danger"));
        restore_btn_->setStyleSheet(theme_manager->get_button_style("secondary"));
        refresh_button_->setStyleSheet(theme_manager->get_button_style("small"));
        style_dialog_buttons(*buttons, *theme_manager);
    }
}

// Fills the list so that an entry's data, not its text, identifies the profile: the first entry
// carries no data, the others carry their directory. The first entry is added before the lookup,
// so when the lookup throws, the list still has something selected and the dialog stays usable.
void FirefoxProxyDialog::load_profiles() {
    profile_combo_->clear();
    profile_combo_->addItem("(Default Profile)");
    std::vector<ff::FirefoxProfile> profiles;
    try {
        profiles = call([] { return ff::get_firefox_profiles(); });
    } catch (const std::exception&) {
        return;
    }
    for (const auto& p : profiles) {
        // A default profile named "work" is listed as "work (default)"; the suffix is for display
        // only and never reaches the path.
        profile_combo_->addItem(to_qt(p.name) + (p.is_default ? " (default)" : ""), to_qt(p.path));
    }
}

// Tells "(Default Profile)" from the others by its missing item data, so neither the wording nor
// the position of that entry matters. An empty list has no current data either and gives the same
// result.
std::optional<std::string> FirefoxProxyDialog::get_selected_profile_path() const {
    const QVariant data = profile_combo_->currentData();
    if (!data.isValid()) return std::nullopt;
    return to_std(data.toString());
}

// Clears the profile line as well, so that details from an earlier successful read do not stand
// beside the error.
void FirefoxProxyDialog::show_status_error(const QString& error) {
    status_label_->setText("❌ Error: " + error);
    status_label_->setStyleSheet(status_style(COLOUR_ERROR));
    profile_label_->clear();
}

// Both labels are rewritten on every path, colour included, so nothing from the previous read
// survives a refresh.
void FirefoxProxyDialog::load_status() {
    ff::FirefoxProxyStatus status;
    try {
        // The capture reads the combo box here on the GUI thread, before the worker starts; the
        // worker gets a copy of the path and touches no widget.
        status = call([path = get_selected_profile_path()] { return ff::get_status(path); });
    } catch (const std::exception& e) {
        show_status_error(to_qt(e.what()));
        return;
    }
    // Host and port are dereferenced below, so both must be present as well as `enabled`; if
    // either is missing, the next branch takes over. An absent DNS setting is shown as "No" in
    // both branches.
    if (status.enabled && status.socks_host && status.socks_port) {
        status_label_->setText(QString("✅ ENABLED - Proxy: %1:%2\n   DNS Proxied: %3")
                                   .arg(to_qt(*status.socks_host))
                                   .arg(*status.socks_port)
                                   .arg(status.proxy_dns.value_or(false) ? "Yes" : "No"));
        status_label_->setStyleSheet(status_style(COLOUR_ENABLED));
    } else if (status.enabled) {
        // Manual proxying whose user.js names no SOCKS host or port: not the classroom's proxy.
        status_label_->setText(QString("✅ ENABLED - Proxy: manual (no SOCKS settings)\n   DNS Proxied: %1")
                                   .arg(status.proxy_dns.value_or(false) ? "Yes" : "No"));
        status_label_->setStyleSheet(status_style(COLOUR_DIRECT));
    } else {
        status_label_->setText("⭕ DISABLED - Direct connection");
        status_label_->setStyleSheet(status_style(COLOUR_DIRECT));
    }
    // The parts add up to a line such as "Profile: work (managed by ORVEL) | Backup available";
    // each suffix appears independently of the other.
    QString profile = "Profile: " + (status.profile_name ? to_qt(*status.profile_name) : QString("Unknown"));
    if (status.managed_by_orvel) profile += " (managed by ORVEL)";
    if (status.has_backup) profile += " | Backup available";
    profile_label_->setText(profile);
}

// Failure arrives in two ways: an outcome that is not ok gives a warning with its detail, an
// exception gives the error box. Neither reloads the status. load_status() catches the exceptions
// of its own read, so a reload that fails after a success shows in the status label and not in the
// error box below.
void FirefoxProxyDialog::enable_proxy() {
    try {
        QString host = host_input_->text().trimmed();
        // A blank field, or one holding only spaces, means the default host, the same one the
        // placeholder shows.
        if (host.isEmpty()) host = ff::DEFAULT_SOCKS_HOST;
        const int port = port_input_->value();
        const bool dns = proxy_dns_check_->isChecked();
        // The values are copied out of the widgets before the call, so the worker needs no widget
        // and the success message reports the values that were passed, even if a slot changed the
        // form meanwhile.
        const Outcome outcome = call([path = get_selected_profile_path(), h = to_std(host), port, dns] {
            return ff::enable_proxy(path, h, port, dns);
        });
        if (!outcome.ok) {
            ask().warning(this, "Failed", "❌ " + to_qt(outcome.detail));
            return;
        }
        ask().information(this, "Success",
                          QString("✅ %1\n\nProxy configured:\n  Host: %2\n  Port: %3\n  Proxy DNS: %4\n\n%5")
                              .arg(to_qt(outcome.detail), host)
                              .arg(port)
                              .arg(dns ? "Yes" : "No", RESTART_LINE));
        load_status();
    } catch (const std::exception& e) {
        ask().critical(this, "Error", "❌ Error: " + to_qt(e.what()));
    }
}

// Reports in the same way as enable_proxy() but takes only the selected profile from the form;
// host, port and the DNS choice stay as entered for a later enable.
void FirefoxProxyDialog::disable_proxy() {
    try {
        const Outcome outcome = call([path = get_selected_profile_path()] { return ff::disable_proxy(path, false); });
        if (!outcome.ok) {
            ask().warning(this, "Failed", "❌ " + to_qt(outcome.detail));
            return;
        }
        ask().information(
            this, "Success",
            QString("✅ %1\n\nFirefox will use direct connection.\n\n%2").arg(to_qt(outcome.detail), RESTART_LINE));
        load_status();
    } catch (const std::exception& e) {
        ask().critical(this, "Error", "❌ Error: " + to_qt(e.what()));
    }
}

// Asks first, then settles on a concrete directory, then restores. Any answer other than Yes
// leaves before a file is touched, and No is the preselected button.
void FirefoxProxyDialog::restore_backup() {
    const auto answer = ask().question(this, "Restore Backup",
                                       "This will restore your Firefox user.js from the backup\n"
                                       "created before ORVEL made changes.\n\nContinue?",
                                       QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes) return;
    try {
        // The restore call is given a directory, not an optional, so "(Default Profile)" has to be
        // resolved here; the enable and disable actions pass the optional on as it is.
        std::optional<std::string> path = get_selected_profile_path();
        if (!path) {
            if (const auto profile = call([] { return ff::get_default_profile(); })) path = profile->path;
        }
        // Still empty only when no profile was chosen and the lookup found no default either.
        if (!path) {
            ask().warning(this, "Failed", "No Firefox profile found");
            return;
        }
        // The result is a plain bool that does not tell a missing backup from a failed restore,
        // hence the wording of the warning that names both.
        if (call([p = *path] { return ff::restore_user_js_backup(p); })) {
            ask().information(this, "Success", "✅ Settings restored from backup!\n\n" + RESTART_LINE);
            load_status();
        } else {
            ask().warning(this, "Failed", "❌ No backup found or restore failed");
        }
    } catch (const std::exception& e) {
        ask().critical(this, "Error", "❌ Error: " + to_qt(e.what()));
    }
}

}  // namespace orvel::gui
