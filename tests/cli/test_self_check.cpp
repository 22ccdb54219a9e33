/*
 * Checks the self-check report in two ways. The first tests run the built program with a chosen
 * search path, so the result depends on the helper programs found there. The later ones call
 * cmd_self_check in this process with probes that give fixed answers, which reaches failures and a
 * platform that the test machine cannot show. Small functions build the expected report from the
 * same pieces in both, and the reports are compared whole, so a change of wording or order in the
 * report has to be made here too.
 */
#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/self_check.h"
#include "console_lines.h"
#include "core/sessions/socks_proxy_helper.h"
#include "test_env.h"

// `orvel self-check` as built: the SSH library of this build, and the ProxyCommand helper found
// (or not) on the search path it is given.

namespace {

namespace con = orvel::test;

// The version is asked from the libssh this test is linked with, so the expected text follows the
// installed library instead of naming a fixed release.
std::string sftp_part() {
    return con::header("ORVEL Self-Check") + con::info("Version: 5.1.2") +
           con::info("Packaged build: no (running from a build of the sources)") + con::line() +
           con::info("Checking SSH/SFTP stack (libssh and its crypto library)...") +
           con::success(std::string("libssh ") + ssh_version(0) + " loaded") +
           con::success("OpenVPN config download: SFTP_AVAILABLE = True");
}

// Ends with the heading of the helper check; its result is added by each case, because that is the
// part that varies.
std::string socks_part() {
    return con::info("Checking SOCKS client...") + con::success("SOCKS5 client: built into this program") +
           con::info("Checking SOCKS proxy helper (SSH ProxyCommand)...");
}

TEST(SelfCheck, Runs) {
    const con::TempDir home;
    const con::TempDir empty;  // a search path without nc, ncat or connect
    // The helper is searched with the search path of the test itself. The first case hands the
    // same path to the program, so both should find the same helper and print the same label. The
    // ASSERT also protects the use of helper->label below.
    const auto helper = orvel::find_socks_proxy_helper();
    ASSERT_TRUE(helper) << "the test machine has ncat or nc";
    struct Case {
        std::vector<std::string> args;
        std::string path;
        int exit_code;
        std::string out;
    };
    // The three cases differ in one thing at a time. The full path passes; the empty directory
    // makes the helper check fail with one issue and exit code 1; with --sftp the helper is not
    // looked at, so the same empty directory passes again.
    const Case cases[] = {
        {{"self-check"},
         std::getenv("PATH"),
         0,
         sftp_part() + socks_part() + con::success("SOCKS proxy helper OK \u2014 " + helper->label) + con::line() +
             con::success("Self-check passed")},
        {{"self-check"},
         empty.path().string(),
         1,
         sftp_part() + socks_part() + con::error("SOCKS proxy helper MISSING") + con::line() +
             con::line(orvel::socks_proxy_helper_install_guidance(orvel::Platform::Linux)) + con::line() +
             con::error("Self-check FAILED (1 issue(s))")},
        {{"self-check", "--sftp"},
         empty.path().string(),
         0,
         sftp_part() + con::line() + con::success("Self-check passed")},
    };
    for (const Case& c : cases) {
        const con::Captured r = con::run_orvel(c.args, home.path(), "", {{"PATH", c.path}});
        EXPECT_EQ(r.exit_code, c.exit_code) << c.path << r.err;
        EXPECT_EQ(r.out, c.out) << c.path;
        EXPECT_EQ(r.err, "");
    }
}

TEST(SelfCheck, HelpNamesTheExamples) {
    const con::TempDir home;
    const con::Captured r = con::run_orvel({"self-check", "--help"}, home.path());
    EXPECT_EQ(r.exit_code, 0);
    for (const char* text : {"Usage: orvel self-check", "--sftp", "orvel self-check --sftp\n",
                             "./dist/orvel-macos-x86_64 self-check --sftp", "Run it after each build."})
        EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
    // An unknown option is a usage error with code 2, distinct from the 1 of a failed check.
    EXPECT_EQ(con::run_orvel({"self-check", "--all"}, home.path()).exit_code, 2);
}

/// The self-check run in this process with stand-ins; its output and exit code.
std::pair<int, std::string> run_self_check(bool sftp_only, const orvel::SelfCheckProbes& probes) {
    testing::internal::CaptureStdout();
    const int code = orvel::cmd_self_check(sftp_only, probes);
    // Output may sit in the buffers of both std::cout and stdio. Both are flushed before the
    // capture is read, so that no part of the report is missing from it.
    std::cout.flush();
    std::fflush(stdout);
    return {code, testing::internal::GetCapturedStdout()};
}

// Stops at the heading of the library check, before its first result, so that passing and failing
// cases can both build on it.
std::string head(bool packaged) {
    return con::header("ORVEL Self-Check") + con::info("Version: 5.1.2") +
           con::info(packaged ? "Packaged build: yes" : "Packaged build: no (running from a build of the sources)") +
           con::line() + con::info("Checking SSH/SFTP stack (libssh and its crypto library)...");
}

// Gives probes with which the checks succeed; a test then replaces only what it wants to fail. The
// version is captured by copy because the function is called after this parameter is gone.
// `packaged` is left at its default, for which the tests expect the "no" text.
orvel::SelfCheckProbes working(const std::string& version) {
    orvel::SelfCheckProbes probes;
    probes.start_ssh_library = [version] { return version; };
    probes.sftp_available = probes.ssh_library_available = true;
    probes.socks_proxy_helper = [] { return orvel::Outcome{true, "ncat (/usr/bin/ncat)"}; };
    return probes;
}

// One broken library counts as two issues, since it fails both the start of the library and the
// SFTP check. The advice to reinstall must appear only in a packaged build, so both kinds are run
// and the rest of the report has to be the same.
TEST(SelfCheck, LibraryThatCannotStartFailsBothSftpChecks) {
    for (const bool packaged : {false, true}) {
        orvel::SelfCheckProbes probes = working("");
        // The return type is written out because a lambda that only throws would otherwise return
        // void and not fit the probe.
        probes.start_ssh_library = []() -> std::string { throw std::runtime_error("libcrypto.so.3: cannot open"); };
        probes.sftp_available = probes.ssh_library_available = false;
        probes.ssh_library_error = "libcrypto.so.3: cannot open";
        probes.packaged = packaged;
        const auto [code, out] = run_self_check(true, probes);
        EXPECT_EQ(code, 1);
        EXPECT_EQ(out,
                  head(packaged) + con::error("libssh FAILED: libcrypto.so.3: cannot open") +
                      con::error("OpenVPN config download: SFTP_AVAILABLE = False, SSH_LIBRARY_AVAILABLE = False") +
                      con::error("Details: libcrypto.so.3: cannot open") +
                      (packaged ? con::error("This is a packaging fault of this ORVEL build: reinstall or upgrade "
                                             "ORVEL to mend it.")
                                : "") +
                      con::line() + con::error("Self-check FAILED (2 issue(s))"));
    }
}

TEST(SelfCheck, WindowsWithoutAnyHelper) {
    // An empty version must still count as a library that loaded; the report shows "?" in its
    // place.
    orvel::SelfCheckProbes probes = working("");  // a library that names no version
    probes.socks_proxy_helper = [] {
        // The three lookups find nothing, so the Windows search comes out the same on whatever
        // machine runs the test.
        const orvel::HelperSearchProbes nothing{[](const std::string&) { return false; },
                                                [](const std::string&) { return std::optional<std::string>(); },
                                                [](const std::string&) { return std::optional<std::string>(); }};
        const auto helper = orvel::find_socks_proxy_helper(orvel::Platform::Windows, nothing);
        // The text of the outcome has two uses: the helper's label on success, the installation
        // advice on failure.
        return helper ? orvel::Outcome{true, helper->label}
                      : orvel::Outcome{false, orvel::socks_proxy_helper_install_guidance(orvel::Platform::Windows)};
    };
    const std::string sftp =
        head(false) + con::success("libssh ? loaded") + con::success("OpenVPN config download: SFTP_AVAILABLE = True");
    const auto [full_code, full] = run_self_check(false, probes);
    EXPECT_EQ(full_code, 1);
    EXPECT_EQ(full, sftp + socks_part() + con::error("SOCKS proxy helper MISSING") + con::line() +
                        con::line(orvel::socks_proxy_helper_install_guidance(orvel::Platform::Windows)) + con::line() +
                        con::error("Self-check FAILED (1 issue(s))"));
    // The same probes as above, with only the flag changed: the missing helper costs the full
    // check its success but is not counted when SFTP alone is asked for.
    const auto [sftp_code, sftp_only] = run_self_check(true, probes);
    EXPECT_EQ(sftp_code, 0);
    EXPECT_EQ(sftp_only, sftp + con::line() + con::success("Self-check passed"));
}

}  // namespace
