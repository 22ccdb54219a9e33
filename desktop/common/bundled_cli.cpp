/*
 * Finds the command-line program by building an ordered list of folders and an ordered list of
 * names, then testing each pair until one exists. The longer overload takes the platform, machine,
 * paths and file test as arguments and touches no global state; the short one fills them in from
 * the running system.
 */
#include "desktop/common/bundled_cli.h"

#include <sys/utsname.h>

#include "core/tunnel/wstunnel.h"
#include "desktop/common/clean_env.h"

namespace orvel::gui {

std::vector<std::string> bundled_cli_names(Platform platform, const std::string& machine) {
    switch (platform) {
        case Platform::MacOS:
            // Any machine but "arm64" gets the x86_64 name, an empty one included.
            return {std::string("orvel-macos-") + (machine == "arm64" ? "arm64" : "x86_64"), "orvel"};
        case Platform::Linux: {
            // Linux reports "aarch64" where the file name says "arm64"; other machines keep their
            // own name, so "riscv64" gives "orvel-linux-riscv64".
            const std::string arch = machine == "x86_64" ? "x86_64" : machine == "aarch64" ? "arm64" : machine;
            return {"orvel-linux-" + arch, "orvel"};
        }
        case Platform::Windows:
            return {"orvel-windows-x86_64.exe", "orvel.exe", "orvel"};
    }
    return {"orvel"};
}

BundledCli find_bundled_cli(Platform platform, const std::string& machine, const std::filesystem::path& executable,
                            const std::optional<std::filesystem::path>& unpack_dir,
                            const std::function<bool(const std::filesystem::path&)>& exists) {
    const auto names = bundled_cli_names(platform, machine);
    const std::filesystem::path base = executable.parent_path();
    std::vector<std::filesystem::path> folders;
    if (unpack_dir) {
        folders.push_back(*unpack_dir / "cli");
        folders.push_back(*unpack_dir);
    }
    if (platform == Platform::MacOS) {
        // With the executable at Foo.app/Contents/MacOS/orvel-gui, base is Foo.app/Contents/MacOS
        // and two parents up is Foo.app.
        const std::filesystem::path app = base.parent_path().parent_path();
        folders.push_back(app / "Contents" / "Resources" / "cli");
        folders.push_back(app / "Contents" / "MacOS" / "cli");
        folders.push_back(base / "cli");
    }
    for (const char* sub : {"cli", "bin"}) folders.push_back(base / sub);
    folders.push_back(base / ".." / "dist");
    folders.push_back(base / "dist");
    folders.push_back(base);

    // The display name is set before the search, so a failed search still has a name to show, next
    // to the paths it tried.
    BundledCli result{std::nullopt, names.front(), {}};
    // Folders are the outer loop: a plain "orvel" in an earlier folder wins over the platform's
    // full name in a later one.
    for (const auto& folder : folders)
        for (const auto& name : names) {
            result.tried.push_back(folder / name);
            if (exists(result.tried.back())) {
                result.path = result.tried.back();
                return result;
            }
        }
    return result;
}

BundledCli find_bundled_cli() {
    utsname info{};
    // If uname fails the machine is empty; the plain "orvel" is still among the names tried.
    const std::string machine = ::uname(&info) == 0 ? info.machine : "";
    const auto dir = shipped_resource_dir();
    // The program's own folder: in the build tree orvel sits beside orvel-gui, installed both are in bin/.
    const std::filesystem::path executable = std::filesystem::path(dir.value_or(".")) / "orvel-gui";
    std::optional<std::filesystem::path> unpack;
    if (const auto package = running_package()) unpack = package->unpack_dir;
    return find_bundled_cli(current_platform(), machine, executable, unpack, [](const std::filesystem::path& p) {
        // The error_code overload makes a path that cannot be examined count as absent instead of
        // throwing and ending the search.
        std::error_code ec;
        return std::filesystem::is_regular_file(p, ec);
    });
}

}  // namespace orvel::gui
