/*
 * Keeps a registry of connection entries as plain text in one config file, each entry starting at
 * a marker line and running to the next. Helpers working on strings parse that text into records,
 * cut an entry out or compose a new one; the class methods wrap them with file access. A change
 * takes the registry lock first, then reads the file, computes the new text and writes it, so the
 * text it edits cannot go stale under it. SKUs from callers pass through validate_sku before being
 * compared with stored ones. Look-ups simply read and parse the file again, without the lock.
 */
#include "core/registry/connection_manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <stdexcept>

#include "core/app/clock.h"
#include "core/app/paths.h"
#include "core/fs/atomic_file.h"
#include "core/registry/config_text.h"
#include "core/registry/registry_write_error.h"
#include "core/registry/ssh_entries.h"
#include "core/text/strings.h"
#include "core/text/utf8.h"

namespace orvel {
namespace {

namespace stdfs = std::filesystem;
using config_text::LINE_END;
using text::starts_with;
using text::trim;

// Owner-only modes, in octal. The directory also needs the execute bit, without which its files
// could not be reached.
constexpr stdfs::perms PRIVATE_DIRECTORY{0700};
constexpr stdfs::perms PRIVATE_FILE{0600};
// Counted after trimming: 64 characters pass, 65 fail.
constexpr std::size_t MAX_SKU_LENGTH = 64;

// Explicit ASCII ranges keep the answer independent of the locale, and every byte of a multi-byte
// UTF-8 character fails.
bool is_sku_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
}

// Accepts plain digits only, so "-1", "+5" and "80x" give none. The nine-digit limit keeps the
// largest value, 999999999, below the 32-bit maximum of 2147483647, so stoi cannot overflow.
std::optional<int> decimal_integer(const std::string& text) {
    if (text.empty() || text.size() > 9) return std::nullopt;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    return std::stoi(text);
}

/// The SKU after the rule, or none when it fails it (look-ups count that as "not found").
std::optional<std::string> valid_sku_or_none(const std::string& sku) {
    try {
        return validate_sku(sku);
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
}

// Only the start of the line is compared, so an indented marker does not open an entry.
bool is_marker_line(const std::string& line) { return starts_with(line, ConnectionManager::PROFILE_MARKER); }

// Carries no line end, so lines from the file must be trimmed before they are compared with it.
std::string marker_line_for(const std::string& sku) {
    return std::string(ConnectionManager::PROFILE_MARKER) + " " + sku;
}

/// A new entry's block values: written now, so Created and LastConnected are this moment.
ConnectionBlock new_block(const std::string& sku, const std::string& url, int port,
                          const std::optional<std::string>& name, std::optional<pid_t> pid, const std::string& status) {
    ConnectionBlock block;
    block.sku = sku;
    // An empty name counts as no name, and the SKU stands in for it.
    block.name = name && !name->empty() ? *name : sku;
    block.url = url;
    block.port = port;
    block.pid = pid;
    block.created = local_iso_time_micro();
    block.status = status;
    return block;
}

/// The file's text, or none when it does not exist.
std::optional<std::string> read_text(const stdfs::path& file) {
    std::error_code ec;
    if (!stdfs::exists(file, ec)) return std::nullopt;
    return fs::read_file(file);
}

// The lines keep their ends, so joining them with nothing between gives back the text they came
// from.
std::optional<std::vector<std::string>> read_lines(const stdfs::path& file) {
    const auto text = read_text(file);
    if (!text) return std::nullopt;
    return config_text::split_lines_keep_ends(*text);
}

// One pass over the lines, with `open` holding the entry being filled. Text before the first
// marker belongs to no entry and is passed over. When a key appears twice in one span, the later
// line wins, except that a malformed number changes nothing.
std::vector<ConnectionRecord> parse_records(const std::string& text) {
    std::vector<ConnectionRecord> records;
    std::optional<ConnectionRecord> open;
    const std::string marker = ConnectionManager::PROFILE_MARKER;
    for (const auto& raw : config_text::split_lines_keep_ends(text)) {
        const std::string line = text::trim_right(raw);
        if (starts_with(line, marker)) {
            // The next marker is what ends an entry; there is no closing line.
            if (open) records.push_back(std::move(*open));
            open = ConnectionRecord{};
            // Taken as written, without the SKU rule, so a hand-edited marker can yield a SKU that
            // validate_sku would reject or would spell differently.
            open->sku = trim(line.substr(marker.size()));
            open->name = open->sku;
            continue;
        }
        if (!open || !starts_with(line, "# ")) continue;
        for (const auto& key : ConnectionManager::METADATA_KEYS) {
            // The colon is part of the prefix, so a key cannot match a longer word that merely
            // begins with it. For "# URL: abc" the prefix is "# URL:" and the value "abc".
            const std::string prefix = "# " + key + ":";
            if (!starts_with(line, prefix)) continue;
            const std::string value = trim(line.substr(prefix.size()));
            if (key == "Name") open->name = value;
            if (key == "URL") open->url = value;
            if (key == "Created") open->created = value;
            if (key == "LastConnected") open->last_connected = value;
            if (key == "Status") open->status = value;
            if (key == "SOCKS5Port") {
                // A value that is not a plain number leaves the record's default port, 1080, in
                // place; a bad PID likewise stays none.
                if (auto port = decimal_integer(value)) open->socks5_port = *port;
            }
            if (key == "PID") {
                if (auto pid = decimal_integer(value)) open->pid = static_cast<pid_t>(*pid);
            }
            break;
        }
    }
    // The last entry has no marker after it to push it.
    if (open) records.push_back(std::move(*open));
    return records;
}

/// The first entry with exactly this (valid) SKU, as the look-up finds it.
std::optional<ConnectionRecord> find_record(const std::string& text, const std::string& valid_sku) {
    for (auto& record : parse_records(text)) {
        // The comparison is exact and valid_sku is lower case, so an entry whose marker was
        // hand-written as "ABC" is not found under "abc".
        if (record.sku == valid_sku) return record;
    }
    return std::nullopt;
}

/// The text without every entry whose marker line is exactly this SKU's; none when there is none.
std::optional<std::string> without_entry(const std::string& text, const std::string& valid_sku) {
    // Drops lines from a matching marker up to the next marker, whichever entry that one opens.
    // With entries a, b, a and target a, both spans of a go and b stays along with any text before
    // the first marker.
    const std::string target = marker_line_for(valid_sku);
    std::string kept;
    bool skipping = false;
    bool found = false;
    for (const auto& line : config_text::split_lines_keep_ends(text)) {
        if (is_marker_line(line)) {
            // The whole marker line is compared: a hand-edited one with extra blanks is not ours to drop.
            skipping = trim(line) == target;
            // Remembered separately because `skipping` turns false again at the next entry's
            // marker.
            found = found || skipping;
            if (skipping) continue;
        }
        if (!skipping) kept += line;
    }
    // None, rather than the unchanged text, lets a caller tell that nothing matched and skip the
    // write.
    if (!found) return std::nullopt;
    return kept;
}

/// What goes at the end of `text` to append `block`: a hand-edited file may lack its final
/// line end, and our marker must still start a line.
std::string appendix(const std::string& text, const std::string& block) {
    // For a text ending in "Port 22" with no line end, the block is put after an added one; an
    // empty text needs none.
    return !text.empty() && !config_text::ends_with_line_end(text) ? LINE_END + block : block;
}

/// Fails, naming the file, when it lies on a read-only file system: checked before a write
/// begins, so that nothing is changed half-way. (A mode that forbids writing is the mode
/// assertion's to repair.)
void refuse_read_only(const stdfs::path& path) {
    // errno is meaningful only after access has failed. A file that does not exist yet fails with
    // a different error and passes, so it can still be created.
    if (::access(path.c_str(), W_OK) != 0 && errno == EROFS) {
        throw RegistryWriteError(std::error_code(EROFS, std::generic_category()), path);
    }
}

/// Sets the mode only when it differs: asserting it on a file system that cannot change it
/// must not fail a registry that is already as it should be.
void ensure_mode(const stdfs::path& path, stdfs::perms mode) {
    // The mask leaves only the permission bits in the comparison. Both calls are the throwing
    // forms, so a failure reaches the caller.
    if ((stdfs::status(path).permissions() & stdfs::perms::mask) != mode) stdfs::permissions(path, mode);
}

// Gives the caller the new entry without reading the file again. Line breaks are deleted from name
// and URL because a metadata value occupies one line, and both times are the block's single
// creation moment.
ConnectionRecord record_of(const ConnectionBlock& block) {
    ConnectionRecord record;
    record.sku = block.sku;
    record.name = config_text::delete_line_breaks(block.name);
    record.url = config_text::delete_line_breaks(block.url);
    record.socks5_port = block.port;
    record.pid = block.pid;
    record.created = block.created;
    record.last_connected = block.created;
    record.status = block.status;
    return record;
}

}  // namespace

// parse_records tries these in order. A key added here is recognised but not stored until
// parse_records also gets a branch for it.
const std::vector<std::string> ConnectionManager::METADATA_KEYS = {"Name",    "URL",           "SOCKS5Port", "PID",
                                                                   "Created", "LastConnected", "Status"};

std::string validate_sku(const std::string& sku) {
    // Cleaned before it is checked, so " AB-1 " becomes "ab-1". The returned form, not the
    // argument, is what must be stored and compared.
    const std::string cleaned = text::to_lower(trim(sku));
    if (cleaned.empty()) throw std::invalid_argument("SKU cannot be empty");
    // Counts characters rather than bytes, and comes before the character check, so a SKU failing
    // both is reported as too long.
    if (text::code_points(cleaned) > MAX_SKU_LENGTH) throw std::invalid_argument("SKU too long (max 64 characters)");
    for (const char c : cleaned) {
        if (!is_sku_char(c)) {
            throw std::invalid_argument("SKU contains invalid characters: '" + cleaned +
                                        "'. Only letters, numbers, dots, hyphens, and underscores are allowed.");
        }
    }
    return cleaned;
}

ConnectionManager::ConnectionManager(std::optional<stdfs::path> config_dir)
    : ConnectionManager(UserEnvironment::from_process(), std::move(config_dir), true) {}

ConnectionManager::ConnectionManager(const UserEnvironment& env, std::optional<stdfs::path> config_dir)
    : ConnectionManager(env, std::move(config_dir), true) {}

// Passing false skips prepare(), which leaves prepared_ false until an operation that calls it.
ConnectionManager ConnectionManager::open_read_only(const UserEnvironment& env, std::optional<stdfs::path> config_dir) {
    return ConnectionManager(env, std::move(config_dir), false);
}

// A given config_dir moves the registry and settings files but not the ssh config, which stays
// under env.home. The two file paths are built from config_dir_, so it must remain declared before
// them in the class.
ConnectionManager::ConnectionManager(const UserEnvironment& env, std::optional<stdfs::path> config_dir,
                                     bool prepare_now)
    : home_(env.home),
      config_dir_(config_dir.value_or(env.home / ".orvel")),
      config_file_(config_dir_ / "config"),
      settings_file_(config_dir_ / "settings.conf"),
      ssh_config_file_(env.home / ".ssh" / "config") {
    if (prepare_now) prepare();
}

void ConnectionManager::prepare() const {
    // Private from the start, never wider for a moment. The directory must stand before its lock.
    write_or_throw(config_dir_, [&] { fs::create_private_directories(config_dir_, PRIVATE_DIRECTORY); });
    // prepared_ is read and set under this lock, so two threads sharing the object cannot both run
    // the steps below. The directory creation above it runs on every call.
    const RegistryLock lock(config_dir_);
    if (prepared_) return;
    refuse_read_only(config_file_);
    refuse_read_only(config_dir_);
    // The modes are asserted again, once per object.
    write_or_throw(config_dir_, [&] { ensure_mode(config_dir_, PRIVATE_DIRECTORY); });
    write_or_throw(config_file_, [&] {
        std::error_code ec;
        if (!stdfs::exists(config_file_, ec)) fs::append_to_file(config_file_, "", PRIVATE_FILE);
        ensure_mode(config_file_, PRIVATE_FILE);
    });
    // A missing settings file gets the full template; an existing one goes through the migration
    // instead.
    std::error_code ec;
    if (!stdfs::exists(settings_file_, ec)) {
        write_or_throw(settings_file_,
                       [&] { fs::write_file_atomically(settings_file_, SETTINGS_TEMPLATE, PRIVATE_FILE); });
    } else {
        _migrate_settings_file();
    }
    // Set last: if a step above throws, the flag stays false and the next call goes through them
    // all again.
    prepared_ = true;
}

// prepare() has released its own lock by the time this one is taken. The object cannot be copied,
// so it is constructed directly in the caller's variable and held until that goes out of scope.
RegistryLock ConnectionManager::lock() const {
    prepare();
    return RegistryLock(config_dir_);
}

std::string ConnectionManager::proxy_command(int port) const {
    const Platform platform = current_platform();
    // This platform needs no helper, so neither the lock nor the search is reached.
    if (platform == Platform::MacOS) return proxy_command_for(platform, std::nullopt, port);
    const RegistryLock lock(config_dir_);
    // The outer optional says whether the search has run, the inner one whether it found anything.
    // An unsuccessful search is therefore remembered too and not repeated by this object.
    if (!helper_) helper_ = find_socks_proxy_helper();
    return proxy_command_for(platform, *helper_, port);
}

std::vector<ConnectionRecord> ConnectionManager::_parse_orvel_config() const {
    const auto text = read_text(config_file_);
    return text ? parse_records(*text) : std::vector<ConnectionRecord>{};
}

// Only composes the entry's text; the registry file is not changed.
std::string ConnectionManager::_write_connection_block(const std::string& sku, const std::string& url, int port,
                                                       const std::optional<std::string>& name, std::optional<pid_t> pid,
                                                       const std::string& status) const {
    return connection_block_text(current_platform(), new_block(sku, url, port, name, pid, status), get_ssh_settings(),
                                 proxy_command(port));
}

ConnectionRecord ConnectionManager::add_connection(const std::string& sku, const std::string& url, int port,
                                                   const std::optional<std::string>& name, std::optional<pid_t> pid) {
    // Checked before prepare(), so an invalid SKU throws without creating anything.
    const std::string valid = validate_sku(sku);
    prepare();
    // Taken before the read, so of two simultaneous adds of one SKU the second sees the first's
    // entry and throws.
    const RegistryLock lock(config_dir_);
    const std::string text = read_text(config_file_).value_or("");
    if (find_record(text, valid)) throw std::invalid_argument("Connection with SKU '" + valid + "' already exists");

    const ConnectionBlock block = new_block(valid, url, port, name, pid, "active");
    // Composed in full before the file is opened for appending, so a failure here leaves the
    // registry as it was.
    const std::string block_text =
        connection_block_text(current_platform(), block, get_ssh_settings(), proxy_command(port));
    write_or_throw(config_file_, [&] { fs::append_to_file(config_file_, appendix(text, block_text), PRIVATE_FILE); });
    return record_of(block);
}

bool ConnectionManager::remove_connection(const std::string& sku) {
    const auto valid = valid_sku_or_none(sku);
    if (!valid) return false;
    const RegistryLock lock(config_dir_);
    const auto text = read_text(config_file_);
    if (!text) return false;
    const auto kept = without_entry(*text, *valid);
    // Without a match the file is not written at all.
    if (kept) rewrite_registry(*kept);
    return kept.has_value();
}

bool ConnectionManager::update_connection_metadata(const std::string& sku, const std::string& name) {
    const auto valid = valid_sku_or_none(sku);
    if (!valid) return false;
    const RegistryLock lock(config_dir_);
    auto lines = read_lines(config_file_);
    if (!lines) return false;
    const std::string target = marker_line_for(*valid);
    // A line break inside the name would otherwise split it and put its remainder on a registry
    // line of its own.
    const std::string name_line = "# Name: " + config_text::delete_line_breaks(name);
    bool in_span = false;
    bool past_metadata = false;
    bool found = false;
    for (auto& line : *lines) {
        if (is_marker_line(line)) {
            // Evaluated again at each marker, so the span closes when another entry begins.
            in_span = trim(line) == target;
            found = found || in_span;
            past_metadata = false;
        } else if (in_span && !past_metadata) {
            // The metadata comments stand above the first Host line; a "# Name:" comment further
            // down is left alone.
            if (starts_with(line, "Host ")) {
                past_metadata = true;
            } else if (starts_with(line, "# Name:")) {
                // Keeps the line end the replaced line had, so the rest of the file's layout does
                // not shift.
                line = name_line + config_text::line_end_of(line);
            }
        }
    }
    if (found) rewrite_registry(text::join(*lines, ""));
    return found;
}

bool ConnectionManager::rename_connection(const std::string& sku, const std::optional<std::string>& new_name,
                                          const std::optional<std::string>& new_sku) {
    // An empty string counts as not given, for the name here and for the SKU below. With neither
    // given, the call returns false.
    const bool has_name = new_name && !new_name->empty();
    if (!new_sku || new_sku->empty()) return has_name && update_connection_metadata(sku, *new_name);

    const std::string target = validate_sku(*new_sku);
    const RegistryLock lock(config_dir_);
    const std::string text = read_text(config_file_).value_or("");
    // Tested against the whole registry, the entry being renamed included, so a new SKU equal to
    // the current one also throws.
    if (find_record(text, target)) throw std::invalid_argument("SKU '" + target + "' is already in use");
    const auto valid = valid_sku_or_none(sku);
    const auto current = valid ? find_record(text, *valid) : std::nullopt;
    if (!current) return false;

    // Removal and the new entry in one rewrite: no reader or writer ever sees the classroom gone.
    const std::string kept = without_entry(text, current->sku).value_or(text);
    // URL, port and PID carry over from the old entry, and so does the name unless a new one is
    // given.
    const ConnectionBlock block = new_block(target, current->url, current->socks5_port,
                                            has_name ? *new_name : current->name, current->pid, "active");
    // The appendix is worked out from `kept`, not `text`, because cutting out the last entry
    // changes how the remaining text ends.
    rewrite_registry(kept + appendix(kept, connection_block_text(current_platform(), block, get_ssh_settings(),
                                                                 proxy_command(block.port))));
    return true;
}

std::vector<ConnectionRecord> ConnectionManager::rewrite_all_entries() {
    const RegistryLock lock(config_dir_);
    const auto original = read_text(config_file_);
    if (!original) return {};
    std::vector<ConnectionRecord> rewritten;
    // Read once, so all entries are written from the same settings.
    const SSHSettings settings = get_ssh_settings();
    // The loop walks the records of the original while this copy changes. If two entries share the
    // SKU "abc", the first pass drops both and appends the first; the second drops that one and
    // appends the second, so the later one remains.
    std::string text = *original;
    for (const auto& record : parse_records(*original)) {
        // A marker whose SKU breaks the rule (written by hand) can be neither removed nor added
        // back: its span stays as it stands.
        const auto valid = valid_sku_or_none(record.sku);
        if (!valid) continue;
        // The steps of a removal and an add, each entry in turn, on the text in hand.
        if (auto kept = without_entry(text, *valid)) text = std::move(*kept);
        // Possible when parsing and removal disagree: a marker with two blanks before "abc" parses
        // as "abc", yet its line differs from the one removal looks for. Nothing has been written
        // at this point.
        if (find_record(text, *valid))
            throw std::invalid_argument("Connection with SKU '" + *valid + "' already exists");
        const ConnectionBlock block =
            new_block(*valid, record.url, record.socks5_port, record.name, record.pid, "active");
        text += appendix(text, connection_block_text(current_platform(), block, settings, proxy_command(block.port)));
        // The record as it was read goes back to the caller, with its old times and status.
        rewritten.push_back(record);
    }
    if (!rewritten.empty()) rewrite_registry(text);
    return rewritten;
}

std::vector<ConnectionRecord> ConnectionManager::remove_all_connections() {
    const RegistryLock lock(config_dir_);
    const auto text = read_text(config_file_);
    if (!text) return {};
    std::vector<ConnectionRecord> records = parse_records(*text);
    if (records.empty()) return records;
    std::string kept;
    for (const auto& line : config_text::split_lines_keep_ends(*text)) {
        // From the first marker on, every line lies in some entry's span, so copying can stop
        // here.
        if (is_marker_line(line)) break;
        kept += line;
    }
    rewrite_registry(kept);
    return records;
}

// Takes no lock itself: the caller must hold it since reading the text it passes, or another
// writer's change would be overwritten.
void ConnectionManager::rewrite_registry(const std::string& text) const {
    write_or_throw(config_file_, [&] { fs::write_file_atomically(config_file_, text); });
}

std::optional<ConnectionRecord> ConnectionManager::get_connection(const std::string& sku) const {
    const auto valid = valid_sku_or_none(sku);
    if (!valid) return std::nullopt;
    const auto text = read_text(config_file_);
    return text ? find_record(*text, *valid) : std::nullopt;
}

// Returns the SKU from the record rather than the argument, so a caller passing "ABC" gets the
// stored "abc".
std::optional<ClassroomPort> ConnectionManager::find_classroom_port(const std::string& sku) const {
    const auto record = get_connection(sku);
    if (!record) return std::nullopt;
    return ClassroomPort{record->sku, record->socks5_port};
}

std::vector<ConnectionRecord> ConnectionManager::list_connections() const { return _parse_orvel_config(); }

std::set<int> ConnectionManager::get_used_ports() const {
    std::set<int> ports;
    for (const auto& record : _parse_orvel_config()) {
        // An entry without a Status line has the default "unknown" and is left out. An active one
        // without a readable port counts as 1080.
        if (record.status == "active") ports.insert(record.socks5_port);
    }
    return ports;
}

}  // namespace orvel
