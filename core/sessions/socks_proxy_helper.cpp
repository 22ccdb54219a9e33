#include "core/sessions/socks_proxy_helper.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include "core/process/run.h"
#include "core/process/which.h"
#include "core/text/strings.h"

namespace orvel {
namespace {

std::string file_name(const std::string& path) {
    const auto slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::optional<SocksProxyHelper> find_on_windows(const HelperSearchProbes& probes) {
    for (const auto& path : _WINDOWS_CONNECT_CANDIDATES) {
        if (probes.is_file(path)) return SocksProxyHelper{"connect", path, "Git connect.exe (" + path + ")"};
    }
    if (auto path = probes.which("connect")) return SocksProxyHelper{"connect", *path, "connect (" + *path + ")"};
    for (const auto& path : _WINDOWS_NCAT_CANDIDATES) {
        if (probes.is_file(path)) return SocksProxyHelper{"ncat", path, "Nmap ncat (" + path + ")"};
    }
    if (auto path = probes.which("ncat")) return SocksProxyHelper{"ncat", *path, "ncat (" + *path + ")"};
    // A Windows nc is taken for Ncat: BSD netcat is not shipped there.
    if (auto path = probes.which("nc")) return SocksProxyHelper{"ncat", *path, "nc (" + *path + ")"};
    return std::nullopt;
}

std::optional<SocksProxyHelper> find_on_unix(const HelperSearchProbes& probes) {
    if (auto path = probes.which("ncat")) return SocksProxyHelper{"ncat", *path, "ncat (" + *path + ")"};
    if (auto path = probes.which("nc")) {
        // Ncat is also installed as nc on some systems, and takes Ncat's options there.
        std::string tool = "nc";
        if (auto text = probes.version_output(*path)) {
            const std::string seen = text::to_lower(*text);
            if (seen.find("ncat") != std::string::npos || seen.find("nmap") != std::string::npos) tool = "ncat";
        }
        return SocksProxyHelper{tool, *path, tool + " (" + *path + ")"};
    }
    return std::nullopt;
}

}  // namespace

HelperSearchProbes system_helper_probes() {
    HelperSearchProbes probes;
    probes.is_file = [](const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    };
    probes.which = [](const std::string& name) { return process::find_executable(name); };
    probes.version_output = [](const std::string& path) -> std::optional<std::string> {
        const auto result = process::run({path, "--version"}, std::chrono::seconds(2));
        if (!result.started || result.timed_out) return std::nullopt;
        return result.output;
    };
    return probes;
}

std::optional<SocksProxyHelper> find_socks_proxy_helper(Platform platform, const HelperSearchProbes& probes) {
    return platform == Platform::Windows ? find_on_windows(probes) : find_on_unix(probes);
}

std::optional<SocksProxyHelper> find_socks_proxy_helper() {
    return find_socks_proxy_helper(current_platform(), system_helper_probes());
}

std::string socks_proxy_helper_install_guidance(Platform platform) {
    switch (platform) {
        case Platform::Windows:
            return "Windows SSH through ORVEL requires a SOCKS5 proxy helper.\n"
                   "Install ONE of the following, then open a new terminal:\n"
                   "\n"
                   "  1) Git for Windows (recommended) \u2014 provides connect.exe\n"
                   "     https://git-scm.com/download/win\n"
                   "\n"
                   "  2) Nmap \u2014 provides ncat.exe\n"
                   "     https://nmap.org/download.html\n"
                   "     winget install Nmap.Nmap\n"
                   "     choco install nmap\n"
                   "\n"
                   "Verify:  orvel self-check\n"
                   "Look for: SOCKS proxy helper OK";
        case Platform::MacOS:
            return "macOS normally includes BSD netcat (nc).\n"
                   "If missing, install Xcode Command Line Tools or Homebrew netcat.";
        case Platform::Linux:
            break;
    }
    return "Install a SOCKS-capable netcat:\n"
           "  Tovanel/VOSK:  sudo dnf install nmap-ncat\n"
           "  Ubuntu/Debian: sudo apt install netcat-openbsd\n"
           "Verify: orvel self-check";
}

Outcome check_socks_proxy_helper() {
    if (auto helper = find_socks_proxy_helper()) return {true, helper->label};
    return {false, socks_proxy_helper_install_guidance()};
}

std::string proxy_command_for(Platform platform, const std::optional<SocksProxyHelper>& helper, int port) {
    const std::string proxy = fmt::format("127.0.0.1:{}", port);
    const std::string ncat_options = " --proxy-type socks5 --proxy " + proxy + " %h %p";
    const std::string bsd_nc = "nc -X 5 -x " + proxy + " %h %p";
    switch (platform) {
        case Platform::Windows:
            if (!helper) return "connect -S " + proxy + " %h %p";
            if (helper->tool == "connect") return "\"" + helper->path + "\" -S " + proxy + " %h %p";
            return "\"" + helper->path + "\"" + ncat_options;
        case Platform::MacOS:
            return bsd_nc;
        case Platform::Linux:
            break;
    }
    // Named bare: ssh finds the helper on the search path when it runs the command.
    if (helper && helper->tool == "nc") return bsd_nc;
    if (helper && helper->tool == "ncat" && text::to_lower(file_name(helper->path)).rfind("ncat", 0) != 0) {
        return "nc" + ncat_options;
    }
    return "ncat" + ncat_options;
}

}  // namespace orvel
