#pragma once
#include <optional>
#include <string>

// The functions behind `orvel sftp ls|get|put`: one SFTP client per command, every failure
// printed as one "❌ Error:" line and turned into exit code 1.
namespace orvel::cli {

/// `sftp ls`: prints the names (or long lines) of a remote directory. Returns 0 or 1.
int cli_list(const std::string& remote_spec, const std::optional<std::string>& password,
             const std::optional<std::string>& key_file, bool use_proxy = true, bool long_format = false);
/// `sftp get`: one file, or a directory with `recursive`. Returns 0 or 1.
int cli_download(const std::string& remote_spec, const std::string& local_path,
                 const std::optional<std::string>& password, const std::optional<std::string>& key_file,
                 bool use_proxy = true, bool recursive = false);
/// `sftp put`: one file, or a directory with `recursive` or when the local path is one. Returns 0 or 1.
int cli_upload(const std::string& local_path, const std::string& remote_spec,
               const std::optional<std::string>& password, const std::optional<std::string>& key_file,
               bool use_proxy = true, bool recursive = false);

}  // namespace orvel::cli
