#pragma once
#include <string>
#include <vector>

namespace orvel {

/// One argument quoted for a POSIX shell: safe characters stay bare, "" becomes '', anything
/// else goes in single quotes, an embedded single quote closed and reopened ('"'"').
std::string shell_quote(const std::string& arg);

/// The argument list as one POSIX shell line.
std::string shell_join(const std::vector<std::string>& argv);

}  // namespace orvel
