/*
 * Builds the form that asks for an SSH user, host and port, and hands back what was entered. The
 * classroom list is read once, during construction; it decides the host filled in, the entries of
 * the quick choice and whether the tip is shown. A quick choice only writes into the host field,
 * so that field alone holds the host, and both the returned values and the SOCKS port are worked
 * out from its text at the time of the call.
 */
#include "desktop/ssh/ssh_dialog.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QVBoxLayout>
#include <exception>

#include "core/app/constants.h"
#include "desktop/common/qt_text.h"
#include "desktop/shell/dialog_buttons.h"
#include "desktop/shell/dialog_style.h"
#include "desktop/shell/theme_manager.h"

namespace orvel::gui {
namespace {

// A registry that cannot be read counts as one without classrooms, so the dialog still opens and a
// host can be typed by hand.
std::vector<ConnectionRecord> read_classrooms() {
    try {
        return ConnectionManager::open_read_only().list_connections();
    } catch (const std::exception&) {
    }
    return {};
}

QString workstation_of(const QString& sku) { return "workstation-" + sku; }

}  // namespace

// classrooms_ has to be filled before setup_ui, which picks the host and the quick entries from
// it. Styling comes last because it needs the widgets setup_ui creates; a null theme manager skips
// it.
SSHDialog::SSHDialog(QWidget* parent, ThemeManager* theme_manager, const std::optional<QString>& selected_sku)
    : QDialog(parent), classrooms_(read_classrooms()) {
    setup_ui(selected_sku);
    if (theme_manager) {
        setStyleSheet(dialog_style(*theme_manager));
        const QString input = dialog_input_style(*theme_manager);
        for (QWidget* field : std::initializer_list<QWidget*>{user_input_, host_input_, port_input_, quick_select_})
            field->setStyleSheet(input);
        style_dialog_buttons(*buttons_, *theme_manager);
    }
}

void SSHDialog::setup_ui(const std::optional<QString>& selected_sku) {
    setWindowTitle("SSH Connection");
    setModal(true);
    setMinimumWidth(450);
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(12);

    auto* details = new QGroupBox("Connection Details", this);
    auto* form = new QFormLayout(details);
    tidy_form(*form);
    user_input_ = new QLineEdit(DEFAULT_LAB_USER, details);
    user_input_->setPlaceholderText("e.g., trainee, root");
    host_input_ = new QLineEdit(details);
    port_input_ = new QSpinBox(details);
    port_input_->setRange(1, 65535);
    port_input_->setValue(22);
    // Typed, not stepped: the theme's sheet leaves no room for step arrows.
    port_input_->setButtonSymbols(QAbstractSpinBox::NoButtons);
    port_input_->setMinimumWidth(110);
    port_input_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    form->addRow("Username:", user_input_);
    form->addRow("Hostname:", host_input_);
    form->addRow("Port:", port_input_);
    layout->addWidget(details);

    // The host: the selected classroom's workstation, else the only classroom's.
    std::optional<QString> prefill;
    // A selected SKU "ab1" gives "workstation-ab1" without being looked up in the list; with an
    // empty list it is ignored. Two classrooms and no selection leave the field empty, as neither
    // is the obvious one.
    if (selected_sku && !classrooms_.empty())
        prefill = workstation_of(*selected_sku);
    else if (classrooms_.size() == 1)
        prefill = workstation_of(to_qt(classrooms_.front().sku));
    if (prefill) {
        host_input_->setText(*prefill);
        host_input_->setPlaceholderText(*prefill);
    } else {
        host_input_->setPlaceholderText(QString("e.g., ") + LAB_WORKSTATION_HOST);
    }

    auto* quick = new QGroupBox("Quick Select", this);
    auto* quick_layout = new QVBoxLayout(quick);
    quick_select_ = new QComboBox(quick);
    quick_select_->addItem("-- Select a host --");
    if (classrooms_.size() >= 2) {
        for (const auto& record : classrooms_) quick_select_->addItem(workstation_of(to_qt(record.sku)));
    } else {
        quick_select_->addItem(LAB_WORKSTATION_HOST);
    }
    // Connected only after the entries are in, because adding the first one already changes the
    // current text.
    connect(quick_select_, &QComboBox::currentTextChanged, this, &SSHDialog::on_quick_select);
    quick_layout->addWidget(quick_select_);
    if (!classrooms_.empty()) {
        hint_label_ = new QLabel(
            "Tip: Use workstation-SKU hostnames to route through the correct classroom proxy automatically.", quick);
        hint_label_->setWordWrap(true);
        hint_label_->setStyleSheet("color: #888888; font-size: 11px; font-style: italic;");
        quick_layout->addWidget(hint_label_);
    }
    layout->addWidget(quick);

    buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons_, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons_);
}

// The leading "-- Select a host --" entry is no host; going back to it keeps what the field holds.
void SSHDialog::on_quick_select(const QString& text) {
    if (!text.startsWith("--")) host_input_->setText(text);
}

SSHDialogValues SSHDialog::get_values() const {
    return {user_input_->text().trimmed(), host_input_->text().trimmed(), port_input_->value()};
}

// Both sides are lower-cased, so "Workstation-AB1" finds the SKU "ab1". The separator is part of
// the match: "workstation-xab1" does not belong to "ab1".
int SSHDialog::get_selected_socks_port() const {
    const QString host = host_input_->text().trimmed().toLower();
    for (const auto& record : classrooms_) {
        const QString sku = to_qt(record.sku).toLower();
        if (host.endsWith("-" + sku) || host.endsWith("." + sku)) return record.socks5_port;
    }
    return SOCKS5_PORT;
}

}  // namespace orvel::gui
