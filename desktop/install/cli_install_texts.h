#pragma once
#include <QString>
#include <optional>
#include <string>
#include <vector>

// What installing the carried command-line program says and runs, per system, as plain
// functions: the questions and boxes, the macOS administrator script, and the PATH tests.
namespace orvel::gui {

// ---- every system

/// The "CLI Not Found" box: the name searched for and how to build both programs.
QString cli_not_found_text(const QString& display_name);
/// "Failed to install CLI tool:\n\n{error}".
QString install_failed_text(const QString& error);
/// The first part of the success boxes: where it went and, when verified, what it said.
QString installed_text(const QString& install_path, const std::optional<QString>& verified);

// ---- Linux

QString linux_install_question(const QString& local_bin);
/// `dir` is on `path_variable` when an entry, a leading "~" expanded to `home`, equals it
/// exactly (a trailing slash does not match).
bool linux_path_has_dir(const std::string& path_variable, const std::string& dir, const std::string& home);
/// The success box's title and text.
std::pair<QString, QString> linux_success_box(const QString& install_path, const QString& local_bin,
                                              const std::optional<QString>& verified, bool on_path);
/// The permission-denied box, with the commands that do the copy by hand.
QString linux_permission_text(const QString& error, const QString& cli_path, const QString& install_path);
/// "CLI tool was copied but failed verification: ..." (Linux and macOS).
QString verification_failed_text(const QString& error);

// ---- macOS

inline constexpr const char* MACOS_INSTALL_PATH = "/usr/local/bin/orvel";
QString macos_install_question();
/// The shell chain run with administrator rights: mkdir, ditto, chmod, xattr, with syncs
/// between. Every path is quoted for the shell.
std::string macos_install_shell_command(const std::string& cli_path, const std::string& install_path);
/// The osascript argument vector that runs that chain as one AppleScript statement.
std::vector<std::string> macos_install_argv(const std::string& cli_path, const std::string& install_path);
QString macos_success_text(const QString& version);
QString macos_likely_success_text(const QString& install_path);
QString macos_verification_error_text(const QString& error);
/// osascript's own failure: the user cancelled the administrator prompt.
bool macos_user_cancelled(int exit_code, const std::string& error_output);

// ---- Windows

/// %LOCALAPPDATA%\ORVEL (the home folder's when unset).
std::string windows_default_install_dir(const std::optional<std::string>& local_app_data, const std::string& home);
QString windows_install_question(const QString& default_install_dir);
/// A chosen name without ".exe" (in any case) gets it.
QString windows_with_exe(const QString& chosen);
/// `dir` is on the ";"-separated `path_variable` when an entry equals it after both are
/// normalised (case folded, "/" and "\" alike, "." and ".." resolved, no trailing separator).
bool windows_path_has_dir(const std::string& path_variable, const std::string& dir);
std::pair<QString, QString> windows_success_box(const QString& dest_path, const QString& dest_dir, bool on_path);
QString windows_permission_text(const QString& error);

}  // namespace orvel::gui
