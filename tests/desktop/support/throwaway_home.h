#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace orvel::gui::test {

/// A fresh directory set as HOME, TMPDIR (where the single-connection PID file lives) and
/// XDG_RUNTIME_DIR (mode 0700, as Qt wants it) while it lives; create it before anything reads
/// them (the registry, the theme file, QApplication). The old values come back and the
/// directory goes, with its content, at the end.
class ThrowawayHome final {
public:
    ThrowawayHome();
    ~ThrowawayHome();
    ThrowawayHome(const ThrowawayHome&) = delete;
    ThrowawayHome& operator=(const ThrowawayHome&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path tmp() const { return path_ / "tmp"; }
    std::filesystem::path runtime_dir() const { return path_ / "run"; }

private:
    std::filesystem::path path_;
    std::optional<std::string> old_home_;
    std::optional<std::string> old_tmpdir_;
    std::optional<std::string> old_runtime_dir_;
};

}  // namespace orvel::gui::test
