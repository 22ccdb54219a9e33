#pragma once
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/app/outcome.h"
#include "core/app/platform.h"

// The RDP client programs installed here: found once, ordered by preference, and started for
// one host and port with settings suited to the server at the other end (gnome-remote-desktop,
// "GRD", on the lab's Linux machines, or Windows Remote Desktop).
namespace orvel {

enum class RDPClientType { FREERDP, REMMINA, MS_REMOTE_DESKTOP, MSTSC, THINCAST, GNOME_CONNECTIONS };

/// "freerdp", "remmina", "msrd", "mstsc", "thincast", "gnome-connections".
std::string value_of(RDPClientType type);
/// The form log lines use: "RDPClientType.GNOME_CONNECTIONS".
std::string to_string(RDPClientType type);

struct RDPClient {
    RDPClientType client_type = RDPClientType::FREERDP;
    std::string name;
    std::string executable;
    std::optional<std::string> path;
    bool grd_compatible = false;
    int priority = 0;  ///< lower first

    bool is_available() const { return path.has_value(); }
    bool operator==(const RDPClient& other) const;
    bool operator!=(const RDPClient& other) const { return !(*this == other); }
};

struct RDPConnectionParams {
    std::string host;
    int port = 3389;
    std::string username;
    std::string password;  ///< carried for the caller; never put on a command line or in a file
    std::string domain;
    bool grd_mode = true;
    std::string security = "tls";
    int color_depth = 32;
    bool compression = true;
    std::string gfx_mode = "AVC444";
    bool dynamic_resolution = true;
    std::string audio = "local";  ///< "local", "remote", anything else: none
    bool clipboard = true;
    bool fullscreen = false;
    int width = 1920;
    int height = 1080;
};

/// The environment for the client programs: without the library search-path variables and
/// the packaging's own, and with every value piece that points into the packaged program's
/// unpack directory removed.
std::map<std::string, std::string> get_clean_env();
/// The same cleaning of any environment, for a given unpack directory (none: not packaged).
std::map<std::string, std::string> clean_env(std::map<std::string, std::string> env,
                                             const std::optional<std::string>& unpack_dir);

/// What detection asks of the machine; the defaults look at this one, tests give stand-ins.
struct RDPClientProbes {
    std::function<std::optional<std::string>(const std::string& program)> find_program;
    std::function<bool(const std::string& path)> exists;
    std::function<std::optional<std::string>(const std::string& name)> getenv;
    /// Whether the ms-rd: protocol handler is registered (Windows).
    std::function<bool()> has_ms_rd_handler;
};
RDPClientProbes system_rdp_client_probes();

class CrossPlatformRDPManager final {
public:
    /// Detects the clients of this machine at once.
    CrossPlatformRDPManager();
    CrossPlatformRDPManager(Platform platform, const RDPClientProbes& probes);

    Platform system;
    std::vector<RDPClient> detected_clients;  ///< by priority, ties in detection order

    std::vector<RDPClient> get_available_clients() const;
    std::optional<RDPClient> get_best_client(bool grd_preferred = true) const;
    std::string get_installation_instructions() const { return installation_instructions(system); }
    /// Starts the client (the best one when none is given); never throws.
    Outcome launch(const RDPConnectionParams& params, const std::optional<RDPClient>& client = std::nullopt) const;

    /// Program path lookup, cached for the life of the process (misses too); any thread may ask.
    static std::optional<std::string> _check_command(const std::string& program);

    // Plain pieces, so that every platform's forms can be checked anywhere.
    static std::vector<RDPClient> _detect_clients(Platform platform, const RDPClientProbes& probes);
    static std::vector<std::string> _build_freerdp_command(Platform platform, const RDPConnectionParams& params);
    static std::string gnome_connections_rdp_text(const RDPConnectionParams& params);
    static std::string mstsc_rdp_text(const RDPConnectionParams& params);
    static std::string installation_instructions(Platform platform);
    /// Where the fixed-name files go: "orvel_gnome_rdp_<port>.rdp", "orvel_connection_<port>.rdp".
    static std::string _create_gnome_connections_rdp_file(const RDPConnectionParams& params);
    static std::string _create_rdp_file(const RDPConnectionParams& params);
};

}  // namespace orvel
