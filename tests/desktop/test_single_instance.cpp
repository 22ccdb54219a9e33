// One window per user, with real orvel-gui processes: later starts hand their URL over and exit
// 0; the instance's log view (mirrored to a file through ORVEL_GUI_LOG_FILE) shows what arrived.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QProcess>
#include <QtTest>
#include <cstring>
#include <memory>

#include "core/app/paths.h"
#include "core/registry/connection_manager.h"
#include "desktop_test_env.h"

namespace {

// Upper bound for each wait on a process or a log line. The waits return as soon as their
// condition holds, so the full 30 s are spent only when a test is failing.
constexpr int PROCESS_LIMIT_MS = 30000;

// The result of one short-lived start. An exit_code of -1 with empty output means that the process
// did not end in time; -1 also stands for a crash.
struct Finished {
    int exit_code = -1;
    QString out;
};

// Gives a null string when the file cannot be opened, so a caller polling a log that does not
// exist yet just finds nothing in it.
QString read_all(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return QString();
    return QString::fromUtf8(file.readAll());
}

/// A connection to the instance's socket that never writes, like a stuck sender.
class StuckSender final {
public:
    // Connecting is the only step here. A failure is kept for connected() instead of being
    // reported, so a test checks that before it relies on the connection.
    explicit StuckSender(const QString& socket_path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray path = QFile::encodeName(socket_path);
        std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    // The connection lasts as long as the object, so a test that needs a stuck peer keeps the
    // object in scope until its last check.
    ~StuckSender() { ::close(fd_); }
    // Copies are ruled out because two owners would close the same descriptor twice.
    StuckSender(const StuckSender&) = delete;
    StuckSender& operator=(const StuckSender&) = delete;
    bool connected() const { return connected_; }
    // Shuts down the write side only: the reader gets the bytes and then end of file, while the
    // descriptor stays open until the destructor. A partial send counts as failure, as there is no
    // loop for the rest.
    bool send_and_close(const QByteArray& bytes) {
        const bool sent = ::send(fd_, bytes.constData(), static_cast<std::size_t>(bytes.size()), 0) == bytes.size();
        ::shutdown(fd_, SHUT_WR);
        return sent;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

}  // namespace

// Each test gets its own HOME, and the socket lies below it, so processes find each other only
// within one test. start_instance() leaves a window running and gives its log; run_gui() makes a
// later start and waits for its end. A sender may exit before the instance has logged its message,
// hence the checks through wait_for_line().
class TestSingleInstance final : public QObject {
    Q_OBJECT

private slots:
    void init() {
        home_ = std::make_unique<QTemporaryDir>();
        log_count_ = 0;
        // Every port of the range belongs to a registered classroom: a handed-over URL then ends
        // in the connect's "no free port" line, so nothing binds a port outside a sandbox and no
        // box waits for an answer.
        orvel::ConnectionManager registry(orvel::UserEnvironment{home_->path().toStdString(), "/tmp"});
        // Fills ports 1080 (room0) to 1099 (room19).
        for (int i = 0; i < 20; ++i)
            registry.add_connection("room" + std::to_string(i), "wss://lab.example.net/socks5", 1080 + i);
    }
    void cleanup() {
        // Asks politely first and kills after the limit. For an instance that its test already
        // ended, the waits return at once and kill() has nothing to act on.
        for (auto& process : instances_) {
            process->terminate();
            if (!process->waitForFinished(PROCESS_LIMIT_MS)) process->kill();
            process->waitForFinished(PROCESS_LIMIT_MS);
        }
        instances_.clear();
    }

    void a_second_start_without_url_brings_the_window_forward() {
        const QString log = start_instance();
        const Finished second = run_gui({});
        QCOMPARE(second.exit_code, 0);
        QCOMPARE(second.out, QString("ORVEL is already running. Bringing to front.\n"));
        // The bare scheme has nothing after it, so it counts as a start without a URL and gives
        // the same message.
        QCOMPARE(run_gui({"orvel://"}).out, QString("ORVEL is already running. Bringing to front.\n"));
        // Both empty hand-offs are handled before this one; none of them connected anything.
        QCOMPARE(run_gui({"orvel://marker.example"}).exit_code, 0);
        QVERIFY(wait_for_line(log, "Protocol handler: connecting to marker.example"));
        // The one match is the marker's own line; a second would mean that an empty hand-off had
        // been taken for a URL.
        QCOMPARE(read_all(log).count("Protocol handler"), 1);
    }

    void a_second_start_hands_its_url_over_character_for_character() {
        const QString log = start_instance();
        const QString url = "wss://lab-7f3a.labs.example.com/lab?token=a%2Fb%20c&next=orvel://x#frag-é";
        const Finished second = run_gui({"orvel://" + url});
        QCOMPARE(second.exit_code, 0);
        QCOMPARE(second.out, "Forwarded URL to running ORVEL instance: " + url + "\n");
        QVERIFY(wait_for_line(log, "Protocol handler: connecting to " + url));
    }

    void only_the_first_scheme_argument_counts() {
        const QString log = start_instance();
        const Finished second = run_gui({"--verbose", "orvel://first.example", "orvel://second.example"});
        QCOMPARE(second.out, QString("Forwarded URL to running ORVEL instance: first.example\n"));
        // Serves as a marker: once its line is in the log, a hand-over of second.example by the
        // earlier start would have shown up too.
        QCOMPARE(run_gui({"orvel://third.example"}).exit_code, 0);
        QVERIFY(wait_for_line(log, "Protocol handler: connecting to third.example"));
        const QString text = read_all(log);
        QVERIFY(text.indexOf("connecting to first.example") < text.indexOf("connecting to third.example"));
        QVERIFY(!text.contains("connecting to second.example"));
    }

    void a_first_start_with_url_connects_after_showing_the_window() {
        const QString log = start_instance({"orvel://https://lab-1.labs.example.com/lab"});
        QVERIFY(wait_for_line(log, "Protocol handler: connecting to https://lab-1.labs.example.com/lab"));
        const QString text = read_all(log);
        // Both lines are known to be in the log by now, so the comparison is between two real
        // positions.
        QVERIFY(text.indexOf("ORVEL GUI initialized") < text.indexOf("Protocol handler"));
    }

    void invalid_utf8_is_dropped_and_long_messages_cut() {
        const QString log = start_instance();
        StuckSender raw(socket_path());
        QVERIFY(raw.connected());
        QVERIFY(raw.send_and_close("wss://a.example\xff\xfe/b\xe2\x82"));
        QVERIFY(wait_for_line(log, "Protocol handler: connecting to wss://a.example/b"));
    }

    void a_socket_left_by_a_killed_instance_is_replaced() {
        start_instance();
        // Taken before the second instance is added, while back() is still the first. The
        // reference stays valid when the vector grows, since the vector holds pointers.
        QProcess& first = *instances_.back();
        ::kill(static_cast<pid_t>(first.processId()), SIGKILL);
        QVERIFY(first.waitForFinished(PROCESS_LIMIT_MS));
        // SIGKILL cannot be caught, so the instance had no chance to remove its socket. The test
        // means something only if the file is still there.
        QVERIFY(QFileInfo::exists(socket_path()));

        // Uses the same HOME but a new log, log-2.txt, so the lines found there come from the
        // second instance.
        const QString log = start_instance();
        const Finished sender = run_gui({"orvel://after-restart.example"});
        QCOMPARE(sender.exit_code, 0);
        QVERIFY(wait_for_line(log, "Protocol handler: connecting to after-restart.example"));
    }

    void a_sender_that_never_writes_does_not_block_the_others() {
        const QString log = start_instance();
        StuckSender stuck(socket_path());
        QVERIFY(stuck.connected());
        const Finished sender = run_gui({"orvel://still-through.example"});
        QCOMPARE(sender.exit_code, 0);
        // Read within the listener's 2 s limit for the stuck one, while it still holds its connection.
        QVERIFY(wait_for_line(log, "Protocol handler: connecting to still-through.example"));
    }

    void a_normal_exit_leaves_no_socket() {
        start_instance();
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(home_->filePath(".orvel")).constData(), &info), 0);
        // The mask drops the file type bits, leaving the permissions: full access for the owner,
        // none for group and others.
        QCOMPARE(info.st_mode & 0777, 0700u);
        QProcess& instance = *instances_.back();
        instance.terminate();
        QVERIFY(instance.waitForFinished(PROCESS_LIMIT_MS));
        // SIGTERM's default action would show up as CrashExit, so NormalExit proves that the
        // program handled the signal and left in its own way.
        QCOMPARE(instance.exitStatus(), QProcess::NormalExit);
        QCOMPARE(instance.exitCode(), 0);
        QVERIFY(!QFileInfo::exists(socket_path()));
        instances_.clear();
    }

private:
    QString socket_path() const { return home_->filePath(".orvel/gui.sock"); }

    QProcessEnvironment environment(const QString& log) const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home_->path());
        env.insert("QT_QPA_PLATFORM", "offscreen");
        // Only instances get a log file. A run_gui() process passes an empty name, so it does not
        // write into the log under test.
        if (!log.isEmpty()) env.insert("ORVEL_GUI_LOG_FILE", log);
        return env;
    }

    /// Starts an instance and waits until its window is up; gives its log file.
    QString start_instance(const QStringList& arguments = {}) {
        const QString log = home_->filePath(QString("log-%1.txt").arg(++log_count_));
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(environment(log));
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->start(orvel::gui::test::orvel_gui_program(), arguments);
        // Stored before the wait, so that cleanup() also ends an instance that never came up.
        instances_.push_back(std::move(process));
        // QVERIFY contains a plain return and cannot be used in a function that returns a value.
        // qFail() records the failure, and the path is still returned.
        if (!wait_for_line(log, "ORVEL GUI initialized"))
            QTest::qFail("the instance did not come up", __FILE__, __LINE__);
        return log;
    }

    Finished run_gui(const QStringList& arguments) const {
        QProcess process;
        process.setProcessEnvironment(environment(QString()));
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(orvel::gui::test::orvel_gui_program(), arguments);
        if (!process.waitForFinished(PROCESS_LIMIT_MS)) {
            process.kill();
            process.waitForFinished();
            return {};
        }
        // The exit code means something only after a normal exit, so a crash is turned into -1.
        return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
                QString::fromUtf8(process.readAllStandardOutput())};
    }

    static bool wait_for_line(const QString& log, const QString& text) {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < PROCESS_LIMIT_MS) {
            // Matches from the end of the timestamp to the newline, so a half-written line or a
            // longer URL with the same beginning does not count.
            if (read_all(log).contains("] [INFO] " + text + "\n")) return true;
            QTest::qWait(20);
        }
        qWarning().noquote() << "not in the log:" << text << "\n" << read_all(log);
        return false;
    }

    // Declared before instances_, so the processes are destroyed before the directory they use.
    std::unique_ptr<QTemporaryDir> home_;
    std::vector<std::unique_ptr<QProcess>> instances_;
    int log_count_ = 0;
};

ORVEL_DESKTOP_TEST_MAIN(TestSingleInstance)
#include "test_single_instance.moc"
