/*
 * Builds the ordered list of directories that may hold shipped data and finds the first regular
 * file in them that matches.
 */
#include "desktop/common/shipped_files.h"

#include <QCoreApplication>
#include <QFile>

namespace orvel::gui {

std::vector<std::filesystem::path> shipped_data_dirs(const std::filesystem::path& program_dir) {
    // A program in /opt/x/bin gets /opt/x/share/orvel as its second entry; the ".." is folded as
    // text, without reading the disk.
    return {program_dir, (program_dir / ".." / "share" / "orvel").lexically_normal()};
}

std::vector<std::filesystem::path> shipped_data_dirs() {
    return shipped_data_dirs(QFile::encodeName(QCoreApplication::applicationDirPath()).toStdString());
}

std::optional<std::filesystem::path> find_shipped_file(const std::filesystem::path& subdir,
                                                       const std::vector<std::filesystem::path>& names,
                                                       const std::vector<std::filesystem::path>& dirs) {
    // Directories outrank names: the last name in the first directory beats the first name in the
    // second.
    for (const auto& dir : dirs)
        for (const auto& name : names) {
            const auto candidate = dir / subdir / name;
            std::error_code ec;
            // With `ec`, a path that cannot be examined counts as no match instead of throwing.
            if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
        }
    return std::nullopt;
}

}  // namespace orvel::gui
