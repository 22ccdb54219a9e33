#pragma once

class QDialogButtonBox;

namespace orvel::gui {

class ThemeManager;

/// Gives a dialog's OK/Cancel row the window's button look: the accepting button "info", the
/// others "secondary", no style icons.
void style_dialog_buttons(QDialogButtonBox& buttons, const ThemeManager& theme_manager);

}  // namespace orvel::gui
