#pragma once
#include <filesystem>
#include <optional>
#include <vector>

// Files shipped with the desktop program (Images, Docs, scripts) are found from the program's
// own location, so a build tree and an installed tree both work without configuration.
namespace orvel::gui {

/// Where to look, in order: the program's directory (a build tree keeps Images/ beside the
/// program) and <prefix>/share/orvel for a program in <prefix>/bin.
std::vector<std::filesystem::path> shipped_data_dirs(const std::filesystem::path& program_dir);
/// The same for the running program (QCoreApplication must exist).
std::vector<std::filesystem::path> shipped_data_dirs();

/// The first of `names` found in `subdir` of a shipped data directory (subdir may be empty).
std::optional<std::filesystem::path> find_shipped_file(const std::filesystem::path& subdir,
                                                       const std::vector<std::filesystem::path>& names,
                                                       const std::vector<std::filesystem::path>& dirs);

}  // namespace orvel::gui
