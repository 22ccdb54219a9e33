/*
 * Gathers what the VPN and lab DNS labels show, folding exceptions from the manager and the DNS
 * query into error states instead of passing them on. gather looks the OpenVPN manager up through
 * manager(), whose single search is kept under a mutex, and adds the DNS state on request.
 */
#include "desktop/openvpn/vpn_label_probe.h"

#include <exception>

#include "core/openvpn/dns_status.h"

namespace orvel::gui {

std::optional<OpenVPNManager> VPNLabelProbe::manager() {
    // Held during the search too: an overlapping gathering waits for it instead of searching
    // again.
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!looked_) {
        // Set before the search, so one that throws is remembered as no manager and not repeated.
        looked_ = true;
        try {
            cache_ = OpenVPNManager::locate(std::nullopt, OpenVPNManager::DEFAULT_SOCKS5_PORT);
        } catch (const std::exception&) {
            cache_.reset();
        }
    }
    return cache_;
}

VPNLabelFacts VPNLabelProbe::gather(bool with_dns, const CancelCheck& cancelled) {
    VPNLabelFacts facts;
    // Leaves dns at not_shown here, whatever with_dns says.
    if (platform_ == Platform::Windows) {
        facts.vpn = VPNLabelFacts::VPN::use_openvpn_gui;
        return facts;
    }
    if (const auto found = manager()) {
        try {
            const VPNStatus status = found->get_status();
            facts.vpn = status.connected ? VPNLabelFacts::VPN::connected : VPNLabelFacts::VPN::disconnected;
            facts.local_ip = status.local_ip;
        } catch (const std::exception&) {
            facts.vpn = VPNLabelFacts::VPN::error;
        }
    } else {
        facts.vpn = VPNLabelFacts::VPN::not_installed;
    }
    if (with_dns && !is_cancelled(cancelled)) facts.dns = gather_dns(cancelled);
    return facts;
}

VPNLabelFacts::DNS VPNLabelProbe::gather_dns(const CancelCheck& cancelled) const {
    try {
        const lab_dns::DNSStatus dns = lab_dns::get_dns_status(platform_, cancelled);
        if (!dns.vpn_connected) return VPNLabelFacts::DNS::no_vpn;
        return dns.dns_configured ? VPNLabelFacts::DNS::configured : VPNLabelFacts::DNS::not_configured;
    } catch (const std::exception&) {
        return VPNLabelFacts::DNS::error;
    }
}

}  // namespace orvel::gui
