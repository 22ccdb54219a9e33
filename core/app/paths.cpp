/*
 * Finds the home and temporary directories and builds the PID and log file paths from them.
 * UserEnvironment::from_process bundles the two directories for code that takes them as a
 * parameter.
 */
#include "core/app/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/app/constants.h"

namespace orvel {

std::string home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

std::string expand_home(const std::string& path) {
    if (path.empty() || path[0] != '~') return path;
    const auto slash = path.find('/');
    // "~user/x" gives "user", while "~" and "~/x" give an empty name, which means the current
    // user.
    const std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string home;
    if (user.empty()) {
        home = home_dir();
    } else {
        passwd entry{};
        passwd* found = nullptr;
        std::string buffer(16384, '\0');
        // An unknown user, or an entry too large for the buffer, leaves the path as it was given.
        if (::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return path;
        home = found->pw_dir;
    }
    while (!home.empty() && home.back() == '/') home.pop_back();
    std::string expanded = home + (slash == std::string::npos ? "" : path.substr(slash));
    // A home of "/" has been stripped to nothing by now: "~/x" becomes "/x", and a bare "~" needs
    // this fallback to "/".
    return expanded.empty() ? "/" : expanded;
}

namespace {

std::filesystem::path system_temp_dir() {
    std::error_code ec;
    auto tmp = std::filesystem::temp_directory_path(ec);
    return ec ? std::filesystem::path("/tmp") : tmp;
}

}  // namespace

std::string pid_file() { return (system_temp_dir() / "wstunnel-socks5.pid").string(); }

UserEnvironment UserEnvironment::from_process() { return {home_dir(), system_temp_dir()}; }

std::string local_log_file() { return (std::filesystem::path(home_dir()) / ".wstunnel-socks5.log").string(); }

}  // namespace orvel
