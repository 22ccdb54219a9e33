// Verification end to end through our wstunnel: the practice lab for the working path, and
// tunnel servers of our own whose far side misbehaves.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/app/constants.h"
#include "core/app/paths.h"
#include "core/process/process_table.h"
#include "core/process/run.h"
#include "core/tunnel/lab_url.h"
#include "core/tunnel/tunnel_probe.h"
#include "core/tunnel/tunnel_process.h"
#include "core/tunnel/wstunnel.h"
#include "practice_lab.h"
#include "test_env.h"

namespace {

using orvel::test::wait_for_listener;
using orvel::test::write_text;

// Checks what the tunnel probe reports, and how the record of a running client is kept, with real
// processes. A probe enters at the client's local SOCKS5 port, crosses the WebSocket connection to
// a server and ends at whatever stands in for the workstation's port 22. Each listener is awaited
// before anything that depends on it is started or probed. Processes started here run on in the
// background, so tests that need several at once give them different ports.
const std::string kWorkstation = orvel::DEFAULT_TUNNEL_PROBE_HOST;

/// A detached program of the test, its output in `log`; the sandbox ends it at the latest.
pid_t start(const std::vector<std::string>& argv, const std::filesystem::path& log) {
    return orvel::process::spawn_detached(argv, log);
}

TEST(LabVerification, BannerThroughThePracticeLab) {
    orvel::test::PracticeLab lab;
    lab.start_client(1080);
    const auto verified = orvel::verify_socks5_tunnel(1080);
    EXPECT_TRUE(verified.ok) << verified.detail;
    // Only the fixed start is compared; the rest depends on the SSH server installed.
    EXPECT_EQ(verified.detail.rfind("SSH banner: SSH-2.0-", 0), 0u) << verified.detail;
}

TEST(LabVerification, EngineStartsTheShippedClient) {
    orvel::test::PracticeLab lab;
    const auto program = orvel::get_wstunnel_command();
    ASSERT_TRUE(program);
    EXPECT_EQ(*program, orvel::test::wstunnel_binary().string());
    const auto log = lab.dir() / "engine-client.log";
    // Uses 1081, started through the engine's own function and not through the lab's
    // start_client().
    const pid_t pid = orvel::start_wstunnel(*program, 1081, orvel::extract_server_url(lab.url()), log.string());
    ASSERT_TRUE(wait_for_listener(1081)) << orvel::test::slurp(log);
    EXPECT_TRUE(orvel::verify_socks5_tunnel(1081).ok);
    EXPECT_TRUE(orvel::is_wstunnel_process(pid));

    // The PID file (in the sandbox's own /tmp) names it: running.
    write_text(orvel::pid_file(), std::to_string(pid) + "\n");
    // The file was written with a newline after the number here and without one below; both must
    // be read as the same pid.
    EXPECT_EQ(orvel::is_wstunnel_running(), std::make_pair(true, std::optional<pid_t>(pid)));
    // A live process of another program: the file goes.
    const pid_t other = start({"sleep", "60"}, lab.dir() / "sleep.log");
    write_text(orvel::pid_file(), std::to_string(other));
    // The process is alive, so a mere check for existence would accept it; what it runs has to be
    // looked at as well.
    EXPECT_EQ(orvel::is_wstunnel_running(), std::make_pair(false, std::optional<pid_t>()));
    EXPECT_FALSE(std::filesystem::exists(orvel::pid_file()));
    // The tunnel ended: the file goes too.
    write_text(orvel::pid_file(), std::to_string(pid));
    orvel::process::kill(pid);
    // The exit must be complete before the next check, or the pid could still be found alive and
    // the tunnel reported as running.
    ASSERT_TRUE(orvel::process::wait_for_exit(pid, std::chrono::seconds(10)));
    EXPECT_EQ(orvel::is_wstunnel_running().first, false);
    EXPECT_FALSE(std::filesystem::exists(orvel::pid_file()));
}

TEST(LabVerification, FarSideThatIsNoSshServer) {
    struct Case {
        const char* what;
        std::string far_side;  ///< shell line that ncat runs for each connection
        std::string detail;
    };
    // The doubled backslashes leave \r\n for the shell's printf to expand. The sleep keeps the
    // connection open after the reply, so that case is judged by the line received and not by a
    // close.
    const Case cases[] = {
        {"closes at once", "exit 0",
         "no SSH banner from " + kWorkstation + ":22 (remote SOCKS/wstunnel path not working)"},
        {"HTTP", "printf 'HTTP/1.1 400 Bad Request\\r\\n'; sleep 5",
         "unexpected banner from " + kWorkstation + ":22: 'HTTP/1.1 400 Bad Request'"},
    };
    orvel::test::TempDir logs;
    int n = 0;
    for (const auto& c : cases) {
        // The processes of the earlier case are still running, so each case gets its own ports:
        // 9000, 8000 and 1080 first, then 9001, 8001 and 1081.
        const int far = 9000 + n, server = 8000 + n, socks = 1080 + n;
        ++n;
        start({"ncat", "-l", "-k", "127.0.0.1", std::to_string(far), "--sh-exec", c.far_side}, logs / "ncat.log");
        // The map entry sends connections for the workstation's port 22 to ncat, so the probe can
        // use its usual target name.
        start({orvel::test::wstunnel_binary().string(), "server", "ws://127.0.0.1:" + std::to_string(server), "--map",
               kWorkstation + ":22=127.0.0.1:" + std::to_string(far)},
              logs / "server.log");
        ASSERT_TRUE(wait_for_listener(far) && wait_for_listener(server)) << c.what;
        orvel::start_wstunnel(orvel::test::wstunnel_binary().string(), socks,
                              "ws://127.0.0.1:" + std::to_string(server), (logs / "client.log").string());
        ASSERT_TRUE(wait_for_listener(socks)) << c.what;
        const auto verified = orvel::verify_socks5_tunnel(socks);
        EXPECT_FALSE(verified.ok) << c.what;
        EXPECT_EQ(verified.detail, c.detail) << c.what;
    }
}

TEST(LabVerification, LabServerAnswers400) {
    orvel::test::TempDir logs;
    start({"ncat", "-l", "-k", "127.0.0.1", "8443", "--sh-exec",
           "printf 'HTTP/1.1 400 Bad Request\\r\\nContent-Length: 0\\r\\nConnection: close\\r\\n\\r\\n'"},
          logs / "ncat.log");
    ASSERT_TRUE(wait_for_listener(8443));
    orvel::start_wstunnel(orvel::test::wstunnel_binary().string(), 1080, "ws://127.0.0.1:8443/socks5",
                          (logs / "client.log").string());
    // The client opens its local port although the server refuses the upgrade. The failure
    // therefore surfaces only when the probe sends its CONNECT, as SOCKS5 reply code 1.
    ASSERT_TRUE(wait_for_listener(1080));
    const auto verified = orvel::verify_socks5_tunnel(1080);
    EXPECT_FALSE(verified.ok);
    EXPECT_EQ(verified.detail, "SOCKS5 SSH probe failed: SOCKS5 CONNECT to " + kWorkstation +
                                   ":22 failed: general SOCKS server failure (0x01)");
}

}  // namespace
