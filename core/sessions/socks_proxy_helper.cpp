/*
 * Finds a program that can carry SSH through a local SOCKS5 port and words the ProxyCommand for
 * it. The search asks its questions through HelperSearchProbes, so its result depends on the
 * platform argument and the probes' answers; system_helper_probes supplies the probes that look at
 * the real machine. find_netcat serves both the general helper search and the bare netcat form.
 * What is learnt about an nc decides the option style of the final command. The state kept between
 * calls is the cache of version output, guarded by a mutex.
 */
#include "core/sessions/socks_proxy_helper.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <mutex>

#include "core/process/run.h"
#include "core/process/which.h"
#include "core/text/strings.h"

namespace orvel {
namespace {

// Cuts at the last slash of either kind, so Windows paths work too; a name without one comes back
// whole.
std::string file_name(const std::string& path) {
    const auto slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The first hit wins, so the order is a preference: any connect, in a fixed folder or on the
// search path, beats every ncat, and Nmap's fixed folders come before the search path.
std::optional<SocksProxyHelper> find_on_windows(const HelperSearchProbes& probes) {
    for (const auto& path : WINDOWS_CONNECT_CANDIDATES) {
        if (probes.is_file(path)) return SocksProxyHelper{"connect", path, "Git connect.exe (" + path + ")"};
    }
    if (auto path = probes.which("connect")) return SocksProxyHelper{"connect", *path, "connect (" + *path + ")"};
    for (const auto& path : WINDOWS_NCAT_CANDIDATES) {
        if (probes.is_file(path)) return SocksProxyHelper{"ncat", path, "Nmap ncat (" + path + ")"};
    }
    const NetcatSearch found = find_netcat(probes, false);
    if (found.ncat) return SocksProxyHelper{"ncat", *found.ncat, "ncat (" + *found.ncat + ")"};
    // A Windows nc is taken for Ncat: BSD netcat is not shipped there.
    if (found.nc) return SocksProxyHelper{"ncat", *found.nc, "nc (" + *found.nc + ")"};
    return std::nullopt;
}

std::optional<SocksProxyHelper> find_on_unix(const HelperSearchProbes& probes) {
    const NetcatSearch found = find_netcat(probes, true);
    if (found.ncat) return SocksProxyHelper{"ncat", *found.ncat, "ncat (" + *found.ncat + ")"};
    if (!found.nc) return std::nullopt;
    // Ncat is also installed as nc on some systems, and takes Ncat's options there.
    const auto& seen = found.nc_version;
    // find_netcat has already lower-cased the text, so "Ncat: Version 7" arrives as "ncat: version
    // 7" and matches. A failed probe leaves no text, and the program is then treated as BSD
    // netcat.
    const bool is_ncat = seen && (seen->find("ncat") != std::string::npos || seen->find("nmap") != std::string::npos);
    const std::string tool = is_ncat ? "ncat" : "nc";
    return SocksProxyHelper{tool, *found.nc, tool + " (" + *found.nc + ")"};
}

/// `<path> --version`, run once per path for the life of the process. The lock is held while the
/// probe runs, so two threads asking at once still start one probe. A probe ended by `cancelled`
/// has learnt nothing, so it is not kept: the next search asks again.
std::optional<std::string> cached_version_output(const std::string& path, const CancelCheck& cancelled) {
    static std::mutex mutex;
    static std::map<std::string, std::optional<std::string>> cache;
    std::lock_guard<std::mutex> lock(mutex);
    // A hit can itself hold none: a failed start or a timeout is remembered like an answer and not
    // tried again in this process.
    if (const auto hit = cache.find(path); hit != cache.end()) return hit->second;
    process::RunOptions options;
    options.cancelled = cancelled;
    const auto result = process::run({path, "--version"}, std::chrono::seconds(2), options);
    if (result.cancelled) return std::nullopt;
    std::optional<std::string> output;
    // The exit code plays no part: whatever a program prints while rejecting --version is still
    // kept as its answer.
    if (result.started && !result.timed_out) output = result.output;
    cache.emplace(path, output);
    return output;
}

}  // namespace

HelperSearchProbes system_helper_probes(const CancelCheck& cancelled) {
    HelperSearchProbes probes;
    probes.is_file = [](const std::string& path) {
        struct stat st {};
        // stat follows symbolic links, so a link to a regular file counts, while a folder or a
        // missing path does not.
        return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    };
    probes.which = [](const std::string& name) { return process::find_executable(name); };
    // The lambda holds its own copy of the check, because the probes are returned and can outlive
    // the reference passed in.
    probes.version_output = [cancelled](const std::string& path) { return cached_version_output(path, cancelled); };
    return probes;
}

NetcatSearch find_netcat(const HelperSearchProbes& probes, bool probe_nc) {
    NetcatSearch found;
    found.ncat = probes.which("ncat");
    // Stops here with nc left empty, so no version process is started when ncat exists.
    if (found.ncat) return found;
    found.nc = probes.which("nc");
    if (found.nc && probe_nc) {
        // Lower-cased once here for all later comparisons. No answer leaves nc_version empty,
        // which callers read as "not known to be Ncat".
        if (auto text = probes.version_output(*found.nc)) found.nc_version = text::to_lower(*text);
    }
    return found;
}

std::optional<SocksProxyHelper> find_socks_proxy_helper(Platform platform, const HelperSearchProbes& probes) {
    return platform == Platform::Windows ? find_on_windows(probes) : find_on_unix(probes);
}

std::optional<SocksProxyHelper> find_socks_proxy_helper(const CancelCheck& cancelled) {
    return find_socks_proxy_helper(current_platform(), system_helper_probes(cancelled));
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
            // The quotes keep a path such as C:\Program Files\Git together; without them the
            // command would break at the blank.
            if (helper->tool == "connect") return "\"" + helper->path + "\" -S " + proxy + " %h %p";
            return "\"" + helper->path + "\"" + ncat_options;
        case Platform::MacOS:
            return bsd_nc;
        case Platform::Linux:
            break;
    }
    // Named bare: ssh finds the helper on the search path when it runs the command.
    if (helper && helper->tool == "nc") return bsd_nc;
    // An Ncat installed as nc has to be called nc but given Ncat's options: tool "ncat" with path
    // /usr/bin/nc lands here. Searching backwards from position 0 makes rfind a plain prefix test,
    // so ncat.exe does not.
    if (helper && helper->tool == "ncat" && text::to_lower(file_name(helper->path)).rfind("ncat", 0) != 0) {
        return "nc" + ncat_options;
    }
    // Serves an ncat helper and the case without a helper alike.
    return "ncat" + ncat_options;
}

std::optional<std::string> netcat_proxy_command_for(Platform platform, const NetcatSearch& found, int port) {
    const std::string proxy = fmt::format("127.0.0.1:{}", port);
    if (found.ncat) return "ncat --proxy-type socks5 --proxy " + proxy + " %h %p";
    if (!found.nc) return std::nullopt;
    const bool is_ncat =
        platform != Platform::Windows && found.nc_version && found.nc_version->find("ncat") != std::string::npos;
    if (is_ncat) return "nc --proxy-type socks5 --proxy " + proxy + " %h %p";
    return "nc -X 5 -x " + proxy + " %h %p";
}

std::optional<std::string> netcat_proxy_command(Platform platform, int port, const CancelCheck& cancelled) {
    // The probe is switched off on Windows to agree with netcat_proxy_command_for, which ignores
    // the version there.
    return netcat_proxy_command_for(platform,
                                    find_netcat(system_helper_probes(cancelled), platform != Platform::Windows), port);
}

}  // namespace orvel
