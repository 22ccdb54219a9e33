/*
 * Exercises ConnectionManager on a settings file inside a temporary home and compares the
 * resulting file, or the values read from it, with fixtures and literals. Constructing the manager
 * already creates or completes the file, so a test of migration puts its input there first, while
 * tests of updates and reading replace the file afterwards. The getters see text written after
 * construction, so one manager can be tried on changing contents. TempHome is declared before the
 * manager in these tests because the settings path lies below it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/registry/connection_manager.h"
#include "temp_home.h"
#include "test_env.h"

namespace stdfs = std::filesystem;
using orvel::ConnectionManager;
using orvel::SettingUpdates;
using orvel::test::slurp;
using orvel::test::TempHome;
using orvel::test::write_text;

namespace {

stdfs::path fixture(const std::string& name) {
    return orvel::test::source_dir() / "tests/unit/fixtures/settings" / name;
}

stdfs::perms mode_of(const stdfs::path& p) { return stdfs::status(p).permissions(); }

}  // namespace

TEST(SettingsFile, TemplateIsTheDocumentedText) {
    // The same fixture is the expected result for a missing file below, so a change to the
    // template needs a change to the fixture, and to the other fixtures that contain its text.
    EXPECT_EQ(ConnectionManager::SETTINGS_TEMPLATE, slurp(fixture("template.conf")));
    // An assertion that stops the test, because the next lines index both entries.
    ASSERT_EQ(ConnectionManager::SECTION_TEMPLATES.size(), 2u);
    EXPECT_EQ(ConnectionManager::SECTION_TEMPLATES[0].first, "ssh");
    EXPECT_EQ(ConnectionManager::SECTION_TEMPLATES[1].first, "terminal");
}

// Construction creates the file or appends the sections it lacks, and nothing else.
TEST(SettingsFile, ConstructionCreatesOrMigrates) {
    struct Case {
        const char* input;  // nullptr: no file yet
        const char* expected;
    };
    const Case cases[] = {
        {nullptr, "template.conf"},
        {"ssh_only.conf", "ssh_only.migrated.conf"},
        {"ssh_only_no_eol.conf", "ssh_only_no_eol.migrated.conf"},
        {"terminal_only.conf", "terminal_only.migrated.conf"},
        {"empty.conf", "empty.migrated.conf"},
    };
    for (const auto& c : cases) {
        // A new home for each row, so that no row finds the file left by the one before.
        TempHome home;
        const auto file = home / ".orvel/settings.conf";
        if (c.input) {
            stdfs::create_directories(file.parent_path());
            stdfs::copy_file(fixture(c.input), file);
            // Starting at 0644 lets the mode check below prove that a migration also narrows the
            // file to 0600.
            stdfs::permissions(file, stdfs::perms(0644));
        }
        // The constructor does all the work under test; no other call changes the file.
        ConnectionManager manager;
        EXPECT_EQ(manager.settings_file(), file);
        // The label stands in for a null input, which must not be streamed as a C string.
        EXPECT_EQ(slurp(file), slurp(fixture(c.expected))) << (c.input ? c.input : "(missing)");
        EXPECT_EQ(mode_of(file), stdfs::perms(0600)) << (c.input ? c.input : "(missing)");
    }
}

TEST(SettingsFile, CompleteFileIsNeitherRewrittenNorReModed) {
    TempHome home;
    const auto file = home / ".orvel/settings.conf";
    stdfs::create_directories(file.parent_path());
    stdfs::copy_file(fixture("template.conf"), file);
    stdfs::permissions(file, stdfs::perms(0644));
    // Writing a new file and renaming it over the old one would leave equal bytes but normally
    // another inode number, which the content check alone would miss. A failed stat gives 0.
    const auto inode = [&] {
        struct stat st {};
        return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    const auto before = inode();
    ConnectionManager manager;
    EXPECT_EQ(slurp(file), slurp(fixture("template.conf")));
    EXPECT_EQ(mode_of(file), stdfs::perms(0644));
    EXPECT_EQ(inode(), before);  // not replaced
}

// Updates change the named lines only; every other byte stays.
TEST(SettingsFile, UpdatesRewriteSingleLines) {
    // Serves in two roles: as a section's argument it leaves that section alone, and as a value
    // within an update it clears the key. Clearing nokey leaves sections.conf unchanged.
    const auto none = std::nullopt;
    struct Case {
        const char* input;  // nullptr: no file yet
        // Some values carry blanks and line ends, as "  alice\n" and "\r\nmono" do. They must be
        // reduced to one line first, or a single value would spill over into further lines of the
        // file.
        std::optional<SettingUpdates> ssh;
        std::optional<SettingUpdates> terminal;
        const char* expected;
    };
    // Used with the template and with no file at all. Both rows expect the same result, so an
    // update without a file has to begin from the template text.
    const SettingUpdates dialog_ssh = {
        {"user", "alice"}, {"identity_file", "/home/alice/.ssh/my key"}, {"extra_options", none}};
    const SettingUpdates dialog_terminal = {{"app", none}, {"custom_command", none}};
    const Case cases[] = {
        {"sections.conf", SettingUpdates{{"user", "  alice\n"}}, none, "sections.user.conf"},
        {"sections.conf", SettingUpdates{{"identity_file", "~/.ssh/trainee_key"}}, none, "sections.identity.conf"},
        {"sections.conf", none, SettingUpdates{{"app", none}}, "sections.app_cleared.conf"},
        {"sections.conf", SettingUpdates{{"nokey", none}}, SettingUpdates{{"custom_command", ""}}, "sections.conf"},
        {"sections.conf", SettingUpdates{{"port", "2222"}}, none, "sections.new_key.conf"},
        {"sections.conf", none, SettingUpdates{{"font", "\r\nmono"}}, "sections.new_last_key.conf"},
        {"ssh_no_eol.conf", none, SettingUpdates{{"app", "kitty"}}, "ssh_no_eol.terminal_app.conf"},
        {"ssh_no_eol.conf", none, SettingUpdates{{"app", none}}, "ssh_no_eol.terminal_cleared.conf"},
        {"ssh_no_eol.conf", SettingUpdates{{"extra_options", "ServerAliveInterval 60"}}, none,
         "ssh_no_eol.new_key.conf"},
        {"commented_first.conf", SettingUpdates{{"user", "carol"}}, none, "commented_first.updated.conf"},
        {"repeated_header.conf", SettingUpdates{{"user", "dave"}}, none, "repeated_header.updated.conf"},
        {"crlf.conf", SettingUpdates{{"user", "erin"}, {"identity_file", "/k"}}, none, "crlf.updated.conf"},
        {"template.conf", dialog_ssh, dialog_terminal, "template.dialog.conf"},
        {nullptr, dialog_ssh, dialog_terminal, "template.dialog.conf"},
    };
    for (const auto& c : cases) {
        const std::string label = std::string(c.input ? c.input : "(missing)") + " -> " + c.expected;
        TempHome home;
        ConnectionManager manager;  // writes the template; the fixture replaces it
        const auto file = manager.settings_file();
        if (c.input) {
            write_text(file, slurp(fixture(c.input)));
        } else {
            // Removed after construction, so update_settings itself meets the missing file and has
            // to create it.
            stdfs::remove(file);
        }
        stdfs::permissions(file.parent_path(), stdfs::perms(0700));
        manager.update_settings(c.ssh, c.terminal);
        EXPECT_EQ(slurp(file), slurp(fixture(c.expected))) << label;
        // Also holds where the update had to create the file anew.
        EXPECT_EQ(mode_of(file), stdfs::perms(0600)) << label;
    }
}

TEST(SettingsFile, ReadsValuesWithDefaults) {
    struct Case {
        // The rows fix the parsing rules: comment lines and keys outside the wanted section are
        // ignored, blanks around keys and values are dropped, and CRLF line ends are accepted. A
        // repeated header continues its section and the later value wins, so user = a followed by
        // user = b gives b.
        const char* text;  // nullptr: no file
        // Never empty: a missing file, a missing key and an empty value all give the default.
        const char* user;
        // A leading ~name becomes that user's home, so ~root/k reads as /root/k; with an unknown
        // user the text stays as written.
        std::optional<std::string> identity_file;
        // The line is split at its first equals sign, so the value SetEnv A=B keeps its own.
        std::optional<std::string> extra_options;
        std::optional<std::string> app;
        std::optional<std::string> custom_command;
    };
    const auto none = std::nullopt;
    const Case cases[] = {
        {nullptr, "trainee", none, none, none, none},
        {"[ssh]\nuser =\n", "trainee", none, none, none, none},
        {"[ssh]\nextra_options = SetEnv A=B\n", "trainee", none, "SetEnv A=B", none, none},
        {"[ssh]\n#user=ghost\n# user = ghost\n", "trainee", none, none, none, none},
        {"user = early\n[other]\nuser = other\n[ssh]\n  user  =  bob  \n", "bob", none, none, none, none},
        {"[ssh]\nuser = a\n[terminal]\nuser = t\n[ssh]\nuser = b\n", "b", none, none, none, none},
        {"[ssh]\r\nuser = crlf\r\n[terminal]\r\napp = kitty\r\n", "crlf", none, none, "kitty", none},
        {"[terminal]\napp = iterm\ncustom_command = my-term -e {cmd}\n", "trainee", none, none, "iterm",
         "my-term -e {cmd}"},
        {"[ssh]\nidentity_file = /abs/key\n", "trainee", "/abs/key", none, none, none},
        {"[ssh]\nidentity_file = ~root/k\n", "trainee", "/root/k", none, none, none},
        {"[ssh]\nidentity_file = ~no-such-user-zz/k\n", "trainee", "~no-such-user-zz/k", none, none, none},
    };
    for (const auto& c : cases) {
        TempHome home;
        ConnectionManager manager;
        // The constructor has just written the template, so both branches must undo that before
        // anything is read.
        if (c.text)
            write_text(manager.settings_file(), c.text);
        else
            stdfs::remove(manager.settings_file());
        const auto ssh = manager.get_ssh_settings();
        const auto terminal = manager.get_terminal_settings();
        const std::string label = c.text ? c.text : "(missing)";
        EXPECT_EQ(ssh.user, c.user) << label;
        EXPECT_EQ(ssh.identity_file, c.identity_file) << label;
        EXPECT_EQ(ssh.extra_options, c.extra_options) << label;
        EXPECT_EQ(terminal.app, c.app) << label;
        EXPECT_EQ(terminal.custom_command, c.custom_command) << label;
    }
}

TEST(SettingsFile, IdentityFileReadsBackWithTheHomeExpanded) {
    TempHome home;
    ConnectionManager manager;
    manager.update_settings(SettingUpdates{{"identity_file", "~/.ssh/trainee_key"}}, std::nullopt);
    // The expected path lies under the temporary home, so expansion must follow that home and not
    // the account's real one.
    EXPECT_EQ(manager.get_ssh_settings().identity_file, (home / ".ssh/trainee_key").string());
    // A tilde with no slash after it gives the home directory itself, without a trailing slash.
    write_text(manager.settings_file(), "[ssh]\nidentity_file = ~\n");
    EXPECT_EQ(manager.get_ssh_settings().identity_file, home.path().string());
}

TEST(SettingsFile, SanitisingKeepsOneTrimmedLine) {
    // A run of line ends becomes a single blank, so the four characters between a and b in
    // "a\r\n\r\nb\nc" give one space. Absent and empty stay distinct: "\r\n" shrinks to an empty
    // string, not to nullopt.
    const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
        {std::nullopt, std::nullopt}, {"", ""}, {" alice\n", "alice"}, {"a\r\n\r\nb\nc", "a b c"}, {"\r\n", ""},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(ConnectionManager::_sanitize_setting_value(input), expected) << input.value_or("(none)");
    }
}
