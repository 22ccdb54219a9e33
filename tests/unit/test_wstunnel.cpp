/*
 * Checks how the tunnel program is found and how it is started. Platform and machine pick a
 * directory name, a helper program copied into a made-up tree reports the command found from its
 * place there, and a fake script records the arguments, output and session of a started process.
 * The trees and the log live in temporary directories that each test makes for itself.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>

#include "core/tunnel/wstunnel.h"
#include "test_env.h"

namespace {

using orvel::Platform;
using orvel::test::slurp;
using orvel::test::TempDir;
using orvel::test::write_text;
namespace fs = std::filesystem;

TEST(WstunnelPlatformDir, ByPlatformAndMachine) {
    struct Case {
        Platform platform;
        const char* machine;
        std::optional<std::string> expected;
    };
    // Systems name the same processor differently, aarch64 on Linux and arm64 on macOS. Windows on
    // ARM64 gets the amd64 directory. A machine that is not served gives no value rather than a
    // near match.
    const Case cases[] = {
        {Platform::Linux, "x86_64", "linux-amd64"},    {Platform::Linux, "aarch64", "linux-arm64"},
        {Platform::Linux, "armv7l", std::nullopt},     {Platform::Linux, "i686", std::nullopt},
        {Platform::MacOS, "x86_64", "macos-amd64"},    {Platform::MacOS, "arm64", "macos-arm64"},
        {Platform::MacOS, "ppc", std::nullopt},        {Platform::Windows, "AMD64", "windows-amd64"},
        {Platform::Windows, "ARM64", "windows-amd64"}, {Platform::Windows, "x86", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(orvel::wstunnel_platform_dir(c.platform, c.machine), c.expected) << c.machine;
}

// Sets the mode last, so that it replaces whatever mode the newly written file got.
void put_file(const fs::path& path, const std::string& text, fs::perms mode) {
    fs::create_directories(path.parent_path());
    write_text(path, text);
    fs::permissions(path, mode);
}

TEST(WstunnelCommand, FoundInBuildTreeInstallTreeOrPath) {
    // The locator prints the command it finds. It is copied into each tree because the search
    // starts from where the running program lies.
    const auto locator = orvel::test::binary_dir() / "orvel_wstunnel_locator";
    ASSERT_TRUE(fs::exists(locator));
    // Taken from the path of the real binary, so the expected paths fit the machine that runs the
    // test.
    const auto platform_dir = orvel::test::wstunnel_binary().parent_path().filename().string();
    const auto exec = fs::perms(0755), plain = fs::perms(0644);
    struct Case {
        const char* what;
        const char* program;  ///< where the locator is copied, relative to the tree
        std::vector<std::pair<std::string, fs::perms>> files;
        bool wstunnel_on_path;
        std::string expected_out;  ///< "<tree>" stands for the tree's directory
    };
    // From build/orvel the search goes to bin/ beside it, from usr/bin/orvel to ../libexec/orvel.
    // A shipped binary wins even when PATH holds another, as the first row shows. One that is not
    // executable is reported, and only then does PATH serve as the fallback.
    const Case cases[] = {
        {"build tree",
         "build/orvel",
         {{"build/bin/" + platform_dir + "/wstunnel", exec}},
         true,
         "command=<tree>/build/bin/" + platform_dir + "/wstunnel\n"},
        {"install tree",
         "usr/bin/orvel",
         {{"usr/libexec/orvel/wstunnel", exec}},
         false,
         "command=<tree>/usr/libexec/orvel/wstunnel\n"},
        {"not executable, none on PATH",
         "build/orvel",
         {{"build/bin/" + platform_dir + "/wstunnel", plain}},
         false,
         "\x1b[0;31m[ERROR]\x1b[0m Found wstunnel binary at '<tree>/build/bin/" + platform_dir +
             "/wstunnel' but it is not executable.\ncommand=<none>\n"},
        {"not executable, one on PATH",
         "usr/bin/orvel",
         {{"usr/libexec/orvel/wstunnel", plain}},
         true,
         "\x1b[0;31m[ERROR]\x1b[0m Found wstunnel binary at '<tree>/usr/libexec/orvel/wstunnel' but it is not "
         "executable.\n\x1b[1;33m[WARN]\x1b[0m Using 'wstunnel' from system PATH as a fallback.\ncommand=wstunnel\n"},
        {"nothing shipped", "build/orvel", {}, false, "command=<none>\n"},
    };
    for (const auto& c : cases) {
        TempDir tree;
        const auto program = tree / c.program;
        fs::create_directories(program.parent_path());
        fs::copy_file(locator, program);
        for (const auto& [file, mode] : c.files) put_file(tree / file, "#!/bin/sh\n", mode);
        // A fixed PATH keeps a wstunnel in some other directory of the tester's own PATH from
        // changing the result.
        std::string path_dirs = "/usr/bin:/bin";
        if (c.wstunnel_on_path) {
            put_file(tree / "path" / "wstunnel", "#!/bin/sh\n", exec);
            path_dirs = (tree / "path").string() + ":" + path_dirs;
        }
        const auto r = orvel::test::run_capture({program.string()}, {{"PATH", path_dirs}});
        std::string expected = c.expected_out;
        // Each round replaces one mark, 6 characters long, and searches again from the start. This
        // ends because the inserted path does not contain the mark.
        for (auto at = expected.find("<tree>"); at != std::string::npos; at = expected.find("<tree>"))
            expected.replace(at, 6, tree.path().string());
        EXPECT_EQ(r.exit_code, 0) << c.what << r.err;
        EXPECT_EQ(r.out, expected) << c.what;
    }
}

TEST(WstunnelStart, ArgumentsAndOutputGoToTheLog) {
    TempDir dir;
    // Field 6 of /proc/<pid>/stat is the session id, which equals the process id only for a
    // session leader. Cutting at spaces works because the process name in field 2 has none.
    const auto fake = dir / "fake-wstunnel";
    // Prints its arguments, a line on stderr, and whether it leads its own session.
    put_file(fake,
             "#!/bin/sh\necho \"$@\"\necho to-stderr >&2\n"
             "[ \"$(cut -d' ' -f6 /proc/$$/stat)\" = \"$$\" ] && echo own-session\n",
             fs::perms(0755));
    const auto log = dir / "tunnel.log";
    // This line has to survive, which shows that the output of the child is appended.
    write_text(log, "start record\n");
    const pid_t pid = orvel::start_wstunnel(fake.string(), 1085, "wss://server:8888/socks5", log.string());
    ASSERT_GT(pid, 0);
    int status = 0;
    // The log is complete only when the child has ended, so the wait must come before the reading.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(slurp(log),
              "start record\nclient -L socks5://127.0.0.1:1085 wss://server:8888/socks5\nto-stderr\nown-session\n");
    // A program that cannot be started is reported to the caller as an exception, not just by a
    // child that dies.
    EXPECT_THROW(orvel::start_wstunnel((dir / "missing").string(), 1085, "wss://x/socks5", log.string()),
                 std::system_error);
}

}  // namespace
