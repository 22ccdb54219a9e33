// The text forms of the SFTP module: sizes, times, progress lines, listing lines, remote specs.
#include <fmt/format.h>
#include <locale.h>
#include <sys/stat.h>
#include <wctype.h>

#include <algorithm>
#include <cmath>
#include <cwctype>

#include "core/app/constants.h"
#include "core/app/paths.h"
#include "core/app/reporter.h"
#include "core/sftp/sftp_client.h"
#include "core/sftp/sftp_internal.h"
#include "core/text/utf8.h"

namespace orvel {

// Turns transfer and listing values into display text, and turns server attributes into listing
// entries. For a listing, remote_file_from() fills a RemoteFile, sort_listing() orders the entries
// and RemoteFile::to_string() prints one line of it. For a transfer, TransferProgress::make()
// derives speed, percentage and remaining time, its to_string() renders them through format_size()
// and format_time(), and print_progress() reports the result. The remaining functions split and
// join remote paths and vet names before local use.
std::string format_size(double size) {
    for (const char* unit : {"B", "KB", "MB", "GB", "TB"}) {
        if (size < 1024) return fmt::format("{:.1f} {}", size, unit);
        size /= 1024;
    }
    return fmt::format("{:.1f} PB", size);
}

namespace {

// Far beyond any real duration, and well inside what the whole-unit casts below can hold.
constexpr double LONGEST_TIME = 1e15;
// No transfer runs for a century: an estimate beyond that comes from a size no file has (a
// server may claim 2^64-1 bytes) and is shown as unknown.
constexpr double LONGEST_ETA = 100.0 * 365 * 24 * 3600;

}  // namespace

std::string format_time(double seconds) {
    // The negated test matters: NaN fails every comparison, so `seconds <= 0` would let it reach
    // the integer casts, where its conversion is undefined.
    if (!(seconds > 0)) seconds = 0;  // NaN too
    seconds = std::min(seconds, LONGEST_TIME);
    if (seconds < 60) return fmt::format("{}s", static_cast<long long>(seconds));
    if (seconds < 3600) {
        const auto minutes = static_cast<long long>(std::floor(seconds / 60));
        // 125.7 seconds gives 2 minutes and 5 whole seconds, shown as 2:05.
        const auto secs = static_cast<long long>(std::floor(seconds - minutes * 60.0));
        return fmt::format("{}:{:02d}", minutes, secs);
    }
    const auto hours = static_cast<long long>(std::floor(seconds / 3600));
    const auto minutes = static_cast<long long>(std::floor((seconds - hours * 3600.0) / 60));
    return fmt::format("{}:{:02d}:00", hours, minutes);
}

RemotePath parse_remote_path(const std::string& remote_spec) {
    const auto colon = remote_spec.find(':');
    const auto at = remote_spec.find('@');
    // Only the first ':' and the first '@' count, so the path may contain more of either:
    // "u@h:/a:b@c" splits into "u", "h" and "/a:b@c". Empty parts are accepted.
    if (colon == std::string::npos || at == std::string::npos || at > colon) {
        throw std::invalid_argument("Invalid remote path format: " + remote_spec + ". Expected: user@host:/path");
    }
    return {remote_spec.substr(0, at), remote_spec.substr(at + 1, colon - at - 1), remote_spec.substr(colon + 1)};
}

std::string permissions_to_string(std::uint32_t mode) {
    std::string text;
    for (int shift : {6, 3, 0}) {
        // Each shift picks one octal digit: 0754 gives 7, 5, 4 and so "rwxr-xr--". Bits above the
        // lowest nine are ignored.
        const std::uint32_t bits = (mode >> shift) & 7u;
        text += (bits & 4u) ? 'r' : '-';
        text += (bits & 2u) ? 'w' : '-';
        text += (bits & 1u) ? 'x' : '-';
    }
    return text;
}

std::string RemoteFile::to_string() const {
    const char type = is_dir ? 'd' : (is_link ? 'l' : '-');
    std::tm local{};
    const std::time_t t = mtime;
    ::localtime_r(&t, &local);
    return fmt::format("{}{} {:>10} {:04d}-{:02d}-{:02d} {:02d}:{:02d} {}", type, permissions, size,
                       local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, name);
}

TransferProgress TransferProgress::make(std::string filename, std::uint64_t current, std::uint64_t total,
                                        double elapsed) {
    TransferProgress p;
    p.filename = std::move(filename);
    p.transferred = current;
    p.total = total;
    p.elapsed = elapsed;
    // With no time elapsed the speed stays 0, which also keeps the division for the estimate from
    // running.
    p.speed = elapsed > 0 ? static_cast<double>(current) / elapsed : 0.0;
    // 50 of 200 bytes in 5 seconds is 10 bytes/s, leaving 15 seconds. The subtraction is done in
    // doubles because an unsigned one would wrap once current passes total; the negative estimate
    // is then shown as "--:--".
    p.eta = p.speed > 0 ? (static_cast<double>(total) - static_cast<double>(current)) / p.speed : 0.0;
    p.percent = total > 0 ? static_cast<double>(current) / static_cast<double>(total) * 100.0 : 0.0;
    return p;
}

std::string TransferProgress::to_string() const {
    return fmt::format("{}: {:.1f}% ({}/{}) {}/s ETA: {}", filename, percent,
                       format_size(static_cast<double>(transferred)), format_size(static_cast<double>(total)),
                       format_size(speed), eta > 0 && eta <= LONGEST_ETA ? format_time(eta) : "--:--");
}

void print_progress(const TransferProgress& progress) {
    report(Level::progress, sftp_detail::terminal_safe(progress.to_string()));
}

namespace sftp_detail {

std::string join_remote(const std::string& dir, const std::string& name) {
    // "/" and "a" give "/a", not "//a". An empty dir also gives "/a".
    if (!dir.empty() && dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

std::string remote_basename(const std::string& path) {
    const auto slash = path.rfind('/');
    // A path ending in "/" yields an empty name.
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool safe_local_name(const std::string& name) {
    // The explicit length 3 keeps the NUL in the set of refused characters; without it the set
    // would end before the NUL. Dots inside a longer name, as in "a..b", are accepted.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

SFTPError unsafe_name_error(const std::string& name, const std::string& where) {
    return SFTPError(std::errc::invalid_argument, "Refusing unsafe file name from the server: \"" + name + "\"" + where);
}

std::filesystem::path expand_local(const std::filesystem::path& path) { return expand_home(path.string()); }

namespace {

// The name in lower case, as code points; a byte that is not valid UTF-8 stands for itself.
std::u32string lowered(const std::string& name) {
    // Created once and kept for the life of the process, so the result does not depend on the
    // user's locale. If it cannot be created it is null, and only A to Z are lowered below.
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    std::u32string out;
    // The loop has no increment: next_code_point() must move i forward, even over invalid bytes,
    // or it would never end.
    for (std::size_t i = 0; i < name.size();) {
        const std::size_t start = i;
        const auto cp = text::next_code_point(name, i);
        if (!cp) {
            // Going through unsigned char keeps byte 0xE9 as 233 instead of a sign-extended huge
            // value.
            for (std::size_t k = start; k < i; ++k) out.push_back(static_cast<unsigned char>(name[k]));
        } else if (utf8) {
            out.push_back(static_cast<char32_t>(::towlower_l(static_cast<wint_t>(*cp), utf8)));
        } else {
            out.push_back(*cp >= 'A' && *cp <= 'Z' ? *cp + 32 : *cp);
        }
    }
    return out;
}

}  // namespace

void sort_listing(std::vector<RemoteFile>& entries) {
    // Each key holds "is not a directory", the lowered name and the original index. As false sorts
    // before true, directories come first, and each name is lowered just once, not at every
    // comparison.
    std::vector<std::pair<std::pair<bool, std::u32string>, std::size_t>> keys;
    keys.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i)
        keys.push_back({{!entries[i].is_dir, lowered(entries[i].name)}, i});
    // The index is left out of the comparison; stability alone keeps equal keys in order.
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<RemoteFile> sorted;
    sorted.reserve(entries.size());
    // Each index occurs once in the keys, so no entry is moved from twice.
    for (const auto& k : keys) sorted.push_back(std::move(entries[k.second]));
    entries = std::move(sorted);
}

RemoteFile remote_file_from(const sftp_attributes_struct& attrs, std::string name, std::string path) {
    RemoteFile f;
    f.name = std::move(name);
    f.path = std::move(path);
    // A field counts only if its flag is set. Without permissions the mode is 0, so the entry is
    // neither directory nor link and shows "---------".
    const std::uint32_t mode = (attrs.flags & SSH_FILEXFER_ATTR_PERMISSIONS) ? attrs.permissions : 0;
    f.size = (attrs.flags & SSH_FILEXFER_ATTR_SIZE) ? attrs.size : 0;
    // The type is a number within S_IFMT, not separate flags: a block device (0060000) contains
    // the directory bit (0040000), so a plain bit test would misjudge it.
    f.is_dir = (mode & S_IFMT) == S_IFDIR;
    f.is_link = (mode & S_IFMT) == S_IFLNK;
    f.permissions = permissions_to_string(mode);
    if (attrs.flags & SSH_FILEXFER_ATTR_UIDGID) {
        f.owner = attrs.uid;
        f.group = attrs.gid;
    }
    if (attrs.flags & SSH_FILEXFER_ATTR_ACMODTIME) {
        f.mtime = static_cast<std::time_t>(attrs.mtime);
        f.atime = static_cast<std::time_t>(attrs.atime);
    }
    return f;
}

}  // namespace sftp_detail

}  // namespace orvel
