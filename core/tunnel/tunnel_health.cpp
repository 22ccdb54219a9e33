#include "core/tunnel/tunnel_health.h"

#include <map>
#include <mutex>

#include "core/app/platform.h"
#include "core/process/run.h"

namespace orvel {
namespace {

std::mutex command_cache_mutex;
std::map<std::string, bool>& command_cache() {
    static std::map<std::string, bool> cache;
    return cache;
}

}  // namespace

bool check_command_exists(const std::string& command) {
    {
        std::lock_guard<std::mutex> lock(command_cache_mutex);
        if (const auto hit = command_cache().find(command); hit != command_cache().end()) return hit->second;
    }
    const char* finder = current_platform() == Platform::Windows ? "where" : "which";
    const auto result = process::run({finder, command}, std::chrono::seconds(2));
    const bool found = result.started && !result.timed_out && result.exit_code == 0;
    std::lock_guard<std::mutex> lock(command_cache_mutex);
    command_cache().emplace(command, found);
    return found;
}

}  // namespace orvel
