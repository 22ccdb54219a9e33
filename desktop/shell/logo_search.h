#pragma once
#include <filesystem>
#include <optional>
#include <vector>

#include "core/app/platform.h"

// Where the window and the help dialog look for the shipped logo.
namespace orvel::gui {

/// The logo's file names, in the order they are tried in each directory.
const std::vector<const char*>& logo_file_names();

/// The directories to search, in order, for a program whose executable lies in `exe_dir`: its
/// Images folder, the Images folder beside it, the directory itself, then the installed tree's
/// share/orvel/Images (and on macOS first the bundle's Contents/Resources/Images and
/// Contents/Resources).
std::vector<std::filesystem::path> logo_search_dirs(const std::filesystem::path& exe_dir,
                                                    Platform platform = current_platform());

/// The first existing file, trying every name in each directory before the next directory.
std::optional<std::filesystem::path> find_logo(const std::vector<std::filesystem::path>& dirs);

}  // namespace orvel::gui
