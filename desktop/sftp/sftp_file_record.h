#pragma once
#include <QMetaType>
#include <cstdint>
#include <string>

namespace orvel::gui {

/// What a row of either file tree of the SFTP browser carries (Qt user data of column 0). Names
/// and paths stay the bytes the file system or the server gave, so a path that is not valid
/// UTF-8 still names its file.
struct SFTPFileRecord {
    std::string name;  ///< the entry's own name
    bool is_dir = false;
    std::string path;  ///< local: the listed folder and the name by the platform's rules; remote: the server's path
    std::uint64_t size = 0;
};

}  // namespace orvel::gui

Q_DECLARE_METATYPE(orvel::gui::SFTPFileRecord)
