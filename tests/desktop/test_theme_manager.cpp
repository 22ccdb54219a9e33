// ThemeManager: the preference file's cases, saving byte for byte, toggling, the button sheets.
#include <QtTest>

#include "core/fs/atomic_file.h"
#include "desktop/shell/theme_manager.h"
#include "desktop_test_env.h"

using orvel::gui::ThemeManager;

namespace {

std::string content_of(const std::filesystem::path& path) {
    try {
        return orvel::fs::read_file(path);
    } catch (const std::exception&) {
        return "<none>";
    }
}

}  // namespace

// Checks the theme manager only through its public calls and the file it leaves behind. Qt Test
// calls init() before each test function and again before each data row, so every case gets an
// empty directory and cannot see a choice saved by an earlier one. The slots therefore build on
// one starting point: no file means the dark theme.
class TestThemeManager final : public QObject {
    Q_OBJECT

private slots:
    void init() {
        dir_ = std::make_unique<QTemporaryDir>();
        // Only the path is set here. The file itself stays absent until a test or the manager
        // writes it.
        file_ = std::filesystem::path(dir_->path().toStdString()) / ".orvel_gui_theme.json";
    }

    // Only the exact text "light" under the key "theme" in an object gives the light theme. The
    // other rows expect dark, whether the file is missing, malformed or holds a wrong value.
    void preference_file_data() {
        QTest::addColumn<QString>("content");  // "<missing>" or "<directory>" stand for no file
        QTest::addColumn<QString>("theme");
        QTest::newRow("missing") << "<missing>"
                                 << "dark";
        QTest::newRow("light") << R"({"theme": "light"})"
                               << "light";
        QTest::newRow("dark") << R"({"theme": "dark"})"
                              << "dark";
        QTest::newRow("other word") << R"({"theme": "blue"})"
                                    << "dark";
        QTest::newRow("not a text") << R"({"theme": 5})"
                                    << "dark";
        QTest::newRow("no key") << "{}"
                                << "dark";
        // This is valid JSON, but its root is a list, so there is no "theme" key to look up.
        QTest::newRow("list") << R"(["light"])"
                              << "dark";
        // The closing brace is absent: the word "light" can be seen in the text, yet the broken
        // file has to count as a whole and give dark.
        QTest::newRow("broken") << R"({"theme": "light")"
                                << "dark";
        // A directory at the file's path makes both reading and replacing it fail, even for root,
        // whom permission bits would not stop.
        QTest::newRow("unreadable, unwritable") << "<directory>"
                                                << "dark";
    }
    void preference_file() {
        QFETCH(QString, content);
        QFETCH(QString, theme);
        if (content == "<directory>")
            std::filesystem::create_directory(file_);
        else if (content != "<missing>")
            orvel::fs::write_file_atomically(file_, content.toStdString());

        ThemeManager manager(file_);
        QCOMPARE(manager.get_current_theme_name(), theme);

        // A choice is saved at once, byte for byte; where it cannot be, it holds for this run.
        manager.set_theme("light");
        QCOMPARE(manager.get_current_theme_name(), QString("light"));
        if (content == "<directory>") {
            // The failed save must not have removed or replaced what stood at the path.
            QVERIFY(std::filesystem::is_directory(file_));
        } else {
            QCOMPARE(content_of(file_), std::string(R"({"theme": "light"})"));
            // A second manager on the same path has nothing but the file to go by, so this shows
            // that the choice outlasts the first object.
            QCOMPARE(ThemeManager(file_).get_current_theme_name(), QString("light"));
        }
    }

    void toggle_twice_returns_to_the_first_theme() {
        ThemeManager manager(file_);
        QCOMPARE(manager.toggle_theme(), QString("light"));
        QCOMPARE(content_of(file_), std::string(R"({"theme": "light"})"));
        QCOMPARE(manager.toggle_theme(), QString("dark"));
        QCOMPARE(content_of(file_), std::string(R"({"theme": "dark"})"));
    }

    void an_unknown_name_changes_and_writes_nothing() {
        ThemeManager manager(file_);
        manager.set_theme("blue");
        QCOMPARE(manager.get_current_theme_name(), QString("dark"));
        // The file did not exist before, so even a needless rewrite of the unchanged dark theme
        // would be noticed here.
        QVERIFY(!std::filesystem::exists(file_));
    }

    void both_tables_have_the_same_keys_in_the_same_order() {
        ThemeManager manager(file_);
        const auto& light = manager.table("light").entries();
        const auto& dark = manager.table("dark").entries();
        QCOMPARE(light.size(), std::size_t(38));
        // The sizes are compared before the loop because it indexes the dark table by the light
        // table's length.
        QCOMPARE(dark.size(), light.size());
        for (std::size_t i = 0; i < light.size(); ++i) QCOMPARE(dark[i].first, light[i].first);
        QCOMPARE(manager.get_theme()["bg_primary"], QString("#1a1a2e"));
    }

    void an_unknown_button_kind_gets_the_primary_sheet() {
        ThemeManager manager(file_);
        QCOMPARE(manager.get_button_style("no-such-kind"), manager.get_button_style("primary"));
        // Pins the sheet to a known colour. Without it, two empty sheets would pass the comparison
        // above.
        QVERIFY(manager.get_button_style("primary").contains("#ee0000"));
        // Only primary, success, danger and warning grey out when disabled.
        for (const char* kind : {"primary", "success", "danger", "warning"})
            QVERIFY2(manager.get_button_style(kind).contains(":disabled"), kind);
        for (const char* kind : {"info", "action", "secondary", "small"})
            QVERIFY2(!manager.get_button_style(kind).contains(":disabled"), kind);
    }

    void sheets_follow_the_current_theme() {
        ThemeManager manager(file_);
        QVERIFY(manager.get_terminal_style().contains("#0d1117"));
        manager.set_theme("light");
        QVERIFY(manager.get_terminal_style().contains("#1e1e1e"));
        QVERIFY(manager.get_main_window_style().contains("#ffffff"));
        // A leftover "{bg_" would mean that a colour placeholder in the sheet's template was never
        // filled in.
        QVERIFY(!manager.get_input_style().contains("{bg_"));
    }

private:
    std::unique_ptr<QTemporaryDir> dir_;
    std::filesystem::path file_;
};

ORVEL_DESKTOP_TEST_MAIN(TestThemeManager)
#include "test_theme_manager.moc"
