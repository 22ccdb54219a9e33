#pragma once
#include <QString>

namespace orvel::gui {

class ThemeManager;

/// The style sheet of a service dialog: the window's sheet, with labels and tick boxes on their
/// group's colour and tick boxes drawn in the theme's colours (the window's sheet leaves them to
/// the platform style, which draws them invisible on some backgrounds).
QString dialog_style_sheet(const ThemeManager& theme_manager);

}  // namespace orvel::gui
