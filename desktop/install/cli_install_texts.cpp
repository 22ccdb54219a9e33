/*
 * Supplies the wording and the small decisions for installing a command-line tool on Linux, macOS
 * and Windows. Nothing here copies files, runs a process or opens a dialog: the functions return
 * message texts, the macOS command to run, and answers about a PATH value or a process result. The
 * PATH checks take the variable as an argument, and their result is meant for the success box of
 * the same platform, which then shows either the usage lines or the steps for extending PATH. The
 * texts are plain, with line breaks, and values go in unescaped.
 */
#include "core/text/strings.h"
#include "desktop/install/cli_install_texts.h"

#include <QStringList>
#include <algorithm>
#include <cctype>

#include "core/openvpn/openvpn_manager.h"
#include "core/text/shell_quote.h"

namespace orvel::gui {
namespace {

// Shared ending of the success texts for a tool that can be called by name. It is built when the
// program starts, so initialisers of globals elsewhere must not call the functions that use it.
const QString kUsage =
    "You can now use 'orvel' from any terminal:\n\n  orvel --help\n  orvel connect wss://server:8888/socks5";

/// A Windows path compared as Windows compares it: case folded, one kind of separator, "." and
/// ".." resolved, no trailing separator.
std::string windows_normalised(const std::string& path) {
    // Works on the text alone: no disk access and no expansion of variables. "C:/Tools/../ORVEL/."
    // ends up as "c:\orvel".
    std::string unified = path;
    // Has to come before the split, which knows only the backslash.
    std::replace(unified.begin(), unified.end(), '/', '\\');
    // The cast to unsigned char is needed because tolower() is undefined for negative values,
    // which bytes outside ASCII can be.
    std::transform(unified.begin(), unified.end(), unified.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::vector<std::string> kept;
    const auto parts = text::split(unified, '\\');
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string& part = parts[i];
        // Drops what doubled and trailing separators leave behind. An empty first part is kept, so
        // "\orvel" stays different from "orvel".
        if (part.empty() && i != 0) continue;
        if (part == ".") continue;
        if (part == "..") {
            // The first part is never removed: "c:\.." stays "c:".
            if (kept.size() > 1) kept.pop_back();  // never above the drive
            continue;
        }
        kept.push_back(part);
    }
    std::string joined;
    // The separator goes before every part but the first, so the result has none at the end.
    for (std::size_t i = 0; i < kept.size(); ++i) joined += (i ? "\\" : "") + kept[i];
    return joined;
}

}  // namespace

QString cli_not_found_text(const QString& display_name) {
    return "The CLI binary was not found in the application bundle.\n\nSearched for: " + display_name +
           "\n\nThis happens when the GUI was built without the CLI.\n\nTo fix this, rebuild the GUI after building "
           "the CLI:\n"
           "1. cmake --build --preset dev --target orvel  (build CLI first)\n"
           "2. cmake --build --preset dev --target orvel-gui  (then build GUI)"
           "\n\nOr download the CLI separately from the releases page.";
}

QString install_failed_text(const QString& error) { return "Failed to install CLI tool:\n\n" + error; }

// The text ends with a line break, on which linux_success_box() relies: one more gives the blank
// line before the next block. Without a verified value the second tick is left out.
QString installed_text(const QString& install_path, const std::optional<QString>& verified) {
    QString text = "CLI tool installed successfully!\n\n✓ Installed to " + install_path + "\n";
    if (verified) text += "✓ Verified working: " + *verified + "\n";
    return text;
}

// The export line names $HOME/.local/bin literally, so the advice fits when local_bin is that
// folder.
QString linux_install_question(const QString& local_bin) {
    return "This will install the 'orvel' command-line tool to " + local_bin +
           ".\n\nThe installation will:\n  • Create " + local_bin + " if needed\n  • Copy orvel to " + local_bin +
           "\n  • Set executable permissions\n\nNote: Ensure " + local_bin +
           " is in your PATH.\nAdd to ~/.bashrc: export PATH=\"$HOME/.local/bin:$PATH\"\n\nContinue?";
}

// With home "/home/u", the entry "~/.local/bin" is compared as "/home/u/.local/bin". The
// comparison is exact, so dir must be absolute and spelled as in PATH, without a trailing slash.
bool linux_path_has_dir(const std::string& path_variable, const std::string& dir, const std::string& home) {
    for (std::string entry : text::split(path_variable, ':')) {
        // rfind with position 0 tests only the start of the entry. "~bob/bin" names another user's
        // home and is left alone.
        if (entry == "~" || entry.rfind("~/", 0) == 0) entry = home + entry.substr(1);
        if (entry == dir) return true;
    }
    return false;
}

// The pair is the box title and its text. on_path is expected to come from linux_path_has_dir()
// for the same local_bin.
std::pair<QString, QString> linux_success_box(const QString& install_path, const QString& local_bin,
                                              const std::optional<QString>& verified, bool on_path) {
    const QString first = installed_text(install_path, verified);
    if (on_path) return {"Success", first + "\n" + kUsage};
    return {"Success - PATH Update Needed",
            first + "\n⚠ " + local_bin +
                " is not in your PATH.\n\nAdd this to your ~/.bashrc or ~/.bash_profile:\n\n  export "
                "PATH=\"$HOME/.local/bin:$PATH\"\n\nThen run: source ~/.bashrc\n\nOr run directly: " +
                install_path + " --help"};
}

QString linux_permission_text(const QString& error, const QString& cli_path, const QString& install_path) {
    return "Permission denied when installing CLI.\n\nError: " + error + "\n\nTry manually copying:\n  cp \"" +
           cli_path + "\" \"" + install_path + "\"\n  chmod +x \"" + install_path + "\"";
}

QString verification_failed_text(const QString& error) {
    return "CLI tool was copied but failed verification:\n\n" + error +
           "\n\nPlease try downloading the standalone CLI from the releases page.";
}

QString macos_install_question() {
    return "This will install the 'orvel' command-line tool to /usr/local/bin.\n\nThe installation will:\n  • Copy "
           "orvel to /usr/local/bin\n  • Set executable permissions\n  • Clear macOS security quarantine (xattr "
           "-cr)\n\nYou may be prompted for your administrator password.\n\nContinue?";
}

// Joined with &&, the steps stop at the first failure, and the exit code then tells the caller
// that the chain did not finish.
std::string macos_install_shell_command(const std::string& cli_path, const std::string& install_path) {
    // Quoted once and reused, so a path with spaces stays one argument in each step.
    const std::string target = shell_quote(install_path);
    // The attributes are cleared after the copy because ditto carries them over, the quarantine
    // mark included.
    const std::vector<std::string> steps = {"mkdir -p /usr/local/bin",
                                            "sync",
                                            "ditto " + shell_quote(cli_path) + " " + target,
                                            "sync",
                                            "chmod +x " + target,
                                            "xattr -cr " + target,
                                            "sync"};
    std::string chain;
    // The chain is empty only before the first step, which therefore gets no leading &&.
    for (const auto& step : steps) chain += (chain.empty() ? "" : " && ") + step;
    return chain;
}

// The command is quoted for the shell first and wrapped as AppleScript second. The script is one
// separate argument, so it needs no further shell quoting.
std::vector<std::string> macos_install_argv(const std::string& cli_path, const std::string& install_path) {
    return {"osascript", "-e", applescript_admin_script(macos_install_shell_command(cli_path, install_path))};
}

QString macos_success_text(const QString& version) {
    return "CLI tool installed successfully!\n\n✓ Installed to /usr/local/bin/orvel\n✓ Security quarantine "
           "cleared\n✓ Verified working: " +
           version + "\n\n" + kUsage;
}

// For a check that ran out of time, as opposed to one that failed, which
// macos_verification_error_text() covers.
QString macos_likely_success_text(const QString& install_path) {
    return "CLI tool was installed to " + install_path +
           "\n\n✓ Files copied successfully\n⏱ Verification timed out (macOS security checks can be slow)\n\nThis "
           "is normal on first installation. Please verify:\n\n  orvel --version\n\nIf it works, the installation "
           "was successful!\nThe first run may take a few seconds due to macOS Gatekeeper.";
}

QString macos_verification_error_text(const QString& error) {
    return "CLI tool was installed but verification failed:\n\n" + error + "\n\nTry running: orvel --version";
}

// Either sign is enough. The text search is case-sensitive and matches anywhere in the output.
bool macos_user_cancelled(int exit_code, const std::string& error_output) {
    return exit_code == 128 || error_output.find("User canceled") != std::string::npos;
}

// Falls back to the home folder when the variable is not set. The path is only composed, not
// created.
std::string windows_default_install_dir(const std::optional<std::string>& local_app_data, const std::string& home) {
    return (local_app_data ? *local_app_data : home) + "\\ORVEL";
}

QString windows_install_question(const QString& default_install_dir) {
    return "This will install 'orvel.exe' command-line tool.\n\nDefault location: " + default_install_dir +
           "\n\nOptions:\n  • Yes - Install to default location\n  • No - Choose a custom location\n\nAfter "
           "installation, add the folder to your PATH for easy access.";
}

// "orvel" becomes "orvel.exe", "orvel.EXE" stays, and "orvel.txt" becomes "orvel.txt.exe".
QString windows_with_exe(const QString& chosen) {
    return chosen.endsWith(".exe", Qt::CaseInsensitive) ? chosen : chosen + ".exe";
}

bool windows_path_has_dir(const std::string& path_variable, const std::string& dir) {
    // Both sides go through the same normalisation, so "C:/ORVEL/" in PATH matches "c:\orvel".
    const std::string wanted = windows_normalised(dir);
    for (const std::string& entry : text::split(path_variable, ';'))
        if (!entry.empty() && windows_normalised(entry) == wanted) return true;
    return false;
}

// dest_dir is the folder to add to PATH, dest_path the program itself; both must describe the same
// installation.
std::pair<QString, QString> windows_success_box(const QString& dest_path, const QString& dest_dir, bool on_path) {
    const QString first = "CLI tool installed successfully!\n\n✓ Installed to: " + dest_path + "\n\n";
    if (on_path) return {"Success", first + "The folder is already in your PATH.\n" + kUsage};
    return {"Success - Add to PATH",
            first +
                "To use from any terminal, add the folder to your PATH:\n\n1. Press Win+R, type 'sysdm.cpl', press "
                "Enter\n2. Click 'Advanced' tab → 'Environment Variables'\n3. Under 'User variables', select 'Path' → "
                "'Edit'\n4. Click 'New' and add:\n   " +
                dest_dir + "\n5. Click OK on all dialogs\n6. Restart your terminal\n\nOr run directly:\n  \"" +
                dest_path + "\" --help"};
}

QString windows_permission_text(const QString& error) {
    return "Permission denied when installing CLI.\n\nError: " + error +
           "\n\nTry running the GUI as Administrator, or choose a different location.";
}

}  // namespace orvel::gui
