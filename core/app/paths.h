#pragma once
#include <filesystem>
#include <string>

// Where the user's files go. The process environment is read here and nowhere else in the core.
namespace orvel {

/// The user's directories, taken once at a front end's edge and handed to what needs them, so
/// that neither tests nor threads have to change the process environment.
struct UserEnvironment final {
    std::filesystem::path home;  ///< $HOME, else the passwd entry
    std::filesystem::path tmp;   ///< the system's temporary directory, else /tmp
    static UserEnvironment from_process();
};

/// `wstunnel-socks5.pid` in the system's temporary directory.
std::string pid_file();
/// "~/.wstunnel-socks5.log" with the home directory expanded.
std::string local_log_file();
/// The user's home directory ($HOME, else the passwd entry).
std::string home_dir();
/// "~" and "~user" at the start of a path, as the shell expands them; an unknown user stays as written.
std::string expand_home(const std::string& path);

}  // namespace orvel
