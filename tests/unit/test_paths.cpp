/*
 * Checks that unusable values in the process environment give way to a fallback, an empty HOME to
 * the passwd entry's directory and a TMPDIR naming a missing directory to /tmp, and that
 * home_dir() and pid_file() follow the same choice.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <string>

#include "core/app/paths.h"
#include "temp_home.h"

TEST(UserEnvironment, HomeAndTemporaryDirectoryFromTheProcess) {
    const orvel::test::TempDir dir;
    const std::string passwd_home = ::getpwuid(::getuid())->pw_dir;
    struct Case {
        std::string home, tmpdir;
        std::string expected_home, expected_tmp;
    };
    const Case cases[] = {
        {dir.path().string(), dir.path().string(), dir.path().string(), dir.path().string()},
        {"", dir.path().string(), passwd_home, dir.path().string()},  // an empty HOME counts as none
        {dir.path().string(), (dir / "missing").string(), dir.path().string(), "/tmp"},
    };
    for (const auto& c : cases) {
        // Declared inside the loop, so both variables are set before from_process(), home_dir()
        // and pid_file() read them.
        const orvel::test::ScopedEnv home("HOME", c.home), tmpdir("TMPDIR", c.tmpdir);
        const auto env = orvel::UserEnvironment::from_process();
        EXPECT_EQ(env.home, c.expected_home) << c.home;
        EXPECT_EQ(env.tmp, c.expected_tmp) << c.tmpdir;
        EXPECT_EQ(orvel::home_dir(), c.expected_home);
        EXPECT_EQ(orvel::pid_file(), c.expected_tmp + "/wstunnel-socks5.pid");
    }
}
