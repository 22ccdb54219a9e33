// profiles.ini: any text gives a list of existing profile directories or an empty list, and fails
// only with "Not a boolean: ..."; a file written in Firefox's own form lists its profiles with
// their names, directories and default flags as written.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/firefox/firefox_proxy.h"
#include "core/text/strings.h"
#include "fuzz_support.h"

namespace {

namespace stdfs = std::filesystem;
namespace ff = orvel::firefox_proxy;
using orvel::fuzz::check;
using orvel::fuzz::fail;

// Profile directories of the data directory; "Profiles/abc.default" is how Windows and macOS name them.
const char* const DIRS[] = {"abc.default", "def.default-release", "Profiles/ghi.dev", "x y", "xabc.default"};

void spill(const stdfs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

std::vector<ff::FirefoxProfile> listed(const stdfs::path& dir) {
    try {
        return ff::get_firefox_profiles(dir.string());
    } catch (const std::invalid_argument& e) {
        check(std::string(e.what()).rfind("Not a boolean: ", 0) == 0, std::string("refusal text: ") + e.what());
        return {};
    }
}

void check_any_text(const stdfs::path& dir, const std::string& text) {
    spill(dir / "profiles.ini", text);
    for (const auto& profile : listed(dir)) {
        std::error_code ec;
        check(stdfs::is_directory(profile.path, ec), "a listed profile is no directory: " + profile.path);
    }
}

/// A value as Firefox writes it: printable ASCII (the file must be UTF-8), trimmed.
std::string one_line(const std::string& value) {
    std::string out;
    for (const char c : value) {
        if (c >= 0x20 && c < 0x7F) out += c;
    }
    return orvel::text::trim(out);
}

void check_written(FuzzedDataProvider& in, const stdfs::path& dir) {
    struct Written {
        std::string name;
        std::string path;
        bool flagged;
    };
    std::vector<Written> profiles;
    std::string ini = "[General]\nStartWithLastProfile=1\nVersion=2\n\n";
    const int n = in.ConsumeIntegralInRange(1, 5);
    for (int i = 0; i < n; ++i) {
        Written p{one_line(in.ConsumeRandomLengthString(30)), DIRS[in.ConsumeIntegralInRange(0, 4)], in.ConsumeBool()};
        ini += "[Profile" + std::to_string(i) + "]\nName=" + p.name + "\nIsRelative=1\nPath=" + p.path + "\n" +
               (p.flagged ? "Default=1\n" : "") + "\n";
        profiles.push_back(p);
    }
    std::optional<std::string> install_default;
    if (in.ConsumeBool()) {
        install_default = profiles[in.ConsumeIntegralInRange<std::size_t>(0, profiles.size() - 1)].path;
        ini = "[Install4F96D1932A9F858E]\nDefault=" + *install_default + "\nLocked=1\n\n" + ini;
    }
    spill(dir / "profiles.ini", ini);
    const auto got = listed(dir);
    check(got.size() == profiles.size(), "profiles lost from a well-formed profiles.ini");
    for (std::size_t i = 0; i < got.size(); ++i) {
        const auto& p = profiles[i];
        check(got[i].name == p.name, "name read as " + got[i].name + ", written " + p.name);
        check(got[i].path == (dir / p.path).string(), "directory read as " + got[i].path);
        // With an install default the directory decides (its name or the end of the full path).
        const bool expected = install_default
                                  ? p.path == *install_default || orvel::text::ends_with(got[i].path, *install_default)
                                  : p.flagged;
        check(got[i].is_default == expected, "default flag read wrong for " + p.path);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const stdfs::path dir = [] {
        const auto made = orvel::fuzz::fresh_dir("firefox");
        for (const char* sub : DIRS) stdfs::create_directories(made / sub);
        return made;
    }();
    FuzzedDataProvider in(data, size);
    try {
        if (in.ConsumeBool())
            check_written(in, dir);
        else
            check_any_text(dir, in.ConsumeRemainingBytesAsString());
    } catch (const std::exception& e) {
        fail(std::string("unexpected exception: ") + e.what());
    }
    return 0;
}
