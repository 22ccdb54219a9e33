#include <string>

#include "config_text.h"
#include "connection_manager.h"
#include "process/process_table.h"
#include "text/strings.h"

namespace orvel {
namespace {

/// Whether the PID still belongs to a tunnel: its name or command line holds "wstunnel". A process
/// we may not look at, a zombie, or one that ends while we look, does not.
bool is_live_tunnel(pid_t pid) {
    if (pid <= 0 || !process::exists(pid)) return false;
    const std::string name = text::to_lower(process::name(pid).value_or(""));
    std::string command_line;
    if (const auto args = process::command_line(pid)) {
        for (std::size_t i = 0; i < args->size(); ++i) command_line += (i ? " " : "") + (*args)[i];
    }
    command_line = text::to_lower(command_line);
    return name.find("wstunnel") != std::string::npos || command_line.find("wstunnel") != std::string::npos;
}

}  // namespace

int ConnectionManager::cleanup_stale_connections() {
    int removed = 0;
    for (const auto& record : _parse_orvel_config()) {
        if (record.pid && is_live_tunnel(*record.pid)) continue;
        if (remove_connection(record.sku)) ++removed;
    }
    return removed;
}

}  // namespace orvel
