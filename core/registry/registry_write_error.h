#pragma once
#include <filesystem>
#include <system_error>
#include <utility>

// A file of ours that could not be written (the registry, the active file, the settings, the
// SSH configuration, a port claim): a read-only or full file system, missing rights. Its text is
// the one line a front end shows: "Cannot write <path>: <reason>".
namespace orvel {

class RegistryWriteError final : public std::system_error {
public:
    RegistryWriteError(std::error_code code, std::filesystem::path path)
        : std::system_error(code, "Cannot write " + path.string()), path_(std::move(path)) {}

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

/// Runs `write`; a std::system_error it throws leaves as a RegistryWriteError naming `path`.
template <class Write>
void write_or_throw(const std::filesystem::path& path, Write&& write) {
    try {
        std::forward<Write>(write)();
    } catch (const RegistryWriteError&) {
        throw;
    } catch (const std::system_error& error) {
        throw RegistryWriteError(error.code(), path);
    }
}

}  // namespace orvel
