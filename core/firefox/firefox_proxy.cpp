/*
 * Switches Firefox between the SOCKS5 proxy and a direct connection by rewriting a marked block in
 * a profile's user.js. The profile is either given by the caller or found through profiles.ini.
 * enable_proxy and disable_proxy read the file, cut out earlier blocks and write the remaining
 * text back, followed by a new block where one is wanted. get_status reads the same file with
 * simple text searches and changes nothing. Text outside the markers is kept except for blank-line
 * trimming, and a file that cannot be read as UTF-8 is never rewritten.
 */
#include "core/firefox/firefox_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "core/app/clock.h"
#include "core/app/console.h"
#include "core/app/paths.h"
#include "core/fs/atomic_file.h"
#include "core/registry/config_text.h"
#include "core/text/strings.h"
#include "core/text/utf8.h"
#include "core/tunnel/tunnel_probe.h"

namespace orvel::firefox_proxy {
namespace {

namespace stdfs = std::filesystem;
using config_text::LINE_END;

// Far above any real user.js or profiles.ini; a file past it is treated as unreadable, so a FIFO
// or a runaway file can neither stall nor flood the desktop's 5 s status refresh.
constexpr std::size_t FILE_LIMIT = 16 * 1024 * 1024;

// pref_value_at skips these before a value, so a user_pref call may break its line after the
// comma.
constexpr const char* WHITE_SPACE = " \t\r\n\f\v";

// An empty path and a failed lookup both count as "no directory"; nothing is thrown.
bool is_directory(const std::string& path) {
    std::error_code ec;
    return !path.empty() && stdfs::is_directory(path, ec);
}

bool exists(const stdfs::path& path) {
    std::error_code ec;
    return stdfs::exists(path, ec);
}

// The name is fixed per profile, so there is one backup and a later one takes its place.
std::string backup_path(const std::string& profile_path) { return get_user_js_path(profile_path) + BACKUP_SUFFIX; }

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

// ---- profiles.ini ------------------------------------------------------------------------

struct IniSection {
    std::string name;
    std::vector<std::pair<std::string, std::string>> entries;  // key lower-cased, value trimmed

    // Expects the key in lower case, as parse_ini stores it. The pointer leads into `entries` and
    // holds only while that vector is unchanged.
    const std::string* get(const std::string& key) const {
        for (const auto& [k, v] : entries) {
            if (k == key) return &v;
        }
        return nullptr;
    }
};

/// Sections in file order, or none for text that is not a well-formed INI file (a line that is
/// neither header, comment nor key and value; an entry before any section; a section or a key
/// given twice).
std::optional<std::vector<IniSection>> parse_ini(const std::string& text) {
    std::vector<IniSection> sections;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text::trim(text.substr(start, end - start));
        // Past the last line this lands beyond the text, which ends the loop.
        start = end + 1;
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line[0] == '[') {
            const auto close = line.rfind(']');
            // A position below 2 means that nothing stands between the brackets, as in "[]".
            if (close == std::string::npos || close < 2) return std::nullopt;
            std::string name = line.substr(1, close - 1);
            for (const auto& section : sections) {
                if (section.name == name) return std::nullopt;
            }
            sections.push_back({std::move(name), {}});
            continue;
        }
        // The first '=' or ':' splits the line, so a value may contain more of them: "Path=a=b"
        // gives the key "path" and the value "a=b".
        const auto delimiter = line.find_first_of("=:");
        if (delimiter == std::string::npos || sections.empty()) return std::nullopt;
        std::string key = text::to_lower(text::trim(line.substr(0, delimiter)));
        if (key.empty() || sections.back().get(key)) return std::nullopt;
        sections.back().entries.emplace_back(std::move(key), text::trim(line.substr(delimiter + 1)));
    }
    return sections;
}

// A missing key gives the fallback. A value outside the two word lists, an empty one included,
// throws std::invalid_argument.
bool ini_boolean(const IniSection& section, const std::string& key, bool fallback) {
    const std::string* value = section.get(key);
    if (!value) return fallback;
    const std::string word = text::to_lower(*value);
    if (word == "1" || word == "yes" || word == "true" || word == "on") return true;
    if (word == "0" || word == "no" || word == "false" || word == "off") return false;
    throw std::invalid_argument("Not a boolean: " + *value);
}

std::optional<std::string> resolve_profile_path(const std::optional<std::string>& profile_path,
                                                const UserEnvironment& user) {
    // An empty path means the same as none. A given path is returned unchecked; the callers test
    // that it is a directory.
    if (profile_path && !profile_path->empty()) return profile_path;
    if (auto profile = get_default_profile(user)) return profile->path;
    return std::nullopt;
}

// ---- user.js -----------------------------------------------------------------------------

/// A byte copy with the source's permission bits and access and modification times.
bool copy_with_times(const stdfs::path& from, const stdfs::path& to) {
    // Taken before the read, which moves the access time.
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file passes, while a directory or a FIFO
    // is refused before anything is read.
    if (::stat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const auto content = fs::read_small_file(from, FILE_LIMIT);
    if (!content) return false;
    try {
        fs::write_file_atomically(to, *content, stdfs::perms(st.st_mode & 07777));
    } catch (const std::exception&) {
        return false;
    }
    // Set last, because writing the copy gives it times of its own. If this step fails the
    // function returns false although the copy has already been written.
    const timespec times[2] = {st.st_atim, st.st_mtim};
    return ::utimensat(AT_FDCWD, to.c_str(), times, 0) == 0;
}

/// Runs of three or more line ends (LF or CR LF) cut to their first two.
std::string shorten_blank_runs(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        // `run` counts the line ends from i on, `j` moves past them, and `after_two` remembers
        // where the second one stopped. For "a\n\n\n\nb" the run is 4 and only the first two line
        // ends are copied, giving "a\n\nb".
        std::size_t run = 0, after_two = i, j = i;
        for (;;) {
            std::size_t width = 0;
            // `j` may equal the text's size here: compare then sees an empty piece, which matches
            // neither line end, and the loop stops. A CR without an LF matches nothing either and
            // is copied as an ordinary character.
            if (text.compare(j, 1, "\n") == 0) {
                width = 1;
            } else if (text.compare(j, 2, "\r\n") == 0) {
                width = 2;
            }
            if (width == 0) break;
            j += width;
            if (++run == 2) after_two = j;
        }
        if (run == 0) {
            out += text[i++];
        } else {
            // A run of one or two is copied whole, up to `j`; a longer one stops at `after_two`.
            // The original bytes are copied, so CR LF stays CR LF.
            out.append(text, i, (run >= 3 ? after_two : j) - i);
            i = j;
        }
    }
    return out;
}

// How a preference's value is written: bare digits, text in double quotes, or the word true or
// false.
enum class ValueForm { Digits, Quoted, Boolean };

/// The value of the `<prefix> <white space> <value> )` that begins at `at`, if it is one.
std::optional<std::string> pref_value_at(const std::string& text, std::size_t at, const std::string& prefix,
                                         ValueForm form) {
    // The prefix runs up to and including the comma, so the search starts right behind it.
    const std::size_t i = text.find_first_not_of(WHITE_SPACE, at + prefix.size());
    if (i == std::string::npos) return std::nullopt;
    std::size_t end = i;
    std::string value;
    switch (form) {
        case ValueForm::Digits:
            while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
            // A sign is not a digit: "-1" leaves the value empty and is refused below.
            value = text.substr(i, end - i);
            break;
        case ValueForm::Quoted:
            if (text[i] == '"') {
                const auto close = text.find('"', i + 1);
                // The value ends at the next quote, with no handling of backslash escapes. An
                // empty pair of quotes is not taken as a value, so a cleared host reads as not
                // set.
                if (close != std::string::npos && close > i + 1) {
                    value = text.substr(i + 1, close - i - 1);
                    end = close + 1;
                }
            }
            break;
        case ValueForm::Boolean:
            for (const std::string word : {"true", "false"}) {
                if (text.compare(i, word.size(), word) == 0) {
                    value = word;
                    end = i + word.size();
                }
            }
            break;
    }
    // The closing bracket must follow the value directly: "1080)" is accepted, "1080 )" and
    // "1080x)" are not.
    if (value.empty() || end >= text.size() || text[end] != ')') return std::nullopt;
    return value;
}

std::optional<std::string> first_pref_value(const std::string& text, const std::string& prefix, ValueForm form) {
    // A place where the prefix matches but the value does not is passed over, and the search goes
    // on one character later. The first valid setting in the text wins.
    for (auto at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
        if (auto value = pref_value_at(text, at, prefix, form)) return value;
    }
    return std::nullopt;
}

/// The first setting of a number preference; a number too large for an int is passed over.
std::optional<int> first_pref_number(const std::string& text, const std::string& prefix) {
    for (auto at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
        const auto value = pref_value_at(text, at, prefix, ValueForm::Digits);
        if (!value) continue;
        int number = 0;
        const auto [ptr, ec] = std::from_chars(value->data(), value->data() + value->size(), number);
        if (ec == std::errc() && ptr == value->data() + value->size()) return number;
    }
    return std::nullopt;
}

// Checks the form of a name without looking it up: labels of 1 to 63 letters, digits or hyphens,
// no hyphen at either end, 253 characters in all. One trailing dot is allowed and not counted.
bool is_host_name(const std::string& host) {
    std::string name = host;
    if (!name.empty() && name.back() == '.') name.pop_back();
    if (name.empty() || name.size() > 253) return false;
    std::size_t start = 0;
    std::string last_label;
    // The `<=` gives an empty last label its turn. "a.." loses one dot to become "a.", and the
    // second pass finds the empty label and refuses the name.
    while (start <= name.size()) {
        auto end = name.find('.', start);
        if (end == std::string::npos) end = name.size();
        const std::string label = name.substr(start, end - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (const char c : label) {
            const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
            if (!ok) return false;
        }
        last_label = label;
        start = end + 1;
    }
    // An all-digit last label makes it an address, and then it must be a valid one.
    return last_label.find_first_not_of("0123456789") != std::string::npos;
}

}  // namespace

// Lists where Firefox may keep its data, in order of preference, without touching the disk. Only
// the Windows branch uses `appdata` and `userprofile`, and it ignores `home`.
std::vector<std::string> firefox_data_dir_candidates(Platform platform, const std::string& home,
                                                     const std::optional<std::string>& appdata,
                                                     const std::optional<std::string>& userprofile) {
    std::string base = home;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    switch (platform) {
        case Platform::Linux:
            // ~/.config/mozilla/firefox is where current Firefox puts new profiles when the old
            // directory does not exist; Firefox itself keeps using the old one when it does.
            return {base + "/.mozilla/firefox", base + "/.config/mozilla/firefox",
                    base + "/.var/app/org.mozilla.firefox/.mozilla/firefox",
                    base + "/snap/firefox/common/.mozilla/firefox"};
        case Platform::MacOS:
            return {base + "/Library/Application Support/Firefox"};
        case Platform::Windows: {
            std::vector<std::string> out;
            if (appdata && !appdata->empty()) out.push_back(*appdata + "\\Mozilla\\Firefox");
            if (userprofile && !userprofile->empty())
                out.push_back(*userprofile + "\\AppData\\Roaming\\Mozilla\\Firefox");
            // With both variables unset or empty the list is empty, and the caller finds no
            // directory.
            return out;
        }
    }
    return {};
}

// The first candidate that exists is taken, even if it holds no profiles.ini; later candidates are
// then not looked at.
std::optional<std::string> get_firefox_profiles_dir(const UserEnvironment& user) {
    for (const auto& dir :
         firefox_data_dir_candidates(current_platform(), user.home.string(), env("APPDATA"), env("USERPROFILE"))) {
        if (is_directory(dir)) return dir;
    }
    return std::nullopt;
}

std::vector<FirefoxProfile> get_firefox_profiles(const UserEnvironment& user) {
    const auto dir = get_firefox_profiles_dir(user);
    if (!dir) return {};
    return get_firefox_profiles(*dir);
}

// Returns the profiles whose directories exist, in file order. A missing, oversized, non-UTF-8 or
// malformed profiles.ini gives an empty list, which callers cannot tell from a file without
// profiles.
std::vector<FirefoxProfile> get_firefox_profiles(const std::string& data_dir) {
    const auto text = fs::read_small_file(stdfs::path(data_dir) / "profiles.ini", FILE_LIMIT);
    if (!text || !text::is_valid_utf8(*text)) return {};
    const auto sections = parse_ini(*text);
    if (!sections) return {};

    std::optional<std::string> install_default;
    for (const auto& section : *sections) {
        const std::string* value = section.get("default");
        // The first Install section with a non-empty default decides. Its choice replaces the
        // Default flags of the Profile sections, which count only when there is no such section.
        if (text::starts_with(section.name, "Install") && value && !value->empty()) {
            install_default = *value;
            break;
        }
    }
    const char separator = current_platform() == Platform::Windows ? '\\' : '/';

    std::vector<FirefoxProfile> profiles;
    for (const auto& section : *sections) {
        if (!text::starts_with(section.name, "Profile")) continue;
        const std::string* name = section.get("name");
        const std::string* path = section.get("path");
        // Without an IsRelative key the path is taken as relative to the data directory.
        const bool relative = ini_boolean(section, "isrelative", true);
        const bool flagged = ini_boolean(section, "default", false);
        if (!path || path->empty()) continue;
        const std::string full = relative ? (stdfs::path(data_dir) / *path).string() : *path;
        if (!is_directory(full)) continue;
        bool is_default = flagged;
        if (install_default) {
            std::string suffix = *install_default;
            for (char& c : suffix) {
                // The stored path may use forward slashes while `full` uses the platform's
                // separator, so they are matched up before the suffix test.
                if (c == '/') c = separator;
            }
            // Either the stored texts are equal, or the full path ends in the install's path:
            // "/data/Profiles/x.default" matches "Profiles/x.default". The second test also covers
            // a profile stored with an absolute path.
            is_default = *path == *install_default || text::ends_with(full, suffix);
        }
        profiles.push_back({name ? *name : "Unknown", full, is_default});
    }
    return profiles;
}

// Takes the first profile marked as default, else the first in the file, so there is no result
// only when no usable profile exists.
std::optional<FirefoxProfile> get_default_profile(const UserEnvironment& user) {
    const auto profiles = get_firefox_profiles(user);
    for (const auto& profile : profiles) {
        if (profile.is_default) return profile;
    }
    if (!profiles.empty()) return profiles.front();
    return std::nullopt;
}

std::string get_user_js_path(const std::string& profile_path) {
    return (stdfs::path(profile_path) / "user.js").string();
}

std::optional<std::string> read_user_js(const std::string& profile_path) {
    const std::string path = get_user_js_path(profile_path);
    std::error_code ec;
    const auto status = stdfs::status(path, ec);
    // A missing file is an empty text, since a profile need not have a user.js. The empty optional
    // is kept for a file that is there but cannot be used, so that callers stop instead of
    // overwriting it.
    if (status.type() == stdfs::file_type::not_found) return std::string();
    auto text = fs::read_small_file(path, FILE_LIMIT);
    if (!text || !text::is_valid_utf8(*text)) return std::nullopt;
    return text;
}

// Turns any standard exception from the atomic write into false, which callers report as an
// Outcome.
bool write_user_js(const std::string& profile_path, const std::string& text) {
    try {
        fs::write_file_atomically(get_user_js_path(profile_path), text);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Returns the backup's path, or nothing when the copy failed, which includes a profile that has no
// user.js.
std::optional<std::string> backup_user_js(const std::string& profile_path) {
    const std::string backup = backup_path(profile_path);
    if (!copy_with_times(get_user_js_path(profile_path), backup)) return std::nullopt;
    return backup;
}

// Copies the permission bits and times back along with the content. The backup itself stays in
// place.
bool restore_user_js_backup(const std::string& profile_path) {
    return copy_with_times(backup_path(profile_path), get_user_js_path(profile_path));
}

bool is_valid_socks_host(const std::string& host) {
    // inet_pton stops at a NUL byte: the whole text must be the address.
    if (host.find('\0') != std::string::npos) return false;
    // 16 bytes hold an IPv6 address, the larger of the two results; the bytes themselves are not
    // used.
    unsigned char address[16];
    if (::inet_pton(AF_INET, host.c_str(), address) == 1) return true;
    if (::inet_pton(AF_INET6, host.c_str(), address) == 1) return true;
    return is_host_name(host);
}

// Throws std::invalid_argument for a bad host or port. enable_proxy checks both beforehand and
// returns an Outcome instead.
std::string generate_proxy_settings(const std::string& host, int port, bool proxy_dns) {
    if (!is_valid_socks_host(host)) throw std::invalid_argument("Invalid SOCKS host: " + quoted_form(host));
    if (port < 1 || port > 65535) throw std::invalid_argument("Invalid SOCKS port: " + std::to_string(port));
    const std::string p = std::to_string(port);
    const std::vector<std::string> lines = {
        ORVEL_MARKER_START,
        "// Generated by ORVEL on " + local_time("%Y-%m-%d %H:%M:%S"),
        "// SOCKS5 Proxy: " + host + ":" + p,
        "",
        "// Enable manual proxy configuration (type 1)",
        "user_pref(\"network.proxy.type\", 1);",
        "",
        "// SOCKS5 proxy settings",
        "user_pref(\"network.proxy.socks\", \"" + host + "\");",
        "user_pref(\"network.proxy.socks_port\", " + p + ");",
        "user_pref(\"network.proxy.socks_version\", 5);",
        "",
        "// Proxy DNS through SOCKS5 (important for privacy)",
        std::string("user_pref(\"network.proxy.socks_remote_dns\", ") + (proxy_dns ? "true" : "false") + ");",
        "",
        "// Clear HTTP/HTTPS proxy (use SOCKS only)",
        "user_pref(\"network.proxy.http\", \"\");",
        "user_pref(\"network.proxy.http_port\", 0);",
        "user_pref(\"network.proxy.ssl\", \"\");",
        "user_pref(\"network.proxy.ssl_port\", 0);",
        "user_pref(\"network.proxy.ftp\", \"\");",
        "user_pref(\"network.proxy.ftp_port\", 0);",
        "",
        "// Bypass proxy for these hosts",
        "user_pref(\"network.proxy.no_proxies_on\", \"localhost, 127.0.0.1\");",
        "",
        "// Disable proxy for localhost connections",
        "user_pref(\"network.proxy.allow_hijacking_localhost\", false);",
        ORVEL_MARKER_END,
    };
    // The leading line end, together with the one the callers put after the user's text, leaves
    // one blank line before the start marker.
    std::string block = LINE_END;
    for (const auto& line : lines) block += line + LINE_END;
    return block;
}

std::string generate_direct_settings() {
    const std::vector<std::string> lines = {
        ORVEL_MARKER_START,
        "// Generated by ORVEL on " + local_time("%Y-%m-%d %H:%M:%S"),
        "// Proxy DISABLED - Direct connection",
        "",
        "// Disable proxy (type 0 = direct connection)",
        "user_pref(\"network.proxy.type\", 0);",
        "",
        "// Clear all proxy settings",
        "user_pref(\"network.proxy.socks\", \"\");",
        "user_pref(\"network.proxy.socks_port\", 0);",
        "user_pref(\"network.proxy.http\", \"\");",
        "user_pref(\"network.proxy.http_port\", 0);",
        "user_pref(\"network.proxy.ssl\", \"\");",
        "user_pref(\"network.proxy.ssl_port\", 0);",
        "user_pref(\"network.proxy.ftp\", \"\");",
        "user_pref(\"network.proxy.ftp_port\", 0);",
        ORVEL_MARKER_END,
    };
    std::string block = LINE_END;
    for (const auto& line : lines) block += line + LINE_END;
    return block;
}

// Cuts every complete block from start marker to end marker, then shortens the gaps and trims both
// ends. This keeps repeated calls from growing the file: text "A" followed by a block comes back
// as "A", ready for a new block. A text that held nothing but blocks becomes empty.
std::string remove_orvel_settings(const std::string& text) {
    const std::string start_marker = ORVEL_MARKER_START;
    const std::string end_marker = ORVEL_MARKER_END;
    std::string rest;
    std::size_t pos = 0;
    for (;;) {
        const auto start = text.find(start_marker, pos);
        if (start == std::string::npos) break;
        // The search starts behind the start marker, so the end marker found belongs after it.
        const auto end = text.find(end_marker, start + start_marker.size());
        if (end == std::string::npos) break;  // an unfinished block is the user's to mend
        rest.append(text, pos, start - pos);
        pos = end + end_marker.size();
    }
    // Copies what follows the last complete block, or the whole text when there was none. An
    // unfinished block is therefore kept as it stands.
    rest.append(text, pos, std::string::npos);
    return text::trim(shorten_blank_runs(rest));
}

// The start marker alone is enough, so an unfinished block also counts, although
// remove_orvel_settings leaves it in place.
bool has_orvel_settings(const std::string& text) { return text.find(ORVEL_MARKER_START) != std::string::npos; }

// Searches the whole text, so the user's own preferences outside the markers are found as well.
std::optional<ProxySettings> get_current_proxy_settings(const std::string& text) {
    ProxySettings found;
    found.type = first_pref_number(text, "user_pref(\"network.proxy.type\",");
    found.socks_host = first_pref_value(text, "user_pref(\"network.proxy.socks\",", ValueForm::Quoted);
    found.socks_port = first_pref_number(text, "user_pref(\"network.proxy.socks_port\",");
    if (const auto dns = first_pref_value(text, "user_pref(\"network.proxy.socks_remote_dns\",", ValueForm::Boolean)) {
        found.proxy_dns = *dns == "true";
    }
    // One recognised preference is enough for a result; the fields that were not found stay empty.
    if (!found.type && !found.socks_host && !found.socks_port && !found.proxy_dns) return std::nullopt;
    return found;
}

Outcome enable_proxy(const std::optional<std::string>& profile_path, const std::string& socks_host, int socks_port,
                     bool proxy_dns, const UserEnvironment& user) {
    // The host lands inside a quoted preference value: a quote or a line break would let it
    // write preferences of its own.
    if (!is_valid_socks_host(socks_host)) return {false, "Invalid SOCKS host: " + quoted_form(socks_host)};
    if (socks_port < 1 || socks_port > 65535) return {false, "Invalid SOCKS port: " + std::to_string(socks_port)};
    const auto path = resolve_profile_path(profile_path, user);
    if (!path) return {false, "No Firefox profile found"};
    if (!is_directory(*path)) return {false, "Profile path does not exist: " + *path};

    const auto text = read_user_js(*path);
    if (!text) return {false, "Cannot read user.js as UTF-8 text: " + get_user_js_path(*path)};
    // An empty or missing user.js has nothing worth saving. A backup that fails prints no line and
    // does not stop the change.
    if (!text->empty()) {
        if (const auto backup = backup_user_js(*path)) print_line("Backup created: " + *backup);
    }
    // Earlier blocks go before the new one is added, so at most one complete block remains and it
    // stands at the end of the file.
    const std::string rest = remove_orvel_settings(*text);
    const std::string block = generate_proxy_settings(socks_host, socks_port, proxy_dns);
    if (!write_user_js(*path, rest.empty() ? block : rest + LINE_END + block)) {
        return {false, "Failed to write user.js"};
    }
    return {true, "Proxy enabled: " + socks_host + ":" + std::to_string(socks_port)};
}

// With `remove_settings` the block is just taken out; otherwise a direct-connection block replaces
// it, even if there was none before. Unlike enable_proxy it makes no backup, so an existing one
// keeps its content.
Outcome disable_proxy(const std::optional<std::string>& profile_path, bool remove_settings,
                      const UserEnvironment& user) {
    const auto path = resolve_profile_path(profile_path, user);
    if (!path) return {false, "No Firefox profile found"};
    if (!is_directory(*path)) return {false, "Profile path does not exist: " + *path};

    const auto text = read_user_js(*path);
    if (!text) return {false, "Cannot read user.js as UTF-8 text: " + get_user_js_path(*path)};
    const std::string rest = remove_orvel_settings(*text);
    std::string updated = rest;
    if (!remove_settings) {
        const std::string block = generate_direct_settings();
        updated = rest.empty() ? block : rest + LINE_END + block;
    }
    if (!write_user_js(*path, updated)) return {false, "Failed to write user.js"};
    return {true, "Proxy disabled"};
}

FirefoxProxyStatus get_status(const std::optional<std::string>& profile_path, const UserEnvironment& user) {
    // Returned as it stands whenever a step below finds nothing to go on, so a caller sees the
    // defaults together with the fields filled so far.
    FirefoxProxyStatus status;
    std::string path;
    if (profile_path && !profile_path->empty()) {
        path = *profile_path;
    } else {
        const auto profile = get_default_profile(user);
        if (!profile) return status;
        // Set only for a profile found through profiles.ini; a path given by the caller is not
        // looked up there.
        status.profile_name = profile->name;
        path = profile->path;
    }
    status.profile_path = path;
    if (!is_directory(path)) return status;

    status.has_backup = exists(backup_path(path));
    // An unreadable user.js is treated like an empty one here, since a status query has no error
    // to return.
    const std::string text = read_user_js(path).value_or("");
    if (text.empty()) return status;
    status.managed_by_orvel = has_orvel_settings(text);
    if (const auto found = get_current_proxy_settings(text)) {
        status.configured = true;
        // Only type 1, the manual proxy, counts as enabled. After disable_proxy has written its
        // direct block the type is 0, so the profile is configured but not enabled, with no host
        // and port 0, unless the user's own text sets these earlier.
        status.enabled = found->type.value_or(0) == 1;
        status.socks_host = found->socks_host;
        status.socks_port = found->socks_port;
        status.proxy_dns = found->proxy_dns;
    }
    return status;
}

}  // namespace orvel::firefox_proxy
