// The classroom list panel and the add dialog: the selection rule after each refresh against a
// real registry and real processes, rename through the context menu while refreshes rebuild
// the tree, clean-up and the other boxes answered through a scripted Ask, and the add dialog's
// checks.
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTreeWidget>
#include <QtTest>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "core/process/process_table.h"
#include "core/registry/connection_manager.h"
#include "desktop/shell/add_connection_dialog.h"
#include "desktop/shell/connection_list_panel.h"
#include "desktop/shell/logo_search.h"
#include "desktop/shell/rename_connection_dialog.h"
#include "desktop_test_env.h"
#include "scripted_ask.h"
#include "stand_in.h"
#include "throwaway_home.h"

using namespace orvel;
using namespace orvel::gui;
using orvel::gui::test::ScriptedAsk;
using orvel::gui::test::StandIn;
using orvel::gui::test::ThrowawayHome;

namespace {

constexpr const char* URL = "wss://lab.example.net/socks5";

// A file that cannot be opened reads as an empty string, so a comparison of two reads means
// something only when the file exists.
std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Matches the SKU column exactly, case included. The pointer holds only until the next refresh
// rebuilds the tree, so callers look the row up again each time instead of keeping it.
QTreeWidgetItem* row_of(QTreeWidget* tree, const QString& sku) {
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        if (tree->topLevelItem(i)->text(1) == sku) return tree->topLevelItem(i);
    return nullptr;
}

/// Runs `act` on the next modal dialog of type T once it is open.
template <class T, class Act>
void when_dialog_opens(Act act) {
    // The zero-delay timer fires only when an event loop runs, which is the loop of the dialog
    // itself. Arm this before the call that opens the dialog, since that call blocks until the
    // dialog closes. `act` is captured by copy because this function has returned by then.
    QTimer::singleShot(0, [act] {
        // Keeps processing events until a dialog of the right type is the active modal widget. On
        // a timeout the macro returns from the lambda, so `act` never runs on a null pointer.
        QTRY_VERIFY(qobject_cast<T*>(QApplication::activeModalWidget()) != nullptr);
        act(*qobject_cast<T*>(QApplication::activeModalWidget()));
    });
}

}  // namespace

// Each test gets a fresh home and registry from init(), builds its own panel or dialog on the
// stack, and compares what the widget shows with what the registry holds. The panel learns of
// registry changes only through a refresh, so tests change the registry first and refresh
// afterwards.
class ConnectionListPanelTest final : public QObject {
    Q_OBJECT

private slots:
    void init() {
        home_ = std::make_unique<ThrowawayHome>();
        registry_ = std::make_unique<ConnectionManager>();
    }
    // Qt Test calls this after each test, failed ones included. The registry goes before the home
    // it was created under, the reverse of init().
    void cleanup() {
        registry_.reset();
        home_.reset();
    }

    // One panel goes through all the steps, so each step starts from the selection the previous
    // one left behind. Reordering them changes the expected SKUs.
    void selection_rule_after_each_refresh() {
        StandIn a(home_->path(), "wstunnel");
        StandIn b(home_->path(), "wstunnel");
        registry_->add_connection("aa1", URL, 1080, std::nullopt, a.pid());
        registry_->add_connection("bb2", URL, 1081, std::nullopt, b.pid());
        ConnectionListPanel panel(*registry_);
        // The spy is attached after the panel is built, so it counts only what later refreshes
        // announce, not the selection made at start.
        QSignalSpy announced(&panel, &ConnectionListPanel::connection_selected);

        // Two live at start: the last one is selected; later refreshes neither move nor announce it.
        QCOMPARE(panel.selected_sku(), std::optional<QString>("bb2"));
        panel.refresh_connections();
        QCOMPARE(panel.selected_sku(), std::optional<QString>("bb2"));
        QCOMPARE(announced.count(), 0);

        // The user's choice survives the periodic refresh, unannounced.
        panel.tree()->setCurrentItem(row_of(panel.tree(), "aa1"));
        panel.refresh_connections();
        QCOMPARE(panel.selected_sku(), std::optional<QString>("aa1"));
        // The zero covers setCurrentItem() as well as the refresh: moving the current row from
        // code does not emit connection_selected either.
        QCOMPARE(announced.count(), 0);

        // A new live classroom is selected and announced once.
        StandIn c(home_->path(), "wstunnel");
        registry_->add_connection("cc3", URL, 1082, std::nullopt, c.pid());
        panel.refresh_connections();
        QCOMPARE(panel.selected_sku(), std::optional<QString>("cc3"));
        QCOMPARE(announced.count(), 1);
        // takeFirst() also removes the record from the spy, so the next count starts from zero
        // again.
        QCOMPARE(announced.takeFirst().at(0).toString(), QString("cc3"));
        // By the second refresh cc3 is no longer new, so it stays selected without another
        // announcement.
        panel.refresh_connections();
        QCOMPARE(announced.count(), 0);

        // The selected classroom goes: the last live one takes its place, announced.
        registry_->remove_connection("cc3");
        panel.refresh_connections();
        // aa1 and bb2 are both live here. The last in the list wins, not aa1, which the user had
        // picked earlier.
        QCOMPARE(panel.selected_sku(), std::optional<QString>("bb2"));
        QCOMPARE(announced.count(), 1);
        announced.clear();

        // It goes and none is live: nothing is selected.
        a.stop();
        registry_->remove_connection("bb2");
        panel.refresh_connections();
        QCOMPARE(panel.selected_sku(), std::nullopt);
        QCOMPARE(announced.count(), 0);
    }

    void rows_show_status_pid_and_entries_without_pid() {
        StandIn live(home_->path(), "wstunnel");
        StandIn foreign(home_->path(), "editor");
        registry_->add_connection("live1", URL, 1080, "Live Lab", live.pid());
        // The pid exists but belongs to a process with another name, as when a number is reused
        // after a tunnel has ended. An existing pid alone therefore does not make a row live.
        registry_->add_connection("reused", URL, 1081, std::nullopt, foreign.pid());
        registry_->add_connection("nopid", URL, 1082);
        ConnectionListPanel panel(*registry_);
        const struct {
            const char* sku;
            const char* status;
            QString pid;
        } rows[] = {
            {"live1", "●", QString::number(live.pid())},
            {"reused", "○", QString::number(foreign.pid())},
            {"nopid", "●", "--"},  // keeps its recorded status
        };
        for (const auto& r : rows) {
            const QTreeWidgetItem* item = row_of(panel.tree(), r.sku);
            // Ends the test before a missing row is dereferenced, and prints which SKU was
            // missing.
            QVERIFY2(item, r.sku);
            QCOMPARE(item->text(0), QString(r.status));
            QCOMPARE(item->text(4), r.pid);
        }
        // The panel is never shown, so isVisible() would be false for both widgets. isHidden()
        // tells which one the panel itself has hidden.
        QVERIFY(!panel.tree()->isHidden());
        QVERIFY(panel.empty_label()->isHidden());
    }

    // Three event loops nest here: the menu runs inside the emit, and the rename dialog inside the
    // menu's action. Each step is therefore queued before the call that blocks, and the checks
    // after the emit see the finished rename.
    void rename_through_the_menu_survives_refreshes_underneath() {
        StandIn live(home_->path(), "wstunnel");
        registry_->add_connection("qx150", URL, 1081, "Old Name", live.pid());
        registry_->add_connection("mt121", URL, 1082);
        ConnectionListPanel panel(*registry_);

        QTimer::singleShot(0, [this, &panel] {
            QTRY_VERIFY(qobject_cast<QMenu*>(QApplication::activePopupWidget()) != nullptr);
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            // The action positions matter: the Return key below triggers the one at index 0, which
            // must be the rename.
            QCOMPARE(menu->actions().size(), 3);
            QCOMPARE(menu->actions().at(1)->text(), QString("Disconnect qx150"));
            // The list changes while the menu is open: every row it was opened over is rebuilt.
            registry_->add_connection("zz1", URL, 1083);
            // Rebuilding deletes the row items the menu was opened over. The rename still has to
            // reach qx150, so it must depend on the SKU and not on a row pointer.
            panel.refresh_connections();
            // Armed before the key press, because the press opens the dialog and does not return
            // to this lambda until the dialog is done.
            when_dialog_opens<RenameConnectionDialog>([this, &panel](RenameConnectionDialog& dialog) {
                registry_->add_connection("zz2", URL, 1084);
                panel.refresh_connections();
                // Spaces and capitals are put in on purpose: the entry has to be stored as qx151,
                // trimmed and in lower case.
                dialog.sku_input()->setText("  QX151 ");
                dialog.name_input()->setText("New Name");
                dialog.accept();
            });
            menu->setActiveAction(menu->actions().at(0));
            QTest::keyClick(menu, Qt::Key_Return);
        });
        // The signal carries a position in the tree's viewport, and visualItemRect() uses the same
        // coordinates, so the centre of the rectangle lands on the qx150 row.
        const QRect row = panel.tree()->visualItemRect(row_of(panel.tree(), "qx150"));
        emit panel.tree()->customContextMenuRequested(row.center());

        QVERIFY(!registry_->get_connection("qx150"));
        const auto moved = registry_->get_connection("qx151");
        QVERIFY(moved);
        QCOMPARE(moved->name, std::string("New Name"));
        // A rename moves the record, it does not start a new one: port and pid must carry over, or
        // the running tunnel would lose its entry.
        QCOMPARE(moved->socks5_port, 1081);
        QCOMPARE(moved->pid, std::optional<pid_t>(live.pid()));
        QVERIFY(row_of(panel.tree(), "qx151"));
        QVERIFY(!row_of(panel.tree(), "qx150"));
        // The SSH entries were written again for the new name.
        QVERIFY(slurp(registry_->config_file()).find("workstation-qx151") != std::string::npos);
    }

    void rename_refusals_and_no_change() {
        registry_->add_connection("qx150", URL, 1080, "Lab");
        registry_->add_connection("mt121", URL, 1081);
        ConnectionListPanel panel(*registry_);
        // The whole file is kept as text, so a change to any entry shows up in the later
        // comparisons, not just one to the renamed entry.
        const std::string before = slurp(registry_->config_file());

        // The same SKU in upper case changes nothing.
        when_dialog_opens<RenameConnectionDialog>([](RenameConnectionDialog& dialog) {
            dialog.sku_input()->setText("QX150");
            dialog.accept();
        });
        panel._rename_connection("qx150");
        QCOMPARE(slurp(registry_->config_file()), before);

        // A SKU in use: the registry's refusal, in a box; nothing changes.
        ScriptedAsk script;
        ScopedAsk scoped(script);
        // The expected box is queued before the dialog opens, since the refusal is raised while
        // _rename_connection() is still running.
        script.expect_warning("Rename Failed");
        when_dialog_opens<RenameConnectionDialog>([](RenameConnectionDialog& dialog) {
            dialog.sku_input()->setText("mt121");
            dialog.accept();
        });
        panel._rename_connection("qx150");
        QVERIFY(script.finished());
        QVERIFY(!script.asked().front().text.isEmpty());  // the registry's own message
        QCOMPARE(slurp(registry_->config_file()), before);

        // A SKU nobody has: nothing opens.
        panel._rename_connection("gone");
    }

    // Three of the four entries count as stale, for different reasons: "ended" has no process,
    // "reused" has a process with the wrong name, and "nopid" has nothing to check. The last one
    // goes even though its row shows a recorded live status.
    void cleanup_removes_stale_entries_and_says_so() {
        StandIn live(home_->path(), "wstunnel");
        StandIn foreign(home_->path(), "editor");
        registry_->add_connection("live1", URL, 1080, std::nullopt, live.pid());
        registry_->add_connection("ended", URL, 1081, std::nullopt, test::ended_pid());
        registry_->add_connection("reused", URL, 1082, std::nullopt, foreign.pid());
        registry_->add_connection("nopid", URL, 1083);
        ConnectionListPanel panel(*registry_);

        ScriptedAsk script;
        ScopedAsk scoped(script);
        // Answers are used in the order they are queued: the first click removes three entries,
        // and the second finds only live1 and removes nothing.
        script.expect_information("Cleanup Complete", "Removed 3 stale connection(s).");
        script.expect_information("Cleanup Complete", "No stale connections found.");
        QTest::mouseClick(panel.cleanup_button(), Qt::LeftButton);
        // No refresh is called here, so the clean-up itself has to bring the tree up to date.
        QCOMPARE(panel.tree()->topLevelItemCount(), 1);
        QTest::mouseClick(panel.cleanup_button(), Qt::LeftButton);
        QVERIFY(script.finished());
        QCOMPARE(registry_->list_connections().size(), std::size_t(1));
        QVERIFY(process::exists(foreign.pid()));  // clean-up stops nothing
    }

    void empty_registry_buttons_and_copy() {
        ConnectionListPanel panel(*registry_);
        QVERIFY(panel.tree()->isHidden());
        QVERIFY(!panel.empty_label()->isHidden());

        ScriptedAsk script;
        ScopedAsk scoped(script);
        // Queued in the order of the clicks below, Disconnect and then Test. The Refresh button
        // asks nothing and only emits its signal.
        script.expect_information("No Selection", "Click a connection in the list first, then click Disconnect.");
        script.expect_information("No Selection", "Click a connection in the list first, then click Test.");
        QSignalSpy refresh(&panel, &ConnectionListPanel::refresh_requested);
        QTest::mouseClick(panel.disconnect_button(), Qt::LeftButton);
        QTest::mouseClick(panel.test_button(), Qt::LeftButton);
        QTest::mouseClick(panel.refresh_button(), Qt::LeftButton);
        QVERIFY(script.finished());
        QCOMPARE(refresh.count(), 1);

        // The registry is empty, so the command has to be built without a stored record for qx150.
        panel._copy_ssh_command("qx150");
        QCOMPARE(QApplication::clipboard()->text(), QString("ssh trainee@workstation-qx150"));
    }

    // Each row of the table gets a new dialog and a new script. A row with a box title must be
    // refused with exactly that text, and a row with a result SKU must be accepted without a box.
    void add_dialog_checks_before_anything_starts() {
        struct Case {
            const char* url;
            QString sku;
            QStringList existing;
            const char* box_title;  ///< none: accepted
            const char* box_text;
            const char* result_sku;
        };
        // One character over the limit of 64.
        const QString long_sku(65, 'a');
        // The duplicate check ignores case, so QX150 collides with qx150, while the message quotes
        // the SKU as typed. A blank SKU takes the lowest free number: with conn-1 and conn-3 in
        // use the result is conn-2.
        const Case cases[] = {
            {"  ", "", {}, "Missing URL", "Please enter a server URL.", nullptr},
            {"wss://x.example/socks5",
             "QX150",
             {"qx150"},
             "Duplicate SKU",
             "A connection with SKU 'QX150' already exists.\nPlease use a different SKU or leave blank for "
             "auto-generation.",
             nullptr},
            {"wss://x.example/socks5",
             "my course",
             {},
             "Invalid SKU",
             "SKU can only contain letters, numbers, dots, hyphens, and underscores.\n\nExample: QX150, MT121, "
             "my-course",
             nullptr},
            {"wss://x.example/socks5", long_sku, {}, "Invalid SKU", "SKU too long (max 64 characters)", nullptr},
            {"wss://x.example/socks5", " Ab1.c_d-E ", {}, nullptr, nullptr, "ab1.c_d-e"},
            {"wss://x.example/socks5", "", {"conn-1", "conn-3"}, nullptr, nullptr, "conn-2"},
        };
        for (const Case& c : cases) {
            ScriptedAsk script;
            ScopedAsk scoped(script);
            if (c.box_title) script.expect_warning(c.box_title, c.box_text);
            AddConnectionDialog dialog(nullptr, nullptr, c.existing);
            dialog.url_input()->setText(c.url);
            dialog.sku_input()->setText(c.sku);  // the advanced section stays closed: its fields still count
            // Called directly, without exec(). A QDialog that has not been accepted reports
            // Rejected, so a refused input leaves that result in place.
            dialog.validate_and_accept();
            QVERIFY(script.finished());
            QCOMPARE(dialog.result() == QDialog::Accepted, c.result_sku != nullptr);
            if (c.result_sku) {
                QCOMPARE(dialog.get_values().sku, QString(c.result_sku));
                // The name field is left blank in each case, and the name then falls back to the
                // cleaned SKU.
                QCOMPARE(dialog.get_values().name, QString(c.result_sku));
                QCOMPARE(dialog.get_values().url, QString(c.url).trimmed());
            }
        }
    }

    void add_dialog_advanced_toggle() {
        AddConnectionDialog dialog;
        // The dialog is never shown, so isHidden() is used to read the section's own state. Two
        // clicks must bring back the closed state.
        QVERIFY(dialog.advanced_widget()->isHidden());
        QCOMPARE(dialog.advanced_toggle()->text(), QString("Advanced Options  ▸"));
        dialog.advanced_toggle()->click();
        QVERIFY(!dialog.advanced_widget()->isHidden());
        QCOMPARE(dialog.advanced_toggle()->text(), QString("Advanced Options  ▾"));
        dialog.advanced_toggle()->click();
        QVERIFY(dialog.advanced_widget()->isHidden());
    }

    // Files are added from the lowest priority to the highest, so each new one must replace the
    // previous answer. In the reverse order the later checks would prove nothing.
    void logo_search_order() {
        const auto base = home_->path() / "app" / "bin";
        const auto images = base / "Images";
        const auto beside = base.parent_path() / "Images";
        for (const auto& dir : {images, beside}) std::filesystem::create_directories(dir);
        auto touch = [](const std::filesystem::path& path) { std::ofstream(path) << "x"; };
        // The directory list is built once, before any logo exists. The files appear afterwards,
        // so find_logo() has to look at the disk on each call.
        const auto dirs = logo_search_dirs(base, Platform::Linux);

        QCOMPARE(find_logo(dirs), std::nullopt);
        touch(beside / "ORVEL-Logo.jpeg");
        QCOMPARE(find_logo(dirs), std::optional(beside / "ORVEL-Logo.jpeg"));
        touch(images / "ZVK-Logo.jpeg");  // an earlier directory wins over a better name later
        QCOMPARE(find_logo(dirs), std::optional(images / "ZVK-Logo.jpeg"));
        touch(images / "ORVEL-Logo.png");  // ORVEL before ZVK in the same directory
        QCOMPARE(find_logo(dirs), std::optional(images / "ORVEL-Logo.png"));
    }

private:
    std::unique_ptr<ThrowawayHome> home_;
    std::unique_ptr<ConnectionManager> registry_;
};

// The Q_OBJECT class is defined in a .cpp file, so the moc output has to be included after it for
// the meta-object code to be compiled.
ORVEL_DESKTOP_TEST_MAIN(ConnectionListPanelTest)

#include "test_connection_list_panel.moc"
