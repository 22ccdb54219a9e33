#include "core/registry/registry_lock.h"

#include <fcntl.h>
#include <unistd.h>
#ifndef _WIN32
#include <sys/file.h>
#endif

#include <cerrno>
#include <map>
#include <string>

namespace orvel {
namespace {

struct Held {
    int fd = -1;
    int depth = 0;
};

std::recursive_mutex& in_process_mutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

/// The directories this process holds, touched only with in_process_mutex() held. flock on a
/// second descriptor of the same directory would wait for the first, so a nested lock counts
/// instead.
std::map<std::string, Held>& held_dirs() {
    static std::map<std::string, Held> held;
    return held;
}

int open_and_lock(const std::filesystem::path& dir) {
#ifndef _WIN32
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            ::close(fd);
            return -1;
        }
    }
    return fd;
#else
    (void)dir;
    return -1;
#endif
}

}  // namespace

RegistryLock::RegistryLock(const std::filesystem::path& dir)
    : in_process_(in_process_mutex()), dir_(dir.lexically_normal()) {
    Held& held = held_dirs()[dir_.string()];
    if (held.depth++ == 0) held.fd = open_and_lock(dir_);
}

RegistryLock::~RegistryLock() {
    auto& dirs = held_dirs();
    const auto it = dirs.find(dir_.string());
    if (it != dirs.end() && --it->second.depth == 0) {
        if (it->second.fd >= 0) ::close(it->second.fd);  // closing the last descriptor drops the flock
        dirs.erase(it);
    }
}

}  // namespace orvel
