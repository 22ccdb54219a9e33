/*
 * Builds a modal form with two line edits filled from the current values and hands back what they
 * hold in cleaned form. OK closes it without checking the fields, so the caller reads new_sku and
 * new_name afterwards and has to handle an empty result.
 */
#include "desktop/shell/rename_connection_dialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "desktop/shell/dialog_buttons.h"
#include "desktop/shell/theme_manager.h"

namespace orvel::gui {

RenameConnectionDialog::RenameConnectionDialog(const QString& sku, const QString& name, ThemeManager* theme_manager,
                                               QWidget* parent)
    : QDialog(parent) {
    setWindowTitle("Rename Connection");
    setModal(true);
    setMinimumWidth(400);

    auto* layout = new QVBoxLayout(this);
    // The heading is rich text, so the SKU is escaped; a "<" in it would otherwise be read as
    // markup.
    auto* heading = new QLabel("Rename connection: <b>" + sku.toHtmlEscaped() + "</b>", this);
    heading->setTextFormat(Qt::RichText);
    layout->addWidget(heading);
    layout->addWidget(new QLabel(QString(), this));

    auto* sku_label = new QLabel("SKU (used for SSH: workstation-<i>sku</i>):", this);
    sku_label->setTextFormat(Qt::RichText);
    layout->addWidget(sku_label);
    sku_input_ = new QLineEdit(sku, this);
    sku_input_->setPlaceholderText("e.g., qx150, mt121");
    layout->addWidget(sku_input_);

    layout->addWidget(new QLabel("Friendly Name:", this));
    name_input_ = new QLineEdit(name, this);
    name_input_->setPlaceholderText("e.g., My QX150 Lab");
    layout->addWidget(name_input_);
    layout->addSpacing(8);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);

    // Without a theme manager the fields and buttons keep the style they inherit.
    if (theme_manager) {
        const QString input = theme_manager->get_input_style();
        sku_input_->setStyleSheet(input);
        name_input_->setStyleSheet(input);
        style_dialog_buttons(*buttons, *theme_manager);
    }
}

// Reads the field at the time of the call: " QX150 " gives "qx150", and a field of spaces alone
// gives none.
std::optional<QString> RenameConnectionDialog::new_sku() const {
    const QString text = sku_input_->text().trimmed().toLower();
    return text.isEmpty() ? std::nullopt : std::optional(text);
}

std::optional<QString> RenameConnectionDialog::new_name() const {
    const QString text = name_input_->text().trimmed();
    return text.isEmpty() ? std::nullopt : std::optional(text);
}

}  // namespace orvel::gui
