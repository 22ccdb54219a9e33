/*
 * Overrides environment variables for a scope and puts the earlier state back at its end. Each
 * object restores what it saw when it was made, so overlapping objects for one variable must end
 * in reverse order. The environment is shared by the whole process.
 */
#pragma once
#include <stdlib.h>

#include <optional>
#include <string>

#include "test_env.h"

namespace orvel::test {

/// A throwaway home directory, set as $HOME for the life of the object.
class TempHome final {
public:
    TempHome() {
        if (const char* old = ::getenv("HOME")) old_ = old;
        ::setenv("HOME", dir_.path().c_str(), 1);
    }
    ~TempHome() {
        if (old_)
            ::setenv("HOME", old_->c_str(), 1);
        else
            ::unsetenv("HOME");
    }
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;
    const std::filesystem::path& path() const { return dir_.path(); }
    std::filesystem::path operator/(const std::string& name) const { return dir_ / name; }

private:
    // Removed after the destructor body has run, so HOME is restored before the directory goes.
    TempDir dir_;
    std::optional<std::string> old_;
};

/// Sets an environment variable for the life of the object.
class ScopedEnv final {
public:
    ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
        if (const char* old = ::getenv(name_.c_str())) old_ = old;
        ::setenv(name_.c_str(), value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_.c_str(), old_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    // No value means the variable was unset before, which is kept apart from set but empty.
    std::optional<std::string> old_;
};

}  // namespace orvel::test
