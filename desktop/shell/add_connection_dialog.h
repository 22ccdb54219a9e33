#pragma once
#include <QDialog>
#include <QGroupBox>
#include <QString>
#include <QStringList>

class QDialogButtonBox;
class QLineEdit;
class QPushButton;

namespace orvel::gui {

class ThemeManager;

/// What the add dialog hands to the connect: every text trimmed, the SKU lower-cased.
struct AddConnectionValues {
    QString sku;
    QString name;
    QString url;
};

/// Asks for a lab URL and, in its advanced section, an optional SKU and name for a new
/// classroom. The SKU is checked against the registry's SKUs (read once, when the dialog is
/// built) and the registry's SKU rule before the dialog accepts, so nothing starts for a SKU
/// the registry would refuse.
class AddConnectionDialog final : public QDialog {
    Q_OBJECT

public:
    AddConnectionDialog(QWidget* parent = nullptr, ThemeManager* theme_manager = nullptr,
                        QStringList existing_skus = {});

    /// Call after the dialog was accepted. A blank SKU becomes the first free "conn-<n>".
    AddConnectionValues get_values() const;
    /// The first "conn-<n>", n from 1 up, that `taken` does not hold.
    static QString next_automatic_sku(const QStringList& taken);

    QLineEdit* url_input() const { return url_input_; }
    QLineEdit* sku_input() const { return sku_input_; }
    QLineEdit* name_input() const { return name_input_; }
    QPushButton* advanced_toggle() const { return advanced_toggle_; }
    QWidget* advanced_widget() const { return advanced_widget_; }

public slots:
    void validate_and_accept();

private slots:
    void _toggle_advanced(bool open);

private:
    void setup_ui();
    void _apply_theme(ThemeManager* theme_manager);

    QStringList existing_skus_;
    QLineEdit* url_input_ = nullptr;
    QLineEdit* sku_input_ = nullptr;
    QLineEdit* name_input_ = nullptr;
    QPushButton* advanced_toggle_ = nullptr;
    QGroupBox* advanced_widget_ = nullptr;
    QDialogButtonBox* buttons_ = nullptr;
};

}  // namespace orvel::gui
