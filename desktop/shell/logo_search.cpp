/*
 * Finds the logo by building an ordered list of directories from the executable's place and taking
 * the first regular file that bears one of the known names. The order of both lists decides which
 * file wins.
 */
#include "desktop/shell/logo_search.h"

#include <system_error>

namespace orvel::gui {

const std::vector<const char*>& logo_file_names() {
    static const std::vector<const char*> names = {"ORVEL-Logo.jpeg", "ORVEL-Logo.png", "ZVK-Logo.jpeg",
                                                   "ZVK-Logo.png"};
    return names;
}

std::vector<std::filesystem::path> logo_search_dirs(const std::filesystem::path& exe_dir, Platform platform) {
    std::vector<std::filesystem::path> dirs;
    if (platform == Platform::MacOS) {
        // <bundle>.app/Contents/MacOS/<program>: the bundle's resources sit two levels up.
        const std::filesystem::path contents = exe_dir.parent_path();
        dirs.push_back(contents / "Resources" / "Images");
        dirs.push_back(contents / "Resources");
    }
    dirs.push_back(exe_dir / "Images");
    // For /opt/orvel/bin this is /opt/orvel/Images.
    dirs.push_back(exe_dir.parent_path() / "Images");
    dirs.push_back(exe_dir);
    // Installed tree: <prefix>/bin/orvel-gui, its shipped files in <prefix>/share/orvel.
    dirs.push_back(exe_dir.parent_path() / "share" / "orvel" / "Images");
    return dirs;
}

std::optional<std::filesystem::path> find_logo(const std::vector<std::filesystem::path>& dirs) {
    for (const auto& dir : dirs) {
        for (const char* name : logo_file_names()) {
            std::error_code ec;
            // The error_code form makes a missing or unreadable directory count as "not here"
            // instead of throwing, so the search goes on.
            if (std::filesystem::is_regular_file(dir / name, ec)) return dir / name;
        }
    }
    return std::nullopt;
}

}  // namespace orvel::gui
