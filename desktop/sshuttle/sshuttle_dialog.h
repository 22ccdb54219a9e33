#pragma once
#include <QDialog>
#include <QString>
#include <optional>
#include <vector>

#include "core/registry/connection_manager.h"

class QCheckBox;
class QComboBox;
class QDialogButtonBox;
class QLineEdit;

namespace orvel::gui {

class ThemeManager;

/// What the sshuttle dialog hands back.
struct SSHuttleValues {
    QString username;  ///< stripped
    QString hostname;  ///< stripped
    bool include_zqp = false;
    /// The custom address stripped (custom choice), else the bastion's or the utility host's.
    QString dns_server;
    bool dns_is_custom = false;
};

/// Asks for the classroom, target, extra subnet and lab DNS server of an sshuttle session.
/// Reads the registry once, when it is built.
class SSHuttleDialog final : public QDialog {
    Q_OBJECT

public:
    SSHuttleDialog(QWidget* parent, ThemeManager* theme_manager);

    SSHuttleValues get_values() const;
    /// The SKU of the classroom chosen; none when the dialog has no classroom choice.
    std::optional<QString> get_selected_sku() const;

    QComboBox* classroom_combo() const { return classroom_combo_; }
    QLineEdit* user_input() const { return user_input_; }
    QLineEdit* host_input() const { return host_input_; }
    QComboBox* quick_select() const { return quick_select_; }
    QCheckBox* zqp_check() const { return zqp_check_; }
    QCheckBox* utility_check() const { return utility_check_; }
    QCheckBox* bastion_check() const { return bastion_check_; }
    QCheckBox* custom_check() const { return custom_check_; }
    QLineEdit* custom_dns_input() const { return custom_dns_input_; }

private:
    void setup_ui(ThemeManager* theme_manager);
    /// Keeps exactly one DNS box checked; `box` just changed.
    void on_dns_toggled(QCheckBox* box, bool checked);

    std::vector<ConnectionRecord> classrooms_;
    QComboBox* classroom_combo_ = nullptr;
    QLineEdit* user_input_ = nullptr;
    QLineEdit* host_input_ = nullptr;
    QComboBox* quick_select_ = nullptr;
    QCheckBox* zqp_check_ = nullptr;
    QCheckBox* utility_check_ = nullptr;
    QCheckBox* bastion_check_ = nullptr;
    QCheckBox* custom_check_ = nullptr;
    QLineEdit* custom_dns_input_ = nullptr;
    QDialogButtonBox* buttons_ = nullptr;
};

}  // namespace orvel::gui
