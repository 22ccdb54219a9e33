#pragma once
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "core/app/cancel.h"
#include "core/registry/connection_manager.h"
#include "desktop/openvpn/vpn_label_probe.h"

// What the window's status refresh shows, gathered in one pass on a worker thread (registry,
// process table, the single-connection PID file, the Firefox profile) and applied on the GUI
// thread. Nothing here touches Qt.
namespace orvel::gui {

/// A recorded PID names a live tunnel: the process exists and its name or command line holds
/// "wstunnel" (a PID the system gave to another program since does not count). None, zero or a
/// negative PID is no tunnel.
bool is_wstunnel_pid(std::optional<pid_t> pid);

/// One row of the classroom list: the registry entry with the status the list shows (an entry
/// whose PID is no live tunnel shows "inactive"; an entry without a PID keeps its recorded one).
struct ClassroomRow {
    ConnectionRecord record;
    std::string shown_status;
    bool live = false;  ///< its PID passed the live-tunnel test
};

/// The registry's entries in file order, each PID looked up once.
std::vector<ClassroomRow> gather_classroom_rows(const ConnectionManager& registry);

/// What the Firefox label says.
struct FirefoxFacts {
    enum class State { no_profile, proxy_on, direct, error };
    State state = State::error;
    int port = 0;  ///< proxy_on only: the SOCKS port (1080 when the profile names none)
};

FirefoxFacts gather_firefox_facts();

struct StatusFacts {
    std::vector<ClassroomRow> rows;
    /// The single-connection PID file's tunnel, looked at only when no entry is live.
    std::optional<pid_t> pid_file_tunnel;
    FirefoxFacts firefox;
    /// Reading the registry failed; the rows are then empty.
    std::optional<std::string> registry_error;
    /// The VPN and DNS labels' facts, when the gathering looked at them.
    std::optional<VPNLabelFacts> vpn;

    std::vector<ConnectionRecord> live() const;
    bool any_tunnel() const { return !live().empty() || pid_file_tunnel.has_value(); }
};

/// One refresh's facts. `cancelled` is looked at between the steps.
StatusFacts gather_status_facts(const ConnectionManager& registry, const CancelCheck& cancelled = {});

/// Any live tunnel: a registry entry whose PID passes the live-tunnel test, else the
/// single-connection PID file naming a running wstunnel.
bool has_any_active_connection(const ConnectionManager& registry);

/// The status bar's text for these facts.
std::string status_bar_text(const StatusFacts& facts);

}  // namespace orvel::gui
