/*
 * Builds the guidance shown when a tunnel fails its verification, prints it and appends it to the
 * tunnel log. The wording comes from one function, and the reporter picks each line's print style
 * from its place and indent, so the two must change together. The log path is worked out only when
 * the caller gives none.
 */
#include "core/tunnel/tunnel_log.h"

#include <unistd.h>

#include "core/app/clock.h"
#include "core/app/paths.h"
#include "core/app/console.h"
#include "core/app/constants.h"
#include "core/app/platform.h"
#include "core/fs/atomic_file.h"

namespace orvel {

std::string get_log_file() {
    if (current_platform() == Platform::Windows) return local_log_file();
    if (::access("/var/log", W_OK) == 0) return LOG_FILE;
    // A user who may not create files in the directory may still have write access to an existing
    // log, so that file is tried before the local one.
    if (::access(LOG_FILE, F_OK) == 0 && ::access(LOG_FILE, W_OK) == 0) return LOG_FILE;
    return local_log_file();
}

std::vector<std::string> socks5_remote_failure_lines(const std::string& detail) {
    const std::string flag = SOCKS5_REMOTE_FAILURE_FLAG;
    return {
        flag + " Tunnel verification failed: " + detail,
        flag + " SOCKS5 on the lab workstation appears broken (or the lab URL/session is dead).",
        "On the lab workstation (console/VNC), check the service:",
        "  systemctl status socks5-wstunnel-service",
        "If it is inactive or failed, restart it:",
        "  sudo systemctl restart socks5-wstunnel-service",
        "Also confirm the lab URL/session is still valid.",
        "See Help \u2192 Troubleshooting \u2192 \"SOCKS5 / tunnel verification failed\".",
    };
}

void report_socks5_tunnel_verify_failure(const std::string& detail, const std::optional<std::string>& log_file) {
    const auto lines = socks5_remote_failure_lines(detail);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i < 2)
            print_error(lines[i]);
        else if (lines[i].compare(0, 2, "  ") == 0)
            print_line(lines[i]);
        else
            print_info(lines[i]);
    }
    // One stamp serves all eight lines, and the leading newline sets a blank line before each
    // record.
    const std::string stamp = local_iso_time_seconds();
    std::string record = "\n";
    for (const auto& line : lines) record += stamp + " " + line + "\n";
    try {
        fs::append_to_file(log_file ? *log_file : get_log_file(), record);
    } catch (...) {
        // The log is a courtesy; an unwritable one must not stop the caller.
    }
}

}  // namespace orvel
