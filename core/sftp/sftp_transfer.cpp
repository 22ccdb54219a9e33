// SFTPClient: file and directory transfers. Both directions keep many requests in flight so
// that a transfer through a tunnel is not bound by the round-trip time.
#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "core/app/console.h"
#include "core/process/interrupt_cleanup.h"
#include "core/sftp/sftp_client.h"
#include "core/sftp/sftp_internal.h"
#include "core/sftp/sftp_pipeline.h"

namespace orvel {
namespace fs = std::filesystem;
using sftp_detail::expand_local;
using sftp_detail::join_remote;
using sftp_detail::PipeEvents;
using sftp_detail::PipeItem;
using sftp_detail::remote_basename;
using sftp_detail::safe_local_name;
using sftp_detail::TransferPipeline;

namespace {

// Warnings go to print_warn unless the caller takes them.
WarningCallback warnings_to(const WarningCallback& callback) {
    // An empty callback would throw when called, so the run is given a working one in either case.
    return callback ? callback : [](const std::string& m) { print_warn(m); };
}

}  // namespace

// A run of a single item. `events.failed` stays unset, so a failure of the file is thrown to the
// caller instead of being reported. The remote file is looked up before `_download_target` runs,
// so a missing remote path throws before any local directory is created.
void SFTPClient::download(const std::string& remote_path, const fs::path& local_path,
                          const ProgressCallback& progress_callback, const CancelCheck& cancelled) {
    _check_connected();
    if (is_cancelled(cancelled)) throw TransferCancelled();
    const RemoteFile info = stat(remote_path);
    std::vector<PipeItem> items(1);
    items[0].kind = PipeItem::Kind::download;
    items[0].remote = remote_path;
    items[0].local = _download_target(remote_path, local_path);
    items[0].size = info.size;
    items[0].name = remote_basename(remote_path);
    PipeEvents events;
    events.progress = progress_callback;
    TransferPipeline(sftp_, timeout_).run(items, events, cancelled);
}

void SFTPClient::upload(const fs::path& local_path, const std::string& remote_path,
                        const ProgressCallback& progress_callback, const CancelCheck& cancelled) {
    _check_connected();
    if (is_cancelled(cancelled)) throw TransferCancelled();
    std::vector<PipeItem> items(1);
    items[0].kind = PipeItem::Kind::upload;
    items[0].remote = remote_path;
    // Nothing about the local file is checked here; a missing one shows up as a failure of the
    // run. `size` is left at 0, as it only carries what a remote listing gave.
    items[0].local = expand_local(local_path);
    PipeEvents events;
    events.progress = progress_callback;
    TransferPipeline(sftp_, timeout_).run(items, events, cancelled);
}

// Decides whether `local_path` names a directory or the file itself: for a remote `a.txt`, an
// existing directory `in` gives `in/a.txt`, while a path that is not a directory is taken as the
// file's own name. It also creates the missing parent directories, so a call has an effect on disk
// before the transfer starts.
fs::path SFTPClient::_download_target(const std::string& remote_path, const fs::path& local_path) {
    fs::path target = expand_local(local_path);
    if (fs::is_directory(target)) target /= remote_basename(remote_path);
    // A bare name such as `a.txt` has an empty parent path, which names no directory; `.` takes
    // its place and, since it exists, nothing is created.
    fs::create_directories(target.parent_path().empty() ? fs::path(".") : target.parent_path());
    return target;
}

namespace {

// Lists a tree into `items`. A failure met while listing takes its place in the run, so the files
// before it still arrive; a cancel or a lost connection ends the whole transfer.
template <class List>
void list_into(std::vector<PipeItem>& items, List&& list) {
    try {
        list();
    } catch (const TransferCancelled&) {
        // The two specific handlers have to stand before `catch (...)`, which would otherwise turn
        // a cancel or a lost connection into an ordinary item.
        throw;
    } catch (const SFTPConnectionError&) {
        throw;
    } catch (...) {
        // What `list` had added before it threw stays in the vector, and the rest of the tree is
        // not listed. If three items were in, the failure becomes the fourth: the three run first,
        // then the stored exception is raised with its original type.
        PipeItem failure;
        failure.kind = PipeItem::Kind::failure;
        failure.error = std::current_exception();
        items.push_back(std::move(failure));
    }
}

PipeEvents batch_events(const BatchCallbacks& callbacks) {
    PipeEvents events;
    events.progress = callbacks.progress;
    events.started = callbacks.started;
    events.finished = callbacks.finished;
    events.failed = callbacks.failed ? callbacks.failed : [](std::size_t, const std::exception&) {};
    return events;
}

}  // namespace

int SFTPClient::download_files(const std::vector<BatchFile>& files, const BatchCallbacks& callbacks,
                               const CancelCheck& cancelled) {
    _check_connected();
    if (is_cancelled(cancelled)) throw TransferCancelled();
    // One item per file, at the same position, so the index passed to the callbacks is also the
    // index in the caller's `files`.
    std::vector<PipeItem> items(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        PipeItem& item = items[i];
        item.kind = PipeItem::Kind::download;
        item.remote = files[i].remote_path;
        item.name = remote_basename(files[i].remote_path);
        try {
            // The server is asked only when the caller gave no size, which saves a round trip per
            // file. A given size of 0 counts as known.
            item.size = files[i].size ? *files[i].size : stat(files[i].remote_path).size;
            item.local = _download_target(files[i].remote_path, files[i].local_path);
        } catch (const SFTPConnectionError&) {
            // Without a connection no later file could succeed, so this ends the whole batch, not
            // just one file.
            throw;
        } catch (...) {
            // The failed item keeps its place, so later indexes do not shift; the run reports it
            // in its turn, and the loop goes on to prepare the next file.
            item.error = std::current_exception();
        }
    }
    return TransferPipeline(sftp_, timeout_).run(items, batch_events(callbacks), cancelled);
}

int SFTPClient::upload_files(const std::vector<BatchFile>& files, const BatchCallbacks& callbacks,
                             const CancelCheck& cancelled) {
    _check_connected();
    if (is_cancelled(cancelled)) throw TransferCancelled();
    std::vector<PipeItem> items(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        items[i].kind = PipeItem::Kind::upload;
        items[i].remote = files[i].remote_path;
        items[i].local = expand_local(files[i].local_path);
    }
    return TransferPipeline(sftp_, timeout_).run(items, batch_events(callbacks), cancelled);
}

int SFTPClient::download_directory(const std::string& remote_path, const fs::path& local_path,
                                   const ProgressCallback& progress_callback, const WarningCallback& warning_callback,
                                   const CancelCheck& cancelled) {
    _check_connected();
    if (is_cancelled(cancelled)) throw TransferCancelled();
    // The tree is listed first (libssh's own requests), then moved in one run.
    std::vector<PipeItem> items;
    // `expand_local` is called inside the lambda, so an error from it also becomes a failure item.
    // `items` is filled completely before the run starts.
    list_into(items, [&] { _list_download(remote_path, expand_local(local_path), items, cancelled); });
    PipeEvents events;
    events.progress = progress_callback;
    events.warning = warnings_to(warning_callback);
    return TransferPipeline(sftp_, timeout_).run(items, events, cancelled);
}

// Walks the remote tree depth first, adding to the same `items` at every level. A directory's own
// item goes in before its contents, because the run keeps the order of the list and the files need
// the directory to exist.
void SFTPClient::_list_download(const std::string& remote_path, const fs::path& local_path,
                                std::vector<PipeItem>& items, const CancelCheck& cancelled) {
    if (is_cancelled(cancelled)) throw TransferCancelled();
    PipeItem dir;
    dir.kind = PipeItem::Kind::local_dir;
    dir.local = local_path;
    items.push_back(std::move(dir));
    for (const RemoteFile& entry : listdir(remote_path)) {
        if (is_cancelled(cancelled)) throw TransferCancelled();
        // The name comes from the server and is about to be joined to a local path, where one like
        // `..` would lead out of the target directory. The throw ends the listing, not just this
        // entry.
        if (!safe_local_name(entry.name)) throw sftp_detail::unsafe_name_error(entry.name, " in " + remote_path);
        const std::string remote_item = join_remote(remote_path, entry.name);
        const fs::path local_item = local_path / entry.name;
        if (entry.is_dir) {
            _list_download(remote_item, local_item, items, cancelled);
            continue;
        }
        PipeItem item;
        item.size = entry.size;
        if (entry.is_link) {
            try {
                // The listed size of a link need not be that of the file behind it, so the link is
                // resolved and the target's size is used for the download.
                const RemoteFile target = stat(remote_item);
                if (target.is_dir) {
                    item.kind = PipeItem::Kind::warning;
                    item.text = "Skipping link to a directory: " + remote_item;
                }
                item.size = target.size;
            } catch (const SFTPError& e) {
                // Only a missing target is turned into a warning. The bare `throw` keeps the
                // exception's real type, so `list_into` can still recognise a lost connection.
                if (e.code() != std::errc::no_such_file_or_directory) throw;
                item.kind = PipeItem::Kind::warning;
                item.text = "Skipping dangling link: " + remote_item;
            }
            // `kind` starts as `download`, so it is `warning` here only if one of the branches
            // above chose to skip the link. The warning goes into the list and is thus given in
            // order with the files around it.
            if (item.kind == PipeItem::Kind::warning) {
                items.push_back(std::move(item));
                continue;
            }
        }
        item.kind = PipeItem::Kind::download;
        item.remote = remote_item;
        item.local = local_item;
        item.name = entry.name;
        items.push_back(std::move(item));
    }
}

int SFTPClient::upload_directory(const fs::path& local_path, const std::string& remote_path,
                                 const ProgressCallback& progress_callback, const CancelCheck& cancelled) {
    _check_connected();
    const fs::path local = expand_local(local_path);
    if (!fs::is_directory(local)) throw SFTPError(std::errc::not_a_directory, "Not a directory: " + local.string());
    if (is_cancelled(cancelled)) throw TransferCancelled();
    // Links to directories are followed; one that leads back into its own ancestry would
    // never end.
    struct stat st {};
    // `::stat` is the system call; unqualified, the name would find the member function that asks
    // the server. It follows links, so a root reached through a link is recorded by its real
    // device and inode.
    if (::stat(local.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), local.string());
    std::vector<std::pair<dev_t, ino_t>> ancestors{{st.st_dev, st.st_ino}};
    std::vector<PipeItem> items;
    // Listing comes before `makedirs`, so a cancel or lost connection during it leaves the remote
    // side unchanged. Other listing errors become an item, and the remote root is still created.
    list_into(items, [&] { _list_upload(local, remote_path, items, ancestors, cancelled); });
    // The root needs its own call because `_list_upload` adds `remote_dir` items only for the
    // directories below it.
    makedirs(remote_path);
    PipeEvents events;
    events.progress = progress_callback;
    return TransferPipeline(sftp_, timeout_).run(items, events, cancelled);
}

void SFTPClient::_list_upload(const fs::path& local_path, const std::string& remote_path, std::vector<PipeItem>& items,
                              std::vector<std::pair<dev_t, ino_t>>& ancestors, const CancelCheck& cancelled) {
    for (const fs::directory_entry& entry : fs::directory_iterator(local_path)) {
        if (is_cancelled(cancelled)) throw TransferCancelled();
        const std::string name = entry.path().filename().string();
        const std::string remote_item = join_remote(remote_path, name);
        if (fs::is_directory(entry.path())) {
            struct stat st {};
            if (::stat(entry.path().c_str(), &st) != 0)
                throw std::system_error(errno, std::generic_category(), entry.path().string());
            const auto self = std::make_pair(st.st_dev, st.st_ino);
            // `ancestors` holds just the path from the root to the current directory. With root
            // (1, 100) and `sub` (1, 101), a link `sub/back` to the root yields (1, 100), is found
            // and throws. Two sibling links to one directory outside that path are both uploaded
            // in full.
            if (std::find(ancestors.begin(), ancestors.end(), self) != ancestors.end()) {
                throw SFTPError(std::errc::too_many_symbolic_link_levels,
                                "Symbolic link loop: " + entry.path().string());
            }
            PipeItem dir;
            dir.kind = PipeItem::Kind::remote_dir;
            dir.remote = remote_item;
            items.push_back(std::move(dir));
            ancestors.push_back(self);
            _list_upload(entry.path(), remote_item, items, ancestors, cancelled);
            // Removing the entry lets the same directory be visited again from another branch. A
            // throw skips this line, which does no harm, since it ends the listing and the vector
            // belongs to that one call.
            ancestors.pop_back();
        } else {
            // Whatever is not a directory ends up here, including a link to a file, which is
            // uploaded under the link's name.
            PipeItem file;
            file.kind = PipeItem::Kind::upload;
            file.local = entry.path();
            file.remote = remote_item;
            items.push_back(std::move(file));
        }
    }
}

}  // namespace orvel
