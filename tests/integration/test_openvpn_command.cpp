// `orvel openvpn` run as a user runs it, inside the sandbox: the download from an sshd through a
// real SOCKS5 proxy, connect/status/test/disconnect with the stand-in openvpn, and the lab DNS
// helper scripts against private copies of /etc and /usr/local/bin.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "core/fs/atomic_file.h"
#include "core/process/which.h"
#include "core/registry/connection_manager.h"
#include "practice_lab.h"
#include "sftp_lab.h"

namespace orvel::test {
namespace {

namespace stdfs = std::filesystem;

// The lab's VPN file as the tests expect to find it again, byte for byte. Its socks-proxy line
// names port 1080, so tests with another port can show that the file itself is left alone.
const std::string kConfig = "client\nproto tcp\nremote 172.25.250.10 1194\nsocks-proxy 127.0.0.1 1080\n";

// Returns the permission bits together with setuid, setgid and sticky. A file that cannot be
// examined gives 0, so a missing file fails a comparison with 0600 or 0755 and needs no check of
// its own.
unsigned mode_of(const stdfs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Only the end of the line is anchored: text may stand before the match, so "3. Username/password
// are correct" is also found when indented. The argument may contain line breaks, which then
// checks several lines in sequence.
bool has_line(const std::string& out, const std::string& line) { return out.find(line + "\n") != std::string::npos; }

// Runs the program with the test's own HOME, the one the tests also use to build the paths they
// check. HOME must be set, as getenv returns null otherwise.
Captured orvel(const std::vector<std::string>& args) { return run_orvel(args, std::getenv("HOME")); }

/// /sys as this network namespace sees it, so /sys/class/net lists the sandbox's own links.
void own_sysfs() { ASSERT_EQ(::mount("sysfs", "/sys", "sysfs", 0, nullptr), 0) << std::strerror(errno); }

// Takes the whole path of a download: the SKU picks the port, the proxy on that port leads to the
// sshd, and the file ends up in the default folder. A second run without the password then shows
// how a failure is reported.
TEST(OpenVPNCommandLab, DownloadThroughTheProxyForARegisteredClassroom) {
    SftpLab lab;
    lab.start_socks_proxy();
    // Puts the file where the download looks for it on the lab side. It is readable by all here,
    // so the 0600 checked later must come from the program and not from the source.
    fs::write_file_atomically("/tmp/orvel-vpn.ovpn", kConfig, stdfs::perms(0644));
    // Stored as qx150 but asked for as QX150 below, so the lookup must ignore case. The output
    // repeats the SKU as the user typed it.
    ConnectionManager().add_connection("qx150", "wss://lab.example.org/socks5", 1080);

    const auto r = orvel({"openvpn", "download", "--sku", "QX150", "-p", SftpLab::PASSWORD});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::string saved = std::string(std::getenv("HOME")) + "/openvpn-configs/orvel-vpn.ovpn";
    // The success message begins with a line break, so the [SUCCESS] tag stands alone on its line
    // and the text follows on the next. That is why the two are separate entries here.
    for (const std::string& line : std::vector<std::string>{
             "\x1b[0;32m[INFO]\x1b[0m Using connection QX150 on port 1080",
             std::string("\x1b[0;32m[INFO]\x1b[0m Hostname: ") + LAB_WORKSTATION_HOST,
             std::string("\x1b[0;32m[INFO]\x1b[0m Username: trainee"),
             "\x1b[0;32m[INFO]\x1b[0m Output directory: " + stdfs::path(saved).parent_path().string(),
             std::string("\x1b[0;32m[INFO]\x1b[0m Using SOCKS5 proxy: Yes\n\nConnecting to workstation..."),
             std::string("  orvel-vpn.ovpn: 100.0%"), std::string("\x1b[0;34m[SUCCESS]\x1b[0m "),
             std::string("OpenVPN configuration downloaded successfully!"),
             "\x1b[0;32m[INFO]\x1b[0m Configuration file: " + saved, "    sudo openvpn --config " + saved,
             std::string("\x1b[0;32m[INFO]\x1b[0m       Keep 'orvel connect' running while using VPN")}) {
        EXPECT_TRUE(has_line(r.out, line)) << line << "\n" << r.out;
    }
    // The password was given on the command line and must not be repeated in the output.
    EXPECT_EQ(r.out.find(SftpLab::PASSWORD), std::string::npos);
    EXPECT_EQ(slurp(saved), kConfig);  // port 1080: as downloaded
    EXPECT_EQ(mode_of(saved), 0600u);

    // The lab refuses the default password: the three hints follow the login failure.
    const auto refused = orvel({"vpn", "download"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_TRUE(has_line(refused.out, "\x1b[0;31m[ERROR]\x1b[0m \nFailed to download OpenVPN configuration"))
        << refused.out;
    // Matched only up to the colon after the host, because the reason behind it comes from the
    // failed connection and is not fixed here.
    EXPECT_NE(refused.out.find(std::string("[ERROR]\x1b[0m   Connection failed: Failed to connect to ") +
                               LAB_WORKSTATION_HOST + ": "),
              std::string::npos)
        << refused.out;
    EXPECT_TRUE(has_line(refused.out, "3. Username/password are correct"));
}

// The program runs as uid 65534 and is told to save below a folder that only root may enter. It
// must not give up, but save under Downloads in the user's home and name the new place.
TEST(OpenVPNCommandLab, AFolderTheUserMayNotCreateFallsBackToDownloads) {
    SftpLab lab;
    lab.start_socks_proxy();
    fs::write_file_atomically("/tmp/orvel-vpn.ovpn", kConfig, stdfs::perms(0644));
    stdfs::create_directories("/tmp/root-only");
    ::chmod("/tmp/root-only", 0700);
    const std::string home = "/tmp/nobody-home";
    stdfs::create_directories(home);
    // The home has to belong to the user, or the fallback folder could not be created either.
    ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);

    const auto r = run_capture({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", orvel_binary().string(),
                                "openvpn", "download", "-p", SftpLab::PASSWORD, "-o", "/tmp/root-only/vpn"},
                               {{"HOME", home}});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::string saved = home + "/Downloads/openvpn-configs/orvel-vpn.ovpn";
    EXPECT_TRUE(has_line(r.out, "\x1b[0;32m[INFO]\x1b[0m Configuration file: " + saved)) << r.out;
    EXPECT_EQ(slurp(saved), kConfig);
    EXPECT_EQ(mode_of(saved), 0600u);
    // The refused folder must not have appeared. The test itself runs as root, so the closed
    // parent cannot hide it from this check.
    EXPECT_FALSE(stdfs::exists("/tmp/root-only/vpn"));
}

// Follows one VPN session from connect to a second disconnect. The steps share the tunnel and have
// to run in this order: status and test need it up, and the last two commands need it gone.
TEST(OpenVPNCommandLab, ConnectStatusTestAndDisconnectWithTheStandIn) {
    const std::string stand_in = (source_dir() / "tests/integration/openvpn_stand_in.sh").string();
    for (const char* program : {"/usr/sbin/openvpn", "/usr/bin/openvpn"}) {
        // A bind mount needs an existing target, so only the installed paths are covered. The real
        // program stays untouched beneath the mount.
        if (stdfs::exists(program)) {
            ASSERT_EQ(::mount(stand_in.c_str(), program, nullptr, MS_BIND, nullptr), 0);
        }
    }
    PracticeLab lab;
    // The client gets a free port and the registry entry names the same one, so connect has to
    // take the port from the classroom and not from the 1080 written in the file.
    const int port = free_port();
    lab.start_client(port);
    ConnectionManager().add_connection("qx250", lab.url(), port);
    // The name contains spaces on purpose: the path has to reach openvpn as one argument.
    const std::string config = std::string(std::getenv("HOME")) + "/downloaded for 1080.ovpn";
    fs::write_file_atomically(config, kConfig, stdfs::perms(0600));

    const auto up = orvel({"openvpn", "connect", "--sku", "QX250", "-c", config});
    EXPECT_EQ(up.exit_code, 0) << up.out << up.err;
    for (const std::string& line :
         std::vector<std::string>{"\x1b[0;32m[INFO]\x1b[0m Using connection QX250 on port " + std::to_string(port),
                                  "\x1b[0;32m[INFO]\x1b[0m Configuration: " + config,
                                  std::string("\x1b[0;34m[SUCCESS]\x1b[0m SOCKS5 proxy available"),
                                  std::string("\x1b[0;34m[SUCCESS]\x1b[0m VPN connected successfully! IP: 10.8.0.6"),
                                  std::string("Testing VPN connectivity..."),
                                  std::string("\x1b[0;34m[SUCCESS]\x1b[0m VPN connectivity OK - can reach gateway "
                                              "10.8.0.1")}) {
        EXPECT_TRUE(has_line(up.out, line)) << line << "\n" << up.out;
    }
    EXPECT_EQ(slurp(config), kConfig);  // the classroom's port picks the proxy; the file stays

    // Status and test ask about the proxy on 1080, where nothing listens here.
    const auto status = orvel({"vpn", "status"});
    EXPECT_EQ(status.exit_code, 0) << status.out;
    // Matched as one block, so the order of the fields and the blank line after the heading count
    // too. The missing proxy is reported, but status still answers 0 because the tunnel is up.
    EXPECT_NE(status.out.find("\x1b[0;34m[SUCCESS]\x1b[0m VPN is CONNECTED\n\n  Local IP:     10.8.0.6\n"
                              "  Gateway:      10.8.0.1\n  Interface:    tun0\n  SOCKS5 Proxy: Not available\n"),
              std::string::npos)
        << status.out;
    const auto test = orvel({"openvpn", "test"});
    EXPECT_EQ(test.exit_code, 1);
    EXPECT_NE(test.out.find("[1/4] SOCKS5 Proxy\n      \x1b[0;31m\u2717 SOCKS5 proxy not available. Start wstunnel "
                            "first.\x1b[0m\n\n[2/4] TUN Device\n      \x1b[0;32m\u2713 TUN device active with IP "
                            "10.8.0.6\x1b[0m\n"),
              std::string::npos)
        << test.out;
    EXPECT_TRUE(has_line(test.out, "\x1b[0;32m[INFO]\x1b[0m Fix: Start the SOCKS5 tunnel first"));

    const auto down = orvel({"openvpn", "disconnect"});
    EXPECT_EQ(down.exit_code, 0);
    EXPECT_TRUE(has_line(down.out, "\x1b[0;34m[SUCCESS]\x1b[0m VPN disconnected successfully")) << down.out;
    const auto again = orvel({"openvpn", "disconnect"});
    EXPECT_TRUE(has_line(again.out, "\x1b[0;32m[INFO]\x1b[0m VPN is not currently connected")) << again.out;
    // With the tunnel gone status answers 1, where it answered 0 above, so scripts can rely on the
    // exit code.
    EXPECT_EQ(orvel({"openvpn", "status"}).exit_code, 1);
}

// The real openvpn, refusing its configuration: once it has read its options it says why only in
// its log, before that only on its output. Either way the user sees it, and the command to try.
TEST(OpenVPNCommandLab, ARefusedStartShowsWhatOpenvpnSaid) {
    PracticeLab lab;
    const int port = free_port();
    // The proxy has to be up first, so that the start gets as far as openvpn and its refusal of
    // the configuration is what the user sees.
    lab.start_client(port);
    ConnectionManager().add_connection("qx250", lab.url(), port);
    const std::string config = std::string(std::getenv("HOME")) + "/lab vpn.ovpn";
    // The two rows fail at different stages. Missing key files are found after the options are
    // read, so the reason stands in the log and the log is shown. An unknown option ends the
    // reading itself, so the reason is already in the error line and no log is printed.
    const struct {
        const char* what;
        std::string body;
        std::string head;  // the error line
        // Looked for from the error line onwards. In the second row that finds bogus-option right
        // behind "Unrecognized option", on the same line.
        std::string reason;
        bool log_shown;
    } cases[] = {
        {"missing key files",
         "client\ndev tun\nproto tcp-client\nremote 127.0.0.1 1194\nca /nonexistent/ca.crt\n"
         "cert /nonexistent/client.crt\nkey /nonexistent/client.key\n",
         "\x1b[0;31m[ERROR]\x1b[0m OpenVPN failed to start.\n\nOpenVPN log (/tmp/orvel-openvpn.log):\n",
         "Options error: --ca fails with '/nonexistent/ca.crt'", true},
        {"an unknown option", "client\nbogus-option 1\n",
         "\x1b[0;31m[ERROR]\x1b[0m OpenVPN failed to start: Options error: Unrecognized option", "bogus-option", false},
    };
    for (const auto& c : cases) {
        // Both rows use the same path, so each start reads the text just written. The space in the
        // file name matters for the command checked below.
        fs::write_file_atomically(config, c.body, stdfs::perms(0600));
        const auto r = orvel({"openvpn", "connect", "--sku", "qx250", "-c", config});
        EXPECT_EQ(r.exit_code, 1) << c.what;
        const auto at = r.out.find(c.head);
        ASSERT_NE(at, std::string::npos) << c.what << "\n" << r.out;
        // Cuts off what was printed before the error, so that a match in the earlier progress
        // lines cannot satisfy the checks.
        const std::string shown = r.out.substr(at);
        EXPECT_NE(shown.find(c.reason), std::string::npos) << c.what << "\n" << r.out;
        // Works in both directions: the log must be shown in the first row and must be absent in
        // the second.
        EXPECT_EQ(shown.find("OpenVPN log (") != std::string::npos, c.log_shown) << c.what << "\n" << r.out;
        // The path stands in quotes because "lab vpn.ovpn" has a space; without them the shell
        // would split the suggested command into two arguments.
        EXPECT_NE(
            shown.find("\nTry running manually to diagnose:\n  sudo /usr/sbin/openvpn --config \"" + config + "\"\n"),
            std::string::npos)
            << c.what << "\n"
            << r.out;
    }
}

// A stop that could not run or was refused, or that leaves the tunnel up, is no disconnect: the
// user must not be told the VPN is down while tun0 still carries it.
TEST(OpenVPNCommandLab, DisconnectFailsWhileTheTunnelStaysUp) {
    // ip creates a persistent device, so tun0 stays after the command has ended although no
    // openvpn process stands behind it. This is the state in which a disconnect has nothing to
    // stop.
    ASSERT_EQ(run_capture({"ip", "tuntap", "add", "dev", "tun0", "mode", "tun"}).exit_code, 0);
    ASSERT_EQ(run_capture({"ip", "link", "set", "tun0", "up"}).exit_code, 0);
    // Programs for a user without rights: ip alone, and beside it a sudo that refuses.
    const stdfs::path bin = "/tmp/user-bin";
    const stdfs::path refusing = "/tmp/refusing-sudo";
    stdfs::create_directories(bin);
    stdfs::create_directories(refusing);
    const auto ip = process::find_executable("ip");
    // Stops the test before the pointer-like result is dereferenced for the link.
    ASSERT_TRUE(ip);
    // A PATH with this folder alone offers ip but no sudo, so the program can still see tun0 but
    // cannot start the stop command.
    stdfs::create_symlink(*ip, bin / "ip");
    fs::write_file_atomically(refusing / "sudo", "#!/bin/sh\necho 'sudo: a password is required' >&2\nexit 1\n",
                              stdfs::perms(0755));
    // The umask may have closed the new folders to others, and uid 65534 has to be able to look up
    // programs in them.
    for (const auto& dir : {bin, refusing}) ::chmod(dir.c_str(), 0755);
    const std::string home = "/tmp/nobody-home";
    stdfs::create_directories(home);
    ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
    const std::vector<std::string> as_nobody{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};

    const struct {
        const char* what;
        bool as_root;
        // The complete PATH for the run. In the second row the refusing sudo comes first and ip is
        // still found in the folder after it.
        std::string path;
        std::string error;
    } cases[] = {
        {"no sudo to run", false, bin.string(), "Error disconnecting: cannot run sudo"},
        {"sudo refuses", false, refusing.string() + ":" + bin.string(),
         "Error disconnecting: sudo: a password is required"},
        {"no openvpn holds the interface", true, std::getenv("PATH"), "Error disconnecting: tun0 is still up"},
    };
    for (const auto& c : cases) {
        // Root needs no prefix. The other rows put setpriv in front, so the program starts as uid
        // 65534 with no groups from the test.
        std::vector<std::string> argv = c.as_root ? std::vector<std::string>{} : as_nobody;
        argv.push_back(orvel_binary().string());
        argv.push_back("vpn");
        argv.push_back("disconnect");
        const auto r = run_capture(argv, {{"HOME", c.as_root ? std::getenv("HOME") : home}, {"PATH", c.path}});
        EXPECT_EQ(r.exit_code, 1) << c.what << "\n" << r.out << r.err;
        EXPECT_TRUE(has_line(r.out, "\x1b[0;32m[INFO]\x1b[0m Disconnecting VPN...")) << c.what << "\n" << r.out;
        EXPECT_TRUE(has_line(r.out, "\x1b[0;31m[ERROR]\x1b[0m " + c.error)) << c.what << "\n" << r.out;
        EXPECT_EQ(r.out.find("[SUCCESS]"), std::string::npos) << c.what << "\n" << r.out;
        // Confirms that the failure message was true, and also that tun0 is still there for the
        // next row.
        EXPECT_EQ(run_capture({"ip", "link", "show", "tun0"}).exit_code, 0) << c.what;
    }
}

// Goes through the DNS helper in the order a user would: a start without a tunnel, the
// installation, two starts and a stop. The content of /etc/resolv.conf is checked along the way,
// and at the end it must be what it was at the beginning.
TEST(OpenVPNCommandLab, DnsInstallStartAndStop) {
    // Needed before tun0 is added: a /sys mounted from another network namespace would go on
    // listing that one's links and not the new device.
    own_sysfs();
    // Private copies of the directories the scripts change.
    stdfs::create_directories("/tmp/etc-copy");
    // The trailing /. copies the content of /etc, hidden files included, and not the directory as
    // a subfolder. -a keeps owners, modes and links.
    ASSERT_EQ(run_capture({"cp", "-a", "/etc/.", "/tmp/etc-copy"}).exit_code, 0);
    ASSERT_EQ(::mount("/tmp/etc-copy", "/etc", nullptr, MS_BIND, nullptr), 0);
    // An empty file system over the directory, so scripts found there later can only come from the
    // install step, and they vanish with the mount.
    ASSERT_EQ(::mount("tmpfs", "/usr/local/bin", "tmpfs", 0, "mode=0755"), 0);
    // The copy may hold a link here that leads out of /etc, as cp -a keeps links. Starting from a
    // plain file with one known server gives later comparisons a fixed text.
    stdfs::remove("/etc/resolv.conf");
    fs::write_file_atomically("/etc/resolv.conf", "nameserver 10.0.0.53\n", stdfs::perms(0644));

    // Has to run before tun0 exists. The refusal must come before any change, so resolv.conf is
    // compared right afterwards.
    const auto no_tun = orvel({"openvpn", "dns", "start"});
    EXPECT_EQ(no_tun.exit_code, 1);
    EXPECT_TRUE(has_line(no_tun.out, "\x1b[0;31m[ERROR]\x1b[0m VPN interface (tun0) not found. Connect to VPN first."))
        << no_tun.out;
    EXPECT_EQ(slurp("/etc/resolv.conf"), "nameserver 10.0.0.53\n");

    const auto install = orvel({"openvpn", "dns", "install"});
    EXPECT_EQ(install.exit_code, 0) << install.out;
    for (const char* name : {"openvpn-dns-helper.sh", "openvpn-dns-helper-macos.sh"}) {
        EXPECT_EQ(mode_of(std::string("/usr/local/bin/") + name), 0755u) << name;
        // The installed scripts must equal the ones in the resources folder byte for byte. Both
        // are installed, the macOS one on this system too.
        EXPECT_EQ(slurp(std::string("/usr/local/bin/") + name), slurp(source_dir() / "resources" / name));
    }
    EXPECT_TRUE(has_line(install.out, "\x1b[0;34m[SUCCESS]\x1b[0m Installed 2 DNS helper script(s)")) << install.out;

    ASSERT_EQ(run_capture({"ip", "tuntap", "add", "dev", "tun0", "mode", "tun"}).exit_code, 0);
    // The start takes the lab's DNS server from this file in the home; the address turns up again
    // in resolv.conf below.
    fs::write_file_atomically(std::string(std::getenv("HOME")) + "/.orvel_vpn_dns.conf", "172.25.250.220");
    const auto start = orvel({"openvpn", "dns", "start"});
    EXPECT_EQ(start.exit_code, 0) << start.out << start.err;
    EXPECT_TRUE(has_line(start.out, "\x1b[0;34m[SUCCESS]\x1b[0m DNS start completed successfully")) << start.out;
    EXPECT_TRUE(has_line(
        start.out, std::string("\x1b[0;32m[INFO]\x1b[0m DNS is now routing *.") + VPN_DOMAIN + " through the VPN"));
    const std::string lab_resolv = slurp("/etc/resolv.conf");
    EXPECT_NE(lab_resolv.find("ORVEL"), std::string::npos);
    // Both servers must begin right after the first line break, that is on the second line: with a
    // break at offset 20, both sides are 21. The lab's server comes first and the earlier one
    // stays behind it as a fallback. If the text is missing, npos cannot equal the other side.
    EXPECT_EQ(lab_resolv.find("nameserver 172.25.250.220\nnameserver 10.0.0.53\n"), lab_resolv.find('\n') + 1)
        << lab_resolv;
    EXPECT_EQ(slurp("/etc/resolv.conf.orvel-backup"), "nameserver 10.0.0.53\n");

    // A second start keeps the first backup.
    EXPECT_EQ(orvel({"openvpn", "dns", "start"}).exit_code, 0);
    // At the second start resolv.conf already names the lab's server. Backing it up again would
    // overwrite the original, and a later stop would restore the wrong servers.
    EXPECT_EQ(slurp("/etc/resolv.conf.orvel-backup"), "nameserver 10.0.0.53\n");

    const auto stop = orvel({"vpn", "dns", "stop"});
    EXPECT_EQ(stop.exit_code, 0) << stop.out;
    EXPECT_TRUE(has_line(stop.out, "\x1b[0;32m[INFO]\x1b[0m DNS has been restored to its original settings"));
    EXPECT_EQ(slurp("/etc/resolv.conf"), "nameserver 10.0.0.53\n");
    // The backup must go once it has been restored; otherwise a later start would keep it and
    // ignore any change made to resolv.conf in between.
    EXPECT_FALSE(stdfs::exists("/etc/resolv.conf.orvel-backup"));
}

}  // namespace
}  // namespace orvel::test
