/*
 * Lets the user edit the stored SSH and terminal settings. The constructor opens the registry
 * read-only, builds the form and fills it with the current values; Save trims the fields, turns
 * blanks into defaults or no value and hands everything over in one update_settings call. The
 * terminal widgets exist only where terminal_choices returns entries, so the code that fills,
 * styles and saves them checks for null first. A failed save shows the error and keeps the dialog
 * open with what was typed.
 */
#include "desktop/settings/settings_dialog.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <exception>
#include <optional>

#include "core/app/lab_settings.h"
#include "core/registry/connection_manager.h"
#include "desktop/common/ask.h"
#include "desktop/common/qt_text.h"
#include "desktop/shell/dialog_buttons.h"
#include "desktop/shell/dialog_style.h"
#include "desktop/shell/theme_manager.h"

namespace orvel::gui {
namespace {

constexpr const char* HINT_STYLE = "color: #888888; font-style: italic; font-size: 11px;";

// Maps a blank field to no value, so that spaces alone and an empty field mean the same; "
// ~/.ssh/lab " comes out as "~/.ssh/lab".
std::optional<std::string> value_or_none(const QString& text) {
    const QString stripped = text.trimmed();
    if (stripped.isEmpty()) return std::nullopt;
    return to_std(stripped);
}

}  // namespace

// Each pair is the label shown and the value stored. The entry with the empty value must stay
// first: _load_current_settings falls back to row 0 when nothing matches, and _on_save turns the
// empty value into no value.
const std::vector<TerminalChoice> LINUX_TERMINAL_CHOICES = {
    {"Auto-detect (recommended)", ""},
    {"Ptyxis", "ptyxis"},
    {"GNOME Terminal", "gnome-terminal"},
    {"GNOME Console", "gnome-console"},
    {"Konsole", "konsole"},
    {"Xfce Terminal", "xfce4-terminal"},
    {"MATE Terminal", "mate-terminal"},
    {"Terminator", "terminator"},
    {"Tilix", "tilix"},
    {"LXTerminal", "lxterminal"},
    {"Kitty", "kitty"},
    {"Alacritty", "alacritty"},
    {"Foot", "foot"},
    {"WezTerm", "wezterm"},
    {"xterm", "xterm"},
};

// Same layout, with auto-detect in row 0. Stored values are compared without regard to case, so
// "Terminal" also matches a saved "terminal".
const std::vector<TerminalChoice> MACOS_TERMINAL_CHOICES = {
    {"Auto-detect (Terminal.app)", ""},
    {"Terminal.app", "Terminal"},
    {"iTerm2", "iterm"},
};

const std::vector<TerminalChoice>& terminal_choices(Platform platform) {
    // Static because the function returns a reference, which must outlive the call.
    static const std::vector<TerminalChoice> none;
    switch (platform) {
        case Platform::Linux:
            return LINUX_TERMINAL_CHOICES;
        case Platform::MacOS:
            return MACOS_TERMINAL_CHOICES;
        case Platform::Windows:
            break;
    }
    return none;
}

SettingsDialog::SettingsDialog(QWidget* parent, ThemeManager* theme_manager, Platform platform)
    : QDialog(parent),
      choices_(terminal_choices(platform)),
      // Opening writes nothing; the first save prepares ~/.orvel as usual.
      registry_(std::make_unique<ConnectionManager>(ConnectionManager::open_read_only())) {
    setup_ui(theme_manager);
    _load_current_settings();
}

// Defined here, where ConnectionManager is a complete type, as destroying the registry_ pointer
// needs.
SettingsDialog::~SettingsDialog() = default;

void SettingsDialog::setup_ui(ThemeManager* theme_manager) {
    setWindowTitle("ORVEL Settings");
    setModal(true);
    // Wide enough for the identity file's hint to show whole.
    setMinimumWidth(640);
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(12);

    auto* intro = new QLabel(
        "Saved to <code>~/.orvel/settings.conf</code> and used for every new SSH / SSHuttle connection. "
        "Leave a field blank to use the ORVEL default.",
        this);
    intro->setTextFormat(Qt::RichText);
    intro->setWordWrap(true);
    intro->setStyleSheet("color: #888888;");
    layout->addWidget(intro);

    auto* ssh = new QGroupBox("SSH", this);
    auto* ssh_form = new QFormLayout(ssh);
    tidy_form(*ssh_form);
    user_input_ = new QLineEdit(ssh);
    user_input_->setPlaceholderText(DEFAULT_LAB_USER);
    identity_input_ = new QLineEdit(ssh);
    identity_input_->setPlaceholderText("~/.ssh/id_rsa (blank = default SSH key)");
    browse_button_ = new QPushButton("Browse...", ssh);
    connect(browse_button_, &QPushButton::clicked, this, &SettingsDialog::_browse_identity_file);
    auto* identity_row = new QHBoxLayout();
    identity_row->addWidget(identity_input_, 1);
    identity_row->addWidget(browse_button_);
    extra_options_input_ = new QLineEdit(ssh);
    extra_options_input_->setPlaceholderText("e.g. ServerAliveInterval 60");
    ssh_form->addRow("Username:", user_input_);
    ssh_form->addRow("Identity file:", identity_row);
    ssh_form->addRow("Extra SSH options:", extra_options_input_);
    layout->addWidget(ssh);

    auto* terminal = new QGroupBox("Terminal (used by the SSH / SSHuttle buttons)", this);
    // An empty list (Windows) leaves terminal_combo_ and custom_command_input_ uncreated; only a
    // note is shown. Loading and saving take a null terminal_combo_ as the sign for that.
    if (!choices_.empty()) {
        auto* terminal_form = new QFormLayout(terminal);
        tidy_form(*terminal_form);
        terminal_combo_ = new QComboBox(terminal);
        // The value travels as item data and is what _on_save reads, so labels can be reworded
        // without touching saved settings.
        for (const auto& [label, value] : choices_) terminal_combo_->addItem(label, value);
        custom_command_input_ = new QLineEdit(terminal);
        custom_command_input_->setPlaceholderText("e.g. my-terminal --tab -e {cmd}");
        auto* hint = new QLabel(
            "If \"Custom command\" is set, it is used instead of the dropdown above. <code>{cmd}</code> is replaced "
            "with the SSH/SSHuttle command ORVEL would normally run.",
            terminal);
        hint->setTextFormat(Qt::RichText);
        hint->setWordWrap(true);
        hint->setStyleSheet(HINT_STYLE);
        terminal_form->addRow("Preferred terminal:", terminal_combo_);
        terminal_form->addRow("Custom command:", custom_command_input_);
        terminal_form->addRow(hint);
    } else {
        auto* terminal_layout = new QVBoxLayout(terminal);
        auto* note = new QLabel("Terminal selection is not applicable on Windows.", terminal);
        note->setStyleSheet(HINT_STYLE);
        terminal_layout->addWidget(note);
    }
    layout->addWidget(terminal);

    buttons_ = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, this);
    // Save goes to _on_save, not straight to accept, so that a failed write can keep the dialog
    // open. Cancel discards the edits.
    connect(buttons_, &QDialogButtonBox::accepted, this, &SettingsDialog::_on_save);
    connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons_);

    if (theme_manager) {
        setStyleSheet(dialog_style(*theme_manager));
        const QString input = dialog_input_style(*theme_manager);
        // The null check covers the two terminal widgets, which are not there on Windows.
        for (QWidget* field : std::initializer_list<QWidget*>{user_input_, identity_input_, extra_options_input_,
                                                              terminal_combo_, custom_command_input_})
            if (field) field->setStyleSheet(input);
        browse_button_->setStyleSheet(theme_manager->get_button_style("secondary"));
        style_dialog_buttons(*buttons_, *theme_manager);
    }
}

QPushButton* SettingsDialog::save_button() const { return buttons_->button(QDialogButtonBox::Save); }

void SettingsDialog::_load_current_settings() {
    try {
        const SSHSettings ssh = registry_->get_ssh_settings();
        user_input_->setText(to_qt(ssh.user));
        identity_input_->setText(to_qt(ssh.identity_file.value_or("")));
        extra_options_input_->setText(to_qt(ssh.extra_options.value_or("")));
        if (!terminal_combo_) return;
        const TerminalSettings terminal = registry_->get_terminal_settings();
        // A saved " iTerm " becomes "iterm" and, on macOS, selects row 2. A missing app gives an
        // empty string, which the isEmpty test keeps from matching, so row stays 0 and auto-detect
        // is shown.
        const QString app = to_qt(terminal.app.value_or("")).trimmed().toLower();
        int row = 0;
        for (int i = 0; i < static_cast<int>(choices_.size()); ++i) {
            if (!choices_[i].second.isEmpty() && choices_[i].second.toLower() == app) {
                row = i;
                break;
            }
        }
        terminal_combo_->setCurrentIndex(row);
        custom_command_input_->setText(to_qt(terminal.custom_command.value_or("")));
    } catch (const std::exception&) {
        // An unreadable file shows the defaults; saving then reports what is wrong.
    }
}

void SettingsDialog::_browse_identity_file() {
    const QString ssh_dir = QDir::home().filePath(".ssh");
    // No path leaves the field as it was. A chosen one only goes into the field; it is stored when
    // the user saves.
    if (const auto path = ask().open_file_name(this, "Select SSH Identity File", ssh_dir, "All Files (*)"))
        identity_input_->setText(*path);
}

void SettingsDialog::_on_save() {
    const QString user = user_input_->text().trimmed();
    // A blank user is stored as the default lab user, while blank identity and options are passed
    // as no value.
    const SettingUpdates ssh = {
        {"user", user.isEmpty() ? std::string(DEFAULT_LAB_USER) : to_std(user)},
        {"identity_file", value_or_none(identity_input_->text())},
        {"extra_options", value_or_none(extra_options_input_->text())},
    };
    // Stays empty without a terminal box, so the update then carries no terminal settings at all.
    std::optional<SettingUpdates> terminal;
    if (terminal_combo_) {
        terminal = SettingUpdates{
            {"app", value_or_none(terminal_combo_->currentData().toString())},
            {"custom_command", value_or_none(custom_command_input_->text())},
        };
    }
    try {
        // Both groups go in one call, so one failure report covers them.
        registry_->update_settings(ssh, terminal);
    } catch (const std::exception& e) {
        ask().critical(this, "Save Failed", "Could not save settings:\n" + to_qt(e.what()));
        // Returning before accept keeps the dialog and its fields, so the user can correct them
        // and try again.
        return;
    }
    accept();
}

}  // namespace orvel::gui
