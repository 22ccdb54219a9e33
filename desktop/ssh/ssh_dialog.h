#pragma once
#include <QDialog>
#include <QString>
#include <optional>
#include <vector>

#include "core/registry/connection_manager.h"

class QComboBox;
class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QSpinBox;

namespace orvel::gui {

class ThemeManager;

/// What the SSH dialog hands back: user and host stripped, and the port.
struct SSHDialogValues {
    QString user;
    QString host;
    int port = 22;
};

/// Asks for the user, host and port of an SSH session into a classroom, with a quick choice of
/// the classrooms' workstations. Reads the registry once, when it is built.
class SSHDialog final : public QDialog {
    Q_OBJECT

public:
    SSHDialog(QWidget* parent, ThemeManager* theme_manager, const std::optional<QString>& selected_sku);

    SSHDialogValues get_values() const;
    /// The SOCKS5 port of the first classroom whose SKU ends the host ("-<sku>" or ".<sku>"),
    /// else 1080.
    int get_selected_socks_port() const;

    QLineEdit* user_input() const { return user_input_; }
    QLineEdit* host_input() const { return host_input_; }
    QSpinBox* port_input() const { return port_input_; }
    QComboBox* quick_select() const { return quick_select_; }
    /// The tip under the quick choice; null when no classroom exists.
    QLabel* hint_label() const { return hint_label_; }

private:
    void setup_ui(const std::optional<QString>& selected_sku);
    void on_quick_select(const QString& text);

    std::vector<ConnectionRecord> classrooms_;
    QLineEdit* user_input_ = nullptr;
    QLineEdit* host_input_ = nullptr;
    QSpinBox* port_input_ = nullptr;
    QComboBox* quick_select_ = nullptr;
    QLabel* hint_label_ = nullptr;
    QDialogButtonBox* buttons_ = nullptr;
};

}  // namespace orvel::gui
