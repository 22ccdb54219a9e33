#pragma once
#include <QString>

class QFormLayout;

namespace orvel::gui {

class ThemeManager;

/// The window's sheet for a dialog, with what a dialog holds beyond the sheet's widgets: labels
/// and check boxes sit on their group box's colour, and check boxes draw a themed box.
QString dialog_style(const ThemeManager& theme_manager);

/// The theme's input sheet for a dialog's fields, with an arrow on its combo boxes (Qt draws no
/// arrow made of borders).
QString dialog_input_style(const ThemeManager& theme_manager);

/// The combo box arrow for the classroom choice, which keeps fixed dark colours in both themes.
QString classroom_combo_arrow();

/// A form whose labels sit level with their fields and whose fields take the width.
void tidy_form(QFormLayout& form);

}  // namespace orvel::gui
