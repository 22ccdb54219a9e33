#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace orvel::fs {

/// Replaces `path` whole with `content`: the text goes to a temporary file in the same
/// directory, which is then renamed over the target, so a crash never leaves half a file.
/// A symbolic link stays a link: its final target (created when missing) is rewritten, with the
/// temporary file beside that target. Where that directory takes no new file (read-only, not
/// ours, another mount), the target is rewritten in place instead.
/// The new file takes `mode` when given, else the old file's mode, else 0600.
/// Throws std::system_error on failure (the temporary file is removed).
void write_file_atomically(const std::filesystem::path& path, const std::string& content,
                           std::optional<std::filesystem::perms> mode = std::nullopt);

/// Appends `content` to `path`, creating it with `mode` when missing. The append lands whole or
/// not at all: on any failure the file is cut back to its old length (for a file that one writer
/// appends to at a time, as the registry under its lock). Throws std::system_error.
void append_to_file(const std::filesystem::path& path, const std::string& content,
                    std::filesystem::perms mode = std::filesystem::perms(0644));

/// The whole file; throws std::system_error when it cannot be read.
std::string read_file(const std::filesystem::path& path);

/// A small regular file's text, for a file that anyone may put in a shared directory such as
/// /tmp: a FIFO or device there must neither stall nor flood us. None when the file cannot be
/// opened, is not a regular file, or holds more than `limit` bytes.
std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit);

/// Writes `content` to `path` as a new file of ours, for fixed names in shared directories such
/// as /tmp: whatever stands there is removed first, and the file is created exclusively (never
/// through a link someone planted), checked to be a regular file we own, with `mode`.
/// Throws std::system_error.
void write_new_private_file(const std::filesystem::path& path, const std::string& content, std::filesystem::perms mode);

/// Writes `content` to a new file with a fresh name ("orvel_" + random + `suffix`) in the
/// temporary directory, with `mode`. Returns its path. Throws std::system_error.
std::filesystem::path write_fresh_temp_file(const std::string& suffix, const std::string& content,
                                            std::filesystem::perms mode);

/// Creates `dir` (and missing parents) with `mode` from the start, never wider for a moment.
/// An existing directory is left as it is. Throws std::system_error.
void create_private_directories(const std::filesystem::path& dir,
                                std::filesystem::perms mode = std::filesystem::perms(0700));

}  // namespace orvel::fs
