/*
 * Compile-time defaults for the local proxy, SSH, RDP, the tunnel probe and sshuttle. Values that
 * depend on the lab come from lab_settings.h, so a site changes them there and the names here
 * follow.
 */
#pragma once
#include <string>

#include "core/app/lab_settings.h"
#include "core/app/version.h"

namespace orvel {

inline constexpr const char* SOCKS5_HOST = "127.0.0.1";
inline constexpr int SOCKS5_PORT = 1080;
inline constexpr int DEFAULT_SSH_PORT = 22;
inline constexpr int DEFAULT_RDP_PORT = 3389;
inline constexpr int DEFAULT_LOCAL_RDP_PORT = 3389;
inline constexpr const char* DEFAULT_RDP_TARGET = LAB_WORKSTATION_HOST;
// The same host as DEFAULT_RDP_TARGET and SSHUTTLE_DEFAULT_HOST: a new LAB_WORKSTATION_HOST moves
// all three at once.
inline constexpr const char* DEFAULT_TUNNEL_PROBE_HOST = LAB_WORKSTATION_HOST;
inline constexpr int DEFAULT_TUNNEL_PROBE_PORT = 22;
inline constexpr const char* SOCKS5_REMOTE_FAILURE_FLAG = "[SOCKS5-REMOTE]";
inline constexpr const char* LOG_FILE = "/var/log/wstunnel-socks5.log";

inline constexpr const char* SSHUTTLE_DEFAULT_HOST = LAB_WORKSTATION_HOST;
inline constexpr const char* SSHUTTLE_DEFAULT_USER = DEFAULT_LAB_USER;
inline constexpr const char* SSHUTTLE_SUBNET_PRIMARY = "172.25.0.0/16";
inline constexpr const char* SSHUTTLE_SUBNET_ZQP = "192.168.50.0/16";  // sic: the lab documents it this way
inline constexpr const char* SSHUTTLE_DNS_UTILITY = "172.25.250.220";
inline constexpr const char* SSHUTTLE_DNS_BASTION = "172.25.250.254";

}  // namespace orvel
