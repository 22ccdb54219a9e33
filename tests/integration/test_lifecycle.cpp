// Stopping, cleaning up, reporting and refreshing classrooms, with real processes standing in
// for tunnels (each test case runs in its own sandbox: its own PID space, loopback and HOME).
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app/paths.h"
#include "core/process/process_table.h"
#include "core/registry/connection_manager.h"
#include "core/tunnel/socks5_manager.h"
#include "lifecycle_fixture.h"

namespace {

using namespace orvel::test;
using orvel::Colors;
using orvel::ConnectionManager;
using orvel::SOCKS5Manager;
using std::chrono::seconds;

// The whole text the active file is expected to hold once no entry is live. Tests compare it with
// the complete file, so a change to the wording or the last newline breaks them all.
const std::string kClearedActive =
    "# ORVEL Active Connection: none\n# No active connection - generic hostnames disabled\n";

// Reads the file from disk through a new manager, so a test sees what the command under test wrote
// and not anything the fixture's own registry_ may hold in memory.
std::string active_file() { return slurp(ConnectionManager().config_dir() / "active"); }

// Without a newline, find gives npos and substr returns the whole text, so a one-line file works
// too.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// Keeps the order in which the registry lists its entries. The tests compare whole vectors, so
// they check order as well as membership, and stale entries count like live ones.
std::vector<std::string> skus() {
    std::vector<std::string> out;
    for (const auto& r : ConnectionManager().list_connections()) out.push_back(r.sku);
    return out;
}

std::string pid_text(pid_t pid) { return std::to_string(pid); }

// The tests write entries through registry_, while most of the commands under test are called
// without a registry and find those entries on disk. Member order matters: tunnel_ is built from
// bin_, so bin_ must be declared before it. Children started from tunnel_ run under the name
// wstunnel, which is what makes a recorded PID count as a tunnel here.
class Lifecycle : public ::testing::Test {
protected:
    TempDir bin_;
    const std::string tunnel_ = named_sleeper(bin_, "wstunnel").string();
    ConnectionManager registry_;
};

// --- disconnect ---

TEST_F(Lifecycle, DisconnectStopsOneOfThreeAndHandsTheShortNamesToTheLastLive) {
    Child a(tunnel_client(1081)), b(tunnel_client(1082)), c(tunnel_client(1083));
    // All three must be listening before they are registered and stopped, otherwise the test would
    // race tunnels that are still starting. ASSERT ends the test here if one never opens its port.
    for (const int port : {1081, 1082, 1083}) ASSERT_TRUE(wait_listening(port)) << port;
    registry_.add_connection("a", "wss://a/socks5", 1081, std::nullopt, a.pid());
    registry_.add_connection("b", "wss://b/socks5", 1082, std::nullopt, b.pid());
    registry_.add_connection("c", "wss://c/socks5", 1083, std::nullopt, c.pid());

    // Asked for as "C" but stored as "c": the look-up has to ignore case, while the messages
    // repeat the spelling the caller gave.
    const auto [rc, out] = captured([] { return SOCKS5Manager::disconnect("C"); });

    EXPECT_EQ(rc, 0);
    const std::string p = pid_text(c.pid());
    EXPECT_EQ(out,
              info("Stopping connection to C (PID: " + p + ")...") + success("Disconnected from C (PID: " + p + ")"));
    EXPECT_TRUE(c.ends_within(seconds(30)));
    EXPECT_TRUE(a.running());
    EXPECT_TRUE(b.running());
    EXPECT_EQ(skus(), (std::vector<std::string>{"a", "b"}));
    // With c gone the registry lists a, then b. Both still run, so the later one, b on port 1082,
    // takes over the short names.
    EXPECT_EQ(first_line(active_file()), "# ORVEL Active Connection: b (port 1082)");
}

TEST_F(Lifecycle, DisconnectLeavesAProgramThatReusedTheRecordedPidAlone) {
    // The recorded PID is alive but belongs to a process named sleep. Being alive is not enough:
    // the name has to be checked before any signal is sent, or a stranger's process would be
    // stopped.
    Child other({"sleep", "600"});
    registry_.add_connection("qx150", "wss://a/socks5", 1081, std::nullopt, other.pid());

    const auto [rc, out] = captured([] { return SOCKS5Manager::disconnect("qx150"); });

    EXPECT_EQ(rc, 0);
    const std::string p = pid_text(other.pid());
    EXPECT_EQ(out,
              info("Stopping connection to qx150 (PID: " + p + ")...") +
                  warn("PID " + p + " is not a wstunnel process (found: sleep). Removing stale connection entry."));
    // The stale entry goes, the process stays, and the command still counts as a success with exit
    // code 0.
    EXPECT_TRUE(other.running());
    EXPECT_TRUE(skus().empty());
    EXPECT_EQ(active_file(), kClearedActive);
}

TEST_F(Lifecycle, DisconnectKillsATunnelThatIgnoresTerminate) {
    // Because the child ignores SIGTERM, the polite request cannot end it and the disconnect has
    // to wait, warn and then force. This is the one path whose success message starts with "Force
    // disconnected".
    Child stubborn({tunnel_, "600"}, /*ignore_sigterm=*/true);
    registry_.add_connection("qx150", "wss://a/socks5", 1081, std::nullopt, stubborn.pid());

    const auto [rc, out] = captured([] { return SOCKS5Manager::disconnect("qx150"); });

    EXPECT_EQ(rc, 0);
    const std::string p = pid_text(stubborn.pid());
    EXPECT_EQ(out, info("Stopping connection to qx150 (PID: " + p + ")...") +
                       warn("Process did not terminate gracefully, forcing...") +
                       success("Force disconnected from qx150 (PID: " + p + ")"));
    EXPECT_TRUE(stubborn.ends_within(seconds(30)));
    EXPECT_TRUE(skus().empty());
}

TEST_F(Lifecycle, DisconnectAllWithOnlyStaleEntriesRemovesThem) {
    const pid_t gone1 = dead_pid(), gone2 = dead_pid();
    // This entry has no PID at all, unlike the two below whose PIDs no longer belong to a process.
    // The two situations lead to different messages: "No PID found" here, "already gone" for the
    // others.
    registry_.add_connection("one", "wss://a/socks5", 1081);
    registry_.add_connection("two", "wss://b/socks5", 1082, std::nullopt, gone1);
    registry_.add_connection("three", "wss://c/socks5", 1083, std::nullopt, gone2);

    const auto [rc, out] = captured([] { return SOCKS5Manager::disconnect(); });

    EXPECT_EQ(rc, 0);
    const std::string p1 = pid_text(gone1), p2 = pid_text(gone2);
    // The full list is printed first, then the entries are handled one by one in registry order.
    // With no live tunnel an extra line explains that only stale entries are being removed.
    EXPECT_EQ(out, header("Disconnecting Connections") +
                       "  one - port 1081 (INACTIVE/stale)\n"
                       "  two - port 1082 (INACTIVE/stale)\n"
                       "  three - port 1083 (INACTIVE/stale)\n"
                       "\n" +
                       info("No live tunnels; removing stale connection entries from SSH config...") +
                       warn("No PID found for one, removing from config") +
                       info("Stopping connection to two (PID: " + p1 + ")...") +
                       warn("Process " + p1 + " already gone, removing connection entry") +
                       info("Stopping connection to three (PID: " + p2 + ")...") +
                       warn("Process " + p2 + " already gone, removing connection entry"));
    EXPECT_TRUE(skus().empty());
    EXPECT_EQ(active_file(), kClearedActive);
}

TEST_F(Lifecycle, DisconnectAllStopsEveryLiveTunnel) {
    // Plain sleepers are enough here: neither opens its port, yet both are expected to be listed
    // as ACTIVE, so the running process decides that and not the port.
    Child a({tunnel_, "600"}), b({tunnel_, "600"});
    registry_.add_connection("a", "wss://a/socks5", 1081, std::nullopt, a.pid());
    registry_.add_connection("b", "wss://b/socks5", 1082, std::nullopt, b.pid());
    // Points the short names at b explicitly, so the cleared text expected at the end must be the
    // work of the disconnect.
    registry_.write_active_config(1082, "b");

    const auto [rc, out] = captured([] { return SOCKS5Manager::disconnect(); });

    EXPECT_EQ(rc, 0);
    const std::string pa = pid_text(a.pid()), pb = pid_text(b.pid());
    EXPECT_EQ(out, header("Disconnecting Connections") + "  a - port 1081 (ACTIVE)\n  b - port 1082 (ACTIVE)\n\n" +
                       info("Stopping connection to a (PID: " + pa + ")...") +
                       success("Disconnected from a (PID: " + pa + ")") +
                       info("Stopping connection to b (PID: " + pb + ")...") +
                       success("Disconnected from b (PID: " + pb + ")"));
    EXPECT_TRUE(a.ends_within(seconds(30)));
    EXPECT_TRUE(b.ends_within(seconds(30)));
    EXPECT_EQ(active_file(), kClearedActive);
}

TEST_F(Lifecycle, DisconnectOfAnUnknownSkuFails) {
    const auto [rc, out] = captured([] { return SOCKS5Manager::disconnect("nope"); });
    EXPECT_EQ(rc, 1);
    // An unknown SKU is an error with exit code 1, in contrast to a disconnect with nothing to
    // stop, which returns 0.
    EXPECT_EQ(out, error("No connection found for SKU: nope") + info("List connections:") + info("  orvel list"));
}

TEST_F(Lifecycle, DisconnectWithAnEmptyRegistryStopsThePidFileTunnel) {
    Child single({tunnel_, "600"});
    // The file ends in a newline, which reading the PID has to tolerate; the legacy status test
    // writes the same file without one.
    write_text(orvel::pid_file(), pid_text(single.pid()) + "\n");

    const auto [rc, out] = captured([] { return SOCKS5Manager::disconnect(); });

    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, info("Stopping SOCKS5 proxy (PID: " + pid_text(single.pid()) + ")...") +
                       success("SOCKS5 proxy disconnected successfully"));
    EXPECT_TRUE(single.ends_within(seconds(30)));
    // The PID file must go along with the process, or later commands would still find a PID for a
    // tunnel that has ended.
    EXPECT_FALSE(std::filesystem::exists(orvel::pid_file()));
}

// --- the empty registry ---

TEST_F(Lifecycle, EmptyRegistry) {
    // The lambdas in the table capture nothing, so they convert to the plain function pointer in
    // call and every command can share one loop.
    struct Case {
        const char* what;
        int (*call)();
        int rc;
        std::string out;
    };
    // Having nothing to do is a success for list, disconnect and refresh, but status returns 1, so
    // a script can use its exit code to ask whether a tunnel is up.
    const Case cases[] = {
        {"list", [] { return SOCKS5Manager::list_connections(); }, 0,
         info("No classroom connections configured") + "\n" + info("Connect to a classroom:") +
             info("  orvel connect --sku QX150 <url>")},
        {"status", [] { return SOCKS5Manager::status(); }, 1,
         header("SOCKS5 Proxy Status") + "  Status: " + in(Colors::RED, "DISCONNECTED") + "\n"},
        {"status --sku", [] { return SOCKS5Manager::status("QX150"); }, 1, error("No connection found for SKU: QX150")},
        {"disconnect", [] { return SOCKS5Manager::disconnect().exit_code(); }, 0,
         warn("SOCKS5 proxy is not currently running")},
        {"refresh", [] { return SOCKS5Manager::refresh_ssh_configs(); }, 0, warn("No connections to refresh")},
    };
    for (const auto& c : cases) {
        const auto [rc, out] = captured(c.call);
        // The name of the case is added to the failure text, since every row fails on the same
        // source line.
        EXPECT_EQ(rc, c.rc) << c.what;
        EXPECT_EQ(out, c.out) << c.what;
    }
}

// The reports only read: through a read-only registry they leave a fresh home as it was.
TEST(ReadOnlyReports, StatusAndListCreateNothing) {
    // An empty directory serves as home, so the is_empty check at the end catches any file or
    // folder that opening the registry or running either report leaves behind.
    TempDir home;
    const auto registry = ConnectionManager::open_read_only({home.path(), "/tmp"});
    const auto [status_rc, status_out] = captured([&] { return SOCKS5Manager::status(registry, std::nullopt); });
    EXPECT_EQ(status_rc, 1);
    EXPECT_EQ(status_out, header("SOCKS5 Proxy Status") + "  Status: " + in(Colors::RED, "DISCONNECTED") + "\n");
    const auto [list_rc, list_out] = captured([&] { return SOCKS5Manager::list_connections(registry); });
    EXPECT_EQ(list_rc, 0);
    // rfind with position 0 can match only at the start, so this is a "starts with" test; the
    // hints that follow the first message are not compared here.
    EXPECT_EQ(list_out.rfind(info("No classroom connections configured"), 0), 0u) << list_out;
    EXPECT_TRUE(std::filesystem::is_empty(home.path()));
}

TEST_F(Lifecycle, StatusShowsThePidFileTunnelInLegacyMode) {
    Child single({tunnel_, "600"});
    write_text(orvel::pid_file(), pid_text(single.pid()));

    const auto [rc, out] = captured([] { return SOCKS5Manager::status(); });

    EXPECT_EQ(rc, 0);
    // The registry is empty, so the report falls back to the PID file. That file holds nothing but
    // the PID, so the expected port 1080 cannot come from it.
    EXPECT_EQ(out, header("SOCKS5 Proxy Status (Legacy Mode)") + "  Status: " + in(Colors::GREEN, "CONNECTED") +
                       "\n  PID: " + pid_text(single.pid()) + "\n  Port: 1080\n  PID File: " + orvel::pid_file() +
                       "\n");
}

// --- status and list ---

class Reports : public Lifecycle {
protected:
    // Sets up the three kinds of row the reports must tell apart: a running tunnel, a PID whose
    // process is gone, and no PID at all. The second name has 30 characters, more than the list's
    // name column holds.
    void SetUp() override {
        registry_.add_connection("qx150", "wss://a/socks5", 1081, "Linux Admin", live_.pid());
        registry_.add_connection("stale", "wss://b/socks5", 1082, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123", gone_);
        registry_.add_connection("nopid", "wss://c/socks5", 1083);
    }
    // Built after the members of Lifecycle, so tunnel_ is ready to use, and before SetUp, which
    // records its PID.
    Child live_{{tunnel_, "600"}};
    const pid_t gone_ = dead_pid();
};

TEST_F(Reports, ListShowsLiveStaleAndPidlessRows) {
    const auto [rc, out] = captured([] { return SOCKS5Manager::list_connections(); });

    EXPECT_EQ(rc, 0);
    std::string live_pid = pid_text(live_.pid());
    // Pads the PID to the column width of 8: "1234" becomes "1234" and four blanks. Linux PIDs
    // have at most 7 digits, so the resize does not cut one.
    live_pid.resize(8, ' ');
    // The 30-character name is cut to 24, ending at X, and the entry added without a name shows
    // its SKU instead. A dead PID is shown as N/A here, although the detailed status still prints
    // the number.
    EXPECT_EQ(out, header("Classroom Connections") + "\n" +
                       in(Colors::BOLD, "SKU          Name                      Port   Status     PID     ") + "\n" +
                       std::string(70, '-') + "\n" + "qx150        Linux Admin               1081   " +
                       in(Colors::GREEN, "ACTIVE") + "   " + live_pid + "\n" +
                       "stale        ABCDEFGHIJKLMNOPQRSTUVWX  1082   " + in(Colors::RED, "INACTIVE") + " N/A     \n" +
                       "nopid        nopid                     1083   " + in(Colors::RED, "INACTIVE") + " N/A     \n" +
                       "\nTotal: 3 connection(s)\n\n" + info("Commands:") +
                       info("  orvel status --sku <SKU>      Show detailed status") +
                       info("  orvel disconnect --sku <SKU>  Disconnect") +
                       info("  ssh workstation-<SKU>         SSH to workstation"));
}

// Names are cut and padded by characters, not bytes, so rows line up whatever the script.
TEST_F(Lifecycle, ListCutsNamesByCharacters) {
    // The first 24 characters end at "Kurs_". They take 30 bytes in UTF-8, because four letters
    // need two bytes and the dash three, so a cut at 24 bytes would already stop after the dash.
    registry_.add_connection("qx150", "wss://a/socks5", 1081, "Übung für Größen – Kurs_12345");

    const auto [rc, out] = captured([] { return SOCKS5Manager::list_connections(); });

    EXPECT_EQ(rc, 0);
    EXPECT_NE(out.find("qx150        Übung für Größen – Kurs_  1081   " + in(Colors::RED, "INACTIVE") + " N/A     \n"),
              std::string::npos)
        << out;
}

TEST_F(Reports, StatusDetailsEveryEntryOrTheOneAskedFor) {
    // The detailed blocks print the name in full, with no cut to a column width.
    const std::string live_block =
        in(Colors::BOLD, "qx150") + " - Linux Admin\n  Status: " + in(Colors::GREEN, "ACTIVE") +
        "\n  Port: 1081\n  PID: " + pid_text(live_.pid()) + "\n  URL: wss://a/socks5\n  SSH: ssh workstation-qx150\n\n";
    // The recorded PID is printed even though its process is gone, so the user can see which
    // process the entry referred to.
    const std::string stale_block =
        in(Colors::BOLD, "stale") + " - ABCDEFGHIJKLMNOPQRSTUVWXYZ0123\n  Status: " + in(Colors::RED, "INACTIVE") +
        "\n  Port: 1082\n  PID: " + pid_text(gone_) + "\n  URL: wss://b/socks5\n  SSH: ssh workstation-stale\n\n";
    // Without a recorded PID the line is left out entirely; there is no "N/A" as in the list.
    const std::string pidless_block = in(Colors::BOLD, "nopid") + " - nopid\n  Status: " + in(Colors::RED, "INACTIVE") +
                                      "\n  Port: 1083\n  URL: wss://c/socks5\n  SSH: ssh workstation-nopid\n\n";
    struct Case {
        std::optional<std::string> sku;
        int rc;
        std::string out;
    };
    // The exit code follows the entries shown: 0 if at least one is active, so all three together
    // give 0, while the stale one alone gives 1. "QX150" and "Stale" must match whatever their
    // case, but "qx15" must not match qx150 by its first letters.
    const Case cases[] = {
        {std::nullopt, 0,
         header("Classroom Connections") + "\n" + live_block + stale_block + pidless_block +
             "Total: 3 connection(s), 1 active\n"},
        {"QX150", 0, header("Classroom Connections") + "\n" + live_block + "Total: 1 connection(s), 1 active\n"},
        {"Stale", 1, header("Classroom Connections") + "\n" + stale_block + "Total: 1 connection(s), 0 active\n"},
        {"qx15", 1, error("No connection found for SKU: qx15")},
    };
    for (const auto& c : cases) {
        const auto [rc, out] = captured([&] { return SOCKS5Manager::status(c.sku); });
        EXPECT_EQ(rc, c.rc) << c.sku.value_or("(all)");
        EXPECT_EQ(out, c.out) << c.sku.value_or("(all)");
    }
}

// --- refresh ---

TEST_F(Lifecycle, RefreshRewritesEveryEntryFromHandEditedSettings) {
    Child a({tunnel_, "600"}), b({tunnel_, "600"});
    // The last entry gets a dead PID, so the last entry and the last live entry differ and the
    // test can see which one the refresh makes active.
    const pid_t gone = dead_pid();
    registry_.add_connection("a", "wss://a/socks5", 1081, "First", a.pid());
    registry_.add_connection("b", "wss://b/socks5", 1082, "Second", b.pid());
    registry_.add_connection("c", "wss://c/socks5", 1083, "Third", gone);
    // Snapshot for the comparison below: a refresh may change the generated SSH settings, but not
    // the SKU, name, URL, port or PID of an entry.
    const auto before = registry_.list_connections();

    std::string settings = slurp(registry_.settings_file());
    // Each search text starts and ends with a newline, so it matches one whole line and not part
    // of another. The second edit also turns a commented-out setting on, with a path that has both
    // a tilde and a blank in it.
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"\nuser = trainee\n", "\nuser = alice\n"},
                                   {"\n# identity_file =\n", "\nidentity_file = ~/.ssh/lab key\n"}}) {
        const auto at = settings.find(from);
        // If the default settings file stops containing these lines, the test ends here; going on
        // would call replace with npos, which throws.
        ASSERT_NE(at, std::string::npos) << from;
        settings.replace(at, from.size(), to);
    }
    write_text(registry_.settings_file(), settings);

    const auto [rc, out] = captured([] { return SOCKS5Manager::refresh_ssh_configs(); });

    EXPECT_EQ(rc, 0);
    // The tilde must come out as the home directory, and the blank in the file name must survive.
    const std::string key = orvel::home_dir() + "/.ssh/lab key";
    // b is active and not c: c comes last, but its process is dead.
    EXPECT_EQ(out, info("Settings: user=alice, identity_file=" + key) +
                       success("SSH configs refreshed (3 connection(s))") + info("Active: b (port 1082)"));
    const auto after = registry_.list_connections();
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i].sku, before[i].sku);
        EXPECT_EQ(after[i].name, before[i].name);
        EXPECT_EQ(after[i].url, before[i].url);
        EXPECT_EQ(after[i].socks5_port, before[i].socks5_port);
        EXPECT_EQ(after[i].pid, before[i].pid);
        // Holds for c as well, whose process is dead, so this field is a stored mark and says
        // nothing about whether the tunnel runs.
        EXPECT_EQ(after[i].status, "active");
    }
    // Every block, and the active file, now carries the edited settings.
    const std::string registry = slurp(registry_.config_file());
    for (const auto& r : after) {
        // The expected text comes from the manager's own block writer and is compared from its
        // first "Host " on, leaving out the lines before it. Since both sides share that writer,
        // the literal checks for trainee and alice below are what prove that the edited user name
        // was really used.
        const std::string block = registry_._write_connection_block(r.sku, r.url, r.socks5_port, r.name, r.pid);
        const std::string host_entries = block.substr(block.find("Host "));
        EXPECT_NE(registry.find(host_entries), std::string::npos) << r.sku;
    }
    EXPECT_EQ(registry.find("User trainee"), std::string::npos);
    const std::string active = active_file();
    EXPECT_EQ(first_line(active), "# ORVEL Active Connection: b (port 1082)");
    EXPECT_NE(active.find("    User alice\n"), std::string::npos);
}

TEST_F(Lifecycle, RefreshWithoutLiveTunnelsClearsTheActiveFile) {
    registry_.add_connection("a", "wss://a/socks5", 1081, std::nullopt, dead_pid());
    // Gives the active file real content first. The entry itself stays in the registry after the
    // refresh, but with its process dead the short names must not keep pointing at it.
    registry_.write_active_config(1081, "a");

    const auto [rc, out] = captured([] { return SOCKS5Manager::refresh_ssh_configs(); });

    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, info("Settings: user=trainee, identity_file=(none)") +
                       success("SSH configs refreshed (no active connections)"));
    EXPECT_EQ(active_file(), kClearedActive);
}

// A hand-made copy of an entry, its marker with two blanks, is found by the look-up but not by
// the removal: adding the real entry back is refused, and no entry may be lost on the way.
TEST_F(Lifecycle, RefreshThatCannotAddAnEntryBackLeavesTheRegistryAsItWas) {
    registry_.add_connection("first", "wss://a/socks5", 1081);
    registry_.add_connection("qx150", "wss://b/socks5", 1082);
    // The old content is read before the file is written again, so this appends. The copy names
    // the same SKU as the real entry but has another port.
    write_text(registry_.config_file(),
               slurp(registry_.config_file()) + "# ORVEL Connection Profile:  qx150\n# SOCKS5Port: 1083\n");
    const std::string before = slurp(registry_.config_file());

    // The failure must reach the caller as an exception and not end in a half-written registry,
    // hence the comparison of the complete file with its state before.
    EXPECT_THROW(SOCKS5Manager::refresh_ssh_configs(), std::invalid_argument);

    EXPECT_EQ(slurp(registry_.config_file()), before);
}

// Markers written by hand whose SKU breaks the rule: no look-up finds them, so only the
// clean-up can remove them, and the refresh must pass them by instead of failing.
const char* const kHandEditedEntries =
    "# ORVEL Connection Profile:\n# SOCKS5Port: 1085\nHost workstation-\n    User trainee\n\n"
    "# ORVEL Connection Profile: Bad SKU\n# SOCKS5Port: 1086\n";

TEST_F(Lifecycle, RefreshSkipsEntriesWhoseSkuBreaksTheRule) {
    write_text(registry_.config_file(), "# mine\n");
    registry_.add_connection("a", "wss://a/socks5", 1081);
    write_text(registry_.config_file(), slurp(registry_.config_file()) + kHandEditedEntries);
    // Adding b last puts the hand-written markers between two valid entries, so skipping them has
    // to work in the middle of the file and not just at its end.
    registry_.add_connection("b", "wss://b/socks5", 1082);

    const auto [rc, out] = captured([] { return SOCKS5Manager::refresh_ssh_configs(); });

    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, info("Settings: user=trainee, identity_file=(none)") +
                       warn("Skipping entry with invalid SKU '' in ~/.orvel/config: SKU cannot be empty") +
                       warn("Skipping entry with invalid SKU 'Bad SKU' in ~/.orvel/config: SKU contains invalid "
                            "characters: 'bad sku'. Only letters, numbers, dots, hyphens, and underscores are "
                            "allowed.") +
                       success("SSH configs refreshed (no active connections)"));
    // The order has changed from a, "", "Bad SKU", b: valid entries are removed and added again at
    // the end, while the skipped ones stay where they were and so move to the front.
    EXPECT_EQ(skus(), (std::vector<std::string>{"", "Bad SKU", "a", "b"}));
    // Found as one unbroken text, so the refresh has neither changed the skipped entries nor put
    // anything between them.
    EXPECT_NE(slurp(registry_.config_file()).find(kHandEditedEntries), std::string::npos);
}

// --- cleanup ---

// The sandbox's own first process (the sandbox script) shows up when the checkout's path holds
// "wstunnel"; the kernel ignores signals sent to it from inside, but cleanup reports the kill.
bool sandbox_init_matches() {
    // The kernel separates the arguments in cmdline with NUL bytes; they are turned into blanks so
    // the whole command line can be searched as one text.
    std::string cmdline = slurp("/proc/1/cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    return cmdline.find("wstunnel") != std::string::npos;
}

/// Waits until a process with this name runs, as ssh's ProxyCommand does once ssh's fork has run it.
bool proxy_command_runs(const std::string& name) {
    // A steady clock keeps the 30-second limit independent of changes to the system time. The
    // process list is read at least once before the limit is checked.
    const auto until = std::chrono::steady_clock::now() + seconds(30);
    for (;;) {
        for (const auto& proc : orvel::process::list_processes()) {
            if (proc.name == name) return true;
        }
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// A process name is at most 15 characters; the test takes on the tunnel's name so that it is
// one of the processes the clean-up matches, and must still survive it.
class NamedAs final {
public:
    // Both prctl calls affect the calling thread only, so the object has to live on the thread
    // whose name the clean-up will see.
    explicit NamedAs(const char* name) {
        ::prctl(PR_GET_NAME, saved_);
        ::prctl(PR_SET_NAME, name);
    }
    // Restoring the name in the destructor also covers leaving the scope through an exception.
    ~NamedAs() { ::prctl(PR_SET_NAME, saved_); }

private:
    // PR_GET_NAME writes at most 16 bytes, its closing NUL included, so the zero-filled buffer has
    // room to spare.
    char saved_[17] = {};
};

TEST_F(Lifecycle, CleanupClearsABusySandboxButSparesItself) {
    // The path holds "wstunnel", so the tail process that follows this log has the word in its
    // command line and is expected to be killed along with the real tunnels.
    const std::string log = "/var/log/wstunnel-socks5.log";
    write_text(log, "");
    // A process named ssh but without a ProxyCommand argument. It must survive, which shows that
    // the name alone does not make an SSH tunnel.
    const std::string lookalike = named_sleeper(bin_, "ssh").string();
    Child t1({tunnel_, "600"}), t2(tunnel_client(1082));
    Child viewer({"tail", "-f", log});
    // The sleep given as ProxyCommand never answers, so ssh stays waiting for the server and is
    // still there when the clean-up runs. The empty config file and batch mode keep user settings
    // and prompts out of it.
    Child ssh({"ssh", "-F", "/dev/null", "-o", "ProxyCommand=sleep 600", "-o", "BatchMode=yes", "trainee@workstation"});
    Child plain_ssh({lookalike, "600"});
    Child socks_listener({"ncat", "-lk", "127.0.0.1", "1080"});
    Child rdp_listener({"ncat", "-lk", "3389"});  // IPv4 and IPv6: one owner, one kill
    for (const int port : {1080, 1082, 3389}) ASSERT_TRUE(wait_listening(port)) << port;
    // ssh forks its ProxyCommand from a copy of itself, which counts as a second SSH tunnel
    // until it runs the command.
    ASSERT_TRUE(proxy_command_runs("sleep")) << "ssh never ran its ProxyCommand";

    const std::string home = orvel::home_dir();
    write_text(orvel::pid_file(), pid_text(t1.pid()));
    // Leftover PID files in both places that are searched. Together with the main PID file they
    // make the three expected removals; /tmp/other.pid lacks the wstunnel name and has to stay.
    write_text("/tmp/wstunnel-old.pid", "1");
    write_text(home + "/.wstunnel-9.pid", "2");
    write_text("/tmp/other.pid", "3");
    registry_.add_connection("qx150", "wss://a/socks5", 1081, std::nullopt, t1.pid());
    registry_.add_connection("qx200", "wss://b/socks5", 1082, std::nullopt, t2.pid());
    registry_.add_connection("gone", "wss://c/socks5", 1083);
    registry_.write_active_config(1082, "qx200");

    // The kills are expected in ascending PID order. Sorting puts the sandbox's process 1 first if
    // it matches, and keeps the test right if PIDs wrap around between the children.
    std::vector<pid_t> wstunnels{t1.pid(), t2.pid(), viewer.pid()};
    if (sandbox_init_matches()) wstunnels.push_back(1);
    std::sort(wstunnels.begin(), wstunnels.end());
    std::string kills;
    for (const pid_t pid : wstunnels) kills += info("  Killing wstunnel process (PID: " + pid_text(pid) + ")");

    // The lambda is called at once, so the borrowed name lasts only for the clean-up and is given
    // back before the checks run.
    const auto [rc, out] = [] {
        NamedAs tunnel_name("wstunnel");
        return captured([] { return SOCKS5Manager::cleanup(); });
    }();

    EXPECT_EQ(rc, 0);
    // The steps build on each other: t2 listens on 1082 but dies with the wstunnel processes, so
    // by the time ports are freed only 1080 and 3389 still have an owner to kill.
    EXPECT_EQ(out, header("ORVEL Connection Cleanup") + info("Killing wstunnel processes...") + kills +
                       success("Killed " + std::to_string(wstunnels.size()) + " wstunnel process(es)") +
                       info("Killing SSH tunnels...") +
                       info("  Killing SSH tunnel (PID: " + pid_text(ssh.pid()) + ")") +
                       success("Killed 1 SSH tunnel(s)") + info("Removing PID files...") +
                       info("  Removed: /tmp/wstunnel-socks5.pid") + info("  Removed: /tmp/wstunnel-old.pid") +
                       info("  Removed: " + home + "/.wstunnel-9.pid") + success("Removed 3 PID file(s)") +
                       info("Freeing ports...") +
                       info("  Killing process on port 1080 (PID: " + pid_text(socks_listener.pid()) + ")") +
                       info("  Killing process on port 3389 (PID: " + pid_text(rdp_listener.pid()) + ")") +
                       success("Freed ports: 1080, 3389") + info("Removing connection entries from SSH config...") +
                       info("  Removed: qx150") + info("  Removed: qx200") + info("  Removed: gone") +
                       success("Removed 3 connection(s) from ~/.orvel/config") + section("Verification") +
                       success("Port 1080 is now free") + success("No wstunnel processes running") + "\n" +
                       success("Cleanup complete!") +
                       info("You can now reconnect with: orvel connect --sku <SKU> <lab-url>") +
                       info("Example (stale entry after sleep):") + info("  orvel list") + info("  orvel cleanup") +
                       info("  orvel connect --sku QX150 \"https://lab-.../lab?token=...\""));

    for (Child* gone : {&t1, &t2, &viewer, &ssh, &socks_listener, &rdp_listener}) {
        EXPECT_TRUE(gone->ends_within(seconds(30))) << gone->pid();
    }
    EXPECT_TRUE(plain_ssh.running());
    EXPECT_TRUE(std::filesystem::exists("/tmp/other.pid"));
    EXPECT_TRUE(skus().empty());
    EXPECT_EQ(active_file(), kClearedActive);
}

TEST_F(Lifecycle, CleanupRemovesEveryEntryWhateverItsSku) {
    // A line of the user's own, outside any entry, which must be all that is left in the file at
    // the end.
    write_text(registry_.config_file(), "# mine\n");
    registry_.add_connection("a", "wss://a/socks5", 1081);
    write_text(registry_.config_file(), slurp(registry_.config_file()) + kHandEditedEntries);

    const auto [rc, out] = captured([] { return SOCKS5Manager::cleanup(); });

    EXPECT_EQ(rc, 0);
    // Entries are reported in file order, and the one with an empty SKU gives a line with nothing
    // after "Removed: ".
    EXPECT_NE(
        out.find(info("Removing connection entries from SSH config...") + info("  Removed: a") + info("  Removed: ") +
                 info("  Removed: Bad SKU") + success("Removed 3 connection(s) from ~/.orvel/config")),
        std::string::npos)
        << out;
    // Comparing the whole file shows that the Host lines under the hand-written marker went with
    // it, not just the marker.
    EXPECT_EQ(slurp(registry_.config_file()), "# mine\n");
    EXPECT_TRUE(registry_.get_used_ports().empty());
}

// --- cancelled waits: the desktop closing its window stops waiting within a poll ---

/// A check that answers true from its `at`-th look on, counting every look.
struct CountedCancel {
    // With 3, the first two looks answer false and the third, like any after it, answers true;
    // with 1 the very first look cancels.
    int at;
    // Shared, so the test reads the same counter that every copy of the check increments.
    std::shared_ptr<int> looks = std::make_shared<int>(0);
    orvel::CancelCheck check() const {
        return [looks = looks, at = at] { return ++*looks >= at; };
    }
};

TEST_F(Lifecycle, CancelledStopKeepsTheEntryAndEndsTheDisconnect) {
    struct Case {
        const char* what;
        std::optional<std::string> sku;
    };
    const Case cases[] = {{"one classroom", std::string("qx150")}, {"every classroom", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The first tunnel ignores SIGTERM, so the disconnect is still waiting for it when the
        // cancel comes. The second shows whether a cancelled "disconnect all" goes on to the next
        // tunnel.
        Child stubborn({tunnel_, "600"}, /*ignore_sigterm=*/true), next({tunnel_, "600"});
        registry_.add_connection("qx150", "wss://a/socks5", 1081, std::nullopt, stubborn.pid());
        registry_.add_connection("qx200", "wss://b/socks5", 1082, std::nullopt, next.pid());
        registry_.write_active_config(1082, "qx200");
        const std::string active = active_file();
        const CountedCancel cancel{3};

        const auto [rc, out] = captured([&] { return SOCKS5Manager::disconnect(registry_, c.sku, cancel.check()); });

        EXPECT_EQ(rc, 130);
        // Exactly three looks mean that the code stopped asking once it was told to cancel; a
        // fourth would mean another wait had begun.
        EXPECT_EQ(*cancel.looks, 3) << "went on after the cancel";
        // A cancelled wait must not be treated like one that ran out, which would go on to kill
        // the process by force.
        EXPECT_EQ(out.find("forcing"), std::string::npos) << out;
        EXPECT_EQ(skus(), (std::vector<std::string>{"qx150", "qx200"}));
        EXPECT_TRUE(next.running());
        // Compared with the text saved before the call, as the entries are unchanged and the short
        // names must still point at qx200.
        EXPECT_EQ(active_file(), active);
        // Empties the registry so that the second case can add the same two SKUs again.
        registry_.remove_all_connections();
    }
}

TEST_F(Lifecycle, CancelledCleanupLeavesTheRegistry) {
    registry_.add_connection("qx150", "wss://a/socks5", 1081);
    // Cancels at the first look, before the clean-up has reached the step that removes entries.
    const CountedCancel cancel{1};

    const auto [rc, out] = captured([&] { return SOCKS5Manager::cleanup(cancel.check()); });

    EXPECT_EQ(rc, 130);
    EXPECT_EQ(*cancel.looks, 1);
    EXPECT_EQ(out.find("Removing connection entries"), std::string::npos) << out;
    EXPECT_EQ(skus(), std::vector<std::string>{"qx150"});
}

// --- several programs at once ---

// Disconnects, renames and refreshes of different classrooms, each its own program, all at
// once. Each is a read-modify-write of the whole registry: none may bring back an entry that
// another removed, nor drop one that another wrote.
TEST_F(Lifecycle, DisconnectsRenamesAndRefreshesAtOnceLoseNothing) {
    // Each round uses three groups of four ports with no overlap: 1080 to 1083 for the entries to
    // disconnect, 1084 to 1087 for those to rename, 1088 to 1091 for those left alone.
    constexpr int kEach = 4;
    const std::filesystem::path home = orvel::home_dir();
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<std::unique_ptr<Child>> tunnels;
        // Starts the tunnel before adding the entry, because the entry needs its PID. The tunnels
        // vector keeps each child alive until the round ends.
        const auto add = [&](const std::string& sku, int port) {
            tunnels.push_back(std::make_unique<Child>(std::vector<std::string>{tunnel_, "600"}));
            registry_.add_connection(sku, "wss://" + sku + "/socks5", port, std::nullopt, tunnels.back()->pid());
            return tunnels.back()->pid();
        };
        // What must be left after the round: the renamed entries under their new SKU but with
        // their old PID, and the kept ones. The "gone" entries are left out, so one that comes
        // back makes the maps differ.
        std::map<std::string, pid_t> expected;
        for (int i = 0; i < kEach; ++i) {
            const std::string n = std::to_string(i);
            add("gone" + n, 1080 + i);
            expected["renamed" + n] = add("old" + n, 1080 + kEach + i);
            expected["kept" + n] = add("kept" + n, 1080 + 2 * kEach + i);
        }
        std::vector<std::future<Captured>> runs;
        for (int i = 0; i < kEach; ++i) {
            const std::string n = std::to_string(i);
            // Three programs for each of the four numbers make twelve at once. The refreshes
            // rewrite all entries, so they compete with every disconnect and rename.
            for (const auto& args : {std::vector<std::string>{"disconnect", "--sku", "gone" + n},
                                     std::vector<std::string>{"rename", "old" + n, "--new-sku", "renamed" + n},
                                     std::vector<std::string>{"refresh"}}) {
                // The async policy gives each run its own thread at once; a deferred one would not
                // start until get is called, and the programs would run one after another. The
                // arguments are captured by value because the loop variable is gone before the
                // thread may read it.
                runs.push_back(std::async(std::launch::async, [args, home] { return run_orvel(args, home); }));
            }
        }
        // Waits for all programs to end before the registry is read, so the comparison sees the
        // final state.
        for (auto& run : runs) {
            const auto r = run.get();
            EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        }
        std::map<std::string, pid_t> found;
        for (const auto& e : registry_.list_connections()) {
            ASSERT_TRUE(e.pid) << e.sku;
            // emplace reports false if the SKU is already in the map, which catches an entry
            // written twice; the map alone would hide it.
            EXPECT_TRUE(found.emplace(e.sku, *e.pid).second) << "twice: " << e.sku;
        }
        EXPECT_EQ(found, expected) << slurp(registry_.config_file());
        registry_.remove_all_connections();
    }
}

}  // namespace
