/*
 * Collects what the status display needs from the registry, the process table, the PID file and
 * the Firefox profile, and words the status bar text from it. A failure in the registry or in
 * Firefox is caught and stored in the facts, so one broken source does not hide the others. The
 * PID file is consulted only when no registry row is live.
 */
#include "desktop/shell/status_facts.h"

#include <climits>
#include <exception>

#include "core/firefox/firefox_proxy.h"
#include "core/tunnel/tunnel_process.h"

namespace orvel::gui {

bool is_wstunnel_pid(std::optional<pid_t> pid) { return pid && *pid > 0 && is_wstunnel_process(*pid); }

std::vector<ClassroomRow> gather_classroom_rows(const ConnectionManager& registry) {
    std::vector<ClassroomRow> rows;
    for (auto& record : registry.list_connections()) {
        ClassroomRow row;
        row.live = is_wstunnel_pid(record.pid);
        // An entry whose recorded PID is 0 or negative also shows "inactive", since it has a PID
        // but fails the live test.
        row.shown_status = record.pid && !row.live ? "inactive" : record.status;
        // Moving the record comes last because the lines before it still read its PID and status.
        row.record = std::move(record);
        rows.push_back(std::move(row));
    }
    return rows;
}

FirefoxFacts gather_firefox_facts() {
    FirefoxFacts facts;
    try {
        const auto profile = firefox_proxy::get_default_profile();
        if (!profile) {
            facts.state = FirefoxFacts::State::no_profile;
            return facts;
        }
        const auto status = firefox_proxy::get_status(profile->path);
        if (status.enabled) {
            facts.state = FirefoxFacts::State::proxy_on;
            facts.port = status.socks_port.value_or(firefox_proxy::DEFAULT_SOCKS_PORT);
        } else {
            facts.state = FirefoxFacts::State::direct;
        }
    } catch (const std::exception&) {
        facts.state = FirefoxFacts::State::error;
    }
    return facts;
}

std::vector<ConnectionRecord> StatusFacts::live() const {
    std::vector<ConnectionRecord> records;
    for (const auto& row : rows)
        if (row.live) records.push_back(row.record);
    return records;
}

// A cancelled call returns the facts gathered so far, with the Firefox state still at its default,
// `error`.
StatusFacts gather_status_facts(const ConnectionManager& registry, const CancelCheck& cancelled) {
    StatusFacts facts;
    try {
        facts.rows = gather_classroom_rows(registry);
    } catch (const std::exception& e) {
        facts.registry_error = e.what();
    }
    if (is_cancelled(cancelled)) return facts;
    if (facts.live().empty()) {
        // Also removes a PID file whose process is gone.
        if (const auto [running, pid] = is_wstunnel_running(); running && pid) facts.pid_file_tunnel = *pid;
    }
    if (is_cancelled(cancelled)) return facts;
    facts.firefox = gather_firefox_facts();
    return facts;
}

bool has_any_active_connection(const ConnectionManager& registry) {
    try {
        for (const auto& record : registry.list_connections())
            if (is_wstunnel_pid(record.pid)) return true;
    } catch (const std::exception&) {
        // An unreadable registry holds no live classroom; the PID file may still name one.
    }
    // Reached when no entry is live or when the list could not be read.
    return is_wstunnel_running().first;
}

std::string status_bar_text(const StatusFacts& facts) {
    const auto live = facts.live();
    if (live.size() == 1) {
        const auto& one = live.front();
        // Reading `pid` without a check holds because a row is live only if its PID is set and
        // positive.
        return "Connected: " + one.sku + " (PID: " + std::to_string(*one.pid) +
               ") - Proxy: 127.0.0.1:" + std::to_string(one.socks5_port);
    }
    if (live.size() > 1) return std::to_string(live.size()) + " classrooms connected";
    if (facts.pid_file_tunnel)
        return "Connected (PID: " + std::to_string(*facts.pid_file_tunnel) + ") - Proxy: 127.0.0.1:1080";
    return "Disconnected";
}

}  // namespace orvel::gui
