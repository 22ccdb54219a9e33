/*
 * Finds the remote desktop programs installed on this machine, ranks them and starts one for a
 * given connection. Construction asks the probes what exists, builds one record per client found
 * and sorts the records by priority; the later choice relies on that order. launch picks the
 * record, turns the connection parameters into arguments, a URL or a settings file, and starts the
 * program without waiting, so success means started and not connected. Some clients are started
 * with an environment stripped of the variables that an AppImage leaves behind. Program lookups
 * are cached for the whole process behind a mutex.
 */
#include "core/rdp/rdp_client.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "core/fs/atomic_file.h"
#include "core/process/run.h"
#include "core/process/which.h"
#include "core/rdp/rdp_settings.h"
#include "core/text/strings.h"

extern char** environ;

namespace orvel {
namespace {

/// The variables an AppImage sets for the program it carries; APPDIR is where it is mounted.
const char* const PACKAGING_VARIABLES[] = {"APPDIR", "APPIMAGE", "ARGV0", "OWD"};
// Dropped whatever they hold: a client could otherwise load libraries from our package in place of
// the system's own.
const char* const LIBRARY_PATH_VARIABLES[] = {"LD_LIBRARY_PATH", "LD_PRELOAD", "DYLD_LIBRARY_PATH",
                                              "DYLD_FRAMEWORK_PATH"};

std::vector<std::string> env_entries(const std::map<std::string, std::string>& env) {
    std::vector<std::string> out;
    out.reserve(env.size());
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

// Expects bare "\n" line ends: "a\nb" becomes "a\r\nb" on Windows and stays as it is elsewhere.
std::string line_ends_for(Platform platform, const std::string& text) {
    if (platform != Platform::Windows) return text;
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// Throws a filesystem error when there is no usable temporary directory; that is a
// std::system_error too, so launch turns it into a failed Outcome.
std::string temp_file(const std::string& name) { return (std::filesystem::temp_directory_path() / name).string(); }

std::string address(const RDPConnectionParams& p) { return fmt::format("{}:{}", p.host, p.port); }

/// The ProgramFiles directories Windows names in its environment, with their usual defaults.
std::pair<std::string, std::string> program_files(const RDPClientProbes& probes) {
    return {probes.getenv("ProgramFiles").value_or("C:\\Program Files"),
            probes.getenv("ProgramFiles(x86)").value_or("C:\\Program Files (x86)")};
}

// Takes both kinds of slash: "C:\FreeRDP\wfreerdp.exe" gives "wfreerdp.exe", and a bare name comes
// back unchanged.
std::string file_name_of(const std::string& path) {
    const auto slash = path.find_last_of("\\/");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The last two values of each record are grd_compatible and priority, where the lowest number is
// the first choice. Each client adds at most one record, so a missing program just leaves a gap in
// the numbers.
std::vector<RDPClient> detect_linux(const RDPClientProbes& probes) {
    std::vector<RDPClient> out;
    if (auto p = probes.find_program("gnome-connections")) {
        out.push_back({RDPClientType::GNOME_CONNECTIONS, "GNOME Connections", "gnome-connections", p, true, 1});
    }
    // Either program name fills the same record. The executable stays "xfreerdp" even when only
    // xfreerdp3 was found; launch goes by the path, which holds the real one.
    auto freerdp = probes.find_program("xfreerdp");
    if (!freerdp) freerdp = probes.find_program("xfreerdp3");
    if (freerdp) out.push_back({RDPClientType::FREERDP, "FreeRDP (xfreerdp)", "xfreerdp", freerdp, true, 2});
    if (auto p = probes.find_program("remmina"))
        out.push_back({RDPClientType::REMMINA, "Remmina", "remmina", p, true, 3});
    if (auto p = probes.find_program("thincast-client")) {
        out.push_back({RDPClientType::THINCAST, "Thincast Client", "thincast-client", p, true, 4});
    }
    return out;
}

std::vector<RDPClient> detect_macos(const RDPClientProbes& probes) {
    std::vector<RDPClient> out;
    // Bundles are tried in this order and the first one that exists ends the loop, so one record
    // results even with several installed.
    for (const char* bundle : {"/Applications/Microsoft Remote Desktop.localized/Windows App.app",
                               "/Applications/Windows App.app", "/Applications/Microsoft Remote Desktop.app"}) {
        if (!probes.exists(bundle)) continue;
        const std::string path = bundle;
        // The first bundle's path holds both product names; testing for "Windows App" gives it the
        // newer name.
        const std::string name =
            path.find("Windows App") != std::string::npos ? "Windows App" : "Microsoft Remote Desktop";
        out.push_back({RDPClientType::MS_REMOTE_DESKTOP, name, "open", path, true, 1});
        break;
    }
    if (probes.exists("/Applications/Thincast Client.app")) {
        out.push_back(
            {RDPClientType::THINCAST, "Thincast Client", "open", "/Applications/Thincast Client.app", true, 2});
    }
    return out;
}

std::vector<RDPClient> detect_windows(const RDPClientProbes& probes) {
    std::vector<RDPClient> out;
    const auto [pf, pf86] = program_files(probes);
    // The search path comes first, then the two install directories, each with wfreerdp before
    // xfreerdp.
    auto freerdp = probes.find_program("wfreerdp.exe");
    if (!freerdp) freerdp = probes.find_program("xfreerdp.exe");
    if (!freerdp) {
        for (const std::string& candidate : {pf + "\\FreeRDP\\wfreerdp.exe", pf + "\\FreeRDP\\xfreerdp.exe",
                                             pf86 + "\\FreeRDP\\wfreerdp.exe", pf86 + "\\FreeRDP\\xfreerdp.exe"}) {
            if (probes.exists(candidate)) {
                freerdp = candidate;
                break;
            }
        }
    }
    if (freerdp) {
        // Takes the real file name from the path, since either program may have matched.
        out.push_back({RDPClientType::FREERDP, "FreeRDP (wfreerdp)", file_name_of(*freerdp), freerdp, true, 1});
    }
    if (probes.has_ms_rd_handler()) {
        // There is no file behind a protocol handler, so the path is a fixed word; launch opens
        // "ms-rd:" and does not read it.
        out.push_back({RDPClientType::MS_REMOTE_DESKTOP, "Microsoft Remote Desktop (Store)",
                       "ms-rd:", std::string("protocol_handler"), true, 2});
    }
    std::optional<std::string> thincast;
    // Here the install directories go before the search path, so an rdc.exe found there wins over
    // one elsewhere.
    for (const std::string& candidate : {pf + "\\Thincast\\Client\\rdc.exe", pf86 + "\\Thincast\\Client\\rdc.exe"}) {
        if (probes.exists(candidate)) {
            thincast = candidate;
            break;
        }
    }
    if (!thincast) thincast = probes.find_program("rdc.exe");
    // Shares priority 1 with FreeRDP; the stable sort leaves FreeRDP first because it was added
    // earlier.
    if (thincast) out.push_back({RDPClientType::THINCAST, "Thincast Client", "rdc.exe", thincast, true, 1});
    if (auto p = probes.find_program("mstsc.exe")) {
        // Not grd_compatible and ranked at 10, behind the others, so it is picked by default only
        // when nothing else is available.
        out.push_back({RDPClientType::MSTSC, "Remote Desktop Connection (mstsc)", "mstsc.exe", p, false, 10});
    }
    return out;
}

// `clean` passes get_clean_env() to the child, `inherited` passes our environment as it is.
enum class Env { clean, inherited };

/// Starts without waiting; throws std::system_error when the program cannot be started.
void start(const std::vector<std::string>& argv, Env env) {
    process::SpawnOptions options;
    // The client gets its own session, so closing our terminal does not take it along. Its
    // standard streams stay at the SpawnOptions defaults, /dev/null.
    options.new_session = true;
    if (env == Env::clean) options.env = env_entries(get_clean_env());
    process::spawn(argv, options);
}

std::string join_lines(const std::vector<std::string>& lines) { return text::join(lines, "\n"); }

}  // namespace

// Without a default case, compilers can warn when a new enumerator has no line here; the empty
// string is for a value outside the enumeration.
std::string value_of(RDPClientType type) {
    switch (type) {
        case RDPClientType::FREERDP:
            return "freerdp";
        case RDPClientType::REMMINA:
            return "remmina";
        case RDPClientType::MS_REMOTE_DESKTOP:
            return "msrd";
        case RDPClientType::MSTSC:
            return "mstsc";
        case RDPClientType::THINCAST:
            return "thincast";
        case RDPClientType::GNOME_CONNECTIONS:
            return "gnome-connections";
    }
    return "";
}

// launch puts this text into its message for a client it has no way to start on the current
// system.
std::string to_string(RDPClientType type) {
    switch (type) {
        case RDPClientType::FREERDP:
            return "RDPClientType.FREERDP";
        case RDPClientType::REMMINA:
            return "RDPClientType.REMMINA";
        case RDPClientType::MS_REMOTE_DESKTOP:
            return "RDPClientType.MS_REMOTE_DESKTOP";
        case RDPClientType::MSTSC:
            return "RDPClientType.MSTSC";
        case RDPClientType::THINCAST:
            return "RDPClientType.THINCAST";
        case RDPClientType::GNOME_CONNECTIONS:
            return "RDPClientType.GNOME_CONNECTIONS";
    }
    return "";
}

// A field added to RDPClient has to be compared here too, or records that differ only in it count
// as equal.
bool RDPClient::operator==(const RDPClient& o) const {
    return client_type == o.client_type && name == o.name && executable == o.executable && path == o.path &&
           grd_compatible == o.grd_compatible && priority == o.priority;
}

// Works on its own copy of the map. The named variables go in every case; only with an unpack
// directory are the other values searched for it.
std::map<std::string, std::string> clean_env(std::map<std::string, std::string> env,
                                             const std::optional<std::string>& unpack_dir) {
    for (const char* name : LIBRARY_PATH_VARIABLES) env.erase(name);
    for (const char* name : PACKAGING_VARIABLES) env.erase(name);
    if (!unpack_dir || unpack_dir->empty()) return env;
    const auto mentions = [&](const std::string& v) { return v.find(*unpack_dir) != std::string::npos; };
    for (auto it = env.begin(); it != env.end();) {
        std::string& value = it->second;
        if (!mentions(value)) {
            ++it;
            continue;
        }
        std::vector<std::string> kept;
        // With "/mnt/app" as the unpack directory, "/mnt/app/bin:/usr/bin" is cut to "/usr/bin". A
        // value without a colon keeps nothing, and so its variable is removed below rather than
        // left empty.
        if (value.find(':') != std::string::npos) {
            std::size_t start = 0;
            while (true) {
                const auto colon = value.find(':', start);
                const std::string piece = value.substr(start, colon == std::string::npos ? colon : colon - start);
                if (!mentions(piece)) kept.push_back(piece);
                if (colon == std::string::npos) break;
                start = colon + 1;
            }
        }
        if (kept.empty()) {
            // erase returns the next entry, so the iterator moves on exactly once on either path.
            it = env.erase(it);
        } else {
            value = text::join(kept, ":");
            ++it;
        }
    }
    return env;
}

std::map<std::string, std::string> get_clean_env() {
    std::map<std::string, std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry = *e;
        // Splits at the first "=", so "A=b=c" gives A the value "b=c". Entries without one are
        // skipped, and for a repeated name emplace keeps the first.
        const auto eq = entry.find('=');
        if (eq == std::string::npos) continue;
        env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
    std::optional<std::string> unpack_dir;
    // Read here because clean_env removes APPDIR from the map before it needs the directory. An
    // empty APPDIR counts as not set.
    if (const char* dir = std::getenv("APPDIR"); dir && *dir) unpack_dir = dir;
    return clean_env(std::move(env), unpack_dir);
}

// The probes are the detection's only contact with the machine, so other answers can be supplied
// to try any platform's detection.
RDPClientProbes system_rdp_client_probes() {
    RDPClientProbes probes;
    probes.find_program = [](const std::string& program) { return CrossPlatformRDPManager::_check_command(program); };
    probes.exists = [](const std::string& path) {
        std::error_code ec;
        // The error_code overload reports an unreadable path as false instead of throwing, so one
        // bad directory can't stop the detection.
        return std::filesystem::exists(path, ec);
    };
    probes.getenv = [](const std::string& name) -> std::optional<std::string> {
        const char* v = std::getenv(name.c_str());
        if (!v) return std::nullopt;
        return std::string(v);
    };
    // The registry is Windows' own; elsewhere there is no such handler.
    probes.has_ms_rd_handler = [] { return false; };
    return probes;
}

std::optional<std::string> CrossPlatformRDPManager::_check_command(const std::string& program) {
    // Shared by every manager, whichever thread builds one.
    static std::mutex mutex;
    static std::map<std::string, std::optional<std::string>> cache;
    std::lock_guard<std::mutex> lock(mutex);
    // The inner optional is the answer: a hit may hold none, so a program once missing stays
    // missing until the process ends.
    if (const auto hit = cache.find(program); hit != cache.end()) return hit->second;
    const auto found = process::find_executable(program);
    cache.emplace(program, found);
    return found;
}

CrossPlatformRDPManager::CrossPlatformRDPManager()
    : CrossPlatformRDPManager(current_platform(), system_rdp_client_probes()) {}

// Detection happens just once, in this constructor; detected_clients is a snapshot that later
// calls filter but do not refresh.
CrossPlatformRDPManager::CrossPlatformRDPManager(Platform platform, const RDPClientProbes& probes)
    : system(platform), detected_clients(_detect_clients(platform, probes)) {}

std::vector<RDPClient> CrossPlatformRDPManager::_detect_clients(Platform platform, const RDPClientProbes& probes) {
    std::vector<RDPClient> clients;
    switch (platform) {
        case Platform::Linux:
            clients = detect_linux(probes);
            break;
        case Platform::MacOS:
            clients = detect_macos(probes);
            break;
        case Platform::Windows:
            clients = detect_windows(probes);
            break;
    }
    // On Windows the records arrive as FreeRDP 1, Store client 2, Thincast 1, mstsc 10 and leave
    // as FreeRDP, Thincast, Store client, mstsc. Stability decides the tie at 1, and
    // get_best_client depends on the result.
    std::stable_sort(clients.begin(), clients.end(),
                     [](const RDPClient& a, const RDPClient& b) { return a.priority < b.priority; });
    return clients;
}

// Filters without reordering, so the first entry is still the one with the lowest priority number.
std::vector<RDPClient> CrossPlatformRDPManager::get_available_clients() const {
    std::vector<RDPClient> out;
    for (const auto& c : detected_clients) {
        if (c.is_available()) out.push_back(c);
    }
    return out;
}

std::optional<RDPClient> CrossPlatformRDPManager::get_best_client(bool grd_preferred) const {
    const auto available = get_available_clients();
    if (available.empty()) return std::nullopt;
    // The preference is not a condition: when no client is grd_compatible, the first available one
    // is still returned.
    if (grd_preferred) {
        for (const auto& c : available) {
            if (c.grd_compatible) return c;
        }
    }
    return available.front();
}

// A fixed heading, then the block for `platform`, joined line by line with a final newline.
std::string CrossPlatformRDPManager::installation_instructions(Platform platform) {
    std::vector<std::string> lines{"📦 RDP Client Installation Instructions",
                                   std::string(50, '='),
                                   "",
                                   "A FreeRDP-based client is recommended for connecting to",
                                   "VOSK 10+ systems with gnome-remote-desktop (Wayland).",
                                   ""};
    std::vector<std::string> more;
    switch (platform) {
        case Platform::Linux:
            more = {"🐧 Linux:",
                    "  GNOME Connections (Tovanel/VOSK 9+) - Recommended:",
                    "    sudo dnf install gnome-connections",
                    "",
                    "  FreeRDP (Tovanel/VOSK):",
                    "    sudo dnf install freerdp",
                    "",
                    "  FreeRDP (Ubuntu/Debian):",
                    "    sudo apt install freerdp2-x11",
                    "",
                    "  Remmina (includes FreeRDP):",
                    "    sudo dnf install remmina  # Tovanel/VOSK",
                    "    sudo apt install remmina  # Ubuntu/Debian"};
            break;
        case Platform::MacOS:
            more = {"🍎 macOS:", "  Install 'Windows App' from the App Store (Recommended):",
                    std::string("    ") + WINDOWS_APP_STORE_URL, "",
                    "  Note: The app was formerly called 'Microsoft Remote Desktop'"};
            break;
        case Platform::Windows:
            more = {"🪟 Windows:",
                    "  Option 1 - Thincast Client [RECOMMENDED for Linux targets]:",
                    "    Free FreeRDP-based client that works with gnome-remote-desktop",
                    std::string("    Download: ") + THINCAST_CLIENT_URL,
                    "    Install to: C:\\Program Files\\Thincast\\Client\\",
                    "",
                    "  Option 2 - FreeRDP:",
                    std::string("    Download from: ") + FREERDP_RELEASES_URL,
                    "    Or using winget: winget install FreeRDP.FreeRDP",
                    "",
                    "  ⚠️  Note: Built-in mstsc.exe has known issues with",
                    "     VOSK 10 gnome-remote-desktop console sessions.",
                    "     Use Thincast or FreeRDP instead."};
            break;
    }
    lines.insert(lines.end(), more.begin(), more.end());
    return join_lines(lines) + "\n";
}

// Builds the argument list without starting anything. User and domain are left out when empty, and
// no password is put on the command line. launch may replace the first element with the path that
// was found.
std::vector<std::string> CrossPlatformRDPManager::_build_freerdp_command(Platform platform,
                                                                         const RDPConnectionParams& p) {
    std::vector<std::string> cmd{platform == Platform::Windows ? "wfreerdp.exe" : "xfreerdp", "/v:" + address(p)};
    if (!p.username.empty()) cmd.push_back("/u:" + p.username);
    if (!p.domain.empty()) cmd.push_back("/d:" + p.domain);
    // In this mode the settings for security and color depth have no say: with security "nla" and
    // 16 bits, the command still asks for TLS and 32 bits.
    if (p.grd_mode) {
        cmd.insert(cmd.end(),
                   {"/sec:tls", "/cert:ignore", "-sec-nla", "/gfx:AVC444", "/gfx-h264:AVC444", "+aero", "/bpp:32"});
    } else {
        cmd.insert(cmd.end(), {"/sec:" + p.security, "/cert:tofu", fmt::format("/bpp:{}", p.color_depth)});
    }
    if (p.dynamic_resolution) cmd.push_back("/dynamic-resolution");
    // Fullscreen leaves width and height out; a window of 1280 by 720 gives "/w:1280" and
    // "/h:720".
    if (p.fullscreen) {
        cmd.push_back("/f");
    } else {
        cmd.push_back(fmt::format("/w:{}", p.width));
        cmd.push_back(fmt::format("/h:{}", p.height));
    }
    // An audio value other than "local" or "remote" adds no argument.
    if (p.audio == "local") cmd.push_back("/sound");
    // The remote-audio spelling "/sound:sys:remote" makes FreeRDP 2.11 abort.
    else if (p.audio == "remote")
        cmd.push_back("/audio-mode:1");
    if (p.clipboard) cmd.push_back("+clipboard");
    if (p.compression) cmd.push_back("/compression");
    cmd.push_back("/network:auto");
    return cmd;
}

// Each line is "name:type:value", with i for a number and s for a string. A 1280 by 720 window
// gives "screen mode id:i:1" and "desktopwidth:i:1280"; fullscreen changes the first to 2 and
// still writes the size.
std::string CrossPlatformRDPManager::gnome_connections_rdp_text(const RDPConnectionParams& p) {
    return join_lines({"full address:s:" + address(p), "username:s:" + p.username,
                       fmt::format("screen mode id:i:{}", p.fullscreen ? 2 : 1),
                       fmt::format("desktopwidth:i:{}", p.width), fmt::format("desktopheight:i:{}", p.height),
                       fmt::format("session bpp:i:{}", p.color_depth),
                       fmt::format("redirectclipboard:i:{}", p.clipboard ? 1 : 0),
                       fmt::format("audiomode:i:{}", p.audio == "local" ? 0 : 2), "authentication level:i:0",
                       "enablecredsspsupport:i:0", "negotiate security layer:i:1", "prompt for credentials:i:1"}) +
           "\n";
}

// Same line format as gnome_connections_rdp_text, but the settings are not shared: "negotiate
// security layer" is 0 here and 1 there, so a change to one text does not reach the other.
std::string CrossPlatformRDPManager::mstsc_rdp_text(const RDPConnectionParams& p) {
    std::vector<std::string> lines{fmt::format("screen mode id:i:{}", p.fullscreen ? 2 : 1),
                                   "use multimon:i:0",
                                   fmt::format("desktopwidth:i:{}", p.width),
                                   fmt::format("desktopheight:i:{}", p.height),
                                   fmt::format("session bpp:i:{}", p.color_depth),
                                   fmt::format("compression:i:{}", p.compression ? 1 : 0),
                                   "keyboardhook:i:2",
                                   "audiocapturemode:i:0",
                                   "videoplaybackmode:i:1",
                                   "connection type:i:7",
                                   "networkautodetect:i:1",
                                   "bandwidthautodetect:i:1",
                                   "displayconnectionbar:i:1",
                                   "enableworkspacereconnect:i:0",
                                   "disable wallpaper:i:0",
                                   "allow font smoothing:i:1",
                                   "allow desktop composition:i:1",
                                   "disable full window drag:i:0",
                                   "disable menu anims:i:0",
                                   "disable themes:i:0",
                                   "disable cursor setting:i:0",
                                   "bitmapcachepersistenable:i:1",
                                   "full address:s:" + address(p),
                                   fmt::format("audiomode:i:{}", p.audio == "local" ? 0 : 2),
                                   "redirectprinters:i:0",
                                   "redirectcomports:i:0",
                                   "redirectsmartcards:i:0",
                                   fmt::format("redirectclipboard:i:{}", p.clipboard ? 1 : 0),
                                   "redirectposdevices:i:0",
                                   "autoreconnection enabled:i:1",
                                   "authentication level:i:0",
                                   "prompt for credentials:i:1",
                                   "negotiate security layer:i:0",
                                   "remoteapplicationmode:i:0",
                                   "alternate shell:s:",
                                   "shell working directory:s:",
                                   "gatewayhostname:s:",
                                   "gatewayusagemethod:i:4",
                                   "gatewaycredentialssource:i:4",
                                   "gatewayprofileusagemethod:i:0",
                                   "promptcredentialonce:i:0",
                                   "gatewaybrokeringtype:i:0",
                                   "use redirection server name:i:0",
                                   "rdgiskdcproxy:i:0",
                                   "kdcproxyname:s:",
                                   "username:s:" + p.username};
    // An empty domain gets no line at all, unlike an empty user name, which is written as
    // "username:s:".
    if (!p.domain.empty()) lines.push_back("domain:s:" + p.domain);
    return join_lines(lines) + "\n";
}

// The client may read the file after launch has returned, so it is left in place. Port 3389 gives
// "orvel_gnome_rdp_3389.rdp"; a different prefix keeps it apart from the mstsc file for that port.
std::string CrossPlatformRDPManager::_create_gnome_connections_rdp_file(const RDPConnectionParams& params) {
    const std::string path = temp_file(fmt::format("orvel_gnome_rdp_{}.rdp", params.port));
    fs::write_new_private_file(path, line_ends_for(current_platform(), gnome_connections_rdp_text(params)),
                               std::filesystem::perms(0600));
    return path;
}

std::string CrossPlatformRDPManager::_create_rdp_file(const RDPConnectionParams& params) {
    const std::string path = temp_file(fmt::format("orvel_connection_{}.rdp", params.port));
    // The line ends follow the platform this program runs on, not the `system` a manager was built
    // with.
    fs::write_new_private_file(path, line_ends_for(current_platform(), mstsc_rdp_text(params)),
                               std::filesystem::perms(0600));
    return path;
}

// A chosen client is used as given, without an availability check; otherwise the best one is
// taken, with grd_mode as the preference. Failed starts come back as an Outcome with false and a
// message and are not thrown.
Outcome CrossPlatformRDPManager::launch(const RDPConnectionParams& p, const std::optional<RDPClient>& chosen) const {
    const auto client = chosen ? chosen : get_best_client(p.grd_mode);
    if (!client) return {false, "No RDP client found. " + get_installation_instructions()};
    const std::string addr = address(p);
    try {
        switch (client->client_type) {
            case RDPClientType::FREERDP: {
                auto cmd = _build_freerdp_command(system, p);
                // The builder names a default program; the detected path goes in its place, for
                // example "/usr/bin/xfreerdp3" for "xfreerdp".
                if (client->path && *client->path != cmd.front()) cmd.front() = *client->path;
                start(cmd, Env::clean);
                return {true, "Launched FreeRDP: " + addr};
            }
            case RDPClientType::REMMINA: {
                const std::string url = fmt::format("rdp://{}@{}", p.username, addr);
                start({"remmina", "-c", url}, Env::clean);
                return {true, "Launched Remmina: " + url};
            }
            case RDPClientType::MS_REMOTE_DESKTOP:
                if (system == Platform::MacOS) {
                    try {
                        start({"open", "rdp://" + addr}, Env::inherited);
                        return {true, join_lines({"Opening Windows App with: rdp://" + addr,
                                                  "Enter credentials when prompted:", "  User: " + p.username})};
                    } catch (const std::system_error&) {
                        start({"open", "-a", "Windows App"}, Env::inherited);
                        return {true, join_lines({"Opened Windows App.", "Please add a new PC with:", "  Host: " + addr,
                                                  "  User: " + p.username})};
                    }
                }
                if (system == Platform::Windows) {
                    // The command carries no host, so the user has to type it in; the message
                    // gives what is needed.
                    start({"cmd", "/c", "start", "ms-rd:"}, Env::inherited);
                    return {true, join_lines({"Opened Microsoft Remote Desktop.", "Please add a new PC with:",
                                              "  Host: " + addr, "  User: " + p.username})};
                }
                // On other systems there is no way to start this client; control leaves the switch
                // and ends at the last return.
                break;
            case RDPClientType::MSTSC: {
                const std::string file = _create_rdp_file(p);
                start({"mstsc", file}, Env::inherited);
                return {true, join_lines({"Launched mstsc with: " + file,
                                          "⚠️  Note: mstsc may have issues with gnome-remote-desktop.",
                                          "If you see 'console session' errors, use FreeRDP or MS Remote Desktop "
                                          "Store app."})};
            }
            case RDPClientType::THINCAST:
                // Only the Windows branch passes the connection to the client; the other two open
                // the program, and the address reaches the user in the message.
                if (system == Platform::MacOS) {
                    start({"open", "-a", "Thincast Client"}, Env::inherited);
                    return {true, join_lines({"Opened Thincast Client.", "Please configure connection to: " + addr})};
                }
                if (system == Platform::Windows) {
                    std::vector<std::string> cmd{client->path.value_or("rdc.exe"), "/v:" + addr};
                    if (!p.username.empty()) cmd.push_back("/u:" + p.username);
                    cmd.push_back("/cert:ignore");
                    start(cmd, Env::inherited);
                    return {true, join_lines({"Launched Thincast Client.", "Connecting to: " + addr})};
                }
                start({"thincast-client"}, Env::inherited);
                return {true, join_lines({"Opened Thincast Client.", "Connecting to: " + addr})};
            case RDPClientType::GNOME_CONNECTIONS: {
                const std::string file = _create_gnome_connections_rdp_file(p);
                try {
                    start({"gnome-connections", "-F", file}, Env::clean);
                } catch (const std::system_error&) {
                    start({"gnome-connections"}, Env::clean);
                }
                return {true, join_lines({"Launched GNOME Connections", "Connect to: " + addr, "User: " + p.username})};
            }
        }
    } catch (const std::system_error& e) {
        // spawn reports a missing program as ENOENT, which gets its own wording. This handler has
        // to stand before the one for std::exception, the base class that would otherwise catch
        // these errors first.
        if (e.code() == std::errc::no_such_file_or_directory) {
            return {false, fmt::format("Failed to launch {}: {}", client->name, e.what())};
        }
        return {false, fmt::format("Error launching {}: {}", client->name, e.what())};
    } catch (const std::exception& e) {
        return {false, fmt::format("Error launching {}: {}", client->name, e.what())};
    }
    return {false, "Unknown client type: " + to_string(client->client_type)};
}

}  // namespace orvel
