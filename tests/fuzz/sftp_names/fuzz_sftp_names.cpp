// Names from an SFTP server, whose identity is never checked: a name is let through to become a
// local file name exactly when it holds no "/", "\" or NUL and is neither "." nor "..", and a name
// let through stays one component inside the download directory. Around it: remote paths join and
// split back, listings sort as a stable permutation with directories first, and text shown on the
// terminal carries no control characters.
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/sftp/sftp_client.h"
#include "core/sftp/sftp_internal.h"
#include "fuzz_support.h"

namespace {

namespace stdfs = std::filesystem;
namespace detail = orvel::sftp_detail;
using orvel::fuzz::check;
using orvel::fuzz::fail;

void check_local_name(const std::string& name) {
    // Searching for the character '\0' finds a NUL inside the string; a "\0" literal would be read
    // as empty text and match everywhere.
    const bool expected = !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
                          name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
    check(detail::safe_local_name(name) == expected, "name check wrong for \"" + name + "\"");
    if (!expected) return;
    // The directory need not exist: the path operations below work on the text alone and never
    // touch the disk.
    const stdfs::path dir = "/home/trainee/Downloads/lab";
    const stdfs::path joined = dir / name;
    check(joined.parent_path() == dir && joined.filename() == name, "a let-through name is not one component");
    const stdfs::path normal = joined.lexically_normal();
    // Both sides are normalised, so a name such as "..a" must come back unchanged, while one that
    // climbed out would show a leading "..".
    check(normal.lexically_relative(dir) == stdfs::path(name).lexically_normal(), "a name leaves its directory");
}

void check_remote_paths(const std::string& dir, const std::string& name) {
    // A name with a slash would split at that slash and could not come back whole, so the property
    // does not apply to it.
    if (name.find('/') != std::string::npos) return;
    const std::string path = detail::join_remote(dir, name);
    check(detail::remote_basename(path) == name, "a joined path does not split back");
    check(path.compare(0, dir.size(), dir) == 0, "joining lost the directory");
    // For example, "/srv/" and "a" must give "/srv/a", not "/srv//a".
    if (!dir.empty() && dir.back() == '/') check(path == dir + name, "joining doubled a slash");
}

// Only the first colon may split, so "u@h:/a:b" must give the path "/a:b". Acceptance and refusal
// are both checked, so the parser can neither take too much nor too little.
void check_remote_spec(const std::string& spec) {
    try {
        const auto remote = orvel::parse_remote_path(spec);
        check(remote.user + "@" + remote.host + ":" + remote.path == spec, "a remote spec does not join back");
        check(remote.user.find(':') == std::string::npos && remote.host.find(':') == std::string::npos,
              "a remote spec split at the wrong colon");
    } catch (const std::invalid_argument&) {
        // A refusal is right only if "@" or ":" is missing or the first "@" follows the first ":",
        // as in "h:a@b". Empty parts are no reason: "@:" must be accepted.
        check(spec.find(':') == std::string::npos || spec.find('@') == std::string::npos ||
                  spec.find('@') > spec.find(':'),
              "a well-formed remote spec was refused");
    }
}

void check_terminal_safe(const std::string& text) {
    const std::string shown = orvel::text::terminal_safe(text);
    for (std::size_t i = 0; i < shown.size(); ++i) {
        // Plain char may be signed; without the cast, bytes from 0x80 up would turn negative and
        // fail the check below.
        const auto c = static_cast<unsigned char>(shown[i]);
        check(c >= 0x20 && c != 0x7F, "a control character reaches the terminal");
        // In UTF-8 the C1 controls U+0080 to U+009F are 0xC2 followed by 0x80 to 0x9F. 0xC2 0xA0
        // is a no-break space and passes.
        if (c == 0xC2 && i + 1 < shown.size()) {
            const auto next = static_cast<unsigned char>(shown[i + 1]);
            check(next < 0x80 || next > 0x9F, "a C1 control reaches the terminal");
        }
    }
}

void check_sorting(FuzzedDataProvider& in) {
    std::vector<orvel::RemoteFile> entries(in.ConsumeIntegralInRange(0, 8));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Once the input runs out, names come back empty, which readily yields the equal entries
        // the stability check needs.
        entries[i].name = in.ConsumeRandomLengthString(12);
        entries[i].is_dir = in.ConsumeBool();
        entries[i].size = i;  // the original position, to check stability
    }
    auto sorted = entries;
    detail::sort_listing(sorted);
    check(sorted.size() == entries.size(), "sorting lost entries");
    std::vector<bool> seen(entries.size());
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        const auto at = sorted[i].size;
        // Equal sizes plus each original position seen at most once prove that nothing was lost or
        // doubled. The range test comes first because it guards both lookups.
        check(at < entries.size() && !seen[at] && entries[at].name == sorted[i].name, "sorting is no permutation");
        seen[at] = true;
        if (i > 0) {
            // Checking neighbours is enough: a directory anywhere after a file implies some
            // adjacent file and directory pair.
            check(sorted[i - 1].is_dir || !sorted[i].is_dir, "a file sorted before a directory");
            if (sorted[i - 1].name == sorted[i].name && sorted[i - 1].is_dir == sorted[i].is_dir)
                check(sorted[i - 1].size < sorted[i].size, "equal entries changed their order");
        }
    }
    // Sorting a sorted list must leave each entry in place.
    auto again = sorted;
    detail::sort_listing(again);
    for (std::size_t i = 0; i < again.size(); ++i) check(again[i].size == sorted[i].size, "sorting is not stable");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The explicit length keeps NUL bytes, which the name check has to see.
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    try {
        check_local_name(bytes);
        check_remote_spec(bytes);
        check_terminal_safe(bytes);
        // The same bytes are used twice: whole in the checks above, and cut into a directory, a
        // name and a listing here.
        FuzzedDataProvider in(data, size);
        const std::string dir = in.ConsumeRandomLengthString(30);
        const std::string name = in.ConsumeRandomLengthString(30);
        check_local_name(name);
        check_remote_paths(dir, name);
        check_sorting(in);
    } catch (const std::exception& e) {
        fail(std::string("unexpected exception: ") + e.what());
    }
    return 0;
}
