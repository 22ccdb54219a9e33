/*
 * Exercises the report on a failed tunnel check, the judging and quoting of a server's first
 * bytes, the cached command lookup, the choice of log file and the cancelling of a probe. One
 * table of guidance lines serves the report tests, which compare it with both the terminal output
 * and the log. Tests that touch the state of the process keep that contained: output is captured,
 * PATH is put back by a fixture, and the change of user happens in a forked child.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "core/app/constants.h"
#include "core/process/which.h"
#include "core/tunnel/tunnel_log.h"
#include "core/tunnel/tunnel_probe.h"
#include "test_env.h"
#include "test_listener.h"

namespace {

using orvel::test::slurp;
using orvel::test::TempDir;
using orvel::test::write_text;

// The first line ends in the reason that was passed in, so a test that compares with this table
// has to report "boom".
const std::vector<std::string> kGuidance = {
    "[SOCKS5-REMOTE] Tunnel verification failed: boom",
    "[SOCKS5-REMOTE] SOCKS5 on the lab workstation appears broken (or the lab URL/session is dead).",
    "On the lab workstation (console/VNC), check the service:",
    "  systemctl status socks5-wstunnel-service",
    "If it is inactive or failed, restart it:",
    "  sudo systemctl restart socks5-wstunnel-service",
    "Also confirm the lab URL/session is still valid.",
    "See Help \xe2\x86\x92 Troubleshooting \xe2\x86\x92 \"SOCKS5 / tunnel verification failed\".",
};

TEST(FailureGuidance, EightFixedLines) { EXPECT_EQ(orvel::socks5_remote_failure_lines("boom"), kGuidance); }

TEST(FailureGuidance, ReportPrintsAndAppendsOneStampedRecord) {
    TempDir dir;
    const auto log = dir / "tunnel.log";
    write_text(log, "earlier line\n");
    testing::internal::CaptureStdout();
    orvel::report_socks5_tunnel_verify_failure("boom", log.string());
    const std::string out = testing::internal::GetCapturedStdout();

    // Six of the eight lines get a coloured tag. The two indented commands, entries 3 and 5, are
    // printed bare.
    const std::string red = "\x1b[0;31m[ERROR]\x1b[0m ", green = "\x1b[0;32m[INFO]\x1b[0m ";
    EXPECT_EQ(out, red + kGuidance[0] + "\n" + red + kGuidance[1] + "\n" + green + kGuidance[2] + "\n" + kGuidance[3] +
                       "\n" + green + kGuidance[4] + "\n" + kGuidance[5] + "\n" + green + kGuidance[6] + "\n" + green +
                       kGuidance[7] + "\n");

    const std::string text = slurp(log);
    // The time is not known beforehand, so it is read from the log and then required in front of
    // all eight lines: one record has one stamp. The newline at the start of the pattern makes the
    // match begin after "earlier line".
    const std::regex stamp_re("\n(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d) ");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, stamp_re)) << text;
    const std::string stamp = m[1];
    // The second newline is the blank line that sets a new record apart from the older content,
    // which must still be there.
    std::string expected = "earlier line\n\n";
    for (const auto& line : kGuidance) expected += stamp + " " + line + "\n";
    EXPECT_EQ(text, expected);
}

TEST(FailureGuidance, UnwritableLogIsSkippedSilently) {
    TempDir dir;
    // The parent directory does not exist, so opening the log fails even for root, who could still
    // write to a file without write permission.
    const auto log = dir / "missing" / "tunnel.log";
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    orvel::report_socks5_tunnel_verify_failure("boom", log.string());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_NE(out.find(kGuidance[0]), std::string::npos);
    EXPECT_NE(out.find(kGuidance[7]), std::string::npos);
    // The report must not create the directory to make room for its log.
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST(Banner, JudgedFromTheFirstRead) {
    const std::string host = "workstation.lab.example.net";
    struct Case {
        std::string data;
        bool ok;
        std::string detail;
    };
    // The text has 108 characters, 8 of prefix and 100 of filling. The detail keeps the first 80,
    // so 72 of the x's remain.
    const std::string long_banner = "SSH-2.0-" + std::string(100, 'x');
    // An accepted banner loses leading blanks, ends at its line end and shows control characters
    // as "?". A refused one is trimmed, quoted with its inner line ends and cut to 60 characters.
    // Both cuts count characters, not bytes: the arrow takes three bytes but one place, which
    // leaves 59 z's. Empty data means no banner, while blanks alone are an unexpected one. The
    // literal is broken off after \x9b because the hex escape would otherwise take in the 2 of
    // "2J".
    const Case cases[] = {
        {"SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n", true, "SSH banner: SSH-2.0-OpenSSH_9.2p1 Debian-2"},
        {"  \r\nSSH-2.0-x\r\nmore\r\n", true, "SSH banner: SSH-2.0-x"},
        {long_banner + "\r\n", true, "SSH banner: " + long_banner.substr(0, 80)},
        {"SSH-2.0-caf\xc3\xa9\xff\r\n", true, "SSH banner: SSH-2.0-caf\xc3\xa9\xef\xbf\xbd"},
        {"SSH-", true, "SSH banner: SSH-"},
        {"SSH-2.0-x\x1b]0;owned\x07y\xc2\x9b"
         "2J\r\n",
         true, "SSH banner: SSH-2.0-x?]0;owned?y?2J"},
        {"", false, "no SSH banner from " + host + ":22 (remote SOCKS/wstunnel path not working)"},
        {"HTTP/1.1 400 Bad Request\r\n", false, "unexpected banner from " + host + ":22: 'HTTP/1.1 400 Bad Request'"},
        {"SSH", false, "unexpected banner from " + host + ":22: 'SSH'"},
        {"ssh-2.0-x", false, "unexpected banner from " + host + ":22: 'ssh-2.0-x'"},
        {" \r\n", false, "unexpected banner from " + host + ":22: ''"},
        {"a\r\nb\tc", false, "unexpected banner from " + host + ":22: 'a\\r\\nb\\tc'"},
        {std::string(100, 'z'), false, "unexpected banner from " + host + ":22: '" + std::string(60, 'z') + "'"},
        {"\xe2\x86\x92" + std::string(70, 'z'), false,
         "unexpected banner from " + host + ":22: '\xe2\x86\x92" + std::string(59, 'z') + "'"},
    };
    for (const auto& c : cases) {
        const auto outcome = orvel::ssh_banner_outcome(c.data, host, 22);
        EXPECT_EQ(outcome.ok, c.ok) << c.data;
        EXPECT_EQ(outcome.detail, c.detail);
    }
}

TEST(Banner, QuotedForm) {
    struct Case {
        std::string text;
        std::string quoted;
    };
    // Double quotes are used when the text holds a single quote and no double quote; with both,
    // single quotes stay and the inner one is escaped. The length 16 is passed because the text
    // holds a NUL, at which a plain literal would end. U+0085 is escaped by its code point, not by
    // its two bytes.
    const Case cases[] = {
        {"plain", "'plain'"},
        {"it's", "\"it's\""},
        {"it's \"x\"", "'it\\'s \"x\"'"},
        {"say \"hi\"", "'say \"hi\"'"},
        {"back\\slash", "'back\\\\slash'"},
        {std::string("nul\0bel\x07"
                     "del\x7f"
                     "esc\x1b",
                     16),
         "'nul\\x00bel\\x07del\\x7fesc\\x1b'"},
        {"\xc2\x85next", "'\\x85next'"},
        {"\xff\xfe", "'\xef\xbf\xbd\xef\xbf\xbd'"},
        {"\xe2\x82", "'\xef\xbf\xbd'"},  // a cut sequence is one replacement character
        {"\xc3\xa9\xe2\x86\x92", "'\xc3\xa9\xe2\x86\x92'"},
    };
    for (const auto& c : cases) EXPECT_EQ(orvel::quoted_form(c.text), c.quoted) << c.text;
}

// Puts a fresh temporary directory at the head of PATH, so that a test can make a command appear
// or vanish by adding or removing a file. PATH belongs to the whole process, so TearDown has to
// give it back before other tests run.
class CommandCache : public testing::Test {
protected:
    void SetUp() override {
        // An unset PATH is taken as empty, since a string must not be built from a null pointer.
        saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", (dir_.path().string() + ":" + saved_path_).c_str(), 1);
    }
    void TearDown() override { ::setenv("PATH", saved_path_.c_str(), 1); }
    void install(const std::string& name) {
        write_text(dir_ / name, "#!/bin/sh\nexit 0\n");
        std::filesystem::permissions(dir_ / name, std::filesystem::perms(0755));
    }
    TempDir dir_;
    std::string saved_path_;
};

TEST_F(CommandCache, AnswersStayForTheLifeOfTheProcess) {
    // The process id keeps the names from matching a command that is really on PATH.
    const std::string name = "orvel-probe-" + std::to_string(::getpid());
    EXPECT_TRUE(orvel::check_command_exists("sh"));
    // The order matters. This name is asked for before its file exists, so the miss is stored; the
    // "-early" name is asked for only after its file is there, so the hit is stored. Each file is
    // then changed against the stored answer.
    EXPECT_FALSE(orvel::check_command_exists(name + "-late"));
    install(name + "-late");
    install(name + "-early");
    EXPECT_FALSE(orvel::check_command_exists(name + "-late")) << "a miss is cached too";
    EXPECT_TRUE(orvel::check_command_exists(name + "-early"));
    std::filesystem::remove(dir_ / (name + "-early"));
    EXPECT_TRUE(orvel::check_command_exists(name + "-early")) << "a hit is never refreshed";
}

TEST(LogFile, SystemLogWhenWritableElseHome) {
    if (::access("/var/log", W_OK) == 0) {
        EXPECT_EQ(orvel::get_log_file(), orvel::LOG_FILE);
    }
    // Only root can go on, because the child below has to switch to another user.
    if (::getuid() != 0) GTEST_SKIP() << "the per-user fallback needs a user without rights on /var/log";
    // An ordinary user, with no existing system log, lands in the home directory.
    if (std::filesystem::exists(orvel::LOG_FILE)) GTEST_SKIP() << orvel::LOG_FILE << " exists here";
    TempDir home;
    // Giving up root cannot be undone, so a child does it and answers by its exit code: 0 for the
    // expected path, 1 for another path, 2 when the switch failed.
    const pid_t child = ::fork();
    if (child == 0) {
        ::setenv("HOME", home.path().c_str(), 1);
        // The group goes first, since the right to change it is lost with the user. _exit leaves
        // at once, without flushing output buffers copied from the parent.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        ::_exit(orvel::get_log_file() == (home / ".wstunnel-socks5.log").string() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A proxy that takes the connection and never answers: the probe waits in slices and stops at
// the first look at its check that answers true, whatever its own time limit.
TEST(Probe, StopsWhenCancelledWhileWaiting) {
    const orvel::test::Listener silent("127.0.0.1");
    ASSERT_TRUE(silent.ok());
    int looks = 0;
    // The third look answers true. The counter also shows afterwards that the probe did not ask
    // again once it had been told to stop.
    const orvel::CancelCheck cancelled = [&looks] { return ++looks >= 3; };
    const auto outcome = orvel::verify_socks5_tunnel(silent.port(), "127.0.0.1", false, 86400.0, cancelled);
    EXPECT_FALSE(outcome.ok);
    // The detail names the stage that was cut off, here the greeting, as no reply to it ever came.
    EXPECT_EQ(outcome.detail, "SOCKS5 SSH probe failed: cancelled during SOCKS5 greeting");
    EXPECT_EQ(looks, 3);
}

}  // namespace
