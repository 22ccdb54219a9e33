/*
 * Reads local folders for the file browser, either as one sorted listing or as a recursive count
 * of files. Both walks use stat, which follows links, and take errors through error codes instead
 * of exceptions. A listing is all or nothing: a read error partway discards the entries gathered
 * so far. A count keeps what it has found when a folder fails or the caller cancels.
 */
#include "desktop/sftp/local_files.h"

#include <sys/stat.h>

#include <QString>
#include <algorithm>
#include <system_error>
#include <utility>

#include "core/app/paths.h"
#include "desktop/common/qt_text.h"

namespace orvel::gui::local_files {
namespace stdfs = std::filesystem;
namespace {

using Ancestry = std::vector<std::pair<dev_t, ino_t>>;

// The ancestors list holds only the chain from the root to the current folder, identified by
// device and inode. With file f and a link back to itself, a folder counts 1: the link matches an
// ancestor and adds 0. Two sibling links to one folder are both counted, since each visit pops its
// entry.
int count_below(const stdfs::path& dir, Ancestry& ancestors, const CancelCheck& cancelled) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return 0;
    const auto self = std::make_pair(st.st_dev, st.st_ino);
    if (std::find(ancestors.begin(), ancestors.end(), self) != ancestors.end()) return 0;
    ancestors.push_back(self);
    int count = 0;
    std::error_code ec;
    for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (is_cancelled(cancelled)) break;
        std::error_code kind;
        if (stdfs::is_directory(it->path(), kind))
            count += count_below(it->path(), ancestors, cancelled);
        else
            ++count;
    }
    ancestors.pop_back();
    return count;
}

}  // namespace

stdfs::path expand(const std::string& text) { return expand_home(text); }

Listing list_directory(const stdfs::path& dir) {
    Listing listing;
    std::error_code ec;
    const stdfs::file_status status = stdfs::status(dir, ec);
    // An unknown status also fails exists, so a path whose status cannot be read ends here too.
    if (!stdfs::exists(status)) {
        listing.status = Listing::Status::not_found;
        return listing;
    }
    if (!stdfs::is_directory(status)) {
        listing.status = Listing::Status::not_a_directory;
        return listing;
    }
    stdfs::directory_iterator it(dir, ec);
    for (stdfs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        struct stat st {};
        if (::stat(it->path().c_str(), &st) != 0) continue;  // no permission, a broken link
        Entry entry;
        entry.record.name = it->path().filename().string();
        entry.record.path = it->path().string();
        entry.record.is_dir = S_ISDIR(st.st_mode);
        entry.record.size = static_cast<std::uint64_t>(st.st_size);
        entry.mtime = st.st_mtime;
        listing.entries.push_back(std::move(entry));
    }
    if (ec) {
        listing.entries.clear();
        listing.status =
            ec == std::errc::permission_denied ? Listing::Status::permission_denied : Listing::Status::error;
        listing.error = ec.message();
        return listing;
    }
    // Lower-cased as Qt sees the name, so non-ASCII letters sort with their capitals too.
    std::vector<std::pair<QString, std::size_t>> keys;
    keys.reserve(listing.entries.size());
    for (std::size_t i = 0; i < listing.entries.size(); ++i)
        keys.emplace_back(to_qt(listing.entries[i].record.name).toLower(), i);
    // Folder z and files b.txt and A come out as z, A, b.txt. Names equal after lower-casing keep
    // their reading order.
    std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
        const bool a_dir = listing.entries[a.second].record.is_dir;
        const bool b_dir = listing.entries[b.second].record.is_dir;
        if (a_dir != b_dir) return a_dir;
        return a.first < b.first;
    });
    std::vector<Entry> sorted;
    sorted.reserve(keys.size());
    for (const auto& key : keys) sorted.push_back(std::move(listing.entries[key.second]));
    listing.entries = std::move(sorted);
    return listing;
}

int count_files(const stdfs::path& dir, const CancelCheck& cancelled) {
    Ancestry ancestors;
    return count_below(dir, ancestors, cancelled);
}

}  // namespace orvel::gui::local_files
