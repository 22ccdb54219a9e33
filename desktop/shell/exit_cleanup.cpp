/*
 * Finds out what is still running when the window is about to close and words the question about
 * cleaning it up. The probes run one after another, and most failures just leave their item out so
 * that the others are still reported.
 */
#include "desktop/shell/exit_cleanup.h"

#include <exception>

#include "core/firefox/firefox_proxy.h"
#include "core/openvpn/dns_status.h"
#include "desktop/shell/status_facts.h"

namespace orvel::gui {

ExitFacts gather_exit_facts(const ConnectionManager& registry, Platform platform, const CancelCheck& cancelled) {
    ExitFacts facts;
    // Outside any try block, so an exception from this check reaches the caller.
    facts.socks5_active = has_any_active_connection(registry);
    // A cancelled call returns the facts gathered so far, not an error.
    if (is_cancelled(cancelled)) return facts;
    try {
        facts.rdp_tunnels = find_ssh_tunnels_for_rdp();
    } catch (const std::exception&) {
        facts.rdp_tunnels.clear();
    }
    try {
        if (const auto profile = firefox_proxy::get_default_profile())
            facts.firefox_proxy = firefox_proxy::get_status(profile->path).enabled;
    } catch (const std::exception&) {
        facts.firefox_proxy = false;
    }
    if (platform != Platform::Windows && !is_cancelled(cancelled)) {
        try {
            // Both fields are set only after the call has succeeded, so a failure leaves them at
            // their initial values.
            const lab_dns::DNSStatus dns = lab_dns::get_dns_status(platform, cancelled);
            facts.vpn_connected = dns.vpn_connected;
            facts.dns_configured = dns.dns_configured;
        } catch (const std::exception&) {
        }
    }
    return facts;
}

// The heading is written even when no fact is set, so the caller decides whether to ask at all.
std::string exit_question_text(const ExitFacts& facts, Platform platform) {
    std::string text = "The following are still active:\n";
    if (facts.vpn_connected)
        text += std::string("  • OpenVPN connection (") + (platform == Platform::Linux ? "tun0" : "utun") + ")\n";
    if (facts.dns_configured) text += "  • Lab DNS configuration\n";
    if (facts.socks5_active) text += "  • SOCKS5 proxy connection\n";
    if (!facts.rdp_tunnels.empty()) text += "  • " + std::to_string(facts.rdp_tunnels.size()) + " RDP tunnel(s)\n";
    if (facts.firefox_proxy) text += "  • Firefox proxy configuration\n";
    return text +
           "\nDo you want to clean up before exiting?\n\n"
           "Yes = Clean up and exit\nNo = Exit without cleanup\nCancel = Don't exit";
}

}  // namespace orvel::gui
