// SFTPDialog: uploads and downloads of the selection, their confirmation, progress, cancel
// and summary. The copying itself runs on an SFTPTransferWorker.
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QStringList>
#include <QTimer>
#include <algorithm>

#include "desktop/common/ask.h"
#include "desktop/common/qt_text.h"
#include "desktop/sftp/local_files.h"
#include "desktop/sftp/sftp_dialog.h"
#include "desktop/sftp/sftp_file_pane.h"

namespace orvel::gui {
namespace {

// Files and folders each have this limit, so the confirmation names at most six entries, plus one
// line for the rest.
constexpr std::size_t LISTED_PER_KIND = 3;
// Started files shown together at the most: a burst of small files is shown in parts, so that no
// showing holds the window up for long.
constexpr int MOST_STARTED_SHOWN = 100;

/// Whole percent of `transferred` in `total`, exact for any 64-bit size below 2^57 bytes.
int percent_of(std::uint64_t transferred, std::uint64_t total) {
    // This also covers a `total` of 0, which would otherwise be a division by zero, and a count
    // that has run past the total.
    if (transferred >= total) return 100;
    // Below the total the first term is 0 and the second decides, rounded down: 3 of 8 gives 300 /
    // 8 = 37.
    return static_cast<int>(transferred / total * 100 + transferred % total * 100 / total);
}

}  // namespace

QString SFTPDialog::confirmation_text(bool upload, const std::vector<SFTPFileRecord>& files,
                                      const std::vector<SFTPFileRecord>& folders, const QString& destination) {
    QStringList lines;
    const std::size_t files_listed = std::min(files.size(), LISTED_PER_KIND);
    const std::size_t folders_listed = std::min(folders.size(), LISTED_PER_KIND);
    for (std::size_t i = 0; i < files_listed; ++i) lines << "📄 " + to_qt(files[i].name);
    for (std::size_t i = 0; i < folders_listed; ++i) lines << "📁 " + to_qt(folders[i].name) + "/";
    // With 5 files and 2 folders, 3 files and both folders are listed, which leaves 7 - 3 - 2 = 2.
    // The unsigned result cannot wrap, as neither listed count exceeds its own total.
    const std::size_t more = files.size() + folders.size() - files_listed - folders_listed;
    if (more > 0) lines << QString("... and %1 more").arg(more);
    // The destination is filled in last and the names are appended after that, so a "%1" inside a
    // path or name is not taken for a placeholder.
    return QString("%1 %2 file(s) and %3 directory(ies) to:\n%4\n\n")
               .arg(upload ? "Upload" : "Download")
               .arg(files.size())
               .arg(folders.size())
               .arg(destination) +
           lines.join("\n");
}

// The selection is only tested for being empty here; start_transfer reads it again and sorts it
// into files and folders.
void SFTPDialog::upload_selected() {
    if (busy() || !is_connected_) return;
    if (local_pane_->selected_records().empty()) {
        ask().warning(this, "No Selection", "Please select files to upload.");
        return;
    }
    start_transfer(SFTPTransferWorker::Direction::upload);
}

void SFTPDialog::download_selected() {
    if (busy() || !is_connected_) return;
    if (remote_pane_->selected_records().empty()) {
        ask().warning(this, "No Selection", "Please select files to download.");
        return;
    }
    start_transfer(SFTPTransferWorker::Direction::download);
}

void SFTPDialog::start_transfer(SFTPTransferWorker::Direction direction) {
    const bool upload = direction == SFTPTransferWorker::Direction::upload;
    SFTPTransferWorker::Plan plan;
    plan.direction = direction;
    // The selection is a temporary vector that lives until the loop ends, so its records can be
    // moved into the plan without a copy.
    for (SFTPFileRecord& record : upload ? get_selected_local_files() : get_selected_remote_files())
        (record.is_dir ? plan.folders : plan.files).push_back(std::move(record));
    const QString typed = upload ? remote_pane_->path_input()->text() : local_pane_->path_input()->text();
    // The destination is the path field of the other pane. A local one is expanded first, so the
    // confirmation shows the folder that will really be used; a remote one goes as typed.
    plan.destination = upload ? to_std(typed) : local_files::expand(to_std(typed)).string();

    const QString text = confirmation_text(upload, plan.files, plan.folders, to_qt(plan.destination));
    if (ask().question(this, upload ? "Confirm Upload" : "Confirm Download", text, QMessageBox::Yes | QMessageBox::No,
                       QMessageBox::Yes) != QMessageBox::Yes)
        return;
    if (busy() || !is_connected_) return;  // a close came while the box was open

    // Left over from an earlier transfer, this flag would make cancel_transfer ignore the button
    // and the summary report a cancel.
    transfer_cancelled_ = false;
    cancel_button_->setText("✕ Cancel");
    cancel_button_->setEnabled(true);
    cancel_button_->show();
    worker_ = std::make_unique<SFTPTransferWorker>();
    // The signals are connected and the controls locked before the start, so no early event is
    // lost and no second transfer can be started from the buttons.
    wire_worker(*worker_, upload);
    lock_for_transfer(true);
    worker_->start(*sftp_client_, std::move(plan));
}

void SFTPDialog::wire_worker(SFTPTransferWorker& worker, bool upload) {
    const QString ing = upload ? "Uploading" : "Downloading";
    // Kept in a member because show_started_files, which can also run from a timer, needs the word
    // outside these handlers.
    transfer_verb_ = ing;
    const QString past = upload ? "Uploaded" : "Downloaded";
    const QString lower = upload ? "upload" : "download";
    // The worker emits from its own thread; each event is handled here on the GUI thread, in
    // the order it was emitted. Once Cancel was pressed, events already on their way still log
    // but leave the "Cancelling transfer..." label alone.
    const auto q = Qt::QueuedConnection;
    connect(
        &worker, &SFTPTransferWorker::file_started, this,
        [=](const QString& name) {
            // Each handler that logs or changes the label first shows the folder files still held
            // back, so the log keeps the order of the events. The strings are captured by value
            // because wire_worker has returned long before an event arrives.
            show_started_files();
            if (!transfer_cancelled_) progress_label_->setText(ing + " file: " + name);
            // Goes back to percent, as a folder before this file may have left the range at its
            // file count or at 0 to 0.
            progress_bar_->setRange(0, 100);
            progress_bar_->setValue(0);
            progress_bar_->show();
        },
        q);
    connect(
        &worker, &SFTPTransferWorker::file_progress, this,
        [this](quint64 transferred, quint64 total) {
            // With an unknown or zero total the bar stays where it is; percent_of would report 100
            // for it.
            if (total > 0) progress_bar_->setValue(percent_of(transferred, total));
        },
        q);
    connect(
        &worker, &SFTPTransferWorker::file_done, this,
        [=](const QString& name) {
            show_started_files();
            log("✅ " + past + " file: " + name, "success");
        },
        q);
    connect(
        &worker, &SFTPTransferWorker::file_failed, this,
        [=](const QString& name, const QString& error) {
            show_started_files();
            log("❌ Failed to " + lower + " " + name + ": " + error, "error");
        },
        q);
    connect(
        &worker, &SFTPTransferWorker::folder_counting, this,
        [=](const QString& name) {
            show_started_files();
            if (!transfer_cancelled_) progress_label_->setText("Counting files in: " + name + "/");
            // A range of 0 to 0 makes Qt draw a busy indicator, which fits while the number of
            // files is not yet known.
            progress_bar_->setRange(0, 0);
            progress_bar_->show();
        },
        q);
    connect(
        &worker, &SFTPTransferWorker::folder_started, this,
        [=](const QString& name, int counted) {
            // This must come before the counters are set: names still waiting belong to the
            // previous folder and would otherwise be shown with the new folder's numbers.
            show_started_files();
            log(QString("📁 %1 directory: %2/ (%3 files)").arg(ing, name).arg(counted), "info");
            folder_counted_ = counted;
            folder_done_ = 0;
            progress_bar_->setRange(0, counted);
            progress_bar_->setValue(0);
        },
        q);
    connect(&worker, &SFTPTransferWorker::folder_file, this, &SFTPDialog::folder_file_started, q);
    connect(
        &worker, &SFTPTransferWorker::folder_done, this,
        [=](const QString& name, int items) {
            show_started_files();
            log(QString("✅ %1 directory: %2/ (%3 items)").arg(past, name).arg(items), "success");
        },
        q);
    connect(
        &worker, &SFTPTransferWorker::folder_failed, this,
        [=](const QString& name, const QString& error) {
            show_started_files();
            log("❌ Failed to " + lower + " directory " + name + "/: " + error, "error");
        },
        q);
    connect(
        &worker, &SFTPTransferWorker::skipped, this,
        [this](const QString& note) {
            show_started_files();
            log("⚠ " + note, "warning");
        },
        q);
    connect(
        &worker, &SFTPTransferWorker::finished, this,
        [=](int transferred, bool) {
            show_started_files();
            // The worker's own flag is ignored. The dialog's flag decides, so a Cancel pressed
            // after the last item but before this event is handled is still reported as a cancel.
            transfer_ended(transferred, transfer_cancelled_, upload);
        },
        q);
}

void SFTPDialog::folder_file_started(const QString& name) {
    // Counts files as they start, for every event, even when the showing is put off.
    ++folder_done_;
    started_files_ << name;
    if (!started_files_timer_) {
        started_files_timer_ = new QTimer(this);
        started_files_timer_->setSingleShot(true);
        connect(started_files_timer_, &QTimer::timeout, this, &SFTPDialog::show_started_files);
    }
    // A full batch is shown at once, whatever time has passed since the last showing.
    if (started_files_.size() >= MOST_STARTED_SHOWN) {
        show_started_files();
        return;
    }
    // The pending timeout will show this name with the others; starting the timer again would push
    // the showing further back.
    if (started_files_timer_->isActive()) return;
    const qint64 interval = SFTPTransferWorker::PROGRESS_INTERVAL.count();
    // Before the first showing the clock is not valid, and a whole interval is assumed, so the
    // first name appears at once. Later, if the interval were 100 ms and 30 ms had passed, the
    // timer would run for the remaining 70.
    const qint64 since = started_files_shown_.isValid() ? started_files_shown_.elapsed() : interval;
    if (since >= interval)
        show_started_files();
    else
        started_files_timer_->start(static_cast<int>(interval - since));
}

void SFTPDialog::show_started_files() {
    // A direct call takes over from a pending timeout, which would find nothing left to show.
    if (started_files_timer_) started_files_timer_->stop();
    if (started_files_.isEmpty()) return;
    started_files_shown_.restart();
    // Taken first: whatever a log line sets off (a cancel shows the started files too) finds
    // them shown.
    QStringList lines;
    lines.swap(started_files_);
    // The bar and the label are set once for the whole batch, to the latest count and the last
    // name; the log receives all of the names.
    progress_bar_->setValue(folder_done_);
    if (!transfer_cancelled_)
        progress_label_->setText(
            QString("%1: %2 (%3/%4)").arg(transfer_verb_, lines.last()).arg(folder_done_).arg(folder_counted_));
    // The arrow is added only after the label has taken the plain name from the same list.
    for (QString& line : lines) line.prepend("  → ");
    log_all(lines, "info");
}

void SFTPDialog::transfer_ended(int transferred, bool cancelled, bool upload) {
    // The thread may still be on its way out after emitting its last signal, so it is joined
    // before the object is destroyed. An empty `worker_` then turns cancel_transfer into a no-op.
    worker_->join();
    worker_.reset();
    cancel_button_->hide();
    progress_bar_->hide();
    const QString verb = upload ? "Upload" : "Download";
    if (cancelled) {
        progress_label_->setText(
            QString("%1 cancelled - %2 items transferred before cancellation").arg(verb).arg(transferred));
        log(QString("⚠ %1 cancelled by user (%2 items transferred)").arg(verb).arg(transferred), "warning");
    } else {
        progress_label_->setText(QString("%1 complete - %2 items transferred").arg(verb).arg(transferred));
    }
    lock_for_transfer(false);
    // When a close is waiting for the transfer, the dialog ends here without a new listing.
    if (close_requested_) {
        emit transfer_finished();
        reject();
        return;
    }
    // Only the receiving side has changed, so only that one is listed again. The signal follows
    // the refresh, so its receivers run after the listing has been attempted.
    if (upload)
        refresh_remote_listing();
    else
        refresh_local_listing();
    emit transfer_finished();
}

void SFTPDialog::cancel_transfer() {
    // A second press, or one after the worker is gone, does nothing.
    if (!worker_ || transfer_cancelled_) return;
    // Done before the flag is set, so files that started earlier are logged ahead of the cancel
    // line.
    show_started_files();
    transfer_cancelled_ = true;
    // Nothing is joined here, which would block the window. The controls stay locked until the
    // finished event reaches transfer_ended.
    worker_->cancel();
    cancel_button_->setEnabled(false);
    cancel_button_->setText("Cancelling...");
    progress_label_->setText("Cancelling transfer...");
    log("⚠ Transfer cancelled by user", "warning");
}

void SFTPDialog::lock_for_transfer(bool locked) {
    // The trees are not in the list, so the double-click handlers check busy() themselves. The
    // Cancel button is left out because it has to work during the transfer.
    for (QWidget* control :
         std::initializer_list<QWidget*>{connect_button_, upload_button_, download_button_, close_button_,
                                         local_pane_->path_input(), remote_pane_->path_input()})
        control->setEnabled(!locked);
    for (QPushButton* button : local_pane_->header_buttons()) button->setEnabled(!locked);
    for (QPushButton* button : remote_pane_->header_buttons()) button->setEnabled(!locked);
    // Has to come last: the loops above enable everything alike, whether or not there is a
    // connection.
    if (!locked) show_connected(is_connected_);
}

}  // namespace orvel::gui
