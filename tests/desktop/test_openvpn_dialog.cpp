// The OpenVPN dialog against the practice lab, as root inside scripts/sandbox: the lab's client
// configuration downloaded through a classroom's proxy from a workstation that takes the lab
// password, a real openvpn connected through that proxy to the lab's real OpenVPN server behind
// the tunnel server, the test, lab DNS configured and restored by the shipped script, the
// window's VPN and DNS labels, and a download that outlives its dialog.
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>
#include <filesystem>
#include <memory>

#include "core/openvpn/dns_status.h"
#include "core/openvpn/openvpn_downloader.h"
#include "core/registry/connection_manager.h"
#include "desktop/common/off_gui_runner.h"
#include "desktop/common/qt_text.h"
#include "desktop/openvpn/openvpn_widget.h"
#include "desktop/shell/orvel_main_window.h"
#include "desktop_test_env.h"
#include "scripted_ask.h"
#include "vpn_lab.h"

using namespace orvel;
using namespace orvel::gui;
using orvel::gui::test::ScriptedAsk;
namespace lab = orvel::gui::test::vpn_lab;
namespace stdfs = std::filesystem;

namespace {

QString last_text(const ScriptedAsk& script) { return script.asked().empty() ? QString() : script.asked().back().text; }

}  // namespace

class OpenVPNDialogTest final : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        lab::start_workstation_sshd();
        // On the workstation: the client configuration and a resolver naming the lab DNS server.
        orvel::fs::write_file_atomically("/tmp/orvel-vpn.ovpn", lab::start_vpn_server(), stdfs::perms(0644));
        orvel::fs::write_file_atomically("/etc/resolv.conf", "nameserver 172.25.250.220\nnameserver 10.0.0.53\n",
                                         stdfs::perms(0644));
        lab_ = std::make_unique<orvel::test::PracticeLab>(std::vector<std::string>{
            std::string(lab::VPN_SERVER_NAME) + ":1194=127.0.0.1:1194",
            std::string(lab::FILES_HOST) + ":22=127.0.0.1:" + std::to_string(lab::FILES_SSH_PORT)});
        port_ = 1081;  // not 1080: the configuration's socks-proxy line must follow the classroom
        const pid_t pid = lab_->start_client(port_);
        ConnectionManager().add_connection("qx150", lab_->url(), port_, std::string("VPN Lab"), pid);
    }

    void cleanupTestCase() { lab_.reset(); }

    void download_connect_test_dns_and_disconnect() {
        OffGuiRunner runner;
        ScriptedAsk script;
        ScopedAsk scoped(script);
        OpenVPNWidget widget(nullptr, nullptr, runner);
        QCOMPARE(widget.socks_port(), port_);
        QVERIFY(widget.openvpn_manager().has_value());
        widget.hostname_input()->setText(lab::FILES_HOST);

        // Download through the classroom's proxy; Connect waits for it.
        script.expect_information("Download Complete");
        QSignalSpy delivered(&widget, &OpenVPNWidget::download_delivered);
        widget.download_config();
        QVERIFY(!widget.download_btn()->isEnabled());
        QVERIFY(!widget.connect_btn()->isEnabled());
        QVERIFY(delivered.wait(60000));
        const QString saved = to_qt(get_default_config_dir() + "/" + OPENVPN_CONFIG_FILE);
        QVERIFY2(last_text(script).startsWith("OpenVPN configuration downloaded successfully!\n\nFile: " + saved +
                                              "\n🔍 Auto-detected DNS: 172.25.250.220\n"),
                 qPrintable(last_text(script)));
        QCOMPARE(widget.progress_label()->text(), "Downloaded: " + saved);
        QVERIFY(widget.download_btn()->isEnabled() && widget.connect_btn()->isEnabled());
        QCOMPARE(QString::fromStdString(lab_dns::get_configured_dns()), QString("172.25.250.220"));
        // The workstation and this computer share one /etc here: from now on it is this computer's.
        orvel::fs::write_file_atomically("/etc/resolv.conf", "nameserver 10.0.0.53\n", stdfs::perms(0644));

        // Connect: the real openvpn through the classroom's proxy to the lab's server.
        script.expect_information("VPN Connected");
        widget.connect_vpn();
        QCOMPARE(last_text(script),
                 QString("OpenVPN connected successfully!\n\nVPN connected successfully! IP: 10.8.0.2"));
        QVERIFY(orvel::test::slurp(to_std(saved)).find("socks-proxy 127.0.0.1 " + std::to_string(port_) + "\n") !=
                std::string::npos);
        QCOMPARE(widget.status_label()->text(), QString("CONNECTED"));
        QCOMPARE(widget.ip_label()->text(), QString("10.8.0.2"));
        QCOMPARE(widget.socks5_label()->text(), QString("Available"));
        QCOMPARE(widget.connect_btn()->text(), QString("Connect VPN"));

        ORVELMainWindow window;
        QCOMPARE(window.openvpn_status_label().text(), QString("VPN: Connected (10.8.0.2)"));
        QCOMPARE(window.dns_status_label()->text(), QString("DNS: ⚠"));

        script.expect_information("Connectivity Test");
        widget.test_connectivity();
        QVERIFY2(last_text(script).contains("✓ TUN Device: TUN device active with IP 10.8.0.2\n"
                                            "✓ VPN Gateway: VPN connectivity OK - can reach gateway 10.8.0.1\n"),
                 qPrintable(last_text(script)));
        QVERIFY(last_text(script).endsWith("\nAll tests PASSED!"));

        // Lab DNS through the shipped script; restore puts the resolver file back byte for byte.
        const std::string resolv = orvel::test::slurp("/etc/resolv.conf");
        script.expect_question("Configure DNS", QMessageBox::Yes).expect_information("DNS Configured");
        widget.configure_dns();
        QVERIFY2(orvel::test::slurp("/etc/resolv.conf").find("ORVEL") != std::string::npos,
                 orvel::test::slurp("/etc/resolv.conf").c_str());
        widget.update_dns_status();
        QCOMPARE(widget.dns_status_label()->text(), QString("✓ Configured (172.25.250.220)"));
        QVERIFY(!widget.dns_configure_btn()->isEnabled() && widget.dns_restore_btn()->isEnabled());
        window.refresh_status();
        QCOMPARE(window.dns_status_label()->text(), QString("DNS: ✓"));

        script.expect_question("Restore DNS", QMessageBox::Yes).expect_information("DNS Restored");
        widget.restore_dns();
        QCOMPARE(orvel::test::slurp("/etc/resolv.conf"), resolv);

        script.expect_information("VPN Disconnected");
        widget.disconnect_vpn();
        QCOMPARE(last_text(script), QString("VPN disconnected successfully"));
        QVERIFY(!lab::link_exists("tun0"));
        QCOMPARE(widget.status_label()->text(), QString("Disconnected"));
        window.refresh_status();
        QCOMPARE(window.openvpn_status_label().text(), QString("VPN: Disconnected"));
        QCOMPARE(window.dns_status_label()->text(), QString("DNS: --"));

        // Configure DNS without the VPN asks for no password.
        script.expect_warning("VPN Not Connected");
        widget.configure_dns();
        QCOMPARE(orvel::test::slurp("/etc/resolv.conf"), resolv);
    }

    void a_download_outlives_its_dialog() {
        ScriptedAsk script;
        ScopedAsk scoped(script);
        ORVELMainWindow window;
        window.show();
        QPointer<OpenVPNWidget> widget;
        QTimer::singleShot(0, &window, [&widget] {
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            QVERIFY(dialog);
            widget = dialog->findChild<OpenVPNWidget*>();
            QVERIFY(widget);
            QVERIFY(widget->status_timer_active());
            widget->hostname_input()->setText(lab::FILES_HOST);
            widget->download_config();
            QVERIFY(widget->download_running());
            dialog->accept();
        });
        script.expect_information("Download Complete");
        window.open_openvpn_dialog();
        QVERIFY(widget);
        QVERIFY(!widget->status_timer_active());
        // The result still comes, its box shows over the window, and the dialog then goes.
        QTRY_VERIFY_WITH_TIMEOUT(script.finished(), 60000);
        QTRY_VERIFY(widget.isNull());
        QVERIFY(stdfs::exists(get_default_config_dir() + "/" + OPENVPN_CONFIG_FILE));
    }

    void a_widget_gone_mid_download_cancels_and_waits() {
        OffGuiRunner runner;
        ScriptedAsk script;  // no box: the result has nobody to show it to
        ScopedAsk scoped(script);
        for (int i = 0; i < 3; ++i) {
            auto widget = std::make_unique<OpenVPNWidget>(nullptr, nullptr, runner);
            widget->hostname_input()->setText(lab::FILES_HOST);
            widget->download_config();
            QVERIFY(widget->download_running());
            widget.reset();  // joins the worker
            QCoreApplication::processEvents();
        }
    }

private:
    std::unique_ptr<orvel::test::PracticeLab> lab_;
    int port_ = 0;
};

ORVEL_DESKTOP_TEST_MAIN(OpenVPNDialogTest)
#include "test_openvpn_dialog.moc"
