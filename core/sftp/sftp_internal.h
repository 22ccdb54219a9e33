#pragma once
// Helpers shared by the files of the SFTP client; not part of its interface.
#include <libssh/sftp.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/sftp/sftp_client.h"
#include "core/text/strings.h"

namespace orvel::sftp_detail {

/// `dir` and `name` joined with "/", without a second "/" when `dir` ends in one.
std::string join_remote(const std::string& dir, const std::string& name);
/// The text after the last "/" (the whole path when there is none).
std::string remote_basename(const std::string& path);
/// A leading "~" (or "~user") of the path replaced by the home directory.
std::filesystem::path expand_local(const std::filesystem::path& path);
/// Whether a name from the server may become a local path component: it must not be able to
/// leave the directory it is put in. The server's host key is never checked, so it is not trusted.
bool safe_local_name(const std::string& name);
/// The refusal of a name that is not safe_local_name(); `where` follows the name (" in DIR" or "").
SFTPError unsafe_name_error(const std::string& name, const std::string& where);
/// Names and messages come from a server whose identity is never checked.
using text::terminal_safe;
/// Sorts `entries` as a listing shows them: directories first, then by lower-cased name (Unicode
/// letters too), entries with equal keys in their original order.
void sort_listing(std::vector<RemoteFile>& entries);
RemoteFile remote_file_from(const sftp_attributes_struct& attrs, std::string name, std::string path);

}  // namespace orvel::sftp_detail
