#pragma once

namespace orvel {

/// The operating systems the programs know. Code that differs by platform takes one of these
/// as a parameter, so every branch's texts can be checked on any machine.
enum class Platform { Linux, MacOS, Windows };

constexpr Platform current_platform() {
#if defined(_WIN32)
    return Platform::Windows;
#elif defined(__APPLE__)
    return Platform::MacOS;
#else
    return Platform::Linux;
#endif
}

/// Where output goes to be thrown away: "NUL" on Windows, "/dev/null" elsewhere.
constexpr const char* null_device(Platform platform) { return platform == Platform::Windows ? "NUL" : "/dev/null"; }

}  // namespace orvel
