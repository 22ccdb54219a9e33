/*
 * Builds the environment for child programs: the process's own variables are copied into a map,
 * the library search paths are cleaned of the package's folders, and the map can be turned into
 * "NAME=value" entries. With running_package() giving none, as here, the cleaning step returns the
 * copy unchanged.
 */
#include "core/text/strings.h"
#include "desktop/common/clean_env.h"

#include <fnmatch.h>

#include <cstring>

extern char** environ;

namespace orvel::gui {
namespace {

// The character after the prefix must be a separator: for "/tmp/a", the entry "/tmp/a/lib" is
// inside but "/tmp/ab" is not. An empty dir contains nothing.
bool inside(const std::string& entry, const std::string& dir) {
    if (dir.empty()) return false;
    std::string base = dir;
    while (base.size() > 1 && (base.back() == '/' || base.back() == '\\')) base.pop_back();
    if (entry == base) return true;
    return entry.size() > base.size() && entry.compare(0, base.size(), base) == 0 &&
           (entry[base.size()] == '/' || entry[base.size()] == '\\');
}

/// Whether `entry` is a directory matching `pattern` or lies inside one.
bool inside_pattern(const std::string& entry, const std::string& pattern) {
    // Tests each leading part that ends at a separator or at the end of the entry. For
    // "/tmp/_orvel1/lib" and "/tmp/_orvel*", "/tmp" fails and "/tmp/_orvel1" matches. The whole
    // entry alone would not match, as FNM_PATHNAME stops * from crossing a slash.
    for (std::size_t end = 1; end <= entry.size(); ++end) {
        if (end < entry.size() && entry[end] != '/' && entry[end] != '\\') continue;
        if (::fnmatch(pattern.c_str(), entry.substr(0, end).c_str(), FNM_PATHNAME) == 0) return true;
    }
    return false;
}

}  // namespace

const std::vector<std::string> LIBRARY_PATH_VARIABLES = {"LD_LIBRARY_PATH", "LD_PRELOAD", "DYLD_LIBRARY_PATH",
                                                         "DYLD_FRAMEWORK_PATH"};

Environment clean_environment(Environment env, const std::optional<PackageLayout>& package, Platform platform) {
    if (!package) return env;
    const char separator = platform == Platform::Windows ? ';' : ':';
    for (const auto& name : LIBRARY_PATH_VARIABLES) {
        const auto variable = env.find(name);
        if (variable == env.end()) continue;
        // The saved value is taken whole, without filtering its entries.
        if (const auto saved = env.find(name + "_ORIG"); saved != env.end()) {
            variable->second = saved->second;
            continue;
        }
        std::string kept;
        // A flag rather than a test for empty text, because a kept entry may itself be empty and
        // still counts.
        bool any = false;
        for (const auto& entry : text::split(variable->second, separator)) {
            bool ours = inside(entry, package->unpack_dir);
            for (const auto& pattern : package->unpack_dir_patterns) ours = ours || inside_pattern(entry, pattern);
            if (ours) continue;
            if (any) kept += separator;
            kept += entry;
            any = true;
        }
        if (any)
            variable->second = kept;
        else
            env.erase(variable);
    }
    return env;
}

std::optional<PackageLayout> running_package() { return std::nullopt; }

Environment get_clean_env_for_subprocess() {
    Environment env;
    // environ may itself be null, for example after clearenv().
    for (char** entry = environ; entry && *entry; ++entry) {
        // Splits at the first "=", so a value may contain more of them; an entry without one is
        // skipped.
        const char* equals = std::strchr(*entry, '=');
        if (!equals) continue;
        // emplace does not overwrite, so the first of two entries with the same name wins.
        env.emplace(std::string(*entry, static_cast<std::size_t>(equals - *entry)), std::string(equals + 1));
    }
    return clean_environment(std::move(env), running_package(), current_platform());
}

std::vector<std::string> environment_entries(const Environment& env) {
    std::vector<std::string> entries;
    entries.reserve(env.size());
    for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
    return entries;
}

}  // namespace orvel::gui
