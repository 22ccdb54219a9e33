#pragma once
#include <optional>
#include <string>

#include "core/app/constants.h"

namespace orvel {

/// The tunnel operations on classrooms. Each prints its progress with the console helpers and
/// returns an exit code (0 success, 1 failure).
class SOCKS5Manager final {
public:
    SOCKS5Manager() = delete;

    // Start (socks5_manager.cpp).
    static int connect(const std::optional<std::string>& server_url, int port = SOCKS5_PORT,
                       const std::optional<std::string>& sku = std::nullopt,
                       const std::optional<std::string>& name = std::nullopt);
    static int _connect_multi_classroom(const std::optional<std::string>& server_url, int port,
                                        const std::string& sku, const std::string& name);

    // Stop, clean-up, status, listing, refresh (socks5_manager_lifecycle.cpp).
    static int disconnect(const std::optional<std::string>& sku = std::nullopt);
    static int _disconnect_multi_classroom(const std::string& sku);
    static int cleanup();
    static int status(const std::optional<std::string>& sku = std::nullopt);
    static int refresh_ssh_configs();
    static int list_connections();
};

}  // namespace orvel
