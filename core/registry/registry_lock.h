#pragma once
#include <filesystem>
#include <mutex>

// The one lock every write of the registry directory takes: the command-line program, the
// desktop and several runs of either work on the same files, and a read-modify-write that
// overlaps another write loses an entry.
namespace orvel {

/// Held for a write's read-modify-write, a few milliseconds: an exclusive flock on the
/// directory (other processes) plus a process-wide mutex (other threads of this one). Taking it
/// again on the same thread while it is held nests and does not block. Never throws: a
/// directory that cannot be opened (missing, no rights) leaves only the in-process part.
class RegistryLock final {
public:
    explicit RegistryLock(const std::filesystem::path& dir);
    ~RegistryLock();
    RegistryLock(const RegistryLock&) = delete;
    RegistryLock& operator=(const RegistryLock&) = delete;

private:
    std::unique_lock<std::recursive_mutex> in_process_;
    std::filesystem::path dir_;
};

}  // namespace orvel
