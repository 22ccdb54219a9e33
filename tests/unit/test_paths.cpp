#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "core/app/paths.h"
#include "test_env.h"

namespace {

/// Sets (or, for none, removes) a variable of ours until it goes.
class ScopedVariable final {
public:
    ScopedVariable(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedVariable() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace

TEST(UserEnvironment, HomeAndTemporaryDirectoryFromTheProcess) {
    const orvel::test::TempDir dir;
    const std::string passwd_home = ::getpwuid(::getuid())->pw_dir;
    struct Case {
        std::optional<std::string> home, tmpdir;
        std::string expected_home, expected_tmp;
    };
    const Case cases[] = {
        {dir.path().string(), dir.path().string(), dir.path().string(), dir.path().string()},
        {std::string(), dir.path().string(), passwd_home, dir.path().string()},  // an empty HOME counts as none
        {std::nullopt, (dir / "missing").string(), passwd_home, "/tmp"},
    };
    for (const auto& c : cases) {
        const ScopedVariable home("HOME", c.home), tmpdir("TMPDIR", c.tmpdir);
        const auto env = orvel::UserEnvironment::from_process();
        EXPECT_EQ(env.home, c.expected_home) << c.home.value_or("(none)");
        EXPECT_EQ(env.tmp, c.expected_tmp) << c.tmpdir.value_or("(none)");
        EXPECT_EQ(orvel::home_dir(), c.expected_home);
        EXPECT_EQ(orvel::pid_file(), c.expected_tmp + "/wstunnel-socks5.pid");
    }
}
