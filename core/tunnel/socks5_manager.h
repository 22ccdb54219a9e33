#pragma once
#include <optional>
#include <string>

#include "core/app/cancel.h"
#include "core/app/constants.h"
#include "core/registry/connection_manager.h"
#include "core/tunnel/connect_result.h"
#include "core/tunnel/disconnect_result.h"

namespace orvel {

/// The tunnel operations on classrooms. Each prints its progress with the console helpers.
/// Connect and disconnect return what happened (connect_result.h, disconnect_result.h) and never
/// throw; the others return an exit code (0 success, 1 failure).
///
/// The forms that take a ConnectionManager work on that registry object (one per command, in the
/// home it was opened in); the others open the registry of the process's home, which prepares
/// ~/.orvel as the ConnectionManager constructor does.
class SOCKS5Manager final {
public:
    SOCKS5Manager() = delete;

    // Start (socks5_manager.cpp).

    /// The classroom a connect is for: the SKU given, else "conn-<n>", the smallest n not
    /// registered; then (only for the automatic SKU) the name: the lab id of the URL when it holds
    /// one, else the name given, else the SKU. Fails only as `unexpected` (registry unreadable).
    static ConnectResult choose_classroom(const ConnectionManager& registry,
                                          const std::optional<std::string>& server_url,
                                          const std::optional<std::string>& sku,
                                          const std::optional<std::string>& name);
    /// The refusals that need no URL, with their lines printed: a SKU that breaks the rule
    /// (invalid_sku) or is registered (sku_taken). A front end that asks for the URL checks this
    /// first, so that a refused classroom is not asked about.
    static ConnectResult check_classroom(const ConnectionManager& registry, const std::string& sku);
    /// Chooses the classroom, then starts, verifies and records its tunnel. The URL is taken as
    /// given: none or "" fails as empty_url. `cancelled` is looked at through the settle time and
    /// the verification; a tunnel started and not yet recorded is stopped again.
    static ConnectResult connect(ConnectionManager& registry, const std::optional<std::string>& server_url,
                                 int port = SOCKS5_PORT, const std::optional<std::string>& sku = std::nullopt,
                                 const std::optional<std::string>& name = std::nullopt,
                                 const CancelCheck& cancelled = {});
    static ConnectResult connect(const std::optional<std::string>& server_url, int port = SOCKS5_PORT,
                                 const std::optional<std::string>& sku = std::nullopt,
                                 const std::optional<std::string>& name = std::nullopt,
                                 const CancelCheck& cancelled = {});
    /// connect after the classroom is chosen (the SKU always set).
    static ConnectResult _connect_multi_classroom(ConnectionManager& registry,
                                                  const std::optional<std::string>& server_url, int port,
                                                  const std::string& sku, const std::string& name,
                                                  const CancelCheck& cancelled = {});

    // Stop, clean-up, status, listing, refresh (socks5_manager_lifecycle.cpp).

    /// One classroom (then the active file follows the last live one), or every registered one
    /// (then the active file is cleared), or, with an empty registry, the single-connection
    /// tunnel of the PID file. `cancelled` is looked at through the waits for a tunnel to end; a
    /// cancelled stop keeps its entry, ends the disconnect there and leaves the active file.
    static DisconnectResult disconnect(ConnectionManager& registry, const std::optional<std::string>& sku,
                                       const CancelCheck& cancelled = {});
    static DisconnectResult disconnect(const std::optional<std::string>& sku = std::nullopt,
                                       const CancelCheck& cancelled = {});
    /// One classroom, its entry removed; the active file is left as it is.
    static DisconnectResult _disconnect_multi_classroom(const std::string& sku, const CancelCheck& cancelled = {});
    /// 0; 1 when the registry could not be written (its line printed, everything else still done);
    /// 130 when cancelled during its pause (the registry then left as it is).
    static int cleanup(const CancelCheck& cancelled = {});
    /// Status and listing only read: a registry from ConnectionManager::open_read_only serves.
    static int status(const ConnectionManager& registry, const std::optional<std::string>& sku);
    static int status(const std::optional<std::string>& sku = std::nullopt);
    /// Rewrites every entry and the active file from the settings. Throws what the registry
    /// throws (std::invalid_argument when an entry cannot be written back, which leaves the
    /// registry as it was; std::system_error for files).
    static int refresh_ssh_configs();
    static int list_connections(const ConnectionManager& registry);
    static int list_connections();
    /// The rename command: a new name and/or a new SKU, then the refresh above. Refusals of the
    /// registry are printed as errors; file errors are thrown as by refresh_ssh_configs.
    static int rename(const std::string& sku, const std::optional<std::string>& new_sku,
                      const std::optional<std::string>& new_name);
};

}  // namespace orvel
