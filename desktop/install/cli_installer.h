#pragma once
#include <QString>
#include <filesystem>

#include "desktop/common/bundled_cli.h"

class QWidget;

namespace orvel::gui {

class OffGuiRunner;
class OutputTerminal;

/// "Install CLI": copies the carried `orvel` where a terminal finds it, checks it with
/// --version, and tells whether its folder is on PATH (which is never changed). Each outcome
/// ends in one box and its log lines.
class CliInstaller final {
public:
    CliInstaller(QWidget* parent, OutputTerminal& log, OffGuiRunner& runner);

    /// The whole action for what the search found.
    void install(const BundledCli& found);
    void install_linux(const std::filesystem::path& cli_path);
    void install_macos(const std::filesystem::path& cli_path);
    void install_windows(const std::filesystem::path& cli_path);

    /// Copies `source` to `target` through a temporary file in the target's folder renamed over
    /// it, so a running copy keeps its file and nobody ever sees half a program. Times and mode
    /// come along. Throws std::filesystem::filesystem_error.
    static void replace_file(const std::filesystem::path& source, const std::filesystem::path& target);

private:
    QWidget* parent_;
    OutputTerminal& log_;
    OffGuiRunner& runner_;
};

}  // namespace orvel::gui
