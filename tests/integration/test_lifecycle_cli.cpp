// The classroom life-cycle commands of the orvel program: dispatch, help, rename, and the
// clean-up and reset of a machine with nothing left to clean.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/app/paths.h"
#include "core/registry/connection_manager.h"
#include "lifecycle_fixture.h"
#include "sandbox_mount.h"

namespace {

using namespace orvel::test;
using orvel::Colors;
using orvel::ConnectionManager;

// Keeps the order in which list_connections() returns the entries. The tests compare the whole
// vector, so they check that order as well as which SKUs are present.
std::vector<std::string> skus(ConnectionManager& registry) {
    std::vector<std::string> out;
    for (const auto& r : registry.list_connections()) out.push_back(r.sku);
    return out;
}

// Each row gives a command line, the exit code and the full standard output, so one extra or
// missing line fails it. A home with nothing configured is a plain warning and 0 for disconnect
// and refresh, but status answers 1 when the proxy is down.
TEST(LifecycleCommands, DispatchToTheirOperations) {
    struct Case {
        std::vector<std::string> args;
        int rc;
        std::string out;
    };
    // The rows pair a short command with its socks5 form (status and socks5 status, disconnect and
    // socks5 disconnect), and both must give the same text and code. An unknown SKU is echoed as
    // it was typed: qx150 stays in lower case in the disconnect error, QX150 in upper case in the
    // status error.
    const Case cases[] = {
        {{"list"},
         0,
         info("No classroom connections configured") + "\n" + info("Connect to a classroom:") +
             info("  orvel connect --sku QX150 <url>")},
        {{"status"}, 1, header("SOCKS5 Proxy Status") + "  Status: " + in(Colors::RED, "DISCONNECTED") + "\n"},
        {{"status", "--sku", "QX150"}, 1, error("No connection found for SKU: QX150")},
        {{"socks5", "status"},
         1,
         header("SOCKS5 Proxy Status") + "  Status: " + in(Colors::RED, "DISCONNECTED") + "\n"},
        {{"disconnect"}, 0, warn("SOCKS5 proxy is not currently running")},
        {{"socks5", "disconnect"}, 0, warn("SOCKS5 proxy is not currently running")},
        {{"disconnect", "--sku", "qx150"},
         1,
         error("No connection found for SKU: qx150") + info("List connections:") + info("  orvel list")},
        {{"refresh"}, 0, warn("No connections to refresh")},
    };
    for (const auto& c : cases) {
        // A new home for each row, so that files written by one command cannot change what the
        // next one reports.
        TempDir home;
        const auto r = run_orvel(c.args, home.path());
        EXPECT_EQ(r.exit_code, c.rc) << c.args[0] << "\n" << r.err;
        EXPECT_EQ(r.out, c.out) << c.args[0];
    }
}

// Help is checked by fragments and not by the full text, so wording around them may change freely.
// Removing an option's description or one of the listed examples still fails the test.
TEST(LifecycleCommands, AnswerHelpWithTheirOwnTexts) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> shown;
    };
    const Case cases[] = {
        {{"disconnect", "-h"},
         {"Course SKU to disconnect (disconnects all if not specified)", "so that the SKU can be connected again",
          "orvel disconnect --sku QX150", "orvel connect --sku QX150 \"https://lab-.../lab?token=...\""}},
        {{"cleanup", "--help"},
         {"Aggressive recovery", "every wstunnel process", "ports 1080 and 3389", "orvel cleanup"}},
        {{"reset", "-h"},
         {"The same as 'orvel cleanup'", "orvel reset", "orvel connect \"https://lab-.../lab?token=...\""}},
        {{"status", "-h"}, {"Show SOCKS5 proxy status", "Show status for specific SKU only"}},
        {{"list", "-h"}, {"List all classroom connections"}},
        {{"refresh", "-h"}, {"Regenerate SSH config files from current settings"}},
        {{"rename", "-h"},
         {"Current SKU of the connection to rename (e.g., conn-1)",
          "New SKU (changes SSH hostname: workstation-NEWSKU)", "New friendly name for the connection"}},
        {{"socks5", "disconnect", "-h"}, {"Disconnect from SOCKS5 proxy"}},
        {{"socks5", "status", "-h"}, {"Show SOCKS5 proxy status"}},
    };
    for (const auto& c : cases) {
        TempDir home;
        const auto r = run_orvel(c.args, home.path());
        EXPECT_EQ(r.exit_code, 0) << c.args[0] << "\n" << r.err;
        // Each fragment is searched from the start of the output, so their order in the help text
        // does not matter. The message names the fragment that was not found.
        for (const auto& text : c.shown) EXPECT_NE(r.out.find(text), std::string::npos) << c.args[0] << ": " << text;
    }
}

// Runs rename against a registry of two entries and checks both what the program says and what is
// stored afterwards. The refused rows must leave both SKUs and the first name as they were.
TEST(LifecycleCommands, Rename) {
    // The end of each successful rename: the SSH files are regenerated after the change. Neither
    // entry is set active in this test, hence the text in brackets.
    const std::string refreshed =
        info("Settings: user=trainee, identity_file=(none)") + success("SSH configs refreshed (no active connections)");
    struct Case {
        std::vector<std::string> args;
        int rc;
        std::string out;
        // The SKUs in listing order after the command. Renaming conn-1 to QX150 gives conn-2 first
        // and then qx150, so the renamed entry does not keep its old place.
        std::vector<std::string> skus_after;
        // The name of whichever entry is listed first afterwards. After conn-1 becomes qx150 that
        // is conn-2, so the expected name is "Two"; where conn-1 stays and gets no new name, it is
        // "conn-1", the SKU itself.
        const char* first_name_after;
    };
    // A new SKU is stored in lower case, while the messages and the SSH host name repeat it as
    // typed: QX150 is listed as qx150 but announced as workstation-QX150. Case does not make a SKU
    // different either, so renaming CONN-1 to conn-1 is refused as already in use. With both
    // options given, the SKU message comes before the name message.
    const Case cases[] = {
        {{"conn-1", "--name", "My Lab"}, 0, success("Name set to: My Lab") + refreshed, {"conn-1", "conn-2"}, "My Lab"},
        {{"conn-1", "--new-sku", "QX150"},
         0,
         success("Renamed SKU 'conn-1' -> 'QX150'") + info("  SSH: ssh workstation-QX150") + refreshed,
         {"conn-2", "qx150"},
         "Two"},
        {{"conn-1", "--new-sku", "qx150", "--name", "QX150 Lab"},
         0,
         success("Renamed SKU 'conn-1' -> 'qx150'") + info("  SSH: ssh workstation-qx150") +
             success("Name set to: QX150 Lab") + refreshed,
         {"conn-2", "qx150"},
         "Two"},
        {{"conn-1", "--new-sku", "conn-2"}, 1, error("SKU 'conn-2' is already in use"), {"conn-1", "conn-2"}, "conn-1"},
        {{"CONN-1", "--new-sku", "conn-1"}, 1, error("SKU 'conn-1' is already in use"), {"conn-1", "conn-2"}, "conn-1"},
        {{"conn-1", "--new-sku", "bad sku"},
         1,
         error("SKU contains invalid characters: 'bad sku'. Only letters, numbers, dots, hyphens, and underscores are "
               "allowed."),
         {"conn-1", "conn-2"},
         "conn-1"},
        {{"nope", "--name", "x"},
         1,
         error("No connection found with SKU: nope") + info("Use 'orvel list' to see available connections"),
         {"conn-1", "conn-2"},
         "conn-1"},
        {{"conn-1"},
         1,
         error("Specify --new-sku and/or --name") + info("  orvel rename conn-1 --new-sku qx150") +
             info("  orvel rename conn-1 --name \"My QX150 Lab\"") +
             info("  orvel rename conn-1 --new-sku qx150 --name \"QX150 Lab\""),
         {"conn-1", "conn-2"},
         "conn-1"},
    };
    for (const auto& c : cases) {
        TempDir home;
        // Opens the same directory the program uses, because run_orvel gets this home. The test
        // fills the registry through the library and later reads back through this object what the
        // separate process wrote.
        ConnectionManager registry(home / ".orvel");
        registry.add_connection("conn-1", "wss://a/socks5", 1080);
        // Only this entry gets an explicit name. That lets first_name_after tell the two entries
        // apart once a rename has changed the order.
        registry.add_connection("conn-2", "wss://b/socks5", 1081, "Two");
        std::vector<std::string> args{"rename"};
        args.insert(args.end(), c.args.begin(), c.args.end());

        const auto r = run_orvel(args, home.path());

        // A label for failure messages made of the SKU and the first option's value, such as
        // "conn-1 My Lab". The size check is needed because the row with conn-1 alone has no third
        // element to read.
        const std::string what = c.args[0] + (c.args.size() > 2 ? " " + c.args[2] : "");
        EXPECT_EQ(r.exit_code, c.rc) << what << "\n" << r.err;
        EXPECT_EQ(r.out, c.out) << what;
        EXPECT_EQ(skus(registry), c.skus_after) << what;
        // front() needs a list that is not empty. That holds because rename neither adds nor
        // removes entries, so two remain in each row.
        EXPECT_EQ(registry.list_connections().front().name, c.first_name_after) << what;
    }
}

// A private PID and network space of its own: nothing runs there but the program itself, so
// the clean-up finds nothing to kill, even when the checkout's path holds "wstunnel".
TEST(LifecycleCommands, CleanupAndResetOnACleanMachine) {
    // The full report in the order of the steps: processes, SSH tunnels, PID files, ports,
    // registry entries, then the verification. Both commands share it, so a change in the wording
    // of one step is made here once.
    const std::string cleaned =
        header("ORVEL Connection Cleanup") + info("Killing wstunnel processes...") +
        info("No wstunnel processes found") + info("Killing SSH tunnels...") + info("No SSH tunnels found") +
        info("Removing PID files...") + info("No PID files to remove") + info("Freeing ports...") +
        info("No ports needed freeing") + info("Removing connection entries from SSH config...") +
        info("No connection entries in ~/.orvel/config") + section("Verification") + success("Port 1080 is now free") +
        success("No wstunnel processes running") + "\n" + success("Cleanup complete!") +
        info("You can now reconnect with: orvel connect --sku <SKU> <lab-url>") +
        info("Example (stale entry after sleep):") + info("  orvel list") + info("  orvel cleanup") +
        info("  orvel connect --sku QX150 \"https://lab-.../lab?token=...\"");
    struct Case {
        const char* command;
        std::string out;
    };
    // reset prints the whole clean-up report and then its own closing hint, so its expected text
    // is built from the same string.
    const Case cases[] = {
        {"cleanup", cleaned},
        {"reset", cleaned + "\n" + info("Connection reset complete. You can now reconnect:") +
                      info("  orvel connect <lab-url>")},
    };
    for (const auto& c : cases) {
        TempDir home;
        // unshare places only its children in the new PID space, so --fork is needed for the
        // program to run inside it. --mount-proc gives a /proc that matches; with the old one a
        // process scan would still see the host. --net starts without listeners, which is why port
        // 1080 is reported free.
        const auto r = run_capture(
            {"unshare", "--pid", "--fork", "--mount-proc", "--net", "--", orvel_binary().string(), c.command},
            {{"HOME", home.path().string()}});
        EXPECT_EQ(r.exit_code, 0) << c.command << "\n" << r.err;
        EXPECT_EQ(r.out, c.out) << c.command;
        // The clean-up also writes the active file, and with no connection left the file has to
        // say so.
        EXPECT_EQ(slurp(home / ".orvel" / "active"),
                  "# ORVEL Active Connection: none\n# No active connection - generic hostnames disabled\n");
    }
}

// ~/.orvel on a read-only file system (a read-only bind mount: root, as CI runs, ignores file
// modes). The reports read it as it stands; every command that must write it fails at once with
// one line naming the file, before it stops or starts anything.
TEST(ReadOnlyRegistry, ReportsWorkAndWritesFailWithOneLine) {
    // The order matters here: fill the registry, record how the reports look while it is writable,
    // and only then make it read-only. After that the reports must not differ, and the commands
    // that write must be refused.
    TempDir home;
    {
        ConnectionManager registry(home / ".orvel");
        registry.add_connection("qx150", "wss://a/socks5", 1081);
        registry.add_connection("qx200", "wss://b/socks5", 1082, "Two");
        // Writes the active file during the set-up, while the directory can still be written.
        registry.clear_active_config();
    }
    const auto dir = home / ".orvel";
    const std::vector<std::vector<std::string>> reports = {{"list"}, {"status"}, {"status", "--sku", "qx200"}};
    std::vector<Captured> writable;
    // The program's own output on the writable directory serves as the expected text, so this test
    // does not repeat the wording of list and status.
    for (const auto& args : reports) writable.push_back(run_orvel(args, home.path()));
    const std::string registry_before = slurp(dir / "config");

    // Mounted after the reference runs and the snapshot of the config. From here on nothing under
    // ~/.orvel can change, whichever user runs the commands.
    const auto read_only = SandboxMount::read_only(dir);
    for (std::size_t i = 0; i < reports.size(); ++i) {
        const auto r = run_orvel(reports[i], home.path());
        // The codes are compared with the writable run and not with 0, because status has a
        // failing code of its own when no proxy is running.
        EXPECT_EQ(r.exit_code, writable[i].exit_code) << reports[i][0] << "\n" << r.err;
        EXPECT_EQ(r.out, writable[i].out) << reports[i][0];
    }
    // The full output expected from each writing command. The reason at the end is the system's
    // text for a read-only file system.
    const std::string refused = error("Cannot write " + (dir / "config").string() + ": Read-only file system");
    // The host of the connect row is under .invalid, a domain reserved so that it never resolves.
    // An attempt to reach it before checking the registry would bring some other message than the
    // one expected.
    const std::vector<std::vector<std::string>> writes = {
        {"connect", "--sku", "qx300", "wss://lab.invalid"},
        {"disconnect", "--sku", "qx150"},
        {"disconnect"},
        {"rename", "qx150", "--new-sku", "qx151"},
        {"refresh"},
    };
    // Standard output must equal the single error line and standard error must be empty. Any
    // progress message printed before the refusal, such as one about stopping a connection, would
    // fail this.
    for (const auto& args : writes) {
        const auto r = run_orvel(args, home.path());
        EXPECT_EQ(r.exit_code, 1) << args[0];
        EXPECT_EQ(r.out, refused) << args[0];
        EXPECT_EQ(r.err, "") << args[0];
    }
    // The clean-up still does all else it can, and says what it could not.
    const auto cleanup =
        run_capture({"unshare", "--pid", "--fork", "--mount-proc", "--net", "--", orvel_binary().string(), "cleanup"},
                    {{"HOME", home.path().string()}});
    // Unlike the commands above, cleanup carries on after the refusal. The search text joins the
    // step, its error and the Verification heading without a gap, which shows that the run went
    // on, while the exit code still reports the failure.
    EXPECT_EQ(cleanup.exit_code, 1) << cleanup.err;
    EXPECT_NE(
        cleanup.out.find(info("Removing connection entries from SSH config...") + refused + section("Verification")),
        std::string::npos)
        << cleanup.out;
    EXPECT_EQ(slurp(dir / "config"), registry_before);
}

// A rename whose registry write lands but whose active file cannot be written says both.
TEST(ReadOnlyRegistry, RenameSaysWhatLandedWhenTheActiveFileCannotBeWritten) {
    // Here only the active file is read-only and the config beside it can be written. The rename
    // therefore succeeds halfway, and the user has to be told about both halves.
    TempDir home;
    ConnectionManager registry(home / ".orvel");
    registry.add_connection("qx150", "wss://a/socks5", 1081);
    // Makes sure the active file exists before it is mounted over, since a bind mount needs an
    // existing target.
    registry.clear_active_config();
    const std::string active = slurp(registry.active_config_file());
    const auto read_only = SandboxMount::read_only(registry.active_config_file());

    const auto r = run_orvel({"rename", "qx150", "--new-sku", "qx151"}, home.path());

    EXPECT_EQ(r.exit_code, 1) << r.err;
    std::string head = success("Renamed SKU 'qx150' -> 'qx151'") + info("  SSH: ssh workstation-qx151") +
                       info("Settings: user=trainee, identity_file=(none)") +
                       error("Cannot write " + registry.active_config_file().string() + ": ");
    head.pop_back();  // the reason follows, whichever the file system gives
    // rfind with position 0 can match only at the very start, so this is a prefix test that does
    // not search the rest of the output.
    EXPECT_EQ(r.out.rfind(head, 0), 0u) << r.out;
    const std::string tail = warn("The rename is saved in ~/.orvel/config; run 'orvel refresh' once " +
                                  registry.active_config_file().string() + " can be written");
    // Must stop the test when the output is too short: the subtraction below is unsigned and would
    // wrap to a huge offset, on which substr throws.
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
    // Five lines in all: renamed, SSH host, settings, the error with its reason, and the warning.
    // This keeps the reason on one line and rules out extra text between head and tail.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 5) << r.out;
    EXPECT_EQ(skus(registry), std::vector<std::string>{"qx151"});
    EXPECT_EQ(slurp(registry.active_config_file()), active);
}

}  // namespace

// --- without the rights to stop what runs: the program as an ordinary user among root's processes ---

class WithoutRights : public ::testing::Test {
protected:
    // Tries out the same change of user that the tests depend on, by running true as uid 65534. If
    // that fails the test is skipped and its body does not run.
    void SetUp() override {
        if (run_capture({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "true"}).exit_code != 0) {
            GTEST_SKIP() << "needs root to run the program as another user";
        }
    }

    // The registry belongs to the user who runs the program.
    ConnectionManager& registry() {
        // Created on first use and then kept, so a test adds entries and later reads the program's
        // changes through the same object.
        if (!registry_) registry_ = std::make_unique<ConnectionManager>(home_ / ".orvel");
        return *registry_;
    }

    // Hands the home to uid 65534 and runs the program as that user. The change of owner is
    // repeated on each call because the test writes the registry as root, and the program could
    // otherwise not update those files.
    Captured run_as_nobody(const std::vector<std::string>& args) {
        // The iterator visits what is inside the directory but not the directory itself, hence the
        // separate chown after the loop. lchown changes a link and not the file it points to.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(home_.path())) {
            ::lchown(entry.path().c_str(), 65534, 65534);
        }
        ::chown(home_.path().c_str(), 65534, 65534);
        std::vector<std::string> argv{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                      orvel_binary().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_capture(argv, {{"HOME", home_.path().string()}});
    }

    TempDir home_;
    TempDir bin_;
    // Declared after home_, so it is destroyed first, while the directory it refers to still
    // exists.
    std::unique_ptr<ConnectionManager> registry_;
};

TEST_F(WithoutRights, DisconnectReportsTheRefusalAndStillRemovesTheEntry) {
    // Started by the test and so owned by root. Uid 65534 may not signal it, which gives the
    // "Operation not permitted" expected below.
    Child tunnel({named_sleeper(bin_, "wstunnel").string(), "600"});
    registry().add_connection("qx150", "wss://a/socks5", 1081, std::nullopt, tunnel.pid());

    const auto r = run_as_nobody({"disconnect", "--sku", "qx150"});

    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.out, info("Stopping connection to qx150 (PID: " + std::to_string(tunnel.pid()) + ")...") +
                         error("Failed to disconnect qx150: Operation not permitted"));
    // The process survives and yet the entry is gone: a refused stop is reported through the
    // message and exit code 1, but it does not keep the entry in the registry.
    EXPECT_TRUE(tunnel.running());
    EXPECT_TRUE(skus(registry()).empty());
}

// What may not be killed or deleted is skipped without a word, and the verification says what is left.
TEST_F(WithoutRights, CleanupSkipsWhatItMayNotTouch) {
    Child tunnel({named_sleeper(bin_, "wstunnel").string(), "600"});
    // With -k ncat goes on listening after a client leaves, so a check that connects to the port
    // does not end it.
    Child listener({"ncat", "-lk", "127.0.0.1", "1080"});
    // The listener needs a moment to start. Without this wait the clean-up could look at port 1080
    // too early and report it free.
    ASSERT_TRUE(wait_listening(1080));
    write_text(orvel::pid_file(), std::to_string(tunnel.pid()));  // root's file in the sticky /tmp
    registry().add_connection("qx150", "wss://a/socks5", 1081, std::nullopt, tunnel.pid());

    const auto r = run_as_nobody({"cleanup"});

    // Processes and files that belong to someone else do not make the clean-up fail; they show up
    // only as warnings. A registry that cannot be written does give exit code 1, as the read-only
    // test expects.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The entry qx150 is removed because it lies in the user's own home, though its tunnel still
    // runs. The steps claim to have found nothing, and only the verification mentions port 1080
    // and the wstunnel process.
    EXPECT_EQ(r.out, header("ORVEL Connection Cleanup") + info("Killing wstunnel processes...") +
                         info("No wstunnel processes found") + info("Killing SSH tunnels...") +
                         info("No SSH tunnels found") + info("Removing PID files...") + info("No PID files to remove") +
                         info("Freeing ports...") + info("No ports needed freeing") +
                         info("Removing connection entries from SSH config...") + info("  Removed: qx150") +
                         success("Removed 1 connection(s) from ~/.orvel/config") + section("Verification") +
                         warn("Port 1080 still in use") + warn("Some wstunnel processes may still be running") + "\n" +
                         success("Cleanup complete!") +
                         info("You can now reconnect with: orvel connect --sku <SKU> <lab-url>") +
                         info("Example (stale entry after sleep):") + info("  orvel list") + info("  orvel cleanup") +
                         info("  orvel connect --sku QX150 \"https://lab-.../lab?token=...\""));
    EXPECT_TRUE(tunnel.running());
    EXPECT_TRUE(listener.running());
    EXPECT_TRUE(std::filesystem::exists(orvel::pid_file()));
}
