// The lab DNS rules: where the helper script is found, how it gets root rights, what a run says.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/openvpn/lab_dns.h"
#include "test_env.h"

namespace orvel::lab_dns {
namespace {

namespace stdfs = std::filesystem;

// Follows one helper run from start to end: a script is looked up on disk, a way to root rights is
// chosen, the command is built from that choice, and a real script is run to read back its
// outcome. Lookups stay below temporary directories, so a copy installed on the test machine
// cannot change a result. Nothing here asks for a password, because commands that would need one
// are only compared as text.
void touch(const stdfs::path& path) {
    stdfs::create_directories(path.parent_path());
    test::write_text(path, "#!/bin/sh\n");
}

TEST(LabDnsScript, FoundShippedFirstThenInstalled) {
    const struct {
        const char* what;
        std::vector<const char*> files;  // below the temporary root
        const char* resource_dir;
        const char* expected;  // "" for none
    } cases[] = {
        {"build tree: beside the program",
         {"build/openvpn-dns-helper.sh", "usr/bin/openvpn-dns-helper.sh"},
         "build",
         "build/openvpn-dns-helper.sh"},
        {"installed tree: share/orvel/scripts beside bin",
         {"prefix/share/orvel/scripts/openvpn-dns-helper.sh", "usr/bin/openvpn-dns-helper.sh"},
         "prefix/bin",
         "prefix/share/orvel/scripts/openvpn-dns-helper.sh"},
        {"nothing shipped: the installed copy",
         {"usr/bin/openvpn-dns-helper.sh"},
         "build",
         "usr/bin/openvpn-dns-helper.sh"},
        {"missing everywhere", {"build/openvpn-dns-helper-macos.sh"}, "build", ""},
    };
    for (const auto& c : cases) {
        // Each row needs its own root: with a shared one, the build copy left by the first row
        // would be found in the row where nothing is shipped.
        test::TempDir root;
        for (const char* file : c.files) touch(root / file);
        // Only the exact file name counts, so a build directory holding just the macOS script
        // yields nothing for SCRIPT_LINUX.
        const auto found = find_script(root / c.resource_dir, SCRIPT_LINUX, root / "usr/bin");
        const std::optional<stdfs::path> expected =
            *c.expected ? std::optional<stdfs::path>(root / c.expected) : std::nullopt;
        // Paths compare by spelling, not by the file they reach. The installed tree must come back
        // as prefix/share/orvel/scripts, since prefix/bin/../share would not be equal.
        EXPECT_EQ(found, expected) << c.what;
    }
}

TEST(LabDnsScript, ElevationByPlatformAndRights) {
    const struct {
        Platform platform;
        bool root;
        bool sudo;
        Elevation expected;
        std::vector<std::string> command;
    } cases[] = {
        {Platform::MacOS,
         false,
         false,
         Elevation::administrator_prompt,
         {"osascript", "-e", "do shell script \"'/s.sh' start\" with administrator privileges"}},
        {Platform::Linux, true, false, Elevation::none_needed, {"/s.sh", "start"}},
        {Platform::Linux, false, true, Elevation::sudo, {"sudo", "/s.sh", "start"}},
        {Platform::Linux, false, false, Elevation::unavailable, {}},
    };
    // On Linux being root wins, then sudo, and with neither the command is empty. The macOS row
    // has both flags false and still gets the administrator prompt.
    for (const auto& c : cases) {
        const Elevation chosen = choose_elevation(c.platform, c.root, c.sudo);
        EXPECT_EQ(chosen, c.expected);
        EXPECT_EQ(script_command(chosen, "/s.sh", "start"), c.command);
    }
    // With an askpass program, sudo needs -A to use it. The variable is set through env because an
    // argument list has no shell to perform the assignment.
    EXPECT_EQ(script_command(Elevation::sudo, "/s.sh", "stop", std::string("/tmp/ask")),
              (std::vector<std::string>{"env", "SUDO_ASKPASS=/tmp/ask", "sudo", "-A", "/s.sh", "stop"}));
}

TEST(LabDnsScript, AppleScriptKeepsThePathOneWord) {
    EXPECT_EQ(script_applescript("/Applications/ORVEL.app/Contents/openvpn-dns-helper-macos.sh", "start"),
              "do shell script \"'/Applications/ORVEL.app/Contents/openvpn-dns-helper-macos.sh' start\" with "
              "administrator privileges");
    // Two quotings are stacked. For the shell, o'neil inside single quotes becomes o'\''neil;
    // AppleScript then doubles the backslash, giving o'\\''neil. The double quotes around b need
    // only the AppleScript escape.
    EXPECT_EQ(script_applescript("/Users/o'neil/a \"b\"/x.sh", "stop"),
              "do shell script \"'/Users/o'\\\\''neil/a \\\"b\\\"/x.sh' stop\" with administrator privileges");
}

TEST(LabDnsScript, ARunSaysHowItEnded) {
    test::TempDir dir;
    const struct {
        const char* body;
        Elevation elevation;
        ScriptError expected;
        const char* output;
    } cases[] = {
        {"echo \"routing $1\"", Elevation::none_needed, ScriptError::none, "routing start"},
        {"echo 'no resolver' >&2; exit 3", Elevation::none_needed, ScriptError::failed, "no resolver"},
        // A failure's text is its error output alone, else its standard output, never both.
        {"echo 'asking resolvectl'; echo 'no resolver' >&2; exit 3", Elevation::none_needed, ScriptError::failed,
         "no resolver"},
        {"echo 'resolvectl refused'; exit 3", Elevation::none_needed, ScriptError::failed, "resolvectl refused"},
        {"exit 1", Elevation::none_needed, ScriptError::failed, ""},
        {"exit 0", Elevation::unavailable, ScriptError::no_elevation, ""},
    };
    for (const auto& c : cases) {
        const stdfs::path script = dir / "helper.sh";
        // The script is started by its path, so it needs both this interpreter line and the
        // execute bit set next.
        test::write_text(script, std::string("#!/bin/sh\n") + c.body + "\n");
        ::chmod(script.c_str(), 0755);
        // The unavailable row has a body that would exit with 0, so its no_elevation result cannot
        // come from the script's own status.
        const ScriptResult result = run_script(script.string(), "start", c.elevation);
        EXPECT_EQ(result.error, c.expected) << c.body;
        // echo ends its text with a newline, which the expected output lacks: the result is
        // trimmed.
        EXPECT_EQ(result.output, c.output) << c.body;
    }
}

TEST(LabDnsInterface, LinuxAsksTheKernelsInterfaceList) {
    test::TempDir net;
    // The temporary directory takes the place of the kernel's list, where an interface is present
    // when an entry has its name.
    EXPECT_FALSE(vpn_interface_present(Platform::Linux, net.path()));
    stdfs::create_directories(net / "tun0");
    EXPECT_TRUE(vpn_interface_present(Platform::Linux, net.path()));
    EXPECT_STREQ(interface_name(Platform::Linux), "tun0");
    EXPECT_STREQ(interface_name(Platform::MacOS), "utun");
}

}  // namespace
}  // namespace orvel::lab_dns
