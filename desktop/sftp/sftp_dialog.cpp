// SFTPDialog: construction and look, the classroom and connection rows, log-in and
// disconnect, the transfer log and closing. Listings, navigation, new folders and renames are
// in sftp_dialog_browse.cpp; uploads and downloads in sftp_dialog_transfer.cpp.
#include "desktop/sftp/sftp_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSpinBox>
#include <QSplitter>
#include <QTextCursor>
#include <QTextEdit>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "core/app/lab_settings.h"
#include "core/app/paths.h"
#include "desktop/common/ask.h"
#include "desktop/common/qt_text.h"
#include "desktop/sftp/sftp_file_pane.h"
#include "desktop/sftp/sftp_look.h"

namespace orvel::gui {
namespace {

// Past this many lines the document drops its oldest ones, so a long session's log stays bounded.
constexpr int LOG_MAX_BLOCKS = 5000;

// The result goes unescaped into a style attribute, so it must stay one of these fixed values; an
// unknown level falls through to light grey.
QString level_colour(const QString& level) {
    if (level == "info") return "#58a6ff";
    if (level == "success") return "#3fb950";
    if (level == "error") return "#f85149";
    if (level == "warning") return "#d29922";
    return "#c9d1d9";
}

}  // namespace

// The order matters: the connection row is built from connections_, so the classrooms are loaded
// first, and local_pane_ is null until setup_ui has run, so the first listing comes last.
SFTPDialog::SFTPDialog(QWidget* parent, OffGuiRunner& runner) : QDialog(parent), runner_(runner) {
    _load_classrooms();
    setup_ui();
    refresh_local_listing();
}

SFTPDialog::~SFTPDialog() {
    // The transfer's thread ends before the connection it uses goes.
    worker_.reset();
}

// ---- formatting

QString SFTPDialog::_format_size(std::uint64_t size) {
    // Each failed test divides by 1024 and moves on one unit: 1536 is too large for B, becomes 1.5
    // and returns as "1.5 KB". What is left after GB is given in TB however large it is.
    double value = static_cast<double>(size);
    for (const char* unit : {"B", "KB", "MB", "GB"}) {
        if (value < 1024) return QString::number(value, 'f', 1) + " " + unit;
        value /= 1024;
    }
    return QString::number(value, 'f', 1) + " TB";
}

QString SFTPDialog::_format_time(std::time_t timestamp) {
    const QDateTime time = QDateTime::fromSecsSinceEpoch(static_cast<qint64>(timestamp));
    return time.isValid() ? time.toString("yyyy-MM-dd HH:mm") : QString();
}

// ---- classrooms

void SFTPDialog::_load_classrooms() {
    // A registry that cannot be read is treated like an empty one: the dialog still opens, without
    // the classroom row and with the default proxy port.
    try {
        // Reading only: opening the dialog creates and changes nothing under ~/.orvel.
        connections_ = ConnectionManager::open_read_only().list_connections();
    } catch (const std::exception&) {
        connections_.clear();
    }
}

// The index is used directly on connections_, so the combo box must hold the same records in the
// same order. The default is restored first; otherwise a classroom whose port is 0 would keep the
// port of the one chosen before it.
void SFTPDialog::_on_classroom_changed(int index) {
    selected_socks_port_ = SFTPClient::DEFAULT_SOCKS_PORT;
    if (index < 0 || index >= static_cast<int>(connections_.size())) return;
    const int port = connections_[static_cast<std::size_t>(index)].socks5_port;
    if (port > 0) selected_socks_port_ = port;
}

// ---- layout

void SFTPDialog::setup_ui() {
    setWindowTitle("SFTP File Transfer");
    setMinimumSize(MIN_WIDTH, MIN_HEIGHT);
    setStyleSheet(sftp_look::dialog_sheet());

    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(8);
    layout->addWidget(build_connection_row());

    auto* splitter = new QSplitter(Qt::Horizontal, this);
    local_pane_ = new SFTPFilePane("📁 Local", "Modified", 130, splitter);
    local_pane_->path_input()->setText(to_qt(home_dir()));
    local_pane_->status()->setText("0 items");
    remote_pane_ = new SFTPFilePane("🌐 Remote", "Permissions", 100, splitter);
    remote_pane_->path_input()->setText(QString("/home/") + DEFAULT_LAB_USER);
    remote_pane_->status()->setText("Not connected");
    splitter->addWidget(local_pane_);
    splitter->addWidget(build_centre_pane());
    splitter->addWidget(remote_pane_);
    splitter->setSizes({450, 100, 450});
    // Panes are addressed by index, so this has to follow the three addWidget calls. A dragged
    // handle then stops at a pane's minimum size instead of hiding it.
    for (int i = 0; i < 3; ++i) splitter->setCollapsible(i, false);
    layout->addWidget(splitter, 1);

    layout->addWidget(build_progress_row());
    layout->addWidget(build_log_group());

    auto* bottom = new QHBoxLayout();
    bottom->addStretch();
    close_button_ = new QPushButton("Close", this);
    close_button_->setStyleSheet(sftp_look::grey_button());
    bottom->addWidget(close_button_);
    layout->addLayout(bottom);

    // Enter in a field must never press a button.
    for (QPushButton* button : findChildren<QPushButton*>()) {
        // Push buttons inside a QDialog are auto-default unless told otherwise. The search is
        // recursive but finds only buttons that already exist, so new ones must be created above
        // this loop.
        button->setAutoDefault(false);
        button->setDefault(false);
    }

    connect(connect_button_, &QPushButton::clicked, this, &SFTPDialog::toggle_connection);
    connect(upload_button_, &QPushButton::clicked, this, &SFTPDialog::upload_selected);
    connect(download_button_, &QPushButton::clicked, this, &SFTPDialog::download_selected);
    connect(cancel_button_, &QPushButton::clicked, this, &SFTPDialog::cancel_transfer);
    connect(close_button_, &QPushButton::clicked, this, &SFTPDialog::reject);

    // Both panes have the same controls and differ only in the slots behind them. The first six
    // slot parameters share one type, so two swapped arguments would still compile and wire the
    // wrong action; keep the calls below in this order.
    const auto wire_pane = [this](SFTPFilePane* pane, void (SFTPDialog::*up)(), void (SFTPDialog::*home)(),
                                  void (SFTPDialog::*refresh)(), void (SFTPDialog::*new_folder)(),
                                  void (SFTPDialog::*rename)(), void (SFTPDialog::*enter)(),
                                  void (SFTPDialog::*double_click)(QTreeWidgetItem*, int)) {
        connect(pane->up_button(), &QPushButton::clicked, this, up);
        connect(pane->home_button(), &QPushButton::clicked, this, home);
        connect(pane->refresh_button(), &QPushButton::clicked, this, refresh);
        connect(pane->newfolder_button(), &QPushButton::clicked, this, new_folder);
        connect(pane->rename_button(), &QPushButton::clicked, this, rename);
        connect(pane->path_input(), &QLineEdit::returnPressed, this, enter);
        connect(pane->tree(), &QTreeWidget::itemDoubleClicked, this, double_click);
    };
    wire_pane(local_pane_, &SFTPDialog::local_go_up, &SFTPDialog::local_go_home, &SFTPDialog::refresh_local_listing,
              &SFTPDialog::create_local_folder, &SFTPDialog::rename_local_item, &SFTPDialog::on_local_path_enter,
              &SFTPDialog::local_item_double_clicked);
    wire_pane(remote_pane_, &SFTPDialog::remote_go_up, &SFTPDialog::remote_go_home, &SFTPDialog::refresh_remote_listing,
              &SFTPDialog::create_remote_folder, &SFTPDialog::rename_remote_item, &SFTPDialog::on_remote_path_enter,
              &SFTPDialog::remote_item_double_clicked);

    // Last, because it touches widgets from the connection row, the centre pane and the remote
    // pane, and none of those pointers may be null by then. It also gives the connect button its
    // first colour.
    show_connected(false);
}

QWidget* SFTPDialog::build_connection_row() {
    auto* frame = new QFrame(this);
    frame->setObjectName(sftp_look::FRAME);
    auto* rows = new QVBoxLayout(frame);
    rows->setContentsMargins(10, 8, 10, 8);

    // Without classrooms the row is left out and classroom_combo_ stays null, so users of that
    // pointer have to check it.
    if (!connections_.empty()) {
        auto* classroom_row = new QHBoxLayout();
        classroom_row->addWidget(new QLabel("Select Classroom Connection:", frame));
        classroom_combo_ = new QComboBox(frame);
        for (const ConnectionRecord& record : connections_) {
            classroom_combo_->addItem(to_qt(record.sku) + " - " + to_qt(record.name) +
                                      QString(" (port %1)").arg(record.socks5_port));
        }
        classroom_combo_->setCurrentIndex(0);
        // The signal is connected only afterwards, so the first record's port has to be applied by
        // hand.
        _on_classroom_changed(0);
        connect(classroom_combo_, qOverload<int>(&QComboBox::currentIndexChanged), this,
                &SFTPDialog::_on_classroom_changed);
        classroom_row->addWidget(classroom_combo_, 1);
        rows->addLayout(classroom_row);
    }

    auto* row = new QHBoxLayout();
    row->setSpacing(6);
    row->addWidget(new QLabel("Host:", frame));
    host_input_ = new QLineEdit(LAB_WORKSTATION_HOST, frame);
    host_input_->setPlaceholderText(LAB_WORKSTATION_HOST);
    host_input_->setMinimumWidth(200);
    row->addWidget(host_input_);
    row->addWidget(new QLabel("Port:", frame));
    port_input_ = new QSpinBox(frame);
    port_input_->setRange(1, 65535);
    port_input_->setValue(SFTPClient::DEFAULT_PORT);
    port_input_->setFixedWidth(70);
    row->addWidget(port_input_);
    row->addWidget(new QLabel("User:", frame));
    username_input_ = new QLineEdit(DEFAULT_LAB_USER, frame);
    username_input_->setPlaceholderText(DEFAULT_LAB_USER);
    username_input_->setFixedWidth(100);
    row->addWidget(username_input_);
    row->addWidget(new QLabel("Password:", frame));
    password_input_ = new QLineEdit(DEFAULT_LAB_PASSWORD, frame);
    password_input_->setEchoMode(QLineEdit::Password);
    password_input_->setPlaceholderText("Password");
    password_input_->setFixedWidth(100);
    row->addWidget(password_input_);
    use_proxy_checkbox_ = new QCheckBox("SOCKS5 Proxy", frame);
    use_proxy_checkbox_->setChecked(true);
    use_proxy_checkbox_->setToolTip("Route connection through SOCKS5 proxy at 127.0.0.1:1080");
    row->addWidget(use_proxy_checkbox_);
    row->addStretch();
    connect_button_ = new QPushButton("Connect", frame);
    connect_button_->setMinimumWidth(110);
    row->addWidget(connect_button_);
    rows->addLayout(row);
    return frame;
}

QWidget* SFTPDialog::build_centre_pane() {
    auto* centre = new QWidget(this);
    centre->setFixedWidth(100);
    auto* layout = new QVBoxLayout(centre);
    layout->setContentsMargins(2, 0, 2, 0);
    layout->addStretch();
    upload_button_ = new QPushButton("Upload →", centre);
    upload_button_->setMinimumHeight(45);
    upload_button_->setStyleSheet(sftp_look::blue_button());
    layout->addWidget(upload_button_);
    layout->addSpacing(10);
    download_button_ = new QPushButton("← Download", centre);
    download_button_->setMinimumHeight(45);
    download_button_->setStyleSheet(sftp_look::green_button());
    layout->addWidget(download_button_);
    layout->addStretch();
    return centre;
}

QWidget* SFTPDialog::build_progress_row() {
    auto* frame = new QFrame(this);
    frame->setObjectName(sftp_look::PROGRESS_FRAME);
    auto* row = new QHBoxLayout(frame);
    row->setContentsMargins(10, 6, 10, 6);
    progress_label_ = new QLabel("Ready", frame);
    progress_label_->setObjectName(sftp_look::PROGRESS_LABEL);
    // The label shows the host as typed. With Qt's automatic format, text that looks like markup
    // would be rendered as rich text.
    progress_label_->setTextFormat(Qt::PlainText);
    row->addWidget(progress_label_, 1);
    progress_bar_ = new QProgressBar(frame);
    progress_bar_->setMinimumWidth(200);
    progress_bar_->hide();
    row->addWidget(progress_bar_);
    cancel_button_ = new QPushButton("✕ Cancel", frame);
    cancel_button_->setFixedWidth(80);
    cancel_button_->setStyleSheet(sftp_look::red_button());
    cancel_button_->hide();
    row->addWidget(cancel_button_);
    return frame;
}

QWidget* SFTPDialog::build_log_group() {
    log_group_ = new QGroupBox("Transfer Log", this);
    log_group_->setCheckable(true);
    log_group_->setChecked(false);
    auto* layout = new QVBoxLayout(log_group_);
    output_text_ = new QTextEdit(log_group_);
    output_text_->setObjectName(sftp_look::TRANSFER_LOG);
    output_text_->setReadOnly(true);
    output_text_->setMaximumHeight(120);
    output_text_->document()->setMaximumBlockCount(LOG_MAX_BLOCKS);
    // The group box was unchecked before its toggled signal was connected, so the folded state
    // needs setting here. Lines are still appended while the log is hidden.
    output_text_->setVisible(false);
    layout->addWidget(output_text_);
    connect(log_group_, &QGroupBox::toggled, output_text_, &QWidget::setVisible);
    return log_group_;
}

// ---- the transfer log

void SFTPDialog::log(const QString& message, const QString& level) {
    // Names in messages come from the server and the file system: shown as text, never as markup.
    output_text_->append(QString("<span style=\"color:%1; white-space:pre-wrap;\">%2</span>")
                             .arg(level_colour(level), message.toHtmlEscaped()));
    // Listeners get the message as passed in, without the escaping or colour markup. Under log_all
    // this fires once per message while the edit block is still open.
    emit logged(message, level);
}

void SFTPDialog::log_all(const QStringList& messages, const QString& level) {
    // A layout of the document per line, and past the block cap a trim too, cost a burst of
    // small files a stalled window; one edit lays out once. The view follows the end as it
    // does line by line.
    QScrollBar* bar = output_text_->verticalScrollBar();
    // Read before anything is appended, because new lines raise the maximum. A bar at 300 of 300
    // follows the new end; one at 200 of 300 means the user has scrolled back and is left there.
    const bool at_end = bar->value() >= bar->maximum();
    // An edit block belongs to the document, not to the cursor that opened it, so the appends that
    // log makes through output_text_ fall inside this one.
    QTextCursor edit(output_text_->document());
    edit.beginEditBlock();
    for (const QString& message : messages) log(message, level);
    edit.endEditBlock();
    if (at_end && output_text_->isVisible()) bar->setValue(bar->maximum());
}

// ---- connection

void SFTPDialog::show_connected(bool connected) {
    // The address and log-in fields are locked while connected, since they describe the live
    // connection. The classroom box is not among them: choosing another classroom then only sets
    // the port for the next log-in. The local pane's buttons work in either state.
    connect_button_->setText(connected ? "Disconnect" : "Connect");
    connect_button_->setStyleSheet(connected ? sftp_look::red_button() : sftp_look::green_button());
    connect_button_->setEnabled(true);
    for (QPushButton* button : remote_pane_->header_buttons()) button->setEnabled(connected);
    upload_button_->setEnabled(connected);
    download_button_->setEnabled(connected);
    for (QWidget* field : std::initializer_list<QWidget*>{host_input_, port_input_, username_input_, password_input_,
                                                          use_proxy_checkbox_})
        field->setEnabled(!connected);
}

void SFTPDialog::toggle_connection() {
    if (is_connected_)
        disconnect_sftp();
    else
        connect_sftp();
}

void SFTPDialog::connect_sftp() {
    // The dialog stays alive during a wait, so this slot can be reached while another action runs.
    // Such a request is dropped silently, not queued.
    if (busy() || is_connected_) return;
    const QString host = host_input_->text().trimmed();
    const int port = port_input_->value();
    const QString user = username_input_->text().trimmed();
    const QString password = password_input_->text();
    if (host.isEmpty() || user.isEmpty()) {
        ask().warning(this, "Missing Information", "Please enter host and username.");
        return;
    }
    progress_label_->setText("Connecting to " + host + "...");
    // Stays off for the whole attempt. Success enables it again through show_connected, failure
    // does so directly.
    connect_button_->setEnabled(false);

    // Each attempt gets a new client, built from the proxy choice and classroom port as they are
    // now.
    sftp_client_ = std::make_unique<SFTPClient>(use_proxy_checkbox_->isChecked(), SFTPClient::DEFAULT_SOCKS_HOST,
                                                selected_socks_port_);
    // An empty password leaves the log-in to the SSH agent's keys.
    const std::optional<std::string> secret =
        password.isEmpty() ? std::nullopt : std::optional<std::string>(to_std(password));
    SFTPLoginResult result;
    try {
        // The work owns copies of the strings but only borrows the client. That pointer holds
        // because busy() is true during the wait: disconnect_sftp returns at once and reject
        // postpones the close.
        result = wait_for([client = sftp_client_.get(), host = to_std(host), user = to_std(user), secret,
                           port](const CancelCheck&) { return client->login(host, user, secret, std::nullopt, port); });
    } catch (const std::exception& e) {
        // A thrown error is turned into an ordinary failed result, so both kinds of failure share
        // the clean-up and message below.
        result = {SFTPLoginError::handshake_failed, e.what()};
    }

    if (result.ok()) {
        is_connected_ = true;
        log(QString("✅ Connected to %1@%2:%3").arg(user, host).arg(port), "success");
        progress_label_->setText("Connected to " + host);
        show_connected(true);
        // If the user asked to close during the log-in, after_wait has already queued the reject.
        // A listing would only start another wait and delay it; reject then disconnects the new
        // connection.
        if (!close_requested_) refresh_remote_listing();
        return;
    }
    // A client that failed to log in is not kept, so sftp_client_ is null again before the next
    // attempt.
    sftp_client_.reset();
    const QString detail = to_qt(result.detail);
    log("❌ Connection failed: " + detail, "error");
    progress_label_->setText("Connection failed");
    connect_button_->setEnabled(true);
    // The box is skipped when a close is pending, as it would hold the dialog open for an answer.
    // The log line above still records the failure.
    if (!close_requested_) ask().critical(this, "Connection Failed", "Could not connect:\n" + detail);
}

void SFTPDialog::disconnect_sftp() {
    // A transfer's connection is never dropped under it: Disconnect is off while one runs.
    if (busy()) return;
    if (sftp_client_) {
        // Taking the client out of the member first means nothing can reach it through
        // sftp_client_ while it is closing. The work borrows this local by reference, which relies
        // on wait_for returning only once the work is done; the client is destroyed at the end of
        // the block.
        std::unique_ptr<SFTPClient> client = std::move(sftp_client_);
        // Saying goodbye writes to the socket, which a dead proxy can hold up.
        try {
            wait_for([&client](const CancelCheck&) { client->close(); });
        } catch (const std::exception&) {
        }
    }
    // Reached even when closing threw, because the client is gone either way. Until here
    // is_connected_ was still true with sftp_client_ already null, a gap that busy() covers during
    // the wait.
    is_connected_ = false;
    log("🔌 Disconnected from remote server", "info");
    progress_label_->setText("Disconnected");
    show_connected(false);
    remote_pane_->tree()->clear();
    remote_pane_->status()->setText("Not connected");
}

// ---- closing

void SFTPDialog::after_wait() {
    // Called from the destructor of wait_for's guard, so it also runs when the work throws. With
    // nested waits, going from 2 to 1 does nothing and only the step from 1 to 0 queues the close.
    if (waits_ > 0 || !close_requested_) return;
    // After the action that waited has done its remaining steps, as if the close had come then.
    QTimer::singleShot(0, this, [this] {
        // Checked again because several waits may each have queued a call, and an earlier one may
        // have closed the dialog and cleared the flag. If a new wait has begun meanwhile, reject
        // finds the dialog busy and the end of that wait queues another try.
        if (close_requested_) reject();
    });
}

void SFTPDialog::reject() {
    if (busy()) {
        // Carried out once the running action has ended; a transfer is told to stop first.
        close_requested_ = true;
        // Closing repeatedly must not cancel twice, hence the flag test. When only a wait is
        // running worker_ is null and there is nothing to stop.
        if (worker_ && !transfer_cancelled_) cancel_transfer();
        return;
    }
    // Waits itself while the client closes. Another close request in that time finds the dialog
    // busy and only sets close_requested_, so it cannot start a second disconnect.
    if (is_connected_) disconnect_sftp();
    // Cleared after the disconnect, not before: the end of that wait may have queued one more
    // reject, which now finds the flag false and does nothing.
    close_requested_ = false;
    QDialog::reject();
}

}  // namespace orvel::gui
