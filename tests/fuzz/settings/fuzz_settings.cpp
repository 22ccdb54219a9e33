// The settings file. On any text: one key update changes at most one line (or inserts one, or
// appends the missing section), a second identical update changes nothing, and the migration at
// construction only appends. On files made by the program: what was last written for a key is
// what the readers give.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/app/constants.h"
#include "core/registry/config_text.h"
#include "core/registry/connection_manager.h"
#include "core/text/strings.h"
#include "fuzz_support.h"

namespace {

namespace stdfs = std::filesystem;
using orvel::ConnectionManager;
using orvel::fuzz::check;
using orvel::fuzz::fail;
using Lines = std::vector<std::string>;

const char* const SSH_KEYS[] = {"user", "identity_file", "extra_options"};
const char* const TERMINAL_KEYS[] = {"app", "custom_command"};

std::string slurp(const stdfs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void spill(const stdfs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

/// A key as a caller passes it: one of ours, or a word of letters and "_".
std::string pick_key(FuzzedDataProvider& in, bool ssh) {
    if (in.ConsumeBool()) {
        return ssh ? SSH_KEYS[in.ConsumeIntegralInRange(0, 2)] : TERMINAL_KEYS[in.ConsumeIntegralInRange(0, 1)];
    }
    std::string key;
    for (const char c : in.ConsumeRandomLengthString(12)) {
        if ((c >= 'a' && c <= 'z') || c == '_') key += c;
    }
    return key.empty() ? "k" : key;
}

/// One update on any text: the line editor's own promises.
void check_line_edit(const std::string& text, const std::string& section, const std::string& key,
                     const std::string& value) {
    const Lines lines = orvel::config_text::split_lines_keep_ends(text);
    const Lines once = ConnectionManager::_update_setting_lines(lines, section, key, value);
    // The file is written as the lines joined: read again, it must give the same lines.
    check(orvel::config_text::split_lines_keep_ends(orvel::text::join(once, "")) == once,
          "the written text does not read back as the edited lines");
    const Lines twice = ConnectionManager::_update_setting_lines(once, section, key, value);
    check(once == twice, "a repeated update changed the file again");

    const std::string live = key + " = " + value;
    const std::string cleared = "# " + key + " =";
    const std::string written = value.empty() ? cleared : live;
    // The last line may have gained a line end before anything was added after it.
    Lines base = lines;
    if (!base.empty() && once.size() > base.size() && !orvel::config_text::ends_with_line_end(base.back()))
        base.back() += "\n";

    if (once.size() == lines.size()) {
        std::size_t differing = 0;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (once[i] == lines[i]) continue;
            ++differing;
            check(orvel::config_text::strip_line_end(once[i]) == written, "a rewritten line is not the key line");
            check(orvel::config_text::line_end_of(once[i]) == orvel::config_text::line_end_of(lines[i]),
                  "a rewritten line lost its line end");
        }
        check(differing <= 1, "an update rewrote more than one line");
        return;
    }
    const std::string header = "[" + section + "]\n";
    const bool appended_section = once.size() >= base.size() + 1 && once[base.size()] == header &&
                                  Lines(once.begin(), once.begin() + static_cast<long>(base.size())) == base;
    if (appended_section) {
        const std::size_t extra = once.size() - base.size();
        check(extra == (value.empty() ? 1u : 2u), "a missing section was appended with the wrong lines");
        if (extra == 2) check(once.back() == live + "\n", "the appended key line is wrong");
        return;
    }
    check(!value.empty() && once.size() == lines.size() + 1, "an update added lines it should not");
    // Inserted before the line that ends the section, or at the end of the file after the last
    // line got its line end.
    const auto inserted_into = [&](const Lines& into) {
        std::size_t at = 0;
        while (at < into.size() && once[at] == into[at]) ++at;
        return once[at] == live + "\n" && Lines(once.begin() + static_cast<long>(at) + 1, once.end()) ==
                                              Lines(into.begin() + static_cast<long>(at), into.end());
    };
    check(inserted_into(lines) || inserted_into(base), "the key line was not simply inserted");
}

/// Construction appends what is missing and nothing else, once.
void check_migration(const std::string& text) {
    const auto dir = orvel::fuzz::fresh_dir("migrate");
    spill(dir / "settings.conf", text);
    ConnectionManager manager(dir);
    const std::string migrated = slurp(manager.settings_file());
    check(migrated.compare(0, text.size(), text) == 0, "migration changed existing text");
    ConnectionManager again(dir);
    check(slurp(again.settings_file()) == migrated, "a second migration changed the file");
}

struct Model {
    std::map<std::string, std::string> ssh;
    std::map<std::string, std::string> terminal;
};

std::optional<std::string> known(const std::map<std::string, std::string>& values, const std::string& key) {
    const auto it = values.find(key);
    if (it == values.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

/// Updates through the manager on a file the program made, checked against what was written.
void check_updates(FuzzedDataProvider& in) {
    const auto dir = orvel::fuzz::fresh_dir("updates");
    ConnectionManager manager(dir);
    Model model;
    model.ssh["user"] = "trainee";
    const int calls = in.ConsumeIntegralInRange(1, 4);
    for (int call = 0; call < calls; ++call) {
        std::optional<orvel::SettingUpdates> ssh, terminal;
        for (int s = 0; s < 2; ++s) {
            if (!in.ConsumeBool()) continue;
            orvel::SettingUpdates updates;
            const int keys = in.ConsumeIntegralInRange(1, 3);
            for (int k = 0; k < keys; ++k) {
                const std::string key = pick_key(in, s == 0);
                std::optional<std::string> value;
                if (in.ConsumeBool()) value = in.ConsumeRandomLengthString(40);
                updates.emplace_back(key, value);
                const auto clean = ConnectionManager::_sanitize_setting_value(value).value_or("");
                check(clean.find_first_of("\r\n") == std::string::npos, "a sanitised value holds a line break");
                (s == 0 ? model.ssh : model.terminal)[key] = clean;
            }
            (s == 0 ? ssh : terminal) = std::move(updates);
        }
        manager.update_settings(ssh, terminal);
        const auto got_ssh = manager.get_ssh_settings();
        const auto got_terminal = manager.get_terminal_settings();
        check(got_ssh.user == known(model.ssh, "user").value_or("trainee"), "user reads " + got_ssh.user);
        auto identity = known(model.ssh, "identity_file");
        if (identity) identity = orvel::expand_home(*identity);
        check(got_ssh.identity_file == identity, "identity_file reads differently");
        check(got_ssh.extra_options == known(model.ssh, "extra_options"), "extra_options reads differently");
        check(got_terminal.app == known(model.terminal, "app"), "app reads differently");
        check(got_terminal.custom_command == known(model.terminal, "custom_command"),
              "custom_command reads differently");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    try {
        if (in.ConsumeBool()) {
            check_updates(in);
            return 0;
        }
        const bool ssh = in.ConsumeBool();
        const std::string key = pick_key(in, ssh);
        const std::string value =
            ConnectionManager::_sanitize_setting_value(in.ConsumeRandomLengthString(40)).value_or("");
        const std::string text = in.ConsumeRemainingBytesAsString();
        check_line_edit(text, ssh ? "ssh" : "terminal", key, value);
        check_migration(text);
    } catch (const std::exception& e) {
        fail(std::string("unexpected exception: ") + e.what());
    }
    return 0;
}
