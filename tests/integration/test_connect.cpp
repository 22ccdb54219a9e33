// `orvel connect`: the main road and every way off it, against real wstunnel, sshd and ssh.
// Each test case runs in its own sandbox (HOME=/tmp/home, private loopback).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "console_lines.h"
#include "core/app/console.h"
#include "core/app/lab_settings.h"
#include "core/process/process_table.h"
#include "core/registry/connection_manager.h"
#include "core/tunnel/socks5_manager.h"
#include "core/tunnel/tunnel_log.h"
#include "core/tunnel/tunnel_probe.h"
#include "practice_lab.h"
#include "sandbox_mount.h"
#include "test_env.h"
#include "test_listener.h"

namespace {

namespace t = orvel::test;
using orvel::Colors;

// HOME must be set, because a path cannot be built from a null pointer. It is read afresh at each
// call, so every path below follows the sandbox's HOME.
std::filesystem::path home() { return std::getenv("HOME"); }
std::filesystem::path registry_file() { return home() / ".orvel" / "config"; }

using t::error;
using t::header;
using t::info;
using t::line;
using t::success;

/// PIDs of the wstunnel clients running in this sandbox (the practice lab's server is not one).
std::vector<pid_t> tunnel_clients() {
    // A process counts when two things hold: some argument contains "wstunnel", which also matches
    // a full path to the program, and one argument is exactly "client". Matching the first alone
    // would take in the practice lab's server as well.
    std::vector<pid_t> pids;
    for (const auto& p : orvel::process::list_processes()) {
        const bool wstunnel = std::any_of(p.args.begin(), p.args.end(),
                                          [](const std::string& a) { return a.find("wstunnel") != std::string::npos; });
        if (wstunnel && std::find(p.args.begin(), p.args.end(), "client") != p.args.end()) pids.push_back(p.pid);
    }
    return pids;
}

/// A plain listener of some other program on 127.0.0.1:port.
class ForeignListener final {
public:
    // The port is taken from construction until destruction, so the object's scope decides how
    // long a test sees it as busy. Connections are never accepted, since holding the port is
    // enough. SOCK_CLOEXEC keeps programs started by the test from inheriting the descriptor,
    // which would keep the port busy after this object is gone.
    explicit ForeignListener(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A port that cannot be taken ends the test with an exception; going on would let a case
        // about a busy port run with that port free.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0)
            throw std::runtime_error("cannot listen on " + std::to_string(port));
    }
    ~ForeignListener() { ::close(fd_); }
    ForeignListener(const ForeignListener&) = delete;
    ForeignListener& operator=(const ForeignListener&) = delete;

private:
    int fd_ = -1;
};

// Writes an entry straight into the registry without starting a tunnel, so a test can have a SKU
// or port taken with no process behind it. Names under .invalid are reserved and never resolve, so
// nothing can be reached through the entry by accident.
void register_classroom(const std::string& sku, int port, std::optional<pid_t> pid = std::nullopt) {
    orvel::ConnectionManager().add_connection(sku, "wss://lab.invalid/socks5", port, std::nullopt, pid);
}

// ---- refusals: nothing starts, nothing is written ----

struct Refusal {
    const char* what;
    std::vector<std::pair<std::string, int>> registered;  // sku, port
    std::vector<std::string> args;
    std::string input;
    // Compared with the program's whole standard output, so a missing, extra or reordered line
    // fails the case too.
    std::string expected_out;
};

// Starts with the quote that closes the quoted SKU, so an expected text is "SKU contains invalid
// characters: 'bad sku" followed by this constant.
const std::string kSkuRule = "'. Only letters, numbers, dots, hyphens, and underscores are allowed.";

std::vector<Refusal> refusals() {
    // The texts pin down small differences. A registered qx150 is found when QX150 is typed, and
    // the message keeps the typed form, while an invalid "Bad SKU" is quoted in lower case. A
    // blank answer at the prompt gives a line end and "cannot be empty", whereas end of input
    // leaves the prompt's line open and becomes an unexpected error. The SKU of 65 letters is one
    // over the limit of 64.
    std::vector<Refusal> cases = {
        {"registered SKU, shown as typed",
         {{"qx150", 1085}},
         {"--sku", "QX150", "wss://lab.invalid"},
         "",
         error("Connection for QX150 already exists") + info("  Port: 1085") + info("  Status: active") + line() +
             info("To reconnect, disconnect first:") + info("  orvel disconnect --sku QX150")},
        {"explicit port held by a classroom",
         {{"other", 1085}},
         {"--port", "1085", "wss://lab.invalid"},
         "",
         error("Port 1085 is already in use by another connection")},
        {"empty URL at the prompt",
         {},
         {"--sku", "qx1"},
         "   \n",
         header("Connect to Classroom: qx1") + line("Please enter your classroom URL.") +
             line("Example: wss://server.example.org:8888/socks5") +
             line("For VYP: https://lab-<uuid>.labs.example.com/lab?token=...") + line() + "Server URL: " + line() +
             error("Server URL cannot be empty")},
        {"end of input at the prompt",
         {},
         {"--sku", "qx1"},
         "",
         header("Connect to Classroom: qx1") + line("Please enter your classroom URL.") +
             line("Example: wss://server.example.org:8888/socks5") +
             line("For VYP: https://lab-<uuid>.labs.example.com/lab?token=...") + line() +
             "Server URL: " + error("Unexpected error: end of input while reading the server URL")},
        {"SKU with a blank",
         {},
         {"--sku", "Bad SKU", "wss://lab.invalid"},
         "",
         error("SKU contains invalid characters: 'bad sku" + kSkuRule)},
        {"SKU too long",
         {},
         {"--sku", std::string(65, 'a'), "wss://lab.invalid"},
         "",
         error("SKU too long (max 64 characters)")},
        {"SKU of blanks", {}, {"--sku", "   ", "wss://lab.invalid"}, "", error("SKU cannot be empty")},
    };
    // Built apart from the list because its registered classrooms come from a loop. It names no
    // port, so it is the allocator that runs out, and its message arrives behind "Unexpected
    // error".
    Refusal full{"all twenty ports registered",
                 {},
                 {"wss://lab.invalid"},
                 "",
                 error("Unexpected error: No available ports. Maximum 20 simultaneous connections supported "
                       "(ports 1080-1099)")};
    // Gives room0 port 1080 and so on up to room19 with port 1099, which fills the whole range
    // named in the message.
    for (int i = 0; i < 20; ++i) full.registered.emplace_back("room" + std::to_string(i), 1080 + i);
    cases.push_back(full);
    return cases;
}

TEST(Connect, RefusesBeforeAnythingStarts) {
    for (const auto& c : refusals()) {
        SCOPED_TRACE(c.what);
        // Cases share one HOME, so each starts by dropping the registry; otherwise "other" on port
        // 1085 would still be there for the cases that follow.
        std::filesystem::remove_all(home() / ".orvel");
        for (const auto& [sku, port] : c.registered) register_classroom(sku, port);
        // Taken after the case's own classrooms are registered, so the later comparison shows only
        // what the refused connect did to the file.
        const std::string before = t::slurp(registry_file());

        std::vector<std::string> args{"connect"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = t::run_orvel(args, home(), c.input);
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_EQ(r.out, c.expected_out);
        EXPECT_EQ(t::slurp(registry_file()), before);
        // This phrase belongs to the record that a connect writes to the log when it starts a
        // tunnel. Its absence shows that the refusal came before that step.
        EXPECT_EQ(t::slurp(orvel::get_log_file()).find("Multi-classroom connection"), std::string::npos);
        EXPECT_TRUE(tunnel_clients().empty());
    }
}

// The sandbox's private mounts let a case hide the shipped wstunnel or block the log.
TEST(Connect, RefusesWithoutWstunnelOrLog) {
    const std::string log_file = orvel::get_log_file();
    {
        SCOPED_TRACE("no wstunnel program");
        const std::string shipped = t::wstunnel_binary().string();
        const t::TempDir dir;
        t::write_text(dir / "wstunnel", "not a program\n");
        // The bind mount lays a plain text file over the shipped program without changing the real
        // file. The shortened PATH on the next run keeps a wstunnel installed elsewhere from being
        // found instead. This is an ASSERT because without the mount the run would start the real
        // program.
        ASSERT_EQ(t::run_capture({"mount", "--bind", (dir / "wstunnel").string(), shipped}).exit_code, 0);
        const auto r = t::run_orvel({"connect", "wss://lab.invalid"}, home(), "", {{"PATH", "/usr/bin:/bin"}});
        // Undone before the expectations and before the temporary directory goes away, so the
        // second block meets the real program again and can fail on the log alone.
        t::run_capture({"umount", shipped});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, error("Found wstunnel binary at '" + shipped + "' but it is not executable.") +
                             error("wstunnel binary not found"));
    }
    {
        SCOPED_TRACE("log cannot be created");
        // A directory in the log's place makes opening it for writing fail for every user, root
        // included, whereas permission bits would not stop root. It stays empty, so the plain
        // remove below is enough to clear it.
        std::filesystem::create_directories(log_file);
        const auto r = t::run_orvel({"connect", "wss://lab.invalid"}, home());
        std::filesystem::remove(log_file);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, error("Cannot create log file: " + log_file + ": Is a directory"));
    }
    EXPECT_TRUE(orvel::ConnectionManager().list_connections().empty());
    EXPECT_TRUE(tunnel_clients().empty());
}

// Counterpart of the first refusal case, whose entry has no PID and whose output goes from the
// status directly to the empty line. With a PID recorded, its line must stand between the two. The
// number is only written into the registry; the test starts no such process.
TEST(Connect, RegisteredSkuShowsItsPid) {
    register_classroom("qx150", 1085, 4242);
    const auto r = t::run_orvel({"connect", "--sku", "qx150", "wss://lab.invalid"}, home());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find(info("  Status: active") + info("  PID: 4242") + line()), std::string::npos) << r.out;
}

// ---- a tunnel that cannot serve ----

TEST(Connect, WstunnelThatEndsAtOnceIsReported) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
    };
    // In the first case port 1085 is busy but in no registry entry, so the registry check lets it
    // pass and wstunnel itself fails to listen. In the second, the URL has no host and a port far
    // above 65535. That case uses the default port, so the foreign listener does not disturb it.
    const Case cases[] = {
        {"its port is held by another program", {"--port", "1085", "ws://127.0.0.1:9"}},
        {"it refuses its URL", {"wss://:99999999"}},
    };
    const ForeignListener other(1085);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args{"connect"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = t::run_orvel(args, home());
        EXPECT_EQ(r.exit_code, 1);
        // The error must follow the start message directly, which also shows that no verification
        // was tried on a tunnel that had already ended.
        EXPECT_NE(r.out.find(info("Starting wstunnel client in background...") +
                             error("Failed to start wstunnel client") + info("Check log: " + orvel::get_log_file())),
                  std::string::npos)
            << r.out;
        EXPECT_TRUE(orvel::ConnectionManager().list_connections().empty());
        EXPECT_TRUE(tunnel_clients().empty());
    }
}

// The interrupt is sent once the output ends with the start message, that is, before the
// verification message. The URL therefore needs no working server behind it.
TEST(Connect, CtrlCBeforeTheTunnelIsRecordedStopsIt) {
    // Interrupted during the settle time, the tunnel has no entry yet: nothing could find it again.
    const auto r = t::interrupt_when_output_ends_with({t::orvel_binary().string(), "connect", "ws://127.0.0.1:9"},
                                                      info("Starting wstunnel client in background..."), home());
    // 130 is 128 plus 2, the number of SIGINT, as shells report a program ended by Ctrl-C.
    EXPECT_EQ(r.exit_code, 130) << r.out;
    EXPECT_NE(r.out.find("Operation cancelled by user"), std::string::npos) << r.out;
    EXPECT_TRUE(orvel::ConnectionManager().list_connections().empty());
    // Looks up to 100 times with 20 ms between looks, about two seconds in all, and stops as soon
    // as no client is left. The expectation after it decides the result.
    for (int i = 0; i < 100 && !tunnel_clients().empty(); ++i) usleep(20000);  // SIGTERM takes effect
    EXPECT_TRUE(tunnel_clients().empty());
}

TEST(Connect, DeadLabPathIsStoppedWithGuidance) {
    const auto r = t::run_orvel({"connect", "--sku", "qx1", "ws://127.0.0.1:9"}, home());
    EXPECT_EQ(r.exit_code, 1);

    const std::string log_file = orvel::get_log_file();
    std::smatch m;
    // The reason of the failure varies, so it is taken from the output and handed to the same
    // function that makes the guidance. The test thus checks where and how the guidance is shown
    // and logged, not its wording.
    ASSERT_TRUE(
        std::regex_search(r.out, m, std::regex("Tunnel verification failed: (SOCKS5 SSH probe failed: [^\n]*)")))
        << r.out;
    const std::string detail = m[1];
    const auto guidance = orvel::socks5_remote_failure_lines(detail);
    std::string expected = info("Verifying SOCKS5 data-plane (SSH banner via proxy)...");
    expected += error(guidance[0]) + error(guidance[1]);
    // The first two lines are errors. Of the rest, those indented by two spaces are printed plain
    // and the others as info; rfind with position 0 is a test for a prefix.
    for (std::size_t i = 2; i < guidance.size(); ++i)
        expected += guidance[i].rfind("  ", 0) == 0 ? line(guidance[i]) : info(guidance[i]);
    expected += info("Log: " + log_file);
    EXPECT_NE(r.out.find(expected), std::string::npos) << r.out;
    // The last occurrence must start exactly its own length before the end, so the pointer to the
    // log is the final thing printed.
    EXPECT_EQ(r.out.rfind(info("Log: " + log_file)), r.out.size() - info("Log: " + log_file).size()) << r.out;

    // The log: the start record, wstunnel's own lines, then an empty line and the eight lines.
    const std::string log = t::slurp(log_file);
    EXPECT_TRUE(std::regex_search(log, std::regex("={60}\n\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d - Multi-classroom "
                                                  "connection\nSKU: qx1\nServer URL: wss://127.0.0.1:9/socks5\n"
                                                  "Local Proxy: socks5://127.0.0.1:1080\n={60}\n")))
        << log;
    // Its last nine lines: an empty one, then the guidance, each behind one time stamp.
    std::vector<std::string> lines;
    // Splits at line ends. A final line end adds no empty element ("a\nb\n" gives a and b), and a
    // last line without one is kept, so counting back from the end is exact.
    for (std::size_t at = 0, end; at < log.size(); at = end + 1) {
        end = log.find('\n', at);
        if (end == std::string::npos) end = log.size();
        lines.push_back(log.substr(at, end - at));
    }
    // Must stop the test when it fails, because stepping back nine lines from the end of a shorter
    // list would leave the vector.
    ASSERT_GE(lines.size(), 9u);
    const std::vector<std::string> record(lines.end() - 9, lines.end());
    EXPECT_EQ(record[0], "");
    const std::regex stamped(R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d) (.*))");
    // The record holds nine lines, the empty one at index 0, so line i of the guidance sits at i +
    // 1 and the guidance may have at most eight lines. With fewer, the empty line would no longer
    // be at index 0 and the check above would fail.
    for (std::size_t i = 0; i < guidance.size(); ++i) {
        std::smatch s;
        ASSERT_TRUE(std::regex_match(record[i + 1], s, stamped)) << record[i + 1];
        EXPECT_EQ(s[2].str(), guidance[i]);
    }

    EXPECT_TRUE(orvel::ConnectionManager().list_connections().empty());
    EXPECT_TRUE(tunnel_clients().empty());
}

// ---- the main road, against the practice lab ----

/// The settings a user would write by hand: the lab's login and key.
void write_settings(const t::PracticeLab& lab) {
    // The settings lie in the same directory as the registry, so call this after ~/.orvel has been
    // removed or mounted over, and before the connect whose entry should carry this login and key.
    std::filesystem::create_directories(home() / ".orvel");
    t::write_text(home() / ".orvel" / "settings.conf",
                  "[ssh]\nuser = " + lab.user() + "\nidentity_file = " + lab.key_path().string() + "\n");
}

/// Real OpenSSH through the generated configuration (ssh takes ~ from passwd, hence -F).
t::Captured ssh(const std::string& host, const std::string& command) {
    // BatchMode makes ssh fail instead of asking for a password or passphrase, so a wrong key or a
    // broken tunnel shows as an exit code and not as a test that waits for input.
    return t::run_capture({"ssh", "-F", (home() / ".ssh" / "config").string(), "-o", "BatchMode=yes", host, command});
}

// Reads the number from the success line: "Connected to conn-1 successfully! (PID: 4242)" gives
// 4242. Output without that line gives nullopt, so callers that need a PID assert on it first.
std::optional<pid_t> reported_pid(const std::string& out) {
    std::smatch m;
    if (!std::regex_search(out, m, std::regex(R"(successfully! \(PID: (\d+)\))"))) return std::nullopt;
    return static_cast<pid_t>(std::stol(m[1]));
}

/// The PID whose socket listens on 127.0.0.1:port, if any.
std::optional<pid_t> listener_of(int port) {
    // A socket table that cannot be read counts as empty, and a socket without a known owner is
    // passed over, so nullopt can mean either of these as well as a free port. Only the port
    // number is compared.
    for (const auto& s :
         orvel::process::listening_tcp_sockets(true).value_or(std::vector<orvel::process::ListeningSocket>{}))
        if (s.port == port && s.owner) return s.owner;
    return std::nullopt;
}

// The exact text of a fresh registry entry. One time serves for both Created and LastConnected, so
// it fits an entry only until something refreshes it. The file doubles as OpenSSH configuration:
// the profile lines are comments to ssh, and the Host parts are what it obeys. For conn-1 these
// are "workstation-conn-1" and the patterns "*-conn-1" and "*.conn-1".
std::string block(const std::string& sku, const std::string& name, const std::string& url, int port, pid_t pid,
                  const std::string& time, const t::PracticeLab& lab) {
    const std::string proxy = orvel::ConnectionManager::_get_proxy_command(port);
    // Both Host parts carry the same options. The empty line at the end separates the parts and
    // also ends the entry, so one entry can follow another without extra text between them.
    const std::string common =
        "    User " + lab.user() + "\n    ProxyCommand " + proxy + "\n    IdentityFile " + lab.key_path().string() +
        "\n    StrictHostKeyChecking no\n    UserKnownHostsFile /dev/null\n    LogLevel ERROR\n\n";
    return "# ORVEL Connection Profile: " + sku + "\n# Name: " + name + "\n# URL: " + url +
           "\n# SOCKS5Port: " + std::to_string(port) + "\n# PID: " + std::to_string(pid) + "\n# Created: " + time +
           "\n# LastConnected: " + time + "\n# Status: active\nHost workstation-" + sku +
           "\n    Hostname workstation." + orvel::VPN_DOMAIN + "\n" + common + "Host *-" + sku + " *." + sku + "\n" +
           common;
}

TEST(Connect, MainRoad) {
    const t::PracticeLab lab;
    write_settings(lab);
    // The lab's address comes without a path; connect adds /socks5, and from there on the output,
    // the registry and the log must all show this form.
    const std::string url = lab.url() + "/socks5";
    const std::string log_file = orvel::get_log_file();

    const auto r = t::run_orvel({"connect", lab.url()}, home());
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // The PID and the SSH banner differ from run to run. Both are read from the output and put
    // back into the expected text, which can then be compared whole. The PID is afterwards held
    // against the registry, the process table and the listening socket, so a wrong number cannot
    // pass.
    const auto pid = reported_pid(r.out);
    ASSERT_TRUE(pid) << r.out;
    std::smatch banner;
    ASSERT_TRUE(std::regex_search(r.out, banner, std::regex("SSH banner: SSH-2\\.0-[^\n]*"))) << r.out;

    const std::string expected =
        header("Connecting to Classroom: conn-1") + line("  Original URL: " + lab.url()) +
        line("  Cleaned URL:  " + url) + line("  Course SKU:   conn-1") + line("  Name:         conn-1") +
        line("  Local Proxy:  socks5://127.0.0.1:1080") + line("  Log File:     " + log_file) + line() +
        info("Starting wstunnel client in background...") +
        info("Verifying SOCKS5 data-plane (SSH banner via proxy)...") + line() +
        success("Connected to conn-1 successfully! (PID: " + std::to_string(*pid) + ")") + success(banner.str()) +
        line() + info("Connection Details:") + line("  SOCKS5 Proxy: 127.0.0.1:1080") +
        line("  SSH Command:  ssh workstation") + line("  SSH (by SKU): ssh workstation-conn-1") +
        line("  SSH Config:   ~/.orvel/config") + line() + info("Available Commands:") +
        line("  orvel status --sku conn-1") + line("  orvel disconnect --sku conn-1") + line("  orvel list") + line();
    EXPECT_EQ(r.out, expected);

    const std::string registry = t::slurp(registry_file());
    std::smatch created;
    // The creation time is likewise taken from the file and passed to block, which expects the
    // same value again as the time of the last connection.
    ASSERT_TRUE(std::regex_search(registry, created, std::regex(R"(# Created: (\d{4}-\d\d-\d\dT[\d:.]+))")));
    EXPECT_EQ(registry, block("conn-1", "conn-1", url, 1080, *pid, created[1], lab));

    const std::string active = t::slurp(home() / ".orvel" / "active");
    EXPECT_EQ(active.rfind("# ORVEL Active Connection: conn-1 (port 1080)\n", 0), 0u) << active;
    // The order matters: ssh keeps the first value it finds for an option, so the active
    // connection's file has to be read before the registry.
    EXPECT_EQ(t::slurp(home() / ".ssh" / "config"), "Include ~/.orvel/active\nInclude ~/.orvel/config\n");

    EXPECT_NE(t::slurp(log_file).find("SKU: conn-1\nServer URL: " + url + "\nLocal Proxy: socks5://127.0.0.1:1080\n"),
              std::string::npos);
    EXPECT_EQ(tunnel_clients(), std::vector<pid_t>{*pid});
    EXPECT_EQ(listener_of(1080), pid);

    // The two names take different ways. The registry's Host patterns match workstation-conn-1 but
    // not plain workstation, so the second login works only through the file of the active
    // connection.
    for (const char* host : {"workstation-conn-1", "workstation"}) {
        const auto s = ssh(host, "echo through-the-lab");
        EXPECT_EQ(s.exit_code, 0) << host << ": " << s.err;
        EXPECT_EQ(s.out, "through-the-lab\n") << host;
    }
}

// The first classroom holds conn-1 and port 1080, so the second must get conn-2 and 1081, and the
// active file must move on to it. Logins to both by SKU at the end show that this move does not
// cut off the first.
TEST(Connect, SecondClassroomTakesNextSkuPortAndActiveFile) {
    const t::PracticeLab lab;
    write_settings(lab);
    ASSERT_EQ(t::run_orvel({"connect", lab.url()}, home()).exit_code, 0);
    // The older form connects just as `connect` without options does.
    const auto r = t::run_orvel({"socks5", "connect", lab.url()}, home());
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("Connected to conn-2 successfully!"), std::string::npos) << r.out;
    const auto second = orvel::ConnectionManager().get_connection("conn-2");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->socks5_port, 1081);
    EXPECT_EQ(listener_of(1081), second->pid);
    EXPECT_EQ(t::slurp(home() / ".orvel" / "active").rfind("# ORVEL Active Connection: conn-2 (port 1081)\n", 0), 0u);
    EXPECT_EQ(ssh("workstation-conn-2", "true").exit_code, 0);
    EXPECT_EQ(ssh("workstation-conn-1", "true").exit_code, 0);
}

// Lets the two searches run into different obstacles. conn-1 and conn-3 are registered on high
// ports, and port 1080 is held by a program the registry does not know. The first connect must
// fill the gap with conn-2 on 1081. The second finds conn-1 to conn-3 taken and ports 1080 and
// 1081 busy, so it gets conn-4 on 1082.
TEST(Connect, SkipsTakenSkusAndForeignListeners) {
    const t::PracticeLab lab;
    write_settings(lab);
    register_classroom("conn-1", 1095);
    register_classroom("conn-3", 1096);
    const ForeignListener other(1080);
    const auto r = t::run_orvel({"connect", lab.url()}, home());
    ASSERT_EQ(r.exit_code, 0) << r.out;
    const auto entry = orvel::ConnectionManager().get_connection("conn-2");
    ASSERT_TRUE(entry) << r.out;
    EXPECT_EQ(entry->socks5_port, 1081);
    EXPECT_EQ(listener_of(1081), entry->pid);

    // Asking for the default port explicitly is the same request: the allocator chooses.
    ASSERT_EQ(t::run_orvel({"connect", "--port", "1080", lab.url()}, home()).exit_code, 0);
    const auto next = orvel::ConnectionManager().get_connection("conn-4");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->socks5_port, 1082);
}

TEST(Connect, NameFollowsTheLabId) {
    const t::PracticeLab lab;
    const std::string id = "0123abcd-4567-89ef-0123-456789abcdef";
    const std::string lab_page = lab.url() + "/lab-" + id + "/lab?token=abc";
    struct Case {
        std::vector<std::string> args;
        const char* sku;
        std::string name;
    };
    // A given name counts only together with an explicit SKU and only if it differs from that SKU.
    // So "mine" without a SKU gives way to the lab's id from the URL, "mine" with qx1 is kept, and
    // qx2 named qx2 gets the id, just as qx3 with no name does.
    const Case cases[] = {
        {{"--name", "mine"}, "conn-1", id},
        {{"--sku", "qx1", "--name", "mine"}, "qx1", "mine"},
        {{"--sku", "qx2", "--name", "qx2"}, "qx2", id},
        {{"--sku", "qx3"}, "qx3", id},
    };
    // The registry is not cleared between cases, so the tunnels pile up. Each case therefore needs
    // a SKU of its own, and the automatic one is conn-1 only because its case runs first.
    for (const auto& c : cases) {
        std::vector<std::string> args{"connect", lab_page};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = t::run_orvel(args, home());
        ASSERT_EQ(r.exit_code, 0) << r.out;
        EXPECT_NE(r.out.find(line("  Name:         " + c.name)), std::string::npos) << r.out;
        const auto entry = orvel::ConnectionManager().get_connection(c.sku);
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->name, c.name);
    }
}

// Two connects at the same moment both see the same SKU and port as free. Whatever the
// outcome, the registry must parse, every run that reported success must own an intact
// entry whose port its own tunnel serves, and a losing run must say so and leave nothing.
TEST(Connect, SimultaneousRunsLeaveAConsistentRegistry) {
    const t::PracticeLab lab;
    struct Race {
        const char* what;
        std::vector<std::string> first, second;
    };
    // The first race lets both runs choose for themselves, so SKU and port may clash together. The
    // second gives them separate ports, which leaves the SKU as the only thing to fight over.
    const Race races[] = {
        {"same automatic SKU and port", {"connect", lab.url()}, {"connect", lab.url()}},
        {"same SKU, own ports",
         {"connect", "--sku", "qx9", "--port", "1085", lab.url()},
         {"connect", "--sku", "qx9", "--port", "1086", lab.url()}},
    };
    for (const auto& race : races) {
        SCOPED_TRACE(race.what);
        // Tunnels of the previous race go before the registry does. Left running, they would hold
        // ports and be counted among the clients at the end, although no entry names them.
        for (pid_t p : tunnel_clients())
            orvel::process::kill(p), orvel::process::wait_for_exit(p, std::chrono::seconds(2));
        std::filesystem::remove_all(home() / ".orvel");

        auto a = std::async(std::launch::async, [&] { return t::run_orvel(race.first, home()); });
        auto b = std::async(std::launch::async, [&] { return t::run_orvel(race.second, home()); });
        // Both runs must have ended before the registry is read; otherwise an entry still being
        // written would look like a missing one.
        const t::Captured runs[] = {a.get(), b.get()};

        const auto entries = orvel::ConnectionManager().list_connections();
        std::set<std::string> skus;
        std::set<int> ports;
        for (const auto& e : entries) {
            skus.insert(e.sku);
            ports.insert(e.socks5_port);
        }
        // The sets drop duplicates, so a SKU or port used by two entries makes its set smaller
        // than the list.
        EXPECT_EQ(skus.size(), entries.size()) << t::slurp(registry_file());
        EXPECT_EQ(ports.size(), entries.size()) << t::slurp(registry_file());

        std::set<pid_t> winners;
        for (const auto& r : runs) {
            if (r.exit_code == 0) {
                const auto pid = reported_pid(r.out);
                ASSERT_TRUE(pid) << r.out;
                winners.insert(*pid);
                const auto mine =
                    std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.pid == pid; });
                ASSERT_NE(mine, entries.end()) << r.out;
                EXPECT_EQ(mine->status, "active");
                EXPECT_EQ(listener_of(mine->socks5_port), pid);
            } else {
                // A losing run has to end with an ordinary error; death by a signal or an exit
                // without a message would fail here.
                EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
                EXPECT_NE(r.out.find(std::string(Colors::RED) + "[ERROR]"), std::string::npos) << r.out;
            }
        }
        // Either one or both runs may win, but not none. The checks after it tie the numbers
        // together: as many entries as winners, and the running clients are exactly the winners'
        // tunnels, so a loser leaves neither an entry nor a process.
        EXPECT_FALSE(winners.empty());
        EXPECT_EQ(entries.size(), winners.size());
        const auto clients = tunnel_clients();
        EXPECT_EQ(std::set<pid_t>(clients.begin(), clients.end()), winners);
    }
}

// ---- the structured result, in this process as the desktop calls it ----

/// The engine called in this process, with the built wstunnel on the search path (the test
/// program does not sit where the engine looks for the shipped copy).
class InProcess : public ::testing::Test {
protected:
    void SetUp() override {
        // The link's directory goes to the front of PATH, so this wstunnel is found before an
        // installed one. The old value is kept in a string of its own because the pointer from
        // getenv may no longer be valid after setenv.
        std::filesystem::create_symlink(t::wstunnel_binary(), bin_ / "wstunnel");
        old_path_ = std::getenv("PATH");
        ::setenv("PATH", (bin_.path().string() + ":" + old_path_).c_str(), 1);
    }
    void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

    /// The connect's result and what it printed.
    static std::pair<orvel::ConnectResult, std::string> connect(const std::optional<std::string>& url,
                                                                int port = orvel::SOCKS5_PORT,
                                                                const std::optional<std::string>& sku = std::nullopt,
                                                                const orvel::CancelCheck& cancelled = {}) {
        // GoogleTest allows one stdout capture at a time, so each call has to finish its capture
        // before the next begins. The captured text is handed back with the result, and the tests
        // print it when an expectation fails.
        testing::internal::CaptureStdout();
        auto result = orvel::SOCKS5Manager::connect(url, port, sku, std::nullopt, cancelled);
        return {std::move(result), testing::internal::GetCapturedStdout()};
    }

    t::TempDir bin_;
    std::string old_path_;
};

TEST_F(InProcess, ResultNamesTheRefusal) {
    using orvel::ConnectFailure;
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, int>> registered;
        std::optional<std::string> url;
        int port;
        std::optional<std::string> sku;
        // The reason as a value, which a caller can branch on without reading the printed text;
        // detail holds text only where the reason alone does not say enough.
        ConnectFailure failure;
        std::string detail;
    };
    Case full{"all twenty ports registered",
              {},
              "wss://lab.invalid",
              1080,
              std::nullopt,
              ConnectFailure::no_free_port,
              "No available ports. Maximum 20 simultaneous connections supported (ports 1080-1099)"};
    for (int i = 0; i < 20; ++i) full.registered.emplace_back("room" + std::to_string(i), 1080 + i);
    const Case cases[] = {
        {"registered SKU", {{"qx150", 1085}}, "wss://lab.invalid", 1080, "QX150", ConnectFailure::sku_taken, ""},
        {"SKU against the rule",
         {},
         "wss://lab.invalid",
         1080,
         "a b",
         ConnectFailure::invalid_sku,
         "SKU contains invalid characters: 'a b" + kSkuRule},
        {"no URL", {}, std::nullopt, 1080, "qx1", ConnectFailure::empty_url, ""},
        {"explicit port held by a classroom",
         {{"other", 1085}},
         "wss://lab.invalid",
         1085,
         "qx1",
         ConnectFailure::port_registered,
         ""},
        full,
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(home() / ".orvel");
        for (const auto& [sku, port] : c.registered) register_classroom(sku, port);
        // These calls go straight to the engine without the command line. A missing URL is passed
        // as nullopt and must come back as empty_url.
        const auto [result, out] = connect(c.url, c.port, c.sku);
        EXPECT_EQ(result.failure, c.failure) << out;
        EXPECT_EQ(result.detail, c.detail);
        EXPECT_EQ(result.exit_code(), 1);
        // No PID and no record together mean that the refusal came before a tunnel was started.
        EXPECT_FALSE(result.pid);
        EXPECT_FALSE(result.recorded);
        if (c.failure == ConnectFailure::sku_taken) {
            // With a taken SKU the result carries the entry that holds it, so the caller can show
            // its port without reading the registry again. The ASSERT protects the access on the
            // next line.
            ASSERT_TRUE(result.existing);
            EXPECT_EQ(result.existing->socks5_port, 1085);
        }
        // The allocator's error is kept whole, for the command line's "Unexpected error" ending.
        EXPECT_EQ(static_cast<bool>(result.error), c.failure == ConnectFailure::no_free_port);
        EXPECT_TRUE(tunnel_clients().empty());
    }
}

TEST_F(InProcess, ResultOfAVerifiedAndOfADeadTunnel) {
    const t::PracticeLab lab;
    {
        SCOPED_TRACE("verified");
        const auto [result, out] = connect(lab.url());
        ASSERT_TRUE(result.ok()) << out;
        EXPECT_EQ(result.sku, "conn-1");
        EXPECT_EQ(result.name, "conn-1");
        EXPECT_EQ(result.port, 1080);
        EXPECT_TRUE(result.recorded);
        EXPECT_EQ(result.detail.rfind("SSH banner: SSH-2.0-", 0), 0u) << result.detail;
        EXPECT_EQ(result.log_file, orvel::get_log_file());
        ASSERT_TRUE(result.pid);
        EXPECT_EQ(listener_of(1080), result.pid);
        EXPECT_EQ(orvel::ConnectionManager().get_connection("conn-1")->pid, result.pid);
    }
    {
        SCOPED_TRACE("dead lab path");
        const auto [result, out] = connect("ws://127.0.0.1:9", orvel::SOCKS5_PORT, std::string("qx1"));
        EXPECT_EQ(result.failure, orvel::ConnectFailure::verification_failed) << out;
        EXPECT_EQ(result.detail.rfind("SOCKS5 SSH probe failed: ", 0), 0u) << result.detail;
        // The verified tunnel from the first block still runs on 1080, so this attempt is given
        // 1081. Port and PID stay in the result although the tunnel failed, which lets the test
        // check that this very process is gone.
        EXPECT_EQ(result.port, 1081);
        ASSERT_TRUE(result.pid);
        // Checked once, without waiting: by the time connect returns, the tunnel it gave up must
        // already have ended.
        EXPECT_FALSE(orvel::process::exists(*result.pid));
        EXPECT_FALSE(result.recorded);
        EXPECT_FALSE(orvel::ConnectionManager().get_connection("qx1"));
    }
}

// Cancelled after the start, the tunnel has no entry yet: it is stopped, and nothing is recorded
// or reported as a failure of the lab.
TEST_F(InProcess, CancelledConnectStopsTheUnrecordedTunnel) {
    // A tunnel server that takes connections and never answers keeps the probe waiting.
    const t::Listener silent("127.0.0.1");
    ASSERT_TRUE(silent.ok());
    struct Case {
        const char* what;
        int looks;  // the check answers true at this look; the settle time alone takes about 21
        std::string url;
        // Whether the verification message must have been printed when the cancellation comes. It
        // proves that each case really stopped in the phase it is named after.
        bool verifying;
    };
    // The third look falls early in the settle time. The twenty-fifth lies past the roughly 21
    // looks of that time, so it comes while the probe waits for the silent server.
    const Case cases[] = {
        {"during the settle time", 3, "ws://127.0.0.1:9", false},
        {"during the verification", 25, "ws://127.0.0.1:" + std::to_string(silent.port()), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<int> looks{0};
        // Answers true from the chosen look onwards and not just once, so a second look after the
        // cancellation gets the same answer.
        const auto [result, out] =
            connect(c.url, orvel::SOCKS5_PORT, std::string("qx1"), [&looks, &c] { return ++looks >= c.looks; });
        EXPECT_EQ(result.failure, orvel::ConnectFailure::cancelled) << out;
        EXPECT_EQ(result.exit_code(), 130);
        EXPECT_GE(looks, c.looks);
        // One more look is allowed, so the case with 3 may end at 3 or 4. A higher count would
        // mean that connect kept working after it had been told to stop.
        EXPECT_LE(looks, c.looks + 1) << "went on after the cancellation";
        ASSERT_TRUE(result.pid);
        EXPECT_FALSE(orvel::process::exists(*result.pid));
        EXPECT_FALSE(result.recorded);
        EXPECT_TRUE(orvel::ConnectionManager().list_connections().empty());
        EXPECT_EQ(out.find("Verifying SOCKS5 data-plane") != std::string::npos, c.verifying) << out;
        // A cancelled connect must not print the guidance for an unreachable lab or any error,
        // even when it was stopped in the middle of the probe.
        EXPECT_EQ(out.find("[SOCKS5-REMOTE]"), std::string::npos) << out;
        EXPECT_EQ(out.find("[ERROR]"), std::string::npos) << out;
    }
}

// ---- the registry under writers in two programs ----

// One program connects classroom after classroom while another renames and refreshes the
// registry as fast as it can. Each of these rewrites the registry whole; none may drop an entry
// another wrote meanwhile, nor leave one twice.
TEST(Connect, ConnectRenameAndRefreshAtOnceKeepEveryTunnelOnce) {
    const t::PracticeLab lab;
    constexpr int kConnects = 4;
    // Shared by the two threads, hence atomic. The connecting thread clears it when its last run
    // is done, and that ends the churn loop; the limit of 2000 rounds ends the loop in any case.
    std::atomic<bool> connecting{true};
    auto connects = std::async(std::launch::async, [&] {
        std::vector<t::Captured> runs;
        for (int i = 0; i < kConnects; ++i) runs.push_back(t::run_orvel({"connect", lab.url()}, home()));
        connecting = false;
        return runs;
    });
    auto churn = std::async(std::launch::async, [&] {
        int renames = 0, refreshes = 0;
        for (int i = 0; i < 2000 && connecting; ++i) {
            std::optional<std::string> fresh;  // an entry of the connects, not yet renamed
            for (const auto& e : orvel::ConnectionManager::open_read_only().list_connections()) {
                if (e.sku.rfind("conn-", 0) == 0) fresh = e.sku;
            }
            // Even rounds rename if an entry still has its automatic SKU; all other rounds
            // refresh. The two kinds of rewrite thus alternate while the connects go on adding
            // entries.
            if (i % 2 == 0 && fresh) {
                // The number grows only after a successful rename, so no new SKU is used twice and
                // a failed attempt tries the same one again. A failed rename is tolerated, while
                // every refresh must succeed.
                const auto r = t::run_orvel({"rename", *fresh, "--new-sku", "room-" + std::to_string(renames)}, home());
                if (r.exit_code == 0) ++renames;
            } else {
                EXPECT_EQ(t::run_orvel({"refresh"}, home()).exit_code, 0);
                ++refreshes;
            }
        }
        return std::pair{renames, refreshes};
    });
    // The connects are collected first, and by then the flag is cleared, so the wait for the churn
    // is short.
    const auto runs = connects.get();
    const auto [renames, refreshes] = churn.get();
    EXPECT_GT(refreshes, 0);

    // Entries are matched by PID because a rename changes the SKU but not the tunnel. A multiset
    // keeps repeated values, so an entry written twice shows up as one PID too many, which a plain
    // set would hide.
    std::multiset<pid_t> recorded;
    std::set<std::string> skus;
    const auto entries = orvel::ConnectionManager().list_connections();
    for (const auto& e : entries) {
        ASSERT_TRUE(e.pid) << e.sku;
        recorded.insert(*e.pid);
        skus.insert(e.sku);
    }
    std::multiset<pid_t> reported;
    for (const auto& r : runs) {
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        reported.insert(*reported_pid(r.out));
    }
    EXPECT_EQ(recorded, reported) << t::slurp(registry_file());
    EXPECT_EQ(skus.size(), entries.size());
    const auto clients = tunnel_clients();
    EXPECT_EQ(std::multiset<pid_t>(clients.begin(), clients.end()), recorded);
    // The number of renames is not asserted, so it is printed to show how much the writers really
    // got in each other's way.
    std::cout << "renames: " << renames << ", refreshes: " << refreshes << "\n";
}

}  // namespace

// ---- full disks, many connects at once, and connects that die half-way ----

namespace {

/// What OpenSSH makes of a host through the user's configuration: the registry included.
t::Captured ssh_config_of(const std::string& host) {
    // With -G, ssh parses the configuration, prints the resulting options and exits without
    // connecting. A line it cannot accept in an included file gives an error code, which makes
    // this a check of the whole registry.
    return t::run_capture({"ssh", "-G", "-F", (home() / ".ssh" / "config").string(), host});
}

/// The connect's claim files still there (~/.orvel/pending).
std::vector<std::string> claims_left() {
    std::vector<std::string> names;
    // With an error code instead of exceptions, a directory that does not exist simply gives an
    // empty list, which here means the same as no claims left.
    std::error_code ec;
    for (std::filesystem::directory_iterator it(home() / ".orvel" / "pending", ec), end; !ec && it != end;
         it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    return names;
}

// Each tunnel gets up to two seconds to end, so its port can be used again by the next case.
// Registry entries are left as they are.
void stop_every_tunnel() {
    for (pid_t p : tunnel_clients()) {
        orvel::process::kill(p);
        orvel::process::wait_for_exit(p, std::chrono::seconds(2));
    }
}

/// ~/.orvel on a file system of its own with only `free_pages` pages left. ssh finds ~ through
/// the passwd entry, which the sandbox binds over the fresh HOME before this mount exists, so the
/// small file system is bound there too.
class FullRegistryDisk final {
public:
    explicit FullRegistryDisk(long pages) : mounts_() {
        const auto dir = home() / ".orvel";
        std::filesystem::create_directories(dir);
        // The size is counted in whole pages because tmpfs hands out space by the page: 16 pages
        // of 4096 bytes make 65536 bytes.
        mounts_.push_back(t::SandboxMount::tmpfs(dir, pages * page()));
        const passwd* entry = ::getpwuid(::getuid());
        const std::filesystem::path passwd_home = entry ? entry->pw_dir : "";
        // The second mount is needed only when the passwd home is a different path from HOME and
        // has a .orvel directory to mount over. A user without a passwd entry gives an empty path
        // and no second mount.
        if (!passwd_home.empty() && std::filesystem::weakly_canonical(passwd_home) != home() &&
            std::filesystem::is_directory(passwd_home / ".orvel")) {
            mounts_.push_back(t::SandboxMount::bind(dir, passwd_home / ".orvel"));
        }
    }
    static long page() { return ::sysconf(_SC_PAGESIZE); }

    /// Takes every page but `free_pages`.
    void fill(long free_pages) const {
        // Writes full pages until one no longer fits, then cuts the file back by the pages that
        // should stay free. If 12 pages fit and 2 are wanted, the filler ends up at 10. Asking for
        // more than was written would make the length negative, and ftruncate would fail. The
        // ASSERTs leave only this function, not the test that calls it.
        const auto filler = home() / ".orvel" / "filler";
        const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::string chunk(static_cast<std::size_t>(page()), 'x');
        off_t size = 0;
        while (::write(fd, chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size())) size += page();
        ASSERT_EQ(::ftruncate(fd, size - free_pages * page()), 0);
        ::close(fd);
    }

private:
    std::vector<t::SandboxMount> mounts_;
};

}  // namespace

// A full disk during the record must not leave a torn entry at the end of the registry: OpenSSH
// would refuse the whole file, and ssh would stop working for every classroom. The registry's
// last page is filled to a chosen point and the disk to a chosen number of free pages, so that
// the new entry's block (about 600 bytes) meets the end of the disk at different places.
TEST(Connect, FullDiskLeavesTheRegistryWhole) {
    const t::PracticeLab lab;
    struct Case {
        long free_pages;
        long slack;  // bytes left in the registry's last page
    };
    // The room for the append is the slack plus the free pages. {0, 300} is the sharpest case: the
    // first 300 bytes of the block fit into the last page and the rest meets the full disk, which
    // is how a torn entry would arise. {0, 0} has no room for a single byte, and {3, 300} has
    // plenty.
    const Case cases[] = {{0, 0}, {0, 1}, {0, 300}, {1, 0}, {1, 1}, {1, 300}, {2, 1}, {3, 300}};
    int refused_appends = 0, recorded = 0;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE("free pages " + std::to_string(c.free_pages) + ", slack " + std::to_string(c.slack));
        stop_every_tunnel();
        std::filesystem::remove_all(home() / ".orvel");
        std::filesystem::remove_all(home() / ".ssh");
        // Mounted before the settings and the registry are written, because a later mount would
        // hide them. It is unmounted at the end of the round, so each case gets an empty disk.
        const FullRegistryDisk disk(16);
        write_settings(lab);
        {
            orvel::ConnectionManager registry;
            // room1 is the classroom that must survive. It has no tunnel; what counts is that ssh
            // can still read its entry after the disk has filled up.
            registry.add_connection("room1", "wss://lab.invalid/socks5", 1095);
            registry.ensure_ssh_integration();
            registry.write_active_config(1095, "room1");
        }
        // Text after an entry's Host entries belongs to its span; ssh takes it as a comment.
        const long size = static_cast<long>(std::filesystem::file_size(registry_file()));
        const long page = FullRegistryDisk::page();
        // The 2 stands for the "#" and the line end around the padding. With pages of 4096, slack
        // 300 and size 1000, the padding is 2794, and 1000 + 2 + 2794 is 3796, which is 300 short
        // of a page. Size 4000 gives -206 at first; adding a page and taking the remainder again
        // turns it into 3890, so the file ends 300 short of its second page.
        const long pad = ((page - c.slack - size - 2) % page + page) % page;
        std::ofstream(registry_file(), std::ios::app) << "#" << std::string(static_cast<std::size_t>(pad), '-') << "\n";
        const std::string before = t::slurp(registry_file());
        ASSERT_EQ(static_cast<long>(before.size()) % page, (page - c.slack) % page);
        // Comes last in the preparation, since the entry, the active file and the padding all need
        // free space themselves.
        disk.fill(c.free_pages);

        const std::string sku = "qx" + std::to_string(i);
        const auto r = t::run_orvel({"connect", "--sku", sku, lab.url()}, home());

        const std::string after = t::slurp(registry_file());
        const auto entries = orvel::ConnectionManager::open_read_only().list_connections();
        // Only two outcomes are allowed: a file equal to the earlier one byte for byte together
        // with exit code 1, or the earlier text followed by one complete block. A part of an entry
        // fits neither.
        if (after == before) {
            EXPECT_EQ(r.exit_code, 1) << r.out;
            EXPECT_EQ(entries.size(), 1u);
            // Counts only runs refused at the registry write itself. A run may also fail earlier
            // for want of space elsewhere, and that says nothing about the append.
            if (r.out.find("Failed to start wstunnel: Cannot write " + registry_file().string() +
                           ": No space left on device") != std::string::npos) {
                ++refused_appends;
            }
        } else {
            ASSERT_EQ(entries.size(), 2u) << after;
            const auto& added = entries[1];
            EXPECT_EQ(added.sku, sku);
            ASSERT_TRUE(added.pid);
            EXPECT_EQ(after, before + block(sku, sku, lab.url() + "/socks5", added.socks5_port, *added.pid,
                                            added.created, lab));
            EXPECT_EQ(ssh_config_of("workstation-" + sku).exit_code, 0);
            ++recorded;
        }
        const auto s = ssh_config_of("workstation-room1");
        EXPECT_EQ(s.exit_code, 0) << s.err;
        EXPECT_NE(s.out.find("hostname workstation." + std::string(orvel::VPN_DOMAIN)), std::string::npos);
        // Nothing runs that the registry does not name.
        for (const pid_t client : tunnel_clients()) {
            // room1 has no PID and so matches no process; a running client must belong to the
            // entry just added. After a refusal there is none, so no client may be running at all.
            EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.pid == client; }));
        }
    }
    stop_every_tunnel();
    // Guards against a test that passes without testing: if sizes shift so that all cases are
    // refused or all fit, one of the two counters stays at zero.
    EXPECT_GT(refused_appends, 0) << "no case reached the append with too little room";
    EXPECT_GT(recorded, 0) << "no case had room for the entry";
}

// Eight connects at the same moment: each must end with a port of its own and a verified
// tunnel, which a port chosen by several of them at once cannot give.
TEST(Connect, EightAtOnceEachGetTheirOwnPort) {
    const t::PracticeLab lab;
    write_settings(lab);
    constexpr int kConnects = 8;
    // Several rounds give the runs different chances to collide. A round relies on the previous
    // one having left no entries, because the SKUs room0 to room7 are used again each time.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<std::future<t::Captured>> runs;
        for (int i = 0; i < kConnects; ++i) {
            // The number is captured by value because the loop changes it while the threads are
            // still starting; the lab outlives them all and can be shared by reference.
            runs.push_back(std::async(std::launch::async, [&lab, i] {
                return t::run_orvel({"connect", "--sku", "room" + std::to_string(i), lab.url()}, home());
            }));
        }
        std::set<pid_t> reported;
        for (auto& run : runs) {
            const auto r = run.get();
            EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
            if (const auto pid = reported_pid(r.out)) reported.insert(*pid);
        }
        const auto entries = orvel::ConnectionManager().list_connections();
        std::set<int> ports;
        std::set<pid_t> recorded;
        for (const auto& e : entries) {
            ports.insert(e.socks5_port);
            ASSERT_TRUE(e.pid) << e.sku;
            recorded.insert(*e.pid);
            // The socket on the port must belong to the entry's own PID. Distinct ports alone
            // would not reveal two entries whose tunnels had been mixed up.
            EXPECT_EQ(listener_of(e.socks5_port), e.pid) << e.sku;
            EXPECT_EQ(ssh("workstation-" + e.sku, "true").exit_code, 0) << e.sku;
        }
        EXPECT_EQ(entries.size(), static_cast<std::size_t>(kConnects));
        EXPECT_EQ(ports.size(), entries.size()) << t::slurp(registry_file());
        EXPECT_EQ(recorded, reported);
        const auto clients = tunnel_clients();
        EXPECT_EQ(std::set<pid_t>(clients.begin(), clients.end()), recorded);
        // When all connects have ended, no claim file may remain, as it would outlive the run that
        // made it.
        EXPECT_TRUE(claims_left().empty());
        EXPECT_EQ(t::run_orvel({"disconnect"}, home()).exit_code, 0);
        stop_every_tunnel();
    }
}

// `kill -9` of a connect at random moments from its start to the end of the settle time: the
// tunnel it may have started has no entry, yet the next listing, disconnect or connect must
// find it and stop it, or the ports run out while `orvel list` shows nothing.
TEST(Connect, KilledConnectsLeaveNoTunnelBehind) {
    const t::PracticeLab lab;
    // The seed appears in every failure message, so the same sequence of delays can be used again.
    // What each delay hits still depends on the machine's timing.
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const std::string started = info("Starting wstunnel client in background...");
    for (int kill = 0; kill < 20; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        // Every fourth falls anywhere from the program's start (the port's claim, the start
        // itself); the others into the settle time, which ends well before the record.
        const bool early = kill % 4 == 0;
        // Early kills come 0 to 149 ms after the start, the others 0 to 1899 ms after the start
        // message has appeared.
        const std::chrono::milliseconds delay(early ? random() % 150 : random() % 1900);
        const auto r = t::signal_when_output_ends_with({t::orvel_binary().string(), "connect", lab.url()},
                                                       early ? "" : started, home(), SIGKILL, delay);
        // 137, which is 128 plus 9 for SIGKILL. It also proves that the connect was still running
        // when the signal came, so the round tested what it should.
        EXPECT_EQ(r.exit_code, 128 + SIGKILL) << r.out;
        // Takes the three ways of cleaning up in turn. The early kills are numbers 0, 4, 8, 12 and
        // 16, whose remainders by 3 are 0, 1, 2, 0 and 1, so each way also follows an early kill.
        // The last, number 19, is followed by a disconnect.
        if (kill % 3 == 0) {
            EXPECT_EQ(t::run_orvel({"list"}, home()).exit_code, 0);
            EXPECT_TRUE(tunnel_clients().empty()) << "after a listing";
        } else if (kill % 3 == 1) {
            EXPECT_EQ(t::run_orvel({"disconnect"}, home()).exit_code, 0);
            EXPECT_TRUE(tunnel_clients().empty()) << "after a disconnect";
        }  // else the next connect finds it
    }
    EXPECT_TRUE(orvel::ConnectionManager().list_connections().empty());

    const auto r = t::run_orvel({"connect", lab.url()}, home());
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const auto entry = orvel::ConnectionManager().get_connection("conn-1");
    ASSERT_TRUE(entry);
    // Getting conn-1 and the first port again after twenty kills shows that no leftover tunnel,
    // entry or claim holds either of them.
    EXPECT_EQ(entry->socks5_port, 1080);
    EXPECT_EQ(tunnel_clients(), std::vector<pid_t>{*entry->pid});
    EXPECT_EQ(claims_left(), std::vector<std::string>{});
}
