/*
 * Extends the main window's style sheet with rules for dialogs, filled with colours of the current
 * theme.
 */
#include "desktop/shell/dialog_style.h"

#include "desktop/shell/theme_manager.h"

namespace orvel::gui {

QString dialog_style_sheet(const ThemeManager& theme_manager) {
    const ColourTable& colours = theme_manager.get_theme();
    // The added rules come last, so they win over equally specific ones before them. Both %3 marks
    // receive "btn_info".
    return theme_manager.get_main_window_style() +
           QString(R"(
QGroupBox QLabel, QGroupBox QCheckBox { background-color: transparent; }
QCheckBox { spacing: 8px; }
QCheckBox::indicator { width: 14px; height: 14px; border: 1px solid %1; border-radius: 3px; background-color: %2; }
QCheckBox::indicator:checked { border: 1px solid %3; background-color: %3; }
)")
               .arg(colours["border_primary"], colours["bg_input"], colours["btn_info"]);
}

}  // namespace orvel::gui
