/*
 * Builds per-user and temporary file paths afresh on each call, creating nothing.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "constants.h"

namespace orvel {

std::string home_dir() {
    // An empty HOME counts as unset.
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

std::string pid_file() {
    std::error_code ec;
    auto tmp = std::filesystem::temp_directory_path(ec);
    // On error the path is empty, which would leave the PID file relative to the working
    // directory.
    if (ec) tmp = "/tmp";
    return (tmp / "wstunnel-socks5.pid").string();
}

std::string local_log_file() { return (std::filesystem::path(home_dir()) / ".wstunnel-socks5.log").string(); }

}  // namespace orvel
