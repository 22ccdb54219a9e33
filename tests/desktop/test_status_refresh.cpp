// The main window's status refresh against a real registry file and real processes: stand-in
// tunnels (copies of sleep named wstunnel), foreign programs holding a recorded PID, and the
// single-connection PID file.
#include <QApplication>
#include <QLabel>
#include <QRegularExpression>
#include <QSplitter>
#include <QTreeWidget>
#include <QtTest>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "core/app/constants.h"
#include "core/registry/connection_manager.h"
#include "desktop/shell/connection_list_panel.h"
#include "desktop/shell/orvel_main_window.h"
#include "desktop/shell/output_terminal.h"
#include "desktop_test_env.h"
#include "stand_in.h"
#include "throwaway_home.h"

using namespace orvel;
using namespace orvel::gui;
using orvel::gui::test::StandIn;
using orvel::gui::test::ThrowawayHome;

namespace {

// What stands behind a recorded PID: a running process with the tunnel's name, a running process
// with another name, a process that is gone, or no PID at all.
enum class Holder { live_tunnel, foreign_program, ended, none };

// One classroom to register before the window opens. The holder is turned into a real PID by
// Lab::pid_for().
struct Entry {
    const char* sku;
    int port;
    Holder holder;
};

/// Processes for a case, kept alive while its window looks at them.
struct Lab {
    std::vector<std::unique_ptr<StandIn>> processes;

    // Starts a process where the holder needs one and gives its PID. The two running kinds differ
    // only in the program name, which is what the window has to tell apart. An ended PID leaves
    // nothing in `processes`, and Holder::none gives no value.
    std::optional<pid_t> pid_for(const ThrowawayHome& home, Holder holder) {
        switch (holder) {
            case Holder::live_tunnel:
                processes.push_back(std::make_unique<StandIn>(home.path(), "wstunnel"));
                return processes.back()->pid();
            case Holder::foreign_program:
                processes.push_back(std::make_unique<StandIn>(home.path(), "editor"));
                return processes.back()->pid();
            case Holder::ended:
                return test::ended_pid();
            case Holder::none:
                break;
        }
        return std::nullopt;
    }
};

// The temporary stream is closed at the end of the statement, so the file is complete before a
// window reads it.
void write_pid_file(pid_t pid) { std::ofstream(pid_file()) << pid << "\n"; }

}  // namespace

// The tests set up a registry, a PID file or a Firefox profile in a throwaway home, open a window
// on it and read its widgets. refresh_status() is checked right after the call, while
// request_status_refresh() works in the background and is awaited with QTRY macros. Tests that
// loop over cases make a further home for each round.
class StatusRefreshTest final : public QObject {
    Q_OBJECT

private slots:
    void init() { home_ = std::make_unique<ThrowawayHome>(); }
    void cleanup() { home_.reset(); }

    void status_bar_and_sections_follow_live_tunnels() {
        struct Case {
            const char* name;
            std::vector<Entry> entries;
            // Empty for no PID file. Holder::none must not be used here, because the PID is
            // dereferenced without a check when the file is written.
            std::optional<Holder> pid_file;
            const char* expected;  ///< %1: the PID of the first live tunnel or of the PID file's
            bool sections;
        };
        // Only live tunnels count towards the text. With qx150 held by a foreign program and mt121
        // live on 1082, one tunnel is left, so the text takes the single form with mt121's name
        // and port, although qx150 was registered first. Two live ones give a count instead of
        // names.
        const Case cases[] = {
            {"empty", {}, std::nullopt, "Disconnected", false},
            {"one live",
             {{"qx150", 1081, Holder::live_tunnel}},
             std::nullopt,
             "Connected: qx150 (PID: %1) - Proxy: 127.0.0.1:1081",
             true},
            {"two live",
             {{"qx150", 1080, Holder::live_tunnel}, {"mt121", 1081, Holder::live_tunnel}},
             std::nullopt,
             "2 classrooms connected",
             true},
            {"PID reused by a foreign program",
             {{"qx150", 1080, Holder::foreign_program}},
             std::nullopt,
             "Disconnected",
             false},
            {"foreign beside live",
             {{"qx150", 1080, Holder::foreign_program}, {"mt121", 1082, Holder::live_tunnel}},
             std::nullopt,
             "Connected: mt121 (PID: %1) - Proxy: 127.0.0.1:1082",
             true},
            {"recorded process ended", {{"qx150", 1080, Holder::ended}}, std::nullopt, "Disconnected", false},
            {"single-connection PID file",
             {},
             Holder::live_tunnel,
             "Connected (PID: %1) - Proxy: 127.0.0.1:1080",
             true},
            {"PID file naming a foreign program", {}, Holder::foreign_program, "Disconnected", false},
        };
        for (const Case& c : cases) {
            // A new home for each case keeps the registry and PID file of one case out of the
            // next. The order of declaration matters as well: the window goes first, then the
            // processes, then the home.
            ThrowawayHome home;
            Lab lab;
            std::optional<pid_t> first_live;
            {
                // The inner scope ends this manager before the window is built, so the window
                // works from what was stored on disk.
                ConnectionManager registry;
                for (const Entry& e : c.entries) {
                    const auto pid = lab.pid_for(home, e.holder);
                    // Keeps the first live PID only, which is the one that %1 stands for.
                    if (e.holder == Holder::live_tunnel && !first_live) first_live = pid;
                    registry.add_connection(e.sku, "wss://lab.example.net/socks5", e.port, std::nullopt, pid);
                }
            }
            if (c.pid_file) {
                const auto pid = lab.pid_for(home, *c.pid_file);
                write_pid_file(*pid);
                if (*c.pid_file == Holder::live_tunnel) first_live = pid;
            }

            ORVELMainWindow window;
            // first_live is dereferenced only for texts with %1; the "Disconnected" cases have no
            // live PID to insert.
            const QString expected =
                QString(c.expected).contains("%1") ? QString(c.expected).arg(*first_live) : QString(c.expected);
            // Read straight after construction, without running the event loop: the constructor
            // itself must have brought the status up to date.
            QVERIFY2(window.status_text() == expected, qPrintable(QString(c.name) + ": " + window.status_text()));
            // The window is never shown, so isVisible() would be false in every case. isHidden()
            // tells whether the sections themselves were hidden.
            QVERIFY2(window.connected_sections().isHidden() == !c.sections, c.name);
            QCOMPARE(window._has_any_active_connection(), c.sections);
            if (c.pid_file == Holder::foreign_program)
                QVERIFY2(!std::filesystem::exists(pid_file()), "a PID file naming another program is removed");
            // The registry is only read.
            QCOMPARE(window.conn_mgr().list_connections().size(), c.entries.size());
        }
    }

    void start_logs_its_two_lines_once() {
        // A classroom found live at the start must not add a line, nor change the port line,
        // although it holds port 1080 itself.
        for (const bool with_live_classroom : {false, true}) {
            ThrowawayHome home;
            Lab lab;
            if (with_live_classroom)
                ConnectionManager().add_connection("qx150", "wss://lab.example.net/socks5", 1080, std::nullopt,
                                                   lab.pid_for(home, Holder::live_tunnel));
            ORVELMainWindow window;
            // Gives delayed work time to log, so that a line repeated shortly after the start
            // would be caught.
            QTest::qWait(50);
            QStringList lines = window.output_terminal().toPlainText().split('\n', Qt::SkipEmptyParts);
            // Takes off the time, as in "[12:34:56] ", which differs from run to run.
            for (QString& line : lines) line.remove(QRegularExpression(R"(^\[\d\d:\d\d:\d\d\] )"));
            QCOMPARE(lines, QStringList({"[INFO] ORVEL GUI initialized", "[INFO] SOCKS5 proxy will use port: 1080"}));
        }
    }

    void foreign_pid_shows_inactive_and_keeps_its_pid() {
        Lab lab;
        const auto pid = lab.pid_for(*home_, Holder::foreign_program);
        ConnectionManager().add_connection("qx150", "wss://lab.example.net/socks5", 1080, std::nullopt, pid);
        ORVELMainWindow window;
        const QTreeWidgetItem* row = window.connection_panel().tree()->topLevelItem(0);
        QCOMPARE(row->text(0), QString("○"));
        // The PID stays in the row although it belongs to another program. The PID file is treated
        // differently: it is removed in that case.
        QCOMPARE(row->text(4), QString::number(*pid));
    }

    void timer_refresh_gathers_in_the_background() {
        ORVELMainWindow window;
        QCOMPARE(window.status_text(), QString("Disconnected"));
        StandIn tunnel(home_->path(), "wstunnel");
        // Added behind the window's back, after its first refresh, so the new text can only come
        // from the refresh requested below.
        window.conn_mgr().add_connection("qx150", "wss://lab.example.net/socks5", 1083, std::nullopt, tunnel.pid());

        window.request_status_refresh();
        QTRY_COMPARE(window.status_text(),
                     QString("Connected: qx150 (PID: %1) - Proxy: 127.0.0.1:1083").arg(tunnel.pid()));
        QVERIFY(!window.connected_sections().isHidden());

        // The classroom stays registered; only its process ends. The next refresh has to notice
        // that by itself.
        tunnel.stop();
        window.request_status_refresh();
        QTRY_COMPARE(window.status_text(), QString("Disconnected"));
        // Checked without waiting, so the sections must have been hidden by the time the text
        // changed.
        QVERIFY(window.connected_sections().isHidden());
    }

    void refreshes_never_overlap() {
        ORVELMainWindow window;
        // Atomic because the gatherer counts on another thread while the test reads the values
        // here.
        std::atomic<int> running{0};
        std::atomic<int> most{0};
        std::atomic<int> gathered{0};
        window.set_status_gatherer([&, registry = &window.conn_mgr()](const CancelCheck& cancelled) {
            const int now = ++running;
            most = std::max(most.load(), now);
            // Makes each gathering long enough for the calls below to fall into it; very short
            // ones might miss each other by luck.
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
            auto facts = gather_status_facts(*registry, cancelled);
            --running;
            ++gathered;
            return facts;
        });
        // Four rounds of three calls, mixing background requests with direct refreshes in both
        // orders.
        for (int i = 0; i < 4; ++i) {
            window.request_status_refresh();
            window.refresh_status();
            window.request_status_refresh();
        }
        // The gatherer writes to counters that go out of scope before the window does, so the test
        // waits until nothing is running.
        QTRY_VERIFY(!window.runner().busy() && running == 0);
        QTest::qWait(200);
        QCOMPARE(most.load(), 1);
        // The bound matches the four direct refresh_status() calls. The eight requests may be
        // merged or dropped without failing the test.
        QVERIFY(gathered >= 4);
    }

    void timer_refresh_waits_for_a_running_action() {
        ORVELMainWindow window;
        std::vector<std::string> order;
        // Set after construction, so the gathering done by the constructor is not recorded.
        window.set_status_gatherer([&order, registry = &window.conn_mgr()](const CancelCheck& cancelled) {
            order.push_back("gather");  // one gathering at a time, so no race on `order`
            return gather_status_facts(*registry, cancelled);
        });
        // Fires about 50 ms into an action that sleeps for 300 ms, so the request arrives while
        // the runner is busy.
        QTimer::singleShot(50, &window, [&window] { window.request_status_refresh(); });
        window.runner().run([&order](const CancelCheck&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            order.push_back("action");
        });
        QTRY_COMPARE(order.size(), std::size_t(2));
        // With both entries present, "action" in front shows that gathering began only after the
        // action had ended.
        QCOMPARE(order.front(), std::string("action"));
    }

    void splitter_sizes_when_sections_appear_and_disappear() {
        ORVELMainWindow window;
        window.resize(ORVELMainWindow::WINDOW_MIN_WIDTH, ORVELMainWindow::WINDOW_MIN_HEIGHT);
        window.show();
        // The splitter has its real sizes only once the window has been laid out and shown.
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QSplitter& splitter = window.main_splitter();
        // Height of the top pane divided by that of the bottom one. Ratios hold whatever total
        // height is left for the panes, and the tolerance covers rounding to whole pixels.
        auto ratio = [&splitter] { return double(splitter.sizes()[0]) / splitter.sizes()[1]; };
        QVERIFY2(std::abs(ratio() - 0.5) < 0.02, "idle: 200 to 400");

        StandIn tunnel(home_->path(), "wstunnel");
        window.conn_mgr().add_connection("qx150", "wss://lab.example.net/socks5", 1080, std::nullopt, tunnel.pid());
        window.refresh_status();
        QVERIFY(!window.connected_sections().isHidden());
        QTest::qWait(50);
        // The top pane asked for max(its size hint, 450) against 200 for the Output group.
        QVERIFY2(ratio() >= 450.0 / 200 - 0.05, qPrintable(QString::number(ratio())));

        // A refresh that changes nothing leaves the user's sizes.
        splitter.setSizes({300, 300});
        // Read back because the splitter fits the requested 300 and 300 to the space it has.
        const QList<int> chosen = splitter.sizes();
        window.refresh_status();
        QCOMPARE(splitter.sizes(), chosen);

        tunnel.stop();
        window.refresh_status();
        QVERIFY(window.connected_sections().isHidden());
        QTest::qWait(50);
        // Losing the sections brings back the idle ratio, even though the user had moved the
        // handle in the meantime.
        QVERIFY2(std::abs(ratio() - 0.5) < 0.02, qPrintable(QString::number(ratio())));
    }

    void firefox_label_reads_the_default_profile() {
        {
            ORVELMainWindow window;
            QCOMPARE(window.firefox_status_label().text(), QString("Firefox: No Profile"));
        }
        const auto data = home_->path() / ".mozilla" / "firefox";
        std::filesystem::create_directories(data / "p.default");
        // IsRelative=1 makes Path relative to the folder of profiles.ini, so the profile is the
        // p.default folder created above.
        std::ofstream(data / "profiles.ini") << "[Profile0]\nName=default\nIsRelative=1\nPath=p.default\nDefault=1\n";
        // Type 1 is Firefox's manual proxy setting. The file names no port, and the label is still
        // expected to show 1080.
        std::ofstream(data / "p.default" / "user.js") << "user_pref(\"network.proxy.type\", 1);\n";
        ORVELMainWindow window;
        QCOMPARE(window.firefox_status_label().text(), QString("Firefox: Proxy ON (1080)"));
        // Opening the stream truncates the file, so type 0, a direct connection, replaces the
        // earlier line instead of following it.
        std::ofstream(data / "p.default" / "user.js") << "user_pref(\"network.proxy.type\", 0);\n";
        window.refresh_status();
        QCOMPARE(window.firefox_status_label().text(), QString("Firefox: Direct"));
    }

private:
    std::unique_ptr<ThrowawayHome> home_;
};

ORVEL_DESKTOP_TEST_MAIN(StatusRefreshTest)

#include "test_status_refresh.moc"
