#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/app/cancel.h"
#include "core/app/outcome.h"
#include "core/app/platform.h"

// The outside program that OpenSSH's ProxyCommand runs to reach a lab machine through a
// classroom's local SOCKS5 port: Git for Windows' connect.exe, Nmap's ncat, or nc.
namespace orvel {

struct SocksProxyHelper {
    std::string tool;   ///< option style: "connect", "ncat" or "nc"
    std::string path;   ///< full path
    std::string label;  ///< names the helper and its path, for the user
};

inline const std::vector<std::string> WINDOWS_CONNECT_CANDIDATES = {
    "C:\\Program Files\\Git\\mingw64\\bin\\connect.exe",
    "C:\\Program Files (x86)\\Git\\mingw64\\bin\\connect.exe",
};
inline const std::vector<std::string> WINDOWS_NCAT_CANDIDATES = {
    "C:\\Program Files (x86)\\Nmap\\ncat.exe",
    "C:\\Program Files\\Nmap\\ncat.exe",
};

/// What the helper search asks of the machine. The defaults (system_helper_probes) look at
/// this one; another platform's search order can be followed with stand-ins.
struct HelperSearchProbes {
    std::function<bool(const std::string& path)> is_file;
    /// Full path of a program on the search path.
    std::function<std::optional<std::string>(const std::string& name)> which;
    /// Output of `<path> --version` (2 s limit), or none when it did not run to its end.
    std::function<std::optional<std::string>(const std::string& path)> version_output;
};
/// The search path read afresh; the version probe run once per program path for the life of
/// the process (an nc does not change what it is), whichever thread asks. `cancelled` ends a
/// probe early, which then counts as one that failed (and is asked again next time).
HelperSearchProbes system_helper_probes(const CancelCheck& cancelled = {});

/// The netcat programs on the search path: ncat, else nc and what its `--version` said. Every
/// ProxyCommand form below is built from this one search.
struct NetcatSearch {
    std::optional<std::string> ncat;        ///< path of ncat
    std::optional<std::string> nc;          ///< path of nc, looked up only without ncat
    std::optional<std::string> nc_version;  ///< lower-cased; none when not probed or the probe failed
};
/// `probe_nc`: whether to ask an nc found what it is.
NetcatSearch find_netcat(const HelperSearchProbes& probes, bool probe_nc);

/// Searches afresh on every call; never fails, none when no helper is installed.
std::optional<SocksProxyHelper> find_socks_proxy_helper(const CancelCheck& cancelled = {});
std::optional<SocksProxyHelper> find_socks_proxy_helper(Platform platform, const HelperSearchProbes& probes);

/// The install advice for the platform, lines joined by line ends without a final one.
std::string socks_proxy_helper_install_guidance(Platform platform = current_platform());

/// (true, the helper's label) or (false, the install advice).
Outcome check_socks_proxy_helper();

/// The ProxyCommand through 127.0.0.1:<port> for a platform and the helper found there
/// (macOS always uses its BSD nc). Never empty: without a helper a fall-back form is given.
std::string proxy_command_for(Platform platform, const std::optional<SocksProxyHelper>& helper, int port);

/// The ProxyCommand that names netcat bare, as sshuttle's ssh and the RDP forward use it: ncat,
/// else an nc that says it is Ncat with Ncat's options, else BSD nc's; none without either. An
/// nc is not probed on Windows, where the form stays BSD nc's.
std::optional<std::string> netcat_proxy_command(Platform platform, int port, const CancelCheck& cancelled = {});
std::optional<std::string> netcat_proxy_command_for(Platform platform, const NetcatSearch& found, int port);

}  // namespace orvel
