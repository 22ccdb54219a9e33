// RDP client detection and launch forms for every platform (detection with stand-in probes),
// and real launches of stand-in client programs found on a private search path.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/rdp/rdp_client.h"
#include "core/text/strings.h"
#include "test_env.h"

namespace {

using orvel::CrossPlatformRDPManager;
using orvel::Platform;
using orvel::RDPClient;
using orvel::RDPClientType;
using orvel::RDPConnectionParams;
using Args = std::vector<std::string>;

/// A machine with these programs on its search path and these files on disk.
orvel::RDPClientProbes machine(std::map<std::string, std::string> programs, std::set<std::string> files = {},
                               bool ms_rd = false, std::map<std::string, std::string> env = {}) {
    // The functions capture copies of the tables, so they stay usable after this call returns, for
    // instance inside the case tables below.
    orvel::RDPClientProbes p;
    p.find_program = [programs](const std::string& name) -> std::optional<std::string> {
        const auto it = programs.find(name);
        if (it == programs.end()) return std::nullopt;
        return it->second;
    };
    // Compares whole strings, so a test passes only if the code asks for exactly this spelling of
    // the path.
    p.exists = [files](const std::string& path) { return files.count(path) > 0; };
    p.getenv = [env](const std::string& name) -> std::optional<std::string> {
        const auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    };
    p.has_ms_rd_handler = [ms_rd] { return ms_rd; };
    return p;
}

// One string for each client, so a single comparison checks the order, the display name and the
// path together. A client without a path shows a dash.
std::vector<std::string> names(const std::vector<RDPClient>& clients) {
    std::vector<std::string> out;
    for (const auto& c : clients) out.push_back(c.name + " @ " + c.path.value_or("-"));
    return out;
}

// Sets only the host, port and user; the other fields keep their defaults, which the expected
// texts below rely on.
RDPConnectionParams params(std::string host = "localhost", int port = 3390) {
    RDPConnectionParams p;
    p.host = std::move(host);
    p.port = port;
    p.username = "trainee";
    return p;
}

// Returns the lines without their line ends. A last piece without one is not returned but fails
// the expectation: "a\nb" gives only "a", and start stops at 2 of 3.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        out.push_back(text.substr(start, end - start));
    }
    EXPECT_EQ(start, text.size()) << "every line ends with a line end";
    return out;
}

}  // namespace

TEST(RdpClientDetection, EachPlatformInPriorityOrder) {
    struct Case {
        const char* what;
        Platform platform;
        orvel::RDPClientProbes probes;
        std::vector<std::string> expected;
    };
    // Where a client has several possible places or names, only the first hit is listed. With both
    // xfreerdp and xfreerdp3 present, the second case expects /x. With both macOS bundles present,
    // the new name hides the old one. With FreeRDP in both program directories, the 64-bit one
    // wins. In the last case the directories come from the environment: nothing is in D:\PF, so
    // the search goes on to D:\PF86, and an xfreerdp.exe found there still goes by the name with
    // wfreerdp.
    const Case cases[] = {
        {"linux, xfreerdp3 standing in for xfreerdp",
         Platform::Linux,
         machine({{"gnome-connections", "/usr/bin/gnome-connections"}, {"xfreerdp3", "/usr/bin/xfreerdp3"}}),
         {"GNOME Connections @ /usr/bin/gnome-connections", "FreeRDP (xfreerdp) @ /usr/bin/xfreerdp3"}},
        {"linux, all",
         Platform::Linux,
         machine({{"thincast-client", "/t"}, {"remmina", "/r"}, {"xfreerdp", "/x"}, {"xfreerdp3", "/x3"}}),
         {"FreeRDP (xfreerdp) @ /x", "Remmina @ /r", "Thincast Client @ /t"}},
        {"macos, the first bundle found",
         Platform::MacOS,
         machine({}, {"/Applications/Microsoft Remote Desktop.app", "/Applications/Windows App.app",
                      "/Applications/Thincast Client.app"}),
         {"Windows App @ /Applications/Windows App.app", "Thincast Client @ /Applications/Thincast Client.app"}},
        {"macos, the old name",
         Platform::MacOS,
         machine({}, {"/Applications/Microsoft Remote Desktop.app"}),
         {"Microsoft Remote Desktop @ /Applications/Microsoft Remote Desktop.app"}},
        {"windows, everything: ties keep detection order",
         Platform::Windows,
         machine({{"mstsc.exe", "C:\\Windows\\System32\\mstsc.exe"}, {"rdc.exe", "C:\\bin\\rdc.exe"}},
                 {"C:\\Program Files\\FreeRDP\\wfreerdp.exe", "C:\\Program Files (x86)\\FreeRDP\\wfreerdp.exe"}, true),
         {"FreeRDP (wfreerdp) @ C:\\Program Files\\FreeRDP\\wfreerdp.exe", "Thincast Client @ C:\\bin\\rdc.exe",
          "Microsoft Remote Desktop (Store) @ protocol_handler",
          "Remote Desktop Connection (mstsc) @ C:\\Windows\\System32\\mstsc.exe"}},
        {"windows, program-files directories from the environment",
         Platform::Windows,
         machine({}, {"D:\\PF86\\FreeRDP\\xfreerdp.exe", "D:\\PF86\\Thincast\\Client\\rdc.exe"}, false,
                 {{"ProgramFiles", "D:\\PF"}, {"ProgramFiles(x86)", "D:\\PF86"}}),
         {"FreeRDP (wfreerdp) @ D:\\PF86\\FreeRDP\\xfreerdp.exe",
          "Thincast Client @ D:\\PF86\\Thincast\\Client\\rdc.exe"}},
    };
    for (const auto& c : cases) {
        // The platform is passed in and the machine is made up, so the rules of all three systems
        // are tested on any of them.
        const CrossPlatformRDPManager m(c.platform, c.probes);
        EXPECT_EQ(names(m.get_available_clients()), c.expected) << c.what;
    }
    // The executable field keeps the bare name that was searched for, while the path field would
    // hold the full location.
    const CrossPlatformRDPManager windows(Platform::Windows, machine({{"wfreerdp.exe", "C:\\tools\\wfreerdp.exe"}}));
    ASSERT_EQ(windows.detected_clients.size(), 1u);
    EXPECT_EQ(windows.detected_clients[0].executable, "wfreerdp.exe");
}

TEST(RdpClientDetection, BestClientPrefersGrdCompatibleOnesWhenAsked) {
    // The flag is a preference and not a filter: when mstsc is the only client, it is returned all
    // the same.
    const CrossPlatformRDPManager only_mstsc(Platform::Windows, machine({{"mstsc.exe", "C:\\mstsc.exe"}}));
    ASSERT_TRUE(only_mstsc.get_best_client(true));
    EXPECT_EQ(only_mstsc.get_best_client(true)->client_type, RDPClientType::MSTSC);

    const CrossPlatformRDPManager none(Platform::Linux, machine({}));
    EXPECT_FALSE(none.get_best_client());

    CrossPlatformRDPManager mixed(Platform::Linux, machine({}));
    // The list is filled by hand to set the two rules against each other. The first entry has the
    // better priority but is not GRD-compatible, the second is the reverse. Asking for
    // compatibility picks r, not asking picks m.
    mixed.detected_clients = {{RDPClientType::MSTSC, "m", "m", std::string("/m"), false, 1},
                              {RDPClientType::REMMINA, "r", "r", std::string("/r"), true, 2}};
    EXPECT_EQ(mixed.get_best_client(true)->name, "r");
    EXPECT_EQ(mixed.get_best_client(false)->name, "m");
}

TEST(RdpClientTypes, ValuesAndTextForms) {
    // There are two text forms: the short value, and the type-qualified name that launch() puts
    // into its message about an unknown client type.
    EXPECT_EQ(orvel::value_of(RDPClientType::MS_REMOTE_DESKTOP), "msrd");
    EXPECT_EQ(orvel::value_of(RDPClientType::GNOME_CONNECTIONS), "gnome-connections");
    EXPECT_EQ(orvel::to_string(RDPClientType::GNOME_CONNECTIONS), "RDPClientType.GNOME_CONNECTIONS");
}

TEST(FreeRdpCommand, ArgumentsByMode) {
    struct Case {
        const char* what;
        Platform platform;
        // Edits the default parameters, so a case states only what differs from them.
        std::function<void(RDPConnectionParams&)> change;
        Args expected;
    };
    // Whole argument lists are compared, so the order counts too. GRD mode is on by default.
    // Turning it off changes the certificate option from ignore to tofu and drops -sec-nla, the
    // two gfx options and +aero. The platform decides the program's name.
    const Case cases[] = {
        {"grd defaults",
         Platform::Linux,
         [](RDPConnectionParams&) {},
         {"xfreerdp", "/v:localhost:3390", "/u:trainee", "/sec:tls", "/cert:ignore", "-sec-nla", "/gfx:AVC444",
          "/gfx-h264:AVC444", "+aero", "/bpp:32", "/dynamic-resolution", "/w:1920", "/h:1080", "/sound", "+clipboard",
          "/compression", "/network:auto"}},
        {"windows server defaults",
         Platform::Linux,
         [](RDPConnectionParams& p) { p.grd_mode = false; },
         {"xfreerdp", "/v:localhost:3390", "/u:trainee", "/sec:tls", "/cert:tofu", "/bpp:32", "/dynamic-resolution",
          "/w:1920", "/h:1080", "/sound", "+clipboard", "/compression", "/network:auto"}},
        {"everything off, remote audio, domain, no user",
         Platform::Windows,
         [](RDPConnectionParams& p) {
             // Empty fields give no option at all: without a user there is no /u:, while the
             // domain set next adds /d:.
             p.username.clear();
             p.domain = "LAB";
             p.grd_mode = false;
             p.security = "nla";
             p.color_depth = 16;
             p.dynamic_resolution = false;
             // Full screen gives /f, and the /w: and /h: options are then absent.
             p.fullscreen = true;
             // Sound left on the remote side needs an option of its own, /audio-mode:1. The value
             // none in the next case simply leaves the sound options out.
             p.audio = "remote";
             p.clipboard = false;
             p.compression = false;
         },
         {"wfreerdp.exe", "/v:localhost:3390", "/d:LAB", "/sec:nla", "/cert:tofu", "/bpp:16", "/f", "/audio-mode:1",
          "/network:auto"}},
        {"no audio",
         Platform::MacOS,
         [](RDPConnectionParams& p) { p.audio = "none"; },
         {"xfreerdp", "/v:localhost:3390", "/u:trainee", "/sec:tls", "/cert:ignore", "-sec-nla", "/gfx:AVC444",
          "/gfx-h264:AVC444", "+aero", "/bpp:32", "/dynamic-resolution", "/w:1920", "/h:1080", "+clipboard",
          "/compression", "/network:auto"}},
    };
    for (const auto& c : cases) {
        // New parameters for each case, so no change carries over to the next one.
        auto p = params();
        c.change(p);
        EXPECT_EQ(CrossPlatformRDPManager::_build_freerdp_command(c.platform, p), c.expected) << c.what;
    }
}

TEST(RdpClientFiles, GnomeConnectionsFile) {
    auto p = params();
    EXPECT_EQ(lines_of(CrossPlatformRDPManager::gnome_connections_rdp_text(p)),
              (Args{"full address:s:localhost:3390", "username:s:trainee", "screen mode id:i:1", "desktopwidth:i:1920",
                    "desktopheight:i:1080", "session bpp:i:32", "redirectclipboard:i:1", "audiomode:i:0",
                    "authentication level:i:0", "enablecredsspsupport:i:0", "negotiate security layer:i:1",
                    "prompt for credentials:i:1"}));
    // The same parameters with three switches turned. The checks below go by position in the list
    // above: 2 is the screen mode, 6 the clipboard and 7 the sound.
    p.fullscreen = true;
    p.clipboard = false;
    p.audio = "none";
    const auto lines = lines_of(CrossPlatformRDPManager::gnome_connections_rdp_text(p));
    EXPECT_EQ(lines[2], "screen mode id:i:2");
    EXPECT_EQ(lines[6], "redirectclipboard:i:0");
    EXPECT_EQ(lines[7], "audiomode:i:2");
}

// Line positions are part of what is checked here, so a line added in the middle of the file text
// breaks the later indices.
TEST(RdpClientFiles, MstscFileWithDomainOnlyWhenGiven) {
    auto p = params();
    auto lines = lines_of(CrossPlatformRDPManager::mstsc_rdp_text(p));
    // An ASSERT, because the fixed indices below need at least 46 lines.
    ASSERT_EQ(lines.size(), 46u);
    EXPECT_EQ(lines[5], "compression:i:1");
    EXPECT_EQ(lines[22], "full address:s:localhost:3390");
    EXPECT_EQ(lines[23], "audiomode:i:0");
    EXPECT_EQ(lines[27], "redirectclipboard:i:1");
    EXPECT_EQ(lines[32], "negotiate security layer:i:0");
    EXPECT_EQ(lines[45], "username:s:trainee");
    p.domain = "LAB";
    p.audio = "none";
    lines = lines_of(CrossPlatformRDPManager::mstsc_rdp_text(p));
    ASSERT_EQ(lines.size(), 47u);
    EXPECT_EQ(lines[23], "audiomode:i:2");
    EXPECT_EQ(lines[46], "domain:s:LAB");
}

TEST(RdpClientInstructions, CommonHeadThenThePlatformsEntries) {
    // These six lines come first for each platform. The line counts in the table below leave them
    // out: Linux has 13 of its own and 19 in all.
    const Args head{"📦 RDP Client Installation Instructions",
                    std::string(50, '='),
                    "",
                    "A FreeRDP-based client is recommended for connecting to",
                    "VOSK 10+ systems with gnome-remote-desktop (Wayland).",
                    ""};
    struct Case {
        Platform platform;
        std::size_t lines;
        const char* first;
        const char* last;
    };
    const Case cases[] = {
        {Platform::Linux, 13, "🐧 Linux:", "    sudo apt install remmina  # Ubuntu/Debian"},
        {Platform::MacOS, 5, "🍎 macOS:", "  Note: The app was formerly called 'Microsoft Remote Desktop'"},
        {Platform::Windows, 13, "🪟 Windows:", "     Use Thincast or FreeRDP instead."},
    };
    for (const auto& c : cases) {
        const auto lines = lines_of(CrossPlatformRDPManager::installation_instructions(c.platform));
        // Must hold before the slice of six lines and the access to element 6.
        ASSERT_EQ(lines.size(), head.size() + c.lines) << c.first;
        EXPECT_EQ(Args(lines.begin(), lines.begin() + 6), head);
        EXPECT_EQ(lines[6], c.first);
        EXPECT_EQ(lines.back(), c.last);
    }
}

TEST(RdpCleanEnv, DropsLibraryPathsAndPackagedPieces) {
    // Covers each way a variable can change. Loader variables and the package's own ones go by
    // name: APPIMAGE is dropped although its value lies outside /opt/pkg. Lists lose the pieces
    // under the package directory, so PATH keeps /usr/bin:/bin. A variable with nothing left, such
    // as PYTHONHOME or ONLY_PACKAGED, is removed instead of being left empty.
    const std::map<std::string, std::string> env{
        {"LD_LIBRARY_PATH", "/opt/pkg/lib"},
        {"LD_PRELOAD", "x.so"},
        {"DYLD_LIBRARY_PATH", "/x"},
        {"DYLD_FRAMEWORK_PATH", "/y"},
        {"APPDIR", "/opt/pkg"},
        {"APPIMAGE", "/home/u/orvel.AppImage"},
        {"PATH", "/opt/pkg/usr/bin:/usr/bin:/bin"},
        {"XDG_DATA_DIRS", "/opt/pkg/share:/usr/share"},
        {"PYTHONHOME", "/opt/pkg/usr"},
        {"ONLY_PACKAGED", "/opt/pkg/a:/opt/pkg/b"},
        {"HOME", "/home/u"},
    };
    const std::map<std::string, std::string> cleaned{
        {"PATH", "/usr/bin:/bin"}, {"XDG_DATA_DIRS", "/usr/share"}, {"HOME", "/home/u"}};
    EXPECT_EQ(orvel::clean_env(env, std::string("/opt/pkg")), cleaned);
    // Without a package directory there is nothing to cut from PATH, but the loader variables are
    // dropped all the same.
    const auto unpackaged = orvel::clean_env(env, std::nullopt);
    EXPECT_EQ(unpackaged.count("LD_LIBRARY_PATH"), 0u);
    EXPECT_EQ(unpackaged.at("PATH"), "/opt/pkg/usr/bin:/usr/bin:/bin");
}

// launch() reports these failures through ok and detail, so a caller can show the text as it is.
TEST(RdpClientLaunch, FailuresAsOutcomes) {
    CrossPlatformRDPManager none(Platform::Linux, machine({}));
    const auto missing = none.launch(params());
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.detail, "No RDP client found. " + none.get_installation_instructions());

    // A client that is passed in is used without looking at the detected ones, which is how a path
    // that does not exist gets as far as the start attempt.
    const RDPClient gone{
        RDPClientType::FREERDP, "FreeRDP (xfreerdp)", "xfreerdp", std::string("/nonexistent/xfreerdp"), true, 2};
    const auto not_installed = none.launch(params(), gone);
    EXPECT_FALSE(not_installed.ok);
    // Only the beginning is compared, since the reason after it depends on the system.
    EXPECT_TRUE(orvel::text::starts_with(not_installed.detail, "Failed to launch FreeRDP (xfreerdp): "))
        << not_installed.detail;

    // This type has no launch form on a Linux manager, so its name ends up in the message.
    const RDPClient store{
        RDPClientType::MS_REMOTE_DESKTOP, "Store", "ms-rd:", std::string("protocol_handler"), true, 2};
    EXPECT_EQ(none.launch(params(), store).detail, "Unknown client type: RDPClientType.MS_REMOTE_DESKTOP");
}

namespace {

/// Stand-in client programs on a private search path: each writes its arguments, one a line,
/// and then its environment to <name>.out in the same directory.
class StandInClients : public testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"xfreerdp3", "remmina", "gnome-connections"}) {
            const auto path = dir_.path() / name;
            // The script writes to a .tmp file and renames it at the end, so the .out file appears
            // complete or not at all. The tools are called by full path because the cleaned PATH
            // holds only this directory.
            orvel::test::write_text(path, "#!/bin/sh\nout=\"$(/usr/bin/dirname \"$0\")/" + std::string(name) +
                                              ".out\"\nprintf '%s\\n' \"$@\" > \"$out.tmp\"\necho --env-- >> "
                                              "\"$out.tmp\"\n/usr/bin/env >> \"$out.tmp\"\n/bin/mv \"$out.tmp\" "
                                              "\"$out\"\n");
            // The search and the start both need the execute permission.
            std::filesystem::permissions(path, std::filesystem::perms(0755));
        }
        // Copied into a string before PATH is changed below. The values under /opt/pkg set there
        // give the cleaning of the environment something to remove.
        saved_path_ = std::getenv("PATH");
        // Only the stand-ins: a viewer installed on the machine must not be found first.
        ::setenv("PATH", (dir_.path().string() + ":/opt/pkg/bin").c_str(), 1);
        ::setenv("TMPDIR", dir_.path().c_str(), 1);
        ::setenv("APPDIR", "/opt/pkg", 1);
        ::setenv("LD_LIBRARY_PATH", "/opt/pkg/lib", 1);
    }
    void TearDown() override {
        ::setenv("PATH", saved_path_.c_str(), 1);
        ::unsetenv("TMPDIR");
        ::unsetenv("APPDIR");
        ::unsetenv("LD_LIBRARY_PATH");
    }

    /// The stand-in's arguments and environment once it has run.
    std::pair<Args, std::string> output_of(const std::string& name) {
        const auto path = dir_.path() / (name + ".out");
        // The client runs on after launch() returns, so its output is awaited here, for at most
        // 1500 times 10 ms, or 15 seconds. The rename in the script makes it enough to test for
        // existence.
        for (int i = 0; i < 1500 && !std::filesystem::exists(path); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const std::string text = orvel::test::slurp(path);
        const auto split = text.find("--env--\n");
        // Without the marker the result is an empty pair, and the comparisons of arguments in the
        // tests then fail.
        if (split == std::string::npos) return {};
        // The marker and its newline are 8 characters long, so the environment starts right after
        // them.
        return {lines_of(text.substr(0, split)), text.substr(split + 8)};
    }

    // Serves as search path, temporary directory and place of the .out files at once.
    orvel::test::TempDir dir_;
    std::string saved_path_;
};

}  // namespace

TEST_F(StandInClients, DetectedOnTheSearchPathAndStartedWithTheCleanEnvironment) {
    const CrossPlatformRDPManager m;  // the first manager of this process: the path cache starts here
    // The launches below pick clients by position in this list: 1 is FreeRDP and 2 is Remmina.
    EXPECT_EQ(names(m.get_available_clients()),
              (Args{"GNOME Connections @ " + (dir_.path() / "gnome-connections").string(),
                    "FreeRDP (xfreerdp) @ " + (dir_.path() / "xfreerdp3").string(),
                    "Remmina @ " + (dir_.path() / "remmina").string()}));

    auto p = params("127.0.0.1", 3391);
    const auto freerdp = m.launch(p, m.detected_clients[1]);
    EXPECT_TRUE(freerdp.ok) << freerdp.detail;
    EXPECT_EQ(freerdp.detail, "Launched FreeRDP: 127.0.0.1:3391");
    const auto [args, env] = output_of("xfreerdp3");
    // The built command starts with the program's name, which a script does not see among its
    // arguments, so that element is removed before comparing. It is also the one element that
    // differs here, as the program found is xfreerdp3.
    auto expected = CrossPlatformRDPManager::_build_freerdp_command(Platform::Linux, p);
    expected.erase(expected.begin());
    EXPECT_EQ(args, expected);
    EXPECT_EQ(env.find("LD_LIBRARY_PATH"), std::string::npos) << env;
    EXPECT_EQ(env.find("APPDIR"), std::string::npos) << env;
    // The packaged directory was in PATH at the start of the test and must not reach the client.
    EXPECT_EQ(env.find("/opt/pkg/bin"), std::string::npos) << env;

    // Without a user the address still keeps its @ sign.
    p.username.clear();
    const auto remmina = m.launch(p, m.detected_clients[2]);
    EXPECT_EQ(remmina.detail, "Launched Remmina: rdp://@127.0.0.1:3391");
    EXPECT_EQ(output_of("remmina").first, (Args{"-c", "rdp://@127.0.0.1:3391"}));

    p.username = "trainee";
    const auto gnome = m.launch(p);  // the best client
    EXPECT_EQ(gnome.detail, "Launched GNOME Connections\nConnect to: 127.0.0.1:3391\nUser: trainee");
    // The port is part of the file's name, so connections to different ports do not share a file.
    const auto file = dir_.path() / "orvel_gnome_rdp_3391.rdp";
    EXPECT_EQ(output_of("gnome-connections").first, (Args{"-F", file.string()}));
    // The file has to be there after launch() returns, because the client opens it later on its
    // own.
    EXPECT_EQ(orvel::test::slurp(file), CrossPlatformRDPManager::gnome_connections_rdp_text(p));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask leaves only the permission bits: the owner may read and write, nobody else may do
    // either.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The fixed name is replaced, never written through: a link placed there beforehand is left
// pointing where it pointed, and its target keeps its content.
TEST_F(StandInClients, FixedNameFileReplacesALinkInsteadOfFollowingIt) {
    const auto victim = dir_.path() / "victim";
    orvel::test::write_text(victim, "keep\n");
    const auto rdp = dir_.path() / "orvel_connection_3392.rdp";
    std::filesystem::create_symlink(victim, rdp);
    // The target must exist beforehand, as it does here, so that writing through the link would
    // show up as changed content.
    const auto path = CrossPlatformRDPManager::_create_rdp_file(params("localhost", 3392));
    EXPECT_EQ(path, rdp.string());
    EXPECT_EQ(orvel::test::slurp(victim), "keep\n");
    // is_symlink looks at the entry itself, so this shows that a regular file now has the name,
    // and the next line that it holds the full text.
    EXPECT_FALSE(std::filesystem::is_symlink(rdp));
    EXPECT_EQ(orvel::test::slurp(rdp), CrossPlatformRDPManager::mstsc_rdp_text(params("localhost", 3392)));
}
