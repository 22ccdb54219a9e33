// The sandbox every integration test runs in: private loopback, PID 1 namespace, fresh HOME.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "test_env.h"

TEST(Sandbox, HasPrivateNamespacesAndHome) {
    EXPECT_STREQ(std::getenv("HOME"), "/tmp/home");
    EXPECT_TRUE(std::filesystem::is_directory("/tmp/home"));
    // The shell of the sandbox is PID 1; we are its child.
    EXPECT_EQ(::getppid(), 1);
    const auto r = orvel::test::run_capture({"ip", "-o", "link", "show"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("lo:"), std::string::npos);
    EXPECT_EQ(r.out.find("eth"), std::string::npos) << r.out;
}

TEST(Sandbox, PasswdHomeIsTheSandboxHome) {
    // ssh reads ~/.ssh/config from the passwd entry; in the sandbox that must be our HOME.
    const passwd* pw = ::getpwuid(::getuid());
    ASSERT_NE(pw, nullptr);
    struct stat a{}, b{};
    ASSERT_EQ(::stat(pw->pw_dir, &a), 0);
    ASSERT_EQ(::stat("/tmp/home", &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_EQ(a.st_dev, b.st_dev);
}
