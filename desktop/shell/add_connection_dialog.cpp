/*
 * Collects the URL, SKU and name for a new classroom connection and checks them before the dialog
 * can close as accepted. The OK button runs validate_and_accept(), which leaves the dialog open
 * after a warning and calls accept() only once every check has passed. The caller then reads
 * get_values(), which fills in what was left blank. Both steps rely on existing_skus_, a list
 * copied in at construction, so a SKU registered while the dialog is open is not noticed here.
 */
#include "desktop/shell/add_connection_dialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>
#include <stdexcept>

#include "core/registry/connection_manager.h"
#include "desktop/common/ask.h"
#include "desktop/common/qt_text.h"
#include "desktop/shell/dialog_buttons.h"
#include "desktop/shell/dialog_style.h"
#include "desktop/shell/theme_manager.h"

namespace orvel::gui {
namespace {

constexpr const char* TOGGLE_CLOSED = "Advanced Options  ▸";
constexpr const char* TOGGLE_OPEN = "Advanced Options  ▾";
constexpr const char* TOGGLE_STYLE = R"(
QPushButton { text-align: left; font-weight: bold; color: #888888; border: none; padding: 6px; background: transparent; }
QPushButton:hover { color: #cccccc; }
)";

}  // namespace

// The widgets must exist before the theme is applied, because _apply_theme() dereferences the
// three fields and the button box. Without a theme manager the dialog keeps its default look.
AddConnectionDialog::AddConnectionDialog(QWidget* parent, ThemeManager* theme_manager, QStringList existing_skus)
    : QDialog(parent), existing_skus_(std::move(existing_skus)) {
    setup_ui();
    if (theme_manager) _apply_theme(theme_manager);
}

void AddConnectionDialog::setup_ui() {
    setWindowTitle("Add Classroom Connection");
    setModal(true);
    setMinimumWidth(500);

    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(16);

    auto* connection = new QGroupBox("Connection", this);
    auto* connection_layout = new QVBoxLayout(connection);
    connection_layout->addWidget(new QLabel("Server URL:", connection));
    url_input_ = new QLineEdit(connection);
    url_input_->setPlaceholderText("Paste VYP lab URL or wss://server/socks5 ...");
    connection_layout->addWidget(url_input_);
    layout->addWidget(connection);

    advanced_toggle_ = new QPushButton(TOGGLE_CLOSED, this);
    advanced_toggle_->setCheckable(true);
    advanced_toggle_->setChecked(false);
    advanced_toggle_->setCursor(Qt::PointingHandCursor);
    advanced_toggle_->setStyleSheet(TOGGLE_STYLE);
    // The button's checked state drives the section: each change goes to _toggle_advanced(), so
    // the arrow and the visibility cannot drift apart.
    connect(advanced_toggle_, &QPushButton::toggled, this, &AddConnectionDialog::_toggle_advanced);
    layout->addWidget(advanced_toggle_, 0, Qt::AlignLeft);

    advanced_widget_ = new QGroupBox("Classroom Details (Optional)", this);
    auto* details = new QFormLayout(advanced_widget_);
    details->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
    details->setFieldGrowthPolicy(QFormLayout::ExpandingFieldsGrow);
    sku_input_ = new QLineEdit(advanced_widget_);
    sku_input_->setPlaceholderText("e.g. QX150 (auto-generated if blank)");
    name_input_ = new QLineEdit(advanced_widget_);
    name_input_->setPlaceholderText("e.g. Tessiro Basics");
    details->addRow("Course SKU:", sku_input_);
    details->addRow("Course Name:", name_input_);
    // Hidden to match the unchecked button and its closed arrow. A hidden field is still read, so
    // text typed before the section was closed is validated and returned.
    advanced_widget_->hide();
    layout->addWidget(advanced_widget_);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    // OK goes through the checks instead of straight to QDialog::accept(); Cancel needs none.
    connect(buttons, &QDialogButtonBox::accepted, this, &AddConnectionDialog::validate_and_accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    buttons_ = buttons;
}

void AddConnectionDialog::_apply_theme(ThemeManager* theme_manager) {
    const QString input = dialog_input_style(*theme_manager);
    for (QLineEdit* field : {url_input_, sku_input_, name_input_}) field->setStyleSheet(input);
    style_dialog_buttons(*buttons_, *theme_manager);
}

void AddConnectionDialog::_toggle_advanced(bool open) {
    advanced_widget_->setVisible(open);
    advanced_toggle_->setText(open ? TOGGLE_OPEN : TOGGLE_CLOSED);
    // Lets the window grow for the opened section and shrink again once it is closed.
    adjustSize();
}

void AddConnectionDialog::validate_and_accept() {
    if (url_input_->text().trimmed().isEmpty()) {
        ask().warning(this, "Missing URL", "Please enter a server URL.");
        return;
    }
    // The SKU is checked as typed apart from outer spaces; a blank one skips all SKU checks, since
    // get_values() generates it.
    const QString sku = sku_input_->text().trimmed();
    if (!sku.isEmpty()) {
        // Looked up in lower case because get_values() returns it that way: "QX150" is searched as
        // "qx150".
        if (existing_skus_.contains(sku.toLower())) {
            ask().warning(this, "Duplicate SKU",
                          "A connection with SKU '" + sku +
                              "' already exists.\nPlease use a different SKU or leave blank for auto-generation.");
            return;
        }
        // Anchored at both ends, so a single foreign character rejects the whole text: "my-course"
        // passes, "my course" does not. Being static, the pattern is built once.
        static const QRegularExpression allowed("^[A-Za-z0-9._-]+$");
        if (!allowed.match(sku).hasMatch()) {
            ask().warning(this, "Invalid SKU",
                          "SKU can only contain letters, numbers, dots, hyphens, and underscores.\n\n"
                          "Example: QX150, MT121, my-course");
            return;
        }
        // The registry's own rule (its length limit among it), so that a connect never starts a
        // tunnel for a SKU the registry would then refuse to record.
        try {
            validate_sku(to_std(sku));
        } catch (const std::invalid_argument& e) {
            ask().warning(this, "Invalid SKU", to_qt(e.what()));
            return;
        }
    }
    accept();
}

// Tries numbers upwards and takes the first gap: with "conn-1" and "conn-3" taken it returns
// "conn-2". The comparison is exact, and the loop ends because the list is finite.
QString AddConnectionDialog::next_automatic_sku(const QStringList& taken) {
    for (int n = 1;; ++n) {
        const QString candidate = QString("conn-%1").arg(n);
        if (!taken.contains(candidate)) return candidate;
    }
}

AddConnectionValues AddConnectionDialog::get_values() const {
    AddConnectionValues values;
    values.sku = sku_input_->text().trimmed().toLower();
    // The SKU is settled before the name, since a blank name falls back to it: with both fields
    // blank and nothing taken, SKU and name are both "conn-1".
    if (values.sku.isEmpty()) values.sku = next_automatic_sku(existing_skus_);
    values.name = name_input_->text().trimmed();
    if (values.name.isEmpty()) values.name = values.sku;
    values.url = url_input_->text().trimmed();
    return values;
}

}  // namespace orvel::gui
