#pragma once
#include <sys/types.h>

#include <QObject>
#include <QString>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/app/cancel.h"
#include "core/sftp/sftp_client.h"
#include "desktop/sftp/sftp_file_record.h"

namespace orvel::gui {

/// One upload or download of the SFTP browser, run on a thread of its own so that the dialog
/// stays live: the selected files, then each selected folder counted and walked. The files go
/// through the client's batch transfers, many small ones on their way together, and are reported
/// one by one in the order of the selection or the walk. What happens reaches the dialog as
/// queued signals, in order; finished() comes last. Cancel goes through the client's cancel
/// check, so a file being copied stops too, and nothing half-written stays: a download's
/// temporary file goes; an upload over a file that may exist writes a hidden name beside it that
/// replaces it only when complete, and an upload into a folder it made itself removes what it
/// wrote. One action per object.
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
    /// A file from this size on is copied in a batch of its own. It takes many round trips alone,
    /// so batching gains it nothing; and the files after it are opened only once it is done, as
    /// the dialog shows them, not seconds before their turn.
    static constexpr std::uint64_t LARGE_FILE = 1024 * 1024;
    /// In a folder, the uploads of a batch written under hidden names are renamed in place after
    /// it, a round trip each; a batch holds at most this many, so that the files shown do not run
    /// far ahead of the files in place.
    static constexpr std::size_t RENAMES_PER_BATCH = 32;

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

    /// One entry of the selection or of a folder walk, in the order the dialog reports it.
    struct Step {
        enum class Kind {
            file,     ///< copied by a batch
            skipped,  ///< left out, with `note`
            failure,  ///< `error` in its turn: a selected file fails with it, a folder ends with it
        };
        Kind kind = Kind::file;
        /// Announced when the step's turn comes (file_started, folder_file); empty for a failure
        /// of the walk itself.
        std::string name;
        /// For an upload `remote_path` is the name written, which may be a hidden one.
        BatchFile file;
        /// An upload written under a hidden name: the file it replaces once complete.
        std::string replaces;
        /// Copied in a batch of its own (see LARGE_FILE).
        bool large = false;
        /// A download of a link: a target that went away makes it a dangling link.
        bool is_link = false;
        std::string note;
        std::exception_ptr error;
    };
    /// A list of steps and how far they have been reported.
    struct Run {
        std::vector<Step> steps;
        bool in_folder = false;
        std::size_t next = 0;             ///< the first step whose turn has not come
        std::optional<std::size_t> open;  ///< announced, and neither arrived nor failed yet
        int arrived = 0;
        std::optional<std::string> folder_error;  ///< what ended a folder
    };

    void run(const Plan& plan);

    std::vector<Step> selection_steps(const Plan& plan) const;
    static Step upload_step(const std::filesystem::path& local, const std::string& remote, const std::string& name,
                            bool fresh_folder);
    static Step download_step(const std::string& remote, const std::filesystem::path& local, const std::string& name,
                              std::uint64_t size);
    /// The steps of a folder, in the order of its walk; a failure met on the way is the last one.
    std::vector<Step> walk(const SFTPFileRecord& folder, const std::string& destination);
    /// `in_fresh_folder`: this upload made the folder `remote` goes into, so `remote` cannot exist.
    void walk_upload(const std::filesystem::path& local, const std::string& remote, Ancestry& ancestors,
                     bool in_fresh_folder, std::vector<Step>& steps);
    void walk_download(const std::string& remote, const std::filesystem::path& local, std::vector<Step>& steps);
    int count_remote(const std::string& dir);
    /// The listing the counting walk made of `dir`, handed over once; else a fresh one.
    std::vector<RemoteFile> take_listing(const std::string& dir);

    /// Copies the steps a batch at a time and reports each in its turn, until the end, a cancel,
    /// or a folder's failure.
    void transfer(Run& run);
    /// Where the batch that starts at `begin` ends.
    static std::size_t batch_end(const std::vector<Step>& steps, std::size_t begin, bool in_folder);
    /// Copies the files of the steps from `run.next` to `end` together and reports the steps.
    void run_batch(Run& run, std::size_t end);
    /// The file whose turn it is: the one announced last, else the next one before `end`.
    static std::optional<std::size_t> in_turn(const Run& run, std::size_t end);
    /// Renames the uploads complete under hidden names, in order; what is not put in place
    /// goes to `stopped_short`.
    void put_in_place(Run& run, const std::vector<std::size_t>& complete, std::vector<std::string>& stopped_short);
    /// Reports the steps before `step` that no batch copies.
    void reach(Run& run, std::size_t step);
    void announce(Run& run, std::size_t step);
    void arrive(Run& run, std::size_t step);
    void fail(Run& run, std::size_t step, const std::string& error);
    /// A copied file failed. In a folder an entry that went away is left out with a note.
    void fail_copy(Run& run, std::size_t step, const std::exception& error);
    /// Removes what an upload that stopped short wrote; never fails.
    void discard(const std::string& written);
    CancelCheck check() const { return cancelled_.check(); }

    /// Remote folders as the counting walk listed them, so that the copying walk need not list
    /// them again (a round trip or more per folder); kept up to a bound on their entries.
    std::map<std::string, std::vector<RemoteFile>> listings_;
    std::size_t listed_entries_ = 0;
    SFTPClient* client_ = nullptr;
    bool upload_ = false;
    std::chrono::steady_clock::time_point progress_shown_;
    CancelToken cancelled_;
    std::atomic<bool> ended_{false};
    std::thread thread_;
};

}  // namespace orvel::gui
