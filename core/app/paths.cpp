#include "core/app/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace orvel {
namespace {

/// The passwd entry's home directory; reentrant, as threads may ask at once.
std::optional<std::string> passwd_home(const char* user) {
    passwd entry{};
    passwd* found = nullptr;
    std::string buffer(16384, '\0');
    const int rc = user ? ::getpwnam_r(user, &entry, buffer.data(), buffer.size(), &found)
                        : ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc != 0 || !found || !found->pw_dir) return std::nullopt;
    return std::string(found->pw_dir);
}

std::filesystem::path process_home() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const auto home = passwd_home(nullptr)) return *home;
    return "/";
}

std::filesystem::path process_tmp() {
    std::error_code ec;
    auto tmp = std::filesystem::temp_directory_path(ec);
    return ec ? std::filesystem::path("/tmp") : tmp;
}

}  // namespace

UserEnvironment UserEnvironment::from_process() { return {process_home(), process_tmp()}; }

std::string home_dir() { return process_home().string(); }

std::string expand_home(const std::string& path) {
    if (path.empty() || path[0] != '~') return path;
    const auto slash = path.find('/');
    const std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string home;
    if (user.empty()) {
        home = home_dir();
    } else if (const auto found = passwd_home(user.c_str())) {
        home = *found;
    } else {
        return path;
    }
    while (!home.empty() && home.back() == '/') home.pop_back();
    std::string expanded = home + (slash == std::string::npos ? "" : path.substr(slash));
    return expanded.empty() ? "/" : expanded;
}

std::string pid_file() { return (process_tmp() / "wstunnel-socks5.pid").string(); }

std::string local_log_file() { return (process_home() / ".wstunnel-socks5.log").string(); }

}  // namespace orvel
