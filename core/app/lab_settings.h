#pragma once
// Built-in settings that describe the lab platform. They are deployment values, not
// protocol facts: a site that runs its own lab platform changes them here.

namespace orvel {

/// DNS domain of the lab network: the workstation is "workstation." + VPN_DOMAIN.
inline constexpr const char* VPN_DOMAIN = "lab.example.net";

/// Dot-led suffix of the lab platform's lab hosts ("lab-<uuid>" + suffix); tunnel URLs on
/// such hosts end in "/lab" instead of "/socks5".
inline constexpr const char* LAB_PLATFORM_HOST_SUFFIX = ".labs.example.com";

/// Default lab login.
inline constexpr const char* DEFAULT_LAB_USER = "trainee";

/// Default lab password, used when the user gives none (the lab's own default).
inline constexpr const char* DEFAULT_LAB_PASSWORD = "kabomix";

/// Address prefix of the lab's internal servers: a workstation name server outside it is not
/// the lab DNS server.
inline constexpr const char* LAB_DNS_PREFIX = "172.25.";

/// Where users get OpenVPN and Tunnelblick, named by the install texts.
inline constexpr const char* OPENVPN_DOWNLOADS_URL = "https://openvpn.net/community-downloads/";
inline constexpr const char* TUNNELBLICK_URL = "https://tunnelblick.net/";

/// Full host name of the lab workstation.
inline constexpr const char* LAB_WORKSTATION_HOST = "workstation.lab.example.net";

/// A what-is-my-IP service, fetched through the proxy by the informational egress check of
/// `orvel test`; ORVEL_EGRESS_CHECK_URL overrides it.
inline constexpr const char* EGRESS_CHECK_URL = "https://ip.example.org/";

/// The project's documentation page, named by the help texts.
inline constexpr const char* DOCUMENTATION_URL = "https://docs.example.org/orvel";

/// Host that publishes the current client version (the version file of `orvel check-update`).
inline constexpr const char* VERSION_CHECK_HOST = "downloads.example.org";

/// Host of the binary repository whose browse page the update advice points to.
inline constexpr const char* BINARY_REPO_HOST = "downloads.example.org";

}  // namespace orvel
