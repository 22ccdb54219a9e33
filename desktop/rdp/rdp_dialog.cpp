/*
 * Builds the form for one RDP connection and turns its widgets into a plain RDPDialogValues. The
 * constructor first fetches the RDP clients and the registered classrooms, then lays out the
 * widgets from those lists, so both must be loaded before setup_ui runs. The client box stores
 * positions in available_clients_ as item data, and get_selected_client maps the current row back
 * to a client; the status label and get_values both go through it. Nothing is connected here:
 * accepting only closes the dialog, and get_values hands out what was entered.
 */
#include "desktop/rdp/rdp_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>
#include <exception>

#include "core/app/constants.h"
#include "desktop/common/ask.h"
#include "desktop/common/qt_text.h"
#include "desktop/shell/dialog_buttons.h"
#include "desktop/shell/dialog_style.h"
#include "desktop/shell/theme_manager.h"

namespace orvel::gui {
namespace {

// The selectors name the frame's object because QLabel is itself a QFrame: a bare QFrame rule
// would also put the border around the label inside. The string must match the name given with
// setObjectName in setup_ui, or the frame loses this look.
constexpr const char* CLASSROOM_FRAME_STYLE =
    "QFrame#classroomRow { background-color: #21262d; border: 1px solid #30363d; border-radius: 6px; "
    "padding: 4px; }\n"
    "QFrame#classroomRow QLabel { color: #c9d1d9; background: transparent; border: none; }";

constexpr const char* GRD_TOOLTIP =
    "Enable for Linux systems using gnome-remote-desktop (GRD).\n"
    "Uses TLS security and optimized graphics for Wayland.\n"
    "\n"
    "Uncheck for Windows Remote Desktop Server (uses NLA security).";

constexpr const char* GRD_NOTE =
    "<i>💡 <b>Checked:</b> Linux with gnome-remote-desktop (TLS, Wayland-optimized)<br>"
    "&nbsp;&nbsp;&nbsp;&nbsp;<b>Unchecked:</b> Windows Remote Desktop Server (NLA security)</i>";

// Makes a port field that can only hold 1 to 65535, so get_values needs no range check of its own.
QSpinBox* port_box(QWidget* parent) {
    auto* box = new QSpinBox(parent);
    // The range has to come before the value: a new QSpinBox spans 0 to 99, so setting 3389 first
    // would be cut to 99.
    box->setRange(1, 65535);
    box->setValue(DEFAULT_LOCAL_RDP_PORT);
    // The input sheet gives the box a border and padding but no step buttons of its own; Qt then
    // draws them squashed. Ports are typed (the wheel still steps).
    box->setButtonSymbols(QAbstractSpinBox::NoButtons);
    return box;
}

}  // namespace

// Takes the shared manager if one is given. The client list is read once, here, and not refreshed
// while the dialog is open, so the positions stored in the client box stay valid.
RDPDialog::RDPDialog(QWidget* parent, ThemeManager* theme_manager,
                     std::shared_ptr<const CrossPlatformRDPManager> rdp_manager)
    : QDialog(parent), rdp_manager_(std::move(rdp_manager)) {
    if (!rdp_manager_) rdp_manager_ = std::make_shared<const CrossPlatformRDPManager>();
    available_clients_ = rdp_manager_->get_available_clients();
    _load_classrooms();
    setup_ui(theme_manager);
}

// A registry that cannot be read counts as one without classrooms: the list ends up empty,
// setup_ui leaves the whole row out and classroom_combo() stays null. The rest of the dialog works
// without it.
void RDPDialog::_load_classrooms() {
    try {
        classrooms_ = ConnectionManager::open_read_only().list_connections();
    } catch (const std::exception&) {
        classrooms_.clear();
    }
}

void RDPDialog::setup_ui(ThemeManager* theme_manager) {
    setWindowTitle("RDP Connection");
    setMinimumWidth(550);
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(12);

    if (!classrooms_.empty()) {
        auto* frame = new QFrame(this);
        frame->setObjectName("classroomRow");
        frame->setStyleSheet(CLASSROOM_FRAME_STYLE);
        auto* row = new QHBoxLayout(frame);
        row->setContentsMargins(10, 4, 10, 4);
        row->addWidget(new QLabel("Select Classroom Connection:", frame));
        classroom_combo_ = new QComboBox(frame);
        for (std::size_t i = 0; i < classrooms_.size(); ++i) {
            const auto& c = classrooms_[i];
            // A record with sku AB12, name Intro and port 1081 reads "AB12 - Intro (port 1081)".
            // The position is kept as item data, but get_values does not read this box.
            classroom_combo_->addItem(QString("%1 - %2 (port %3)").arg(to_qt(c.sku), to_qt(c.name)).arg(c.socks5_port),
                                      static_cast<int>(i));
        }
        row->addWidget(classroom_combo_, 1);
        layout->addWidget(frame);
    }

    auto* target = new QGroupBox("Target System", this);
    auto* target_form = new QFormLayout(target);
    target_form->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // The defaults are real text, not just placeholders: left untouched, they are what get_values
    // returns. The placeholder shows only once the field is emptied.
    hostname_input_ = new QLineEdit(DEFAULT_RDP_TARGET, target);
    hostname_input_->setPlaceholderText("Target RDP host");
    ssh_user_input_ = new QLineEdit(DEFAULT_LAB_USER, target);
    ssh_user_input_->setPlaceholderText("SSH user for tunnel");
    rdp_user_input_ = new QLineEdit(DEFAULT_LAB_USER, target);
    rdp_user_input_->setPlaceholderText("RDP username (for client)");
    target_form->addRow("Hostname:", hostname_input_);
    target_form->addRow("SSH User:", ssh_user_input_);
    target_form->addRow("RDP User:", rdp_user_input_);
    layout->addWidget(target);

    // Both ports on one row: the dialog must fit a 800-pixel-high screen.
    auto* ports = new QGroupBox("Port Configuration", this);
    auto* ports_row = new QHBoxLayout(ports);
    local_port_input_ = port_box(ports);
    remote_port_input_ = port_box(ports);
    ports_row->addWidget(new QLabel("Local Port:", ports));
    ports_row->addWidget(local_port_input_, 1);
    ports_row->addSpacing(16);
    ports_row->addWidget(new QLabel("Remote Port:", ports));
    ports_row->addWidget(remote_port_input_, 1);
    layout->addWidget(ports);

    auto* client = new QGroupBox("RDP Client", this);
    auto* client_layout = new QVBoxLayout(client);
    auto* client_row = new QHBoxLayout();
    client_row->addWidget(new QLabel("Client:", client));
    client_combo_ = new QComboBox(client);
    client_combo_->setMinimumWidth(300);
    client_row->addWidget(client_combo_, 1);
    client_layout->addLayout(client_row);
    client_status_label_ = new QLabel(client);
    client_status_label_->setWordWrap(true);
    client_layout->addWidget(client_status_label_);
    auto* help_row = new QHBoxLayout();
    install_help_button_ = new QPushButton("📦 Installation Help", client);
    connect(install_help_button_, &QPushButton::clicked, this, &RDPDialog::_show_install_help);
    help_row->addWidget(install_help_button_);
    help_row->addStretch();
    client_layout->addLayout(help_row);
    layout->addWidget(client);

    auto* system = new QGroupBox("Target System Type", this);
    auto* system_layout = new QVBoxLayout(system);
    grd_check_ = new QCheckBox("Linux with gnome-remote-desktop (VOSK 10+, Tovanel 40+)", system);
    grd_check_->setChecked(true);
    grd_check_->setToolTip(GRD_TOOLTIP);
    system_layout->addWidget(grd_check_);
    auto* note = new QLabel(GRD_NOTE, system);
    note->setTextFormat(Qt::RichText);
    note->setWordWrap(true);
    note->setStyleSheet("color: #888; font-size: 11px;");
    system_layout->addWidget(note);
    layout->addWidget(system);

    auto* options = new QGroupBox("Connection Options", this);
    auto* options_layout = new QVBoxLayout(options);
    auto_launch_check_ = new QCheckBox("Auto-launch RDP client after tunnel creation", options);
    auto_launch_check_->setChecked(true);
    fullscreen_check_ = new QCheckBox("Fullscreen mode", options);
    fullscreen_check_->setChecked(false);
    clipboard_check_ = new QCheckBox("Enable clipboard sharing", options);
    clipboard_check_->setChecked(true);
    options_layout->addWidget(auto_launch_check_);
    auto* options_row = new QHBoxLayout();
    options_row->addWidget(fullscreen_check_);
    options_row->addWidget(clipboard_check_);
    options_row->addStretch();
    options_layout->addLayout(options_row);
    layout->addWidget(options);

    buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons_, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons_);

    // The order matters: the box is filled and preselected before its signal is connected, so the
    // slot does not run for each intermediate change. The direct call then sets the label once for
    // the row that ended up current.
    _populate_client_combo();
    _update_client_status();
    connect(client_combo_, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &RDPDialog::_update_client_status);

    if (theme_manager) {
        // The dialog's sheet reaches its children, but a widget's own sheet wins where the two
        // conflict. That is why the colours set earlier on the note and the status label hold.
        setStyleSheet(dialog_style(*theme_manager));
        const QString input = dialog_input_style(*theme_manager);
        for (QWidget* w : std::initializer_list<QWidget*>{hostname_input_, ssh_user_input_, rdp_user_input_,
                                                          local_port_input_, remote_port_input_, client_combo_}) {
            w->setStyleSheet(input);
        }
        install_help_button_->setStyleSheet(theme_manager->get_button_style("secondary"));
        style_dialog_buttons(*buttons_, *theme_manager);
    }
}

// Rows are added in list order, so row number, item data and position in available_clients_ all
// agree.
void RDPDialog::_populate_client_combo() {
    client_combo_->clear();
    if (available_clients_.empty()) {
        // Added without item data; this is how get_selected_client tells the placeholder from a
        // real client.
        client_combo_->addItem("❌ No RDP clients found");
        return;
    }
    for (std::size_t i = 0; i < available_clients_.size(); ++i) {
        const RDPClient& c = available_clients_[i];
        client_combo_->addItem(QString(c.grd_compatible ? "✅ %1" : "⚠️ %1").arg(to_qt(c.name)),
                               static_cast<int>(i));
    }
    // A box filled from empty starts on row 0, and that row stays if the manager names no best
    // client or one not in the list. If the best equals the second entry, i is 1 and row 1 becomes
    // current.
    if (const auto best = rdp_manager_->get_best_client(true)) {
        for (std::size_t i = 0; i < available_clients_.size(); ++i) {
            if (available_clients_[i] == *best) {
                client_combo_->setCurrentIndex(static_cast<int>(i));
                break;
            }
        }
    }
}

std::optional<RDPClient> RDPDialog::get_selected_client() const {
    const QVariant data = client_combo_->currentData();
    if (!data.isValid()) return std::nullopt;
    const int index = data.toInt();
    // Guards the vector access: with three clients only 0, 1 and 2 pass.
    if (index < 0 || static_cast<std::size_t>(index) >= available_clients_.size()) return std::nullopt;
    return available_clients_[static_cast<std::size_t>(index)];
}

// Runs once from setup_ui and then on each change of the client box. Text and colour are set
// together in all three branches, so nothing from the previous client lingers: red for none, green
// for compatible, orange for the rest.
void RDPDialog::_update_client_status() {
    const auto client = get_selected_client();
    if (!client) {
        client_status_label_->setText("⚠️ No RDP client detected. Click 'Installation Help' below.");
        client_status_label_->setStyleSheet("color: #f44336;");
    } else if (client->grd_compatible) {
        client_status_label_->setText(
            QString("✅ %1 is compatible with VOSK 10 gnome-remote-desktop.").arg(to_qt(client->name)));
        client_status_label_->setStyleSheet("color: #4caf50;");
    } else {
        client_status_label_->setText(QString("⚠️ %1 may have issues with VOSK 10 gnome-remote-desktop.\n"
                                              "   Consider installing FreeRDP or Remmina for better compatibility.")
                                          .arg(to_qt(client->name)));
        client_status_label_->setStyleSheet("color: #ff9800;");
    }
}

void RDPDialog::_show_install_help() {
    // Ask's boxes carry no detail section, so the instructions follow the lead text.
    ask().information(this, "RDP Client Installation",
                      "How to install RDP clients for VOSK 10 compatibility\n\n" +
                          to_qt(rdp_manager_->get_installation_instructions()));
}

// Reads the widgets as they stand at the call, so it must run while the dialog still exists. A
// blank text field gives an empty string, not a default.
RDPDialogValues RDPDialog::get_values() const {
    RDPDialogValues v;
    v.hostname = hostname_input_->text().trimmed();
    v.ssh_user = ssh_user_input_->text().trimmed();
    v.rdp_user = rdp_user_input_->text().trimmed();
    v.local_port = local_port_input_->value();
    v.remote_port = remote_port_input_->value();
    v.auto_launch = auto_launch_check_->isChecked();
    v.grd_mode = grd_check_->isChecked();
    v.fullscreen = fullscreen_check_->isChecked();
    v.clipboard = clipboard_check_->isChecked();
    // Stays empty when only the placeholder row is there, so the receiver must handle a missing
    // client even with auto_launch set.
    v.selected_client = get_selected_client();
    return v;
}

}  // namespace orvel::gui
