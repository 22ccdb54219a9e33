/*
 * Holds a light and a dark colour table and builds Qt style sheets from whichever is current. The
 * sheet methods fill colour names into a template at each call, so their text fits the theme of
 * that moment and has to be set on the widgets again after a change. The chosen theme is read from
 * a small JSON file at construction and written back by set_theme. Failures with that file are
 * swallowed, so they do not stop the program.
 */
#include "desktop/shell/theme_manager.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>

#include "core/app/constants.h"
#include "core/app/paths.h"
#include "core/fs/atomic_file.h"
#include "desktop/common/qt_text.h"

namespace orvel::gui {
namespace {

// These keys are the names used in the sheet templates, in the button kinds and in the terminal's
// kind colours. A key renamed here has to be renamed there and in the dark table too.
ColourTable light_colours() {
    return {
        {"bg_primary", "#ffffff"},
        {"bg_secondary", "#f5f5f5"},
        {"bg_tertiary", "#e8e8e8"},
        {"bg_terminal", "#1e1e1e"},
        {"bg_input", "#ffffff"},
        {"text_primary", "#333333"},
        {"text_secondary", "#666666"},
        {"text_heading", "#2c3e50"},
        {"text_terminal", "#00ff00"},
        {"text_link", "#0366d6"},
        {"text_error", "#dc3545"},
        {"text_success", "#28a745"},
        {"text_warning", "#ffc107"},
        {"text_info", "#17a2b8"},
        {"border_primary", "#cccccc"},
        {"border_secondary", "#e0e0e0"},
        {"border_focus", "#4a86e8"},
        {"status_connected", "#28a745"},
        {"status_disconnected", "#dc3545"},
        {"status_connecting", "#ffc107"},
        {"btn_primary", "#cc0000"},
        {"btn_primary_hover", "#a30000"},
        {"btn_primary_pressed", "#8a0000"},
        {"btn_success", "#28a745"},
        {"btn_success_hover", "#218838"},
        {"btn_danger", "#dc3545"},
        {"btn_danger_hover", "#c82333"},
        {"btn_warning", "#ffc107"},
        {"btn_warning_hover", "#e0a800"},
        {"btn_info", "#17a2b8"},
        {"btn_info_hover", "#138496"},
        {"btn_secondary", "#6c757d"},
        {"btn_secondary_hover", "#5a6268"},
        {"btn_action", "#0d9488"},
        {"btn_action_hover", "#0f766e"},
        {"btn_disabled_bg", "#d3d3d3"},
        {"btn_disabled_text", "#495057"},
        {"btn_disabled_border", "#adb5bd"},
    };
}

// Has the same keys as the light table, so a sheet can be filled from either one. A key present in
// only one of them would leave its "{key}" unfilled in the other theme.
ColourTable dark_colours() {
    return {
        {"bg_primary", "#1a1a2e"},
        {"bg_secondary", "#16213e"},
        {"bg_tertiary", "#0f3460"},
        {"bg_terminal", "#0d1117"},
        {"bg_input", "#21262d"},
        {"text_primary", "#e6e6e6"},
        {"text_secondary", "#8b949e"},
        {"text_heading", "#ffffff"},
        {"text_terminal", "#39ff14"},
        {"text_link", "#58a6ff"},
        {"text_error", "#f85149"},
        {"text_success", "#3fb950"},
        {"text_warning", "#d29922"},
        {"text_info", "#58a6ff"},
        {"border_primary", "#30363d"},
        {"border_secondary", "#21262d"},
        {"border_focus", "#58a6ff"},
        {"status_connected", "#3fb950"},
        {"status_disconnected", "#f85149"},
        {"status_connecting", "#d29922"},
        {"btn_primary", "#ee0000"},
        {"btn_primary_hover", "#ff3333"},
        {"btn_primary_pressed", "#cc0000"},
        {"btn_success", "#238636"},
        {"btn_success_hover", "#2ea043"},
        {"btn_danger", "#da3633"},
        {"btn_danger_hover", "#f85149"},
        {"btn_warning", "#d4a017"},
        {"btn_warning_hover", "#e6b422"},
        {"btn_info", "#1f6feb"},
        {"btn_info_hover", "#388bfd"},
        {"btn_secondary", "#484f58"},
        {"btn_secondary_hover", "#6e7681"},
        {"btn_action", "#0d9488"},
        {"btn_action_hover", "#14b8a6"},
        {"btn_disabled_bg", "#3d4450"},
        {"btn_disabled_text", "#8b949e"},
        {"btn_disabled_border", "#444c56"},
    };
}

// The braces are part of the searched text, so "{btn_info}" does not match inside
// "{btn_info_hover}", and the braces of the sheet's own blocks stay as they are. No colour
// contains a brace, so the order of the entries does not matter. `text` is a copy, which leaves
// the caller's template unchanged.
QString rules(QString text, const ColourTable& colours) {
    // "{key}" stands for the key's colour; the sheets read better with names than with %1..%9.
    for (const auto& [key, colour] : colours.entries()) text.replace("{" + key + "}", colour);
    return text;
}

}  // namespace

std::filesystem::path ThemeManager::default_preference_file() {
    return std::filesystem::path(home_dir()) / ".orvel_gui_theme.json";
}

// Both tables are filled before the preference is read, and reading it changes only the current
// theme's name.
ThemeManager::ThemeManager(std::filesystem::path preference_file)
    : preference_file_(std::move(preference_file)), light_(light_colours()), dark_(dark_colours()) {
    load_theme_preference();
}

const ColourTable& ThemeManager::get_theme() const { return table(current_theme_); }

// Any name other than "light" gives the dark table, so a lookup always has colours to work with.
const ColourTable& ThemeManager::table(const QString& name) const { return name == "light" ? light_ : dark_; }

// An unknown name is ignored, neither kept nor saved. Nothing is signalled here: widgets keep
// their old sheets until the caller sets new ones.
void ThemeManager::set_theme(const QString& name) {
    if (name != "light" && name != "dark") return;
    current_theme_ = name;
    save_theme_preference();
}

// Returns the theme now in force, so the caller can update its display without asking again.
QString ThemeManager::toggle_theme() {
    set_theme(current_theme_ == "dark" ? "light" : "dark");
    return current_theme_;
}

// A missing file leaves the theme at its initial value. Unreadable content, broken JSON or a
// top-level value that is not an object ends in the catch block and gives dark.
void ThemeManager::load_theme_preference() {
    std::error_code ec;
    if (!std::filesystem::exists(preference_file_, ec)) return;
    try {
        const auto data = nlohmann::json::parse(fs::read_file(preference_file_));
        if (!data.is_object()) throw std::runtime_error("not an object");
        // The default is passed as a JSON value so that an entry of another type, such as 5, is
        // fetched without a type error. It then equals neither name and the current theme stays;
        // the conversion to a string happens only after a match.
        const auto theme = data.value("theme", nlohmann::json("dark"));
        if (theme == "light" || theme == "dark") current_theme_ = to_qt(theme.get<std::string>());
    } catch (const std::exception&) {
        current_theme_ = "dark";
    }
}

void ThemeManager::save_theme_preference() const {
    try {
        std::error_code ec;
        const bool exists = std::filesystem::exists(preference_file_, ec);
        // Mode 0644 is given only when the file is created; for an existing file no mode is
        // passed.
        const auto mode = exists ? std::nullopt : std::optional(std::filesystem::perms(0644));
        // The name is put between the quotes without JSON escaping, which works because set_theme
        // and load_theme_preference let in only "light" and "dark". The content is then, for
        // example, {"theme": "light"}.
        fs::write_file_atomically(preference_file_, "{\"theme\": \"" + to_std(current_theme_) + "\"}", mode);
    } catch (const std::exception&) {
        // The choice then holds for this run only.
    }
}

// The QWidget rule reaches each child below the widget this is set on, so the more specific rules
// after it, such as the one for QGroupBox, are what give those parts a different background. A
// widget with a sheet of its own overrides these rules where the two differ.
QString ThemeManager::get_main_window_style() const {
    return rules(R"(
QMainWindow { background-color: {bg_primary}; }
QWidget { background-color: {bg_primary}; color: {text_primary}; font-family: "Helvetica Neue", "Arial"; }
QLabel { color: {text_primary}; }
QGroupBox {
    font-weight: bold; border: 1px solid {border_primary}; border-radius: 8px;
    margin-top: 12px; padding-top: 10px; background-color: {bg_secondary};
}
QGroupBox::title { subcontrol-origin: margin; left: 15px; padding: 0 8px; color: {text_heading}; }
QTabWidget::pane { border: 1px solid {border_primary}; border-radius: 4px; background-color: {bg_secondary}; }
QTabBar::tab {
    background-color: {bg_tertiary}; color: {text_secondary}; padding: 8px 16px; margin-right: 2px;
    border-top-left-radius: 4px; border-top-right-radius: 4px;
}
QTabBar::tab:selected { background-color: {bg_secondary}; color: {text_primary}; }
QStatusBar { background-color: {bg_tertiary}; color: {text_secondary}; }
)",
                 get_theme());
}

QString ThemeManager::get_button_style(const QString& kind) const {
    // `background`, `hover` and `pressed` are keys of the colour table, but `text` is a literal
    // colour and so stays the same in both themes. A null `pressed` means the kind has no pressed
    // rule.
    struct Kind {
        const char* name;
        const char* background;
        const char* text;
        const char* hover;
        const char* pressed;
        bool disabled_rule;
    };
    static const Kind kinds[] = {
        {"primary", "btn_primary", "white", "btn_primary_hover", "btn_primary_pressed", true},
        {"success", "btn_success", "white", "btn_success_hover", nullptr, true},
        {"danger", "btn_danger", "white", "btn_danger_hover", nullptr, true},
        {"warning", "btn_warning", "#1a1a1a", "btn_warning_hover", nullptr, true},
        {"info", "btn_info", "white", "btn_info_hover", nullptr, false},
        {"action", "btn_action", "white", "btn_action_hover", nullptr, false},
        {"secondary", "btn_secondary", "white", "btn_secondary_hover", nullptr, false},
        {"small", "btn_secondary", "white", "btn_secondary_hover", nullptr, false},
    };
    // Starting at the first entry makes an unknown kind fall back to "primary".
    const Kind* chosen = &kinds[0];
    for (const Kind& k : kinds)
        if (kind == k.name) chosen = &k;

    const ColourTable& colours = get_theme();
    // Wrapping the name in a QString compares the text and not the pointers. "small" shares its
    // colours with "secondary" and differs only in this shape: less padding, a smaller font and no
    // bold.
    const QString shape = QString(chosen->name) == "small"
                              ? "border: none; border-radius: 4px; padding: 6px 12px; font-size: 11px; "
                                "font-weight: normal;"
                              : "border: none; border-radius: 6px; padding: 10px 20px; font-weight: bold; "
                                "font-size: 13px;";
    // In the dark theme "action" gives background #0d9488 with white text, and #14b8a6 on hover.
    // That kind gets no pressed or disabled rule.
    QString sheet = QString("QPushButton { background-color: %1; color: %2; %3 }\n")
                        .arg(colours[chosen->background], chosen->text, shape);
    sheet += QString("QPushButton:hover { background-color: %1; }\n").arg(colours[chosen->hover]);
    // A pressed button is normally hovered as well, and between equally specific rules the later
    // one wins, so this one has to follow the hover rule.
    if (chosen->pressed)
        sheet += QString("QPushButton:pressed { background-color: %1; }\n").arg(colours[chosen->pressed]);
    // Kinds without this rule keep their normal colours when disabled, so such a button does not
    // look disabled through this sheet.
    if (chosen->disabled_rule)
        sheet += rules(
            "QPushButton:disabled { background-color: {btn_disabled_bg}; color: {btn_disabled_text}; "
            "border: 2px solid {btn_disabled_border}; }\n",
            colours);
    return sheet;
}

// The arrow of the combo box is drawn without an image: transparent left and right borders beside
// a coloured top border form a triangle pointing down. It uses the text colour and so follows the
// theme.
QString ThemeManager::get_input_style() const {
    return rules(R"(
QLineEdit {
    background-color: {bg_input}; color: {text_primary}; border: 1px solid {border_primary}; border-radius: 6px;
    padding: 8px 12px; font-size: 14px; min-height: 20px;
}
QLineEdit:focus { border: 2px solid {border_focus}; }
QLineEdit:disabled { background-color: {bg_tertiary}; color: {text_secondary}; }
QSpinBox, QComboBox {
    background-color: {bg_input}; color: {text_primary}; border: 1px solid {border_primary}; border-radius: 6px;
    padding: 8px; font-size: 13px;
}
QComboBox::drop-down { border: none; width: 24px; }
QComboBox::down-arrow {
    image: none; border-left: 5px solid transparent; border-right: 5px solid transparent;
    border-top: 6px solid {text_primary}; margin-right: 8px;
}
QComboBox QAbstractItemView { background-color: {bg_input}; color: {text_primary}; selection-background-color: {btn_info}; }
)",
                 get_theme());
}

// The text colour here shows only where a piece of text has none of its own. OutputTerminal writes
// its colours as spans, and those take precedence over the sheet.
QString ThemeManager::get_terminal_style() const {
    return rules(R"(
QTextEdit {
    background-color: {bg_terminal}; color: {text_terminal}; border: 1px solid {border_primary}; border-radius: 6px;
    padding: 12px; font-family: "Menlo", "Courier New"; font-size: 12px; line-height: 1.4;
}
)",
                 get_theme());
}

}  // namespace orvel::gui
