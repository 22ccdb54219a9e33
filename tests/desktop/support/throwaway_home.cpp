/*
 * Points three environment variables at a new temporary directory and undoes that on destruction.
 * The constructor saves the old values, makes the directories and changes the environment last, so
 * a failure while making them leaves the variables as they were.
 */
#include "throwaway_home.h"

#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace orvel::gui::test {
namespace {

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

// A variable that was unset before is removed again, not left empty.
void restore(const char* name, const std::optional<std::string>& value) {
    if (value)
        ::setenv(name, value->c_str(), 1);
    else
        ::unsetenv(name);
}

}  // namespace

ThrowawayHome::ThrowawayHome()
    : old_home_(env("HOME")), old_tmpdir_(env("TMPDIR")), old_runtime_dir_(env("XDG_RUNTIME_DIR")) {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvel-desktop-XXXXXX").string();
    // mkdtemp fills in the X's in place, so pattern then holds the real path.
    if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path_ = pattern;
    std::filesystem::create_directories(tmp());
    std::filesystem::create_directories(runtime_dir());
    std::filesystem::permissions(runtime_dir(), std::filesystem::perms::owner_all);
    ::setenv("HOME", path_.c_str(), 1);
    ::setenv("TMPDIR", tmp().c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime_dir().c_str(), 1);
}

ThrowawayHome::~ThrowawayHome() {
    restore("HOME", old_home_);
    restore("TMPDIR", old_tmpdir_);
    restore("XDG_RUNTIME_DIR", old_runtime_dir_);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace orvel::gui::test
