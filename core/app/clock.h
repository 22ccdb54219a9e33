#pragma once
#include <string>

namespace orvel {

/// Local time formatted with strftime, e.g. local_time("%Y%m%d_%H%M%S").
std::string local_time(const char* format);

/// Local date-time with microseconds and no zone, "YYYY-MM-DDTHH:MM:SS.ffffff"; the fraction
/// is left off when it is exactly zero. The form the registry and the active file carry.
std::string local_iso_time_micro();

/// Local date-time to the second, "YYYY-MM-DDTHH:MM:SS".
std::string local_iso_time_seconds();

}  // namespace orvel
