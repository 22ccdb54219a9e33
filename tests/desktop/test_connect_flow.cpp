// The window's connect flow and classroom actions against the practice lab, for real: a lab link
// handed over becomes a live classroom; a second hand-off waits for the first; the two failure
// boxes; the refusals before anything starts. Runs inside scripts/sandbox (it binds 1080-1099).
#include <signal.h>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QProcess>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QtTest>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "core/app/constants.h"
#include "core/fs/atomic_file.h"
#include "core/registry/connection_manager.h"
#include "core/tunnel/socks5_manager.h"
#include "core/tunnel/tunnel_log.h"
#include "core/tunnel/wstunnel.h"
#include "desktop/shell/connection_list_panel.h"
#include "desktop/shell/foxyproxy_profile.h"
#include "desktop/shell/orvel_main_window.h"
#include "desktop/shell/output_terminal.h"
#include "desktop/shell/status_facts.h"
#include "desktop_test_env.h"
#include "log_lines.h"
#include "practice_lab.h"
#include "scripted_ask.h"

using namespace orvel;
using namespace orvel::gui;
using orvel::gui::test::ScriptedAsk;
namespace stdfs = std::filesystem;

using orvel::gui::test::LogLines;

namespace {

// An upper limit, not a delay: the QTRY macros poll and go on as soon as their condition holds.
constexpr int CONNECT_TIMEOUT_MS = 60000;
// Handed over inside a link's session parameter and expected back as the classroom's name.
const QString LAB_ID = "0f1e2d3c-4b5a-6978-8a9b-acbdcedf0011";
const QString FAILURE_TITLE = "Connection Failed — SOCKS5 Remote Path";

/// A fresh HOME for one test: the registry, settings and active file live there.
class ScopedHome final {
public:
    // The initialiser saves the old HOME before the body replaces it, so HOME must be set. dir_ is
    // declared before old_, so the directory exists by the time the body asks for its path.
    ScopedHome() : old_(std::getenv("HOME")) { ::setenv("HOME", QFile::encodeName(dir_.path()).constData(), 1); }
    // The disconnect has to come before HOME is put back, while the registry in the temporary
    // directory is still the one in use. The directory itself goes last, with the members.
    ~ScopedHome() {
        // Tunnels of this test end with it: the next one needs port 1080 again.
        SOCKS5Manager::disconnect(std::nullopt);
        ::setenv("HOME", old_.c_str(), 1);
    }
    ScopedHome(const ScopedHome&) = delete;
    ScopedHome& operator=(const ScopedHome&) = delete;
    stdfs::path path() const { return dir_.path().toStdString(); }

private:
    QTemporaryDir dir_;
    std::string old_;
};

/// Runs a hand-off the way the application does: through the runner, after what is running.
void hand_off(ORVELMainWindow& window, const QString& url) {
    // The url is captured by value because the work may run after this function has returned. The
    // window is captured by reference and must outlive the posted work, which is why the tests
    // wait for the runner to be idle.
    window.runner().post([&window, url] { window.connect_from_protocol(url); });
}

/// Ends the lab's sshd: the SOCKS path to the workstation is then dead.
void stop_workstation(const orvel::test::PracticeLab& lab) {
    // The PID comes from the file in the lab's directory; without a number in it, stoi throws and
    // the test fails.
    const pid_t pid = std::stoi(orvel::test::slurp(lab.dir() / "sshd.pid"));
    ::kill(pid, SIGTERM);
    // Signal 0 sends nothing and only asks whether the process exists. The wait ends as soon as it
    // is gone, or after 200 rounds of 10 ms, which is 2 seconds.
    for (int i = 0; i < 200 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Puts the failure lines for this detail into the form the log shows, one "[ERROR] " entry for
// each.
QStringList failure_lines(const std::string& detail) {
    QStringList lines;
    for (const auto& line : socks5_remote_failure_lines(detail)) lines << "[ERROR] " + QString::fromStdString(line);
    return lines;
}

// Both failure boxes share everything after their first line, so the tests pass in just the part
// that tells them apart.
QString box_text(const QString& first_line) {
    return first_line +
           "\n\nOn the lab workstation, check:\n  systemctl status socks5-wstunnel-service\n\nIf needed:\n"
           "  sudo systemctl restart socks5-wstunnel-service\n\nAlso confirm the lab URL/session is still valid.\n\n"
           "See Help → Troubleshooting → \"SOCKS5 / tunnel verification failed\"";
}

}  // namespace

// The order of the locals matters: the lab, where there is one, comes first, then the home, the
// boxes and the window. They go in reverse, so the window is gone before ScopedHome stops the
// tunnels, and the lab outlives both.
class TestConnectFlow final : public QObject {
    Q_OBJECT

private slots:
    // One classroom goes through its whole life here: connect, test, export and disconnect. Each
    // stage relies on the state the one before it left.
    void a_lab_link_becomes_a_live_classroom() {
        orvel::test::PracticeLab lab;
        ScopedHome home;
        // No answers are scripted for the connect, so a failure box would fail the test instead of
        // blocking it.
        ScriptedAsk boxes;
        ScopedAsk scoped(boxes);
        ORVELMainWindow window;
        LogLines log(window.output_terminal());
        const QString url = QString::fromStdString(lab.url());

        hand_off(window, url);
        // The success line is not the end of the flow, as the SSH, proxy and selection lines
        // follow it. The wait for an idle runner makes sure they are in the log before it is
        // compared.
        QTRY_VERIFY_WITH_TIMEOUT(log.count("[SUCCESS] Connected and verified successfully!") == 1, CONNECT_TIMEOUT_MS);
        QTRY_VERIFY(!window.runner().busy());

        const auto entry = window.conn_mgr().get_connection("conn-1");
        QVERIFY(entry && entry->pid);
        const QString pid = QString::number(*entry->pid);
        // This link carries no lab id, so the classroom is named after its own key.
        QCOMPARE(entry->name, std::string("conn-1"));
        QCOMPARE(entry->socks5_port, 1080);
        QVERIFY(is_wstunnel_pid(entry->pid));

        // These lines must open the log in exactly this order, with nothing in between. The ninth
        // holds the SSH server's version text, which differs between machines, so a placeholder
        // stands in for it.
        QStringList expected = {
            "[INFO] Protocol handler: connecting to " + url,
            "[INFO] Connecting classroom conn-1: " + url,
            "[INFO] Local proxy port: 1080",
            "[INFO] Cleaned URL: " + url + "/socks5",
            "[INFO] Waiting for tunnel to establish...",
            "[SUCCESS] wstunnel is running (PID: " + pid + ")",
            "[SUCCESS] SOCKS5 port 1080 is listening",
            "[INFO] Testing data-plane via SOCKS5 (SSH banner to workstation)...",
            "<banner>",
            "[SUCCESS] Connected and verified successfully!",
            "[INFO] SSH: ssh trainee@workstation-conn-1",
            "[INFO] SOCKS5 proxy: 127.0.0.1:1080",
            "[INFO] Selected classroom: conn-1 (conn-1) on port 1080",
        };
        QStringList seen = log.all().mid(0, expected.size());
        // mid() gives fewer lines when the log is shorter, so the size is checked before seen[8]
        // is read.
        QVERIFY2(seen.size() == expected.size(), qPrintable(log.all().join('\n')));
        // The part of the banner line that does not vary is checked first; then the line is
        // swapped for the placeholder so the whole list can be compared at once.
        QVERIFY2(seen[8].startsWith("[SUCCESS] Connectivity verified - SSH banner: SSH-2.0-"), qPrintable(seen[8]));
        seen[8] = "<banner>";
        QCOMPARE(seen, expected);

        // Live in the list, selected, and in the status bar; the service groups are shown.
        const QTreeWidgetItem* row = window.connection_panel().tree()->topLevelItem(0);
        QCOMPARE(row->text(0), QString("●"));
        QCOMPARE(row->text(1), QString("conn-1"));
        QCOMPARE(window.connection_panel().selected_sku(), std::optional<QString>("conn-1"));
        QCOMPARE(window.status_text(), "Connected: conn-1 (PID: " + pid + ") - Proxy: 127.0.0.1:1080");
        QVERIFY(!window.connected_sections().isHidden());
        // The active file must name the proxy port once the classroom is connected and selected.
        QVERIFY(orvel::test::slurp(home.path() / ".orvel" / "active").find("1080") != std::string::npos);

        // Test: the frame lines around the checks; nothing changes, no box.
        const int before = log.all().size();
        window.on_test_connection("conn-1");
        const QString frame(60, '=');
        // The first three and the last two lines of the test run are fixed; the results of the
        // checks between them are left open.
        QCOMPARE(log.all().mid(before, 3), QStringList({"[INFO] Testing connection: conn-1 (port 1080)", frame,
                                                        "[SUCCESS] wstunnel process verified (PID: " + pid + ")"}));
        QCOMPARE(log.all().mid(log.all().size() - 2),
                 QStringList({"[SUCCESS] Connection conn-1 test complete", frame}));

        // Export: the golden document for this port, under the proposed name.
        const QString proposed = QDir::home().filePath("foxyproxy_conn-1.json");
        // QDir::home() follows HOME, so the export lands in the temporary home. The script answers
        // with the proposed path, and the record of what was asked then shows that the dialog
        // suggested that same path.
        boxes.expect_save_file("Export FoxyProxy Config - conn-1", proposed);
        window.on_export_browser_config();
        QCOMPARE(boxes.asked().back().text, proposed);
        QCOMPARE(orvel::test::slurp(proposed.toStdString()), foxyproxy_document(1080, "conn-1"));
        QVERIFY(log.count("[SUCCESS] Browser config exported: " + proposed) == 1);

        // Disconnect: the tunnel stops, the entry goes, the window says so.
        window.on_disconnect_connection("conn-1");
        QCOMPARE(log.all().mid(log.all().size() - 2),
                 QStringList({"[INFO] Disconnecting classroom: conn-1", "[SUCCESS] Disconnected conn-1"}));
        QVERIFY(!window.conn_mgr().get_connection("conn-1"));
        // The process may need a moment to disappear after the disconnect, so this check is
        // repeated, while the registry entry has to be gone at once.
        QTRY_VERIFY(!is_wstunnel_pid(entry->pid));
        QCOMPARE(window.status_text(), QString("Disconnected"));
    }

    // Two links to the same lab are handed over, the second during the first connect. They must be
    // worked off one after the other and end as two separate classrooms.
    void a_second_hand_off_connects_after_the_first() {
        orvel::test::PracticeLab lab;
        ScopedHome home;
        ScriptedAsk boxes;
        ScopedAsk scoped(boxes);
        ORVELMainWindow window;
        LogLines log(window.output_terminal());
        const QString url = QString::fromStdString(lab.url());
        // Only the session parameter differs from the first link, and it is dropped from the
        // address: both connects log the same cleaned URL.
        const QString second = url + "/?session=lab-" + LAB_ID;

        // The second link arrives while the first connect waits.
        QObject::connect(&window.output_terminal(), &OutputTerminal::text_appended, &window, [&](const QString& t) {
            // The 300 ms delay lets the first connect get under way, so the second link meets a
            // busy runner. The lambdas hold the test's locals by reference, which works because
            // the test waits below until both connects are done.
            if (t.contains("Connecting classroom conn-1")) QTimer::singleShot(300, [&] { hand_off(window, second); });
        });
        hand_off(window, url);
        // The connects run in turn, so the limit is doubled.
        QTRY_VERIFY_WITH_TIMEOUT(log.count("[SUCCESS] Connected and verified successfully!") == 2,
                                 2 * CONNECT_TIMEOUT_MS);
        QTRY_VERIFY(!window.runner().busy());

        // indexOf() gives the first match, here the end of the first connect. The second one's
        // opening line has to come later, which proves that the two did not overlap.
        const int first_done = log.all().indexOf("[SUCCESS] Connected and verified successfully!");
        const int second_start = log.all().indexOf("[INFO] Protocol handler: connecting to " + second);
        QVERIFY2(first_done >= 0 && second_start > first_done, qPrintable(log.all().join('\n')));
        QVERIFY(log.count("[INFO] Connecting classroom conn-2: " + second) == 1);
        QVERIFY(log.count("[INFO] Cleaned URL: " + url + "/socks5") == 2);
        // The first classroom holds 1080, so the second asks for it and is given the next port,
        // 1081.
        QVERIFY(log.count("[INFO] Port auto-allocated: 1081 (requested 1080)") == 1);

        // The lab id in the link names the second classroom.
        const auto entry = window.conn_mgr().get_connection("conn-2");
        QVERIFY(entry);
        // The "lab-" in front of the id in the link is not part of the name.
        QCOMPARE(QString::fromStdString(entry->name), LAB_ID);
        QCOMPARE(entry->socks5_port, 1081);
        // With more than one classroom the status bar gives a count instead of a name and PID, and
        // the newest one is selected in the list.
        QCOMPARE(window.status_text(), QString("2 classrooms connected"));
        QCOMPARE(window.connection_panel().selected_sku(), std::optional<QString>("conn-2"));
    }

    // The tunnel starts and the engine accepts it, then the SSH server behind it dies. The
    // window's own check must notice, show the box and take the tunnel down again.
    void a_dead_socks_path_after_the_start_gives_text_b() {
        orvel::test::PracticeLab lab;
        ScopedHome home;
        ScriptedAsk boxes;
        boxes.expect_warning(FAILURE_TITLE);
        ScopedAsk scoped(boxes);
        ORVELMainWindow window;
        LogLines log(window.output_terminal());

        // The engine's proof passes; the workstation goes away before the window's own.
        QObject::connect(&window.output_terminal(), &OutputTerminal::text_appended, &window, [&](const QString& t) {
            // The log line serves as the signal for the right moment. stop_workstation() waits for
            // the server to end, so that the check that follows meets a dead path.
            if (t.contains("Waiting for tunnel to establish")) stop_workstation(lab);
        });
        hand_off(window, QString::fromStdString(lab.url()));
        // finished() turns true as soon as the box takes its answer, when the clean-up may still
        // be running. The log and the registry are therefore read only after the runner is idle.
        QTRY_VERIFY_WITH_TIMEOUT(boxes.finished(), CONNECT_TIMEOUT_MS);
        QTRY_VERIFY(!window.runner().busy());

        QCOMPARE(boxes.asked().front().text,
                 box_text("The local tunnel started but SOCKS5 through the workstation is not working."));
        const QString detail = "data-plane probe failed after local wstunnel start";
        QStringList expected = {"[ERROR] Connection verification FAILED"};
        expected << failure_lines(detail.toStdString());
        expected << "[INFO] Disconnecting failed tunnel..."
                 << "[INFO] Tunnel process stopped";
        const int at = log.all().indexOf("[ERROR] Connection verification FAILED");
        // indexOf() gives -1 for a missing line, and the whole log is then printed. Position 0 is
        // refused as well, because the lines of the connect itself come first.
        QVERIFY2(at > 0, qPrintable(log.all().join('\n')));
        QCOMPARE(log.all().mid(at, expected.size()), expected);

        // The tunnel is stopped and leaves no entry; the tunnel log holds the flagged lines.
        QVERIFY(window.conn_mgr().list_connections().empty());
        // The status bar may be refreshed a little later than the registry, so this comparison is
        // retried.
        QTRY_COMPARE(window.status_text(), QString("Disconnected"));
        QVERIFY(!has_any_active_connection(window.conn_mgr()));
        QVERIFY(orvel::test::slurp(get_log_file()).find(detail.toStdString()) != std::string::npos);
    }

    // Here the workstation is down before the link is handed over, so the engine's connect fails
    // and the window's own check is not reached. The box then has the other first line.
    void a_failed_engine_connect_gives_text_a() {
        orvel::test::PracticeLab lab;
        stop_workstation(lab);
        ScopedHome home;
        ScriptedAsk boxes;
        boxes.expect_warning(FAILURE_TITLE);
        ScopedAsk scoped(boxes);
        ORVELMainWindow window;
        LogLines log(window.output_terminal());

        hand_off(window, QString::fromStdString(lab.url()));
        QTRY_VERIFY_WITH_TIMEOUT(boxes.finished(), CONNECT_TIMEOUT_MS);
        QTRY_VERIFY(!window.runner().busy());

        QCOMPARE(boxes.asked().front().text, box_text("Could not establish a working SOCKS5 tunnel to the lab."));
        QStringList expected = failure_lines(
            "connect returned failure — usually SOCKS5 data-plane verify (workstation socks5-wstunnel-service / lab "
            "URL)");
        // This branch also tells the user where the log file is, straight after the failure lines.
        expected << "[INFO] Details also in log: " + QString::fromStdString(get_log_file());
        const int at = log.all().indexOf(expected.front());
        QVERIFY2(at > 0, qPrintable(log.all().join('\n')));
        QCOMPARE(log.all().mid(at, expected.size()), expected);
        // The waiting line belongs to the stage after a successful engine connect, so its absence
        // shows that the flow stopped before it.
        QVERIFY(!log.contains_prefix("[INFO] Waiting for tunnel"));
        QVERIFY(window.conn_mgr().list_connections().empty());
        QVERIFY(!has_any_active_connection(window.conn_mgr()));
    }

    // A full port range is reported in the log alone; a box would find no scripted answer and fail
    // the test.
    void no_free_port_is_logged_without_a_box() {
        ScopedHome home;
        {
            // The entries take ports 1080 + 0 to 1080 + 19, which is the whole range 1080 to 1099.
            // The block ends this manager before the window opens the same registry.
            ConnectionManager registry;
            for (int i = 0; i < 20; ++i)
                registry.add_connection("room" + std::to_string(i), "wss://lab.example.net/socks5", 1080 + i);
        }
        ScriptedAsk boxes;  // no box at all
        ScopedAsk scoped(boxes);
        ORVELMainWindow window;
        LogLines log(window.output_terminal());
        hand_off(window, "wss://lab.example.net");
        QTRY_VERIFY(!window.runner().busy());
        QVERIFY2(log.contains_prefix("[ERROR] Error starting wstunnel: "), qPrintable(log.all().join('\n')));
        // The refused connect must neither add an entry nor push out one of the existing 20.
        QCOMPARE(window.conn_mgr().list_connections().size(), std::size_t(20));
    }

    // Bad input has to be turned down before a tunnel or a registry entry exists, so this test
    // needs no lab.
    void refusals_before_anything_starts() {
        ScopedHome home;
        ScriptedAsk boxes;
        // The order counts: the malformed link takes the first answer, the empty field further
        // down the second.
        boxes.expect_warning("Invalid URL").expect_warning("Missing URL");
        ScopedAsk scoped(boxes);
        ORVELMainWindow window;
        LogLines log(window.output_terminal());

        // A bare word without a dot or a scheme is refused. The record is read straight after the
        // call, so an idle runner has to carry out posted work at once.
        hand_off(window, "myhost");
        QCOMPARE(boxes.asked().at(0).text,
                 QString("The URL doesn't look valid.\n\nExpected format: lab-abc123.labs.example.com/socks5\n"
                         "or: https://lab-abc123.labs.example.com/lab?token=xxx"));
        QCOMPARE(log.all().mid(log.all().size() - 2),
                 QStringList(
                     {"[ERROR] Invalid URL format", "[INFO] URL should be like: lab-abc123.labs.example.com/socks5"}));

        // An empty hand-off only brings the window forward.
        const int before = log.all().size();
        // The log must not grow by a single line, and no answer is scripted for a box here either.
        hand_off(window, QString());
        QCOMPARE(log.all().size(), before);
        // A connect with no URL in the field is refused.
        ORVELMainWindow fresh;
        // A new window is used so that its URL field is untouched. It shares the installed script,
        // so its box is the second one recorded.
        fresh.connect_proxy();
        QCOMPARE(boxes.asked().at(1).text, QString("Please enter a server URL."));
        QVERIFY(window.conn_mgr().list_connections().empty());
    }

    // Whether wstunnel is found depends on the program's own directory and on PATH, so the case
    // needs a separate process. The child runs the single test function named on its command line,
    // and its result is read from its output.
    void a_missing_wstunnel_gives_its_box() {
        // A copy of this program in a directory without wstunnel beside it, on a search path
        // without one.
        QTemporaryDir dir;
        const QString copy = dir.filePath("test_connect_flow");
        QVERIFY(QFile::copy(QCoreApplication::applicationFilePath(), copy));
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The rest of the environment is handed on unchanged, so the child starts under the same
        // conditions apart from its search path.
        env.insert("PATH", "/usr/bin:/bin");
        child.setProcessEnvironment(env);
        child.start(copy, {"wstunnel_missing_here"});
        QVERIFY(child.waitForFinished(60000));
        const QString output = child.readAllStandardOutput() + child.readAllStandardError();
        // An exit code of 0 is not enough, because Qt Test also returns it when the test was
        // skipped. The PASS line proves that the child really found no wstunnel and ran the
        // checks.
        QVERIFY2(child.exitCode() == 0 && output.contains("PASS   : TestConnectFlow::wstunnel_missing_here()"),
                 qPrintable(output));
    }

    // This function is reached in two ways. In the normal run it skips itself if wstunnel is
    // found; in the child started by the test above it does the work.
    void wstunnel_missing_here() {
        if (get_wstunnel_command()) QSKIP("runs from a copy of this program that finds no wstunnel");
        ScopedHome home;
        ScriptedAsk boxes;
        boxes.expect_critical("Error");
        ScopedAsk scoped(boxes);
        ORVELMainWindow window;
        LogLines log(window.output_terminal());
        hand_off(window, "wss://lab.example.net");
        // The box must be on record when the hand-off returns, and the connect must stop there
        // with the error as its last log line and no registry entry.
        QCOMPARE(boxes.asked().front().text,
                 QString("wstunnel binary not found.\nPlease ensure wstunnel is installed."));
        QCOMPARE(log.all().back(), QString("[ERROR] wstunnel binary not found!"));
        QVERIFY(window.conn_mgr().list_connections().empty());
    }
};

ORVEL_DESKTOP_TEST_MAIN(TestConnectFlow)
#include "test_connect_flow.moc"
