#pragma once
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/app/platform.h"

// The environment the desktop program gives the programs it starts for the user (terminals, the
// custom terminal command, the URL opener). A self-unpacking package puts its own libraries on
// the library search path; programs started from it must not load them.
namespace orvel::gui {

using Environment = std::map<std::string, std::string>;

/// Where a self-unpacking package runs from: its unpack directory and the packager's pattern
/// for such directories (a path whose last part may hold * and ?, e.g. "/tmp/_orvel*").
struct PackageLayout {
    std::string unpack_dir;
    std::vector<std::string> unpack_dir_patterns;
};

/// The variables that are cleaned, in this order.
extern const std::vector<std::string> LIBRARY_PATH_VARIABLES;

/// `env` cleaned for a package running from `package` (none: returned unchanged). For each set
/// library variable: its `<VAR>_ORIG` value when that is set (which stays), else its entries
/// without those inside the unpack directory or a directory matching a pattern; removed when
/// none remain. Entries are separated by ";" on Windows, ":" elsewhere.
Environment clean_environment(Environment env, const std::optional<PackageLayout>& package, Platform platform);

/// The running program's package, if it runs from one (this build never unpacks itself).
std::optional<PackageLayout> running_package();

/// This process's environment, cleaned for the running package. Never fails.
Environment get_clean_env_for_subprocess();

/// "NAME=value" entries for the process layer.
std::vector<std::string> environment_entries(const Environment& env);

}  // namespace orvel::gui
