/*
 * Sets up a login target step by step: account and host lines first, then the host key and server
 * configuration, then the daemon, and construction ends once port 22 accepts. Tests then add keys,
 * an agent or a proxy to the running server. Files live under one fixed directory, where the
 * server also looks up authorised keys, and the process ids kept in the object let the destructor
 * end what was started. Commands that fail and services that do not come up surface as exceptions.
 * Directory and ports are fixed, so one lab at a time can exist in a sandbox.
 */
#pragma once
// A lab workstation for the SFTP tests, inside the test's sandbox: an ordinary user "trainee"
// (added to private copies of /etc/passwd, /etc/shadow and /etc/group that are bind-mounted
// over the real ones in the sandbox's own mount namespace), the workstation's name in a private
// /etc/hosts, OpenSSH's sshd on 127.0.0.1:22, and on request a SOCKS5 proxy on 127.0.0.1:1080
// that resolves names at its far end (OpenSSH's dynamic forward).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/app/lab_settings.h"
#include "core/process/run.h"
#include "test_env.h"

namespace orvel::test {

// Makes a real connection and closes it without sending anything. If no socket can be made,
// connect fails on the bad descriptor and the answer is false.
inline bool port_accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

/// Runs `argv` and fails the test (with its output) unless it exits 0.
inline Captured must_run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {}) {
    // Throws instead of using a fatal gtest assertion, which needs a void function; this also
    // stops a constructor at the step that failed.
    Captured r = run_capture(argv, env);
    if (r.exit_code != 0) {
        std::string line;
        for (const auto& a : argv) line += a + " ";
        throw std::runtime_error(line + "failed (" + std::to_string(r.exit_code) + "): " + r.out + r.err);
    }
    return r;
}

// Owns the daemon, agent and proxy processes, but not the mounts: the destructor leaves those in
// place, to go with the sandbox's mount namespace.
class SftpLab final {
public:
    static constexpr const char* USER = "trainee";
    static constexpr const char* PASSWORD = "Trainee-Pass-1";
    // Serves as user id and group id alike, in the account lines and in give_to_user.
    static constexpr uid_t UID = 1500;

    SftpLab() : dir_("/tmp/sftp-lab"), home_(dir_ / "home" / USER) {
        // Checked before anything is touched, because the steps below mount over files in /etc.
        // Root is needed for the mounts, for chown and for port 22.
        if (::getuid() != 0 || std::getenv("ORVEL_SANDBOX_INNER") == nullptr) {
            throw std::runtime_error("the SFTP lab runs only as root inside the sandbox");
        }
        std::filesystem::create_directories(home_);
        std::filesystem::create_directories(dir_ / "keys");
        const std::string hash = must_run({"openssl", "passwd", "-6", "-salt", "labsalt1", PASSWORD}).out;
        const std::string uid = std::to_string(UID);
        // The "x" sends password lookups to the shadow line added next.
        add_line("/etc/passwd", std::string(USER) + ":x:" + uid + ":" + uid + "::" + home_.string() + ":/bin/bash");
        // openssl ends its output with a newline, which would split the shadow entry in two, so
        // the hash is cut there.
        add_line("/etc/shadow", std::string(USER) + ":" + hash.substr(0, hash.find('\n')) + ":19000:0:99999:7:::");
        add_line("/etc/group", std::string(USER) + ":x:" + uid + ":");
        add_line("/etc/hosts", std::string("127.0.0.1 ") + LAB_WORKSTATION_HOST + " workstation");
        give_to_user(home_);
        ::chmod(home_.c_str(), 0755);

        must_run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir_ / "host_key").string()});
        // UsePAM no lets sshd check the password against the shadow entry itself. StrictModes no
        // keeps it from refusing key files over the modes of parent directories such as /tmp. %u
        // expands to the user name, which gives the file make_key writes. AllowTcpForwarding is
        // what start_socks_proxy relies on.
        write_text(dir_ / "sshd_config",
                   "Port 22\n"
                   "ListenAddress 127.0.0.1\n"
                   "HostKey " +
                       (dir_ / "host_key").string() +
                       "\n"
                       "PidFile " +
                       (dir_ / "sshd.pid").string() +
                       "\n"
                       "UsePAM no\n"
                       "PasswordAuthentication yes\n"
                       "KbdInteractiveAuthentication no\n"
                       "PubkeyAuthentication yes\n"
                       "AuthorizedKeysFile " +
                       (dir_ / "keys").string() +
                       "/%u\n"
                       "StrictModes no\n"
                       "PermitRootLogin no\n"
                       "MaxAuthTries 30\n"
                       "MaxStartups 100\n"
                       "AllowTcpForwarding yes\n"
                       "Subsystem sftp internal-sftp\n");
        // A test run first, so that a configuration error is thrown with sshd's own message and
        // not as a time-out on the port.
        must_run({"/usr/sbin/sshd", "-t", "-f", (dir_ / "sshd_config").string()});
        // -D keeps sshd in the foreground, so the stored pid is the listener itself and not a
        // parent that has already exited.
        sshd_ = process::spawn_detached({"/usr/sbin/sshd", "-D", "-e", "-f", (dir_ / "sshd_config").string()},
                                        dir_ / "sshd.log");
        wait_for_port(22);
    }

    ~SftpLab() {
        // The guard on pid matters: -1 marks a process that was not started, and kill(-1) would
        // signal every process it may reach.
        for (pid_t pid : {proxy_, agent_, sshd_}) {
            if (pid > 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    }

    // A copy would hold the same pids and kill them a second time.
    SftpLab(const SftpLab&) = delete;
    SftpLab& operator=(const SftpLab&) = delete;

    /// The trainee's home directory on the "workstation".
    const std::filesystem::path& home() const { return home_; }
    std::string sshd_log() const { return slurp(dir_ / "sshd.log"); }

    /// Hands a path (recursively) to the trainee, as if the trainee had made it.
    static void give_to_user(const std::filesystem::path& path) {
        must_run({"chown", "-R", std::to_string(UID) + ":" + std::to_string(UID), path.string()});
    }

    /// A new key pair "<dir>/<name>" of `type`; the public half is authorised when asked.
    std::filesystem::path make_key(const std::string& name, const std::string& type, const std::string& passphrase,
                                   bool authorise, const std::vector<std::string>& extra = {}) {
        const std::filesystem::path key = dir_ / name;
        std::vector<std::string> argv{"ssh-keygen", "-q", "-t", type, "-N", passphrase, "-C", name, "-f", key.string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        must_run(argv);
        if (authorise) {
            // The file is rewritten with its old content in front, so keys authorised earlier stay
            // valid. sshd reads it at login and needs no restart.
            const std::string existing = slurp(dir_ / "keys" / USER);
            write_text(dir_ / "keys" / USER, existing + slurp(key.string() + ".pub"));
        }
        return key;
    }

    /// An ssh-agent holding `keys` (passphrase-less); sets SSH_AUTH_SOCK for this process.
    void start_agent(const std::vector<std::filesystem::path>& keys) {
        // Call this at most once per lab: agent_ has room for one pid, and the socket path is
        // fixed.
        const std::string sock = (dir_ / "agent.sock").string();
        agent_ = process::spawn_detached({"ssh-agent", "-D", "-a", sock}, dir_ / "agent.log");
        // ssh-add would fail if it ran before the agent had created its socket.
        wait_until([&] { return std::filesystem::exists(sock); });
        ::setenv("SSH_AUTH_SOCK", sock.c_str(), 1);
        for (const auto& key : keys) must_run({"ssh-add", "-q", key.string()}, {{"SSH_AUTH_SOCK", sock}});
    }

    /// A SOCKS5 proxy on 127.0.0.1:1080 whose far end (this sshd) resolves the target names.
    void start_socks_proxy() {
        const auto key = make_key("proxy_key", "ed25519", "", true);
        // Configuration files, agent and known hosts are shut out, so the result depends on this
        // key alone. BatchMode prevents a prompt that nobody would answer, and
        // ExitOnForwardFailure ends ssh if port 1080 cannot be bound.
        proxy_ = process::spawn_detached(
            {"ssh", "-N", "-F", "/dev/null", "-D", "127.0.0.1:1080", "-i", key.string(), "-o",
             "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o",
             "IdentityAgent=none", "-o", "ExitOnForwardFailure=yes", std::string(USER) + "@127.0.0.1"},
            dir_ / "proxy.log");
        wait_for_port(1080);
    }

private:
    static void add_line(const std::filesystem::path& file, const std::string& line) {
        // The copy must be complete before the mount, since afterwards the original path shows the
        // copy.
        const std::filesystem::path copy = std::filesystem::path("/tmp/sftp-lab") / file.filename();
        write_text(copy, slurp(file) + line + "\n");
        ::chmod(copy.c_str(), file.filename() == "shadow" ? 0640 : 0644);
        must_run({"mount", "--bind", copy.string(), file.string()});
    }

    // Polls every 10 ms and throws after 20 seconds; the condition is tested at least once.
    template <typename Pred>
    static void wait_until(Pred ready) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!ready()) {
            if (std::chrono::steady_clock::now() > until) throw std::runtime_error("lab did not come up");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    void wait_for_port(int port) {
        wait_until([&] { return port_accepts(port); });
    }

    // Must stay declared before home_, which is initialised from it; members are initialised in
    // declaration order.
    std::filesystem::path dir_;
    std::filesystem::path home_;
    // Here and in the two fields below, -1 means not started.
    pid_t sshd_ = -1;
    pid_t agent_ = -1;
    pid_t proxy_ = -1;
};

}  // namespace orvel::test
