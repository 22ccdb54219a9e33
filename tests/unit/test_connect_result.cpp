// What connect and disconnect hand back: each failure kind with its exit code and the first line
// it prints, as the command-line program derives them from the result.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "console_lines.h"
#include "core/tunnel/connect_result.h"
#include "core/tunnel/disconnect_result.h"
#include "test_env.h"

namespace {

namespace t = orvel::test;
using orvel::ConnectFailure;
using orvel::ConnectResult;
using orvel::StopOutcome;

// Keeps the line break: "a\nb" gives "a\n". Without a line break npos + 1 wraps to 0 and the
// result is "", so an empty expectation means that no complete line was printed.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n') + 1); }

TEST(ConnectResult, EachFailureKindHasItsExitCodeAndFirstLine) {
    const t::TempDir dir;
    const std::string log = (dir / "tunnel.log").string();
    orvel::ConnectionRecord registered;
    // Lower case here, while the result below carries "QX150"; the line for a taken SKU must show
    // the upper-case form.
    registered.sku = "qx150";
    registered.socks5_port = 1085;
    registered.status = "active";

    struct Case {
        ConnectFailure failure;
        std::string detail;
        int exit_code;
        std::string first;
    };
    // `detail` is filled where the kind's text comes from outside, such as a system error, and the
    // expected line then ends in it. The two kinds marked as reported by the front end have a
    // detail too, yet must print nothing here.
    const Case cases[] = {
        {ConnectFailure::none, "SSH banner: SSH-2.0-x", 0, ""},
        {ConnectFailure::invalid_sku, "SKU cannot be empty", 1, t::error("SKU cannot be empty")},
        {ConnectFailure::sku_taken, "", 1, t::error("Connection for QX150 already exists")},
        {ConnectFailure::empty_url, "", 1, t::error("Server URL cannot be empty")},
        {ConnectFailure::port_registered, "", 1, t::error("Port 1085 is already in use by another connection")},
        {ConnectFailure::no_free_port, "No available ports.", 1, ""},  // the front end reports it
        {ConnectFailure::no_wstunnel, "", 1, t::error("wstunnel binary not found")},
        {ConnectFailure::log_not_creatable, "Is a directory", 1,
         t::error("Cannot create log file: " + log + ": Is a directory")},
        {ConnectFailure::start_failed, "", 1, t::error("Failed to start wstunnel client")},
        {ConnectFailure::verification_failed, "boom", 1, t::error("[SOCKS5-REMOTE] Tunnel verification failed: boom")},
        {ConnectFailure::port_served_by_other, "", 1,
         t::error("Port 1085 is served by another process (PID: 4242), not by this wstunnel")},
        {ConnectFailure::record_failed, "disk full", 1, t::error("Failed to start wstunnel: disk full")},
        {ConnectFailure::cancelled, "", 130, ""},
        {ConnectFailure::unexpected, "cannot read the registry", 1, ""},  // the front end reports it
    };
    // Takes the last enumerator's value plus one as the number of kinds, so `unexpected` has to
    // stay last and the values have to run from 0 without gaps. A kind added before it stops the
    // test here until it gets a row.
    ASSERT_EQ(std::size(cases), static_cast<std::size_t>(ConnectFailure::unexpected) + 1) << "a kind without a case";
    for (const auto& c : cases) {
        // Every field is filled for every kind, so a row differs from the others only in failure
        // and detail, and a message built from the wrong field shows up.
        ConnectResult result;
        result.failure = c.failure;
        result.detail = c.detail;
        result.sku = "QX150";
        result.port = 1085;
        result.log_file = log;
        result.existing = registered;
        result.foreign_pid = 4242;
        const auto what = static_cast<int>(c.failure);

        // The capture ends before the first expectation, since a failure message printed while it
        // is active would land in the captured text. Only one capture of standard output can be
        // open at a time.
        testing::internal::CaptureStdout();
        orvel::report_connect_failure(result);
        const std::string out = testing::internal::GetCapturedStdout();

        // Cancelling is not a success either: it must give 130, the shell's code for a program
        // ended by SIGINT (128 + 2).
        EXPECT_EQ(result.ok(), c.failure == ConnectFailure::none) << what;
        EXPECT_EQ(result.exit_code(), c.exit_code) << what;
        EXPECT_EQ(first_line(out), c.first) << what;
    }
}

TEST(ConnectResult, RegisteredSkuShowsTheEntryAndTheWayOut) {
    ConnectResult result;
    result.failure = ConnectFailure::sku_taken;
    result.sku = "QX150";
    // The record's own sku is left unset, so the name in the expected text has to come from
    // result.sku.
    result.existing = orvel::ConnectionRecord{};
    result.existing->socks5_port = 1085;
    result.existing->status = "active";
    result.existing->pid = 4242;
    testing::internal::CaptureStdout();
    orvel::report_connect_failure(result);
    // Compares the whole output, so the order of the lines and the blank one before the advice
    // count as well.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              t::error("Connection for QX150 already exists") + t::info("  Port: 1085") + t::info("  Status: active") +
                  t::info("  PID: 4242") + t::line() + t::info("To reconnect, disconnect first:") +
                  t::info("  orvel disconnect --sku QX150"));
}

TEST(DisconnectResult, ExitCodeIsTheLastFailedStopOrTheError) {
    struct StopCase {
        StopOutcome outcome;
        int exit_code;
    };
    // A tunnel that is already gone or was not running counts as success, because nothing is left
    // to stop. Only not_found, denied and failed give 1.
    const StopCase stops[] = {
        {StopOutcome::stopped, 0}, {StopOutcome::force_stopped, 0}, {StopOutcome::already_gone, 0},
        {StopOutcome::no_pid, 0},  {StopOutcome::not_a_tunnel, 0},  {StopOutcome::not_found, 1},
        {StopOutcome::denied, 1},  {StopOutcome::not_running, 0},   {StopOutcome::failed, 1},
    };
    // Works like the check on the connect kinds: `failed` has to stay the last outcome.
    ASSERT_EQ(std::size(stops), static_cast<std::size_t>(StopOutcome::failed) + 1) << "an outcome without a case";
    for (const auto& c : stops) {
        orvel::TunnelStop stop;
        stop.outcome = c.outcome;
        EXPECT_EQ(stop.exit_code(), c.exit_code) << static_cast<int>(c.outcome);
    }

    // With no stops and no error there is nothing that failed, so the code is 0.
    orvel::DisconnectResult all;
    EXPECT_EQ(all.exit_code(), 0);
    // The failure comes first on purpose: a result that took the code of the last stop would give
    // 0 here. The names come from the growing list: qx0, qx1, qx2.
    for (const auto outcome : {StopOutcome::denied, StopOutcome::stopped, StopOutcome::already_gone}) {
        all.stops.push_back({"qx" + std::to_string(all.stops.size()), 42, outcome, ""});
    }
    EXPECT_EQ(all.exit_code(), 1) << "a failed stop before later good ones still counts";
    EXPECT_FALSE(all.ok());

    orvel::DisconnectResult cut_short;
    // The only stop succeeded, so the 1 can come from nothing but the stored exception.
    cut_short.stops.push_back({"qx1", 42, StopOutcome::stopped, ""});
    cut_short.error = std::make_exception_ptr(std::runtime_error("still running"));
    EXPECT_EQ(cut_short.exit_code(), 1);
}

}  // namespace
