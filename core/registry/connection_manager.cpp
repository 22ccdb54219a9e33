#include "core/registry/connection_manager.h"

#include <limits>
#include <stdexcept>

#include "core/app/clock.h"
#include "core/app/paths.h"
#include "core/fs/atomic_file.h"
#include "core/registry/config_text.h"
#include "core/registry/ssh_entries.h"
#include "core/text/strings.h"
#include "core/text/utf8.h"

namespace orvel {
namespace {

namespace stdfs = std::filesystem;
using config_text::LINE_END;
using text::starts_with;
using text::trim;

constexpr stdfs::perms PRIVATE_DIRECTORY{0700};
constexpr stdfs::perms PRIVATE_FILE{0600};
constexpr std::size_t MAX_SKU_LENGTH = 64;

bool is_sku_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
}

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

bool is_marker_line(const std::string& line) { return starts_with(line, ConnectionManager::PROFILE_MARKER); }

std::string marker_line_for(const std::string& sku) {
    return std::string(ConnectionManager::PROFILE_MARKER) + " " + sku;
}

/// A new entry's block values: written now, so Created and LastConnected are this moment.
ConnectionBlock new_block(const std::string& sku, const std::string& url, int port,
                          const std::optional<std::string>& name, std::optional<pid_t> pid, const std::string& status) {
    ConnectionBlock block;
    block.sku = sku;
    block.name = name && !name->empty() ? *name : sku;
    block.url = url;
    block.port = port;
    block.pid = pid;
    block.created = local_iso_time_micro();
    block.status = status;
    return block;
}

/// The block's text with the Host entries from the current settings and ProxyCommand.
std::string block_text(const ConnectionManager& manager, const ConnectionBlock& block) {
    return connection_block_text(current_platform(), block, manager.get_ssh_settings(),
                                 ConnectionManager::_get_proxy_command(block.port));
}

std::optional<std::vector<std::string>> read_lines(const stdfs::path& file) {
    std::error_code ec;
    if (!stdfs::exists(file, ec)) return std::nullopt;
    return config_text::split_lines_keep_ends(fs::read_file(file));
}

}  // namespace

const std::vector<std::string> ConnectionManager::METADATA_KEYS = {"Name",    "URL",           "SOCKS5Port", "PID",
                                                                   "Created", "LastConnected", "Status"};

std::string validate_sku(const std::string& sku) {
    const std::string cleaned = text::to_lower(trim(sku));
    if (cleaned.empty()) throw std::invalid_argument("SKU cannot be empty");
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
    : config_dir_(config_dir.value_or(stdfs::path(home_dir()) / ".orvel")),
      config_file_(config_dir_ / "config"),
      settings_file_(config_dir_ / "settings.conf"),
      ssh_config_file_(stdfs::path(home_dir()) / ".ssh" / "config") {
    // Private from the start, never wider for a moment; the mode is asserted again every time.
    fs::create_private_directories(config_dir_, PRIVATE_DIRECTORY);
    stdfs::permissions(config_dir_, PRIVATE_DIRECTORY);
    fs::append_to_file(config_file_, "", PRIVATE_FILE);
    stdfs::permissions(config_file_, PRIVATE_FILE);
    std::error_code ec;
    if (!stdfs::exists(settings_file_, ec)) {
        fs::write_file_atomically(settings_file_, SETTINGS_TEMPLATE, PRIVATE_FILE);
    } else {
        _migrate_settings_file();
    }
}

std::vector<ConnectionRecord> ConnectionManager::_parse_orvel_config() const {
    std::vector<ConnectionRecord> records;
    const auto lines = read_lines(config_file_);
    if (!lines) return records;
    std::optional<ConnectionRecord> open;
    const std::string marker = PROFILE_MARKER;
    for (const auto& raw : *lines) {
        const std::string line = text::trim_right(raw);
        if (starts_with(line, marker)) {
            if (open) records.push_back(std::move(*open));
            open = ConnectionRecord{};
            open->sku = trim(line.substr(marker.size()));
            open->name = open->sku;
            continue;
        }
        if (!open || !starts_with(line, "# ")) continue;
        for (const auto& key : METADATA_KEYS) {
            const std::string prefix = "# " + key + ":";
            if (!starts_with(line, prefix)) continue;
            const std::string value = trim(line.substr(prefix.size()));
            if (key == "Name") open->name = value;
            if (key == "URL") open->url = value;
            if (key == "Created") open->created = value;
            if (key == "LastConnected") open->last_connected = value;
            if (key == "Status") open->status = value;
            if (key == "SOCKS5Port") {
                if (auto port = decimal_integer(value)) open->socks5_port = *port;
            }
            if (key == "PID") {
                if (auto pid = decimal_integer(value)) open->pid = static_cast<pid_t>(*pid);
            }
            break;
        }
    }
    if (open) records.push_back(std::move(*open));
    return records;
}

std::string ConnectionManager::_write_connection_block(const std::string& sku, const std::string& url, int port,
                                                       const std::optional<std::string>& name, std::optional<pid_t> pid,
                                                       const std::string& status) const {
    return block_text(*this, new_block(sku, url, port, name, pid, status));
}

ConnectionRecord ConnectionManager::add_connection(const std::string& sku, const std::string& url, int port,
                                                   const std::optional<std::string>& name, std::optional<pid_t> pid) {
    const std::string valid = validate_sku(sku);
    if (get_connection(valid)) throw std::invalid_argument("Connection with SKU '" + valid + "' already exists");

    const ConnectionBlock block = new_block(valid, url, port, name, pid, "active");
    std::string text = block_text(*this, block);

    // A hand-edited file may lack its final line end; our marker must still start a line.
    std::error_code ec;
    if (stdfs::file_size(config_file_, ec) > 0 && !ec &&
        !config_text::ends_with_line_end(fs::read_file(config_file_))) {
        text = LINE_END + text;
    }
    fs::append_to_file(config_file_, text, PRIVATE_FILE);

    ConnectionRecord record;
    record.sku = valid;
    record.name = config_text::delete_line_breaks(block.name);
    record.url = config_text::delete_line_breaks(block.url);
    record.socks5_port = port;
    record.pid = pid;
    record.created = block.created;
    record.last_connected = block.created;
    record.status = block.status;
    return record;
}

bool ConnectionManager::remove_connection(const std::string& sku) {
    const auto valid = valid_sku_or_none(sku);
    const auto lines = read_lines(config_file_);
    if (!valid || !lines) return false;
    const std::string target = marker_line_for(*valid);
    std::vector<std::string> kept;
    bool skipping = false;
    bool found = false;
    for (const auto& line : *lines) {
        if (is_marker_line(line)) {
            // The whole marker line is compared: a hand-edited one with extra blanks is not ours to drop.
            skipping = trim(line) == target;
            found = found || skipping;
            if (skipping) continue;
        }
        if (!skipping) kept.push_back(line);
    }
    if (found) fs::write_file_atomically(config_file_, text::join(kept, ""));
    return found;
}

bool ConnectionManager::update_connection_metadata(const std::string& sku, const std::string& name) {
    const auto valid = valid_sku_or_none(sku);
    auto lines = read_lines(config_file_);
    if (!valid || !lines) return false;
    const std::string target = marker_line_for(*valid);
    const std::string name_line = "# Name: " + config_text::delete_line_breaks(name);
    bool in_span = false;
    bool past_metadata = false;
    bool found = false;
    for (auto& line : *lines) {
        if (is_marker_line(line)) {
            in_span = trim(line) == target;
            found = found || in_span;
            past_metadata = false;
        } else if (in_span && !past_metadata) {
            if (starts_with(line, "Host ")) {
                past_metadata = true;
            } else if (starts_with(line, "# Name:")) {
                line = name_line + config_text::line_end_of(line);
            }
        }
    }
    if (found) fs::write_file_atomically(config_file_, text::join(*lines, ""));
    return found;
}

bool ConnectionManager::rename_connection(const std::string& sku, const std::optional<std::string>& new_name,
                                          const std::optional<std::string>& new_sku) {
    const bool has_name = new_name && !new_name->empty();
    if (!new_sku || new_sku->empty()) return has_name && update_connection_metadata(sku, *new_name);

    const std::string target = validate_sku(*new_sku);
    if (get_connection(target)) throw std::invalid_argument("SKU '" + target + "' is already in use");
    const auto current = get_connection(sku);
    if (!current) return false;
    remove_connection(current->sku);
    add_connection(target, current->url, current->socks5_port, has_name ? *new_name : current->name, current->pid);
    return true;
}

std::optional<ConnectionRecord> ConnectionManager::get_connection(const std::string& sku) const {
    const auto valid = valid_sku_or_none(sku);
    if (!valid) return std::nullopt;
    for (auto& record : _parse_orvel_config()) {
        if (record.sku == *valid) return record;
    }
    return std::nullopt;
}

std::vector<ConnectionRecord> ConnectionManager::list_connections() const { return _parse_orvel_config(); }

std::set<int> ConnectionManager::get_used_ports() const {
    std::set<int> ports;
    for (const auto& record : _parse_orvel_config()) {
        if (record.status == "active") ports.insert(record.socks5_port);
    }
    return ports;
}

}  // namespace orvel
