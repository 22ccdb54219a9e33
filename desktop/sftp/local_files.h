#pragma once
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "core/app/cancel.h"
#include "desktop/sftp/sftp_file_record.h"

// The SFTP browser's local side: reading a folder for the local pane and counting a folder's
// files before an upload. Both run off the GUI thread.
namespace orvel::gui::local_files {

struct Entry {
    SFTPFileRecord record;
    std::time_t mtime = 0;
};

struct Listing {
    enum class Status { ok, not_found, not_a_directory, permission_denied, error };
    Status status = Status::ok;
    std::string error;  ///< the system's text, for `error`
    /// Folders first, then by lower-cased name; entries whose status cannot be read are left out.
    std::vector<Entry> entries;
};

/// `text` with a leading "~" expanded to the home directory.
std::filesystem::path expand(const std::string& text);

/// Every entry of `dir`, hidden ones included, read through links (a link to a folder is a folder).
Listing list_directory(const std::filesystem::path& dir);

/// The files below `dir` (links to folders followed, a link leading back into its own ancestry
/// not followed again). A folder that cannot be read ends its part of the count without a word.
int count_files(const std::filesystem::path& dir, const CancelCheck& cancelled = {});

}  // namespace orvel::gui::local_files
