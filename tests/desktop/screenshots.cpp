// Screenshot driver for scripts/screenshots: opens every window and dialog of the desktop
// program in both themes with fixed data, under a real X server (Xvfb), and writes PNGs.
//
//   orvel_gui_screenshots OUTPUT_DIR          (HOME and TMPDIR: throwaway directories)
//   orvel_gui_screenshots --sftp OUTPUT_DIR   (the SFTP browser; as root inside scripts/sandbox)
#include <sys/mount.h>

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QTimer>
#include <QTreeWidget>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/app/reporter.h"
#include "core/firefox/firefox_proxy.h"
#include "core/fs/atomic_file.h"
#include "core/rdp/rdp_client.h"
#include "core/registry/connection_manager.h"
#include "desktop/common/ask.h"
#include "desktop/common/message_box_ask.h"
#include "desktop/common/qt_text.h"
#include "desktop/firefox/firefox_proxy_dialog.h"
#include "desktop/help/help_dialog.h"
#include "desktop/install/cli_installer.h"
#include "desktop/openvpn/openvpn_widget.h"
#include "desktop/rdp/rdp_dialog.h"
#include "desktop/settings/settings_dialog.h"
#include "desktop/sftp/sftp_dialog.h"
#include "desktop/sftp/sftp_file_pane.h"
#include "desktop/shell/add_connection_dialog.h"
#include "desktop/shell/connect_failure_text.h"
#include "desktop/shell/connection_list_panel.h"
#include "desktop/shell/log_view_reporter.h"
#include "desktop/shell/orvel_main_window.h"
#include "desktop/shell/output_terminal.h"
#include "desktop/ssh/ssh_dialog.h"
#include "desktop/sshuttle/sshuttle_dialog.h"
#include "desktop/update/update_guide_dialog.h"
#include "scripted_ask.h"
#include "sftp_lab.h"
#include "stand_in.h"

namespace {

using namespace orvel::gui;
namespace stdfs = std::filesystem;

QString out_dir;

void settle(int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 20);
}

void save(const QPixmap& pixmap, const QString& name) {
    const QString path = out_dir + "/" + name + ".png";
    if (!pixmap.save(path)) std::fprintf(stderr, "could not write %s\n", qPrintable(path));
    std::printf("%s\n", qPrintable(path));
}

/// Shows `dialog` over the window, lets it settle, and saves it as `name`.
void shoot_dialog(QDialog& dialog, const QString& name) {
    dialog.show();
    settle(400);
    save(dialog.grab(), name);
    dialog.close();
}

/// A message box as the window shows it (its own modal loop), saved as `name`.
void shoot_box(QWidget* parent, const QString& title, const QString& text, const QString& name) {
    QTimer::singleShot(600, [name] {
        if (QWidget* box = QApplication::activeModalWidget()) {
            save(box->grab(), name);
            box->close();
        }
    });
    MessageBoxAsk().warning(parent, title, text);
}

/// The whole screen: the window sits at its top left and fills it, menus included.
QPixmap grab_screen() { return QGuiApplication::primaryScreen()->grabWindow(0); }

void set_home(const stdfs::path& home, const QString& theme) {
    stdfs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    orvel::fs::write_file_atomically(home / ".orvel_gui_theme.json", "{\"theme\": \"" + theme.toStdString() + "\"}");
}

/// A default Firefox profile whose proxy points at the first classroom.
void seed_firefox() {
    const stdfs::path data = stdfs::path(std::getenv("HOME")) / ".mozilla" / "firefox";
    stdfs::create_directories(data / "abcd1234.default-release");
    orvel::fs::write_file_atomically(data / "profiles.ini",
                                     "[Profile0]\nName=default-release\nIsRelative=1\n"
                                     "Path=abcd1234.default-release\nDefault=1\n\n[General]\nStartWithLastProfile=1\n");
    orvel::firefox_proxy::enable_proxy((data / "abcd1234.default-release").string());
}

/// RDP clients as a machine with exactly `programs` installed would show them.
std::shared_ptr<const orvel::CrossPlatformRDPManager> rdp_clients(std::set<std::string> programs) {
    orvel::RDPClientProbes probes;
    probes.find_program = [programs](const std::string& name) -> std::optional<std::string> {
        if (programs.count(name)) return "/usr/bin/" + name;
        return std::nullopt;
    };
    probes.exists = [](const std::string&) { return false; };
    probes.getenv = [](const std::string&) { return std::nullopt; };
    probes.has_ms_rd_handler = [] { return false; };
    return std::make_shared<const orvel::CrossPlatformRDPManager>(orvel::Platform::Linux, probes);
}

std::unique_ptr<ORVELMainWindow> open_window() {
    auto window = std::make_unique<ORVELMainWindow>();
    window->move(0, 0);
    window->resize(ORVELMainWindow::WINDOW_MIN_WIDTH, ORVELMainWindow::WINDOW_MIN_HEIGHT);
    window->show();
    settle(800);
    return window;
}

/// The OpenVPN dialog with fixed facts: before a download, connected, and with lab DNS set.
void shoot_openvpn_dialog(ORVELMainWindow& window, const QString& theme) {
    QTimer::singleShot(300, [theme] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        auto* widget = dialog ? dialog->findChild<OpenVPNWidget*>() : nullptr;
        if (!widget) return;
        widget->stop_status_timer();
        settle(800);  // the first background refresh is in

        OpenVPNWidgetFacts facts;
        facts.has_manager = true;
        facts.vpn = orvel::VPNStatus{};
        facts.vpn->socks5_available = true;
        facts.dns = orvel::lab_dns::DNSStatus{};
        widget->apply_status(facts);
        settle(200);
        save(grab_screen(), "openvpn-before-download-" + theme);

        widget->on_download_progress("Downloaded: " + QString::fromStdString(std::getenv("HOME")) +
                                     "/openvpn-configs/orvel-vpn.ovpn");
        facts.vpn->connected = true;
        facts.vpn->local_ip = "10.8.0.2";
        facts.dns->vpn_connected = true;
        facts.dns->vpn_ip = "10.8.0.2";
        widget->apply_status(facts);
        settle(200);
        save(grab_screen(), "openvpn-connected-" + theme);

        facts.dns->dns_configured = true;
        facts.dns->dns_server = "172.25.250.220";
        widget->apply_status(facts);
        settle(200);
        save(grab_screen(), "openvpn-dns-configured-" + theme);
        dialog->accept();
    });
    window.open_openvpn_dialog();
}

/// Saves the modal dialog or box that `open` shows, then closes it.
void shoot_modal(const QString& name, const std::function<void()>& open, int delay = 600) {
    QTimer::singleShot(delay, [name] {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            save(modal->grab(), name);
            modal->close();
        }
    });
    open();
}

/// The update banner, the help's landing page and two topics, the update guide, and the install
/// boxes (a fresh install and one whose folder is not on PATH).
void shoot_update_help_install(ORVELMainWindow& window, const QString& theme) {
    window._show_update_banner("5.1.2", "5.2.0");
    settle(300);
    save(grab_screen(), "update-banner-" + theme);

    QTimer::singleShot(700, [theme] {
        auto* help = qobject_cast<HelpDialog*>(QApplication::activeModalWidget());
        if (!help) return;
        save(help->grab(), "help-" + theme);
        for (const auto& [index, name] : {std::pair(6, "help-troubleshooting-"), std::pair(7, "help-cli-commands-")}) {
            help->pages()->setCurrentIndex(index);
            settle(300);
            save(help->grab(), name + theme);
        }
        help->close();
    });
    window.show_help();

    shoot_modal("update-guide-" + theme, [&window] { window.show_update_instructions(); });

    const char* path = std::getenv("PATH");
    const std::string old_path = path ? path : "";
    const stdfs::path local_bin = stdfs::path(std::getenv("HOME")) / ".local" / "bin";
    const auto carried = find_bundled_cli();
    if (!carried.path) return;
    // Question, then the success box on PATH, then the one asking for a PATH update.
    ::setenv("PATH", (local_bin.string() + ":" + old_path).c_str(), 1);
    QTimer::singleShot(600, [theme] {
        if (QWidget* box = QApplication::activeModalWidget()) {
            save(box->grab(), "install-question-" + theme);
            if (auto* yes = box->findChild<QPushButton*>()) {
                for (auto* button : box->findChildren<QPushButton*>())
                    if (button->text().contains("Yes")) yes = button;
                QTimer::singleShot(900, [theme] {
                    if (QWidget* done = QApplication::activeModalWidget()) {
                        save(done->grab(), "install-success-" + theme);
                        done->close();
                    }
                });
                yes->click();
            }
        }
    });
    window._install_cli_linux(QString::fromStdString(carried.path->string()));
    ::setenv("PATH", old_path.c_str(), 1);
    QTimer::singleShot(600, [theme] {
        if (QWidget* box = QApplication::activeModalWidget()) {
            for (auto* button : box->findChildren<QPushButton*>())
                if (button->text().contains("Yes")) {
                    QTimer::singleShot(900, [theme] {
                        if (QWidget* done = QApplication::activeModalWidget()) {
                            save(done->grab(), "install-path-needed-" + theme);
                            done->close();
                        }
                    });
                    button->click();
                    return;
                }
        }
    });
    window._install_cli_linux(QString::fromStdString(carried.path->string()));
}

void shoot_theme(const stdfs::path& root, const QString& theme, pid_t live_pid, pid_t ended) {
    // The first start: nothing registered yet.
    set_home(root / ("empty-" + theme.toStdString()), theme);
    {
        auto window = open_window();
        save(grab_screen(), "main-empty-" + theme);
    }

    // Three classrooms, the first one live.
    set_home(root / ("lab-" + theme.toStdString()), theme);
    {
        orvel::ConnectionManager registry;
        registry.add_connection("qx150", "wss://lab-1.labs.example.com/lab", 1080, "Tessiro Basics", live_pid);
        registry.add_connection("mt121", "wss://lab-2.labs.example.com/lab", 1081, "Mesh Tooling", ended);
        registry.add_connection("lx210", "wss://lab-3.labs.example.com/lab", 1082, "Linux Storage Lab", ended);
        seed_firefox();
    }
    auto window = open_window();
    LogViewReporter reporter(window->output_terminal());
    orvel::set_process_reporter(&reporter);
    window->output_terminal().log_info("Selected classroom: qx150 (Tessiro Basics) on port 1080");
    settle(300);
    save(grab_screen(), "main-" + theme);

    // The list's context menu over the live classroom.
    QTreeWidget* tree = window->connection_panel().tree();
    const QRect row = tree->visualItemRect(tree->topLevelItem(0));
    QTimer::singleShot(600, [theme] {
        save(grab_screen(), "context-menu-" + theme);
        if (QWidget* popup = QApplication::activePopupWidget()) popup->close();
    });
    emit tree->customContextMenuRequested(row.center() + QPoint(40, 0));

    // The rename dialog, as the menu opens it.
    QTimer::singleShot(600, [theme] {
        if (QWidget* dialog = QApplication::activeModalWidget()) {
            save(dialog->grab(), "rename-dialog-" + theme);
            dialog->close();
        }
    });
    window->connection_panel()._rename_connection("qx150");

    // The add dialog with its advanced section open.
    AddConnectionDialog add(window.get(), &window->theme_manager(), window->connection_panel().get_existing_skus());
    add.show();
    add.advanced_toggle()->setChecked(true);
    settle(400);
    save(add.grab(), "add-dialog-" + theme);
    add.close();

    // The RDP dialog on a machine with FreeRDP and Remmina, and on one without any client.
    {
        RDPDialog rdp(window.get(), &window->theme_manager(), rdp_clients({"xfreerdp", "remmina"}));
        shoot_dialog(rdp, "rdp-dialog-" + theme);
    }
    {
        RDPDialog rdp(window.get(), &window->theme_manager(), rdp_clients({}));
        shoot_dialog(rdp, "rdp-dialog-no-client-" + theme);
    }

    // The Firefox dialog with the seeded profile's proxy on, then switched back to direct.
    {
        FirefoxProxyDialog firefox(window.get(), &window->theme_manager(), 1080, &window->runner());
        shoot_dialog(firefox, "firefox-dialog-on-" + theme);
    }
    orvel::firefox_proxy::disable_proxy();
    {
        FirefoxProxyDialog firefox(window.get(), &window->theme_manager(), 1080, &window->runner());
        shoot_dialog(firefox, "firefox-dialog-off-" + theme);
    }

    // The session dialogs, with the live classroom selected.
    SSHDialog ssh(window.get(), &window->theme_manager(), QString("qx150"));
    shoot_dialog(ssh, "ssh-dialog-" + theme);
    SSHuttleDialog sshuttle(window.get(), &window->theme_manager());
    shoot_dialog(sshuttle, "sshuttle-dialog-" + theme);
    SettingsDialog settings(window.get(), &window->theme_manager());
    shoot_dialog(settings, "settings-dialog-" + theme);

    // The two failure boxes of a connect.
    shoot_box(window.get(), CONNECT_FAILURE_TITLE, connect_failure_text(ConnectFailureBox::engine),
              "connect-failed-a-" + theme);
    shoot_box(window.get(), CONNECT_FAILURE_TITLE, connect_failure_text(ConnectFailureBox::second_proof),
              "connect-failed-b-" + theme);

    // A message box, as the window's boxes look: Cleanup's report (it removes the two classrooms
    // whose tunnels ended).
    QTimer::singleShot(600, [theme] {
        if (QWidget* box = QApplication::activeModalWidget()) {
            save(box->grab(), "message-box-" + theme);
            box->close();
        }
    });
    window->connection_panel().cleanup_button()->click();

    shoot_openvpn_dialog(*window, theme);

    // The exit question, over a live classroom and Firefox on the proxy (answered Cancel).
    QTimer::singleShot(600, [theme] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            save(grab_screen(), "exit-question-" + theme);
            box->button(QMessageBox::Cancel)->click();
        }
    });
    window->close();


    shoot_update_help_install(*window, theme);
    orvel::set_process_reporter(nullptr);
}

/// A file of `size` bytes: sparse, or `fill` repeated.
void make_file(const stdfs::path& path, std::uintmax_t size, char fill = 0) {
    stdfs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    if (fill) out << std::string(static_cast<std::size_t>(size), fill);
    out.close();
    stdfs::resize_file(path, size);
}

/// The SFTP lab's trainee, with a home at /home/trainee (a private /home in the sandbox) and a
/// few lab files in it.
void prepare_lab_machine(const orvel::test::SftpLab& lab) {
    ::mount("tmpfs", "/home", "tmpfs", 0, "mode=0755");
    stdfs::create_directories("/home/trainee");
    ::mount(lab.home().c_str(), "/home/trainee", nullptr, MS_BIND, nullptr);
    const stdfs::path home = lab.home();
    make_file(home / "lab1" / "router.cfg", 2300, 'x');
    make_file(home / "lab2-firewall" / "rules.txt", 800, 'x');
    make_file(home / "scripts" / "backup.sh", 400, 'x');
    make_file(home / "capture-eth0.pcap", 3565158, 'x');
    make_file(home / "notes.txt", 1843, 'x');
    make_file(home / "results.csv", 48211, 'x');
    orvel::test::SftpLab::give_to_user(home);
}

void prepare_participant_files(const stdfs::path& home) {
    stdfs::create_directories(home / "Documents");
    stdfs::create_directories(home / "Downloads");
    make_file(home / "lab-report.pdf", 1258291, 'x');
    make_file(home / "topology.png", 310400, 'x');
    make_file(home / "vm-disk.img", std::uintmax_t{6} << 30);
}

/// Waits until `done` holds, painting meanwhile; false after `ms`.
template <class Done>
bool settle_until(Done done, int ms) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > ms) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

void select_rows(QTreeWidget* tree, const QStringList& names) {
    tree->clearSelection();
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = tree->topLevelItem(i);
        if (names.contains(to_qt(SFTPFilePane::record_of(item).name))) item->setSelected(true);
    }
}

void shoot_sftp(const stdfs::path& root, const QString& theme) {
    set_home(root / ("sftp-" + theme.toStdString()), theme);
    const stdfs::path home = std::getenv("HOME");
    prepare_participant_files(home);
    {
        orvel::ConnectionManager registry;
        registry.add_connection("qx150", "wss://lab-1.labs.example.com/lab", 1080, "Tessiro Basics", std::nullopt);
        registry.add_connection("mt121", "wss://lab-2.labs.example.com/lab", 1081, "Mesh Tooling", std::nullopt);
    }
    ORVELMainWindow window;
    window.status_timer().stop();
    test::ScriptedAsk answers;
    ScopedAsk scoped(answers);

    SFTPDialog dialog(&window, window.runner());
    dialog.move(0, 0);
    dialog.resize(SFTPDialog::MIN_WIDTH, SFTPDialog::MIN_HEIGHT);
    dialog.show();
    settle(500);
    save(dialog.grab(), "sftp-disconnected-" + theme);

    // Connected, both panes filled, a download and an upload in the log.
    dialog.password_input()->setText(orvel::test::SftpLab::PASSWORD);
    dialog.connect_sftp();
    dialog.log_group()->setChecked(true);
    answers.expect_question("Confirm Download", QMessageBox::Yes);
    select_rows(dialog.remote_pane().tree(), {"notes.txt", "lab1"});
    dialog.download_selected();
    settle_until([&] { return !dialog.transfer_running(); }, 30000);
    answers.expect_question("Confirm Upload", QMessageBox::Yes);
    select_rows(dialog.local_pane().tree(), {"lab-report.pdf"});
    dialog.upload_selected();
    settle_until([&] { return !dialog.transfer_running(); }, 30000);
    select_rows(dialog.remote_pane().tree(), {"lab-report.pdf"});
    select_rows(dialog.local_pane().tree(), {"notes.txt"});
    settle(300);
    save(dialog.grab(), "sftp-connected-" + theme);

    // Mid-transfer: a large upload, shot at about a third, then cancelled.
    answers.expect_question("Confirm Upload", QMessageBox::Yes);
    select_rows(dialog.local_pane().tree(), {"vm-disk.img"});
    dialog.upload_selected();
    settle_until(
        [&] {
            return !dialog.transfer_running() ||
                   (dialog.progress_bar()->isVisible() && dialog.progress_bar()->maximum() == 100 &&
                    dialog.progress_bar()->value() >= 33);
        },
        60000);
    save(dialog.grab(), "sftp-transfer-" + theme);
    dialog.cancel_transfer();
    settle_until([&] { return !dialog.transfer_running(); }, 30000);
    dialog.reject();
}

}  // namespace

int main(int argc, char** argv) {
    const bool sftp = argc == 3 && QString(argv[1]) == "--sftp";
    if (argc != 2 && !sftp) {
        std::fprintf(stderr, "usage: %s [--sftp] OUTPUT_DIR\n", argv[0]);
        return 2;
    }
    const stdfs::path root = stdfs::path(std::getenv("HOME")) / "screens";
    // Fixed data: the start-up update check fails at once, quietly; the banner is shown by hand.
    ::setenv("ORVEL_VERSION_CHECK_URL", "", 1);
    QApplication app(argc, argv);
    out_dir = QDir(QString::fromLocal8Bit(argv[argc - 1])).absolutePath();
    QDir().mkpath(out_dir);

    if (sftp) {
        orvel::test::SftpLab lab;
        lab.start_socks_proxy();
        prepare_lab_machine(lab);
        for (const QString theme : {"light", "dark"}) shoot_sftp(root, theme);
        return 0;
    }
    test::StandIn tunnel(root, "wstunnel");
    const pid_t ended = test::ended_pid();
    for (const QString theme : {"light", "dark"}) shoot_theme(root, theme, tunnel.pid(), ended);
    return 0;
}
