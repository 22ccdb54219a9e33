#include "core/registry/connection_manager.h"
#include "core/tunnel/tunnel_process.h"

namespace orvel {

int ConnectionManager::cleanup_stale_connections() {
    const RegistryLock lock(config_dir_);
    int removed = 0;
    for (const auto& record : _parse_orvel_config()) {
        // A process we may not look at, a zombie, or one that ends while we look is no tunnel.
        if (record.pid && is_wstunnel_process(*record.pid)) continue;
        if (remove_connection(record.sku)) ++removed;
    }
    return removed;
}

}  // namespace orvel
