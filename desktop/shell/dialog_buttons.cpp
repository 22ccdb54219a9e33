/*
 * Styles the buttons a box holds at the time of the call, so it has to run after the last one was
 * added.
 */
#include "desktop/shell/dialog_buttons.h"

#include <QDialogButtonBox>
#include <QIcon>
#include <QPushButton>

#include "desktop/shell/theme_manager.h"

namespace orvel::gui {

void style_dialog_buttons(QDialogButtonBox& buttons, const ThemeManager& theme_manager) {
    for (QAbstractButton* button : buttons.buttons()) {
        // Save and Open carry this role as well; Yes does not.
        const bool accepts = buttons.buttonRole(button) == QDialogButtonBox::AcceptRole;
        button->setIcon(QIcon());
        button->setMinimumWidth(90);
        button->setStyleSheet(theme_manager.get_button_style(accepts ? "info" : "secondary"));
    }
}

}  // namespace orvel::gui
