// Screenshot driver for scripts/screenshots: opens every window and dialog of the desktop
// program in both themes with fixed data, under a real X server (Xvfb), and writes PNGs.
//
//   orvel_gui_screenshots OUTPUT_DIR      (HOME and TMPDIR: throwaway directories)
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QTreeWidget>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/app/reporter.h"
#include "core/firefox/firefox_proxy.h"
#include "core/fs/atomic_file.h"
#include "core/rdp/rdp_client.h"
#include "core/registry/connection_manager.h"
#include "desktop/firefox/firefox_proxy_dialog.h"
#include "desktop/rdp/rdp_dialog.h"
#include "desktop/shell/add_connection_dialog.h"
#include "desktop/shell/connection_list_panel.h"
#include "desktop/shell/log_view_reporter.h"
#include "desktop/shell/orvel_main_window.h"
#include "desktop/shell/output_terminal.h"
#include "desktop_test_support.h"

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

/// Shows a dialog as it opens, grabs it and closes it.
void shoot_dialog(QDialog& dialog, const QString& name) {
    dialog.show();
    settle(400);
    save(dialog.grab(), name);
    dialog.close();
}

std::unique_ptr<ORVELMainWindow> open_window() {
    auto window = std::make_unique<ORVELMainWindow>();
    window->move(0, 0);
    window->resize(ORVELMainWindow::WINDOW_MIN_WIDTH, ORVELMainWindow::WINDOW_MIN_HEIGHT);
    window->show();
    settle(800);
    return window;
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

    orvel::set_process_reporter(nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
        return 2;
    }
    const stdfs::path root = stdfs::path(std::getenv("HOME")) / "screens";
    QApplication app(argc, argv);
    out_dir = QDir(QString::fromLocal8Bit(argv[1])).absolutePath();
    QDir().mkpath(out_dir);

    test::StandIn tunnel(root, "wstunnel");
    const pid_t ended = test::ended_pid();
    for (const QString theme : {"light", "dark"}) shoot_theme(root, theme, tunnel.pid(), ended);
    return 0;
}
