#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "console_lines.h"
#include "socks_proxy_helper.h"
#include "test_env.h"

// `orvel self-check` as built: the SSH library of this build, and the ProxyCommand helper found
// (or not) on the search path it is given.

namespace {

namespace con = orvel::test;

std::string sftp_part() {
    return con::header("ORVEL Self-Check") + con::info("Version: 5.1.2") +
           con::info("Packaged build: no (running from a build of the sources)") + con::line() +
           con::info("Checking SSH/SFTP stack (libssh and its crypto library)...") +
           con::success(std::string("libssh ") + ssh_version(0) + " loaded") +
           con::success("OpenVPN config download: SFTP_AVAILABLE = True");
}

std::string socks_part() {
    return con::info("Checking SOCKS client...") + con::success("SOCKS5 client: built into this program") +
           con::info("Checking SOCKS proxy helper (SSH ProxyCommand)...");
}

TEST(SelfCheck, Runs) {
    const con::TempDir home;
    const con::TempDir empty;  // a search path without nc, ncat or connect
    const auto helper = orvel::find_socks_proxy_helper();
    ASSERT_TRUE(helper) << "the test machine has ncat or nc";
    struct Case {
        std::vector<std::string> args;
        std::string path;
        int exit_code;
        std::string out;
    };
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
    EXPECT_EQ(con::run_orvel({"self-check", "--all"}, home.path()).exit_code, 2);
}

}  // namespace
