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
#include <QStackedWidget>
#include <QTimer>
#include <QTreeWidget>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>

#include "core/app/reporter.h"
#include "core/firefox/firefox_proxy.h"
#include "core/fs/atomic_file.h"
#include "core/registry/connection_manager.h"
#include "desktop/help/help_dialog.h"
#include "desktop/install/cli_installer.h"
#include "desktop/shell/add_connection_dialog.h"
#include "desktop/shell/connection_list_panel.h"
#include "desktop/shell/log_view_reporter.h"
#include "desktop/shell/orvel_main_window.h"
#include "desktop/shell/output_terminal.h"
#include "desktop/update/update_guide_dialog.h"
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

std::unique_ptr<ORVELMainWindow> open_window() {
    auto window = std::make_unique<ORVELMainWindow>();
    window->move(0, 0);
    window->resize(ORVELMainWindow::WINDOW_MIN_WIDTH, ORVELMainWindow::WINDOW_MIN_HEIGHT);
    window->show();
    settle(800);
    return window;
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

    // A message box, as the window's boxes look: Cleanup's report (it removes the two classrooms
    // whose tunnels ended).
    QTimer::singleShot(600, [theme] {
        if (QWidget* box = QApplication::activeModalWidget()) {
            save(box->grab(), "message-box-" + theme);
            box->close();
        }
    });
    window->connection_panel().cleanup_button()->click();

    shoot_update_help_install(*window, theme);
    orvel::set_process_reporter(nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
        return 2;
    }
    const stdfs::path root = stdfs::path(std::getenv("HOME")) / "screens";
    // Fixed data: the start-up update check fails at once, quietly; the banner is shown by hand.
    ::setenv("ORVEL_VERSION_CHECK_URL", "", 1);
    QApplication app(argc, argv);
    out_dir = QDir(QString::fromLocal8Bit(argv[1])).absolutePath();
    QDir().mkpath(out_dir);

    test::StandIn tunnel(root, "wstunnel");
    const pid_t ended = test::ended_pid();
    for (const QString theme : {"light", "dark"}) shoot_theme(root, theme, tunnel.pid(), ended);
    return 0;
}
