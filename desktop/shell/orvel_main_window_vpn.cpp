// The window's OpenVPN part: the dialog behind the "OpenVPN Config" button and the VPN and lab
// DNS labels, whose probes run with the status refresh's gathering off the GUI thread.
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <algorithm>

#include "desktop/common/qt_text.h"
#include "desktop/openvpn/openvpn_widget.h"
#include "desktop/openvpn/vpn_label_probe.h"
#include "desktop/shell/orvel_main_window.h"
#include "desktop/shell/output_terminal.h"

namespace orvel::gui {
namespace {

// Setting a style sheet replaces the label's earlier one, so the padding is added on each call.
// `style` has to end with a semicolon or the padding would run into its last declaration: "color:
// gray;" becomes "color: gray; padding: 5px;".
void show_label(QLabel* label, const QString& text, const QString& style) {
    label->setText(text);
    label->setStyleSheet(style + " padding: 5px;");
}

// `not_shown` leaves the label as it was, old text included, while `no_vpn` overwrites it with
// "--". The error state breaks out of the switch to the "DNS: ?" line below it.
void show_dns_label(QLabel* label, VPNLabelFacts::DNS state) {
    switch (state) {
        case VPNLabelFacts::DNS::not_shown:
            return;
        case VPNLabelFacts::DNS::no_vpn:
            return show_label(label, "DNS: --", "color: gray;");
        case VPNLabelFacts::DNS::configured:
            return show_label(label, "DNS: ✓", "color: green; font-weight: bold;");
        case VPNLabelFacts::DNS::not_configured:
            return show_label(label, "DNS: ⚠", "color: orange;");
        case VPNLabelFacts::DNS::error:
            break;
    }
    show_label(label, "DNS: ?", "color: gray;");
}

}  // namespace

// Blocks in exec() until the dialog closes, while its nested event loop keeps the window's events
// running. The clean-up after exec() therefore runs once for each opening.
void ORVELMainWindow::open_openvpn_dialog() {
    output_terminal_->log_info("Opening OpenVPN VPN manager...");
    // On the heap: a download still running when the dialog closes goes on, and its result is
    // handled (and the dialog released) only when it comes.
    auto* dialog = new QDialog(this);
    dialog->setWindowTitle("OpenVPN VPN Management");
    dialog->setMinimumSize(600, 500);
    // The added rule lets labels inside a group box show the box's own colour; without it the
    // window sheet's QWidget rule would paint its background behind them.
    dialog->setStyleSheet(theme_manager_.get_main_window_style() +
                          "\nQGroupBox QLabel { background-color: transparent; }");
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(10, 8, 10, 10);
    layout->setSpacing(6);
    // The content is taller than a small screen: it scrolls rather than being squeezed.
    auto* scroll = new QScrollArea(dialog);
    scroll->setObjectName("openvpnScroll");
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The object name keeps this rule to the one scroll area. Its child selectors reach the
    // viewport and the content widget, which would otherwise paint their own background.
    scroll->setStyleSheet(
        "QScrollArea#openvpnScroll, QScrollArea#openvpnScroll > QWidget > QWidget "
        "{ background: transparent; }");
    // The scroll area takes ownership in setWidget(), so the widget is destroyed together with the
    // dialog and needs no release of its own.
    auto* widget = new OpenVPNWidget(scroll, &theme_manager_, runner_);
    scroll->setWidget(widget);
    layout->addWidget(scroll);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, dialog);
    QPushButton* close = buttons->button(QDialogButtonBox::Close);
    close->setMinimumHeight(40);
    close->setStyleSheet(theme_manager_.get_button_style("action"));
    // A Close button has the reject role, so its click arrives as `rejected`. The result of exec()
    // is not read, so closing by accept() makes no difference further down.
    connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::accept);
    layout->addWidget(buttons);
    // Room too for the progress lines a download shows (a long path takes two).
    const QSize wanted = widget->sizeHint() + QSize(scroll->verticalScrollBar()->sizeHint().width() + 30,
                                                    90 + 3 * fontMetrics().lineSpacing());
    const QRect room = screen() ? screen()->availableGeometry() : QRect(0, 0, 1000, 800);
    // The screen limit is applied last and so wins over the wanted size: with 800 pixels
    // available, a wanted height of 900 becomes min(900, 760) = 760. The dialog's minimum of 600 x
    // 500 still holds.
    dialog->resize(std::min(std::max(wanted.width(), 600), room.width()),
                   std::min(std::max(wanted.height(), 500), room.height() - 40));

    dialog->exec();

    // The widget can outlive exec() while a download goes on, so its timer has to be stopped here
    // rather than left to the destructor.
    widget->stop_status_timer();
    if (widget->download_running())
        connect(widget, &OpenVPNWidget::download_delivered, dialog, &QObject::deleteLater);
    else
        dialog->deleteLater();
    refresh_openvpn_status();
    output_terminal_->log_info("OpenVPN dialog closed");
}

// Whether the DNS label exists is read here, before the job starts, and handed over by value with
// a copy of the probe pointer. The job thus touches neither the window nor its labels; the facts
// it returns are shown after run() is back.
void ORVELMainWindow::refresh_openvpn_status() {
    const bool with_dns = dns_status_label_ != nullptr;
    show_vpn_facts(runner_.run(
        [probe = vpn_probe_, with_dns](const CancelCheck& cancelled) { return probe->gather(with_dns, cancelled); }));
}

void ORVELMainWindow::update_dns_status_label() {
    if (!dns_status_label_) return;
    show_dns_label(dns_status_label_, runner_.run([probe = vpn_probe_](const CancelCheck& cancelled) {
        return probe->gather_dns(cancelled);
    }));
}

// The `use_openvpn_gui` case returns and so skips the DNS label, which keeps its text; the other
// cases break and go on to it. A connection without a known address reads "VPN: Connected (?)".
void ORVELMainWindow::show_vpn_facts(const VPNLabelFacts& facts) {
    switch (facts.vpn) {
        case VPNLabelFacts::VPN::use_openvpn_gui:
            show_label(openvpn_status_label_, "VPN: Use OpenVPN GUI", "color: #888;");
            return;
        case VPNLabelFacts::VPN::not_installed:
            show_label(openvpn_status_label_, "VPN: Not Installed", "color: gray;");
            break;
        case VPNLabelFacts::VPN::connected:
            show_label(openvpn_status_label_, "VPN: Connected (" + to_qt(facts.local_ip.value_or("?")) + ")",
                       "color: green; font-weight: bold;");
            break;
        case VPNLabelFacts::VPN::disconnected:
            show_label(openvpn_status_label_, "VPN: Disconnected", "color: orange;");
            break;
        case VPNLabelFacts::VPN::error:
            show_label(openvpn_status_label_, "VPN: Error", "color: red;");
            break;
    }
    if (dns_status_label_) show_dns_label(dns_status_label_, facts.dns);
}

}  // namespace orvel::gui
