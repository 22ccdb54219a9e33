/*
 * Puts the carried command-line program where a terminal can run it and reports how that went.
 * install() turns away an empty search result, then hands the path to the routine for the current
 * platform. Each routine asks first, copies second and reports last; Linux and macOS also run the
 * copy with --version before the closing box. Linux and Windows copy through replace_file, macOS
 * through an administrator script. The lambdas given to the runner do the file and process work
 * and touch no widget.
 */
#include "desktop/install/cli_installer.h"

#include <stdlib.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <QMessageBox>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>

#include "core/app/paths.h"
#include "core/app/platform.h"
#include "core/process/run.h"
#include "core/text/strings.h"
#include "desktop/common/ask.h"
#include "desktop/common/off_gui_runner.h"
#include "desktop/common/qt_text.h"
#include "desktop/install/cli_install_texts.h"
#include "desktop/shell/output_terminal.h"

namespace orvel::gui {
namespace {

namespace stdfs = std::filesystem;
using std::chrono::seconds;

QString qt_path(const stdfs::path& path) { return to_qt(path.string()); }

/// The target place cannot take the file: no right to write there, or the folder is not one
/// (a file named ~/.local/bin). Copying by hand is the way out of both.
bool is_permission_error(const std::error_code& code) {
    const int e = code.value();
    // Numbers such as EACCES have this meaning only in the two errno-style categories, so a code
    // from another category gives false. A read-only file system (EROFS) counts, while a full disk
    // (ENOSPC) does not and gets the general failure text.
    return code.category() == std::generic_category() || code.category() == std::system_category()
               ? e == EACCES || e == EPERM || e == EROFS || e == ENOTDIR || e == EEXIST
               : false;
}

std::string system_name() {
    utsname info{};
    return ::uname(&info) == 0 ? info.sysname : "this system";
}

/// What the --version check found: verified output, or why it could not be confirmed.
struct Check {
    // failed means the program ran and exited with a non-zero code; error means it did not start
    // or was cancelled, which says nothing about the copy.
    enum class Outcome { verified, failed, timed_out, error } outcome;
    QString text;  ///< the version line, the failure's text or the error
};

// The order of the tests matters: the exit code tells something about the program only once a
// failed start, a timeout and a cancel are ruled out.
Check check_version(OffGuiRunner& runner, const stdfs::path& program, seconds limit) {
    const process::RunResult r = runner.run([&](const CancelCheck& cancelled) {
        process::RunOptions options;
        options.separate_stderr = true;
        options.cancelled = cancelled;
        return process::run({program.string(), "--version"}, limit, options);
    });
    if (!r.started) return {Check::Outcome::error, "could not start " + qt_path(program)};
    if (r.timed_out) return {Check::Outcome::timed_out, QString()};
    if (r.cancelled) return {Check::Outcome::error, "cancelled"};
    if (r.exit_code != 0) {
        const std::string error = text::trim(r.error);
        return {Check::Outcome::failed, error.empty() ? QString("Unknown verification error") : to_qt(error)};
    }
    return {Check::Outcome::verified, to_qt(text::trim(r.output))};
}

// "Installation Incomplete" is the answer to a self-unpacking CLI that cannot unpack itself;
// this build's orvel is a plain program, so a failed check is always "Verification Failed".

}  // namespace

CliInstaller::CliInstaller(QWidget* parent, OutputTerminal& log, OffGuiRunner& runner)
    : parent_(parent), log_(log), runner_(runner) {}

// The platform routines take a plain path, so an empty result must end here. Every case returns,
// which leaves the last box to a platform value without a case.
void CliInstaller::install(const BundledCli& found) {
    if (!found.path) {
        ask().warning(parent_, "CLI Not Found", cli_not_found_text(to_qt(found.display_name)));
        log_.log_error(QString("CLI not found. Searched %1 locations.").arg(found.tried.size()));
        return;
    }
    switch (current_platform()) {
        case Platform::MacOS:
            install_macos(*found.path);
            return;
        case Platform::Linux:
            install_linux(*found.path);
            return;
        case Platform::Windows:
            install_windows(*found.path);
            return;
    }
    ask().information(
        parent_, "Not Supported",
        "CLI installation is not supported on " + to_qt(system_name()) + ".\n\nPlease copy the CLI binary manually.");
}

// The target's folder must exist already, because the temporary file is created in it. An old
// target stays as it was when a step fails, since the final rename is what replaces it.
void CliInstaller::replace_file(const stdfs::path& source, const stdfs::path& target) {
    // For /home/u/.local/bin/orvel this gives /home/u/.local/bin/.orvel.install-XXXXXX. The same
    // folder keeps the rename within one file system. mkstemp writes its chosen characters over
    // the X's, so the string must be writable and afterwards holds the real name.
    std::string pattern = (target.parent_path() / ("." + target.filename().string() + ".install-XXXXXX")).string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0)
        throw stdfs::filesystem_error("cannot create a file beside", target,
                                      std::error_code(errno, std::generic_category()));
    ::close(fd);
    const stdfs::path temporary = pattern;
    try {
        // mkstemp has already created the empty file, so the copy would fail without
        // overwrite_existing.
        stdfs::copy_file(source, temporary, stdfs::copy_options::overwrite_existing);
        // mkstemp makes its file readable and writable for the owner alone, so the source's mode
        // is set explicitly. The time follows the copy because writing would change it again.
        stdfs::permissions(temporary, stdfs::status(source).permissions());
        stdfs::last_write_time(temporary, stdfs::last_write_time(source));
        stdfs::rename(temporary, target);
    } catch (...) {
        // The non-throwing remove keeps a cleanup problem from taking the place of the first
        // error, which is rethrown.
        std::error_code ignored;
        stdfs::remove(temporary, ignored);
        throw;
    }
}

void CliInstaller::install_linux(const stdfs::path& cli_path) {
    const stdfs::path local_bin = stdfs::path(home_dir()) / ".local" / "bin";
    const stdfs::path install_path = local_bin / "orvel";
    const QString local_bin_text = qt_path(local_bin);
    const QString install_text = qt_path(install_path);
    if (ask().question(parent_, "Install CLI Tool", linux_install_question(local_bin_text),
                       QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes) != QMessageBox::Yes)
        return;

    try {
        runner_.run([&](const CancelCheck& cancelled) {
            // Must come before replace_file, which needs the folder; one that exists already is no
            // error.
            stdfs::create_directories(local_bin);
            replace_file(cli_path, install_path);
            process::RunOptions options;
            options.cancelled = cancelled;
            process::run({"sync"}, seconds(5), options);  // best effort
            // replace_file brought the source's mode along, which may lack execute rights. 0755
            // lets everyone read and run the program, and the --version check below depends on it.
            stdfs::permissions(install_path, static_cast<stdfs::perms>(0755));
        });

        std::optional<QString> verified;
        const Check check = check_version(runner_, install_path, seconds(10));
        switch (check.outcome) {
            case Check::Outcome::verified:
                verified = check.text;
                break;
            // The program ran and reported a failure, so the success box is skipped, though the
            // copied file stays in place. A timeout or an error proves nothing against the copy,
            // so both go on with `verified` empty.
            case Check::Outcome::failed:
                ask().warning(parent_, "Verification Failed", verification_failed_text(check.text));
                log_.log_error("CLI verification failed: " + check.text);
                return;
            case Check::Outcome::timed_out:
                log_.log_success("CLI tool installed to " + install_text);
                log_.log_warning("Verification timed out - likely due to first-run initialization");
                log_.log_info("Please verify manually: orvel --version");
                break;
            case Check::Outcome::error:
                log_.log_warning("CLI verification error: " + check.text);
                break;
        }

        // getenv returns null for an unset variable, and a std::string must not be built from
        // null. This is the PATH of this process; a terminal may have another.
        const char* path = std::getenv("PATH");
        const bool on_path = linux_path_has_dir(path ? path : "", local_bin.string(), home_dir());
        const auto [title, text] = linux_success_box(install_text, local_bin_text, verified, on_path);
        ask().information(parent_, title, text);
        log_.log_success("CLI tool installed to " + install_text);
        if (verified) log_.log_info("Verified: " + *verified);
    } catch (const stdfs::filesystem_error& error) {
        // This clause has to stand before the one for std::exception, its base class: the error
        // code picks the text with the commands for copying by hand.
        const QString text = to_qt(error.what());
        if (is_permission_error(error.code()))
            ask().critical(parent_, "Installation Failed",
                           linux_permission_text(text, qt_path(cli_path), install_text));
        else
            ask().critical(parent_, "Installation Failed", install_failed_text(text));
        log_.log_error("CLI installation failed: " + text);
    } catch (const std::exception& error) {
        ask().critical(parent_, "Installation Failed", install_failed_text(to_qt(error.what())));
        log_.log_error("CLI installation failed: " + to_qt(error.what()));
    }
}

// The copy runs as a script under osascript, with administrator rights, instead of through
// replace_file. Its failures therefore arrive as a process result and not as an exception.
void CliInstaller::install_macos(const stdfs::path& cli_path) {
    const QString install_text = MACOS_INSTALL_PATH;
    if (ask().question(parent_, "Install CLI Tool", macos_install_question(), QMessageBox::Yes | QMessageBox::No,
                       QMessageBox::Yes) != QMessageBox::Yes)
        return;
    const process::RunResult copy = runner_.run([&](const CancelCheck& cancelled) {
        process::RunOptions options;
        options.separate_stderr = true;
        options.cancelled = cancelled;
        // The 60 seconds include the time the user takes to answer the administrator prompt.
        return process::run(macos_install_argv(cli_path.string(), MACOS_INSTALL_PATH), seconds(60), options);
    });
    if (!copy.started || copy.cancelled) {
        const QString error = copy.started ? "cancelled" : "could not start osascript";
        ask().critical(parent_, "Installation Failed", install_failed_text(error));
        log_.log_error("CLI installation failed: " + error);
        return;
    }
    if (copy.timed_out) {
        ask().critical(parent_, "Installation Timeout",
                       "Installation timed out. Please try again or install manually.");
        log_.log_error("CLI installation timed out");
        return;
    }
    if (copy.exit_code != 0) {
        // Dismissing the prompt is the user's own choice, so it gets a log line and no error box.
        if (macos_user_cancelled(copy.exit_code, copy.error)) {
            log_.log_info("CLI installation cancelled by user");
            return;
        }
        const std::string error = text::trim(copy.error);
        const QString shown = error.empty() ? QString("Unknown error") : to_qt(error);
        ask().critical(parent_, "Installation Failed", install_failed_text(shown));
        log_.log_error("CLI installation failed: " + shown);
        return;
    }

    const Check check = check_version(runner_, MACOS_INSTALL_PATH, seconds(15));
    // Unlike on Linux, each outcome has its own box and returns. A timeout counts as likely
    // success, while a check that could not be completed gives a warning.
    switch (check.outcome) {
        case Check::Outcome::verified:
            ask().information(parent_, "Success", macos_success_text(check.text));
            log_.log_success("CLI tool installed to " + install_text);
            log_.log_info("Security quarantine cleared (xattr -cr)");
            log_.log_info("Verified: " + check.text);
            return;
        case Check::Outcome::failed:
            ask().warning(parent_, "Verification Failed", verification_failed_text(check.text));
            log_.log_error("CLI verification failed: " + check.text);
            return;
        case Check::Outcome::timed_out:
            ask().information(parent_, "Installation Likely Successful", macos_likely_success_text(install_text));
            log_.log_success("CLI tool installed to " + install_text);
            log_.log_warning("Verification timed out - this is normal on first install");
            log_.log_info("macOS Gatekeeper may cause delays on first run");
            return;
        case Check::Outcome::error:
            ask().warning(parent_, "Verification Failed", macos_verification_error_text(check.text));
            log_.log_error("CLI verification error: " + check.text);
            return;
    }
}

// The installed program is not run here: the success box rests on the copy ending without an
// exception.
void CliInstaller::install_windows(const stdfs::path& cli_path) {
    const char* local_app_data = std::getenv("LOCALAPPDATA");
    const QString default_dir = to_qt(windows_default_install_dir(
        local_app_data ? std::optional<std::string>(local_app_data) : std::nullopt, home_dir()));
    // No does not refuse the installation; it opens a file dialog for another place. Cancel is the
    // answer that ends it.
    const auto answer = ask().question(parent_, "Install CLI Tool", windows_install_question(default_dir),
                                       QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::Yes);
    QString dest_path;
    if (answer == QMessageBox::Yes) {
        dest_path = default_dir + "\\orvel.exe";
    } else if (answer == QMessageBox::No) {
        const auto chosen =
            ask().save_file_name(parent_, "Save CLI Tool", to_qt(home_dir()) + "/orvel.exe", "Executable (*.exe)");
        if (!chosen || chosen->isEmpty()) {
            log_.log_info("CLI installation cancelled");
            return;
        }
        dest_path = windows_with_exe(*chosen);
    } else {
        log_.log_info("CLI installation cancelled");
        return;
    }
    const stdfs::path destination = to_std(dest_path);
    const QString dest_dir = qt_path(destination.parent_path());
    try {
        // The cancel check is not consulted, so a copy that has begun runs to its end or to an
        // error.
        runner_.run([&](const CancelCheck&) {
            stdfs::create_directories(destination.parent_path());
            replace_file(cli_path, destination);
        });
        const char* path = std::getenv("PATH");
        const auto [title, text] =
            windows_success_box(dest_path, dest_dir, windows_path_has_dir(path ? path : "", to_std(dest_dir)));
        ask().information(parent_, title, text);
        log_.log_success("CLI tool installed to " + dest_path);
    } catch (const stdfs::filesystem_error& error) {
        const QString text = to_qt(error.what());
        ask().critical(parent_, "Installation Failed",
                       is_permission_error(error.code()) ? windows_permission_text(text) : install_failed_text(text));
        log_.log_error("CLI installation failed: " + text);
    }
}

}  // namespace orvel::gui
