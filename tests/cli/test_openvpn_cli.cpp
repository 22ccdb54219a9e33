// The `openvpn` group's texts that depend on the platform, and the runs that need no peer.
#include <gtest/gtest.h>

#include "cli/openvpn_cli.h"
#include "test_env.h"

namespace orvel::cli {
namespace {

// The last argument selects the Homebrew prefix on macOS: true gives /opt/homebrew and false gives
// /usr/local. The Linux text is compared whole, the macOS and Windows texts only at chosen lines.
TEST(OpenVPNNextSteps, PerPlatform) {
    const std::string path = "/home/u/openvpn-configs/orvel-vpn.ovpn";
    EXPECT_EQ(download_next_steps(Platform::Linux, path, false),
              (std::vector<std::string>{"  To connect to VPN (Linux):", "    sudo openvpn --config " + path, "",
                                        "  Or use ORVEL:", "    orvel openvpn connect"}));
    const auto mac = download_next_steps(Platform::MacOS, path, true);
    // An ASSERT and not an EXPECT, because the lines below index into the vector and a shorter one
    // would be read past its end.
    ASSERT_EQ(mac.size(), 11u);
    EXPECT_EQ(mac[6], "    sudo /opt/homebrew/opt/openvpn/sbin/openvpn --config " + path);
    EXPECT_EQ(download_next_steps(Platform::MacOS, path, false)[6],
              "    sudo /usr/local/opt/openvpn/sbin/openvpn --config " + path);
    EXPECT_EQ(mac[9], "    - Double-click " + path + " to import");
    const auto windows =
        download_next_steps(Platform::Windows, "C:\\Users\\me\\OpenVPN\\config\\orvel-vpn.ovpn", false);
    EXPECT_EQ(windows.front(), "  To connect to VPN (Windows):");
    // On Windows the path is put in quotes, unlike in the Linux and macOS commands above.
    EXPECT_EQ(windows.back(), "    openvpn --config \"C:\\Users\\me\\OpenVPN\\config\\orvel-vpn.ovpn\"");
}

// The bare group prints its own message on standard output and exits with 1. The dns group inside
// it leaves a missing or unknown action to the parser, which exits with 2.
TEST(OpenVPNCommand, AloneItNamesTheSubCommands) {
    test::TempDir home;
    const auto r = test::run_orvel({"openvpn"}, home.path());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out,
              "\x1b[0;31m[ERROR]\x1b[0m No openvpn command specified\n"
              "\x1b[0;32m[INFO]\x1b[0m Available commands: download, connect, disconnect, status, test, info, dns\n"
              "\x1b[0;32m[INFO]\x1b[0m Example: orvel openvpn download\n");
    for (const auto& args : {std::vector<std::string>{"openvpn", "dns"}, {"vpn", "dns", "restart"}}) {
        EXPECT_EQ(test::run_orvel(args, home.path()).exit_code, 2) << args.back();
    }
}

// A DNS action the parser does not know is named in its error; a missing one is asked for.
TEST(OpenVPNCommand, AnUnknownDnsActionIsNamed) {
    test::TempDir home;
    const std::string usage = "Usage: orvel openvpn dns [OPTIONS] SUBCOMMAND\n";
    // Standard error is compared whole. The alias vpn is reported as openvpn, and the usage line
    // follows the depth reached: in "dns start now" the word start is accepted, so the usage is
    // that of start and only "now" is refused.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"vpn", "dns", "bogus"}, usage + "Error: The following argument was not expected: bogus\n"},
        {{"openvpn", "dns", "restart"}, usage + "Error: The following argument was not expected: restart\n"},
        {{"openvpn", "dns"}, usage + "Error: A subcommand is required\n"},
        {{"vpn", "dns", "start", "now"},
         "Usage: orvel openvpn dns start [OPTIONS]\nError: The following argument was not expected: now\n"},
    };
    for (const auto& [args, expected] : cases) {
        const auto r = test::run_orvel(args, home.path());
        EXPECT_EQ(r.exit_code, 2) << args.back();
        EXPECT_EQ(r.out, "") << args.back();
        EXPECT_EQ(r.err, expected) << args.back();
    }
}

// The search path names a directory that should not exist, so no openvpn program can be found
// through it, and the information must still be printed with exit code 0.
TEST(OpenVPNCommand, InfoNeedsNoOpenvpn) {
    test::TempDir home;
    const auto r = test::run_orvel({"vpn", "info"}, home.path(), "", {{"PATH", "/nonexistent"}});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("  \u2502 Protocol    \u2502  UDP only \u2717  \u2502  TCP/UDP \u2713   \u2502\n"),
              std::string::npos)
        << r.out;
    // The match stops at the bracket, so what the heading names inside it is left open.
    EXPECT_NE(r.out.find("\nOpenVPN Installation ("), std::string::npos);
}

TEST(OpenVPNCommand, AnUnknownClassroomStopsTheDownloadBeforeAnyNetwork) {
    test::TempDir home;
    const auto r = test::run_orvel({"openvpn", "download", "--sku", "NOPE"}, home.path());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("[ERROR]\x1b[0m No connection found for SKU: NOPE\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[INFO]\x1b[0m List connections: orvel list\n"), std::string::npos);
    // The classroom has to be looked up before the first connection message. If that order were
    // reversed, this line would appear in the output.
    EXPECT_EQ(r.out.find("Connecting to workstation"), std::string::npos);
}

// The fresh home holds no configuration, so the error must name the default place below that home
// and then the command that fills it.
TEST(OpenVPNCommand, ConnectWithoutAConfigurationPointsAtTheDownload) {
    test::TempDir home;
    const auto r = test::run_orvel({"openvpn", "connect"}, home.path());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("[ERROR]\x1b[0m Configuration file not found: " + home.path().string() +
                         "/openvpn-configs/orvel-vpn.ovpn\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Download it first: orvel openvpn download"), std::string::npos);
}

}  // namespace
}  // namespace orvel::cli
