/*
 * Drives the ssh configuration inside temporary homes: Include lines go into ~/.ssh/config, the
 * active-connection file is written and cleared, and path values are quoted for ssh. The test
 * class supplies a home and a PATH on which only ncat can be found, which keeps the expected
 * ProxyCommand text fixed. Each ConnectionManager is created after the home it is to work in. The
 * last test hands the written files to ssh itself and compares the options it reports.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "core/registry/connection_manager.h"
#include "core/registry/ssh_entries.h"
#include "temp_home.h"
#include "test_env.h"

namespace stdfs = std::filesystem;
using orvel::ConnectionManager;
using orvel::test::ScopedEnv;
using orvel::test::slurp;
using orvel::test::TempHome;
using orvel::test::write_text;

namespace {

std::string fixture(const std::string& name) {
    return slurp(orvel::test::source_dir() / "tests/unit/fixtures/ssh" / name);
}

// The search resumes behind the inserted text, so a replacement that contains the searched text,
// as when "%h %p\n" gains an IdentityFile line, is not matched again. from must not be empty,
// because an empty string matches everywhere and the loop would not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

std::vector<stdfs::path> backups(const stdfs::path& ssh_dir) {
    std::vector<stdfs::path> out;
    // regex_match needs the whole file name to fit: config.backup., eight digits, an underscore
    // and six digits. The folder itself must exist, or directory_iterator throws.
    const std::regex name(R"(config\.backup\.\d{8}_\d{6})");
    for (const auto& entry : stdfs::directory_iterator(ssh_dir)) {
        if (std::regex_match(entry.path().filename().string(), name)) out.push_back(entry.path());
    }
    return out;
}

/// A home with only Ncat on the search path, so the ProxyCommand we write is known.
class SshIntegration : public ::testing::Test {
protected:
    SshIntegration() {
        stdfs::create_directories(home_ / "bin");
        stdfs::create_symlink("/usr/bin/ncat", home_ / "bin/ncat");
    }
    // home_ must stay declared before path_, whose value is built from it. Both are initialised
    // before the constructor body runs, so PATH names the bin folder just before it is created.
    TempHome home_;
    ScopedEnv path_{"PATH", (home_ / "bin").string()};
};

// ssh keeps the first value it finds for an option, so with this order the active file wins over
// the registry file where both match a host.
constexpr const char* BOTH = "Include ~/.orvel/active\nInclude ~/.orvel/config\n";

}  // namespace

TEST_F(SshIntegration, IncludeLinesAreAddedOnceWithABackupWhenTheRegistryLineIsMissing) {
    struct Case {
        const char* name;
        const char* before;  // nullptr: no ~/.ssh/config yet
        bool backup_asked;
        bool written;
        const char* after;
        bool backed_up;
    };
    // New lines go to the top, followed by a blank line, because an Include below a Host line
    // would apply to that host only. A backup needs three things: an existing file, a request for
    // it and a missing registry line. So "registry line only" is rewritten without a backup, while
    // "active line only" gets one. Text in a comment counts as present, and that file is not
    // written.
    const Case cases[] = {
        {"missing file", nullptr, true, true, BOTH, false},
        {"neither line", "Host x\n", true, true, "Include ~/.orvel/active\nInclude ~/.orvel/config\n\nHost x\n", true},
        {"no backup asked", "Host x", false, true, "Include ~/.orvel/active\nInclude ~/.orvel/config\n\nHost x", false},
        {"registry line only", "Include ~/.orvel/config\nHost x\n", true, true,
         "Include ~/.orvel/active\n\nInclude ~/.orvel/config\nHost x\n", false},
        {"active line only", "Host x\n  Include ~/.orvel/active\n", true, true,
         "Include ~/.orvel/config\n\nHost x\n  Include ~/.orvel/active\n", true},
        {"both present", "Include ~/.orvel/active\nInclude ~/.orvel/config\n", true, false, BOTH, false},
        {"only in a comment", "# Include ~/.orvel/active and Include ~/.orvel/config\n", true, false,
         "# Include ~/.orvel/active and Include ~/.orvel/config\n", false},
    };
    for (const auto& c : cases) {
        // Every row gets its own home on top of the one from the test class, so no config, backup
        // or active file is left from the row before.
        TempHome home;
        ConnectionManager manager;
        const auto config = home / ".ssh/config";
        if (c.before) {
            stdfs::create_directories(config.parent_path());
            write_text(config, c.before);
            // A mode unlike the usual defaults, so that a rewrite which reset the permissions
            // would show.
            stdfs::permissions(config, stdfs::perms(0640));
        }
        EXPECT_EQ(manager.ensure_ssh_integration(c.backup_asked), c.written) << c.name;
        EXPECT_EQ(slurp(config), c.after) << c.name;
        if (c.before) {
            EXPECT_EQ(stdfs::status(config).permissions(), stdfs::perms(0640)) << c.name;
        }
        EXPECT_EQ(backups(config.parent_path()).size(), c.backed_up ? 1u : 0u) << c.name;
        // The active file has to exist afterwards even in rows where ~/.ssh/config was left
        // unwritten.
        EXPECT_EQ(slurp(home / ".orvel/active"), orvel::cleared_active_config_text()) << c.name;
        EXPECT_FALSE(manager.ensure_ssh_integration()) << c.name << ": second run";
    }
}

TEST_F(SshIntegration, BackupCopiesContentModeAndTimes) {
    ConnectionManager manager;
    const auto config = home_ / ".ssh/config";
    stdfs::create_directories(config.parent_path());
    write_text(config, "Host old\n    User me\n");
    stdfs::permissions(config, stdfs::perms(0604));
    // The two times differ in both seconds and nanoseconds, so swapped times or a copy cut to
    // whole seconds would fail. They are set after the content, since writing moves the
    // modification time.
    const timespec times[2] = {{1000000000, 123456789}, {1100000000, 987654321}};  // atime, mtime
    ASSERT_EQ(::utimensat(AT_FDCWD, config.c_str(), times, 0), 0);

    ASSERT_TRUE(manager.ensure_ssh_integration());
    const auto copies = backups(config.parent_path());
    ASSERT_EQ(copies.size(), 1u);
    struct stat st {};
    ASSERT_EQ(::stat(copies[0].c_str(), &st), 0);  // before reading it moves the access time
    EXPECT_EQ(slurp(copies[0]), "Host old\n    User me\n");
    EXPECT_EQ(stdfs::status(copies[0]).permissions(), stdfs::perms(0604));
    EXPECT_EQ(st.st_atim.tv_sec, times[0].tv_sec);
    EXPECT_EQ(st.st_atim.tv_nsec, times[0].tv_nsec);
    EXPECT_EQ(st.st_mtim.tv_sec, times[1].tv_sec);
    EXPECT_EQ(st.st_mtim.tv_nsec, times[1].tv_nsec);
}

TEST_F(SshIntegration, ExistingActiveFileIsLeftAlone) {
    ConnectionManager manager;
    manager.write_active_config(1085, std::string("qx150"));
    // The text is taken before the call and compared byte for byte after it: the cleared text may
    // fill in for a missing file but must not replace a live connection.
    const std::string active = slurp(manager.active_config_file());
    manager.ensure_ssh_integration();
    EXPECT_EQ(slurp(manager.active_config_file()), active);
}

TEST_F(SshIntegration, ActiveFileLayout) {
    const std::string with_identity = "    IdentityFile \"" + (home_ / "my keys/id rsa").string() + "\"\n";
    struct Case {
        const char* name;
        std::optional<std::string> sku;
        const char* settings;
        // Receives the fixture with the time filled in and applies just the row's own difference,
        // so everything else in the file is compared as well.
        std::function<std::string(std::string)> expected;
    };
    // The last row also sets extra_options, yet only the User line is expected to change: that
    // setting does not show up in this file.
    const Case cases[] = {
        {"with SKU", std::string("qx150"), "", [](std::string t) { return t; }},
        {"without SKU", std::nullopt, "",
         [](std::string t) { return replace_all(t, "Connection: qx150 (", "Connection: default ("); }},
        {"with identity file", std::string("qx150"), "[ssh]\nidentity_file = ~/my keys/id rsa\n",
         [&](std::string t) { return replace_all(t, "%h %p\n", "%h %p\n" + with_identity); }},
        {"with user", std::string("qx150"), "[ssh]\nuser = instructor\nextra_options = Compression yes\n",
         [](std::string t) { return replace_all(t, "User trainee", "User instructor"); }},
    };
    for (const auto& c : cases) {
        ConnectionManager manager;
        // The settings are written after the manager is built, so write_active_config must work
        // from the file's present content.
        write_text(manager.settings_file(), c.settings);
        manager.write_active_config(1085, c.sku);
        const std::string text = slurp(manager.active_config_file());
        std::smatch updated;
        // The time differs from run to run, so it is read from the output and put into the
        // fixture. The match refers into text, which must stay unchanged while updated is used.
        ASSERT_TRUE(std::regex_search(text, updated, std::regex(R"(# Updated: (\S+)\n)"))) << c.name;
        EXPECT_EQ(text, c.expected(replace_all(fixture("active.conf"), "{updated}", updated[1].str()))) << c.name;
        EXPECT_EQ(stdfs::status(manager.active_config_file()).permissions(), stdfs::perms(0600));
    }
}

TEST_F(SshIntegration, ActiveFileOnWindowsNamesTheNullDevice) {
    orvel::SSHSettings settings;
    const std::string text = orvel::active_config_text(orvel::Platform::Windows, 1085, std::string("qx150"), settings,
                                                       "ncat --proxy-type socks5 --proxy 127.0.0.1:1085 %h %p", "T");
    // The Windows text may differ from the fixture in the null device alone; the time is passed in
    // as T, so nothing has to be read back.
    EXPECT_EQ(text, replace_all(replace_all(fixture("active.conf"), "{updated}", "T"), "/dev/null", "NUL"));
}

TEST_F(SshIntegration, ClearedActiveFile) {
    ConnectionManager manager;
    manager.write_active_config(1085);
    manager.clear_active_config();
    EXPECT_EQ(slurp(manager.active_config_file()),
              "# ORVEL Active Connection: none\n# No active connection - generic hostnames disabled\n");
    EXPECT_EQ(stdfs::status(manager.active_config_file()).permissions(), stdfs::perms(0600));
}

TEST(SshConfigArgument, QuotesWhatSshWouldSplit) {
    // Quotes are added for a space, a quote of either kind or a leading #, which would start a
    // comment. Inside them backslashes and double quotes are escaped, so C:\Users\a b\key becomes
    // "C:\\Users\\a b\\key", while a single quote stays as it is.
    const std::pair<const char*, const char*> cases[] = {
        {"/home/a/.ssh/key", "/home/a/.ssh/key"},
        {"/home/a b/key", "\"/home/a b/key\""},
        {"C:\\Users\\a b\\key", "\"C:\\\\Users\\\\a b\\\\key\""},
        {"/o'brien/key", "\"/o'brien/key\""},
        {"/x/\"q\"/key", "\"/x/\\\"q\\\"/key\""},
        {"#key", "\"#key\""},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(orvel::ssh_config_argument(value), expected) << value;
}

// What we write must be what OpenSSH reads: ask ssh itself for the options it would use.
TEST_F(SshIntegration, OpenSshReadsOurEntries) {
    ConnectionManager manager;
    write_text(manager.settings_file(), "[ssh]\nuser = instructor\nidentity_file = ~/my keys/o'id \"rsa\"\n");
    manager.add_connection("qx150", "wss://lab/socks5", 1081);
    manager.add_connection("conn-2", "wss://lab2/socks5", 1082);
    // The active connection uses port 1082 and qx150 uses 1081, so the port in ssh's answer tells
    // which entry a host matched.
    manager.write_active_config(1082, std::string("conn-2"));
    const auto top = home_ / "top_config";
    // Full paths are used because OpenSSH expands ~ from the account's password entry, not from
    // HOME, and would miss the temporary home.
    write_text(
        top, "Include " + manager.active_config_file().string() + "\nInclude " + manager.config_file().string() + "\n");

    const std::string key = (home_ / "my keys/o'id \"rsa\"").string();
    struct Case {
        const char* host;
        const char* hostname;
        int port;
    };
    const Case cases[] = {
        {"workstation-qx150", "workstation.lab.example.net", 1081},
        {"servera-qx150", "servera-qx150", 1081},
        {"workstation", "workstation.lab.example.net", 1082},
        {"bastion.lab.example.net", "bastion.lab.example.net", 1082},
        {"serverx.lab.example.net", "serverx.lab.example.net", 1082},
    };
    for (const auto& c : cases) {
        // -G makes ssh print the options it settled on and exit without connecting, and -F keeps
        // the user's and the system-wide configuration out of the result.
        const auto r = orvel::test::run_capture({"/usr/bin/ssh", "-G", "-F", top.string(), c.host});
        ASSERT_EQ(r.exit_code, 0) << c.host << "\n" << r.err;
        // The line ends on both sides make only a whole line count: "user instructor2" would not
        // pass for "user instructor". The first line of the output has none before it and cannot
        // match.
        const auto has = [&](const std::string& line) { return r.out.find("\n" + line + "\n") != std::string::npos; };
        EXPECT_TRUE(has("hostname " + std::string(c.hostname))) << c.host << "\n" << r.out;
        EXPECT_TRUE(has("user instructor")) << c.host;
        EXPECT_TRUE(has("proxycommand ncat --proxy-type socks5 --proxy 127.0.0.1:" + std::to_string(c.port) + " %h %p"))
            << c.host << "\n"
            << r.out;
        EXPECT_TRUE(has("identityfile " + key)) << c.host << "\n" << r.out;
        // ssh -G prints this option as false when it is set to no.
        EXPECT_TRUE(has("stricthostkeychecking false")) << c.host;
        EXPECT_TRUE(has("userknownhostsfile /dev/null")) << c.host;
    }
}
