#pragma once
// The lab VPN side for the desktop's OpenVPN tests, inside scripts/sandbox as root: private
// copies of /etc and /sys, the lab account "trainee" with the lab's default password on an
// sshd standing in for the workstation, a throwaway PKI and a real OpenVPN server (as in the
// lab, reached through the tunnel server's name map), and the stand-in openvpn for tests that
// only need one running.
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/app/lab_settings.h"
#include "core/fs/atomic_file.h"
#include "core/process/run.h"
#include "practice_lab.h"
#include "test_env.h"

namespace orvel::gui::test::vpn_lab {

namespace stdfs = std::filesystem;

/// Name the tunnel server maps to the lab's OpenVPN server.
inline constexpr const char* VPN_SERVER_NAME = "vpn.lab.example.net";
/// Name the tunnel server maps to the workstation sshd that takes the lab password.
inline constexpr const char* FILES_HOST = "files.lab.example.net";
inline constexpr int FILES_SSH_PORT = 2022;

inline void must(const std::vector<std::string>& argv) {
    const auto r = orvel::test::run_capture(argv);
    if (r.exit_code != 0) throw std::runtime_error(argv.front() + " failed: " + r.out + r.err);
}

inline void require_sandbox() {
    if (::getuid() != 0 || !std::getenv("ORVEL_SANDBOX_INNER"))
        throw std::runtime_error("this test runs only as root inside scripts/sandbox");
}

/// Private copies of /etc (the scripts and the lab account change it) and of /sys (so
/// /sys/class/net lists this namespace's links). Once per sandbox.
inline void own_etc_and_sys() {
    require_sandbox();
    if (stdfs::exists("/tmp/etc-copy")) return;
    stdfs::create_directories("/tmp/etc-copy");
    must({"cp", "-a", "/etc/.", "/tmp/etc-copy"});
    if (::mount("/tmp/etc-copy", "/etc", nullptr, MS_BIND, nullptr) != 0 ||
        ::mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) {
        throw std::runtime_error(std::string("mount: ") + std::strerror(errno));
    }
    // A plain file (not a link into /run), so the scripts' rename over it works.
    stdfs::remove("/etc/resolv.conf");
    orvel::fs::write_file_atomically("/etc/resolv.conf", "nameserver 10.0.0.53\n", stdfs::perms(0644));
}

/// The lab account with the lab's default password, and an sshd on FILES_SSH_PORT that takes it.
inline void start_workstation_sshd() {
    own_etc_and_sys();
    const stdfs::path dir = "/tmp/files-host";
    stdfs::create_directories(dir / "home");
    const std::string hash =
        orvel::test::run_capture({"openssl", "passwd", "-6", "-salt", "labsalt1", DEFAULT_LAB_PASSWORD}).out;
    const auto append = [](const std::string& file, const std::string& line) {
        orvel::test::write_text(file, orvel::test::slurp(file) + line + "\n");
    };
    append("/etc/passwd", std::string(DEFAULT_LAB_USER) + ":x:1500:1500::" + (dir / "home").string() + ":/bin/bash");
    append("/etc/shadow",
           std::string(DEFAULT_LAB_USER) + ":" + hash.substr(0, hash.find('\n')) + ":19000:0:99999:7:::");
    append("/etc/group", std::string(DEFAULT_LAB_USER) + ":x:1500:");
    must({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir / "host_key").string()});
    orvel::test::write_text(dir / "sshd_config", "Port " + std::to_string(FILES_SSH_PORT) +
                                                     "\nListenAddress 127.0.0.1\nHostKey " +
                                                     (dir / "host_key").string() +
                                                     "\nPidFile none\nUsePAM no\nPasswordAuthentication yes\n"
                                                     "KbdInteractiveAuthentication no\nPermitRootLogin no\n"
                                                     "Subsystem sftp internal-sftp\n");
    std::filesystem::create_directories("/run/sshd");
    orvel::process::spawn_detached({"/usr/sbin/sshd", "-D", "-e", "-f", (dir / "sshd_config").string()},
                                   dir / "sshd.log");
    if (!orvel::test::wait_for_listener(FILES_SSH_PORT))
        throw std::runtime_error("sshd: " + orvel::test::slurp(dir / "sshd.log"));
}

/// A throwaway PKI and a real OpenVPN server on 127.0.0.1:1194 (TCP), as the lab runs it; gives
/// the client configuration the lab's install script leaves on the workstation.
inline std::string start_vpn_server() {
    const stdfs::path dir = "/tmp/vpn-pki";
    stdfs::create_directories(dir);
    const auto in = [&dir](const std::string& name) { return (dir / name).string(); };
    must({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
          in("ca.key"), "-out", in("ca.crt"), "-days", "2", "-subj", "/CN=lab-vpn-ca"});
    for (const std::string name : {"server", "client"}) {
        must({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
              in(name + ".key"), "-out", in(name + ".csr"), "-subj", "/CN=" + name});
        must({"openssl", "x509", "-req", "-in", in(name + ".csr"), "-CA", in("ca.crt"), "-CAkey", in("ca.key"),
              "-CAcreateserial", "-out", in(name + ".crt"), "-days", "2"});
    }
    orvel::test::write_text("/tmp/vpn-server.conf",
                            "port 1194\nproto tcp-server\nlocal 127.0.0.1\ndev labvpn\ndev-type tun\n"
                            "topology subnet\nserver 10.8.0.0 255.255.255.0\ndh none\nverb 3\n"
                            "ca " +
                                in("ca.crt") + "\ncert " + in("server.crt") + "\nkey " + in("server.key") + "\n");
    orvel::process::spawn_detached({"/usr/sbin/openvpn", "--config", "/tmp/vpn-server.conf"}, "/tmp/vpn-server.log");
    if (!orvel::test::wait_for_listener(1194))
        throw std::runtime_error("openvpn server: " + orvel::test::slurp("/tmp/vpn-server.log"));
    return std::string("client\ndev tun\nproto tcp-client\nremote ") + VPN_SERVER_NAME +
           " 1194\nsocks-proxy 127.0.0.1 1080\nnobind\nverb 3\n<ca>\n" + orvel::test::slurp(in("ca.crt")) +
           "</ca>\n<cert>\n" + orvel::test::slurp(in("client.crt")) + "</cert>\n<key>\n" +
           orvel::test::slurp(in("client.key")) + "</key>\n";
}

/// The stand-in openvpn (tests/integration/openvpn_stand_in.sh) laid over the real program.
inline void use_openvpn_stand_in() {
    require_sandbox();
    const std::string stand_in = (orvel::test::source_dir() / "tests/integration/openvpn_stand_in.sh").string();
    for (const char* program : {"/usr/sbin/openvpn", "/usr/bin/openvpn"}) {
        if (stdfs::exists(program) && ::mount(stand_in.c_str(), program, nullptr, MS_BIND, nullptr) != 0)
            throw std::runtime_error(std::string("mount: ") + std::strerror(errno));
    }
}

inline bool link_exists(const std::string& name) {
    return orvel::test::run_capture({"ip", "link", "show", name}).exit_code == 0;
}

/// Waits (up to 20 s) until `ready` holds.
template <class Ready>
bool wait_until(Ready ready) {
    for (int i = 0; i < 2000; ++i) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ready();
}

}  // namespace orvel::gui::test::vpn_lab
