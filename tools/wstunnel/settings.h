#pragma once
#include <chrono>
#include <cstddef>

// Values both ends of the tunnel agree on, and the tuning of the data path.
namespace orvel::wstunnel {

/// HMAC key of the upgrade token. Lab servers of the older generation check the signature
/// with this well-known key, so it is the default; `--jwt-secret` overrides it on both ends.
inline constexpr const char* DEFAULT_JWT_SECRET = "champignonfrais";

/// The upgrade request goes to /<prefix>/events.
inline constexpr const char* DEFAULT_UPGRADE_PATH_PREFIX = "v1";

/// The client pings every open tunnel this often, so idle tunnels survive proxies that drop
/// quiet connections.
inline constexpr std::chrono::seconds DEFAULT_PING_INTERVAL{30};

/// How long the server tries to reach a target before it refuses the upgrade.
inline constexpr std::chrono::seconds DEFAULT_CONNECT_TIMEOUT{10};

/// Limit for everything before the data flows (TLS handshake, upgrade request and answer),
/// so a silent peer cannot hold a connection forever. Longer than the server's connect limit,
/// which the client waits through.
inline constexpr std::chrono::seconds HANDSHAKE_TIMEOUT{30};

/// Connections the client keeps ready for the next CONNECTs (TCP and TLS done; the upgrade
/// carries the target, so it waits for one). A refill takes about two milliseconds on a busy
/// machine (a resumed handshake costs about half a millisecond of CPU at each end): with two,
/// one CONNECT in four of a steady stream found none ready and made its own; three cover that
/// and quick bursts, at the cost of three idle sockets per client on the server.
inline constexpr unsigned DEFAULT_POOL_SIZE = 3;

/// A ready connection closes after this long unused: well before the server's limit for a
/// connection that has not sent its upgrade (HANDSHAKE_TIMEOUT on ours).
inline constexpr std::chrono::seconds DEFAULT_POOL_IDLE{20};
static_assert(DEFAULT_POOL_IDLE < HANDSHAKE_TIMEOUT);

/// Per tunnel and direction. Large enough that a bulk transfer moves in few system calls,
/// small enough that thousands of tunnels fit comfortably.
inline constexpr std::size_t DATA_BUFFER_SIZE = 128 * 1024;

}  // namespace orvel::wstunnel
