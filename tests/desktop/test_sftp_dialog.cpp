// The SFTP browser against real OpenSSH servers inside the sandbox: the SFTP lab's sshd (the
// user "trainee" with a password, reached through an OpenSSH SOCKS5 proxy on port 1080) and the
// practice lab's sshd behind our wstunnel tunnel. Log-in, listings, transfers both ways, cancel,
// close during a transfer, names from the server, and the new-folder and rename rules.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTextEdit>
#include <QTreeWidget>
#include <QtTest>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>

#include "core/app/lab_settings.h"
#include "core/process/run.h"
#include "core/registry/connection_manager.h"
#include "desktop/common/off_gui_runner.h"
#include "desktop/common/qt_text.h"
#include "desktop/sftp/sftp_dialog.h"
#include "desktop/sftp/sftp_file_pane.h"
#include "desktop_test_env.h"
#include "practice_lab.h"
#include "scripted_ask.h"
#include "sftp_lab.h"

using orvel::LAB_WORKSTATION_HOST;
using orvel::gui::OffGuiRunner;
using orvel::gui::ScopedAsk;
using orvel::gui::SFTPDialog;
using orvel::gui::SFTPFilePane;
using orvel::gui::to_qt;
using orvel::gui::test::ScriptedAsk;
using orvel::test::SftpLab;
namespace stdfs = std::filesystem;

namespace {

// An upper limit in milliseconds, not a delay: each wait that uses it returns as soon as its
// condition or signal arrives, so only a stuck transfer costs the full two minutes.
constexpr int TRANSFER_WAIT_MS = 120000;

// The same size and seed give the same bytes again, so a test can recompute the expected content
// instead of keeping a copy. The vanishing-file test does this for its 64 MiB file with seed 7.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    // The generator yields 32-bit numbers and the cast keeps the low byte of each, so zero bytes,
    // line ends and bytes that are not valid text all occur.
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

// Makes missing parent folders first, so callers can name a deep path at once. The stream is a
// temporary that closes at the end of the statement, so the bytes are in the file before the next
// step looks at it. Existing content is replaced.
void write_file(const stdfs::path& path, const std::string& content) {
    stdfs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

/// Every path below `root` with its content ("<dir>" for a folder).
std::map<std::string, std::string> contents(const stdfs::path& root) {
    // A sorted map makes the comparison of two trees independent of the order in which the file
    // system lists them.
    std::map<std::string, std::string> out;
    for (const auto& entry : stdfs::recursive_directory_iterator(root)) {
        // Keys are relative to the root, so a source tree and its copy elsewhere compare equal
        // when names, folders and bytes all match. Empty folders have an entry too, so a lost one
        // shows up as a difference.
        out[stdfs::relative(entry.path(), root).string()] =
            entry.is_directory() ? "<dir>" : orvel::test::slurp(entry.path());
    }
    return out;
}

/// Names directly in `dir`.
QStringList names_in(const stdfs::path& dir) {
    // Sorted because directory_iterator promises no order. The lists that tests compare with this
    // result must be in sorted order as well.
    QStringList names;
    for (const auto& entry : stdfs::directory_iterator(dir)) names << to_qt(entry.path().filename().string());
    names.sort();
    return names;
}

/// A remote folder of the SFTP lab, fresh and owned by its user.
stdfs::path remote_dir(const SftpLab& lab, const std::string& name) {
    // Anything left under this name goes first, so a test can count on an empty folder. Tests that
    // write into it afterwards call give_to_user again, because those new files are not covered by
    // the call here.
    const stdfs::path dir = lab.home() / name;
    stdfs::remove_all(dir);
    stdfs::create_directories(dir);
    SftpLab::give_to_user(dir);
    return dir;
}

/// The transfer log's messages, as the dialog logs them.
struct LogLines {
    explicit LogLines(SFTPDialog& dialog) {
        // Only messages logged after this point are collected, so a test creates the collector
        // before the action whose lines it wants to check.
        QObject::connect(&dialog, &SFTPDialog::logged,
                         [this](const QString& message, const QString&) { lines << message; });
    }
    bool has(const QString& line) const { return lines.contains(line); }
    bool has_prefix(const QString& prefix) const {
        return std::any_of(lines.begin(), lines.end(), [&](const QString& l) { return l.startsWith(prefix); });
    }
    /// The lines from the first that is `first` to the next that begins with `last`.
    QStringList from_to(const QString& first, const QString& last) const {
        // Starts at the first exact match and gives an empty list when there is none. With the
        // lines "start", "a", "✅ done", a call with "start" and "✅" finds begin 0 and i 2 and
        // returns mid(0, 3), both ends included.
        const int begin = lines.indexOf(first);
        if (begin < 0) return {};
        for (int i = begin; i < lines.size(); ++i)
            if (lines[i].startsWith(last)) return lines.mid(begin, i - begin + 1);
        // Without a closing line the rest of the log comes back, so a failed comparison shows what
        // was logged instead of an empty list.
        return lines.mid(begin);
    }
    // The whole log as one text, used as the failure message of checks so that a missing line can
    // be compared with what was logged.
    QString all() const { return lines.join("\n"); }
    QStringList lines;
};

// Replaces the current selection by the rows with these names. Names without a row are passed over
// silently, so a misspelt name shows only in what the test checks later.
void select(QTreeWidget* tree, const QStringList& names) {
    tree->clearSelection();
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = tree->topLevelItem(i);
        // The match is on the name in the row's record, not on the visible text, which has an icon
        // in front.
        if (names.contains(to_qt(SFTPFilePane::record_of(item).name))) item->setSelected(true);
    }
}

// First-column texts from top to bottom, icon included, so a comparison checks the pane's sort
// order and its folder or file icons together.
QStringList row_texts(QTreeWidget* tree) {
    QStringList texts;
    for (int i = 0; i < tree->topLevelItemCount(); ++i) texts << tree->topLevelItem(i)->text(0);
    return texts;
}

/// A file of `size` bytes that takes no space.
void sparse_file(const stdfs::path& path, std::uintmax_t size) {
    { std::ofstream(path, std::ios::binary); }
    // Growing an empty file leaves a hole that reads as zero bytes. A file above 4 GiB therefore
    // needs hardly any disk on a file system with sparse files.
    stdfs::resize_file(path, size);
}

/// Names in `dir` in the order a walk of the folder meets them.
std::vector<std::string> walk_order(const stdfs::path& dir) {
    // Deliberately unsorted: uploads announce local files in the order in which the folder yields
    // them. A test takes this order from the same folder, with no change to it before the upload,
    // and builds its expected log from it.
    std::vector<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    return names;
}

/// Names in `dir` that begin with a dot: the temporary files a stopped transfer must not leave.
QStringList hidden_in(const stdfs::path& dir) { return names_in(dir).filter(QRegularExpression("^\\.")); }

/// The size of the one file in `dir` whose name starts with `prefix`, 0 when there is none.
std::uintmax_t part_size(const stdfs::path& dir, const std::string& prefix) {
    // rfind with position 0 can match only at the start, so this is a prefix test. It is used
    // while a transfer is running, to see how much of the temporary file has reached the disk.
    for (const auto& entry : stdfs::directory_iterator(dir))
        if (entry.path().filename().string().rfind(prefix, 0) == 0) return entry.file_size();
    return 0;
}

}  // namespace

// Qt Test runs the private slots in the order of their declaration, with initTestCase first and
// cleanupTestCase last. The tests share the lab and the runner; each opens its own dialogs, and
// remote_dir gives a test a fresh folder on the server, so none needs the files of an earlier one.
class TestSFTPDialog final : public QObject {
    Q_OBJECT

    std::unique_ptr<SftpLab> lab_;
    // Shared by all dialogs and outlives them, since the dialogs are locals of the test methods.
    OffGuiRunner runner_;

    // The window is really shown because a child of a hidden window is never visible. Checks that
    // the cancel button or the progress bar has gone would otherwise pass whatever the dialog did.
    std::unique_ptr<SFTPDialog> open_dialog() {
        auto dialog = std::make_unique<SFTPDialog>(nullptr, runner_);
        dialog->show();
        return dialog;
    }

    /// Logs in as the lab's trainee through the proxy on 1080, showing `remote` on the right.
    static void log_in(SFTPDialog& dialog, const stdfs::path& remote) {
        // The host field keeps the value the dialog starts with. The remote path is filled in
        // before connecting so that the first listing is already the wanted folder.
        dialog.username_input()->setText(SftpLab::USER);
        dialog.password_input()->setText(SftpLab::PASSWORD);
        dialog.remote_pane().path_input()->setText(to_qt(remote.string()));
        dialog.connect_sftp();
        // connect_sftp has its result when it returns, so no wait is needed. A QVERIFY that fails
        // in a helper marks the test as failed but leaves only the helper; the calling test
        // carries on.
        QVERIFY(dialog.is_connected());
    }

    // Setting the text alone does not fill the pane, so the listing is refreshed explicitly before
    // a test selects rows in it.
    static void show_local(SFTPDialog& dialog, const stdfs::path& dir) {
        dialog.local_pane().path_input()->setText(to_qt(dir.string()));
        dialog.refresh_local_listing();
    }

    /// A dialog logged in with `remote` on the right and `local` on the left.
    std::unique_ptr<SFTPDialog> open_on(const stdfs::path& remote, const stdfs::path& local) {
        auto dialog = open_dialog();
        log_in(*dialog, remote);
        show_local(*dialog, local);
        return dialog;
    }

    /// Presses the side's transfer button, answers Yes, and waits for the end.
    static void transfer(SFTPDialog& dialog, bool upload) {
        // The answers must be in place before the click, because the confirmation box opens during
        // it. The script is declared before the scope that installs it, so it is destroyed after
        // it.
        ScriptedAsk script;
        ScopedAsk scoped(script);
        script.expect_question(upload ? "Confirm Upload" : "Confirm Download", QMessageBox::Yes);
        // Created before the click so that it is connected by the time the transfer starts.
        QSignalSpy finished(&dialog, &SFTPDialog::transfer_finished);
        (upload ? dialog.upload_button() : dialog.download_button())->click();
        // The click returns with the transfer still under way. This matters for the next line:
        // wait() succeeds only on a signal that arrives while it is waiting, not on one already
        // recorded.
        QVERIFY(dialog.transfer_running());
        QVERIFY(finished.wait(TRANSFER_WAIT_MS));
        QVERIFY(!dialog.transfer_running());
    }

private slots:
    // One server and one proxy serve all tests. The proxy has to be up before the first log-in,
    // since a dialog without a classroom goes through port 1080.
    void initTestCase() {
        lab_ = std::make_unique<SftpLab>();
        lab_->start_socks_proxy();
    }

    void cleanupTestCase() { lab_.reset(); }

    // Each row opens its own dialog and checks four things together: the connection state, the
    // first log line, the box shown and which controls are enabled. A new row must fit one of the
    // boxes handled in the loop or have none.
    void log_in_cases() {
        const struct {
            const char* what;
            QString host;
            QString password;
            int dead_classroom_port;  ///< 0: no classroom, so the proxy on 1080
            const char* box;          ///< expected box ("" for none)
            QString log_prefix;       ///< the first log line begins so ("" for none)
        } cases[] = {
            {"password", LAB_WORKSTATION_HOST, SftpLab::PASSWORD, 0, "",
             QString("✅ Connected to trainee@") + LAB_WORKSTATION_HOST + ":22"},
            {"wrong password", LAB_WORKSTATION_HOST, "not-the-password", 0, "Connection Failed",
             QString("❌ Connection failed: Failed to connect to ") + LAB_WORKSTATION_HOST +
                 ": Authentication failed: "},
            {"dead proxy port", LAB_WORKSTATION_HOST, SftpLab::PASSWORD, 1090, "Connection Failed",
             QString("❌ Connection failed: Failed to connect to ") + LAB_WORKSTATION_HOST + ": "},
            {"blank host", "  ", SftpLab::PASSWORD, 0, "Missing Information", ""},
        };
        for (const auto& c : cases) {
            // The classroom is registered before the dialog opens, because the dialog is expected
            // to have its port selected from the start. It is removed at the end of the round, or
            // the next row would get 1090 instead of the fallback 1080.
            if (c.dead_classroom_port) {
                orvel::ConnectionManager().add_connection("dead1", "wss://lab.example.net/socks5",
                                                          c.dead_classroom_port, "Dead Room", std::nullopt);
            }
            auto dialog = open_dialog();
            LogLines log(*dialog);
            ScriptedAsk script;
            ScopedAsk scoped(script);
            // A missing field is a warning and a failed connection a critical box. Rows without a
            // box script nothing, so the success row has no answer ready for one.
            if (QString(c.box) == "Missing Information") script.expect_warning(c.box);
            if (QString(c.box) == "Connection Failed") script.expect_critical(c.box);
            dialog->host_input()->setText(c.host);
            dialog->username_input()->setText(SftpLab::USER);
            dialog->password_input()->setText(c.password);
            dialog->remote_pane().path_input()->setText(to_qt(lab_->home().string()));
            // Checked before connecting, so that a wrong port is reported as such and not as a
            // failed log-in.
            QCOMPARE(dialog->selected_socks_port(), c.dead_classroom_port ? c.dead_classroom_port : 1080);
            dialog->connect_sftp();

            // An empty box name marks the row that must succeed; in the others the dialog has to
            // stay unconnected.
            const bool ok = QString(c.box).isEmpty();
            QVERIFY2(dialog->is_connected() == ok, c.what);
            // A blank host is stopped before any attempt to connect, so not even a failure line
            // may appear in the log.
            if (c.log_prefix.isEmpty()) {
                QVERIFY2(log.lines.isEmpty(), qPrintable(log.all()));
            } else {
                QVERIFY2(!log.lines.isEmpty() && log.lines.first().startsWith(c.log_prefix), qPrintable(log.all()));
            }
            QVERIFY2(script.finished(), c.what);
            if (QString(c.box) == "Connection Failed") {
                // 21 is the length of "❌ Connection failed: " in UTF-16 units: the sign and a
                // space make 2, "Connection" and a space 11, "failed:" and a space 8. What follows
                // is the reason, and the box has to give the same reason as the log.
                QCOMPARE(script.asked().back().text, "Could not connect:\n" + log.lines.first().mid(21));
                QCOMPARE(dialog->progress_label()->text(), QString("Connection failed"));
                // After a failure the form has to be usable again for another try, while transfers
                // stay blocked.
                QVERIFY(dialog->connect_button()->isEnabled());
                QVERIFY(dialog->host_input()->isEnabled());
                QVERIFY(!dialog->upload_button()->isEnabled());
            }
            if (ok) {
                QCOMPARE(dialog->progress_label()->text(), QString("Connected to ") + LAB_WORKSTATION_HOST);
                QCOMPARE(dialog->connect_button()->text(), QString("Disconnect"));
                QVERIFY(!dialog->host_input()->isEnabled());
                QVERIFY(dialog->upload_button()->isEnabled());
                QVERIFY(dialog->remote_pane().status()->text().endsWith(" items"));
                // On a connected dialog the toggle disconnects. The remote rows must go as well,
                // since they describe a server that can no longer be reached.
                dialog->toggle_connection();
                QCOMPARE(log.lines.last(), QString("🔌 Disconnected from remote server"));
                QCOMPARE(dialog->remote_pane().status()->text(), QString("Not connected"));
                QCOMPARE(dialog->remote_pane().tree()->topLevelItemCount(), 0);
            }
            if (c.dead_classroom_port) orvel::ConnectionManager().remove_connection("dead1");
        }
    }

    // Covers the route the other tests leave out: a registered classroom, its own tunnel port and
    // a key held by ssh-agent instead of a password.
    void log_in_with_the_agents_key_through_a_classrooms_tunnel() {
        orvel::test::PracticeLab practice;
        const int port = orvel::test::free_port();
        practice.start_client(port);
        const std::string sock = (practice.dir() / "agent.sock").string();
        // With -D the agent stays in the foreground and does not fork, so the process id kept here
        // is the agent itself and the kill at the end reaches it.
        const pid_t agent =
            orvel::process::spawn_detached({"ssh-agent", "-D", "-a", sock}, practice.dir() / "agent.log");
        // The agent creates its socket some time after the start, and ssh-add would fail if it ran
        // before that.
        QTRY_VERIFY(stdfs::exists(sock));
        ::setenv("SSH_AUTH_SOCK", sock.c_str(), 1);
        // ssh-add finds the agent through SSH_AUTH_SOCK, which it inherits from this process, so
        // the variable has to be set first. The dialog needs it for its log-in too.
        QCOMPARE(orvel::test::run_capture({"ssh-add", "-q", practice.key_path().string()}).exit_code, 0);
        // Registered before the dialog is built, so that the classroom is in its combo box and
        // selected.
        orvel::ConnectionManager().add_connection("qx150", practice.url(), port, "Practice Lab", std::nullopt);

        {
            // The inner scope destroys the dialog before the agent is killed and its variable is
            // unset.
            auto dialog = open_dialog();
            LogLines log(*dialog);
            QVERIFY(dialog->classroom_combo());
            QCOMPARE(dialog->classroom_combo()->currentText(), QString("qx150 - Practice Lab (port %1)").arg(port));
            QCOMPARE(dialog->selected_socks_port(), port);
            dialog->username_input()->setText(to_qt(practice.user()));
            dialog->password_input()->clear();  // the agent's keys
            dialog->remote_pane().path_input()->setText(to_qt(practice.dir().string()));
            dialog->connect_sftp();
            QVERIFY2(dialog->is_connected(), qPrintable(log.all()));
            QVERIFY(row_texts(dialog->remote_pane().tree()).contains("📄 client_key.pub"));
        }
        ::unsetenv("SSH_AUTH_SOCK");
        ::kill(agent, SIGKILL);
        orvel::ConnectionManager().remove_connection("qx150");
    }

    // Folders with files at three depths, an empty folder, an empty file and files of several
    // sizes go up and come back. Comparing both copies with the source catches a loss in either
    // direction.
    void a_mixed_selection_goes_up_and_comes_back_byte_for_byte() {
        const stdfs::path home = std::getenv("HOME");
        const stdfs::path source = home / "src";
        write_file(source / "one.txt", random_bytes(100 * 1024, 1));
        // The extra 17 bytes make the size no multiple of a power of two, so the last block is a
        // short one.
        write_file(source / "two.bin", random_bytes(3 * 1024 * 1024 + 17, 2));
        write_file(source / "tree" / "a.txt", "a");
        write_file(source / "tree" / "sub" / "b.bin", random_bytes(700 * 1024, 3));
        write_file(source / "tree" / "sub" / "deeper" / "c.txt", "");
        stdfs::create_directories(source / "empty");
        const stdfs::path up = remote_dir(*lab_, "up");

        auto dialog = open_dialog();
        LogLines log(*dialog);
        log_in(*dialog, up);
        show_local(*dialog, source);
        select(dialog->local_pane().tree(), {"one.txt", "two.bin", "tree", "empty"});
        {
            // Written out instead of calling transfer() because the text of the question is
            // checked, which needs access to the script.
            ScriptedAsk script;
            ScopedAsk scoped(script);
            script.expect_question("Confirm Upload", QMessageBox::Yes);
            QSignalSpy finished(dialog.get(), &SFTPDialog::transfer_finished);
            dialog->upload_selected();
            QVERIFY(finished.wait(TRANSFER_WAIT_MS));
            // The question counts only the selected entries, 2 files and 2 folders, and does not
            // look inside the folders. Files are listed before folders.
            QCOMPARE(script.asked().front().text, "Upload 2 file(s) and 2 directory(ies) to:\n" + to_qt(up.string()) +
                                                      "\n\n📄 one.txt\n📄 two.bin\n📁 empty/\n📁 tree/");
        }
        // Items are files, not folders: one.txt and two.bin make 2, tree adds 3 and empty adds 0,
        // which gives 5.
        QCOMPARE(dialog->progress_label()->text(), QString("Upload complete - 5 items transferred"));
        for (const char* line :
             {"✅ Uploaded file: one.txt", "✅ Uploaded file: two.bin", "📁 Uploading directory: empty/ (0 files)",
              "✅ Uploaded directory: empty/ (0 items)", "📁 Uploading directory: tree/ (3 files)", "  → c.txt",
              "✅ Uploaded directory: tree/ (3 items)"})
            QVERIFY2(log.has(line), qPrintable(line + QString(" not in:\n") + log.all()));
        QVERIFY(contents(up) == contents(source));
        QVERIFY(!dialog->cancel_button()->isVisible());
        QVERIFY(!dialog->progress_bar()->isVisible());
        // The remote pane was refreshed by the dialog itself at the end of the upload. Folders
        // come first, each group sorted by name.
        QCOMPARE(row_texts(dialog->remote_pane().tree()), QStringList({"📁 empty", "📁 tree", "📄 one.txt", "📄 two.bin"}));

        // And back into a fresh folder, named with "~".
        stdfs::create_directories(home / "back");
        // The pane is not refreshed after typing, so the download has to take its target from the
        // field and expand the "~" itself.
        dialog->local_pane().path_input()->setText("~/back");
        select(dialog->remote_pane().tree(), {"one.txt", "two.bin", "tree", "empty"});
        transfer(*dialog, false);
        QCOMPARE(dialog->progress_label()->text(), QString("Download complete - 5 items transferred"));
        QVERIFY(log.has("✅ Downloaded directory: tree/ (3 items)"));
        QVERIFY(contents(home / "back") == contents(source));
        // The four top-level entries, which shows that the local pane was listed again after the
        // download.
        QCOMPARE(dialog->local_pane().status()->text(), QString("4 items"));
    }

    // The folder has four files and the cancel comes as the second is announced. How many still
    // arrive depends on timing, so the test takes the number from the server's disk and requires
    // the messages to agree with it.
    void cancel_in_the_middle_of_a_folder_keeps_only_whole_files() {
        const stdfs::path home = std::getenv("HOME");
        const stdfs::path source = home / "cancel-src";
        // The seed is the digit in the name, so the four contents differ and a file stored under a
        // wrong name would be noticed.
        for (const char* name : {"f1.bin", "f2.bin", "f3.bin", "f4.bin"})
            write_file(source / "many" / name, random_bytes(40 * 1024 * 1024, name[1]));
        const stdfs::path up = remote_dir(*lab_, "cancel-up");

        auto dialog = open_dialog();
        LogLines log(*dialog);
        log_in(*dialog, up);
        show_local(*dialog, source);
        select(dialog->local_pane().tree(), {"many"});
        // Cancel as the second file starts.
        int started = 0;
        connect(dialog.get(), &SFTPDialog::logged, dialog.get(), [&](const QString& message, const QString&) {
            // The test for exactly 2 clicks the button once, even if further files are announced
            // before the cancel takes effect.
            if (message.startsWith("  → ") && ++started == 2) dialog->cancel_button()->click();
        });
        transfer(*dialog, true);

        QVERIFY(log.has("⚠ Transfer cancelled by user"));
        QVERIFY(dialog->transfer_cancelled());
        const QStringList arrived = names_in(up / "many");
        // At least one file shows that finished work is kept, and fewer than four that the cancel
        // really cut the transfer short.
        QVERIFY2(arrived.size() >= 1 && arrived.size() < 4, qPrintable(arrived.join(",")));
        for (const QString& name : arrived)
            QVERIFY2(orvel::test::slurp(up / "many" / name.toStdString()) ==
                         orvel::test::slurp(source / "many" / name.toStdString()),
                     qPrintable(name));
        const QString n = QString::number(arrived.size());
        QCOMPARE(dialog->progress_label()->text(),
                 "Upload cancelled - " + n + " items transferred before cancellation");
        QVERIFY(log.has("✅ Uploaded directory: many/ (" + n + " items)"));
        QVERIFY(log.has("⚠ Upload cancelled by user (" + n + " items transferred)"));
        // The text set by the click stays on the button after the end; what tells the user that
        // the transfer is over is that the button is hidden.
        QCOMPARE(dialog->cancel_button()->text(), QString("Cancelling..."));
        QVERIFY(!dialog->cancel_button()->isVisible());
    }

    void a_cycle_of_links_ends_its_folder_with_an_error() {
        const stdfs::path source = stdfs::path(std::getenv("HOME")) / "cycle-src";
        write_file(source / "loop" / "inner" / "f.txt", "f");
        // The target is relative to the folder that holds the link, so loop/inner/up leads back to
        // loop and a walk that follows it would never end.
        stdfs::create_symlink("..", source / "loop" / "inner" / "up");
        write_file(source / "fine" / "g.txt", "g");
        const stdfs::path up = remote_dir(*lab_, "cycle-up");

        auto dialog = open_dialog();
        LogLines log(*dialog);
        log_in(*dialog, up);
        show_local(*dialog, source);
        // The second folder shows that the error ends only the folder it occurred in, not the
        // whole transfer.
        select(dialog->local_pane().tree(), {"loop", "fine"});
        transfer(*dialog, true);
        const QString error = "❌ Failed to upload directory loop/: Symbolic link loop: " +
                              to_qt((source / "loop" / "inner" / "up").string());
        QVERIFY2(log.has(error), qPrintable(log.all()));
        QVERIFY(log.has("✅ Uploaded directory: fine/ (1 items)"));
        // The one item is g.txt. The folder with the error adds nothing to the sum.
        QCOMPARE(dialog->progress_label()->text(), QString("Upload complete - 1 items transferred"));
    }

    void a_file_that_vanishes_between_counting_and_copying_is_skipped() {
        const stdfs::path remote = remote_dir(*lab_, "vanish-src");
        // The names put the big file first in the download, and its size leaves time to delete the
        // other one while it is being copied.
        write_file(remote / "vanish" / "a-big.bin", random_bytes(64 * 1024 * 1024, 7));
        write_file(remote / "vanish" / "z-victim.txt", "gone soon");
        SftpLab::give_to_user(remote);
        const stdfs::path local = stdfs::path(std::getenv("HOME")) / "vanish-dl";
        stdfs::create_directories(local);

        auto dialog = open_dialog();
        LogLines log(*dialog);
        log_in(*dialog, remote);
        show_local(*dialog, local);
        select(dialog->remote_pane().tree(), {"vanish"});
        // Listed and counted by now; removed while the big file before it is on its way.
        connect(dialog.get(), &SFTPDialog::logged, dialog.get(), [&](const QString& message, const QString&) {
            // The announcement of a-big.bin is the moment to strike: the folder has been counted,
            // but z-victim.txt has not been reached yet.
            if (message == "  → a-big.bin") stdfs::remove(remote / "vanish" / "z-victim.txt");
        });
        transfer(*dialog, false);

        // The folder is announced with 2 files because the count was made before the deletion, and
        // finishes with 1 because a skipped file is no item. The skip is a warning, not an error,
        // so the folder still ends as uploaded or downloaded in full.
        QVERIFY(log.has("📁 Downloading directory: vanish/ (2 files)"));
        QVERIFY2(log.has("⚠ Skipping vanished file: " + to_qt((remote / "vanish" / "z-victim.txt").string())),
                 qPrintable(log.all()));
        QVERIFY(log.has("✅ Downloaded directory: vanish/ (1 items)"));
        QCOMPARE(dialog->progress_label()->text(), QString("Download complete - 1 items transferred"));
        QCOMPARE(names_in(local / "vanish"), QStringList({"a-big.bin"}));
        QVERIFY(orvel::test::slurp(local / "vanish" / "a-big.bin") == random_bytes(64 * 1024 * 1024, 7));
    }

    // Many small files move together; what the walk says about the entries between them still
    // comes in the walk's order, each note after its own entry.
    void notes_keep_their_place_among_the_files_of_a_batch() {
        // Files and links alternate by name from a to e, so every note has a file before and after
        // it. A note that was held back or sent early would land in the wrong place.
        const stdfs::path remote = remote_dir(*lab_, "notes");
        write_file(remote / "mixed" / "a.txt", "a");
        stdfs::create_directories(remote / "elsewhere");
        stdfs::create_symlink(remote / "elsewhere", remote / "mixed" / "b-folder-link");
        write_file(remote / "mixed" / "c.txt", "c");
        stdfs::create_symlink(remote / "nowhere", remote / "mixed" / "d-dangling");
        write_file(remote / "mixed" / "e.txt", "e");
        write_file(remote / "up" / "mixed" / "a.txt", "old");  // an upload over it writes hidden names first
        SftpLab::give_to_user(remote);
        const stdfs::path home = std::getenv("HOME");
        const stdfs::path local = home / "notes-dl";
        stdfs::create_directories(local);

        auto dialog = open_on(remote, local);
        LogLines log(*dialog);
        select(dialog->remote_pane().tree(), {"mixed"});
        transfer(*dialog, false);
        const QString in = to_qt((remote / "mixed").string());
        // The count of 5 includes both links, since they are announced like files and skipped only
        // afterwards. The closing line counts the 3 real files.
        QCOMPARE(log.from_to("📁 Downloading directory: mixed/ (5 files)", "✅"),
                 QStringList({"📁 Downloading directory: mixed/ (5 files)", "  → a.txt", "  → b-folder-link",
                              "⚠ Skipping link to a directory: " + in + "/b-folder-link", "  → c.txt", "  → d-dangling",
                              "⚠ Skipping dangling link: " + in + "/d-dangling", "  → e.txt",
                              "✅ Downloaded directory: mixed/ (3 items)"}));
        QCOMPARE(names_in(local / "mixed"), QStringList({"a.txt", "c.txt", "e.txt"}));

        // And back up, the dangling link among the files.
        stdfs::create_symlink(home / "nowhere", local / "mixed" / "d-dangling");
        dialog->remote_pane().path_input()->setText(to_qt((remote / "up").string()));
        dialog->refresh_remote_listing();
        select(dialog->local_pane().tree(), {"mixed"});
        transfer(*dialog, true);
        QStringList expected{"📁 Uploading directory: mixed/ (4 files)"};
        // The download came in name order, but the upload follows the local folder's own order,
        // which differs between file systems. The expected lines are therefore built from that
        // order.
        for (const std::string& name : walk_order(local / "mixed")) {
            expected << to_qt("  → " + name);
            if (name == "d-dangling")
                expected << to_qt("⚠ Skipping dangling link: " + (local / "mixed" / name).string());
        }
        expected << "✅ Uploaded directory: mixed/ (3 items)";
        QCOMPARE(log.from_to(expected.first(), "✅"), expected);
        // The list includes names with a leading dot, so it also shows that no temporary file
        // remains beside the replaced one.
        QCOMPARE(names_in(remote / "up" / "mixed"), QStringList({"a.txt", "c.txt", "e.txt"}));
        QCOMPARE(orvel::test::slurp(remote / "up" / "mixed" / "a.txt"), std::string("a"));
    }

    // A failure ends its folder where a walk one file at a time would have stopped: the files
    // before it arrived, none after it, although the batch had them on their way.
    void a_failure_amid_a_batch_leaves_nothing_after_it() {
        const stdfs::path home = std::getenv("HOME");
        const stdfs::path source = home / "stop-src";
        // 40 small files, f00 to f39, each with its own seed and a size from 3000 to 3039 bytes,
        // so that many are in progress at once and no two are alike.
        for (int i = 0; i < 40; ++i)
            write_file(source / "tree" / QString("f%1").arg(i, 2, 10, QChar('0')).toStdString(),
                       random_bytes(3000 + i, i));
        const std::vector<std::string> order = walk_order(source / "tree");
        // The middle of the walk, position 20 of 40, so that there are files both before and after
        // the failure.
        const std::string blocked = order[order.size() / 2];

        // Upload over a folder where a folder stands in the way of one file's rename.
        const stdfs::path up = remote_dir(*lab_, "stop-up");
        // A folder that contains something cannot be replaced by renaming a file onto it, so
        // exactly this file fails, and only in its last step.
        write_file(up / "tree" / blocked / "keep", "k");
        SftpLab::give_to_user(up);
        auto dialog = open_on(up, source);
        LogLines log(*dialog);
        select(dialog->local_pane().tree(), {"tree"});
        transfer(*dialog, true);
        QVERIFY2(log.has_prefix("❌ Failed to upload directory tree/: "), qPrintable(log.all()));
        // A folder that ends with an error counts as 0 items, although the files before the
        // failure are on the server.
        QCOMPARE(dialog->progress_label()->text(), QString("Upload complete - 0 items transferred"));
        QStringList arrived;
        // Files ahead of the blocked one in the walk must be there in full. The blocked name is in
        // the expected list too, but as the folder that was in the way.
        for (const std::string& name : order) {
            if (name == blocked) break;
            arrived << to_qt(name);
            QVERIFY(orvel::test::slurp(up / "tree" / name) == orvel::test::slurp(source / "tree" / name));
        }
        arrived << to_qt(blocked);
        arrived.sort();
        QCOMPARE(names_in(up / "tree"), arrived);
        QCOMPARE(names_in(up / "tree" / blocked), QStringList({"keep"}));

        // Download of a folder with a file the trainee may not read.
        const stdfs::path down = remote_dir(*lab_, "stop-down");
        // A copy without options takes the files directly in the folder and no subfolders, which
        // is enough for this flat tree.
        stdfs::copy(source / "tree", down / "tree");
        // The folder is handed over first, and f20 is then given back to root with no permissions.
        // In the other order the hand-over would undo the change of owner.
        SftpLab::give_to_user(down);
        ::chmod((down / "tree" / "f20").c_str(), 0);
        ::chown((down / "tree" / "f20").c_str(), 0, 0);
        const stdfs::path local = home / "stop-dl";
        stdfs::create_directories(local);
        dialog->remote_pane().path_input()->setText(to_qt(down.string()));
        dialog->refresh_remote_listing();
        show_local(*dialog, local);
        select(dialog->remote_pane().tree(), {"tree"});
        transfer(*dialog, false);
        QVERIFY2(log.has("❌ Failed to download directory tree/: Permission denied: " +
                         to_qt((down / "tree" / "f20").string())),
                 qPrintable(log.all()));
        QStringList before;
        // Downloads go by name, so f00 to f19 arrive, f20 fails and f21 to f39 must be absent,
        // even those already requested.
        for (int i = 0; i < 20; ++i) before << QString("f%1").arg(i, 2, 10, QChar('0'));
        QCOMPARE(names_in(local / "tree"), before);
        for (const QString& name : before)
            QVERIFY(orvel::test::slurp(local / "tree" / name.toStdString()) ==
                    orvel::test::slurp(source / "tree" / name.toStdString()));
    }

    // Cancel while a batch has many files on their way: every file is whole or absent (or, over
    // an existing folder, still the old one), no temporary name stays, and the summary counts
    // the files that arrived.
    void cancel_amid_a_batch_keeps_only_whole_files() {
        const stdfs::path home = std::getenv("HOME");
        const stdfs::path source = home / "batch-src";
        constexpr int FILES = 1000;
        const std::size_t sizes[] = {100, 5000, 150000};  // the last takes several writes
        // The sizes rotate with the index: f0 has 100 bytes, f1 5000, f2 150000, f3 100 again.
        // Some 50 MB in all keep the transfer from ending before the cancel.
        for (int i = 0; i < FILES; ++i)
            write_file(source / "tree" / ("f" + std::to_string(i)), random_bytes(sizes[i % 3], i));
        enum class Case { fresh_folder, existing_folder, download };
        for (const Case c : {Case::fresh_folder, Case::existing_folder, Case::download}) {
            const bool upload = c != Case::download;
            // Both sides are cleared in each round, so the count on the disk belongs to this round
            // alone.
            const stdfs::path remote = remote_dir(*lab_, "batch-remote");
            if (c == Case::existing_folder) {
                for (int i = 0; i < FILES; ++i) write_file(remote / "tree" / ("f" + std::to_string(i)), "old");
            }
            if (c == Case::download) stdfs::copy(source / "tree", remote / "tree");
            SftpLab::give_to_user(remote);
            const stdfs::path local = home / "batch-dl";
            stdfs::remove_all(local);
            stdfs::create_directories(local);

            auto dialog = open_on(remote, upload ? source : local);
            LogLines log(*dialog);
            select(upload ? dialog->local_pane().tree() : dialog->remote_pane().tree(), {"tree"});
            int started = 0;
            connect(dialog.get(), &SFTPDialog::logged, dialog.get(), [&](const QString& message, const QString&) {
                // The hundredth announcement comes when the batch is well filled and hundreds of
                // files are still to go.
                if (message.startsWith("  → ") && ++started == 100) dialog->cancel_button()->click();
            });
            transfer(*dialog, upload);

            const QString verb = upload ? "Upload" : "Download";
            const QString label = dialog->progress_label()->text();
            const QRegularExpressionMatch counted =
                QRegularExpression(verb + " cancelled - (\\d+) items transferred before cancellation").match(label);
            QVERIFY2(counted.hasMatch(), qPrintable(label));
            const int n = counted.captured(1).toInt();
            // Neither bound is a fixed number because timing decides how many arrive. Zero or all
            // would mean that the cancel hit nothing worth testing.
            QVERIFY2(n > 0 && n < FILES, qPrintable(label));
            const stdfs::path copy = (upload ? remote : local) / "tree";
            QVERIFY2(hidden_in(copy).isEmpty(), qPrintable(hidden_in(copy).join(",")));
            int whole = 0;
            for (const auto& entry : stdfs::directory_iterator(copy)) {
                const std::string content = orvel::test::slurp(entry.path());
                // An untouched old file is allowed only where old files existed, and it does not
                // count as transferred. It cannot be mistaken for a new one, as the shortest new
                // file has 100 bytes.
                if (c == Case::existing_folder && content == "old") continue;
                QVERIFY2(content == orvel::test::slurp(source / "tree" / entry.path().filename()),
                         qPrintable(QString::fromStdString(entry.path().string())));
                ++whole;
            }
            // The summary must match the disk exactly: one more means a file was counted that
            // never arrived, one less that a file arrived without being counted.
            QCOMPARE(whole, n);
            QVERIFY(log.has(QString("✅ %1ed directory: tree/ (%2 items)").arg(verb).arg(n)));
            QStringList shown = log.lines.filter(QRegularExpression("^  → "));
            // removeDuplicates returns how many entries it dropped, so 0 means that no file was
            // announced twice.
            QCOMPARE(shown.removeDuplicates(), 0);
        }
    }

    void server_names_are_text_and_hostile_ones_are_refused() {
        const stdfs::path remote = remote_dir(*lab_, "names");
        write_file(remote / "<b>x", "bold");
        // The C++ escape stands for one backslash, which is an ordinary character in a Linux file
        // name. The server can really hold this file, yet the dialog refuses the name.
        write_file(remote / "odd" / "a\\b", "x");
        SftpLab::give_to_user(remote);
        const stdfs::path home = std::getenv("HOME");
        const stdfs::path local = home / "dl" / "here";
        stdfs::create_directories(local);
        // A snapshot of the folder above the target. A download that escaped through ".." would
        // add a name here, which the comparison at the end would show.
        const QStringList around = names_in(home / "dl");

        auto dialog = open_dialog();
        LogLines log(*dialog);
        log_in(*dialog, remote);
        show_local(*dialog, local);
        QTreeWidget* tree = dialog->remote_pane().tree();
        QCOMPARE(row_texts(tree), QStringList({"📁 odd", "📄 <b>x"}));
        // What a hostile server could list.
        const std::string elsewhere = (remote / "<b>x").string();
        // A real folder cannot list these names as files, so the rows are put into the pane
        // directly. Their path leads to an existing, readable file, so the refusal can come only
        // from the name.
        for (const char* name : {"..", "a/b", "<b>x</b>"})
            dialog->remote_pane().add_row({name, false, elsewhere, 4}, "4.0 B", "rw-r--r--");
        // The two listed rows have the indexes 0 and 1, so the three added ones are 2, 3 and 4.
        QCOMPARE(tree->topLevelItem(4)->text(0), QString("📄 <b>x</b>"));
        select(tree, {"<b>x", "..", "a/b", "<b>x</b>", "odd"});
        transfer(*dialog, false);

        QVERIFY(log.has("✅ Downloaded file: <b>x"));
        for (const char* name : {"..", "a/b", "<b>x</b>"}) {
            // One arg() call fills both places marked %1, so the name appears twice in the line.
            const QString line =
                QString("❌ Failed to download %1: Refusing unsafe file name from the server: \"%1\"").arg(name);
            QVERIFY2(log.has(line), qPrintable(line + "\n" + log.all()));
        }
        QVERIFY2(
            log.has("❌ Failed to download directory odd/: Refusing unsafe file name from the server: \"a\\b\" in " +
                    to_qt((remote / "odd").string())),
            qPrintable(log.all()));
        QCOMPARE(dialog->progress_label()->text(), QString("Download complete - 1 items transferred"));
        QCOMPARE(names_in(local), QStringList({"<b>x", "odd"}));
        // The folder itself was created before its content was refused, but nothing was written
        // into it.
        QVERIFY(stdfs::is_empty(local / "odd"));
        QCOMPARE(names_in(home / "dl"), around);
        // Shown as typed in the log, never as markup.
        const QString shown = dialog->output_text()->toPlainText();
        QVERIFY(shown.contains("✅ Downloaded file: <b>x\n"));
        QVERIFY(shown.contains("❌ Failed to download <b>x</b>: "));
    }

    void new_folders_and_renames_on_both_sides() {
        const stdfs::path local = stdfs::path(std::getenv("HOME")) / "edit";
        stdfs::create_directories(local);
        write_file(local / "keep.txt", "k");
        write_file(local / "other.txt", "o");
        const stdfs::path remote = remote_dir(*lab_, "edit");
        write_file(remote / "keep.txt", "k");
        SftpLab::give_to_user(remote);

        enum class Act { make, rename };
        // The rows run in this order on one dialog and build on each other: "made" is created,
        // then renamed. Creating it again succeeds locally but is an error on the server, hence
        // the two different second rows.
        const struct {
            bool remote;
            Act act;
            QStringList selected;
            std::optional<QString> answer;  ///< the input box's answer; none: no input box
            const char* box;                ///< a box after the input ("" for none)
            QString log;                    ///< the line logged ("" for none)
            const char* exists;             ///< a path that must exist afterwards ("" for none)
        } cases[] = {
            {false, Act::make, {}, "made", "", "✅ Created local folder: made", "made"},
            {false, Act::make, {}, "made", "", "✅ Created local folder: made", "made"},
            {false, Act::make, {}, "a/b", "Invalid Name", "", ""},
            {false, Act::make, {}, "..", "Invalid Name", "", ""},
            {false, Act::rename, {"made"}, "renamed", "", "✅ Renamed: made → renamed", "renamed"},
            {false, Act::rename, {"renamed"}, "renamed", "", "", "renamed"},
            {false, Act::rename, {"keep.txt"}, "x/y", "Invalid Name", "", "keep.txt"},
            {false, Act::rename, {}, std::nullopt, "No Selection", "", ""},
            {false, Act::rename, {"keep.txt", "other.txt"}, std::nullopt, "Multiple Selection", "", ""},
            {true, Act::make, {}, "made", "", "✅ Created remote folder: made", "made"},
            {true, Act::make, {}, "made", "Error", "", "made"},
            {true, Act::make, {}, ".", "Invalid Name", "", ""},
            {true, Act::rename, {"made"}, "renamed", "", "✅ Renamed: made → renamed", "renamed"},
            {true, Act::rename, {"keep.txt"}, "/etc/x", "Invalid Name", "", "keep.txt"},
            {true, Act::rename, {}, std::nullopt, "No Selection", "", ""},
        };
        auto dialog = open_dialog();
        LogLines log(*dialog);
        log_in(*dialog, remote);
        show_local(*dialog, local);
        int row = 0;
        for (const auto& c : cases) {
            const QString what = QString("case %1").arg(row++);
            SFTPFilePane& pane = c.remote ? dialog->remote_pane() : dialog->local_pane();
            // An empty list clears the selection, which the "No Selection" rows depend on.
            select(pane.tree(), c.selected);
            ScriptedAsk script;
            {
                ScopedAsk scoped(script);
                if (c.answer) script.expect_input(c.act == Act::make ? "Create New Folder" : "Rename Item", c.answer);
                const QString box = c.box;
                if (box == "Invalid Name") script.expect_warning(box);
                if (box == "Error") script.expect_critical(box);
                if (box == "No Selection" || box == "Multiple Selection") script.expect_information(box);
                // Taken just before the click, so that each row is judged only by the lines it
                // adds.
                const int logged = log.lines.size();
                (c.act == Act::make ? pane.newfolder_button() : pane.rename_button())->click();
                QVERIFY2(script.finished(), qPrintable(what));
                // Three outcomes: a refused or pointless action logs nothing, a successful one
                // adds exactly its line, and a server error has no fixed text, so only its
                // beginning is compared. Renaming "renamed" to itself belongs to the first group.
                if (c.log.isEmpty() && QString(c.box) != "Error") {
                    QVERIFY2(log.lines.size() == logged, qPrintable(what + ": " + log.all()));
                } else if (!c.log.isEmpty()) {
                    QVERIFY2(log.lines.size() == logged + 1 && log.lines.last() == c.log,
                             qPrintable(what + ": " + log.all()));
                } else {
                    QVERIFY2(log.lines.last().startsWith("❌ Failed to create folder: "), qPrintable(what));
                    QVERIFY(script.asked().back().text.startsWith("Failed to create folder:\n\n"));
                }
            }
            if (*c.exists) QVERIFY2(stdfs::exists((c.remote ? remote : local) / c.exists), qPrintable(what));
        }
        // Without this folder, "a/b" was refused as a whole and not carried out in part. The
        // "made" folders must be gone because they were renamed, not copied.
        QVERIFY(!stdfs::exists(local / "a"));
        QVERIFY(!stdfs::exists(local / "made"));
        QVERIFY(!stdfs::exists(remote / "made"));
        QVERIFY(row_texts(dialog->remote_pane().tree()).contains("📁 renamed"));
    }

    void files_over_4_gib_show_true_percentages_and_stop_without_leftovers() {
        // 4 GiB + 1 MiB: a size kept in 32 bits would read 1 MiB and put the bar at 100 at once.
        const std::uintmax_t size = (std::uintmax_t{4} << 30) + (1 << 20);
        const stdfs::path home = std::getenv("HOME");
        // The size is 4,296,015,872 bytes, so one percent is about 43 MB. That much has to be
        // transferred before the bar may show 1.
        sparse_file(home / "huge.bin", size);
        const stdfs::path up = remote_dir(*lab_, "huge-up");
        write_file(up / "huge.bin", "the old content");  // replaced only by a whole new one
        SftpLab::give_to_user(up);

        // Upload, ended by closing the window: the transfer stops, then the session closes.
        {
            auto dialog = open_dialog();
            LogLines log(*dialog);
            log_in(*dialog, up);
            show_local(*dialog, home);
            select(dialog->local_pane().tree(), {"huge.bin"});
            std::uintmax_t sent_at_one_percent = 0;
            connect(dialog->progress_bar(), &QProgressBar::valueChanged, dialog.get(), [&](int value) {
                // The first value of 1 or more is the trigger, and the recorded size keeps later
                // values from acting again. A size of 0 would mean that no temporary file was
                // found.
                if (value >= 1 && sent_at_one_percent == 0) {
                    sent_at_one_percent = part_size(up, ".huge.bin.orvel-");
                    dialog->close();
                }
            });
            ScriptedAsk script;
            ScopedAsk scoped(script);
            script.expect_question("Confirm Upload", QMessageBox::Yes);
            dialog->upload_selected();
            // The Close button is blocked during a transfer, so the test closes the window itself,
            // which stays possible.
            QVERIFY(!dialog->close_button()->isEnabled());
            QTRY_VERIFY_WITH_TIMEOUT(sent_at_one_percent > 0, TRANSFER_WAIT_MS);
            QVERIFY(dialog->isVisible());  // the close waits for the transfer's end
            QTRY_VERIFY_WITH_TIMEOUT(!dialog->isVisible(), TRANSFER_WAIT_MS);
            // The temporary file must already hold at least one percent when the bar says so. With
            // a size cut to 1 MiB the bar would move much too early and this would fail.
            QVERIFY2(sent_at_one_percent * 100 >= size, qPrintable(QString::number(sent_at_one_percent)));
            QVERIFY(log.has("⚠ Transfer cancelled by user"));
            QVERIFY(log.has("⚠ Upload cancelled by user (0 items transferred)"));
            // The disconnect is the last line, after the cancel messages, which shows that the
            // session outlived the transfer that was using it.
            QCOMPARE(log.lines.last(), QString("🔌 Disconnected from remote server"));
            QVERIFY(!dialog->sftp_client());
            QCOMPARE(names_in(up), QStringList({"huge.bin"}));
            QCOMPARE(orvel::test::slurp(up / "huge.bin"), std::string("the old content"));
        }
        stdfs::remove(home / "huge.bin");

        // Download, ended by Cancel: the temporary file goes, no file takes the final name.
        const stdfs::path remote = remote_dir(*lab_, "huge-down");
        sparse_file(remote / "huge.bin", size);
        SftpLab::give_to_user(remote);
        const stdfs::path local = home / "huge-dl";
        stdfs::create_directories(local);
        auto dialog = open_dialog();
        LogLines log(*dialog);
        log_in(*dialog, remote);
        show_local(*dialog, local);
        select(dialog->remote_pane().tree(), {"huge.bin"});
        // The size is 4 GiB and a 1024th more, which rounds to 4.0 at one decimal.
        QCOMPARE(dialog->remote_pane().tree()->topLevelItem(0)->text(1), QString("4.0 GB"));
        std::uintmax_t received_at_one_percent = 0;
        connect(dialog->progress_bar(), &QProgressBar::valueChanged, dialog.get(), [&](int value) {
            if (value >= 1 && received_at_one_percent == 0) {
                received_at_one_percent = part_size(local, ".huge.bin.orvel-");
                dialog->cancel_button()->click();
            }
        });
        transfer(*dialog, false);
        QVERIFY2(received_at_one_percent * 100 >= size, qPrintable(QString::number(received_at_one_percent)));
        QCOMPARE(dialog->progress_label()->text(),
                 QString("Download cancelled - 0 items transferred before cancellation"));
        QVERIFY(stdfs::is_empty(local));
        // Cancel ends only the transfer, whereas closing the window ended the session too.
        QVERIFY(dialog->is_connected());
    }

    void escape_close_and_the_window_control_all_disconnect() {
        const stdfs::path remote = remote_dir(*lab_, "closing");
        // The three ways out must have the same effect. With no transfer running, the window is
        // hidden at once and nothing has to be awaited.
        for (const char* how : {"escape", "close button", "window"}) {
            auto dialog = open_dialog();
            LogLines log(*dialog);
            log_in(*dialog, remote);
            QSignalSpy rejected(dialog.get(), &QDialog::rejected);
            if (QString(how) == "escape") QTest::keyClick(dialog.get(), Qt::Key_Escape);
            if (QString(how) == "close button") dialog->close_button()->click();
            if (QString(how) == "window") dialog->close();
            QVERIFY2(!dialog->isVisible(), how);
            // Exactly one signal: a close that ran through the rejection twice would be counted
            // here.
            QCOMPARE(rejected.count(), 1);
            QCOMPARE(log.lines.last(), QString("🔌 Disconnected from remote server"));
            QVERIFY(!dialog->is_connected());
            QVERIFY(!dialog->sftp_client());
        }
    }

    void navigation_and_sizes() {
        QCOMPARE(SFTPDialog::_format_size(512), QString("512.0 B"));
        QCOMPARE(SFTPDialog::_format_size(1536), QString("1.5 KB"));
        // 2048 shifted left by 40 bits is 2048 times 1024^4 bytes. TB is the largest unit shown,
        // so the number grows past 1024 instead of moving on to a further one.
        QCOMPARE(SFTPDialog::_format_size(std::uint64_t{2048} << 40), QString("2048.0 TB"));

        const stdfs::path remote = remote_dir(*lab_, "nav");
        stdfs::create_directories(remote / "inner");
        stdfs::create_symlink(remote / "inner", remote / "link");
        SftpLab::give_to_user(remote);
        auto dialog = open_dialog();
        log_in(*dialog, remote);
        QLineEdit* path = dialog->remote_pane().path_input();
        // The root stays the root, a slash at the end does not count as a level, and a relative
        // path without a parent goes to the root.
        const struct {
            QString from;
            QString to;
        } ups[] = {{"/", "/"}, {"/home/trainee/", "/home"}, {"docs", "/"}, {"/tmp", "/"}};
        for (const auto& up : ups) {
            path->setText(up.from);
            dialog->remote_pane().up_button()->click();
            QCOMPARE(path->text(), up.to);
        }
        // A link to a folder is shown as a file and double-clicking it does nothing.
        path->setText(to_qt(remote.string()));
        dialog->refresh_remote_listing();
        QTreeWidget* tree = dialog->remote_pane().tree();
        QCOMPARE(row_texts(tree), QStringList({"📁 inner", "📄 link"}));
        // The slots are called directly with the item and column 0. The link at index 1 has to
        // leave the path alone, while the folder at index 0 moves into it and lists it.
        dialog->remote_item_double_clicked(tree->topLevelItem(1), 0);
        QCOMPARE(path->text(), to_qt(remote.string()));
        dialog->remote_item_double_clicked(tree->topLevelItem(0), 0);
        QCOMPARE(path->text(), to_qt((remote / "inner").string()));
        QCOMPARE(dialog->remote_pane().status()->text(), QString("0 items"));

        QLineEdit* local = dialog->local_pane().path_input();
        local->setText("/");
        dialog->local_pane().up_button()->click();
        QCOMPARE(local->text(), QString("/"));
        // The "~" is expanded before the lookup, and a missing folder is reported only in the
        // status text of the pane.
        local->setText("~/nowhere");
        dialog->refresh_local_listing();
        QCOMPARE(dialog->local_pane().status()->text(), QString("Path not found"));
    }
};

ORVEL_DESKTOP_TEST_MAIN(TestSFTPDialog)
#include "test_sftp_dialog.moc"
