// OpenVPN process control as root in the sandbox, with a stand-in openvpn laid over the real
// program (tests/integration/openvpn_stand_in.sh) and the practice lab as the SOCKS5 proxy.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/app/lab_settings.h"
#include "core/fs/atomic_file.h"
#include "core/openvpn/openvpn_downloader.h"
#include "core/openvpn/openvpn_manager.h"
#include "core/process/process_table.h"
#include "practice_lab.h"
#include "test_listener.h"

namespace orvel::test {
namespace {

namespace stdfs = std::filesystem;

unsigned mode_of(const stdfs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::vector<std::string> recorded_args() {
    std::vector<std::string> args;
    std::string text = slurp("/tmp/openvpn-args");
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        args.push_back(text.substr(start, end - start));
    }
    return args;
}

bool link_exists(const std::string& name) { return run_capture({"ip", "link", "show", name}).exit_code == 0; }

class OpenVPNManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string stand_in = (source_dir() / "tests/integration/openvpn_stand_in.sh").string();
        for (const char* program : {"/usr/sbin/openvpn", "/usr/bin/openvpn"}) {
            if (stdfs::exists(program)) {
                ASSERT_EQ(::mount(stand_in.c_str(), program, nullptr, MS_BIND, nullptr), 0);
            }
        }
        if (!stdfs::exists("/usr/sbin/openvpn") && !stdfs::exists("/usr/bin/openvpn")) {
            stdfs::create_directories("/tmp/bin");
            stdfs::copy_file(stand_in, "/tmp/bin/openvpn");
            ::setenv("PATH", ("/tmp/bin:" + std::string(std::getenv("PATH"))).c_str(), 1);
        }
    }

    /// A configuration whose name holds a blank and a single quote.
    std::string config(const std::string& extra = "") {
        const std::string path = std::string(std::getenv("HOME")) + "/lab's vpn.ovpn";
        fs::write_file_atomically(path, "client\nsocks-proxy 127.0.0.1 1080\n" + extra, stdfs::perms(0600));
        return path;
    }
};

TEST_F(OpenVPNManagerTest, ConnectStatusTestAndDisconnect) {
    PracticeLab lab;
    const int port = free_port();
    lab.start_client(port);
    const std::string cfg = config();
    const OpenVPNManager manager(cfg, port);

    const VPNConnectResult up = manager.connect();
    ASSERT_TRUE(up.ok) << up.detail;
    EXPECT_EQ(up.detail, "VPN connected successfully! IP: 10.8.0.6");
    EXPECT_EQ(recorded_args(),
              (std::vector<std::string>{"--config", cfg, "--script-security", "1", "--log", "/tmp/orvel-openvpn.log",
                                        "--writepid", "/tmp/orvel-openvpn.pid", "--daemon", "orvel-vpn"}));
    EXPECT_EQ(mode_of("/tmp/orvel-openvpn.log"), 0644u);
    EXPECT_EQ(mode_of("/tmp/orvel-openvpn.pid"), 0644u);
    EXPECT_EQ(slurp("/tmp/orvel-openvpn.log"), "stand-in openvpn started with " + cfg + "\n");
    const pid_t daemon = std::stoi(slurp("/tmp/orvel-openvpn.pid"));
    EXPECT_EQ(::kill(daemon, 0), 0);

    ::unlink("/tmp/openvpn-args");
    EXPECT_EQ(manager.connect().detail, "VPN already connected (IP: 10.8.0.6)");
    EXPECT_FALSE(stdfs::exists("/tmp/openvpn-args"));  // nothing started again

    const VPNStatus status = manager.get_status();
    EXPECT_TRUE(status.connected);
    EXPECT_EQ(status.local_ip, std::optional<std::string>("10.8.0.6"));
    EXPECT_TRUE(status.socks5_available);
    EXPECT_EQ(status.interface, "tun0");
    EXPECT_EQ(status.gateway, "10.8.0.1");

    // The sandbox has no way out: only the internet check fails, which does not count.
    const VPNTestReport report = manager.run_full_test();
    EXPECT_TRUE(report.all_passed);
    EXPECT_EQ(report.socks5_proxy.message, "SOCKS5 proxy available at 127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(report.tun_device.message, "TUN device active with IP 10.8.0.6");
    EXPECT_EQ(report.vpn_gateway.message, "VPN connectivity OK - can reach gateway 10.8.0.1");
    EXPECT_FALSE(report.dns_resolution.passed);
    EXPECT_EQ(report.dns_resolution.message, "Cannot reach internet through VPN");

    fs::write_file_atomically(manager.pid_file(), "4242\n");
    const Outcome down = manager.disconnect();
    EXPECT_TRUE(down.ok);
    EXPECT_EQ(down.detail, "VPN disconnected successfully");
    EXPECT_FALSE(link_exists("tun0"));
    EXPECT_FALSE(stdfs::exists(manager.pid_file()));
    EXPECT_FALSE(manager.get_status().connected);
}

TEST_F(OpenVPNManagerTest, AnOpenvpnDeafToSigtermIsKilled) {
    PracticeLab lab;
    const int port = free_port();
    lab.start_client(port);
    const OpenVPNManager manager(config("stand-in: ignore-term\n"), port);
    ASSERT_TRUE(manager.connect().ok);
    const pid_t daemon = std::stoi(slurp("/tmp/orvel-openvpn.pid"));
    EXPECT_EQ(manager.disconnect().detail, "VPN forcefully disconnected");
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
        gone = !process::exists(daemon);
        if (!gone) ::usleep(10000);
    }
    EXPECT_TRUE(gone);
}

TEST_F(OpenVPNManagerTest, RootWritesNoFileThroughALinkPlantedInTmp) {
    PracticeLab lab;
    const int port = free_port();
    lab.start_client(port);
    fs::write_file_atomically("/tmp/victim", "keep me\n", stdfs::perms(0600));
    stdfs::create_symlink("/tmp/victim", "/tmp/orvel-openvpn.log");
    stdfs::create_symlink("/tmp/victim", "/tmp/orvel-openvpn.pid");
    const OpenVPNManager manager(config(), port);
    ASSERT_TRUE(manager.connect().ok);
    EXPECT_EQ(slurp("/tmp/victim"), "keep me\n");
    EXPECT_EQ(mode_of("/tmp/victim"), 0600u);
    EXPECT_FALSE(stdfs::is_symlink("/tmp/orvel-openvpn.log"));
    manager.disconnect();
}

/// Whether the elevated start command (the shell that starts openvpn) is running.
bool start_command_running() {
    for (const auto& p : process::list_processes()) {
        if (p.args.size() == 3 && p.args[0] == "/bin/bash" && p.args[2].find("--writepid") != std::string::npos) {
            return true;
        }
    }
    return false;
}

TEST_F(OpenVPNManagerTest, TheDeviceWaitEndsSoonAfterACancel) {
    PracticeLab lab;
    const int port = free_port();
    lab.start_client(port);
    const OpenVPNManager manager(config("stand-in: no-device\n"), port);
    // The check answers true from its third look after the start command has ended (openvpn has
    // written its PID file; the proxy check before the start looks too): without it the wait
    // would take 60 s.
    int looks = 0;
    const VPNConnectResult result = manager.connect(
        std::nullopt, [&] { return stdfs::exists("/tmp/orvel-openvpn.pid") && !start_command_running() && ++looks > 2; });
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, VPNConnectError::cancelled);
    EXPECT_EQ(result.detail, "Cancelled while waiting for the VPN interface");
    EXPECT_EQ(looks, 3);
    manager.disconnect();
}

// A start command that takes its time (a password prompt) ends at a cancel instead of running
// on to its end or its 60 s limit.
TEST_F(OpenVPNManagerTest, TheStartEndsAtACancel) {
    PracticeLab lab;
    const int port = free_port();
    lab.start_client(port);
    const OpenVPNManager manager(config("stand-in: hold\n"), port);
    // Looks are counted once the start command runs (the proxy check before it looks too).
    int looks = 0;
    const VPNConnectResult result = manager.connect(std::nullopt, [&] { return start_command_running() && ++looks > 2; });
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, VPNConnectError::cancelled) << result.detail;
    EXPECT_EQ(result.detail, "Cancelled while starting OpenVPN");
    EXPECT_EQ(looks, 3);
}

// A proxy that takes the connection and never answers would hold the check for 5 s a step; a
// cancel ends the connect at the look that said so, before anything starts.
TEST_F(OpenVPNManagerTest, TheProxyCheckEndsSoonAfterACancel) {
    const Listener silent("127.0.0.1");
    ASSERT_TRUE(silent.ok());
    const OpenVPNManager manager(config(), silent.port());
    int looks = 0;
    const VPNConnectResult result = manager.connect(std::nullopt, [&looks] { return ++looks > 2; });
    EXPECT_EQ(result.error, VPNConnectError::cancelled) << result.detail;
    EXPECT_EQ(looks, 3);
    EXPECT_FALSE(stdfs::exists("/tmp/openvpn-args"));
}

TEST_F(OpenVPNManagerTest, RefusalsComeBeforeAnythingStarts) {
    const std::string home = std::getenv("HOME");
    const VPNConnectResult no_config = OpenVPNManager().connect();
    EXPECT_EQ(no_config.error, VPNConnectError::no_config);
    EXPECT_EQ(no_config.detail, "No OpenVPN configuration file specified");
    const VPNConnectResult missing = OpenVPNManager("~/missing.ovpn").connect();
    EXPECT_EQ(missing.error, VPNConnectError::config_not_found);
    EXPECT_EQ(missing.detail, "Configuration file not found: " + home + "/missing.ovpn");

    // No proxy on the port: refused before any start.
    const VPNConnectResult no_proxy = OpenVPNManager(config(), free_port()).connect();
    EXPECT_EQ(no_proxy.error, VPNConnectError::proxy_unavailable);
    EXPECT_EQ(no_proxy.detail.rfind("SOCKS5 proxy not available at 127.0.0.1:", 0), 0u) << no_proxy.detail;
    EXPECT_NE(no_proxy.detail.find("\nStart wstunnel first: orvel connect <lab-url>"), std::string::npos);
    EXPECT_FALSE(stdfs::exists("/tmp/openvpn-args"));

    // openvpn refuses at start: its own status is the start's status, whatever follows it.
    PracticeLab lab;
    const int port = free_port();
    lab.start_client(port);
    const VPNConnectResult failed = OpenVPNManager(config("stand-in: fail\n"), port).connect();
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.error, VPNConnectError::start_failed);
    EXPECT_EQ(failed.reason, "Options error: stand-in refuses this configuration");
    EXPECT_EQ(failed.detail,
              "OpenVPN failed to start: Options error: stand-in refuses this configuration\n\nTry running manually to "
              "diagnose:\n  sudo /usr/sbin/openvpn --config \"" +
                  config("stand-in: fail\n") + "\"\n");
    EXPECT_FALSE(link_exists("tun0"));
}

}  // namespace
}  // namespace orvel::test

namespace orvel::test {
namespace {

/// A throwaway PKI for a real OpenVPN server and client: CA, server and client keys (P-256).
std::map<std::string, std::string> make_pki(const stdfs::path& dir) {
    stdfs::create_directories(dir);
    const auto in = [&dir](const std::string& name) { return (dir / name).string(); };
    const auto must = [](const std::vector<std::string>& argv) {
        const auto r = run_capture(argv);
        if (r.exit_code != 0) throw std::runtime_error(argv.front() + " failed: " + r.err);
    };
    must({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
          in("ca.key"), "-out", in("ca.crt"), "-days", "2", "-subj", "/CN=lab-vpn-ca"});
    for (const std::string name : {"server", "client"}) {
        must({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
              in(name + ".key"), "-out", in(name + ".csr"), "-subj", "/CN=" + name});
        must({"openssl", "x509", "-req", "-in", in(name + ".csr"), "-CA", in("ca.crt"), "-CAkey", in("ca.key"),
              "-CAcreateserial", "-out", in(name + ".crt"), "-days", "2"});
    }
    std::map<std::string, std::string> pki;
    for (const std::string name : {"ca.crt", "server.crt", "server.key", "client.crt", "client.key"}) {
        pki[name] = slurp(dir / name);
    }
    return pki;
}

// The whole road with the real openvpn: the lab's configuration downloaded from the workstation
// for a classroom on another port than 1080, then openvpn started through that classroom's proxy
// to the lab's OpenVPN server (behind the tunnel server, as in the lab), the gateway pinged, stopped.
TEST(OpenVPNReal, DownloadedConfigurationConnectsThroughTheClassroomProxy) {
    PracticeLab lab({"vpn.lab.example.net:1194=127.0.0.1:1194"});
    const int port = free_port();
    lab.start_client(port);
    const auto pki = make_pki("/tmp/vpn-pki");

    fs::write_file_atomically("/tmp/vpn-server.conf",
                              "port 1194\nproto tcp-server\nlocal 127.0.0.1\ndev labvpn\ndev-type tun\n"
                              "topology subnet\nserver 10.8.0.0 255.255.255.0\ndh none\nverb 3\n"
                              "ca /tmp/vpn-pki/ca.crt\ncert /tmp/vpn-pki/server.crt\nkey /tmp/vpn-pki/server.key\n");
    process::spawn_detached({"/usr/sbin/openvpn", "--config", "/tmp/vpn-server.conf"}, "/tmp/vpn-server.log");
    ASSERT_TRUE(wait_for_listener(1194)) << slurp("/tmp/vpn-server.log");

    // On the workstation, as the lab's install script leaves it.
    fs::write_file_atomically("/tmp/orvel-vpn.ovpn",
                              "client\ndev tun\nproto tcp-client\nremote vpn.lab.example.net 1194\n"
                              "socks-proxy 127.0.0.1 1080\nnobind\nverb 3\n<ca>\n" +
                                  pki.at("ca.crt") + "</ca>\n<cert>\n" + pki.at("client.crt") + "</cert>\n<key>\n" +
                                  pki.at("client.key") + "</key>\n",
                              stdfs::perms(0644));
    const std::string sock = (lab.dir() / "agent.sock").string();
    const pid_t agent = process::spawn_detached({"ssh-agent", "-D", "-a", sock}, lab.dir() / "agent.log");
    for (int i = 0; i < 2000 && !stdfs::exists(sock); ++i) ::usleep(5000);
    ::setenv("SSH_AUTH_SOCK", sock.c_str(), 1);
    ASSERT_EQ(run_capture({"ssh-add", "-q", lab.key_path().string()}).exit_code, 0);
    const auto downloaded =
        download_openvpn_config_with_dns(LAB_WORKSTATION_HOST, lab.user(), "", std::nullopt, true, nullptr, port);
    ::kill(agent, SIGKILL);
    ASSERT_TRUE(downloaded.success) << downloaded.result;

    const OpenVPNManager manager(downloaded.result, port);
    const VPNConnectResult up = manager.connect();
    ASSERT_TRUE(up.ok) << up.detail << "\n" << slurp("/tmp/orvel-openvpn.log");
    EXPECT_EQ(up.detail, "VPN connected successfully! IP: 10.8.0.2");
    EXPECT_NE(slurp("/tmp/orvel-openvpn.log").find("Initialization Sequence Completed"), std::string::npos);
    EXPECT_EQ(manager.test_connectivity().detail, "VPN connectivity OK - can reach gateway 10.8.0.1");

    const Outcome down = manager.disconnect();
    EXPECT_EQ(down.detail, "VPN disconnected successfully");
    EXPECT_FALSE(link_exists("tun0"));
}

}  // namespace
}  // namespace orvel::test
