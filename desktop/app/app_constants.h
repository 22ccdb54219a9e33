#pragma once

#include "core/app/constants.h"

// The desktop program's own constants; the version is the engine's.
namespace orvel::gui {

inline constexpr const char* APP_NAME = "ORVEL";
inline constexpr const char* APP_VERSION = ORVEL_VERSION;
inline constexpr const char* APP_TITLE = "Orvel Lab Bridge";
inline constexpr const char* APP_ORGANIZATION = "Orvel";
inline constexpr const char* PROTOCOL_SCHEME = "orvel";
inline constexpr const char* PROTOCOL_PREFIX = "orvel://";

}  // namespace orvel::gui
