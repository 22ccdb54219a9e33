#pragma once
#include <optional>
#include <string>

// libssh must be initialised once before its first use. That happens at the first call here
// (from whichever thread comes first), not while the program starts: a program that never
// transfers a file never starts libssh's crypto back end.
namespace orvel {

struct SSHLibraryState {
    bool available = false;
    std::optional<std::string> error;  ///< why libssh could not be initialised
};

/// Initialises libssh at the first call; every call gives the outcome of that one.
const SSHLibraryState& ssh_library();

}  // namespace orvel
