/*
 * Opens a terminal window that runs a given command, trying one way after another until one works
 * and logging the outcome for the user. The user's settings come first, then the platform's own
 * choices: the auto-detection list on Linux, iTerm or Terminal on macOS. On those two, programs
 * are started and waited for inside runner_.run, while log_ is used only outside it, once the
 * result is back. The Linux and custom-command paths judge a start by a short wait: a program
 * still running or ended with status 0 counts as opened, and any other status moves on to the next
 * way.
 */
#include "desktop/ssh/terminal_launcher.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>

#include "core/app/cancel.h"
#include "core/fs/atomic_file.h"
#include "core/process/run.h"
#include "core/process/which.h"
#include "core/text/strings.h"
#include "desktop/common/child_reaper.h"
#include "desktop/common/off_gui_runner.h"
#include "desktop/common/qt_text.h"
#include "desktop/shell/output_terminal.h"
#include "desktop/ssh/terminal_commands.h"

namespace orvel::gui {
namespace {

// Bounds what goes into a log line, however much a terminal writes: 16 full reads of the 4096-byte
// buffer.
constexpr std::size_t STDERR_LIMIT = 64 * 1024;
constexpr std::chrono::seconds OSASCRIPT_LIMIT{10};
constexpr std::chrono::seconds OPEN_LIMIT{10};
constexpr std::chrono::seconds OPEN_APP_LIMIT{5};
constexpr std::chrono::seconds XATTR_LIMIT{60};

/// A private, already unlinked file for a child's error output: it cannot fill a pipe, and it
/// goes away by itself.
class ErrorCapture final {
public:
    ErrorCapture() {
        const char* tmp = std::getenv("TMPDIR");
        std::string name = std::string(tmp && *tmp ? tmp : "/tmp") + "/orvel-terminal-XXXXXX";
        // mkostemp replaces the X's in place, so name must be a writable buffer and holds the real
        // path afterwards. O_CLOEXEC keeps this descriptor from slipping into other programs
        // started meanwhile.
        fd_ = ::mkostemp(name.data(), O_CLOEXEC);
        // Only the name goes; the data lives until the last descriptor is closed. A terminal that
        // outlives this object can therefore go on writing to it.
        if (fd_ >= 0) ::unlink(name.c_str());
    }
    ~ErrorCapture() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor a second time.
    ErrorCapture(const ErrorCapture&) = delete;
    ErrorCapture& operator=(const ErrorCapture&) = delete;

    int fd() const { return fd_; }
    // pread takes its own offset, so the text is read from the start wherever earlier writes left
    // the file position. Gives an empty text when the file could not be created.
    std::string text() const {
        std::string out;
        if (fd_ < 0) return out;
        char buffer[4096];
        off_t offset = 0;
        while (out.size() < STDERR_LIMIT) {
            const ssize_t n = ::pread(fd_, buffer, sizeof buffer, offset);
            if (n <= 0) break;
            out.append(buffer, static_cast<std::size_t>(n));
            offset += n;
        }
        return out;
    }

private:
    int fd_ = -1;
};

/// What a started program did within the start check: still running (its PID), or ended.
struct StartCheck {
    // Without an exit_status the program was still running at the check, and pid is then what has
    // to be reaped later.
    pid_t pid = -1;
    std::optional<int> exit_status;
};

QString trimmed_text(const std::string& bytes) { return to_qt(drop_invalid_utf8(bytes)).trimmed(); }

}  // namespace

TerminalLauncher::TerminalLauncher(OffGuiRunner& runner, OutputTerminal& log, const ConnectionManager& registry,
                                   OnPath on_path)
    : runner_(runner), log_(log), registry_(registry), on_path_(std::move(on_path)) {
    // An empty on_path means the real search; passing one lets a caller decide which programs seem
    // installed.
    if (!on_path_) on_path_ = [](const std::string& name) { return check_command_exists(name); };
}

// Blank values are dropped here, so callers need only test whether a setting is present. A value
// that stays keeps its surrounding blanks. Settings that cannot be read act like none at all,
// after a warning, and the launch goes on with the defaults.
TerminalSettings TerminalLauncher::_get_terminal_override() {
    try {
        TerminalSettings settings = registry_.get_terminal_settings();
        if (settings.app && text::trim(*settings.app).empty()) settings.app.reset();
        if (settings.custom_command && text::trim(*settings.custom_command).empty()) settings.custom_command.reset();
        return settings;
    } catch (const std::exception& e) {
        log_.log_warning("Could not read terminal settings: " + to_qt(e.what()));
    }
    return {};
}

// False means "try the next one": the program could not be started, or it ended with an error
// within START_CHECK, and the reason has been logged.
bool TerminalLauncher::try_launch(const std::vector<std::string>& argv, const std::string& name, const QString& label,
                                  const Environment& env) {
    const QString shown = to_qt(name);
    ErrorCapture errors;
    StartCheck check;
    try {
        check = runner_.run([&](const CancelCheck& cancelled) {
            process::SpawnOptions options;
            options.stderr_fd = errors.fd();
            // A session of its own detaches the terminal from ours, so signals sent to our
            // terminal's process group do not reach it.
            options.new_session = true;
            options.env = environment_entries(env);
            StartCheck started;
            started.pid = process::spawn(argv, options);
            // Gives a terminal that rejects its arguments or finds no display time to exit;
            // polling right after the spawn would report nearly every program as running.
            sleep_for(START_CHECK, cancelled);
            started.exit_status = process::poll_exit(started.pid);
            return started;
        });
    } catch (const std::exception& e) {
        log_.log_warning(shown + " error: " + to_qt(e.what()));
        return false;
    }
    // Status 0 this early is no failure: gnome-terminal, for one, hands the window to its server
    // process and exits.
    if (check.exit_status && *check.exit_status != 0) {
        log_.log_warning(shown + " failed: " + trimmed_text(errors.text()));
        return false;
    }
    // Only a program that is still running is left to the reaper, so that it does not remain as a
    // zombie after its window closes.
    if (!check.exit_status) reap_when_ended(check.pid);
    log_.log_success("Opened " + label + " in " + shown);
    return true;
}

// The text is run by /bin/sh, so the user's setting may use shell syntax. A misspelt program makes
// the shell exit with 127, which leads to the fallback. `fallback` is only the end of the warning,
// such as " to autodetect"; what happens next is up to the caller.
bool TerminalLauncher::try_custom_command(const std::string& custom, const std::string& cmd, const QString& label,
                                          const Environment& env, const QString& fallback) {
    const std::string formatted = format_custom_terminal_command(custom, cmd);
    log_.log_info("Using configured custom terminal command: " + to_qt(formatted));
    StartCheck check;
    try {
        check = runner_.run([&](const CancelCheck& cancelled) {
            process::SpawnOptions options;
            // Its output goes where ours goes.
            options.stdout_fd = STDOUT_FILENO;
            options.stderr_fd = STDERR_FILENO;
            options.new_session = true;
            options.env = environment_entries(env);
            StartCheck started;
            started.pid = process::spawn({"/bin/sh", "-c", formatted}, options);
            sleep_for(START_CHECK, cancelled);
            started.exit_status = process::poll_exit(started.pid);
            return started;
        });
    } catch (const std::exception& e) {
        log_.log_warning("custom_command failed: " + to_qt(e.what()) + " - falling back" + fallback);
        return false;
    }
    // The same test as in try_launch: running, or ended with 0, counts as opened.
    if (!check.exit_status || *check.exit_status == 0) {
        if (!check.exit_status) reap_when_ended(check.pid);
        log_.log_success("Opened " + label + " via custom_command");
        return true;
    }
    log_.log_warning("custom_command exited immediately - falling back" + fallback);
    return false;
}

// A custom command takes precedence over a configured app. If it fails, the app is not tried; the
// search goes straight to auto-detection. False means no terminal on the list could be opened.
bool TerminalLauncher::_open_linux_terminal_with_command(const std::string& cmd, const QString& label) {
    Environment env = get_clean_env_for_subprocess();
    // Else gnome-terminal started from inside a GNOME terminal hands the window to that one's server.
    env.erase("GNOME_TERMINAL_SCREEN");
    env.erase("GNOME_TERMINAL_SERVICE");

    const TerminalSettings choice = _get_terminal_override();
    if (choice.custom_command) {
        if (try_custom_command(*choice.custom_command, cmd, label, env, " to autodetect")) return true;
    } else if (choice.app) {
        const QString configured = to_qt(text::trim(*choice.app));
        // `name` is the program to look up, `configured` the user's own spelling for the messages:
        // " GNOME-Console " is looked up as kgx but reported as "GNOME-Console".
        std::string name = text::to_lower(text::trim(*choice.app));
        if (const auto alias = LINUX_TERMINAL_APP_ALIASES.find(name); alias != LINUX_TERMINAL_APP_ALIASES.end())
            name = alias->second;
        if (on_path_(name)) {
            const auto argv = is_known_linux_terminal(name) ? _linux_terminal_argv(name, cmd)
                                                            : generic_linux_terminal_argv(name, cmd);
            if (try_launch(argv, name, label, env)) return true;
            log_.log_warning("Configured terminal '" + configured + "' failed - falling back to autodetect");
        } else {
            log_.log_warning("Configured terminal '" + configured + "' not found - falling back to autodetect");
        }
    }

    // Being installed is not enough: a terminal that is found but fails to start only passes the
    // turn to the next in the list.
    for (const auto& name : LINUX_TERMINAL_AUTODETECT_ORDER) {
        if (!on_path_(name)) continue;
        if (try_launch(_linux_terminal_argv(name, cmd), name, label, env)) return true;
    }
    return false;
}

// Unlike on Linux, a failed custom command still leaves the configured app in play. An app other
// than "iterm" or "iterm2", or none, means Terminal, which is also the fallback when iTerm fails.
bool TerminalLauncher::_open_macos_terminal_or_custom(const std::string& cmd, const QString& label) {
    const TerminalSettings choice = _get_terminal_override();
    if (choice.custom_command &&
        try_custom_command(*choice.custom_command, cmd, label, get_clean_env_for_subprocess(), QString()))
        return true;
    const std::string app = choice.app ? text::to_lower(text::trim(*choice.app)) : "";
    if ((app == "iterm" || app == "iterm2") && _open_macos_iterm_with_command(cmd)) {
        log_.log_success("Opened " + label + " in new iTerm window");
        return true;
    }
    if (_open_macos_terminal_with_command(cmd)) {
        log_.log_success("Opened " + label + " in new Terminal window");
        return true;
    }
    return false;
}

bool TerminalLauncher::_open_macos_terminal_with_command(const std::string& cmd) { return open_macos_app(cmd, false); }

bool TerminalLauncher::_open_macos_iterm_with_command(const std::string& cmd) { return open_macos_app(cmd, true); }

// Three ways, from best to weakest: a script that makes the application run the command, a script
// file it opens, and the bare application with the command shown for the user to copy. The last
// one also returns true, since a window is open.
bool TerminalLauncher::open_macos_app(const std::string& cmd, bool iterm) {
    const QString prefix = iterm ? "iTerm " : "";
    const std::string app = iterm ? "iTerm" : "Terminal";
    const auto run = [this](std::vector<std::string> argv, std::chrono::milliseconds limit) {
        return runner_.run([&](const CancelCheck& cancelled) {
            process::RunOptions options;
            // Keeps the error text apart, so that warnings can quote it without normal output
            // mixed in.
            options.separate_stderr = true;
            options.cancelled = cancelled;
            return process::run(argv, limit, options);
        });
    };

    // 1. AppleScript.
    const std::string script = iterm ? macos_iterm_applescript(cmd) : macos_terminal_applescript(cmd);
    const auto scripted = run({"osascript", "-e", script}, OSASCRIPT_LIMIT);
    // exit_code is looked at only after ruling out a program that never started or was stopped by
    // its limit.
    if (scripted.started && !scripted.timed_out && scripted.exit_code == 0) return true;
    if (!scripted.started)
        log_.log_warning(prefix + "osascript method failed: cannot start osascript");
    else if (scripted.timed_out)
        log_.log_warning(prefix + "osascript timed out");
    else
        log_.log_warning(prefix + "osascript method failed: " + trimmed_text(scripted.error));

    // 2. A script file the application opens.
    try {
        // Terminal executes a ".command" file, so it needs the execute bits.
        const auto file =
            fs::write_fresh_temp_file(".command", macos_command_file_text(cmd), std::filesystem::perms(0755));
        // Clears the file's extended attributes before it is opened. The result is not looked at:
        // whether this worked or not, open is tried next.
        run({"xattr", "-cr", file.string()}, XATTR_LIMIT);
        const auto opened = run({"open", "-a", app, file.string()}, OPEN_LIMIT);
        // Leaves for the catch below, which logs it and lets the third way have its turn.
        if (opened.timed_out) throw std::runtime_error("open timed out");
        if (opened.started && opened.exit_code == 0) {
            // The file stays in place here, because open can return before the application has
            // read it. It is removed only when open reports a failure.
            log_.log_info(iterm ? "Launched iTerm via .command script" : "Launched via .command script");
            return true;
        }
        log_.log_warning("open -a " + to_qt(app) + " failed: " + trimmed_text(opened.error));
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
    } catch (const std::exception& e) {
        log_.log_warning(prefix + "Script method failed: " + to_qt(e.what()));
    }

    // 3. The bare application, the command left to the user.
    const auto bare = run({"open", "-a", iterm ? "iTerm" : "Terminal.app"}, OPEN_APP_LIMIT);
    if (bare.started && !bare.timed_out && bare.exit_code == 0) {
        log_.log_warning(prefix + (iterm ? "opened" : "Terminal opened") + " but command not executed automatically");
        log_.log_info("Please run manually: " + to_qt(cmd));
        return true;
    }
    if (!bare.started || bare.timed_out)
        log_.log_warning(iterm ? "open -a iTerm failed: " + QString(bare.timed_out ? "timed out" : "cannot start open")
                               : "open Terminal.app failed: " +
                                     QString(bare.timed_out ? "timed out" : "cannot start open"));
    return false;
}

// The interpreter started with /c ends once `start` has created the window; the second one, with
// /k, stays there and runs cmd. "ORVEL SSH" fills the title argument of start. There is no start
// check and no log line, and an exception from spawn goes to the caller.
void TerminalLauncher::open_windows_console(const std::string& cmd) {
    process::SpawnOptions options;
    options.new_session = true;
    options.env = environment_entries(get_clean_env_for_subprocess());
    const pid_t pid = process::spawn({"cmd", "/c", "start", "ORVEL SSH", "cmd", "/k", cmd}, options);
    // pid belongs to the short-lived outer interpreter, not to the one in the new window.
    reap_when_ended(pid);
}

}  // namespace orvel::gui
