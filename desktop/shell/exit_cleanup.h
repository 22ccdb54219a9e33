#pragma once
#include <string>
#include <vector>

#include "core/app/cancel.h"
#include "core/app/platform.h"
#include "core/rdp/rdp_manager.h"
#include "core/registry/connection_manager.h"

// What the window's exit finds still running, gathered in one pass off the GUI thread, and the
// question it asks about it. Nothing here touches Qt.
namespace orvel::gui {

struct ExitFacts {
    bool vpn_connected = false;
    bool dns_configured = false;
    bool socks5_active = false;  ///< a live classroom tunnel, or the single-connection one
    std::vector<RDPTunnel> rdp_tunnels;
    bool firefox_proxy = false;  ///< the default Firefox profile points at the proxy

    bool anything() const {
        return vpn_connected || dns_configured || socks5_active || !rdp_tunnels.empty() || firefox_proxy;
    }
};

/// In the order the question lists them; a step that fails counts as not active. On Windows
/// the VPN and DNS are never looked at.
ExitFacts gather_exit_facts(const ConnectionManager& registry, Platform platform = current_platform(),
                            const CancelCheck& cancelled = {});

/// The "Active Connections" question's text.
std::string exit_question_text(const ExitFacts& facts, Platform platform = current_platform());

}  // namespace orvel::gui
