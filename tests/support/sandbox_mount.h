#pragma once
// Mounts made by a test inside its sandbox (a private mount namespace), undone when the object goes.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_env.h"

namespace orvel::test {

class SandboxMount final {
public:
    /// A tmpfs of `bytes` bytes (rounded up to pages) over `target`, with the directory mode 0700.
    static SandboxMount tmpfs(const std::filesystem::path& target, long bytes) {
        return SandboxMount({"-t", "tmpfs", "-o", "size=" + std::to_string(bytes) + ",mode=0700", "tmpfs"}, target);
    }
    /// `source` bound over `target`.
    static SandboxMount bind(const std::filesystem::path& source, const std::filesystem::path& target) {
        return SandboxMount({"--bind", source.string()}, target);
    }
    /// `path` (a directory or a file) bound over itself and made read-only: root, as CI runs, is
    /// stopped by a read-only mount where no file mode would stop it.
    static SandboxMount read_only(const std::filesystem::path& path) {
        SandboxMount mount({"--bind", path.string()}, path);
        run({"-o", "remount,bind,ro"}, path);
        return mount;
    }

    SandboxMount(SandboxMount&& other) noexcept : target_(std::move(other.target_)) { other.target_.clear(); }
    SandboxMount(const SandboxMount&) = delete;
    SandboxMount& operator=(const SandboxMount&) = delete;
    SandboxMount& operator=(SandboxMount&&) = delete;
    ~SandboxMount() {
        if (!target_.empty()) run_capture({"umount", "-l", target_.string()});
    }

private:
    SandboxMount(const std::vector<std::string>& args, std::filesystem::path target) : target_(std::move(target)) {
        run(args, target_);
    }
    static void run(std::vector<std::string> args, const std::filesystem::path& target) {
        args.insert(args.begin(), "mount");
        args.push_back(target.string());
        const auto r = run_capture(args);
        if (r.exit_code != 0) throw std::runtime_error("mount " + target.string() + ": " + r.err);
    }

    std::filesystem::path target_;
};

}  // namespace orvel::test
