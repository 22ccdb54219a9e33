#pragma once
#include <optional>
#include <string>

// The one way programs are looked up on the executable search path: read from the file system,
// no `which` or `where` run, safe from any thread.
namespace orvel::process {

/// Full path of `name` on the executable search path ($PATH), as `which` would print it, or
/// none. A name holding a "/" is checked as it stands. Only regular files we may execute count.
std::optional<std::string> find_executable(const std::string& name);

}  // namespace orvel::process

namespace orvel {

/// Whether `command` is on the search path; answers (misses too) are kept for the life of the
/// process, so a program installed later is seen only by the next run.
bool check_command_exists(const std::string& command);

}  // namespace orvel
