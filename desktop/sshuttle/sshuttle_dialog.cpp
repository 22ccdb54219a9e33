/*
 * Shows a modal form for an sshuttle session and turns the widgets' state into plain values. The
 * constructor first takes a snapshot of the registry's connections, and setup_ui then builds the
 * form from it, so connections added later do not appear in an open dialog. The DNS boxes are
 * ordinary check boxes that on_dns_toggled holds to a single choice, and get_values relies on that
 * rule. The getters only read widgets, so a caller can use them once the dialog has closed, as
 * long as the object exists.
 */
#include "desktop/sshuttle/sshuttle_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>
#include <iterator>

#include "core/app/constants.h"
#include "desktop/common/qt_text.h"
#include "desktop/shell/dialog_buttons.h"
#include "desktop/shell/dialog_style.h"
#include "desktop/shell/theme_manager.h"

namespace orvel::gui {
namespace {

constexpr const char* NOTE_STYLE = "color: #888888; font-size: 11px;";
// The classroom choice keeps the classroom list's dark look in both themes.
const QString CLASSROOM_FRAME_STYLE = R"(
QFrame#classroomFrame { background-color: #21262d; border: 1px solid #30363d; border-radius: 6px; padding: 4px; }
QFrame#classroomFrame QLabel { color: #c9d1d9; background: transparent; border: none; font-weight: bold; }
QFrame#classroomFrame QComboBox { background-color: #0d1117; color: #c9d1d9; border: 1px solid #30363d;
                                  border-radius: 4px; padding: 4px 8px; }
QFrame#classroomFrame QComboBox QAbstractItemView { background-color: #0d1117; color: #c9d1d9;
                                                    selection-background-color: #1a4d2e; }
)";

// A registry that cannot be opened or listed gives an empty list, the same as one without
// connections. The dialog then still opens, just without the classroom frame.
std::vector<ConnectionRecord> read_classrooms() {
    try {
        return ConnectionManager::open_read_only().list_connections();
    } catch (const std::exception&) {
    }
    return {};
}

QLabel* note(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setStyleSheet(NOTE_STYLE);
    return label;
}

QString lab_host(const char* name) { return QString("%1.%2").arg(name, VPN_DOMAIN); }

}  // namespace

// The classrooms must be loaded before setup_ui runs, since their number decides whether the
// classroom frame exists and which hosts the quick list offers.
SSHuttleDialog::SSHuttleDialog(QWidget* parent, ThemeManager* theme_manager)
    : QDialog(parent), classrooms_(read_classrooms()) {
    setup_ui(theme_manager);
}

void SSHuttleDialog::setup_ui(ThemeManager* theme_manager) {
    setWindowTitle("SSHuttle VPN Connection");
    setModal(true);
    setMinimumWidth(500);
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(12);

    // With no classrooms classroom_combo_ stays null, and get_selected_sku depends on that to
    // answer none.
    if (!classrooms_.empty()) {
        auto* frame = new QFrame(this);
        frame->setObjectName("classroomFrame");
        frame->setStyleSheet(CLASSROOM_FRAME_STYLE + classroom_combo_arrow());
        auto* row = new QVBoxLayout(frame);
        row->addWidget(new QLabel("Select Classroom Connection:", frame));
        classroom_combo_ = new QComboBox(frame);
        // The SKU is stored as item data next to the label, so the label's wording can change
        // without affecting what get_selected_sku returns.
        for (const auto& record : classrooms_)
            classroom_combo_->addItem(
                QString("%1 - %2 (port %3)").arg(to_qt(record.sku), to_qt(record.name)).arg(record.socks5_port),
                to_qt(record.sku));
        classroom_combo_->setCurrentIndex(0);
        row->addWidget(classroom_combo_);
        layout->addWidget(frame);
    }

    auto* target = new QGroupBox("Target System", this);
    auto* target_form = new QFormLayout(target);
    tidy_form(*target_form);
    // User and host start at the same constants that sshuttle_command_line compares with, so
    // fields left untouched add no --user or --host.
    user_input_ = new QLineEdit(SSHUTTLE_DEFAULT_USER, target);
    user_input_->setPlaceholderText("SSH user");
    host_input_ = new QLineEdit(SSHUTTLE_DEFAULT_HOST, target);
    host_input_->setPlaceholderText("Target SSH host");
    quick_select_ = new QComboBox(target);
    quick_select_->addItem("-- Select common host --");
    // With two or more classrooms one shared host name would be ambiguous, so each gets its own
    // entry: SKUs A and B give workstation-A and workstation-B. With none or one, the default host
    // is the single entry.
    if (classrooms_.size() >= 2) {
        for (const auto& record : classrooms_) quick_select_->addItem("workstation-" + to_qt(record.sku));
    } else {
        quick_select_->addItem(SSHUTTLE_DEFAULT_HOST);
    }
    // Choosing an entry overwrites whatever was typed in the host field. The leading "--" marks
    // the placeholder, so going back to it leaves the host alone; a real entry must therefore
    // never start with "--".
    connect(quick_select_, &QComboBox::currentTextChanged, this, [this](const QString& text) {
        if (!text.startsWith("--")) host_input_->setText(text);
    });
    target_form->addRow("Username:", user_input_);
    target_form->addRow("Hostname:", host_input_);
    target_form->addRow("Quick Select:", quick_select_);
    layout->addWidget(target);

    auto* subnets = new QGroupBox("Network Subnets", this);
    auto* subnet_layout = new QVBoxLayout(subnets);
    // Shown for information only: the box is checked, disabled and not kept in a member, so
    // get_values has nothing to report about it.
    auto* lab_network = new QCheckBox(QString("Lab Network (%1)").arg(SSHUTTLE_SUBNET_PRIMARY), subnets);
    lab_network->setChecked(true);
    lab_network->setEnabled(false);
    zqp_check_ = new QCheckBox(QString("Tessiro Network (%1)").arg(SSHUTTLE_SUBNET_ZQP), subnets);
    zqp_check_->setToolTip("Enable for Tessiro courses (QX250, QX350, etc.)");
    subnet_layout->addWidget(lab_network);
    subnet_layout->addWidget(zqp_check_);
    subnet_layout->addWidget(note("  ↳ Enable for Tessiro courses (QX250, QX350, etc.)", subnets));
    layout->addWidget(subnets);

    auto* dns = new QGroupBox("DNS Server", this);
    auto* dns_layout = new QVBoxLayout(dns);
    utility_check_ = new QCheckBox(QString("%1 (%2)").arg(lab_host("utility"), SSHUTTLE_DNS_UTILITY), dns);
    // The starting state is set before the toggled signals are connected below. Connected earlier,
    // this call would run on_dns_toggled while bastion_check_ and custom_check_ are still null.
    utility_check_->setChecked(true);
    bastion_check_ = new QCheckBox(QString("%1 (%2)").arg(lab_host("bastion"), SSHUTTLE_DNS_BASTION), dns);
    custom_check_ = new QCheckBox("Custom DNS Server", dns);
    dns_layout->addWidget(utility_check_);
    dns_layout->addWidget(note("  ↳ Default for most/new courses", dns));
    dns_layout->addWidget(bastion_check_);
    dns_layout->addWidget(note("  ↳ For older/existing courses", dns));
    dns_layout->addWidget(custom_check_);
    auto* custom_row = new QHBoxLayout();
    custom_row->setContentsMargins(24, 0, 0, 0);
    custom_row->addWidget(note("IP Address:", dns));
    custom_dns_input_ = new QLineEdit(dns);
    custom_dns_input_->setPlaceholderText("e.g., 172.25.250.1");
    // Matches the unchecked custom box; from here on on_dns_toggled keeps the field enabled
    // exactly while that box is checked.
    custom_dns_input_->setEnabled(false);
    custom_row->addWidget(custom_dns_input_, 1);
    dns_layout->addLayout(custom_row);
    // Each connection captures its own box, because the handler must know which one changed to
    // tell it from the other two.
    for (QCheckBox* box : {utility_check_, bastion_check_, custom_check_})
        connect(box, &QCheckBox::toggled, this, [this, box](bool checked) { on_dns_toggled(box, checked); });
    layout->addWidget(dns);

    auto* info = new QGroupBox("Information", this);
    auto* info_layout = new QVBoxLayout(info);
    auto* info_text = new QLabel(
        "SSHuttle creates a VPN-like connection that routes traffic through\n"
        "the lab environment. This allows you to access lab resources as if\n"
        "you were directly connected to the lab network.\n"
        "\n"
        "Note: SSHuttle requires sudo/admin privileges to create routes.",
        info);
    info_text->setStyleSheet("font-size: 11px;");
    info_layout->addWidget(info_text);
    layout->addWidget(info);

    buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons_, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons_);

    // Without a theme manager the widgets keep their default look. The manager is used only during
    // construction and not stored, so a later theme change does not restyle an open dialog.
    if (theme_manager) {
        setStyleSheet(dialog_style(*theme_manager));
        const QString input = dialog_input_style(*theme_manager);
        for (QWidget* field :
             std::initializer_list<QWidget*>{user_input_, host_input_, quick_select_, custom_dns_input_})
            field->setStyleSheet(input);
        style_dialog_buttons(*buttons_, *theme_manager);
    }
}

// Makes three independent check boxes act like radio buttons. Checking one clears the others, and
// unchecking the last one is undone. For example, with utility checked, a click on custom clears
// utility and enables the address field; a second click on custom finds no other box checked and
// checks it again.
void SSHuttleDialog::on_dns_toggled(QCheckBox* box, bool checked) {
    QCheckBox* const all[] = {utility_check_, bastion_check_, custom_check_};
    if (checked) {
        for (QCheckBox* other : all) {
            if (other == box) continue;
            // Blocking the signal keeps this clearing from calling the handler again for the other
            // box.
            const QSignalBlocker quiet(other);
            other->setChecked(false);
        }
        // Clearing custom_check_ above was silent, so the address field has to be switched off
        // here when another box takes over.
        custom_dns_input_->setEnabled(box == custom_check_);
        if (box == custom_check_) custom_dns_input_->setFocus();
        return;
    }
    if (box == custom_check_) custom_dns_input_->setEnabled(false);
    // Looks for a checked box other than the one just cleared; if there is one, the choice is
    // still valid and nothing needs restoring.
    const bool another =
        std::any_of(std::begin(all), std::end(all), [box](QCheckBox* b) { return b != box && b->isChecked(); });
    if (!another) {
        // Checked again silently, otherwise the handler would re-enter through its checked branch
        // and move the focus.
        const QSignalBlocker quiet(box);
        box->setChecked(true);
        // The field was disabled a few lines up when custom was cleared, so it is enabled again
        // along with its box.
        if (box == custom_check_) custom_dns_input_->setEnabled(true);
    }
}

// Reads the form as it stands, trimming the text fields but not checking their content. As one DNS
// box is always checked, the final else stands for the utility host.
SSHuttleValues SSHuttleDialog::get_values() const {
    SSHuttleValues values;
    values.username = user_input_->text().trimmed();
    values.hostname = host_input_->text().trimmed();
    values.include_zqp = zqp_check_->isChecked();
    values.dns_is_custom = custom_check_->isChecked();
    if (values.dns_is_custom)
        values.dns_server = custom_dns_input_->text().trimmed();
    else if (bastion_check_->isChecked())
        values.dns_server = SSHUTTLE_DNS_BASTION;
    else
        values.dns_server = SSHUTTLE_DNS_UTILITY;
    return values;
}

std::optional<QString> SSHuttleDialog::get_selected_sku() const {
    if (!classroom_combo_) return std::nullopt;
    return classroom_combo_->currentData().toString();
}

}  // namespace orvel::gui
