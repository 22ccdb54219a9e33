#pragma once
#include <QString>
#include <filesystem>

#include "desktop/shell/colour_table.h"

namespace orvel::gui {

/// The window's one theme object: a light and a dark colour table with the same keys, the one
/// in use (dark unless the preference file says light), and the style sheets built from it.
/// Used on the GUI thread only.
class ThemeManager final {
public:
    /// ~/.orvel_gui_theme.json
    static std::filesystem::path default_preference_file();

    /// Starts dark, then reads the preference file.
    explicit ThemeManager(std::filesystem::path preference_file = default_preference_file());

    /// The table of the current theme.
    const ColourTable& get_theme() const;
    /// The table of "light" or "dark" (the dark one for any other name).
    const ColourTable& table(const QString& name) const;
    /// "light" or "dark" becomes current and is saved at once; any other name changes nothing.
    void set_theme(const QString& name);
    /// Switches and saves; gives the new name.
    QString toggle_theme();
    QString get_current_theme_name() const { return current_theme_; }
    bool is_dark() const { return current_theme_ == "dark"; }

    /// A missing file changes nothing; "light" or "dark" in it becomes current; any other value
    /// leaves the theme as it is; a file that cannot be read or parsed, or whose top level is no
    /// object, gives dark.
    void load_theme_preference();
    /// Writes {"theme": "<name>"} (no line end) atomically; a failure is ignored.
    void save_theme_preference() const;

    QString get_main_window_style() const;
    /// Kinds: primary, success, danger, warning, info, action, secondary, small; any other kind
    /// gets the primary sheet.
    QString get_button_style(const QString& kind = "primary") const;
    QString get_input_style() const;
    QString get_terminal_style() const;

    const std::filesystem::path& preference_file() const { return preference_file_; }

private:
    std::filesystem::path preference_file_;
    QString current_theme_ = "dark";
    ColourTable light_;
    ColourTable dark_;
};

}  // namespace orvel::gui
