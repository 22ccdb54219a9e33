/*
 * Runs the connection checks behind `orvel test` and prints a result line for each. run_all_tests
 * looks for the wstunnel process, then for the listening port, and sends a probe through the proxy
 * when both are there. Each check returns a bool that run_all_tests adds up for its summary and
 * exit code. A successful probe is followed by a curl request that shows the remote address and
 * has no effect on the count.
 */
#include "cli/test_runner.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>

#include "core/app/console.h"
#include "core/app/constants.h"
#include "core/app/platform.h"
#include "core/process/run.h"
#include "core/process/which.h"
#include "core/text/strings.h"
#include "core/tunnel/tunnel_log.h"
#include "core/tunnel/tunnel_probe.h"
#include "core/tunnel/tunnel_process.h"

namespace orvel {
namespace {

/// What the world sees of us through the proxy; informational, so every failure is silent.
void egress_check() {
    if (!check_command_exists("curl")) return;
    // With `--socks5` curl resolves the service's name on this machine and sends just the
    // connection through the proxy. Its own limit of 10 seconds is shorter than the 15 given to
    // the process, so curl normally ends by itself before it is cut off.
    const auto result = process::run({"curl", "--socks5", fmt::format("{}:{}", SOCKS5_HOST, SOCKS5_PORT), "-s",
                                      "--connect-timeout", "5", "--max-time", "10", TestRunner::egress_check_url()},
                                     std::chrono::seconds(15));
    const std::string ip = text::trim(result.output);
    if (result.started && !result.timed_out && result.exit_code == 0 && !ip.empty()) {
        print_test_result("egress via proxy (informational)", true, "Remote IP: " + ip);
    }
}

}  // namespace

std::string TestRunner::egress_check_url() {
    const char* url = std::getenv("ORVEL_EGRESS_CHECK_URL");
    // A variable that is set but empty counts as unset.
    return url && *url ? url : EGRESS_CHECK_URL;
}

bool TestRunner::test_wstunnel() {
    print_section("Testing wstunnel Connection");
    const auto [running, pid] = is_wstunnel_running();
    if (running) {
        // Relies on is_wstunnel_running giving a PID whenever it says the process runs; the PID is
        // not looked at otherwise.
        print_test_result("wstunnel process", true, fmt::format("Running with PID {}", *pid));
    } else {
        print_test_result("wstunnel process", false, "Process not running");
    }
    return running;
}

bool TestRunner::test_socks5_port() {
    print_section("Testing SOCKS5 Port");
    const bool listening = check_port_listening(SOCKS5_PORT, SOCKS5_HOST);
    const std::string where = fmt::format("{}:{}", SOCKS5_HOST, SOCKS5_PORT);
    print_test_result(fmt::format("SOCKS5 port {}", SOCKS5_PORT), listening,
                      (listening ? "Port is listening on " : "Port not listening on ") + where);
    return listening;
}

bool TestRunner::test_socks5_connectivity() {
    print_section("Testing SOCKS5 Proxy Connectivity");
    print_info(fmt::format("Probing {}:{} via socks5://{}:{}...", DEFAULT_TUNNEL_PROBE_HOST, DEFAULT_TUNNEL_PROBE_PORT,
                           SOCKS5_HOST, SOCKS5_PORT));
    const Outcome outcome = verify_socks5_tunnel(SOCKS5_PORT);
    print_test_result("SOCKS5 data-plane", outcome.ok, outcome.detail);
    if (!outcome.ok) {
        report_socks5_tunnel_verify_failure(outcome.detail);
        return false;
    }
    egress_check();
    return true;
}

int TestRunner::run_all_tests() {
    print_header("ORVEL Connection Tests");
    // Starts with the two checks that run every time and grows to 3 when the connectivity test
    // runs too. A process without a listening port gives "1/2 tests passed", a failed probe after
    // two good checks "2/3".
    int counted = 2;
    int passed = 0;
    const bool wstunnel_ok = test_wstunnel();
    print_line();
    const bool port_ok = test_socks5_port();
    print_line();
    passed += wstunnel_ok + port_ok;
    // A skipped connectivity test cannot end in success: one of the first two has failed, so
    // `passed` stays below 2.
    if (wstunnel_ok && port_ok) {
        ++counted;
        passed += test_socks5_connectivity();
    } else {
        print_warn("Skipping connectivity test - previous tests failed");
    }

    print_line();
    print_section("Test Summary");
    if (passed == counted) {
        print_success(fmt::format("All {} tests PASSED ✓", counted));
        print_line();
        print_info("Your SOCKS5 proxy is working correctly!");
        print_line();
        print_line("You can now use:");
        print_line("  • SSH:  orvel ssh user@hostname");
        print_line("  • RDP:  orvel rdp hostname");
        print_line();
        return 0;
    }
    print_error(fmt::format("{}/{} tests passed", passed, counted));
    print_line();
    print_info("Troubleshooting:");
    const std::string log = get_log_file();
    print_line(current_platform() == Platform::Windows ? "  • Check logs: Get-Content -Wait " + log
                                                       : "  • Check logs: tail -f " + log);
    print_line("  • Verify server URL is correct");
    print_line("  • Ensure wstunnel is installed and executable");
    print_line();
    return 1;
}

}  // namespace orvel
