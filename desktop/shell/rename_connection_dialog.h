#pragma once
#include <QDialog>
#include <QString>
#include <optional>

class QLineEdit;

namespace orvel::gui {

class ThemeManager;

/// Asks for a classroom's new SKU and friendly name, both filled with the current values.
class RenameConnectionDialog final : public QDialog {
    Q_OBJECT

public:
    RenameConnectionDialog(const QString& sku, const QString& name, ThemeManager* theme_manager = nullptr,
                           QWidget* parent = nullptr);

    /// The SKU field trimmed and lower-cased; none when empty.
    std::optional<QString> new_sku() const;
    /// The name field trimmed; none when empty.
    std::optional<QString> new_name() const;

    QLineEdit* sku_input() const { return sku_input_; }
    QLineEdit* name_input() const { return name_input_; }

private:
    QLineEdit* sku_input_ = nullptr;
    QLineEdit* name_input_ = nullptr;
};

}  // namespace orvel::gui
