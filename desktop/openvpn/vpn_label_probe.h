#pragma once
#include <mutex>
#include <optional>
#include <string>

#include "core/app/cancel.h"
#include "core/app/platform.h"
#include "core/openvpn/openvpn_manager.h"

// The main window's VPN and lab DNS labels: what they show, learnt with the status refresh's
// gathering off the GUI thread. Nothing here touches Qt.
namespace orvel::gui {

struct VPNLabelFacts {
    enum class VPN { use_openvpn_gui, not_installed, connected, disconnected, error };
    enum class DNS { not_shown, no_vpn, configured, not_configured, error };
    VPN vpn = VPN::error;
    std::optional<std::string> local_ip;
    DNS dns = DNS::not_shown;
};

/// Gathers the labels' facts. The OpenVPN manager is looked for once, at the first gathering,
/// on port 1080, and kept (or its absence) for the probe's life. Any thread; gatherings may
/// overlap.
class VPNLabelProbe final {
public:
    explicit VPNLabelProbe(Platform platform = current_platform()) : platform_(platform) {}

    /// `with_dns`: the DNS label exists (Linux). Never throws.
    VPNLabelFacts gather(bool with_dns, const CancelCheck& cancelled = {});
    /// The DNS label's state alone. Never throws.
    VPNLabelFacts::DNS gather_dns(const CancelCheck& cancelled = {}) const;

private:
    std::optional<OpenVPNManager> manager();

    Platform platform_;
    std::mutex mutex_;
    bool looked_ = false;
    std::optional<OpenVPNManager> cache_;
};

}  // namespace orvel::gui
