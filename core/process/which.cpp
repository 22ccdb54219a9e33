/*
 * Walks the entries of PATH in order and returns the first regular file that may be executed;
 * check_command_exists keeps its yes or no answers in a process-wide map.
 */
#include "core/process/which.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>

namespace orvel::process {
namespace {

// stat follows links, so a link to a program counts; directories can pass X_OK too and are kept
// out by S_ISREG.
bool is_executable_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::string> find_executable(const std::string& name) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string::npos) {
        if (is_executable_file(name)) return name;
        return std::nullopt;
    }
    const char* env = std::getenv("PATH");
    // Without PATH in the environment a fixed list is searched. The loop also takes the last
    // entry, which has no colon after it: "/a:/b" gives "/a", then "/b".
    const std::string path = env ? env : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = path.find(':', start);
        const std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // An empty entry would mean the current directory: never a place to pick up a helper from.
        if (!dir.empty()) {
            std::string candidate = dir;
            if (candidate.back() != '/') candidate += '/';
            candidate += name;
            if (is_executable_file(candidate)) return candidate;
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace orvel::process

namespace orvel {

bool check_command_exists(const std::string& command) {
    static std::mutex mutex;
    static std::map<std::string, bool> cache;
    // Held through the lookup as well, so threads asking at once search only once.
    std::lock_guard<std::mutex> lock(mutex);
    if (const auto hit = cache.find(command); hit != cache.end()) return hit->second;
    const bool found = process::find_executable(command).has_value();
    cache.emplace(command, found);
    return found;
}

}  // namespace orvel
