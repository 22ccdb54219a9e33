#pragma once
// Web addresses that the RDP hints and installation texts point users to. They are deployment
// values: a site that prefers its own download mirror changes them here.

namespace orvel {

inline constexpr const char* NMAP_DOWNLOAD_URL = "https://nmap.org/download.html";
/// Short link to the Microsoft Remote Desktop client in the Microsoft Store.
inline constexpr const char* MS_REMOTE_DESKTOP_STORE_URL = "https://aka.ms/rdstore";
inline constexpr const char* FREERDP_WEB_URL = "https://www.freerdp.com/";
inline constexpr const char* FREERDP_RELEASES_URL = "https://github.com/FreeRDP/FreeRDP/releases";
inline constexpr const char* THINCAST_CLIENT_URL = "https://thincast.com/en/products/client";
/// The Windows App (formerly Microsoft Remote Desktop) in the Mac App Store.
inline constexpr const char* WINDOWS_APP_STORE_URL = "https://apps.apple.com/app/windows-app/id1295203466";

}  // namespace orvel
