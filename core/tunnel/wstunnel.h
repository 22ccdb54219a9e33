#pragma once
#include <sys/types.h>

#include <optional>
#include <string>

#include "core/app/platform.h"

// Where the shipped tunnel program lives and how it is started.
namespace orvel {

/// "linux-amd64", "linux-arm64", "macos-amd64", "macos-arm64", "windows-amd64", or none.
std::optional<std::string> wstunnel_platform_dir(Platform platform, const std::string& machine);

/// The directory of the running program, where the files shipped with it are found.
std::optional<std::string> shipped_resource_dir();

/// The shipped copy's path when the file exists, else none.
std::optional<std::string> get_wstunnel_path();

/// The program to run: the shipped copy when executable, else "wstunnel" from the search path
/// (with a warning), else none.
std::optional<std::string> get_wstunnel_command();

/// "socks5://127.0.0.1:<port>": the argument that tells a tunnel's process which port it serves.
std::string socks5_listen_argument(int port);

/// Starts `program client -L socks5://127.0.0.1:<port> <url>` detached (new session), its output
/// appended to `log_file`. Returns the PID; throws std::system_error when it cannot start.
pid_t start_wstunnel(const std::string& program, int port, const std::string& wss_url, const std::string& log_file);

}  // namespace orvel
