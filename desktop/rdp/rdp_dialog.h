/*
 * Declares the dialog that asks for the details of one RDP connection and the plain value struct
 * it hands over. The dialog holds its client and classroom lists as members and its widgets as raw
 * pointers; the accessors expose those widgets, and get_values copies their contents into
 * RDPDialogValues.
 */
#pragma once
#include <QDialog>
#include <QString>
#include <memory>
#include <optional>
#include <vector>

#include "core/rdp/rdp_client.h"
#include "core/registry/connection_manager.h"

// Pointers need only these declarations, which keeps the widget headers out of files that include
// this one.
class QCheckBox;
class QComboBox;
class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace orvel::gui {

class ThemeManager;

/// What the RDP dialog hands to the flow; texts trimmed.
struct RDPDialogValues {
    QString hostname;
    QString ssh_user;
    QString rdp_user;  ///< may be empty
    // The dialog's port boxes allow 1 to 65535.
    int local_port = 3389;
    int remote_port = 3389;
    bool auto_launch = true;
    bool grd_mode = true;
    bool fullscreen = false;
    bool clipboard = true;
    // Empty when no RDP client was detected.
    std::optional<RDPClient> selected_client;
};

/// Target, users, ports, RDP client and options for one RDP connection. The classroom box is
/// shown for information only: the forward always runs through the proxy on port 1080.
class RDPDialog final : public QDialog {
    Q_OBJECT

public:
    /// `rdp_manager`: the window's client cache; none makes a manager (and detects) here.
    RDPDialog(QWidget* parent = nullptr, ThemeManager* theme_manager = nullptr,
              std::shared_ptr<const CrossPlatformRDPManager> rdp_manager = nullptr);

    std::optional<RDPClient> get_selected_client() const;
    RDPDialogValues get_values() const;

    // Null when there are no classrooms to list, or they could not be read.
    QComboBox* classroom_combo() const { return classroom_combo_; }
    QLineEdit* hostname_input() const { return hostname_input_; }
    QLineEdit* ssh_user_input() const { return ssh_user_input_; }
    QLineEdit* rdp_user_input() const { return rdp_user_input_; }
    QSpinBox* local_port_input() const { return local_port_input_; }
    QSpinBox* remote_port_input() const { return remote_port_input_; }
    QComboBox* client_combo() const { return client_combo_; }
    QLabel* client_status_label() const { return client_status_label_; }
    QPushButton* install_help_button() const { return install_help_button_; }
    QCheckBox* grd_check() const { return grd_check_; }
    QCheckBox* auto_launch_check() const { return auto_launch_check_; }
    QCheckBox* fullscreen_check() const { return fullscreen_check_; }
    QCheckBox* clipboard_check() const { return clipboard_check_; }

public slots:
    void _update_client_status();
    void _show_install_help();

private:
    void _load_classrooms();
    void setup_ui(ThemeManager* theme_manager);
    void _populate_client_combo();

    // The constructor makes one if none was passed, so it is not null afterwards; shared because
    // the window may hold it as well.
    std::shared_ptr<const CrossPlatformRDPManager> rdp_manager_;
    // The client box's item data are positions in this list, so changing it means filling the box
    // again.
    std::vector<RDPClient> available_clients_;
    std::vector<ConnectionRecord> classrooms_;

    // These widgets are created in setup_ui and belong to their Qt parents, so nothing here
    // deletes them.
    QComboBox* classroom_combo_ = nullptr;
    QLineEdit* hostname_input_ = nullptr;
    QLineEdit* ssh_user_input_ = nullptr;
    QLineEdit* rdp_user_input_ = nullptr;
    QSpinBox* local_port_input_ = nullptr;
    QSpinBox* remote_port_input_ = nullptr;
    QComboBox* client_combo_ = nullptr;
    QLabel* client_status_label_ = nullptr;
    QPushButton* install_help_button_ = nullptr;
    QCheckBox* grd_check_ = nullptr;
    QCheckBox* auto_launch_check_ = nullptr;
    QCheckBox* fullscreen_check_ = nullptr;
    QCheckBox* clipboard_check_ = nullptr;
    QDialogButtonBox* buttons_ = nullptr;
};

}  // namespace orvel::gui
