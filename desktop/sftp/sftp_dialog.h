#pragma once
#include <QDialog>
#include <QElapsedTimer>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <ctime>
#include <memory>
#include <type_traits>
#include <vector>

#include "core/registry/connection_manager.h"
#include "core/sftp/sftp_client.h"
#include "desktop/common/off_gui_runner.h"
#include "desktop/sftp/sftp_file_record.h"
#include "desktop/sftp/sftp_transfer_worker.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QSpinBox;
class QTextEdit;
class QTimer;
class QTreeWidgetItem;

namespace orvel::gui {

class SFTPFilePane;

/// The dual-pane SFTP browser: the user's files on the left, a lab machine's on the right,
/// reached through a classroom's SOCKS5 proxy (or directly). The log-in, every listing and every
/// remote change wait through the window's runner, so the dialog keeps painting; uploads and
/// downloads run on an SFTPTransferWorker while the dialog stays live with Cancel the only
/// control that can touch the connection. Closing (Close, Escape or the window's close control)
/// cancels a running transfer, waits for it, disconnects and then closes.
class SFTPDialog final : public QDialog {
    Q_OBJECT

public:
    static constexpr int MIN_WIDTH = 1100;
    static constexpr int MIN_HEIGHT = 700;

    SFTPDialog(QWidget* parent, OffGuiRunner& runner);
    ~SFTPDialog() override;

    /// "512.0 B", "1.5 KB", ... "2048.0 TB".
    static QString _format_size(std::uint64_t size);
    /// Local "YYYY-MM-DD HH:MM"; empty for a time that cannot be shown.
    static QString _format_time(std::time_t timestamp);
    /// The confirmation box's text (upload or download), with up to three files and three
    /// folders listed.
    static QString confirmation_text(bool upload, const std::vector<SFTPFileRecord>& files,
                                     const std::vector<SFTPFileRecord>& folders, const QString& destination);

    bool is_connected() const { return is_connected_; }
    /// An upload or download runs (or is finishing).
    bool transfer_running() const { return worker_ != nullptr; }
    bool transfer_cancelled() const { return transfer_cancelled_; }
    int selected_socks_port() const { return selected_socks_port_; }
    const std::vector<ConnectionRecord>& connections() const { return connections_; }
    SFTPClient* sftp_client() const { return sftp_client_.get(); }

    QComboBox* classroom_combo() const { return classroom_combo_; }
    QLineEdit* host_input() const { return host_input_; }
    QSpinBox* port_input() const { return port_input_; }
    QLineEdit* username_input() const { return username_input_; }
    QLineEdit* password_input() const { return password_input_; }
    QCheckBox* use_proxy_checkbox() const { return use_proxy_checkbox_; }
    QPushButton* connect_button() const { return connect_button_; }
    SFTPFilePane& local_pane() const { return *local_pane_; }
    SFTPFilePane& remote_pane() const { return *remote_pane_; }
    QPushButton* upload_button() const { return upload_button_; }
    QPushButton* download_button() const { return download_button_; }
    QLabel* progress_label() const { return progress_label_; }
    QProgressBar* progress_bar() const { return progress_bar_; }
    QPushButton* cancel_button() const { return cancel_button_; }
    QGroupBox* log_group() const { return log_group_; }
    QTextEdit* output_text() const { return output_text_; }
    QPushButton* close_button() const { return close_button_; }

    std::vector<SFTPFileRecord> get_selected_local_files() const;
    std::vector<SFTPFileRecord> get_selected_remote_files() const;

public slots:
    /// Appends one line in the level's colour (info, success, error, warning; others plain).
    void log(const QString& message, const QString& level = "info");
    void toggle_connection();
    void connect_sftp();
    void disconnect_sftp();
    void refresh_local_listing();
    void refresh_remote_listing();
    void on_local_path_enter();
    void on_remote_path_enter();
    void local_item_double_clicked(QTreeWidgetItem* item, int column);
    void remote_item_double_clicked(QTreeWidgetItem* item, int column);
    void local_go_up();
    void remote_go_up();
    void local_go_home();
    void remote_go_home();
    void create_local_folder();
    void create_remote_folder();
    void rename_local_item();
    void rename_remote_item();
    void upload_selected();
    void download_selected();
    void cancel_transfer();
    /// Close, Escape and the window's close control all end here.
    void reject() override;

signals:
    /// Each line the transfer log receives.
    void logged(const QString& message, const QString& level);
    /// An upload or download has ended; its summary is in the progress label.
    void transfer_finished();

private:
    void _load_classrooms();
    void _on_classroom_changed(int index);
    void setup_ui();
    QWidget* build_connection_row();
    QWidget* build_centre_pane();
    QWidget* build_progress_row();
    QWidget* build_log_group();
    void show_connected(bool connected);
    /// Disables what could use or drop the connection while a transfer runs.
    void lock_for_transfer(bool locked);
    /// Whether an action is under way (a wait through the runner or a transfer): the user's
    /// requests that would need the connection are dropped meanwhile.
    bool busy() const { return waits_ > 0 || worker_ != nullptr; }
    /// Runs `work` through the runner. A close that comes meanwhile is carried out after it.
    template <class Work>
    auto wait_for(Work work) -> std::invoke_result_t<Work&, const CancelCheck&>;
    void after_wait();

    /// New-folder and rename names: not empty, no "/", not "." or "..". Says why in a box.
    bool acceptable_name(const QString& name);
    void start_transfer(SFTPTransferWorker::Direction direction);
    void wire_worker(SFTPTransferWorker& worker, bool upload);
    void transfer_ended(int transferred, bool cancelled, bool upload);
    /// A folder walk's file started: shown at once, or with the files after it once
    /// SFTPTransferWorker::PROGRESS_INTERVAL has passed since the last showing began, or once a
    /// hundred wait. Thousands of small files would otherwise cost the GUI thread a repaint each,
    /// or a single showing of them all.
    void folder_file_started(const QString& name);
    /// Shows the files started and not yet shown; every other transfer event calls it first, so
    /// the log keeps the order in which things happened.
    void show_started_files();
    /// log() for each message, in one edit of the log's document.
    void log_all(const QStringList& messages, const QString& level);

    OffGuiRunner& runner_;
    std::unique_ptr<SFTPClient> sftp_client_;
    bool is_connected_ = false;
    bool transfer_cancelled_ = false;
    int selected_socks_port_ = SFTPClient::DEFAULT_SOCKS_PORT;
    std::vector<ConnectionRecord> connections_;
    /// Declared after the client: destroyed first, so its thread never outlives the connection.
    std::unique_ptr<SFTPTransferWorker> worker_;
    int waits_ = 0;
    bool close_requested_ = false;
    /// Per folder of a running transfer: files found by counting, and files started.
    int folder_counted_ = 0;
    int folder_done_ = 0;
    /// Files started and not yet shown, the "Uploading"/"Downloading" of the running transfer,
    /// and when started files were last shown.
    QStringList started_files_;
    QString transfer_verb_;
    QTimer* started_files_timer_ = nullptr;
    QElapsedTimer started_files_shown_;

    QComboBox* classroom_combo_ = nullptr;
    QLineEdit* host_input_ = nullptr;
    QSpinBox* port_input_ = nullptr;
    QLineEdit* username_input_ = nullptr;
    QLineEdit* password_input_ = nullptr;
    QCheckBox* use_proxy_checkbox_ = nullptr;
    QPushButton* connect_button_ = nullptr;
    SFTPFilePane* local_pane_ = nullptr;
    SFTPFilePane* remote_pane_ = nullptr;
    QPushButton* upload_button_ = nullptr;
    QPushButton* download_button_ = nullptr;
    QLabel* progress_label_ = nullptr;
    QProgressBar* progress_bar_ = nullptr;
    QPushButton* cancel_button_ = nullptr;
    QGroupBox* log_group_ = nullptr;
    QTextEdit* output_text_ = nullptr;
    QPushButton* close_button_ = nullptr;
};

template <class Work>
auto SFTPDialog::wait_for(Work work) -> std::invoke_result_t<Work&, const CancelCheck&> {
    struct Waiting {
        SFTPDialog& dialog;
        explicit Waiting(SFTPDialog& d) : dialog(d) { ++dialog.waits_; }
        ~Waiting() {
            --dialog.waits_;
            dialog.after_wait();
        }
    } waiting(*this);
    return runner_.run(std::move(work));
}

}  // namespace orvel::gui
