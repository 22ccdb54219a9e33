// SFTPDialog: both listings, navigation, new folders and renames.
#include <QLabel>
#include <QLineEdit>
#include <QTreeWidget>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "core/app/paths.h"
#include "desktop/common/ask.h"
#include "desktop/common/qt_text.h"
#include "desktop/sftp/local_files.h"
#include "desktop/sftp/sftp_dialog.h"
#include "desktop/sftp/sftp_file_pane.h"

namespace orvel::gui {
namespace stdfs = std::filesystem;
namespace {

/// The remote path `dir` and `name` joined with "/", without a second "/".
QString remote_join(const QString& dir, const QString& name) {
    // The root is the case that matters: "/" and "new" give "/new", while "/srv" and "new" give
    // "/srv/new". An empty `dir` also leads to the root, as "/new".
    return dir.endsWith('/') ? dir + name : dir + "/" + name;
}

QString error_text(const std::exception& e) { return to_qt(e.what()); }

// `error` is an errno value. The exception is built only for its text, which holds the path and
// the message for that value; it is not thrown.
QString system_error_text(int error, const stdfs::path& path) {
    return to_qt(std::system_error(error, std::generic_category(), path.string()).what());
}

}  // namespace

std::vector<SFTPFileRecord> SFTPDialog::get_selected_local_files() const { return local_pane_->selected_records(); }

std::vector<SFTPFileRecord> SFTPDialog::get_selected_remote_files() const { return remote_pane_->selected_records(); }

// ---- listings

void SFTPDialog::refresh_local_listing() {
    if (busy()) return;
    // What is listed is the text of the path field, so navigation sets the field first and then
    // calls this. The field keeps the text as typed; the expanded path is used for the listing and
    // the messages.
    const stdfs::path dir = local_files::expand(to_std(local_pane_->path_input()->text()));
    const QString shown = to_qt(dir.string());
    local_files::Listing listing;
    try {
        // The lambda has its own copy of the path and touches no widget. A thrown exception is
        // turned into the error status, so the switch below handles both ways of failing.
        listing = wait_for([dir](const CancelCheck&) { return local_files::list_directory(dir); });
    } catch (const std::exception& e) {
        listing.status = local_files::Listing::Status::error;
        listing.error = e.what();
    }
    QTreeWidget* tree = local_pane_->tree();
    QLabel* status = local_pane_->status();
    using Status = local_files::Listing::Status;
    // A path that is missing or is no directory leaves the old rows in place, and these still
    // carry their own full paths. Denied permission and other errors empty the tree.
    switch (listing.status) {
        case Status::not_found:
            log("❌ Path does not exist: " + shown, "error");
            status->setText("Path not found");
            return;
        case Status::not_a_directory:
            log("❌ Not a directory: " + shown, "error");
            status->setText("Not a directory");
            return;
        case Status::permission_denied:
            tree->clear();
            log("❌ Permission denied: " + shown, "error");
            status->setText("Permission denied");
            return;
        case Status::error:
            tree->clear();
            log("❌ Error listing local directory: " + to_qt(listing.error), "error");
            status->setText("Error");
            return;
        case Status::ok:
            break;
    }
    // Cleared only now that the new entries are at hand, so the old rows stay visible during the
    // wait.
    tree->clear();
    for (const local_files::Entry& entry : listing.entries)
        local_pane_->add_row(entry.record, _format_size(entry.record.size), _format_time(entry.mtime));
    status->setText(QString("%1 items").arg(listing.entries.size()));
}

void SFTPDialog::refresh_remote_listing() {
    // Tested before busy(), so the status line says "Not connected" even while something else is
    // running.
    if (!is_connected_ || !sftp_client_) {
        remote_pane_->status()->setText("Not connected");
        return;
    }
    if (busy()) return;
    QTreeWidget* tree = remote_pane_->tree();
    // Unlike the local side, the tree is emptied before the request, so it shows no rows while the
    // server is being asked.
    tree->clear();
    const std::string path = to_std(remote_pane_->path_input()->text());
    try {
        // The lambda gets a bare pointer to the client, which the dialog goes on holding;
        // `sftp_client_` must not be replaced or reset before the call has ended.
        const std::vector<RemoteFile> entries =
            wait_for([client = sftp_client_.get(), path](const CancelCheck&) { return client->listdir(path); });
        for (const RemoteFile& entry : entries) {
            // The path comes from the server's entry and is not joined from the path field, so
            // later steps work on what the server named.
            remote_pane_->add_row({entry.name, entry.is_dir, entry.path, entry.size}, _format_size(entry.size),
                                  to_qt(entry.permissions));
        }
        remote_pane_->status()->setText(QString("%1 items").arg(entries.size()));
    } catch (const std::exception& e) {
        // The try block also covers adding the rows, so a failure halfway through must not leave a
        // partial listing behind.
        tree->clear();
        log("❌ Error listing remote directory: " + error_text(e), "error");
        remote_pane_->status()->setText("Error listing directory");
    }
}

void SFTPDialog::on_local_path_enter() { refresh_local_listing(); }

void SFTPDialog::on_remote_path_enter() { refresh_remote_listing(); }

// ---- navigation

void SFTPDialog::local_item_double_clicked(QTreeWidgetItem* item, int) {
    if (busy() || !item) return;
    // This has to be a copy: the refresh below clears the tree, which deletes `item` and the data
    // it carries.
    const SFTPFileRecord record = SFTPFilePane::record_of(item);
    if (!record.is_dir) return;
    local_pane_->path_input()->setText(to_qt(record.path));
    refresh_local_listing();
}

void SFTPDialog::remote_item_double_clicked(QTreeWidgetItem* item, int) {
    // A link to a folder is no folder row; its path can be typed.
    if (busy() || !item || !is_connected_) return;
    const SFTPFileRecord record = SFTPFilePane::record_of(item);
    if (!record.is_dir) return;
    remote_pane_->path_input()->setText(to_qt(record.path));
    refresh_remote_listing();
}

void SFTPDialog::local_go_up() {
    if (busy()) return;
    std::string typed = to_std(local_pane_->path_input()->text());
    // With a trailing slash, parent_path() would only strip that slash: "/srv/data/" would give
    // "/srv/data". Without it the result is "/srv". The size test keeps "/" itself whole.
    if (typed.size() > 1 && typed.back() == '/') typed.pop_back();
    const std::string parent = stdfs::path(typed).parent_path().string();
    // A single relative name such as "docs" has an empty parent and the root is its own parent; in
    // both cases the field and the listing stay as they are.
    if (parent.empty() || parent == typed) return;
    local_pane_->path_input()->setText(to_qt(parent));
    refresh_local_listing();
}

void SFTPDialog::remote_go_up() {
    if (busy() || !is_connected_) return;
    QString path = remote_pane_->path_input()->text();
    if (path == "/") return;
    while (path.endsWith('/')) path.chop(1);
    // "/srv/data/" has become "/srv/data" here, the slash is at 4 and the parent is "/srv". For
    // "/srv" the slash is at 0, and for "srv" or an empty text it is -1; these all go to "/".
    const int slash = path.lastIndexOf('/');
    const QString parent = slash <= 0 ? QString("/") : path.left(slash);
    remote_pane_->path_input()->setText(parent);
    refresh_remote_listing();
}

void SFTPDialog::local_go_home() {
    if (busy()) return;
    local_pane_->path_input()->setText(to_qt(home_dir()));
    refresh_local_listing();
}

void SFTPDialog::remote_go_home() {
    if (busy() || !is_connected_) return;
    // The folder is put together from the user name field and not asked of the server: "ann" gives
    // "/home/ann". If it cannot be listed, refresh_remote_listing reports that as for any other
    // path.
    remote_pane_->path_input()->setText("/home/" + username_input_->text().trimmed());
    refresh_remote_listing();
}

// ---- new folders and renames

bool SFTPDialog::acceptable_name(const QString& name) {
    // A slash would place the entry in another folder, and "." and ".." already name folders. An
    // empty name passes this test, so callers check for it beforehand.
    if (!name.contains('/') && name != "." && name != "..") return true;
    ask().warning(this, "Invalid Name", "A name cannot contain \"/\" and cannot be \".\" or \"..\".");
    return false;
}

void SFTPDialog::create_local_folder() {
    if (busy()) return;
    const auto name = ask().input_text(this, "Create New Folder", "Enter folder name:", "New Folder");
    // No value or an empty name ends the action without a message. The order of the tests matters:
    // `*name` may be read only once a value is known to be there.
    if (!name || name->isEmpty() || !acceptable_name(*name)) return;
    const stdfs::path dir = local_files::expand(to_std(local_pane_->path_input()->text())) / to_std(*name);
    std::error_code ec;
    // Missing parent folders are created too, and a folder that already exists is no error.
    stdfs::create_directories(dir, ec);
    // A clear `ec` alone does not prove that a folder is there, as a file may hold the name. That
    // case has no error code of its own, so EEXIST supplies the text.
    if (ec || !stdfs::is_directory(dir)) {
        const QString reason = system_error_text(ec ? ec.value() : EEXIST, dir);
        log("❌ Failed to create folder: " + reason, "error");
        ask().critical(this, "Error", "Failed to create folder:\n\n" + reason);
        return;
    }
    log("✅ Created local folder: " + *name, "success");
    refresh_local_listing();
}

void SFTPDialog::create_remote_folder() {
    if (busy() || !is_connected_) return;
    const auto name = ask().input_text(this, "Create New Folder", "Enter folder name:", "New Folder");
    if (!name || name->isEmpty() || !acceptable_name(*name)) return;
    const std::string path = to_std(remote_join(remote_pane_->path_input()->text(), *name));
    try {
        wait_for([client = sftp_client_.get(), path](const CancelCheck&) { client->mkdir(path); });
    } catch (const std::exception& e) {
        log("❌ Failed to create folder: " + error_text(e), "error");
        // While the dialog is closing, the failure is only logged, as a box would hold up the
        // close.
        if (!close_requested_) ask().critical(this, "Error", "Failed to create folder:\n\n" + error_text(e));
        return;
    }
    log("✅ Created remote folder: " + *name, "success");
    refresh_remote_listing();
}

void SFTPDialog::rename_local_item() {
    if (busy()) return;
    const std::vector<SFTPFileRecord> selected = local_pane_->selected_records();
    if (selected.empty()) {
        ask().information(this, "No Selection", "Please select an item to rename.");
        return;
    }
    if (selected.size() > 1) {
        ask().information(this, "Multiple Selection", "Please select only one item to rename.");
        return;
    }
    const SFTPFileRecord& record = selected.front();
    const QString old_name = to_qt(record.name);
    const auto name = ask().input_text(this, "Rename Item", "Rename '" + old_name + "' to:", old_name);
    if (!name || name->isEmpty() || *name == old_name || !acceptable_name(*name)) return;
    // The record's path is used and not the path field, which may have been edited since the
    // listing. Renaming "/srv/a.txt" to "b.txt" gives "/srv/b.txt".
    const stdfs::path old_path(record.path);
    const stdfs::path new_path = old_path.parent_path() / to_std(*name);
    if (std::rename(old_path.c_str(), new_path.c_str()) != 0) {
        // errno is read straight after the failed call, before logging or a message box can change
        // it.
        const QString reason = system_error_text(errno, old_path);
        log("❌ Failed to rename: " + reason, "error");
        ask().critical(this, "Error", "Failed to rename item:\n\n" + reason);
        return;
    }
    log("✅ Renamed: " + old_name + " → " + *name, "success");
    refresh_local_listing();
}

void SFTPDialog::rename_remote_item() {
    if (busy() || !is_connected_) return;
    const std::vector<SFTPFileRecord> selected = remote_pane_->selected_records();
    if (selected.empty()) {
        ask().information(this, "No Selection", "Please select an item to rename.");
        return;
    }
    if (selected.size() > 1) {
        ask().information(this, "Multiple Selection", "Please select only one item to rename.");
        return;
    }
    const SFTPFileRecord& record = selected.front();
    const QString old_name = to_qt(record.name);
    const auto name = ask().input_text(this, "Rename Item", "Rename '" + old_name + "' to:", old_name);
    if (!name || name->isEmpty() || *name == old_name || !acceptable_name(*name)) return;
    std::string old_path = record.path;
    while (!old_path.empty() && old_path.back() == '/') old_path.pop_back();
    const auto slash = old_path.rfind('/');
    // "/srv/data" has its last slash at 4, so the parent is "/srv". "/data" has it at 0 and a bare
    // "data" has none; both take "/" as the parent.
    const std::string parent = slash == std::string::npos || slash == 0 ? "/" : old_path.substr(0, slash);
    // The root already ends in a slash, so "logs" becomes "/logs" there and "/srv/logs" under
    // "/srv".
    const std::string new_path = (parent == "/" ? parent : parent + "/") + to_std(*name);
    try {
        wait_for([client = sftp_client_.get(), old_path, new_path](const CancelCheck&) {
            client->rename(old_path, new_path);
        });
    } catch (const std::exception& e) {
        log("❌ Failed to rename: " + error_text(e), "error");
        if (!close_requested_) ask().critical(this, "Error", "Failed to rename item:\n\n" + error_text(e));
        return;
    }
    log("✅ Renamed: " + old_name + " → " + *name, "success");
    refresh_remote_listing();
}

}  // namespace orvel::gui
