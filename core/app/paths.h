#pragma once
#include <filesystem>

// Where the user's files are: the home directory (~/.orvel, ~/.ssh/config) and the temporary
// directory, taken from the process environment once and handed down, so that code deep inside
// never asks getenv and a caller can point an operation at another home.
namespace orvel {

struct UserEnvironment {
    std::filesystem::path home;
    std::filesystem::path tmp;
    /// $HOME (else the passwd entry) and the system's temporary directory (else /tmp).
    static UserEnvironment from_process();
};

}  // namespace orvel
