#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "core/process/which.h"
#include "core/rdp/rdp_client.h"
#include "core/registry/connection_manager.h"
#include "core/sessions/socks_proxy_helper.h"
#include "temp_home.h"
#include "test_env.h"

namespace stdfs = std::filesystem;
using orvel::Platform;
using orvel::SocksProxyHelper;
using orvel::test::ScopedEnv;
using orvel::test::TempDir;

namespace {

// The mode is set after the write and replaces the whole permission set, because the look-up tests
// depend on the execute bit. The default script is a bare interpreter line, enough where a program
// is looked up but not run.
void make_executable(const stdfs::path& file, const std::string& script = "#!/bin/sh\n") {
    orvel::test::write_text(file, script);
    stdfs::permissions(file, stdfs::perms(0755));
}

}  // namespace

TEST(FindExecutable, FollowsTheSearchPathInOrder) {
    TempDir dir;
    // c/tool is a directory, and directories normally carry the execute bit too, so a search that
    // tested the bit alone would stop there.
    for (const char* sub : {"a", "b", "c/tool"}) stdfs::create_directories(dir / sub);
    make_executable(dir / "b/tool");
    make_executable(dir / "c/tool/inner");
    orvel::test::write_text(dir / "a/tool", "not executable");
    make_executable(dir / "a/other");
    // The double colon leaves an empty entry between a and c. The search has to get past it and
    // the two unusable candidates to reach b, the last entry.
    const ScopedEnv path("PATH", (dir / "a").string() + "::" + (dir / "c").string() + ":" + (dir / "b").string());

    // A name that is already a full path comes back unchanged if it may be run and gives nullopt
    // if it may not. The empty name must also give nullopt, not one of the directories on the
    // path.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"tool", (dir / "b/tool").string()},  // a's copy may not be run; c's is a directory
        {"other", (dir / "a/other").string()},
        {"missing", std::nullopt},
        {"", std::nullopt},
        {(dir / "a/other").string(), (dir / "a/other").string()},
        {(dir / "a/tool").string(), std::nullopt},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(orvel::process::find_executable(name), expected) << name;
}

// Every row of the ProxyCommand table.
TEST(ProxyCommand, FormPerPlatformAndHelper) {
    const SocksProxyHelper connect_exe{"connect", "C:\\Program Files\\Git\\mingw64\\bin\\connect.exe", ""};
    const SocksProxyHelper ncat_exe{"ncat", "C:\\Program Files (x86)\\Nmap\\ncat.exe", ""};
    // The first field says which kind of program it is and the second which file was found. They
    // may disagree: this nc.exe is marked as ncat and so gets the ncat options.
    const SocksProxyHelper nc_exe{"ncat", "C:\\tools\\nc.exe", ""};
    const SocksProxyHelper ncat{"ncat", "/usr/bin/ncat", ""};
    // The file is spelled NCat, yet the Linux row expects the command ncat: there the command is a
    // bare name, not the path that was found.
    const SocksProxyHelper ncat_capital{"ncat", "/opt/NCat", ""};
    const SocksProxyHelper nc_is_ncat{"ncat", "/usr/bin/nc", ""};
    const SocksProxyHelper bsd_nc{"nc", "/usr/bin/nc", ""};
    struct Case {
        Platform platform;
        std::optional<SocksProxyHelper> helper;
        const char* expected;
    };
    // Windows commands carry the full path in quotes, since folders such as Program Files hold a
    // space, and C:\tools\nc.exe is quoted although it has none. Without a helper, Windows falls
    // back to a bare connect and Linux to ncat. macOS expects the same nc line with an ncat helper
    // and with none.
    const Case cases[] = {
        {Platform::Windows, connect_exe,
         "\"C:\\Program Files\\Git\\mingw64\\bin\\connect.exe\" -S 127.0.0.1:1081 %h %p"},
        {Platform::Windows, ncat_exe,
         "\"C:\\Program Files (x86)\\Nmap\\ncat.exe\" --proxy-type socks5 --proxy 127.0.0.1:1081 %h %p"},
        {Platform::Windows, nc_exe, "\"C:\\tools\\nc.exe\" --proxy-type socks5 --proxy 127.0.0.1:1081 %h %p"},
        {Platform::Windows, std::nullopt, "connect -S 127.0.0.1:1081 %h %p"},
        {Platform::MacOS, ncat, "nc -X 5 -x 127.0.0.1:1081 %h %p"},
        {Platform::MacOS, std::nullopt, "nc -X 5 -x 127.0.0.1:1081 %h %p"},
        {Platform::Linux, ncat, "ncat --proxy-type socks5 --proxy 127.0.0.1:1081 %h %p"},
        {Platform::Linux, ncat_capital, "ncat --proxy-type socks5 --proxy 127.0.0.1:1081 %h %p"},
        {Platform::Linux, nc_is_ncat, "nc --proxy-type socks5 --proxy 127.0.0.1:1081 %h %p"},
        {Platform::Linux, bsd_nc, "nc -X 5 -x 127.0.0.1:1081 %h %p"},
        {Platform::Linux, std::nullopt, "ncat --proxy-type socks5 --proxy 127.0.0.1:1081 %h %p"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(orvel::proxy_command_for(c.platform, c.helper, 1081), c.expected)
            << static_cast<int>(c.platform) << " " << (c.helper ? c.helper->path : "(none)");
    }
}

// The bare netcat form of sshuttle's ssh and the RDP forward: ncat first, then nc by what it says.
TEST(NetcatProxyCommand, NcatFirstThenNcByWhatItSaysItIs) {
    const std::string ncat = "ncat --proxy-type socks5 --proxy 127.0.0.1:1080 %h %p";
    const std::string nc_ncat = "nc --proxy-type socks5 --proxy 127.0.0.1:1080 %h %p";
    const std::string bsd_nc = "nc -X 5 -x 127.0.0.1:1080 %h %p";
    const std::string path = "/usr/bin/nc";
    struct Case {
        Platform platform;
        // The values are, in order, the path of ncat, the path of nc, and what nc printed when
        // asked for its version.
        orvel::NetcatSearch found;
        std::optional<std::string> expected;
    };
    // Finding nothing gives nullopt here, while proxy_command_for falls back to a default command.
    // A found ncat is written as the bare name, even for C:\bin\ncat.exe. The version text is
    // searched for ncat, which "netcat" does not contain, so "nmap's netcat" keeps the -X form. On
    // Windows even the text "ncat" leaves nc in that form.
    const Case cases[] = {
        {Platform::Linux, {std::string("/usr/bin/ncat"), std::nullopt, std::nullopt}, ncat},
        {Platform::MacOS, {std::string("/usr/bin/ncat"), std::nullopt, std::nullopt}, ncat},
        {Platform::Linux, {std::nullopt, path, std::string("ncat: version 7.93 ( https://nmap.org/ncat )")}, nc_ncat},
        {Platform::MacOS, {std::nullopt, path, std::string("nc: invalid option -- '-'")}, bsd_nc},
        {Platform::Linux, {std::nullopt, path, std::string("nmap's netcat")}, bsd_nc},  // only "ncat" counts
        {Platform::Linux, {std::nullopt, path, std::nullopt}, bsd_nc},  // the version run failed or timed out
        {Platform::Windows, {std::string("C:\\bin\\ncat.exe"), std::nullopt, std::nullopt}, ncat},
        {Platform::Windows, {std::nullopt, path, std::string("ncat")}, bsd_nc},
        {Platform::Linux, {}, std::nullopt},
        {Platform::Windows, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(orvel::netcat_proxy_command_for(c.platform, c.found, 1080), c.expected)
            << static_cast<int>(c.platform) << " " << c.found.nc_version.value_or("(no probe)");
    }
}

// On this machine, with real Ncat and OpenBSD netcat placed on a private search path.
TEST(SocksProxyHelperSearch, LinuxFindsNcatThenProbesNc) {
    struct Case {
        std::map<std::string, std::string> links;  // name on the path -> program
        std::optional<std::string> tool;
        const char* proxy_command;
    };
    // The second row links the name nc to Ncat, so the name cannot tell what the program is. The
    // helper's tool is then ncat, while the command still begins with nc, the name that exists on
    // the path. /bin/false does not call itself ncat and is therefore taken as plain nc.
    const Case cases[] = {
        {{{"ncat", "/usr/bin/ncat"}, {"nc", "/usr/bin/nc.openbsd"}},
         "ncat",
         "ncat --proxy-type socks5 --proxy 127.0.0.1:1090 %h %p"},
        {{{"nc", "/usr/bin/ncat"}}, "ncat", "nc --proxy-type socks5 --proxy 127.0.0.1:1090 %h %p"},
        {{{"nc", "/usr/bin/nc.openbsd"}}, "nc", "nc -X 5 -x 127.0.0.1:1090 %h %p"},
        {{{"nc", "/bin/false"}}, "nc", "nc -X 5 -x 127.0.0.1:1090 %h %p"},
        {{}, std::nullopt, "ncat --proxy-type socks5 --proxy 127.0.0.1:1090 %h %p"},
    };
    for (const auto& c : cases) {
        // A fresh directory for each row keeps the previous row's links out of the search. As it
        // is the whole of PATH, programs installed elsewhere on the machine are not picked up by
        // name.
        TempDir bin;
        for (const auto& [name, target] : c.links) stdfs::create_symlink(target, bin / name);
        const ScopedEnv path("PATH", bin.path().string());
        const auto helper = orvel::find_socks_proxy_helper();
        const std::string label = c.links.empty() ? "(none)" : c.links.begin()->first + "->" + c.links.begin()->second;
        // This has to be a fatal check: further down *c.tool is read because helper is set, which
        // holds only if the two agree here.
        ASSERT_EQ(helper.has_value(), c.tool.has_value()) << label;
        // A command is expected even when nothing was found, namely the ncat default. The missing
        // program shows up in the check below instead, with ok false and the install advice as its
        // detail.
        EXPECT_EQ(orvel::ConnectionManager::_get_proxy_command(1090), c.proxy_command) << label;
        const auto check = orvel::check_socks_proxy_helper();
        EXPECT_EQ(check.ok, c.tool.has_value()) << label;
        if (!helper) {
            EXPECT_EQ(check.detail, orvel::socks_proxy_helper_install_guidance(Platform::Linux));
            continue;
        }
        // With both links present ncat wins, so the nc path is expected only in rows that have no
        // ncat link.
        const std::string found = (bin / (c.links.count("ncat") ? "ncat" : "nc")).string();
        EXPECT_EQ(helper->tool, *c.tool) << label;
        EXPECT_EQ(helper->path, found) << label;
        EXPECT_EQ(helper->label, *c.tool + " (" + found + ")") << label;
        EXPECT_EQ(check.detail, helper->label);
    }
}

TEST(SocksProxyHelperSearch, WindowsOrder) {
    const std::string git = orvel::WINDOWS_CONNECT_CANDIDATES[0];
    const std::string git_x86 = orvel::WINDOWS_CONNECT_CANDIDATES[1];
    const std::string nmap_x86 = orvel::WINDOWS_NCAT_CANDIDATES[0];
    const std::string nmap = orvel::WINDOWS_NCAT_CANDIDATES[1];
    // The table below is built from these same constants and would follow a change in them without
    // failing, so one path from each list is compared with its literal text.
    EXPECT_EQ(git, "C:\\Program Files\\Git\\mingw64\\bin\\connect.exe");
    EXPECT_EQ(nmap_x86, "C:\\Program Files (x86)\\Nmap\\ncat.exe");
    struct Case {
        std::set<std::string> files;
        std::map<std::string, std::string> on_path;
        std::optional<SocksProxyHelper> expected;
    };
    // The rows set a winner beside candidates it has to beat. Together they fix the order:
    // connect.exe in Git's folders, connect on the path, ncat in Nmap's folders, ncat on the path,
    // then nc on the path. An nc found last is recorded as tool ncat, though its label still says
    // nc.
    const Case cases[] = {
        {{git, nmap_x86},
         {{"ncat", "C:\\bin\\ncat.exe"}},
         SocksProxyHelper{"connect", git, "Git connect.exe (" + git + ")"}},
        {{git_x86, nmap}, {}, SocksProxyHelper{"connect", git_x86, "Git connect.exe (" + git_x86 + ")"}},
        {{nmap},
         {{"connect", "C:\\bin\\connect.exe"}},
         SocksProxyHelper{"connect", "C:\\bin\\connect.exe", "connect (C:\\bin\\connect.exe)"}},
        {{nmap_x86, nmap},
         {{"ncat", "C:\\bin\\ncat.exe"}},
         SocksProxyHelper{"ncat", nmap_x86, "Nmap ncat (" + nmap_x86 + ")"}},
        {{},
         {{"ncat", "C:\\bin\\ncat.exe"}, {"nc", "C:\\bin\\nc.exe"}},
         SocksProxyHelper{"ncat", "C:\\bin\\ncat.exe", "ncat (C:\\bin\\ncat.exe)"}},
        {{}, {{"nc", "C:\\bin\\nc.exe"}}, SocksProxyHelper{"ncat", "C:\\bin\\nc.exe", "nc (C:\\bin\\nc.exe)"}},
        {{}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        // The first two probes hold references to the current row, so this object must not outlive
        // one pass of the loop.
        orvel::HelperSearchProbes probes;
        probes.is_file = [&](const std::string& p) { return c.files.count(p) > 0; };
        probes.which = [&](const std::string& name) -> std::optional<std::string> {
            const auto it = c.on_path.find(name);
            return it == c.on_path.end() ? std::nullopt : std::optional<std::string>(it->second);
        };
        // The Windows search has to decide from files and names alone, so a call here fails the
        // test instead of supplying a version.
        probes.version_output = [](const std::string& p) -> std::optional<std::string> {
            ADD_FAILURE() << "no version probe on Windows: " << p;
            return std::nullopt;
        };
        const auto found = orvel::find_socks_proxy_helper(Platform::Windows, probes);
        ASSERT_EQ(found.has_value(), c.expected.has_value());
        if (!found) continue;
        EXPECT_EQ(found->tool, c.expected->tool);
        EXPECT_EQ(found->path, c.expected->path);
        EXPECT_EQ(found->label, c.expected->label);
    }
}

TEST(SocksProxyHelperSearch, InstallAdviceIsLinesWithoutAFinalLineEnd) {
    const std::pair<Platform, std::pair<std::size_t, const char*>> cases[] = {
        {Platform::Windows, {13, "Windows SSH through ORVEL requires a SOCKS5 proxy helper."}},
        {Platform::MacOS, {2, "macOS normally includes BSD netcat (nc)."}},
        {Platform::Linux, {4, "Install a SOCKS-capable netcat:"}},
    };
    for (const auto& [platform, expected] : cases) {
        const std::string text = orvel::socks_proxy_helper_install_guidance(platform);
        // rfind limited to position 0 is a prefix test: the same words further into the text do
        // not count.
        EXPECT_EQ(text.rfind(expected.second, 0), 0u) << text;
        EXPECT_NE(text.back(), '\n');
        // With no final line end, the number of lines is one more than the number of breaks: the
        // 13 Windows lines hold 12 breaks.
        EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1, expected.first) << text;
    }
}

// The nc probe ends at the caller's cancel; what it did not learn is asked again by the next search.
TEST(NetcatProxyCommand, ACancelledProbeIsNotKept) {
    TempDir bin;
    const std::string ready = (bin / "ready").string();
    // Until the ready file exists, the script does not get as far as the echo that names Ncat, so
    // a probe has no version text to go by.
    make_executable(bin / "nc", "#!/bin/sh\n[ -e '" + ready + "' ] || exec sleep 30\necho 'Ncat: Version 7.93'\n");
    const ScopedEnv path("PATH", bin.path().string());
    int looks = 0;
    // The callback answers false on its first call and true from the second on; the count below
    // proves it was asked again. With no version learnt, the answer is the plain nc form.
    EXPECT_EQ(orvel::netcat_proxy_command(Platform::Linux, 1080, [&looks] { return ++looks > 1; }),
              std::optional<std::string>("nc -X 5 -x 127.0.0.1:1080 %h %p"));
    EXPECT_GE(looks, 2);
    orvel::test::write_text(ready, "");
    // The path of nc is the same as before. Had the cancelled probe been remembered as an answer,
    // the -X form would come back here.
    EXPECT_EQ(orvel::netcat_proxy_command(Platform::Linux, 1080),
              std::optional<std::string>("nc --proxy-type socks5 --proxy 127.0.0.1:1080 %h %p"));
}

// The desktop looks programs up from worker threads: every look-up answers alike from many
// threads at once, and an nc is asked what it is once.
TEST(ProgramLookups, SameAnswersFromManyThreadsAndOneNcProbe) {
    TempDir bin;
    // Every run of this script appends a line to the probes file, which makes that file a counter
    // of how often nc was started.
    make_executable(bin / "nc", "#!/bin/sh\necho probed >> '" + (bin / "probes").string() +
                                    "'\necho 'Ncat: Version 7.93 ( https://nmap.org/ncat )'\n");
    const ScopedEnv path("PATH", bin.path().string());
    const std::string nc = (bin / "nc").string();

    std::vector<std::thread> threads;
    // Each thread writes only its own element and the vector is not resized once they start, so no
    // lock is needed. The counts are checked on the main thread after the join.
    std::vector<int> wrong(8, 0);
    for (std::size_t i = 0; i < wrong.size(); ++i) {
        // i is captured by copy because the loop goes on changing it while the thread runs. The
        // other variables are captured by reference and stay alive until the join.
        threads.emplace_back([&, i] {
            for (int round = 0; round < 20; ++round) {
                wrong[i] += !orvel::check_command_exists("nc");
                // The missing name changes with the round, so a look-up meets new names while
                // other threads are asking for the same ones.
                wrong[i] += orvel::check_command_exists("orvel-nowhere-" + std::to_string(round));
                wrong[i] += orvel::CrossPlatformRDPManager::_check_command("nc") != nc;
                wrong[i] += orvel::netcat_proxy_command(Platform::Linux, 1080) !=
                            std::optional<std::string>("nc --proxy-type socks5 --proxy 127.0.0.1:1080 %h %p");
                const auto helper = orvel::find_socks_proxy_helper();
                wrong[i] += !helper || helper->tool != "ncat";
            }
        });
    }
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < wrong.size(); ++i) EXPECT_EQ(wrong[i], 0) << "thread " << i;
    // Eight threads of twenty rounds make 160 passes, and a single line shows that they shared the
    // result of one probe.
    EXPECT_EQ(orvel::test::slurp(bin / "probes"), "probed\n");
}
