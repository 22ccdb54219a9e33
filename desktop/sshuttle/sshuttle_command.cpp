/*
 * Builds the one-line command that starts an sshuttle session, appending an option only where the
 * caller's choice differs from what the command assumes. Values go through shell_quote because a
 * shell reads the line again.
 */
#include "desktop/sshuttle/sshuttle_command.h"

#include "core/app/constants.h"
#include "core/text/shell_quote.h"

namespace orvel::gui {

std::string sshuttle_command_line(const std::string& hostname, const std::string& username, bool include_zqp,
                                  const std::string& dns_server, bool dns_is_custom,
                                  const std::optional<std::string>& sku) {
    std::string line = "orvel sshuttle";
    const auto option = [&line](const std::string& name, const std::string& value) {
        line += " " + name + " " + shell_quote(value);
    };
    // The bool stays false for the utility server, so that choice adds no DNS option.
    if (sku) option("--sku", *sku);
    if (hostname != SSHUTTLE_DEFAULT_HOST) option("--host", hostname);
    if (username != SSHUTTLE_DEFAULT_USER) option("--user", username);
    if (include_zqp) line += " --zqp";
    if (dns_is_custom)
        option("--dns-ip", dns_server);
    else if (dns_server == SSHUTTLE_DNS_BASTION)
        line += " --dns bastion";
    return line;
}

}  // namespace orvel::gui
