#pragma once
#include <optional>
#include <string>

namespace orvel::process {

/// Full path of `name` on the executable search path ($PATH), as `which` would print it, or
/// none. A name holding a "/" is checked as it stands. Only regular files we may execute count.
std::optional<std::string> find_executable(const std::string& name);

}  // namespace orvel::process
