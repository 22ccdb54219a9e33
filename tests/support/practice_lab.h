#pragma once
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/process/run.h"
#include "test_env.h"

namespace orvel::test {

/// A loopback port nobody listens on right now (bound once by the kernel, then released).
int free_port();

/// Whether a TCP connection to 127.0.0.1:port succeeds within `timeout` (retried until then).
bool wait_for_listener(int port, std::chrono::milliseconds timeout = std::chrono::seconds(15));

/// The practice lab (scripts/lab) in a fresh state directory: our wstunnel server over TLS and
/// an sshd standing in for the lab workstation, reached as workstation.lab.example.net:22
/// through the server's name map. Use it inside an integration test's sandbox only.
class PracticeLab final {
public:
    /// `extra_maps`: further NAME:PORT=HOST:PORT entries for the tunnel server. Starts the lab
    /// and waits until both listen; throws std::runtime_error with the script's output otherwise.
    explicit PracticeLab(std::vector<std::string> extra_maps = {});
    /// Stops every wstunnel client this lab started, then the lab.
    ~PracticeLab();
    PracticeLab(const PracticeLab&) = delete;
    PracticeLab& operator=(const PracticeLab&) = delete;

    /// The lab URL to hand to `orvel connect`: wss://127.0.0.1:<ws_port>.
    std::string url() const;
    int ws_port() const { return ws_port_; }
    int ssh_port() const { return ssh_port_; }
    /// The login the lab sshd accepts: the user running the tests.
    std::string user() const;
    /// Private key (ed25519, no passphrase) that the lab sshd accepts for user().
    std::filesystem::path key_path() const { return dir() / "client_key"; }
    /// The lab's state directory (certificate, keys, sshd_config, logs).
    std::filesystem::path dir() const { return state_.path() / "lab"; }

    /// Runs `scripts/lab <command>` against this lab.
    Captured run_script(const std::string& command) const;

    /// Starts `wstunnel client -L socks5://127.0.0.1:<local_port> <url or this lab's url>` plus
    /// `extra_args`, waits until it listens, and returns its PID. Its output goes to
    /// dir()/client-<port>.log. Throws std::runtime_error when it does not come up.
    pid_t start_client(int local_port, const std::string& url = "", const std::vector<std::string>& extra_args = {});
    /// Ends one client started here (SIGTERM, then waits for it).
    void stop_client(pid_t pid);

private:
    std::map<std::string, std::string> script_env() const;

    TempDir state_;
    int ws_port_ = 0;
    int ssh_port_ = 0;
    std::vector<std::string> extra_maps_;
    std::vector<pid_t> clients_;
};

}  // namespace orvel::test
