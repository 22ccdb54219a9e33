#pragma once
#include <QString>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/registry/connection_manager.h"
#include "desktop/common/clean_env.h"

namespace orvel::gui {

class OffGuiRunner;
class OutputTerminal;

/// Opens a new terminal window on the user's desktop running a command line (an SSH or sshuttle
/// session), honouring the terminal choice of the settings file, which is read afresh at every
/// opening. Terminals start through the process layer in a new session and are not waited for,
/// so they outlive the desktop program. Every step says what it did in the log view; each wait
/// goes through the runner. GUI thread only; keeps nothing between openings.
class TerminalLauncher final {
public:
    /// How long a started terminal is given before its exit status decides whether it opened.
    static constexpr std::chrono::milliseconds START_CHECK{300};

    /// Answers whether a program is on the search path.
    using OnPath = std::function<bool(const std::string&)>;

    /// `on_path` defaults to check_command_exists (answers kept for the process's life).
    TerminalLauncher(OffGuiRunner& runner, OutputTerminal& log, const ConnectionManager& registry, OnPath on_path = {});

    /// The settings file's terminal choice; a file that cannot be read logs a warning and gives
    /// no choice.
    TerminalSettings _get_terminal_override();

    /// Linux: the custom command, else the configured terminal, else the first working terminal
    /// of the auto-detection order. True when a terminal opened.
    bool _open_linux_terminal_with_command(const std::string& cmd, const QString& label = "SSH");
    /// macOS: the custom command, else iTerm when configured, else Terminal.app.
    bool _open_macos_terminal_or_custom(const std::string& cmd, const QString& label = "SSH");
    bool _open_macos_terminal_with_command(const std::string& cmd);
    bool _open_macos_iterm_with_command(const std::string& cmd);
    /// Windows: a new console window titled "ORVEL SSH" (its result is not checked).
    void open_windows_console(const std::string& cmd);

private:
    enum class Started { running_or_ok, failed_at_once };

    bool try_launch(const std::vector<std::string>& argv, const std::string& name, const QString& label,
                    const Environment& env);
    /// Runs the custom command through /bin/sh; true when it still runs or ended with 0 after
    /// START_CHECK. `fallback` names what comes next in the warning lines.
    bool try_custom_command(const std::string& custom, const std::string& cmd, const QString& label,
                            const Environment& env, const QString& fallback);
    /// One macOS application (Terminal or iTerm) by its three methods.
    bool open_macos_app(const std::string& cmd, bool iterm);

    OffGuiRunner& runner_;
    OutputTerminal& log_;
    const ConnectionManager& registry_;
    OnPath on_path_;
};

}  // namespace orvel::gui
