// The Firefox proxy dialog on real profile files in a throwaway home: the profile list, the
// status line for each state a user.js may be in, enabling, disabling and restoring with their
// boxes, a profile-less machine, and the classroom port the window offers. The switch proven
// with a real Firefox is in test_rdp_firefox_lab.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include "core/firefox/firefox_proxy.h"
#include "core/registry/connection_manager.h"
#include "desktop/common/ask.h"
#include "desktop/firefox/firefox_proxy_dialog.h"
#include "desktop/shell/connection_list_panel.h"
#include "desktop/shell/orvel_main_window.h"
#include "desktop/shell/output_terminal.h"
#include "desktop_test_env.h"
#include "modal_watch.h"
#include "scripted_ask.h"

using namespace orvel;
using namespace orvel::gui;
using orvel::gui::test::ScriptedAsk;
namespace fs = std::filesystem;
namespace ff = orvel::firefox_proxy;

using orvel::gui::test::entries;
using orvel::gui::test::when_shown;

namespace {

// HOME is read again on each call, so paths follow whatever home the test environment has set. It
// must be set, because building a path from a null pointer is undefined.
fs::path home() { return std::getenv("HOME"); }

// Makes the missing parent directories first, since ofstream creates none, and replaces a file
// that is already there. The stream is a temporary, closed at the end of its statement, so the
// text is on disk before a dialog reads it. Binary mode keeps the bytes as given for the exact
// comparisons made through read().
void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened gives an empty string, not an error. Comparing the result with a
// non-empty text therefore also proves that the file exists.
std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

/// Two profiles under `root` (relative to HOME), "default-release" marked default.
fs::path make_profiles(const std::string& root = ".mozilla/firefox") {
    const fs::path data = home() / root;
    fs::create_directories(data / "a1.default-release");
    fs::create_directories(data / "b2.work");
    // The work section comes first although it is numbered 1, and the default one comes second.
    // The combo is expected in this file order, so work is index 1 and default-release index 2
    // wherever a test sets the current index.
    write(data / "profiles.ini",
          "[Profile1]\nName=work\nIsRelative=1\nPath=b2.work\n\n"
          "[Profile0]\nName=default-release\nIsRelative=1\nPath=a1.default-release\nDefault=1\n\n"
          "[General]\nStartWithLastProfile=1\n");
    // The path returned is the default profile's directory, the one the dialog acts on while no
    // other entry is chosen. Tests put user.js and its backup there.
    return data / "a1.default-release";
}

// Clears both roots that make_profiles() is used with. remove_all() accepts a path that does not
// exist, so this also works on an empty home.
void no_firefox() {
    fs::remove_all(home() / ".mozilla");
    fs::remove_all(home() / ".config" / "mozilla");
}

}  // namespace

// Each test drives a real dialog or window against files under HOME and checks the labels, the
// boxes and the bytes on disk. Message boxes are answered by a ScriptedAsk queued before the click
// that raises them, so no test waits for a person.
class TestFirefoxProxyDialog final : public QObject {
    Q_OBJECT

private slots:
    // QtTest calls init() before each test function, so every one starts without a Firefox profile
    // and has to call make_profiles() if it needs some.
    void init() { no_firefox(); }

    void profile_list_from_either_root() {
        for (const char* root : {".mozilla/firefox", ".config/mozilla/firefox"}) {
            // Without this the second pass would still find the profiles of the first root, and
            // the list would not prove that the second root is searched.
            no_firefox();
            const fs::path profile = make_profiles(root);
            FirefoxProxyDialog dialog;
            QCOMPARE(entries(*dialog.profile_combo()),
                     QStringList({"(Default Profile)", "work", "default-release (default)"}));
            // Entry 0, "(Default Profile)", is current at the start and carries no path; the
            // optional stays empty until a named profile is picked.
            QVERIFY(!dialog.get_selected_profile_path());
            dialog.profile_combo()->setCurrentIndex(2);
            QCOMPARE(*dialog.get_selected_profile_path(), profile.string());
        }
        // With no profiles left, entry 0 is still offered, so the combo is never empty. The port
        // starts at 1080 unless the third constructor argument gives another.
        no_firefox();
        FirefoxProxyDialog dialog;
        QCOMPARE(entries(*dialog.profile_combo()), QStringList({"(Default Profile)"}));
        QCOMPARE(dialog.port_input()->value(), 1080);
        QCOMPARE(FirefoxProxyDialog(nullptr, nullptr, 1083).port_input()->value(), 1083);
    }

    // The constructor alone must fill both labels, as no case clicks refresh. Green #3fb950 is
    // expected only where a SOCKS proxy is configured; amber #d29922 covers direct connection and
    // also a manual proxy without SOCKS settings, which still reads as enabled.
    void status_line() {
        struct Case {
            const char* name;
            std::string user_js;  ///< "<none>": no file
            bool backup;
            QString status;
            QString colour;
            QString profile;
        };
        // Type 1 switches Firefox to manual proxy settings, but no SOCKS host or port follows. The
        // text also lacks what marks ORVEL's own settings, so the profile label must not say
        // "managed by ORVEL".
        const std::string manual_no_socks = "user_pref(\"network.proxy.type\", 1);\n";
        const Case cases[] = {
            {"no user.js", "<none>", false, "⭕ DISABLED - Direct connection", "#d29922", "Profile: default-release"},
            {"our proxy", ff::generate_proxy_settings("127.0.0.1", 1081, true), false,
             "✅ ENABLED - Proxy: 127.0.0.1:1081\n   DNS Proxied: Yes", "#3fb950",
             "Profile: default-release (managed by ORVEL)"},
            {"our proxy without DNS", ff::generate_proxy_settings("10.0.0.5", 1090, false), true,
             "✅ ENABLED - Proxy: 10.0.0.5:1090\n   DNS Proxied: No", "#3fb950",
             "Profile: default-release (managed by ORVEL) | Backup available"},
            {"manual without SOCKS", manual_no_socks, false,
             "✅ ENABLED - Proxy: manual (no SOCKS settings)\n   DNS Proxied: No", "#d29922",
             "Profile: default-release"},
            {"switched back", ff::generate_direct_settings(), true, "⭕ DISABLED - Direct connection", "#d29922",
             "Profile: default-release (managed by ORVEL) | Backup available"},
        };
        // Each case rebuilds the home from nothing, because a user.js or backup left by the case
        // before would change the status or add "Backup available".
        for (const auto& c : cases) {
            no_firefox();
            const fs::path profile = make_profiles();
            if (c.user_js != "<none>") write(profile / "user.js", c.user_js);
            // The label is checked only for the backup's presence, so any content will do here.
            if (c.backup) write(profile / "user.js.orvel-backup", "// before\n");
            FirefoxProxyDialog dialog;
            QCOMPARE(dialog.status_label()->text(), c.status);
            QVERIFY2(dialog.status_label()->styleSheet().contains(c.colour), c.name);
            QCOMPARE(dialog.profile_label()->text(), c.profile);
        }

        // A profiles.ini the configurator cannot read: the status shows the error.
        no_firefox();
        // Run first for the profile directories; the next line then replaces its profiles.ini. The
        // Path still names a real directory, which leaves Default=maybe as the value that stops
        // the reading.
        make_profiles();
        write(home() / ".mozilla/firefox/profiles.ini", "[Profile0]\nName=x\nPath=a1.default-release\nDefault=maybe\n");
        FirefoxProxyDialog dialog;
        QCOMPARE(dialog.status_label()->text(), QString("❌ Error: Not a boolean: maybe"));
        QVERIFY(dialog.status_label()->styleSheet().contains("#f85149"));
        // After the error no profile name is shown and the combo falls back to entry 0 alone,
        // although a1.default-release exists on disk.
        QCOMPARE(dialog.profile_label()->text(), QString());
        QCOMPARE(entries(*dialog.profile_combo()), QStringList({"(Default Profile)"}));
    }

    // Picking a profile does not update the status by itself. The default profile has no user.js
    // and reads DISABLED; choosing work, index 1, leaves that text standing until refresh is
    // clicked, and only then does port 1082 from work's user.js appear.
    void chosen_profile_shows_at_the_next_refresh() {
        const fs::path profile = make_profiles();
        write(home() / ".mozilla/firefox/b2.work/user.js", ff::generate_proxy_settings("127.0.0.1", 1082, true));
        FirefoxProxyDialog dialog;
        QCOMPARE(dialog.status_label()->text(), QString("⭕ DISABLED - Direct connection"));
        dialog.profile_combo()->setCurrentIndex(1);
        QCOMPARE(dialog.status_label()->text(), QString("⭕ DISABLED - Direct connection"));
        dialog.refresh_button()->click();
        QCOMPARE(dialog.status_label()->text(), QString("✅ ENABLED - Proxy: 127.0.0.1:1082\n   DNS Proxied: Yes"));
        // A profile chosen from the list is shown here as "Unknown", even though the combo lists
        // it as work. The name default-release appears in the other tests while entry 0 is
        // current.
        QCOMPARE(dialog.profile_label()->text(), QString("Profile: Unknown (managed by ORVEL)"));
    }

    // The steps build on each other: enabling makes the backup, the refused host must leave that
    // state alone, disabling keeps the backup, and restoring reads it. Reordering them breaks the
    // later expectations.
    void enable_disable_restore() {
        const fs::path profile = make_profiles();
        write(profile / "user.js", "user_pref(\"browser.startup.homepage\", \"about:blank\");\n");
        FirefoxProxyDialog dialog(nullptr, nullptr, 1081);
        // Declared before the ScopedAsk that refers to it, so it is destroyed after it. Both must
        // live until the last click.
        ScriptedAsk script;
        const ScopedAsk scoped(script);

        // Queued before the click because the box is raised and answered inside click();
        // afterwards it would be too late.
        script.expect_information("Success");
        dialog.host_input()->setText("   ");
        dialog.proxy_dns_check()->setChecked(false);
        dialog.enable_button()->click();
        QCOMPARE(script.asked().back().text, QString("✅ Proxy enabled: 127.0.0.1:1081\n\nProxy configured:\n"
                                                     "  Host: 127.0.0.1\n  Port: 1081\n  Proxy DNS: No\n\n"
                                                     "⚠️ RESTART FIREFOX for changes to take effect!"));
        QCOMPARE(dialog.host_input()->text(), QString("   "));
        QCOMPARE(dialog.status_label()->text(), QString("✅ ENABLED - Proxy: 127.0.0.1:1081\n   DNS Proxied: No"));
        QVERIFY(read(profile / "user.js").find("user_pref(\"network.proxy.socks_port\", 1081);") != std::string::npos);
        // The backup holds the user's file byte for byte as it was before the first change,
        // without proxy lines.
        QCOMPARE(read(profile / "user.js.orvel-backup"),
                 std::string("user_pref(\"browser.startup.homepage\", \"about:blank\");\n"));

        script.expect_warning("Failed");
        // The quote would end the string literal of a user_pref line, so the host is refused. The
        // status still shows port 1081, proving that the failed attempt did not replace the
        // working proxy.
        dialog.host_input()->setText("lab\"host");
        dialog.enable_button()->click();
        QVERIFY(script.asked().back().text.startsWith("❌ Invalid SOCKS host: "));
        QCOMPARE(dialog.status_label()->text(), QString("✅ ENABLED - Proxy: 127.0.0.1:1081\n   DNS Proxied: No"));

        script.expect_information("Success");
        dialog.disable_button()->click();
        QCOMPARE(script.asked().back().text, QString("✅ Proxy disabled\n\nFirefox will use direct connection.\n\n"
                                                     "⚠️ RESTART FIREFOX for changes to take effect!"));
        QCOMPARE(dialog.status_label()->text(), QString("⭕ DISABLED - Direct connection"));

        // Answering No must leave user.js untouched. It still carries ORVEL's settings at this
        // point, because disabling writes a direct connection into the file and does not remove
        // its own block.
        script.expect_question("Restore Backup", QMessageBox::No);
        dialog.restore_button()->click();
        QCOMPARE(script.asked().back().text, QString("This will restore your Firefox user.js from the backup\n"
                                                     "created before ORVEL made changes.\n\nContinue?"));
        QVERIFY(ff::has_orvel_settings(read(profile / "user.js")));

        // Two boxes in this order: the question, then the result. asked().back() is therefore the
        // result and not the question.
        script.expect_question("Restore Backup", QMessageBox::Yes).expect_information("Success");
        dialog.restore_button()->click();
        QCOMPARE(script.asked().back().text,
                 QString("✅ Settings restored from backup!\n\n⚠️ RESTART FIREFOX for changes to take effect!"));
        QCOMPARE(read(profile / "user.js"), std::string("user_pref(\"browser.startup.homepage\", \"about:blank\");\n"));
        // Restoring reads the backup without using it up: "Backup available" stays, while "managed
        // by ORVEL" is gone because the restored text has no ORVEL settings.
        QCOMPARE(dialog.profile_label()->text(), QString("Profile: default-release | Backup available"));

        // The work profile has no backup.
        dialog.profile_combo()->setCurrentIndex(1);
        // Restore goes by the combo's selection at the moment of the click, with no refresh
        // needed. The default profile's backup still exists, so a failure here shows that work was
        // the target.
        script.expect_question("Restore Backup", QMessageBox::Yes).expect_warning("Failed");
        dialog.restore_button()->click();
        QCOMPARE(script.asked().back().text, QString("❌ No backup found or restore failed"));
    }

    // Each button must end in a warning when there is nothing to act on. Restore still asks first
    // and finds out about the missing profile only after Yes.
    void without_any_profile() {
        FirefoxProxyDialog dialog;
        ScriptedAsk script;
        const ScopedAsk scoped(script);
        script.expect_warning("Failed").expect_warning("Failed");
        dialog.enable_button()->click();
        dialog.disable_button()->click();
        script.expect_question("Restore Backup", QMessageBox::Yes).expect_warning("Failed");
        dialog.restore_button()->click();
        const auto& asked = script.asked();
        // One box each from enable and disable, then two from restore. Index 2 is the question,
        // which is why the texts are checked at 0, 1 and 3. Restore's message has no cross mark,
        // unlike the other two.
        QCOMPARE(asked.size(), std::size_t{4});
        QCOMPARE(asked[0].text, QString("❌ No Firefox profile found"));
        QCOMPARE(asked[1].text, QString("❌ No Firefox profile found"));
        QCOMPARE(asked[3].text, QString("No Firefox profile found"));
        QCOMPARE(dialog.status_label()->text(), QString("⭕ DISABLED - Direct connection"));
        QCOMPARE(dialog.profile_label()->text(), QString("Profile: Unknown"));
    }

    // Checks how the window picks the port it passes to the dialog. A selected classroom wins, so
    // qx150 gives 1081 although mt121 exists; a single classroom is taken without selection,
    // giving 1084; two without selection, or none left, give 1080.
    void window_offers_the_classroom_port() {
        struct Case {
            const char* name;
            std::vector<std::pair<std::string, int>> classrooms;
            const char* selected;  ///< the row selected in the list, or null
            bool removed_after;    ///< the selected entry leaves the registry before the click
            int port;
        };
        const Case cases[] = {
            {"selected classroom", {{"qx150", 1081}, {"mt121", 1082}}, "qx150", false, 1081},
            {"two, none selected", {{"qx150", 1081}, {"mt121", 1082}}, nullptr, false, 1080},
            {"one, none selected", {{"mt121", 1084}}, nullptr, false, 1084},
            {"selected, since removed", {{"qx150", 1081}}, "qx150", true, 1080},
            {"none at all", {}, nullptr, false, 1080},
        };
        for (const auto& c : cases) {
            {
                // This registry writes the case's classrooms and goes out of scope before the
                // window is built, so the window starts from the stored entries. Those outlast a
                // case, hence the removal of what the previous one added.
                ConnectionManager registry;
                for (const auto& r : registry.list_connections()) registry.remove_connection(r.sku);
                for (const auto& [sku, port] : c.classrooms)
                    registry.add_connection(sku, "wss://lab.example.net", port);
            }
            ORVELMainWindow window;
            QString log;
            connect(&window.output_terminal(), &OutputTerminal::text_appended, [&log](const QString& t) { log += t; });
            // The list selects the last active entry itself; each case sets the selection it needs.
            QTreeWidget* tree = window.connection_panel().tree();
            tree->clearSelection();
            // A null selected ends the loop at once and leaves the selection empty. Otherwise
            // column 1 is compared with the sku, and only the matching row is selected.
            for (int i = 0; c.selected && i < tree->topLevelItemCount(); ++i)
                tree->topLevelItem(i)->setSelected(tree->topLevelItem(i)->text(1) == c.selected);
            // Removed through the window's own registry after the row was selected, so the port
            // has to be looked up at opening time. With no classroom left, 1080 is expected and
            // not the 1081 of the removed entry.
            if (c.removed_after) window.conn_mgr().remove_connection(c.selected);
            // Stays 0 if the dialog never appears, and no case expects 0, so a missing dialog
            // fails the check below.
            int offered = 0;
            // Set up before the call because opening the dialog blocks until it is closed. The
            // callback reads the port and rejects the dialog, which lets
            // open_firefox_proxy_dialog() return.
            const auto watch = when_shown<FirefoxProxyDialog>([&offered](FirefoxProxyDialog& d) {
                offered = d.port_input()->value();
                d.reject();
            });
            window.open_firefox_proxy_dialog();
            QVERIFY2(offered == c.port, qPrintable(QString("%1: %2").arg(c.name).arg(offered)));
            QVERIFY2(log.contains(QString("[INFO] Opening Firefox proxy configuration (port %1)...\n").arg(c.port)),
                     qPrintable(log));
            // The closing line must be the last one logged, even though the dialog was rejected
            // and not accepted.
            QVERIFY2(log.endsWith("[INFO] Firefox proxy dialog closed\n"), qPrintable(log));
        }
    }
};

// The moc file included after this line is needed because the Q_OBJECT class is declared in a
// .cpp; without it the meta-object code would be missing at link time.
ORVEL_DESKTOP_TEST_MAIN(TestFirefoxProxyDialog)
#include "test_firefox_proxy_dialog.moc"
