// The OpenVPN configuration download for real: through the practice lab's tunnel to its sshd,
// logged in with the lab key held by an ssh-agent (the lab accepts no passwords).
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "core/app/lab_settings.h"
#include "core/fs/atomic_file.h"
#include "core/openvpn/openvpn_downloader.h"
#include "core/text/strings.h"
#include "practice_lab.h"

namespace orvel::test {
namespace {

namespace stdfs = std::filesystem;

// Each test runs the download entries against a live lab. The fixture first starts a proxy client
// on a free port and an ssh-agent holding the lab key, reached through SSH_AUTH_SOCK; a test then
// plants files or a resolver file, calls an entry and checks the returned value and what was
// saved. Planting must come before the call. This text names port 1080 while the proxy listens on
// socks_port_, so a port rewrite shows up in the saved bytes.
const std::string kConfig =
    "client\n"
    "dev tun\n"
    "proto tcp\n"
    "remote 172.25.250.10 1194\n"
    "socks-proxy 127.0.0.1 1080\n"
    "socks-proxy-retry\n";

// The mask keeps the set-id and sticky bits beside the permissions. A failed stat gives 0, so a
// missing file cannot pass for 0600.
unsigned mode_of(const stdfs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class OpenVPNDownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        socks_port_ = free_port();
        lab_.start_client(socks_port_);
        const std::string sock = (lab_.dir() / "agent.sock").string();
        // -D keeps the agent in the foreground, so the returned pid stays the agent's own and
        // TearDown can kill it.
        agent_ = process::spawn_detached({"ssh-agent", "-D", "-a", sock}, lab_.dir() / "agent.log");
        // ssh-add needs the socket, which appears a moment after the spawn. The wait is at most
        // 2000 x 5 ms = 10 s; after that the ssh-add check below fails the test.
        for (int i = 0; i < 2000 && !stdfs::exists(sock); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ::setenv("SSH_AUTH_SOCK", sock.c_str(), 1);
        ASSERT_EQ(run_capture({"ssh-add", "-q", lab_.key_path().string()}).exit_code, 0);
    }
    void TearDown() override {
        ::unsetenv("SSH_AUTH_SOCK");
        // The guard matters: kill(-1, SIGKILL) would hit every process the caller may signal.
        if (agent_ > 0) ::kill(agent_, SIGKILL);
    }

    /// The workstation's resolver file (a private copy laid over /etc/resolv.conf in the sandbox).
    void resolver_file(const std::string& text) {
        // The source of a bind mount must exist, so the text is written before the mount.
        fs::write_file_atomically("/tmp/lab-resolv.conf", text, stdfs::perms(0644));
        ASSERT_EQ(::mount("/tmp/lab-resolv.conf", "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0);
    }

    // GoogleTest builds a new fixture for each test, so each has its own lab. It outlives
    // TearDown, so the agent is killed while the directory with its socket still belongs to the
    // lab.
    PracticeLab lab_;
    int socks_port_ = 0;
    pid_t agent_ = -1;
    const std::string home_ = std::getenv("HOME");
};

TEST_F(OpenVPNDownloadTest, FirstNonEmptyFileSavedOwnerOnlyWithTheClassroomPort) {
    resolver_file("nameserver 8.8.8.8\n# nameserver 172.25.250.9\nnameserver 172.25.250.220\n");
    fs::write_file_atomically("/tmp/orvel-vpn.ovpn", "", stdfs::perms(0644));        // second place, empty
    fs::write_file_atomically("/root/orvel-vpn.ovpn", kConfig, stdfs::perms(0644));  // fifth place
    const std::string out = home_ + "/vpn";
    std::vector<double> percents;

    const auto r = download_openvpn_config_with_dns(
        LAB_WORKSTATION_HOST, lab_.user(), "", out, true,
        [&](const TransferProgress& p) { percents.push_back(p.percent); }, socks_port_);
    ASSERT_TRUE(r.success) << r.result;
    EXPECT_EQ(r.result, out + "/orvel-vpn.ovpn");
    EXPECT_EQ(r.detected_dns, std::optional<std::string>("172.25.250.220"));
    std::string expected = kConfig;
    expected.replace(expected.find("1080"), 4, std::to_string(socks_port_));
    EXPECT_EQ(fs::read_file(r.result), expected);
    EXPECT_EQ(mode_of(r.result), 0600u);
    ASSERT_FALSE(percents.empty());
    EXPECT_EQ(percents.back(), 100.0);

    // Again, through the command line's entry, on port 1080's name: the file is replaced, kept
    // as it was downloaded, and still owner-only.
    ::chmod(r.result.c_str(), 0644);
    fs::write_file_atomically("/root/orvel-vpn.ovpn", kConfig + "verb 3\n");
    const auto again = download_openvpn_config(LAB_WORKSTATION_HOST, lab_.user(), "", out, true, nullptr, socks_port_);
    ASSERT_TRUE(again.ok) << again.detail;
    // The offset shows that the port was rewritten here too: kConfig is 96 characters, so with a
    // five-digit port "verb 3" must start at 97.
    EXPECT_EQ(fs::read_file(again.detail).find("verb 3"), expected.size());
    EXPECT_EQ(mode_of(again.detail), 0600u);
}

TEST_F(OpenVPNDownloadTest, WithoutALabNameServerTheDownloadStillSucceeds) {
    resolver_file("nameserver 1.1.1.1\n");
    fs::write_file_atomically("/tmp/orvel-vpn.ovpn", kConfig);
    // The proxy on another port than the file names, but the caller gives no classroom port:
    // the file is left as downloaded.
    OpenVPNDownloader downloader(true, socks_port_);
    downloader.connect(LAB_WORKSTATION_HOST, lab_.user(), "");
    EXPECT_EQ(downloader.detect_dns_server(), std::nullopt);
    const std::string saved = downloader.download_config();
    downloader.disconnect();
    // With no output directory given, the file lands in the default configuration directory.
    EXPECT_EQ(saved, get_default_config_dir() + "/orvel-vpn.ovpn");
    EXPECT_EQ(fs::read_file(saved), kConfig);
}

TEST_F(OpenVPNDownloadTest, NothingOnTheWorkstationListsEveryPlaceSearched) {
    const auto found =
        fetch_openvpn_config(LAB_WORKSTATION_HOST, lab_.user(), "", home_ + "/vpn", true, nullptr, socks_port_);
    EXPECT_EQ(found.error, ConfigDownloadError::not_found);
    const auto r =
        download_openvpn_config(LAB_WORKSTATION_HOST, lab_.user(), "", home_ + "/vpn", true, nullptr, socks_port_);
    EXPECT_FALSE(r.ok);
    std::string notes;
    // Built from the search list itself, so the message must name the places in search order.
    for (const auto& place : ALTERNATIVE_LOCATIONS) notes += "  \u2022 " + place + " (not found)\n";
    EXPECT_EQ(r.detail, "OpenVPN configuration not found on workstation.\n\nChecked locations:\n" + notes +
                            "\nPlease run the OpenVPN installation script on the workstation:\n"
                            "  sudo ./install-openvpn-workstation-vosk.sh\n"
                            "\nOr manually copy the config file to /home/trainee/orvel-vpn.ovpn");
    EXPECT_FALSE(stdfs::exists(home_ + "/vpn/orvel-vpn.ovpn"));
}

TEST_F(OpenVPNDownloadTest, ALoginFailureIsReportedByBothEntries) {
    ::unsetenv("SSH_AUTH_SOCK");  // no key: the lab refuses the password
    const auto cli =
        download_openvpn_config(LAB_WORKSTATION_HOST, lab_.user(), "wrong", home_ + "/vpn", true, nullptr, socks_port_);
    EXPECT_FALSE(cli.ok);
    const std::string prefix = std::string("Connection failed: Failed to connect to ") + LAB_WORKSTATION_HOST + ": ";
    // rfind with position 0 can match only at the start, so this is a prefix test. The text
    // between prefix and ending is left open.
    EXPECT_EQ(cli.detail.rfind(prefix, 0), 0u) << cli.detail;
    EXPECT_TRUE(text::ends_with(cli.detail,
                                "\n\nMake sure:\n1. SOCKS5 tunnel is running (orvel connect <lab-url>)\n"
                                "2. Workstation is reachable through the tunnel\n3. Username/password are correct"))
        << cli.detail;

    const auto gui = download_openvpn_config_with_dns(LAB_WORKSTATION_HOST, lab_.user(), "wrong", home_ + "/vpn", true,
                                                      nullptr, socks_port_);
    EXPECT_FALSE(gui.success);
    EXPECT_EQ(gui.error, ConfigDownloadError::auth_failed);
    EXPECT_EQ(gui.login_error, SFTPLoginError::auth_failed);
    // This entry returns the bare reason, without the "Connection failed: " that the command-line
    // text puts before it.
    EXPECT_EQ(gui.result.rfind(std::string("Failed to connect to ") + LAB_WORKSTATION_HOST + ": ", 0), 0u)
        << gui.result;
    EXPECT_EQ(gui.detected_dns, std::nullopt);

    // No proxy on the port at all: the workstation cannot be reached, with the same command-line text.
    const auto unreachable =
        fetch_openvpn_config(LAB_WORKSTATION_HOST, lab_.user(), "", home_ + "/vpn", true, nullptr, free_port());
    // A port with no listener must be told apart from the refused login above, which gives
    // auth_failed.
    EXPECT_EQ(unreachable.error, ConfigDownloadError::connect_failed);
    EXPECT_EQ(unreachable.login_error, SFTPLoginError::proxy_unreachable);
    EXPECT_EQ(download_failure_text(unreachable).rfind("Connection failed: Failed to connect to ", 0), 0u);
}

TEST_F(OpenVPNDownloadTest, ACancelledDownloadLeavesNoFile) {
    fs::write_file_atomically("/tmp/orvel-vpn.ovpn", kConfig);
    // The file is planted so that a cancel, not an empty search, explains the missing result. The
    // check answers true from its first look.
    const auto r = fetch_openvpn_config(LAB_WORKSTATION_HOST, lab_.user(), "", home_ + "/vpn", true, nullptr,
                                        socks_port_, [] { return true; });
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, ConfigDownloadError::cancelled);
    // is_empty throws if the directory is absent, so this also requires that the directory exists
    // after a cancel, with no partial file in it.
    EXPECT_TRUE(stdfs::is_empty(home_ + "/vpn"));
}

}  // namespace
}  // namespace orvel::test
