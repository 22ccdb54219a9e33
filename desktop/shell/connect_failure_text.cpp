/*
 * Builds the message for the two kinds of connect failure: the first line says which step failed,
 * and the workstation checks after it are shared.
 */
#include "desktop/shell/connect_failure_text.h"

namespace orvel::gui {

QString connect_failure_text(ConnectFailureBox box) {
    // Only engine is tested for; any other value gets the second text.
    const QString first_line = box == ConnectFailureBox::engine
                                   ? "Could not establish a working SOCKS5 tunnel to the lab."
                                   : "The local tunnel started but SOCKS5 through the workstation is not working.";
    return first_line +
           "\n\n"
           "On the lab workstation, check:\n"
           "  systemctl status socks5-wstunnel-service\n"
           "\n"
           "If needed:\n"
           "  sudo systemctl restart socks5-wstunnel-service\n"
           "\n"
           "Also confirm the lab URL/session is still valid.\n"
           "\n"
           "See Help → Troubleshooting → \"SOCKS5 / tunnel verification failed\"";
}

}  // namespace orvel::gui
