/*
 * Runs the connection registry against real files in a temporary home and checks both what its
 * methods return and the exact bytes and modes left on disk. Most tests write or append entries to
 * the config file, call one operation, then read the file back raw and through the parser. The
 * entries live in that file, so separate ConnectionManager objects see each other's changes, and
 * the helpers and the thread test rely on it. The fixture replaces PATH for the length of each
 * test and puts it back afterwards. Later tests cover live processes, a registry opened without
 * writing, and several writers at once.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "core/process/process_table.h"
#include "core/process/run.h"
#include "core/registry/connection_manager.h"
#include "temp_home.h"
#include "test_env.h"

namespace stdfs = std::filesystem;
using orvel::ConnectionManager;
using orvel::ConnectionRecord;
using orvel::test::slurp;
using orvel::test::TempHome;
using orvel::test::write_text;

namespace {

stdfs::path fixture(const std::string& name) {
    return orvel::test::source_dir() / "tests/unit/fixtures/registry" / name;
}

// The search resumes after the inserted text, so a `to` that contains `from` does not loop. `from`
// must not be empty, since an empty string is found at every position and the loop would never
// end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

/// A home with only Ncat on the search path, so the ProxyCommand in the blocks is known.
class Registry : public ::testing::Test {
protected:
    void SetUp() override {
        stdfs::create_directories(home_ / "bin");
        stdfs::create_symlink("/usr/bin/ncat", home_ / "bin/ncat");
        // The old value is copied into a string before setenv runs, because the pointer from
        // getenv may no longer be valid once the variable is changed.
        if (const char* path = ::getenv("PATH")) old_path_ = path;
        ::setenv("PATH", (home_ / "bin").c_str(), 1);
    }
    void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

    // Builds a new ConnectionManager for each call, so the list shows what is in the file, in file
    // order, and not anything a test's own object might remember.
    std::vector<std::string> skus() const {
        std::vector<std::string> out;
        for (const auto& record : ConnectionManager().list_connections()) out.push_back(record.sku);
        return out;
    }

    TempHome home_;
    std::string old_path_;
};

// The six-digit fraction may be absent, but no other length passes. regex_match must cover the
// whole string, so a zone suffix would be refused too.
const std::regex ISO_MICRO(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?)");

}  // namespace

TEST(ValidateSku, AppliesTheRuleWithItsTexts) {
    const std::string invalid_tail = "'. Only letters, numbers, dots, hyphens, and underscores are allowed.";
    // A leading '!' marks an input that must be refused, and the rest is the exact message.
    // Trimming and lower-casing come before the checks, so " QX 150 " is reported as 'qx 150' and
    // three blanks count as empty. Lengths 64 and 65 sit on either side of the limit.
    const std::pair<std::string, std::string> cases[] = {
        {" QX150 ", "qx150"},
        {"A.b_c-1", "a.b_c-1"},
        {std::string(64, 'a'), std::string(64, 'a')},
        {std::string(65, 'a'), "!SKU too long (max 64 characters)"},
        {"   ", "!SKU cannot be empty"},
        {"", "!SKU cannot be empty"},
        {" QX 150 ", "!SKU contains invalid characters: 'qx 150" + invalid_tail},
        {"ab/c", "!SKU contains invalid characters: 'ab/c" + invalid_tail},
    };
    for (const auto& [input, expected] : cases) {
        if (expected[0] != '!') {
            EXPECT_EQ(orvel::validate_sku(input), expected);
            continue;
        }
        try {
            orvel::validate_sku(input);
            ADD_FAILURE() << "accepted: " << input;
        } catch (const std::invalid_argument& e) {
            // Drops the '!' marker, which is not part of the message.
            EXPECT_EQ(e.what(), expected.substr(1)) << input;
        }
    }
}

TEST_F(Registry, ConstructionMakesThePrivateFilesAndKeepsTheRegistry) {
    const auto dir = home_ / ".orvel";
    {
        ConnectionManager manager;
        EXPECT_EQ(manager.config_dir(), dir);
        EXPECT_EQ(manager.ssh_config_file(), home_ / ".ssh/config");
        EXPECT_EQ(stdfs::status(dir).permissions(), stdfs::perms(0700));
        EXPECT_EQ(stdfs::status(dir / "config").permissions(), stdfs::perms(0600));
        EXPECT_EQ(slurp(dir / "config"), "");
    }
    // Loosens both modes and adds content by hand, so that the second construction has something
    // to tighten and something it must not overwrite.
    stdfs::permissions(dir, stdfs::perms(0755));
    stdfs::permissions(dir / "config", stdfs::perms(0644));
    write_text(dir / "config", "# kept\n");
    ConnectionManager manager;
    EXPECT_EQ(stdfs::status(dir).permissions(), stdfs::perms(0700));
    EXPECT_EQ(stdfs::status(dir / "config").permissions(), stdfs::perms(0600));
    EXPECT_EQ(slurp(dir / "config"), "# kept\n");
}

TEST_F(Registry, AddAppendsTheDocumentedBlock) {
    struct Case {
        const char* fixture;
        std::function<ConnectionRecord(ConnectionManager&)> add;
    };
    const Case cases[] = {
        {"block.conf",
         [](ConnectionManager& m) {
             // The URL and the name contain line breaks. Each is stored on a single line of the
             // block, so a break written as it is would spill the rest onto a line of its own.
             return m.add_connection("QX150", "wss://lab-1.labs.example.com/\r\nlab", 1081, "Red Hat\n Lab", 4242);
         }},
        {"block_identity.conf",
         [this](ConnectionManager& m) {
             // The settings path comes from the manager, so this write happens after construction.
             // The user and identity file must therefore be read when the connection is added, not
             // when the object is built.
             write_text(
                 m.settings_file(),
                 "[ssh]\nuser = instructor\nidentity_file = ~/my keys/id_rsa\nextra_options = Compression yes\n");
             return m.add_connection("conn-1", "wss://server:8888/socks5", 1080);
         }},
    };
    for (const auto& c : cases) {
        ConnectionManager manager;
        // Both cases share one home. Overwriting the file removes the block of the case before and
        // leaves one known line, which shows that adding appends.
        write_text(manager.config_file(), "# before\n");
        const auto record = c.add(manager);
        // The expected text below is filled in with this same timestamp, so the comparison there
        // cannot reveal a malformed one. Only the pattern checks its form.
        ASSERT_TRUE(std::regex_match(record.created, ISO_MICRO)) << record.created;
        std::string expected = replace_all(slurp(fixture(c.fixture)), "{created}", record.created);
        expected = "# before\n" + replace_all(expected, "{home}", home_.path().string());
        EXPECT_EQ(slurp(manager.config_file()), expected) << c.fixture;
        EXPECT_EQ(record.last_connected, record.created);
        EXPECT_EQ(record.status, "active");
        // What the caller got back is what the registry now reads.
        const auto read = manager.get_connection(record.sku);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->name, record.name);
        EXPECT_EQ(read->url, record.url);
        EXPECT_EQ(read->socks5_port, record.socks5_port);
        EXPECT_EQ(read->pid, record.pid);
        EXPECT_EQ(read->created, record.created);
    }
}

TEST_F(Registry, AddRefusesInvalidAndTakenSkus) {
    ConnectionManager manager;
    manager.add_connection("qx150", "wss://a/socks5", 1080);
    try {
        // SKUs are lower-cased before the lookup, so a copy that differs only in case counts as
        // the same entry, and the message names the lower-case form.
        manager.add_connection("QX150", "wss://b/socks5", 1081);
        ADD_FAILURE() << "a capitalised copy was added";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Connection with SKU 'qx150' already exists");
    }
    EXPECT_THROW(manager.add_connection("q x", "wss://b/socks5", 1081), std::invalid_argument);
    EXPECT_EQ(skus(), std::vector<std::string>{"qx150"});
}

TEST_F(Registry, AddKeepsOurMarkerOnItsOwnLine) {
    ConnectionManager manager;
    write_text(manager.config_file(), "Host mine\n    User me");  // hand edit without a final line end
    manager.add_connection("a1", "wss://a/socks5", 1080);
    // The marker must start a line to be recognised, so a line end is added first when the file
    // lacks one. With position 0, rfind looks only at the start of the text and works as a prefix
    // test.
    EXPECT_EQ(slurp(manager.config_file()).rfind("Host mine\n    User me\n# ORVEL Connection Profile: a1\n", 0), 0u);
    EXPECT_EQ(skus(), std::vector<std::string>{"a1"});
}

TEST_F(Registry, ParsesHandEditedFilesWithDefaults) {
    ConnectionManager manager;
    write_text(manager.config_file(), slurp(fixture("hand_edited.conf")));
    struct Expected {
        const char* sku;
        const char* name;
        const char* url;
        int port;
        std::optional<pid_t> pid;
        const char* status;
    };
    // The beta block has no name, no URL, the port "not-a-number" and the PID "none". Its name
    // falls back to the SKU, the URL to empty, the port to 1080 and the PID to no value. A name
    // given twice, as in alpha, resolves to the last one.
    const Expected expected[] = {
        {"alpha", "Second name wins", "wss://a.example/socks5", 1081, 123, "active"},
        {"beta", "beta", "", 1080, std::nullopt, "active"},
        {"gamma", "", "", 1090, std::nullopt, "unknown"},
        {"delta", "delta", "", 1095, std::nullopt, "stale"},
    };
    const auto records = manager.list_connections();
    // Stops here on a wrong count, because the loop uses one index for both lists.
    ASSERT_EQ(records.size(), std::size(expected));
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].sku, expected[i].sku);
        EXPECT_EQ(records[i].name, expected[i].name) << expected[i].sku;
        EXPECT_EQ(records[i].url, expected[i].url) << expected[i].sku;
        EXPECT_EQ(records[i].socks5_port, expected[i].port) << expected[i].sku;
        EXPECT_EQ(records[i].pid, expected[i].pid) << expected[i].sku;
        EXPECT_EQ(records[i].status, expected[i].status) << expected[i].sku;
    }
    EXPECT_EQ(records[0].created, "2025-01-02T03:04:05.123456");
    EXPECT_EQ(records[0].last_connected, "2025-01-02T03:04:05.123456");
    EXPECT_EQ(records[1].created, "");
    // Port 1080 is the default given to beta for its unreadable number. It still counts as used
    // because beta is active, while 1090 and 1095 are left out by their status.
    EXPECT_EQ(manager.get_used_ports(), (std::set<int>{1080, 1081}));  // "unknown" and "stale" do not count
}

TEST_F(Registry, HandEditedMarkerIsFoundButNotRemoved) {
    ConnectionManager manager;
    write_text(manager.config_file(), slurp(fixture("hand_edited.conf")));
    const std::string original = slurp(manager.config_file());
    EXPECT_TRUE(manager.get_connection("BETA"));
    // The beta marker has two blanks after the colon. The parser accepts that, but removal and
    // metadata changes look for the exact written form, so they return false and leave the file
    // alone.
    EXPECT_FALSE(manager.remove_connection("beta"));
    EXPECT_FALSE(manager.update_connection_metadata("beta", "x"));
    EXPECT_FALSE(manager.remove_connection("nosuch"));
    // An invalid SKU gives false here and an empty result from get_connection, whereas
    // add_connection throws for it.
    EXPECT_FALSE(manager.remove_connection("in valid"));
    EXPECT_FALSE(manager.get_connection("in valid"));
    EXPECT_EQ(slurp(manager.config_file()), original);
}

TEST_F(Registry, RemovalTakesTheWholeSpanAndKeepsTheHead) {
    ConnectionManager manager;
    write_text(manager.config_file(), slurp(fixture("hand_edited.conf")));
    const std::string original = slurp(manager.config_file());
    // Everything before the first entry belongs to the user and has to survive each removal below.
    const std::string head = original.substr(0, original.find("# ORVEL Connection Profile: alpha"));

    EXPECT_TRUE(manager.remove_connection("DELTA"));  // the last entry goes with the text after it
    EXPECT_EQ(slurp(manager.config_file()), original.substr(0, original.find("# ORVEL Connection Profile: delta")));
    // The span of alpha runs up to the next marker. That is beta's, with its two blanks, so the
    // end of a span is found more loosely than its start; otherwise beta would be deleted along
    // with alpha.
    EXPECT_TRUE(manager.remove_connection("alpha"));
    EXPECT_TRUE(manager.remove_connection("gamma"));
    EXPECT_EQ(slurp(manager.config_file()),
              head + "# ORVEL Connection Profile:  beta\n# SOCKS5Port: not-a-number\n# PID: none\n# Status: active\n");
    EXPECT_EQ(stdfs::status(manager.config_file()).permissions(), stdfs::perms(0600));
}

TEST_F(Registry, NameChangeRewritesOnlyTheMetadataNameInPlace) {
    ConnectionManager manager;
    // Entry a1 has two name lines before its Host line and one after it. The reader takes the last
    // metadata name, so changing just the first would have no effect. Both are rewritten, and the
    // Host line ends the metadata, which protects the user's own note below it.
    write_text(manager.config_file(),
               "# ORVEL Connection Profile: a1\n# Name: old\n# Name: older\nHost workstation-a1\n# Name: user note\n"
               "# ORVEL Connection Profile: b2\n# Name: other\n");
    EXPECT_TRUE(manager.rename_connection("A1", std::string("new\r\nname")));
    EXPECT_EQ(
        slurp(manager.config_file()),
        "# ORVEL Connection Profile: a1\n# Name: newname\n# Name: newname\nHost workstation-a1\n# Name: user note\n"
        "# ORVEL Connection Profile: b2\n# Name: other\n");
    EXPECT_FALSE(manager.rename_connection("zz", std::string("x")));
    // With neither a new name nor a new SKU there is nothing to do and the result is false. An
    // empty name is treated the same way and does not clear the old one.
    EXPECT_FALSE(manager.rename_connection("a1"));
    EXPECT_FALSE(manager.rename_connection("a1", std::string("")));
}

TEST_F(Registry, SkuRenameMovesTheEntryToTheEnd) {
    ConnectionManager manager;
    manager.add_connection("a1", "wss://a/socks5", 1081, "Alpha", 11);
    manager.add_connection("b2", "wss://b/socks5", 1082, std::nullopt, 22);
    manager.add_connection("c3", "wss://c/socks5", 1083, "Gamma", 33);
    const auto before = manager.get_connection("a1");

    // Even the entry's own SKU counts as taken, and "C3" collides with c3 after lower-casing.
    // These cases throw, while an unknown source SKU just returns false.
    const std::pair<const char*, const char*> refused[] = {
        {"a1", "SKU 'a1' is already in use"},
        {"C3", "SKU 'c3' is already in use"},
        {"bad sku",
         "SKU contains invalid characters: 'bad sku'. Only letters, numbers, dots, hyphens, and underscores "
         "are allowed."},
    };
    for (const auto& [target, text] : refused) {
        try {
            manager.rename_connection("a1", std::nullopt, std::string(target));
            ADD_FAILURE() << target;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), text);
        }
    }
    EXPECT_FALSE(manager.rename_connection("zz", std::nullopt, std::string("zz2")));

    EXPECT_TRUE(manager.rename_connection("a1", std::nullopt, std::string("A9")));
    EXPECT_TRUE(manager.rename_connection("b2", std::string("Beta\n2"), std::string("b9")));
    // A new SKU takes the entry out and appends it again: a1 leaves and returns last as a9, then
    // b2 does the same as b9, so c3 moves to the front. Position in the file is therefore not a
    // stable key.
    EXPECT_EQ(skus(), (std::vector<std::string>{"c3", "a9", "b9"}));
    const auto moved = manager.get_connection("a9");
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->name, "Alpha");
    EXPECT_EQ(moved->url, "wss://a/socks5");
    EXPECT_EQ(moved->socks5_port, 1081);
    EXPECT_EQ(moved->pid, 11);
    // Both values are ISO text with fields of fixed width, largest unit first, so comparing the
    // strings compares the times. Equal times are allowed.
    EXPECT_GE(moved->created, before->created);
    EXPECT_EQ(manager.get_connection("b9")->name, "Beta2");
    EXPECT_NE(slurp(manager.config_file()).find("Host workstation-a9\n"), std::string::npos);

    EXPECT_TRUE(manager.rename_connection("c3", std::string("Renamed")));  // keeps its place
    EXPECT_EQ(skus(), (std::vector<std::string>{"c3", "a9", "b9"}));
}

TEST_F(Registry, StaleCleanupKeepsOnlyLiveTunnels) {
    // Linking sleep under the tunnel's name gives a harmless process that can be recognised by its
    // program name. The commands below use absolute paths because PATH holds only the home's bin
    // directory.
    stdfs::create_symlink("/bin/sleep", home_ / "bin/wstunnel");
    const auto log = home_ / "children.log";
    const auto start = [&](std::vector<std::string> argv) { return orvel::process::spawn_detached(argv, log); };
    const pid_t by_name = start({(home_ / "bin/wstunnel").string(), "60"});
    // The word WSTunnel appears only in the shell's command line, in mixed case, to test that
    // second way of recognition. The command after the semicolon keeps the shell alive as the
    // parent while sleep runs.
    const pid_t by_command_line = start({"/bin/sh", "-c", "/bin/sleep 60; : WSTunnel client"});
    const pid_t foreign = start({"/bin/sleep", "60"});
    // Exits at once and is reaped by the waitpid that follows. Without the reaping it would remain
    // as a zombie, whose process ID still exists.
    const pid_t dead = start({"/bin/true"});
    ::waitpid(dead, nullptr, 0);

    ConnectionManager manager;
    // PID 0 is listed because kill(0, ...) addresses the caller's own process group and succeeds,
    // so a plain existence test could take it for a live tunnel.
    const std::pair<const char*, std::optional<pid_t>> entries[] = {
        {"no-pid", std::nullopt}, {"zero", 0},    {"tunnel", by_name},
        {"foreign", foreign},     {"dead", dead}, {"tunnel2", by_command_line},
    };
    int port = 1080;
    for (const auto& [sku, pid] : entries) manager.add_connection(sku, "wss://x/socks5", port++, std::nullopt, pid);

    // Of six entries the four without a live tunnel go: no-pid, zero, foreign and dead. A running
    // process is not enough, since the foreign PID is alive but belongs to something else.
    EXPECT_EQ(manager.cleanup_stale_connections(), 4);
    EXPECT_EQ(skus(), (std::vector<std::string>{"tunnel", "tunnel2"}));
    // Clean-up drops entries and must not signal processes, so all three children are still
    // running here. The test ends and reaps them itself.
    for (const pid_t pid : {by_name, by_command_line, foreign}) {
        EXPECT_TRUE(orvel::process::exists(pid)) << "the clean-up killed " << pid;
        orvel::process::kill(pid);
        ::waitpid(pid, nullptr, 0);
    }
}

namespace {

/// Every file and directory below `dir`, with its mode, and every file's bytes.
std::map<std::string, std::string> tree(const stdfs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& entry : stdfs::recursive_directory_iterator(dir)) {
        // Files are stored as mode, colon and content, directories as mode and a slash. Comparing
        // two such maps shows a file added, removed, edited or given another mode, though not a
        // change to `dir` itself.
        const auto mode = std::to_string(static_cast<int>(entry.status().permissions()));
        out[entry.path().string()] = mode + (entry.is_regular_file() ? ":" + slurp(entry.path()) : "/");
    }
    return out;
}

}  // namespace

// The desktop's periodic refresh and the reports read through a registry that creates nothing:
// no directory, no file, no changed mode, no migrated settings.
TEST_F(Registry, ReadOnlyOpenCreatesAndChangesNothing) {
    const orvel::UserEnvironment env{home_.path(), "/tmp"};
    // Holds the answers expected when there is no settings file: the default user, no terminal
    // application, and no connections or ports.
    const auto reads = [](const ConnectionManager& registry) {
        EXPECT_FALSE(registry.get_connection("qx150"));
        EXPECT_FALSE(registry.find_classroom_port("QX150"));
        EXPECT_TRUE(registry.get_used_ports().empty());
        EXPECT_EQ(registry.get_ssh_settings().user, "trainee");
        EXPECT_FALSE(registry.get_terminal_settings().app);
    };
    struct Case {
        const char* what;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"a home without ~/.orvel", [] {}},
        {"a hand-made ~/.orvel: wide modes, settings without [terminal]",
         [this] {
             stdfs::create_directories(home_ / ".orvel");
             stdfs::permissions(home_ / ".orvel", stdfs::perms(0755));
             write_text(home_ / ".orvel/config", "# my notes\n");
             stdfs::permissions(home_ / ".orvel/config", stdfs::perms(0644));
             write_text(home_ / ".orvel/settings.conf", "[ssh]\nuser = me\n");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case ends with a real write that fills the directory, so the next one has to start
        // by clearing it.
        stdfs::remove_all(home_ / ".orvel");
        c.arrange();
        // Taken after the case is arranged and before the registry is opened, so that opening it
        // is covered by the comparison too.
        const auto before = tree(home_.path());

        auto registry = ConnectionManager::open_read_only(env);
        EXPECT_EQ(registry.config_dir(), home_ / ".orvel");
        EXPECT_TRUE(registry.list_connections().empty());
        if (stdfs::exists(registry.settings_file())) {
            EXPECT_EQ(registry.get_ssh_settings().user, "me");
        } else {
            reads(registry);
        }
        // Writes that find nothing to change write nothing either.
        EXPECT_FALSE(registry.remove_connection("qx150"));
        EXPECT_FALSE(registry.update_connection_metadata("qx150", "x"));
        EXPECT_FALSE(registry.rename_connection("qx150", std::nullopt, std::string("qx151")));
        EXPECT_TRUE(registry.rewrite_all_entries().empty());
        EXPECT_EQ(registry.cleanup_stale_connections(), 0);
        EXPECT_EQ(tree(home_.path()), before);

        // The first real write prepares the directory as the writing constructor does.
        registry.add_connection("qx150", "wss://a/socks5", 1081);
        EXPECT_EQ(stdfs::status(home_ / ".orvel").permissions(), stdfs::perms(0700));
        EXPECT_EQ(stdfs::status(home_ / ".orvel/config").permissions(), stdfs::perms(0600));
        EXPECT_NE(slurp(home_ / ".orvel/settings.conf").find("[terminal]"), std::string::npos);
        EXPECT_EQ(registry.find_classroom_port("QX150")->port, 1081);
    }
}

// ~/.orvel and ~/.ssh/config come from the environment handed in, not from $HOME.
TEST_F(Registry, HomeComesFromTheUserEnvironment) {
    const orvel::test::TempDir other;
    ConnectionManager registry(orvel::UserEnvironment{other.path(), "/tmp"});
    EXPECT_EQ(registry.config_dir(), other / ".orvel");
    EXPECT_EQ(registry.ssh_config_file(), other / ".ssh/config");
    EXPECT_TRUE(stdfs::exists(other / ".orvel/settings.conf"));
    // Shows that nothing fell back to the fixture's home, which would otherwise have received a
    // new directory.
    EXPECT_FALSE(stdfs::exists(home_ / ".orvel"));

    write_text(registry.settings_file(), "[ssh]\nidentity_file = ~/keys/lab\n");
    // The tilde is expanded with the home that was handed in, so the key path points below
    // `other`.
    EXPECT_EQ(registry.get_ssh_settings().identity_file, (other / "keys/lab").string());
    registry.ensure_ssh_integration();
    // ssh keeps the first value it finds for most options, so the order of the two Include lines
    // lets the active file win over the config file.
    EXPECT_EQ(slurp(other / ".ssh/config"), "Include ~/.orvel/active\nInclude ~/.orvel/config\n");
}

TEST_F(Registry, FindsTheClassroomPortInAnyCase) {
    ConnectionManager registry;
    registry.add_connection("qx150", "wss://a/socks5", 1085);
    // The blanks and capitals are normalised before the lookup. An SKU that is still invalid after
    // that, such as "qx 150", gives an empty result and no exception.
    const auto found = registry.find_classroom_port(" QX150 ");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->sku, "qx150");
    EXPECT_EQ(found->port, 1085);
    EXPECT_FALSE(registry.find_classroom_port("qx 150"));
    EXPECT_FALSE(registry.find_classroom_port("qx151"));
}

// Threads of one process, each with its own registry object as the desktop's dialogs have: adds,
// SKU renames, name changes and whole rewrites at once lose no entry and leave none twice.
TEST_F(Registry, ThreadsWritingAtOnceLoseNothing) {
    constexpr int kThreads = 4;
    constexpr int kEach = 5;
    std::atomic<int> writers{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is captured by value because the loop variable changes while the threads start. The
        // counter is shared by reference and outlives them, since all are joined before the test
        // ends.
        threads.emplace_back([t, &writers] {
            ConnectionManager registry;
            for (int k = 0; k < kEach; ++k) {
                const std::string sku = "t" + std::to_string(t) + "-" + std::to_string(k);
                // Each entry gets its own port: t = 2 and k = 3 give 1080 + 2 * 5 + 3 = 1093, and
                // the whole range is 1080 to 1099.
                registry.add_connection(sku, "wss://x/socks5", 1080 + t * kEach + k);
                // Changing the SKU removes the entry and appends it again. If another thread wrote
                // between the two halves, an entry could vanish or appear twice, so the change has
                // to be a single step for the other writers.
                registry.rename_connection(sku, std::string("Room ") + sku, "r" + sku);
                registry.update_connection_metadata("r" + sku, "Renamed " + sku);
            }
            --writers;
        });
    }
    threads.emplace_back([&writers] {
        ConnectionManager registry;
        // Rewrites the whole file while the others are still adding, which would bring back old
        // content if reading and writing were not one step. The limit of 1000 rounds bounds the
        // loop, and it ends early once the counter reaches zero.
        for (int i = 0; i < 1000 && writers > 0; ++i) registry.rewrite_all_entries();
    });
    for (auto& thread : threads) thread.join();

    // A multiset keeps repeated SKUs, so an entry left twice makes the comparison fail; a plain
    // set would hide it.
    std::multiset<std::string> found;
    for (const auto& record : ConnectionManager().list_connections()) {
        found.insert(record.sku);
        // Cutting the leading 'r' restores the SKU used in the last name change: "rt1-2" must
        // carry the name "Renamed t1-2". An older name would mean that a concurrent write undid
        // the update.
        EXPECT_EQ(record.name, "Renamed " + record.sku.substr(1)) << record.sku;
    }
    std::multiset<std::string> expected;
    for (int t = 0; t < kThreads; ++t) {
        for (int k = 0; k < kEach; ++k) expected.insert("rt" + std::to_string(t) + "-" + std::to_string(k));
    }
    EXPECT_EQ(found, expected);
}
