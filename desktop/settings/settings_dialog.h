#pragma once
#include <QDialog>
#include <QString>
#include <memory>
#include <utility>
#include <vector>

#include "core/app/platform.h"

class QComboBox;
class QDialogButtonBox;
class QLineEdit;
class QPushButton;

namespace orvel {
class ConnectionManager;
}

namespace orvel::gui {

class ThemeManager;

/// One row of the terminal choice: the label shown and the settings file's `app` value (empty:
/// no value, auto-detection).
using TerminalChoice = std::pair<QString, QString>;

extern const std::vector<TerminalChoice> LINUX_TERMINAL_CHOICES;
extern const std::vector<TerminalChoice> MACOS_TERMINAL_CHOICES;
/// The platform's table; none on Windows, where the terminal is not chosen.
const std::vector<TerminalChoice>& terminal_choices(Platform platform);

/// Edits the [ssh] and [terminal] sections of ~/.orvel/settings.conf. Loads them when built;
/// Save writes only the keys it shows and closes the dialog as accepted; a failed save shows
/// its box and keeps the dialog open as typed.
class SettingsDialog final : public QDialog {
    Q_OBJECT

public:
    SettingsDialog(QWidget* parent, ThemeManager* theme_manager, Platform platform = current_platform());
    ~SettingsDialog() override;

    QLineEdit* user_input() const { return user_input_; }
    QLineEdit* identity_input() const { return identity_input_; }
    QLineEdit* extra_options_input() const { return extra_options_input_; }
    /// Null on Windows.
    QComboBox* terminal_combo() const { return terminal_combo_; }
    QLineEdit* custom_command_input() const { return custom_command_input_; }
    QPushButton* browse_button() const { return browse_button_; }
    QPushButton* save_button() const;

public slots:
    void _browse_identity_file();
    void _on_save();

private:
    void setup_ui(ThemeManager* theme_manager);
    void _load_current_settings();

    const std::vector<TerminalChoice>& choices_;
    std::unique_ptr<ConnectionManager> registry_;
    QLineEdit* user_input_ = nullptr;
    QLineEdit* identity_input_ = nullptr;
    QPushButton* browse_button_ = nullptr;
    QLineEdit* extra_options_input_ = nullptr;
    QComboBox* terminal_combo_ = nullptr;
    QLineEdit* custom_command_input_ = nullptr;
    QDialogButtonBox* buttons_ = nullptr;
};

}  // namespace orvel::gui
