/*
 * Finds the wstunnel program and starts it as a detached client that offers a local SOCKS5 port.
 * The search begins at the directory of the running executable, where platform and machine name
 * choose a subdirectory. get_wstunnel_command builds on it with the check for execute permission
 * and the fallback to the search path. Nothing is cached, so each call looks at the file system
 * again.
 */
#include "core/tunnel/wstunnel.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include "core/app/console.h"
#include "core/app/constants.h"
#include "core/process/run.h"
#include "core/process/which.h"

namespace orvel {
namespace {

std::string wstunnel_file_name() { return current_platform() == Platform::Windows ? "wstunnel.exe" : "wstunnel"; }

/// Directory of the running program, where the shipped files are found.
std::optional<std::filesystem::path> executable_dir() {
    std::error_code ec;
#if defined(__APPLE__)
    char buf[4096];
    uint32_t size = sizeof buf;
    if (_NSGetExecutablePath(buf, &size) != 0) return std::nullopt;
    const auto exe = std::filesystem::weakly_canonical(buf, ec);
#else
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
#endif
    if (ec || exe.empty()) return std::nullopt;
    return exe.parent_path();
}

std::string machine_name() {
    utsname info{};
    // An empty name matches no platform directory, so get_wstunnel_path then tries the installed
    // tree only.
    if (::uname(&info) != 0) return "";
    return info.machine;
}

}  // namespace

std::optional<std::string> wstunnel_platform_dir(Platform platform, const std::string& machine) {
    switch (platform) {
        case Platform::Linux:
            if (machine == "x86_64") return "linux-amd64";
            // Linux reports 64-bit ARM as aarch64 and macOS as arm64, so the two cases test
            // different names.
            if (machine == "aarch64") return "linux-arm64";
            return std::nullopt;
        case Platform::MacOS:
            if (machine == "x86_64") return "macos-amd64";
            if (machine == "arm64") return "macos-arm64";
            return std::nullopt;
        case Platform::Windows:
            if (machine.find("64") != std::string::npos) return "windows-amd64";
            return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::string> shipped_resource_dir() {
    if (const auto dir = executable_dir()) return dir->string();
    return std::nullopt;
}

// When a process name does not settle the matter, is_wstunnel_running searches the command line
// for this exact text. The spelling must therefore stay the same between starting a tunnel and
// checking it, or a live one would look foreign.
std::optional<std::string> get_wstunnel_path() {
    const auto dir = executable_dir();
    if (!dir) return std::nullopt;
    std::vector<std::filesystem::path> candidates;
    // Build tree: bin/<platform>/ beside the program.
    if (const auto platform_dir = wstunnel_platform_dir(current_platform(), machine_name()))
        candidates.push_back(*dir / "bin" / *platform_dir / wstunnel_file_name());
    // Installed tree: the program in <prefix>/bin, its shipped files in <prefix>/libexec/orvel.
    candidates.push_back((*dir / ".." / "libexec" / "orvel" / wstunnel_file_name()).lexically_normal());
    for (const auto& candidate : candidates) {
        // With an error_code, a directory that cannot be examined counts as "no file here" instead
        // of throwing, and the next candidate gets its turn.
        std::error_code ec;
        if (std::filesystem::is_regular_file(candidate, ec)) return candidate.string();
    }
    return std::nullopt;
}

std::optional<std::string> get_wstunnel_command() {
    if (const auto shipped = get_wstunnel_path()) {
        // Windows skips the permission test. Elsewhere a copy without execute permission is
        // reported, and the search path still gets its chance.
        if (current_platform() == Platform::Windows || ::access(shipped->c_str(), X_OK) == 0) return shipped;
        print_error("Found wstunnel binary at '" + *shipped + "' but it is not executable.");
    }
    if (check_command_exists("wstunnel")) {
        print_warn("Using 'wstunnel' from system PATH as a fallback.");
        return std::string("wstunnel");
    }
    return std::nullopt;
}

std::string socks5_listen_argument(int port) {
    return std::string("socks5://") + SOCKS5_HOST + ":" + std::to_string(port);
}

pid_t start_wstunnel(const std::string& program, int port, const std::string& wss_url, const std::string& log_file) {
    const std::vector<std::string> argv{program, "client", "-L", socks5_listen_argument(port), wss_url};
    return process::spawn_detached(argv, log_file);
}

}  // namespace orvel
