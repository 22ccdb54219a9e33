// The sandbox every integration test runs in: private loopback, PID 1 namespace, fresh HOME.
#include <gtest/gtest.h>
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
