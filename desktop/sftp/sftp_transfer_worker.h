#pragma once
#include <sys/types.h>

#include <QObject>
#include <QString>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/app/cancel.h"
#include "core/sftp/sftp_client.h"
#include "desktop/sftp/sftp_file_record.h"

namespace orvel::gui {

/// One upload or download of the SFTP browser, run on a thread of its own so that the dialog
/// stays live: the selected files one by one, then each selected folder counted and walked.
/// What happens reaches the dialog as queued signals, in order; finished() comes last. Cancel
/// goes through the client's cancel check, so a file being copied stops too, and nothing
/// half-written stays: a download's temporary file goes; an upload over a file that may exist
/// writes a temporary name beside it that replaces it only when complete, and an upload into a
/// folder it made itself removes what it wrote. One action per object.
class SFTPTransferWorker final : public QObject {
    Q_OBJECT

public:
    enum class Direction { upload, download };
    struct Plan {
        Direction direction = Direction::upload;
        std::vector<SFTPFileRecord> files;
        std::vector<SFTPFileRecord> folders;
        /// Upload: the remote folder as typed; download: the local folder, "~" expanded.
        std::string destination;
    };
    /// Block progress reaches the dialog at most this often (plus each file's last report), so
    /// the bar costs nothing measurable.
    static constexpr std::chrono::milliseconds PROGRESS_INTERVAL{33};

    explicit SFTPTransferWorker(QObject* parent = nullptr);
    /// Cancels a running action and waits for its thread.
    ~SFTPTransferWorker() override;
    SFTPTransferWorker(const SFTPTransferWorker&) = delete;
    SFTPTransferWorker& operator=(const SFTPTransferWorker&) = delete;

    /// Starts the action. Nobody else may use `client` until finished() has arrived.
    void start(SFTPClient& client, Plan plan);
    /// Asks the action to stop at its next cancel point.
    void cancel() { cancelled_.cancel(); }
    bool cancelled() const { return cancelled_.cancelled(); }
    /// The thread runs (finished() may already be on its way).
    bool running() const { return thread_.joinable() && !ended_.load(); }
    /// Waits for the thread; call after finished() arrived, or after cancel().
    void join();

signals:
    void file_started(const QString& name);
    void file_progress(quint64 transferred, quint64 total);
    void file_done(const QString& name);
    void file_failed(const QString& name, const QString& error);
    void folder_counting(const QString& name);
    void folder_started(const QString& name, int counted);
    /// A file of a folder walk is about to be copied.
    void folder_file(const QString& name);
    void folder_done(const QString& name, int items);
    void folder_failed(const QString& name, const QString& error);
    /// An entry a folder walk leaves out (a file that went away, a link to a folder, a dangling link).
    void skipped(const QString& note);
    void finished(int transferred, bool cancelled);

private:
    using Ancestry = std::vector<std::pair<dev_t, ino_t>>;

    void run(const Plan& plan);
    /// Reports at most every PROGRESS_INTERVAL, and always the last block.
    ProgressCallback throttled_progress();
    /// True when the file arrived; false when the action was cancelled meanwhile. `fresh_folder`:
    /// the remote folder was made by this upload, so no file of that name can be there.
    bool send_file(const std::filesystem::path& local, const std::string& remote, bool with_progress,
                   bool fresh_folder);
    bool fetch_file(const std::string& remote, const std::filesystem::path& local, bool with_progress);
    /// `in_fresh_folder`: this upload made the folder `remote` goes into, so `remote` cannot exist.
    int upload_tree(const std::filesystem::path& local, const std::string& remote, Ancestry& ancestors,
                    bool in_fresh_folder);
    int download_tree(const std::string& remote, const std::filesystem::path& local);
    int count_remote(const std::string& dir);
    /// The listing the counting walk made of `dir`, handed over once; else a fresh one.
    std::vector<RemoteFile> take_listing(const std::string& dir);
    CancelCheck check() const { return cancelled_.check(); }

    /// Remote folders as the counting walk listed them, so that the copying walk need not list
    /// them again (a round trip or more per folder); kept up to a bound on their entries.
    std::map<std::string, std::vector<RemoteFile>> listings_;
    std::size_t listed_entries_ = 0;
    SFTPClient* client_ = nullptr;
    CancelToken cancelled_;
    std::atomic<bool> ended_{false};
    std::thread thread_;
};

}  // namespace orvel::gui
