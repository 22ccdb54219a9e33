#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/app/platform.h"

// The command-line program carried with the desktop program: the `orvel` built beside
// orvel-gui in the build tree, or installed beside it in bin/ (and the places a package puts it).
namespace orvel::gui {

struct BundledCli {
    std::optional<std::filesystem::path> path;  ///< the first that exists
    std::string display_name;                   ///< the platform's name for the program
    std::vector<std::filesystem::path> tried;   ///< every path looked at, in order
};

/// The names tried for `platform` and `machine` (as uname reports it), in order.
std::vector<std::string> bundled_cli_names(Platform platform, const std::string& machine);

/// Searches folder by folder, name by name: the unpack directory's cli/ and itself (packaged
/// only); on macOS the bundle's Contents/Resources/cli, Contents/MacOS/cli and the program's
/// cli/; then cli/, bin/, ../dist, dist/ and the program's own folder.
BundledCli find_bundled_cli(Platform platform, const std::string& machine, const std::filesystem::path& executable,
                            const std::optional<std::filesystem::path>& unpack_dir,
                            const std::function<bool(const std::filesystem::path&)>& exists);

/// The search for the running program.
BundledCli find_bundled_cli();

}  // namespace orvel::gui
