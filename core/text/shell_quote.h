#pragma once
#include <string>
#include <vector>

namespace orvel {

/// One argument quoted for a POSIX shell: safe characters stay bare, "" becomes '', anything
/// else goes in single quotes, an embedded single quote closed and reopened ('"'"').
std::string shell_quote(const std::string& arg);

/// The argument list as one POSIX shell line.
std::string shell_join(const std::vector<std::string>& argv);

/// One argument for a Windows batch line: "%" doubled (else cmd expands it); an argument with a
/// blank or "=" (which cmd splits at) in double quotes, its own double quotes doubled.
std::string windows_quote(const std::string& arg);

}  // namespace orvel
