#include "desktop/sftp/sftp_transfer_worker.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <random>
#include <system_error>

#include "core/sftp/sftp_client.h"
#include "core/sftp/sftp_internal.h"
#include "desktop/common/qt_text.h"
#include "desktop/sftp/local_files.h"

namespace orvel::gui {
namespace stdfs = std::filesystem;
using sftp_detail::join_remote;
using sftp_detail::safe_local_name;

namespace {

/// Entries of remote listings the worker keeps between counting and copying.
constexpr std::size_t KEPT_LISTING_ENTRIES = 200000;

QString error_text(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return to_qt(e.what());
    } catch (...) {
    }
    return "unknown error";
}

/// A fresh hidden name beside `remote`, short enough for any server.
std::string part_name(const std::string& remote) {
    static thread_local std::mt19937 rng{std::random_device{}()};
    const auto slash = remote.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : remote.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? remote : remote.substr(slash + 1);
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(rng()));
    return dir + "." + name.substr(0, 200) + ".orvel-" + suffix;
}

bool is_dangling_link(const stdfs::path& path) {
    std::error_code ec;
    return stdfs::is_symlink(stdfs::symlink_status(path, ec)) && !stdfs::exists(stdfs::status(path, ec));
}

bool is_gone(const stdfs::path& path) {
    std::error_code ec;
    return !stdfs::exists(stdfs::symlink_status(path, ec));
}

}  // namespace

SFTPTransferWorker::SFTPTransferWorker(QObject* parent) : QObject(parent) {}

SFTPTransferWorker::~SFTPTransferWorker() {
    cancel();
    join();
}

void SFTPTransferWorker::join() {
    if (thread_.joinable()) thread_.join();
}

void SFTPTransferWorker::start(SFTPClient& client, Plan plan) {
    client_ = &client;
    thread_ = std::thread([this, plan = std::move(plan)] {
        run(plan);
        ended_.store(true);
    });
}

void SFTPTransferWorker::run(const Plan& plan) {
    const bool upload = plan.direction == Direction::upload;
    int transferred = 0;
    for (const SFTPFileRecord& file : plan.files) {
        if (cancelled()) break;
        const QString name = to_qt(file.name);
        emit file_started(name);
        try {
            bool arrived = false;
            if (upload) {
                arrived = send_file(file.path, join_remote(plan.destination, file.name), true, false);
            } else {
                if (!safe_local_name(file.name)) {
                    throw SFTPError(std::errc::invalid_argument,
                                    "Refusing unsafe file name from the server: \"" + file.name + "\"");
                }
                arrived = fetch_file(file.path, stdfs::path(plan.destination) / file.name, true);
            }
            if (arrived) {
                ++transferred;
                emit file_done(name);
            }
        } catch (...) {
            emit file_failed(name, error_text(std::current_exception()));
        }
    }

    for (const SFTPFileRecord& folder : plan.folders) {
        if (cancelled()) break;
        const QString name = to_qt(folder.name);
        emit folder_counting(name);
        const int counted = upload ? local_files::count_files(folder.path, check()) : count_remote(folder.path);
        emit folder_started(name, counted);
        try {
            int items = 0;
            if (upload) {
                Ancestry ancestors;
                items = upload_tree(folder.path, join_remote(plan.destination, folder.name), ancestors, false);
            } else {
                if (!safe_local_name(folder.name)) {
                    throw SFTPError(std::errc::invalid_argument,
                                    "Refusing unsafe file name from the server: \"" + folder.name + "\"");
                }
                items = download_tree(folder.path, stdfs::path(plan.destination) / folder.name);
            }
            transferred += items;
            emit folder_done(name, items);
        } catch (...) {
            emit folder_failed(name, error_text(std::current_exception()));
        }
        listings_.clear();
        listed_entries_ = 0;
    }
    emit finished(transferred, cancelled());
}

ProgressCallback SFTPTransferWorker::throttled_progress() {
    return [this, last = std::chrono::steady_clock::time_point()](const TransferProgress& p) mutable {
        const auto now = std::chrono::steady_clock::now();
        if (p.transferred < p.total && now - last < PROGRESS_INTERVAL) return;
        last = now;
        emit file_progress(p.transferred, p.total);
    };
}

bool SFTPTransferWorker::send_file(const stdfs::path& local, const std::string& remote, bool with_progress,
                                   bool fresh_folder) {
    const ProgressCallback progress = with_progress ? throttled_progress() : ProgressCallback();
    // The protocol writes a file in place. Where a file of that name may exist, the content goes
    // to a name of our own first and replaces the target only when complete, so a cancelled or
    // failed upload leaves the target as it was. In a folder this upload has just made nothing
    // can be overwritten: the file is written under its name (a round trip less per file) and
    // removed again when it stops short. Either way nothing half-written stays.
    const std::string written = fresh_folder ? remote : part_name(remote);
    const auto discard = [&] {
        try {
            client_->remove(written);
        } catch (const std::exception&) {
            // Never created, or the connection is gone.
        }
    };
    try {
        client_->upload(local, written, progress, check());
        if (written != remote) {
            try {
                client_->rename(written, remote);
            } catch (const SFTPError&) {
                // A server without POSIX renames refuses to rename onto an existing file.
                if (!client_->exists(remote) || client_->stat(remote).is_dir) throw;
                client_->remove(remote);
                client_->rename(written, remote);
            }
        }
    } catch (const TransferCancelled&) {
        discard();
        return false;
    } catch (...) {
        discard();
        throw;
    }
    return true;
}

bool SFTPTransferWorker::fetch_file(const std::string& remote, const stdfs::path& local, bool with_progress) {
    const ProgressCallback progress = with_progress ? throttled_progress() : ProgressCallback();
    // The client writes a temporary file beside the target and removes it when it stops short.
    try {
        client_->download(remote, local, progress, check());
    } catch (const TransferCancelled&) {
        return false;
    }
    return true;
}

int SFTPTransferWorker::upload_tree(const stdfs::path& local, const std::string& remote, Ancestry& ancestors,
                                    bool in_fresh_folder) {
    if (cancelled()) return 0;
    // Links to folders are followed; one that leads back into its own ancestry would never end.
    struct stat st {};
    if (::stat(local.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), local.string());
    const auto self = std::make_pair(st.st_dev, st.st_ino);
    if (std::find(ancestors.begin(), ancestors.end(), self) != ancestors.end())
        throw SFTPError(std::errc::too_many_symbolic_link_levels, "Symbolic link loop: " + local.string());
    ancestors.push_back(self);
    // Below the selected folder the parent is known to exist: a missing folder takes one request,
    // not a walk down from the root, and one inside a folder made here needs no look first.
    const bool fresh = in_fresh_folder || !client_->exists(remote);
    if (fresh && ancestors.size() > 1)
        client_->mkdir(remote);
    else if (fresh)
        client_->makedirs(remote);
    int count = 0;
    for (const stdfs::directory_entry& entry : stdfs::directory_iterator(local)) {
        if (cancelled()) break;
        const std::string name = entry.path().filename().string();
        const std::string remote_item = join_remote(remote, name);
        std::error_code ec;
        if (stdfs::is_directory(entry.path(), ec)) {
            count += upload_tree(entry.path(), remote_item, ancestors, fresh);
            continue;
        }
        emit folder_file(to_qt(name));
        if (cancelled()) break;
        if (is_dangling_link(entry.path())) {
            emit skipped(to_qt("Skipping dangling link: " + entry.path().string()));
            continue;
        }
        try {
            if (!send_file(entry.path(), remote_item, false, fresh)) break;
            ++count;
        } catch (const std::exception&) {
            if (!is_gone(entry.path())) throw;
            emit skipped(to_qt("Skipping vanished file: " + entry.path().string()));
        }
    }
    ancestors.pop_back();
    return count;
}

int SFTPTransferWorker::download_tree(const std::string& remote, const stdfs::path& local) {
    if (cancelled()) return 0;
    stdfs::create_directories(local);
    int count = 0;
    for (const RemoteFile& entry : take_listing(remote)) {
        if (cancelled()) break;
        // The server's identity is never checked: a name must not lead out of the folder.
        if (!safe_local_name(entry.name)) {
            throw SFTPError(std::errc::invalid_argument,
                            "Refusing unsafe file name from the server: \"" + entry.name + "\" in " + remote);
        }
        const std::string remote_item = join_remote(remote, entry.name);
        const stdfs::path local_item = local / entry.name;
        if (entry.is_dir) {
            count += download_tree(remote_item, local_item);
            continue;
        }
        emit folder_file(to_qt(entry.name));
        if (cancelled()) break;
        try {
            if (entry.is_link && client_->stat(remote_item).is_dir) {
                emit skipped(to_qt("Skipping link to a directory: " + remote_item));
                continue;
            }
            if (!fetch_file(remote_item, local_item, false)) break;
            ++count;
        } catch (const SFTPError& e) {
            if (e.code() != std::errc::no_such_file_or_directory) throw;
            emit skipped(
                to_qt((entry.is_link ? "Skipping dangling link: " : "Skipping vanished file: ") + remote_item));
        }
    }
    return count;
}

int SFTPTransferWorker::count_remote(const std::string& dir) {
    std::vector<RemoteFile> entries;
    try {
        entries = client_->listdir(dir);
    } catch (const std::exception&) {
        return 0;
    }
    int count = 0;
    for (const RemoteFile& entry : entries) {
        if (cancelled()) break;
        count += entry.is_dir ? count_remote(join_remote(dir, entry.name)) : 1;
    }
    if (listed_entries_ + entries.size() <= KEPT_LISTING_ENTRIES) {
        listed_entries_ += entries.size();
        listings_[dir] = std::move(entries);
    }
    return count;
}

std::vector<RemoteFile> SFTPTransferWorker::take_listing(const std::string& dir) {
    const auto kept = listings_.find(dir);
    if (kept == listings_.end()) return client_->listdir(dir);
    std::vector<RemoteFile> entries = std::move(kept->second);
    listings_.erase(kept);
    return entries;
}

}  // namespace orvel::gui
