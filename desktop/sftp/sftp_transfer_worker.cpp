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
using sftp_detail::unsafe_name_error;

namespace {

/// Entries of remote listings the worker keeps between counting and copying.
constexpr std::size_t KEPT_LISTING_ENTRIES = 200000;

std::string error_text(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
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

/// The server has no such file.
bool is_missing(const std::exception& error) {
    const auto* sftp = dynamic_cast<const SFTPError*>(&error);
    return sftp && sftp->code() == std::errc::no_such_file_or_directory;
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
    upload_ = plan.direction == Direction::upload;
    Run selected;
    selected.steps = selection_steps(plan);
    transfer(selected);
    int transferred = selected.arrived;

    for (const SFTPFileRecord& folder : plan.folders) {
        if (cancelled()) break;
        const QString name = to_qt(folder.name);
        emit folder_counting(name);
        const int counted = upload_ ? local_files::count_files(folder.path, check()) : count_remote(folder.path);
        emit folder_started(name, counted);
        Run walked;
        walked.steps = walk(folder, plan.destination);
        walked.in_folder = true;
        transfer(walked);
        if (walked.folder_error) {
            emit folder_failed(name, to_qt(*walked.folder_error));
        } else {
            transferred += walked.arrived;
            emit folder_done(name, walked.arrived);
        }
        listings_.clear();
        listed_entries_ = 0;
    }
    emit finished(transferred, cancelled());
}

// ---- The steps: the selection, and the walks that list a folder's files in the order they are copied.

std::vector<SFTPTransferWorker::Step> SFTPTransferWorker::selection_steps(const Plan& plan) const {
    std::vector<Step> steps;
    for (const SFTPFileRecord& file : plan.files) {
        if (upload_) {
            steps.push_back(upload_step(file.path, join_remote(plan.destination, file.name), file.name, false));
        } else if (!safe_local_name(file.name)) {
            Step refused;
            refused.kind = Step::Kind::failure;
            refused.name = file.name;
            refused.error = std::make_exception_ptr(unsafe_name_error(file.name, ""));
            steps.push_back(std::move(refused));
        } else {
            Step step = download_step(file.path, stdfs::path(plan.destination) / file.name, file.name, file.size);
            // A listed link shows its own size: the batch asks for the size of what it leads to.
            step.file.size.reset();
            steps.push_back(std::move(step));
        }
    }
    return steps;
}

SFTPTransferWorker::Step SFTPTransferWorker::upload_step(const stdfs::path& local, const std::string& remote,
                                                         const std::string& name, bool fresh_folder) {
    Step step;
    step.name = name;
    step.file.local_path = local;
    // The protocol writes a file in place. Where a file of that name may exist, the content goes
    // to a name of our own first and replaces the target only when complete, so a cancelled or
    // failed upload leaves the target as it was. In a folder this upload has just made nothing
    // can be overwritten: the file is written under its name (a rename less per file) and
    // removed again when it stops short. Either way nothing half-written stays.
    step.file.remote_path = fresh_folder ? remote : part_name(remote);
    if (!fresh_folder) step.replaces = remote;
    std::error_code ec;
    const std::uintmax_t size = stdfs::file_size(local, ec);
    step.large = !ec && size >= LARGE_FILE;
    return step;
}

SFTPTransferWorker::Step SFTPTransferWorker::download_step(const std::string& remote, const stdfs::path& local,
                                                           const std::string& name, std::uint64_t size) {
    Step step;
    step.name = name;
    step.file.remote_path = remote;
    step.file.local_path = local;
    step.file.size = size;
    step.large = size >= LARGE_FILE;
    return step;
}

std::vector<SFTPTransferWorker::Step> SFTPTransferWorker::walk(const SFTPFileRecord& folder,
                                                               const std::string& destination) {
    std::vector<Step> steps;
    try {
        if (upload_) {
            Ancestry ancestors;
            walk_upload(folder.path, join_remote(destination, folder.name), ancestors, false, steps);
        } else {
            if (!safe_local_name(folder.name)) throw unsafe_name_error(folder.name, "");
            walk_download(folder.path, stdfs::path(destination) / folder.name, steps);
        }
    } catch (...) {
        // The failure ends the walk in its place: the files before it are still copied. One
        // that came with an entry already shown stands last already.
        if (steps.empty() || steps.back().kind != Step::Kind::failure) {
            Step failure;
            failure.kind = Step::Kind::failure;
            failure.error = std::current_exception();
            steps.push_back(std::move(failure));
        }
    }
    return steps;
}

void SFTPTransferWorker::walk_upload(const stdfs::path& local, const std::string& remote, Ancestry& ancestors,
                                     bool in_fresh_folder, std::vector<Step>& steps) {
    if (cancelled()) return;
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
    for (const stdfs::directory_entry& entry : stdfs::directory_iterator(local)) {
        if (cancelled()) break;
        const std::string name = entry.path().filename().string();
        const std::string remote_item = join_remote(remote, name);
        std::error_code ec;
        if (stdfs::is_directory(entry.path(), ec))
            walk_upload(entry.path(), remote_item, ancestors, fresh, steps);
        else
            steps.push_back(upload_step(entry.path(), remote_item, name, fresh));
    }
    ancestors.pop_back();
}

void SFTPTransferWorker::walk_download(const std::string& remote, const stdfs::path& local, std::vector<Step>& steps) {
    if (cancelled()) return;
    stdfs::create_directories(local);
    for (const RemoteFile& entry : take_listing(remote)) {
        if (cancelled()) return;
        // The server's identity is never checked: a name must not lead out of the folder.
        if (!safe_local_name(entry.name)) throw unsafe_name_error(entry.name, " in " + remote);
        const std::string remote_item = join_remote(remote, entry.name);
        const stdfs::path local_item = local / entry.name;
        if (entry.is_dir) {
            walk_download(remote_item, local_item, steps);
            continue;
        }
        Step step = download_step(remote_item, local_item, entry.name, entry.size);
        step.is_link = entry.is_link;
        if (entry.is_link) {
            // Followed: what arrives is the target, and a link to a folder is left out.
            try {
                const RemoteFile target = client_->stat(remote_item);
                step.file.size = target.size;
                step.large = target.size >= LARGE_FILE;
                if (target.is_dir) step.note = "Skipping link to a directory: " + remote_item;
            } catch (const std::exception& e) {
                if (!is_missing(e)) {
                    // Shown, then the walk ends with it.
                    step.kind = Step::Kind::failure;
                    step.error = std::current_exception();
                    steps.push_back(std::move(step));
                    throw;
                }
                step.note = "Skipping dangling link: " + remote_item;
            }
            if (!step.note.empty()) step.kind = Step::Kind::skipped;
        }
        steps.push_back(std::move(step));
    }
}

// ---- Copying and reporting.

void SFTPTransferWorker::transfer(Run& run) {
    while (run.next < run.steps.size() && !cancelled() && !run.folder_error)
        run_batch(run, batch_end(run.steps, run.next, run.in_folder));
}

std::size_t SFTPTransferWorker::batch_end(const std::vector<Step>& steps, std::size_t begin, bool in_folder) {
    std::size_t renames = 0;
    for (std::size_t i = begin; i < steps.size(); ++i) {
        const Step& step = steps[i];
        // A walk's failure comes after the renames of the files before it.
        if (step.kind == Step::Kind::failure && i > begin) return i;
        if (step.kind != Step::Kind::file) continue;
        if (step.large) return i == begin ? i + 1 : i;
        // A selected file is done only once renamed.
        if (!step.replaces.empty() && ++renames == (in_folder ? RENAMES_PER_BATCH : 1)) return i + 1;
    }
    return steps.size();
}

void SFTPTransferWorker::run_batch(Run& run, std::size_t end) {
    std::vector<BatchFile> files;
    std::vector<std::size_t> step_of;  // the step of each file of the batch
    for (std::size_t i = run.next; i < end; ++i) {
        if (run.steps[i].kind != Step::Kind::file) continue;
        files.push_back(run.steps[i].file);
        step_of.push_back(i);
    }
    std::vector<std::size_t> complete;       // uploads complete under a hidden name
    std::vector<std::string> stopped_short;  // what uploads that did not arrive wrote
    BatchCallbacks callbacks;
    callbacks.started = [&](std::size_t i) {
        reach(run, step_of[i]);
        announce(run, step_of[i]);
    };
    if (!run.in_folder) {
        callbacks.progress = [this](const TransferProgress& p) {
            const auto now = std::chrono::steady_clock::now();
            if (p.transferred < p.total && now - progress_shown_ < PROGRESS_INTERVAL) return;
            progress_shown_ = now;
            emit file_progress(p.transferred, p.total);
        };
    }
    callbacks.finished = [&](std::size_t i) {
        run.open.reset();
        if (run.steps[step_of[i]].replaces.empty())
            arrive(run, step_of[i]);
        else
            complete.push_back(step_of[i]);
    };
    callbacks.failed = [&](std::size_t i, const std::exception& error) {
        if (upload_) stopped_short.push_back(run.steps[step_of[i]].file.remote_path);
        fail_copy(run, step_of[i], error);
    };
    // A folder's failure stops its batch as a cancel does, before the next file.
    const CancelCheck stop = [this, &run] { return cancelled() || run.folder_error.has_value(); };
    bool ran_through = false;
    try {
        if (upload_ && !files.empty())
            client_->upload_files(files, callbacks, stop);
        else if (!files.empty())
            client_->download_files(files, callbacks, stop);
        ran_through = true;
    } catch (const TransferCancelled&) {
        // The file under way may have left part of itself.
        const std::optional<std::size_t> stopped = in_turn(run, end);
        if (upload_ && stopped) stopped_short.push_back(run.steps[*stopped].file.remote_path);
    } catch (const std::exception& error) {
        // The session failed: so does the file in its turn. Selected files after it try again.
        const std::optional<std::size_t> failing = in_turn(run, end);
        ran_through = !failing;  // every file had been reported
        if (failing) {
            if (!run.open) {
                reach(run, *failing);
                announce(run, *failing);
            }
            if (upload_) stopped_short.push_back(run.steps[*failing].file.remote_path);
            fail(run, *failing, error.what());
        }
    }
    put_in_place(run, complete, stopped_short);
    for (const std::string& written : stopped_short) discard(written);
    if (ran_through) reach(run, end);
}

std::optional<std::size_t> SFTPTransferWorker::in_turn(const Run& run, std::size_t end) {
    if (run.open) return run.open;
    for (std::size_t i = run.next; i < end; ++i)
        if (run.steps[i].kind == Step::Kind::file) return i;
    return std::nullopt;
}

void SFTPTransferWorker::put_in_place(Run& run, const std::vector<std::size_t>& complete,
                                      std::vector<std::string>& stopped_short) {
    bool stopped = false;
    for (const std::size_t step : complete) {
        const Step& file = run.steps[step];
        if (stopped) {
            stopped_short.push_back(file.file.remote_path);
            continue;
        }
        try {
            client_->replace(file.file.remote_path, file.replaces);
            arrive(run, step);
        } catch (const std::exception& error) {
            stopped_short.push_back(file.file.remote_path);
            // In a folder, a walk one file at a time would have met this failure before any the
            // batch met later, and copied nothing after it.
            if (run.in_folder) {
                run.folder_error.reset();
                stopped = true;
            }
            fail(run, step, error.what());
        }
    }
}

void SFTPTransferWorker::reach(Run& run, std::size_t step) {
    while (run.next < step && !cancelled() && !run.folder_error) {
        const std::size_t i = run.next;
        announce(run, i);
        const Step& reached = run.steps[i];
        if (reached.kind == Step::Kind::skipped) {
            run.open.reset();
            emit skipped(to_qt(reached.note));
        } else if (reached.kind == Step::Kind::failure) {
            fail(run, i, error_text(reached.error));
        }
    }
}

void SFTPTransferWorker::announce(Run& run, std::size_t step) {
    run.next = step + 1;
    run.open = step;
    const std::string& name = run.steps[step].name;
    if (name.empty()) return;
    if (run.in_folder) {
        emit folder_file(to_qt(name));
    } else {
        progress_shown_ = {};
        emit file_started(to_qt(name));
    }
}

void SFTPTransferWorker::arrive(Run& run, std::size_t step) {
    ++run.arrived;
    if (!run.in_folder) emit file_done(to_qt(run.steps[step].name));
}

void SFTPTransferWorker::fail(Run& run, std::size_t step, const std::string& error) {
    run.open.reset();
    if (!run.in_folder)
        emit file_failed(to_qt(run.steps[step].name), to_qt(error));
    else if (!run.folder_error)
        run.folder_error = error;
}

void SFTPTransferWorker::fail_copy(Run& run, std::size_t step, const std::exception& error) {
    const Step& file = run.steps[step];
    std::string note;
    if (run.in_folder && upload_) {
        const stdfs::path& local = file.file.local_path;
        if (is_dangling_link(local))
            note = "Skipping dangling link: " + local.string();
        else if (is_gone(local))
            note = "Skipping vanished file: " + local.string();
    } else if (run.in_folder && is_missing(error)) {
        note = (file.is_link ? "Skipping dangling link: " : "Skipping vanished file: ") + file.file.remote_path;
    }
    if (note.empty()) return fail(run, step, error.what());
    run.open.reset();
    emit skipped(to_qt(note));
}

void SFTPTransferWorker::discard(const std::string& written) {
    try {
        client_->remove(written);
    } catch (const std::exception&) {
        // Never created, or the connection is gone.
    }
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
