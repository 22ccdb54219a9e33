#pragma once
#include <filesystem>
#include <system_error>

#include "core/app/constants.h"

namespace orvel {

/// The user's places, taken once from the process (HOME, else the passwd entry; the temporary
/// directory) and passed down, so that code which works under them can be pointed elsewhere.
struct UserEnvironment {
    std::filesystem::path home;
    std::filesystem::path tmp;

    static UserEnvironment from_process() {
        std::error_code ec;
        std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
        if (ec) tmp = "/tmp";
        return {home_dir(), tmp};
    }
};

}  // namespace orvel
