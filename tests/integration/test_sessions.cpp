// `orvel ssh`, `orvel sshuttle` and `orvel test` against the practice lab, with real OpenSSH,
// sshuttle and curl. Each test case runs in its own sandbox (HOME=/tmp/home, private loopback).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "console_lines.h"
#include "core/app/console.h"
#include "core/app/constants.h"
#include "core/app/paths.h"
#include "core/process/run.h"
#include "core/process/which.h"
#include "core/registry/connection_manager.h"
#include "practice_lab.h"
#include "test_env.h"
#include "test_listener.h"

namespace {

namespace t = orvel::test;
using orvel::Colors;

// Runs the program's ssh, sshuttle and test commands as a user would and compares exit status and
// printed text, colours included, with the expected lines. The fixture writes settings that point
// at a practice lab; nothing is connected until a test asks for it. Tests then set up just the
// state they need: a real classroom connection, a bare tunnel client with a PID file, or a
// registry entry with no tunnel behind it. The fixed proxy ports and the files under HOME are
// shared between the test and the program it starts, so the setup has to come before the run.
std::filesystem::path home() { return std::getenv("HOME"); }

using t::error;
using t::info;
using t::success;
using t::warn;
using t::test_result;

/// A lab whose login and key the user wrote into settings.conf, and one classroom connected.
class SessionTest : public testing::Test {
protected:
    // The lab is a member and therefore already constructed here, so its user and key path are
    // known. The settings must be on disk before the first connect.
    void SetUp() override {
        std::filesystem::create_directories(home() / ".orvel");
        t::write_text(home() / ".orvel" / "settings.conf",
                      "[ssh]\nuser = " + lab_.user() + "\nidentity_file = " + lab_.key_path().string() + "\n");
    }

    // A failed ASSERT returns only from this helper, not from the calling test. The tests rely on
    // the result being conn-1 on port 1080.
    void connect_classroom() {
        const auto r = t::run_orvel({"connect", lab_.url()}, home());
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    }

    t::PracticeLab lab_;
};

/// A tiny HTTP service answering every request with `body`, on 127.0.0.1:port.
void serve_http(int port, const std::string& body, const std::filesystem::path& log) {
    // With -k the listener survives each connection and runs the command anew for the next. The
    // body becomes part of a single-quoted printf format, so it must not contain a quote, a
    // percent sign or a backslash.
    orvel::process::spawn_detached({"ncat", "-lk", "127.0.0.1", std::to_string(port), "-c",
                                    "printf 'HTTP/1.0 200 OK\\r\\nContent-Type: text/plain\\r\\n\\r\\n" + body + "'"},
                                   log);
    // The detached process needs time to bind its port; a request sent earlier would be refused.
    ASSERT_TRUE(t::wait_for_listener(port));
}

// Stands in for the PID file that a classroom connect does not write, and lets the process test
// find a client started directly.
void write_pid_file(pid_t pid) { t::write_text(orvel::pid_file(), std::to_string(pid) + "\n"); }

}  // namespace

TEST_F(SessionTest, SshThroughAClassroomPassesTheRemoteStatusThrough) {
    connect_classroom();
    // Options after the target go to ssh before it; the registry entry supplies user, key and proxy.
    const auto r = t::run_orvel({"ssh", "workstation-conn-1", "-o", "RemoteCommand=echo through-classroom; exit 7"},
                                home());
    // ssh exits with the status of the remote command, so 7 shows both that the command ran and
    // that the program handed its status on.
    EXPECT_EQ(r.exit_code, 7) << r.out << r.err;
    EXPECT_NE(r.out.find("through-classroom"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(success("✓ SOCKS5 proxy for conn-1 is running (port 1080)")), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(info("Connecting to: workstation-conn-1 via classroom conn-1 (SOCKS5 port 1080)")),
              std::string::npos);
    // The option with spaces and a semicolon is shown quoted, as one argument. There is no -F
    // here: the alias has to be looked up in the user's ssh configuration.
    EXPECT_NE(r.out.find(std::string(Colors::CYAN) + "Command:" + Colors::NC +
                         " ssh -o ServerAliveInterval=60 -o ServerAliveCountMax=3 -p 22 -o "
                         "'RemoteCommand=echo through-classroom; exit 7' workstation-conn-1\n"),
              std::string::npos)
        << r.out;
}

TEST_F(SessionTest, SshToAnOutsideHostGoesThroughPort1080WithoutUserConfiguration) {
    connect_classroom();
    const std::string target = lab_.user() + "@" + orvel::LAB_WORKSTATION_HOST;
    // BatchMode makes ssh fail instead of asking for a password, so a key that is not accepted
    // cannot hang the test.
    const auto r = t::run_orvel(
        {"ssh", target, "-i", lab_.key_path().string(), "-o", "BatchMode=yes", "-o", "RemoteCommand=echo outside"},
        home());
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("outside\n"), std::string::npos) << r.out;
    // With /dev/null as its configuration ssh reads no user settings, so the proxy has to be given
    // on the command line.
    EXPECT_NE(r.out.find(" ssh -F /dev/null -o 'ProxyCommand="), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(info("Connecting to: " + target + " (port 22)")), std::string::npos);
}

// Only what stands before the target is ours; everything after it goes to ssh unchanged. Each
// case makes ssh exit at once (-G only prints its configuration; an unknown option is refused),
// so the listener on 1080 never has to answer.
TEST(SshArgumentsAfterTheTarget, GoToSshAsTheyStand) {
    // Occupies the port so that the check for a running proxy passes; without it the program would
    // refuse before showing any command. It has to outlive all the runs below.
    const t::Listener proxy("127.0.0.1", 1080);
    ASSERT_TRUE(proxy.ok());
    // The trailing space is part of the text, so what follows it starts exactly at the tail of a
    // case.
    const std::string ours = " -o ServerAliveInterval=60 -o ServerAliveCountMax=3 -o StrictHostKeyChecking=no -o "
                             "UserKnownHostsFile=/dev/null -o LogLevel=ERROR ";
    struct Case {
        std::vector<std::string> args;
        std::string tail;  // of the command line shown, after our own options
    };
    // The first two rows show the boundary: --port 2222 before the host is taken by the program
    // and becomes -p 2222, while --port 3 after the host is passed on and the program's own port
    // stays 22. In each row the host is moved to the end.
    const Case cases[] = {
        {{"--port", "2222", "host", "-G"}, "-p 2222 -G host"},
        {{"host", "--port", "3", "-G"}, "-p 22 --port 3 -G host"},
        {{"host", "-h"}, "-p 22 -h host"},
        {{"host", "--help"}, "-p 22 --help host"},
        {{"host", "-G", "--", "x"}, "-p 22 -G -- x host"},
        {{"host", "--", "-h"}, "-p 22 -- -h host"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"ssh"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = t::run_orvel(args, home());
        const auto shown = r.out.find(std::string(Colors::CYAN) + "Command:" + Colors::NC + " ssh -F /dev/null");
        // Must stop the test on a miss, because the position is used by substr next.
        ASSERT_NE(shown, std::string::npos) << testing::PrintToString(c.args) << r.out << r.err;
        const std::string command = r.out.substr(shown, r.out.find('\n', shown) - shown);
        EXPECT_EQ(command.substr(command.find(ours) + ours.size()), c.tail) << command;
        // Status 2 is the program's own usage error. ssh reports a refused option with 255, so a
        // failing ssh still passes here.
        EXPECT_NE(r.exit_code, 2) << "not a usage error: " << r.err;
    }
    // The same kind of option placed before the host is read by the program, which does not know
    // -v and stops with a usage error.
    const auto unknown_before = t::run_orvel({"ssh", "-v", "host"}, home());
    EXPECT_EQ(unknown_before.exit_code, 2) << unknown_before.out;
}

TEST_F(SessionTest, SshRefusals) {
    struct Case {
        std::vector<std::string> args;
        std::string expected;
    };
    // Only registers the name and port; nothing listens on 1085, so the lookup succeeds and the
    // proxy check fails.
    orvel::ConnectionManager().add_connection("qx150", "wss://lab.invalid/socks5", 1085);
    // The second row finds qx150 although the target is in capitals and carries a user. In the
    // third, the double dash makes the program take the next word as a target, and the leading
    // dash is then refused, since ssh would read such a word as an option. The fourth applies the
    // same rule to the part after the @.
    const Case cases[] = {
        {{"ssh", "workstation.lab.example.net"},
         error("SOCKS5 proxy not running on 127.0.0.1:1080") + "\n" + info("Start it with: orvel connect")},
        {{"ssh", "trainee@WORKSTATION-QX150"},
         error("SOCKS5 proxy for qx150 not running on 127.0.0.1:1085") + "\n" +
             info("Reconnect with: orvel connect --sku qx150 <url>")},
        {{"ssh", "--", "-oProxyCommand=touch pwned"},
         error("Invalid SSH target: '-oProxyCommand=touch pwned' (must not begin with \"-\")")},
        {{"ssh", "user@-oProxyCommand=x"}, error("Invalid SSH host: '-oProxyCommand=x' (must not begin with \"-\")")},
    };
    for (const auto& c : cases) {
        const auto r = t::run_orvel(c.args, home());
        EXPECT_EQ(r.exit_code, 1) << c.args.back() << r.out << r.err;
        EXPECT_NE(r.out.find(c.expected), std::string::npos) << r.out;
    }
    // The command inside the third target would create this file if it were ever run.
    EXPECT_FALSE(std::filesystem::exists(home() / "pwned"));
}

TEST_F(SessionTest, ConnectionTestsWithoutATunnel) {
    const auto r = t::run_orvel({"test"}, home());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find(test_result(false, "wstunnel process", "Process not running")), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(test_result(false, "SOCKS5 port 1080", "Port not listening on 127.0.0.1:1080")),
              std::string::npos);
    EXPECT_NE(r.out.find(warn("Skipping connectivity test - previous tests failed")), std::string::npos);
    // The skipped connectivity test is left out of the total, so this reads 0/2 and not 0/3.
    EXPECT_NE(r.out.find(error("0/2 tests passed")), std::string::npos);
    EXPECT_NE(r.out.find("  • Check logs: tail -f /var/log/wstunnel-socks5.log\n"), std::string::npos) << r.out;

    // A classroom connect writes no PID file: the process test still fails while the port test
    // passes, so the connectivity test is skipped.
    connect_classroom();
    const auto c = t::run_orvel({"test"}, home());
    EXPECT_EQ(c.exit_code, 1);
    EXPECT_NE(c.out.find(test_result(false, "wstunnel process", "Process not running")), std::string::npos) << c.out;
    EXPECT_NE(c.out.find(test_result(true, "SOCKS5 port 1080", "Port is listening on 127.0.0.1:1080")),
              std::string::npos);
    EXPECT_NE(c.out.find(warn("Skipping connectivity test - previous tests failed")), std::string::npos);
    EXPECT_NE(c.out.find(error("1/2 tests passed")), std::string::npos);
}

TEST_F(SessionTest, ConnectionTestsWithALiveTunnelAndTheEgressCheck) {
    // Starting the client directly gives the test its PID, which both the PID file and the
    // expected output need.
    const pid_t client = lab_.start_client(1080);
    write_pid_file(client);
    const int http_port = t::free_port();
    serve_http(http_port, "203.0.113.7", home() / "http.log");

    // The variable points the egress check at the local service, so the address it reports is the
    // body served above and no outside network is needed.
    const auto r = t::run_orvel({"test"}, home(), "",
                                {{"ORVEL_EGRESS_CHECK_URL", "http://127.0.0.1:" + std::to_string(http_port) + "/"}});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(test_result(true, "wstunnel process", "Running with PID " + std::to_string(client))),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(test_result(true, "SOCKS5 port 1080", "Port is listening on 127.0.0.1:1080")), std::string::npos);
    EXPECT_NE(r.out.find(info("Probing workstation.lab.example.net:22 via socks5://127.0.0.1:1080...")),
              std::string::npos);
    // Only the protocol prefix of the banner is compared, so the test does not depend on the
    // server's software version.
    EXPECT_NE(r.out.find("✓ PASS" + std::string(Colors::NC) + " - SOCKS5 data-plane\n         SSH banner: SSH-2.0-"),
              std::string::npos);
    EXPECT_NE(r.out.find(test_result(true, "egress via proxy (informational)", "Remote IP: 203.0.113.7")),
              std::string::npos);
    // Four results are printed but three are counted: the egress check is informational and stays
    // out of the total.
    EXPECT_NE(r.out.find(success("All 3 tests PASSED ✓") + "\n" + info("Your SOCKS5 proxy is working correctly!")),
              std::string::npos);

    // Without curl the informational check says nothing and changes nothing.
    const t::TempDir bin;
    // The new PATH holds this one name, so curl cannot be found through it. The client is already
    // running and is not affected, and the three counted tests can pass again.
    std::filesystem::create_symlink(*orvel::process::find_executable("which"), bin / "which");
    const auto no_curl = t::run_orvel({"test"}, home(), "", {{"PATH", bin.path().string()}});
    EXPECT_EQ(no_curl.exit_code, 0) << no_curl.out;
    EXPECT_NE(no_curl.out.find(success("All 3 tests PASSED ✓")), std::string::npos) << no_curl.out;
    EXPECT_EQ(no_curl.out.find("Remote IP"), std::string::npos) << no_curl.out;
}

TEST_F(SessionTest, ConnectionTestsWithADeadLabPath) {
    // A tunnel that listens but whose server is not there: the path behind the port is dead.
    const pid_t client = lab_.start_client(1080, "wss://127.0.0.1:" + std::to_string(t::free_port()));
    // The PID is live and the port listens, so the first two tests pass and the run gets as far as
    // the data-plane test, which is the one that fails.
    write_pid_file(client);
    const auto r = t::run_orvel({"test"}, home(), "", {{"ORVEL_EGRESS_CHECK_URL", "http://127.0.0.1:9/"}});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_NE(r.out.find("✗ FAIL" + std::string(Colors::NC) + " - SOCKS5 data-plane"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(error("[SOCKS5-REMOTE] SOCKS5 on the lab workstation appears broken (or the lab "
                               "URL/session is dead).")),
              std::string::npos);
    // Process and port pass and the data plane fails, giving two of three; the egress check is not
    // reported after that.
    EXPECT_NE(r.out.find(error("2/3 tests passed")), std::string::npos);
    EXPECT_EQ(r.out.find("egress via proxy"), std::string::npos);
    // The failure must also reach the log file, not just the terminal.
    EXPECT_NE(t::slurp("/var/log/wstunnel-socks5.log").find("[SOCKS5-REMOTE] Tunnel verification failed: "),
              std::string::npos);
}

// The piped lines answer the prompts in order: host, user, the course question, choice 3 for a
// custom DNS server, and its address. 300 is above 255, so the address is refused and the utility
// server is used without asking again.
TEST_F(SessionTest, InteractiveSshuttleAsksAndFallsBackOnABadDnsAddress) {
    connect_classroom();
    // sshuttle itself fails at once: the host does not exist in the lab. What matters is what we ask,
    // what we choose and the command we build.
    const auto r = t::run_orvel({"sshuttle", "-i", "--zqp"}, home(), "nowhere.invalid\nlabuser\nYes\n3\n300.1.2.3\n");
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.out.find("  Enter hostname (or press Enter for default): \n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  Is this an Tessiro course? [y/N]: \n"), std::string::npos);
    EXPECT_NE(r.out.find("  Enter custom DNS server IP: " + error("Invalid IP address: 300.1.2.3") +
                         info("Using default (utility) instead")),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("  " + std::string(Colors::CYAN) + "Target:" + Colors::NC + " labuser@nowhere.invalid\n"),
              std::string::npos);
    EXPECT_NE(r.out.find("    • 172.25.0.0/16\n    • 192.168.50.0/16\n"), std::string::npos);
    EXPECT_NE(r.out.find("172.25.250.220\n    (utility.lab.example.net)\n"), std::string::npos);
    EXPECT_NE(r.out.find(" -r labuser@nowhere.invalid 172.25.0.0/16 192.168.50.0/16 --dns "
                         "--ns-hosts=172.25.250.220\n"),
              std::string::npos)
        << r.out;
}

TEST_F(SessionTest, SshuttlePreparation) {
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string expected;
    };
    // Refused values and failed lookups end with 1, a malformed command line with 2. The form with
    // an equals sign lets a value begin with a dash and still reach the check that refuses it.
    const Case cases[] = {
        {{"sshuttle", "--sku", "QX999"}, 1,
         error("No connection found for SKU: QX999") + info("List connections: orvel list")},
        // Found whatever the case; the classroom's own port is the one checked.
        {{"sshuttle", "--sku", "QX150"}, 1,
         info("Using connection qx150 on port 1085") + t::header("SSHuttle VPN via SOCKS5 Proxy") +
             error("SOCKS5 proxy not running on 127.0.0.1:1085")},
        {{"sshuttle", "--subnet=-x"}, 1, error("Invalid subnet: '-x' (must not begin with \"-\")")},
        {{"sshuttle", "--user=-oProxyCommand=x"}, 1,
         error("Invalid SSH user: '-oProxyCommand=x' (must not begin with \"-\")")},
        {{"sshuttle", "--dns", "nowhere"}, 2, ""},
    };
    // With a live proxy on 1080, a refusal that names 1085 can only come from the port stored for
    // the chosen SKU.
    connect_classroom();
    orvel::ConnectionManager().add_connection("qx150", "wss://lab.invalid/socks5", 1085);
    for (const auto& c : cases) {
        const auto r = t::run_orvel(c.args, home());
        EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
        // The expected parts are joined into one string, so they must appear directly after one
        // another and in this order.
        EXPECT_NE(r.out.find(c.expected), std::string::npos) << r.out;
    }
}
