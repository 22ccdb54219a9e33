#pragma once
#include <QDialog>
#include <QString>
#include <functional>
#include <optional>
#include <string>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace orvel::gui {

class OffGuiRunner;
class ThemeManager;

/// Points a Firefox profile at a classroom's SOCKS5 proxy, back to a direct connection, or
/// restores the profile's user.js from before our first change; shows the chosen profile's
/// proxy state. The files are the Firefox proxy configurator's; this dialog gathers the values,
/// calls it and reports.
class FirefoxProxyDialog final : public QDialog {
    Q_OBJECT

public:
    /// `socks_port` 0 offers 1080. `runner` (may be null) takes the file work off the GUI thread.
    FirefoxProxyDialog(QWidget* parent = nullptr, ThemeManager* theme_manager = nullptr, int socks_port = 0,
                       OffGuiRunner* runner = nullptr);

    /// The chosen profile's directory, or none for "(Default Profile)".
    std::optional<std::string> get_selected_profile_path() const;
    int initial_port() const { return initial_port_; }

    QLabel* status_label() const { return status_label_; }
    QLabel* profile_label() const { return profile_label_; }
    QLineEdit* host_input() const { return host_input_; }
    QSpinBox* port_input() const { return port_input_; }
    QCheckBox* proxy_dns_check() const { return proxy_dns_check_; }
    QComboBox* profile_combo() const { return profile_combo_; }
    QPushButton* refresh_button() const { return refresh_button_; }
    QPushButton* enable_button() const { return enable_btn_; }
    QPushButton* disable_button() const { return disable_btn_; }
    QPushButton* restore_button() const { return restore_btn_; }

public slots:
    void load_status();
    void enable_proxy();
    void disable_proxy();
    void restore_backup();

private:
    void setup_ui(ThemeManager* theme_manager);
    void load_profiles();
    void show_status_error(const QString& error);
    /// Runs `work` through the runner when there is one, else here.
    template <class Work>
    auto call(Work work);

    int initial_port_;
    OffGuiRunner* runner_;
    QLabel* status_label_ = nullptr;
    QLabel* profile_label_ = nullptr;
    QPushButton* refresh_button_ = nullptr;
    QLineEdit* host_input_ = nullptr;
    QSpinBox* port_input_ = nullptr;
    QCheckBox* proxy_dns_check_ = nullptr;
    QComboBox* profile_combo_ = nullptr;
    QPushButton* enable_btn_ = nullptr;
    QPushButton* disable_btn_ = nullptr;
    QPushButton* restore_btn_ = nullptr;
};

}  // namespace orvel::gui
