// The pure parts of the OpenVPN configuration download: the socks-proxy rewrite, the lab DNS
// server from a resolver file, and the configuration folder per platform.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/fs/atomic_file.h"
#include "core/openvpn/openvpn_downloader.h"
#include "test_env.h"

namespace orvel {
namespace {

// Compares whole texts after the rewrite and the resolver search, then repeats the rewrite on a
// real file to check what text alone cannot show: the kept mode and the error for a missing file.
// The folder test changes the home directory between two rounds, since the answer depends on what
// already exists there. The last test never connects, and checks that finding and downloading
// throw while DNS detection just returns no value.
struct PatchCase {
    const char* input;
    const char* expected;
};

const PatchCase kPatchCases[] = {
    {"socks-proxy 127.0.0.1 1080\n", "socks-proxy 127.0.0.1 1081\n"},
    {"socks-proxy\t127.0.0.1   1080 stdin\n", "socks-proxy 127.0.0.1 1081 stdin\n"},
    {"client\nsocks-proxy 127.0.0.1 1080\r\nremote x 1194\n", "client\nsocks-proxy 127.0.0.1 1081\r\nremote x 1194\n"},
    {"socks-proxy 127.0.0.1 1080\nsocks-proxy 127.0.0.1 9999",
     "socks-proxy 127.0.0.1 1081\nsocks-proxy 127.0.0.1 1081"},
    {" socks-proxy 127.0.0.1 1080\n", " socks-proxy 127.0.0.1 1080\n"},  // indented: left alone
    {"socks-proxy localhost 1080\n", "socks-proxy localhost 1080\n"},    // another host
    {"socks-proxy 127.0.0.1\n", "socks-proxy 127.0.0.1\n"},              // no port
    {"socks-proxy 127.0.0.10 1080\n", "socks-proxy 127.0.0.10 1080\n"},  // another address
    {"socks-proxy-retry\n", "socks-proxy-retry\n"},
    {"# socks-proxy 127.0.0.1 1080\n", "# socks-proxy 127.0.0.1 1080\n"},
    {"", ""},
};

TEST(SocksProxyRewrite, NamesTheClassroomPort) {
    // No input uses port 1081, so a line that was wrongly skipped or wrongly rewritten shows up.
    for (const auto& c : kPatchCases) EXPECT_EQ(patch_socks_port_text(c.input, 1081), c.expected) << c.input;
}

TEST(SocksProxyRewrite, RewritesTheFileInPlaceKeepingItsMode) {
    test::TempDir dir;
    const auto file = dir / "orvel-vpn.ovpn";
    fs::write_file_atomically(file, "client\nsocks-proxy 127.0.0.1 1080\n", std::filesystem::perms(0600));
    patch_ovpn_socks_port(file.string(), 1093);
    EXPECT_EQ(fs::read_file(file), "client\nsocks-proxy 127.0.0.1 1093\n");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits, leaving only the permission and special bits to compare.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_THROW(patch_ovpn_socks_port((dir / "missing.ovpn").string(), 1081), std::system_error);
}

struct ResolvCase {
    const char* text;
    std::optional<std::string> expected;
};

TEST(LabDnsDetection, FirstLabNameServerOfTheResolverFile) {
    const ResolvCase cases[] = {
        {"nameserver 8.8.8.8\n# nameserver 172.25.250.9\nnameserver 172.25.250.220\n", "172.25.250.220"},
        {"search lab.example.net\nnameserver 8.8.8.8\nnameserver 1.1.1.1\n", std::nullopt},
        {"  nameserver\t172.25.250.254  # lab\n", "172.25.250.254"},
        {"nameserver\nnameserver 172.25.0.1", "172.25.0.1"},
        {"#nameserver 172.25.250.9\noptions edns0\n", std::nullopt},
        {"nameserver 172.250.1.1\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(lab_dns_server_from_resolv_conf(c.text), c.expected) << c.text;
}

TEST(ConfigFolder, PerPlatformUnderTheHome) {
    test::TempDir home;
    const std::string h = home.path().string();
    EXPECT_EQ(get_default_config_dir(Platform::Linux, h), h + "/openvpn-configs");
    EXPECT_EQ(get_default_config_dir(Platform::MacOS, h), h + "/openvpn-configs");
    EXPECT_EQ(get_default_config_dir(Platform::Windows, h), h + "/OpenVPN/config");
    // Only the parent folders are made. Their presence alone moves the answer to a child that does
    // not exist yet, and the last check shows that asking does not create it.
    std::filesystem::create_directories(home / ".config");
    std::filesystem::create_directories(home / "Library/Application Support/Tunnelblick");
    EXPECT_EQ(get_default_config_dir(Platform::Linux, h), h + "/.config/openvpn");
    EXPECT_EQ(get_default_config_dir(Platform::MacOS, h),
              h + "/Library/Application Support/Tunnelblick/Configurations");
    EXPECT_FALSE(std::filesystem::exists(home / ".config/openvpn"));
}

TEST(DownloaderState, RefusesWorkBeforeConnecting) {
    ASSERT_TRUE(sftp_available());
    OpenVPNDownloader downloader(true, 0);
    // Port 0 selects the default, 1080; a nonzero port such as 1093 is kept.
    EXPECT_EQ(downloader.socks_port(), 1080);
    EXPECT_EQ(downloader.detect_dns_server(), std::nullopt);
    EXPECT_THROW(downloader.find_config_file(), std::runtime_error);
    EXPECT_THROW(downloader.download_config(), std::runtime_error);
    EXPECT_EQ(OpenVPNDownloader(false, 1093).socks_port(), 1093);
}

}  // namespace
}  // namespace orvel
