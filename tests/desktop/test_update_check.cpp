// The window's update check against a real HTTPS server (ncat --ssl answering through the
// command-line tests' version file script) whose certificate comes from a test CA laid over the
// system trust store. Runs in its own sandbox (scripts/sandbox), which that mount needs.
#include <signal.h>
#include <sys/wait.h>

#include <QElapsedTimer>
#include <QFrame>
#include <QLabel>
#include <QTcpSocket>
#include <QtTest>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/process/run.h"
#include "core/text/shell_quote.h"
#include "desktop/shell/orvel_main_window.h"
#include "desktop/shell/output_terminal.h"
#include "desktop/update/version_check_worker.h"
#include "desktop_test_env.h"
#include "scripted_ask.h"
#include "throwaway_home.h"

using namespace orvel::gui;
using orvel::gui::test::ScriptedAsk;
using orvel::gui::test::ThrowawayHome;
namespace stdfs = std::filesystem;

namespace {

const char* const kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

// Runs one setup command for at most 60 seconds. A non-zero exit ends the whole test program
// through qFatal with the command's output, since nothing later can work without its result.
void must_run(const std::vector<std::string>& argv) {
    const auto r = orvel::process::run(argv, std::chrono::seconds(60));
    if (r.exit_code != 0) qFatal("%s failed: %s", argv.front().c_str(), r.output.c_str());
}

void write_text(const stdfs::path& path, const std::string& text) { std::ofstream(path) << text; }

// Tries up to 150 times, each with up to 100 ms for connecting and 100 ms of waiting. A refused
// connection fails early, so a port that stays closed takes about 15 seconds. Only a plain TCP
// connection is made, with no TLS handshake.
bool wait_for_listener(int port) {
    for (int i = 0; i < 150; ++i) {
        QTcpSocket socket;
        socket.connectToHost("127.0.0.1", static_cast<quint16>(port));
        if (socket.waitForConnected(100)) return true;
        QTest::qWait(100);
    }
    return false;
}

QString url(int port) { return QString("https://127.0.0.1:%1/repository/orvel_ver").arg(port); }

/// Waits until the window's latest check has ended and its answer has arrived.
void settle_check(ORVELMainWindow& window) {
    // The worker is tested for null first, as the window may not have one yet. The macro keeps the
    // event loop running while it waits, for up to 20 seconds.
    QTRY_VERIFY_WITH_TIMEOUT(window.version_check_worker() && window.version_check_worker()->isFinished(), 20000);
    // The worker can be finished while its answer is still queued for the window, so the pending
    // events are handled before the caller looks at banner or boxes.
    QCoreApplication::processEvents();
}

}  // namespace

// Runs whole main windows against local HTTPS servers and looks at the banner, the log and the
// message boxes. initTestCase() makes a CA and a server certificate once and puts the CA in place
// of the system bundle, and serve() then starts a server for each port. A test points
// ORVEL_VERSION_CHECK_URL at its port before it creates the window, because the window starts a
// silent check by itself. The servers stay up until cleanupTestCase() kills them.
class UpdateCheckTest final : public QObject {
    Q_OBJECT

    stdfs::path dir_;
    // Process ids of the started servers, kept because ncat runs with -k and does not end by
    // itself after a connection.
    std::vector<pid_t> servers_;

    // Starts a server that answers with `body` after `delay` seconds, and returns once the port
    // accepts connections. The port number is part of each file name, so servers running side by
    // side keep their bodies, request records and logs apart.
    void serve(int port, const std::string& body, int delay = 0) {
        const std::string tag = std::to_string(port);
        write_text(dir_ / ("body" + tag), body);
        // ncat takes the command as one string for a shell, so the arguments are quoted and joined
        // here; "200 OK" has to stay a single argument.
        const std::string command = orvel::shell_join(
            {"bash", (stdfs::path(ORVEL_SOURCE_DIR) / "tests/integration/version_file_server.sh").string(), "200 OK",
             (dir_ / ("body" + tag)).string(), (dir_ / ("request" + tag)).string(), std::to_string(delay)});
        // With -k the server goes on listening after the first connection. It needs to, since
        // wait_for_listener() already uses one before the silent and the manual check make theirs.
        servers_.push_back(orvel::process::spawn_detached(
            {"ncat", "-lk", "--ssl", "--ssl-cert", (dir_ / "server.pem").string(), "--ssl-key",
             (dir_ / "server.key").string(), "127.0.0.1", tag, "--sh-exec", command},
            dir_ / ("ncat" + tag + ".log")));
        QVERIFY(wait_for_listener(port));
    }

    // Looks for the client's User-Agent in the recorded request. While the record does not exist
    // the text is empty and the answer is false, so this can be polled.
    bool requested(int port) {
        std::ifstream in(dir_ / ("request" + std::to_string(port)));
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        return text.find("User-Agent: ORVEL-version-check/1.0") != std::string::npos;
    }

private slots:
    void initTestCase() {
        // The system trust store is replaced below: only ever inside the test's own sandbox.
        const char* inner = std::getenv("ORVEL_SANDBOX_INNER");
        // A failure here leaves initTestCase() at once, and Qt Test then skips the test functions,
        // so the mount below is not reached.
        QVERIFY2(inner && std::string(inner) == "1", "run through scripts/sandbox");
        dir_ = stdfs::temp_directory_path() / "update-check";
        stdfs::create_directories(dir_);
        const std::string d = dir_.string();
        must_run({"openssl",
                  "req",
                  "-x509",
                  "-newkey",
                  "ec",
                  "-pkeyopt",
                  "ec_paramgen_curve:prime256v1",
                  "-nodes",
                  "-keyout",
                  d + "/ca.key",
                  "-out",
                  d + "/ca.pem",
                  "-days",
                  "2",
                  "-subj",
                  "/CN=Orvel desktop test CA",
                  "-addext",
                  "basicConstraints=critical,CA:TRUE",
                  "-addext",
                  "keyUsage=critical,keyCertSign,cRLSign"});
        // These extensions are copied into the certificate at signing: the address the clients
        // connect to, and the use as a TLS server.
        write_text(dir_ / "ext.cnf", "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
        must_run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                  d + "/server.key", "-out", d + "/server.csr", "-subj", "/CN=127.0.0.1"});
        must_run({"openssl", "x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
                  "-CAcreateserial", "-days", "2", "-extfile", d + "/ext.cnf", "-out", d + "/server.pem"});
        // Comes last because ca.pem must exist first. The bind mount covers the bundle without
        // changing the file underneath, and certificates then verify against the test CA alone.
        must_run({"mount", "--bind", d + "/ca.pem", kSystemBundle});
    }

    void cleanupTestCase() {
        for (pid_t pid : servers_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    // Runs each case twice on the same window: the silent check at start-up, which may only show
    // the banner and log a line, and then a manual check, which has to answer with a box.
    void answers_silent_and_manual() {
        struct Case {
            const char* name;
            const char* body;  ///< none: nothing listens
            bool banner;
            const char* box_title;
            const char* box_text;  ///< empty: checked by its start below
        };
        const char* const update_text =
            "A newer ORVEL client is available.\n\nLatest: 5.2.0\nInstalled: 5.1.2\n\nHow you update depends on how "
            "ORVEL was installed.\nClick How to Update on the banner for instructions.";
        const char* const up_to_date = "You are running the latest published ORVEL client (5.1.2).";
        const Case cases[] = {
            {"newer", "5.2.0\n", true, "Update Available", update_text},
            {"same", "v5.1.2.0\n", false, "Up To Date", up_to_date},
            {"older", "5.1.1\n", false, "Up To Date", up_to_date},
            {"unreachable", nullptr, false, "Update Check Failed", ""},
            {"malformed", "<html>5.2.0</html>\n", false, "Update Check Failed", ""},
        };
        // Each case has its own port: 8443 for "newer" up to 8447 for "malformed". Nothing is
        // started on 8446, which makes that case unreachable.
        int port = 8443;
        for (const Case& c : cases) {
            ThrowawayHome home;
            if (c.body) serve(port, c.body);
            ::setenv("ORVEL_VERSION_CHECK_URL", qPrintable(url(port)), 1);

            ScriptedAsk silent_script;  // the silent check asks nothing, whatever it finds
            // Must be in place before the window exists, as the check begins with it. The pointer
            // allows it to be ended before the manual script takes over.
            std::unique_ptr<ScopedAsk> scoped = std::make_unique<ScopedAsk>(silent_script);
            ORVELMainWindow window;
            settle_check(window);
            // The window is never shown, so isVisible() would be false in every case.
            // isVisibleTo() tells whether the banner would appear along with the window.
            QCOMPARE(window.update_banner().isVisibleTo(&window), c.banner);
            const QString log = window.output_terminal().toPlainText();
            QCOMPARE(log.count("Update available: ORVEL 5.2.0 (running 5.1.2)"), c.banner ? 1 : 0);
            if (c.banner)
                QCOMPARE(window.update_banner_label().text(),
                         QString("<b>Update available:</b> ORVEL 5.2.0 is published (you are running 5.1.2). Click "
                                 "<b>How to Update</b> for instructions based on how you installed ORVEL."));
            scoped.reset();

            ScriptedAsk manual_script;
            if (*c.box_text)
                manual_script.expect_information(c.box_title, c.box_text);
            else
                manual_script.expect_warning(c.box_title);
            const ScopedAsk manual_scoped(manual_script);
            window.check_for_updates_manual();
            settle_check(window);
            QVERIFY2(manual_script.finished(), c.name);
            // The rest of the message depends on how the check failed, so only its fixed beginning
            // is compared.
            if (!*c.box_text)
                QVERIFY2(manual_script.asked().back().text.startsWith("Could not check for updates:\n"), c.name);
            // A later answer without an update leaves a shown banner alone; Dismiss hides it.
            QCOMPARE(window.update_banner().isVisibleTo(&window), c.banner);
            ++port;
        }
        ::unsetenv("ORVEL_VERSION_CHECK_URL");
    }

    void closing_during_a_stalled_check_ends_at_once() {
        ThrowawayHome home;
        const int port = 8460;
        serve(port, "5.2.0\n", 60);
        ::setenv("ORVEL_VERSION_CHECK_URL", qPrintable(url(port)), 1);
        ScriptedAsk script;  // neither the dropped manual request nor the close asks anything
        const ScopedAsk scoped(script);
        auto window = std::make_unique<ORVELMainWindow>();
        // Waits until the server has recorded the request. From then on the check is held up by
        // the 60-second delay, so the close really happens in the middle of it.
        QTRY_VERIFY_WITH_TIMEOUT(requested(port), 10000);
        VersionCheckWorker* running = window->version_check_worker();
        QVERIFY(running->isRunning());

        // A manual request while the start-up check waits does nothing at all.
        window->check_for_updates_manual();
        // The same pointer and a single child together show that the running worker was neither
        // replaced nor joined by a second one.
        QCOMPARE(window->version_check_worker(), running);
        QCOMPARE(window->findChildren<VersionCheckWorker*>().size(), 1);

        QElapsedTimer timer;
        timer.start();
        window->close();
        // Read right after close(), with no event loop in between, so the close itself must have
        // ended the worker. It has to come before window.reset(), because the worker is a child of
        // the window and is destroyed with it.
        QVERIFY(running->isFinished());
        window.reset();
        // Far below the check's own 10 s time-out and the server's 60 s: the close cancelled it.
        QVERIFY2(timer.elapsed() < 3000, qPrintable(QString::number(timer.elapsed())));
        ::unsetenv("ORVEL_VERSION_CHECK_URL");
    }
};

ORVEL_DESKTOP_TEST_MAIN(UpdateCheckTest)
#include "test_update_check.moc"
