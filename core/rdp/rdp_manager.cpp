/*
 * Brings up an SSH port forward to a remote desktop through the local SOCKS5 proxy, helps a viewer
 * connect to it, and finds and ends such forwards later. A connect runs in order: check the proxy
 * and names, free the local port, build the ssh arguments, start ssh in a window or on our own
 * terminal, then test the port. No record of open forwards is kept here. Closing relies on the
 * process table, where an ssh is recognised by its -L argument, so the code that writes that
 * argument and the code that matches it must agree.
 */
#include "core/rdp/rdp_manager.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "core/app/console.h"
#include "core/fs/atomic_file.h"
#include "core/process/interrupt_cleanup.h"
#include "core/process/process_table.h"
#include "core/process/run.h"
#include "core/process/which.h"
#include "core/rdp/rdp_settings.h"
#include "core/sessions/foreground_session.h"
#include "core/sessions/socks_proxy_helper.h"
#include "core/sessions/ssh_manager.h"
#include "core/text/shell_quote.h"
#include "core/text/strings.h"
#include "core/tunnel/tunnel_probe.h"

namespace orvel {
namespace {

using std::chrono::seconds;

// The exact -L value that forwards_rdp_port compares against. For local port 13389 it is
// "13389:localhost:" followed by DEFAULT_RDP_PORT.
std::string rdp_forward_spec(int local_port) { return fmt::format("{}:localhost:{}", local_port, DEFAULT_RDP_PORT); }

// A substring test on the lowercased name, so "ssh", "SSH.EXE" and also "sshd" or "ssh-agent"
// pass. It is only a first sieve; callers must look at the arguments as well before they treat the
// process as a tunnel.
bool is_ssh_process(const process::ProcessInfo& p) { return text::to_lower(p.name).find("ssh") != std::string::npos; }

/// An answer such as "2", "+2" or "-1" as a number; none for anything else.
std::optional<long> whole_number(const std::string& text) {
    // One optional sign is skipped before the digit checks, and std::stol reads it again below.
    // For "+2" digits is 1 and the size 2, so one digit remains and the result is 2; a lone "+"
    // has size 1 and gives none.
    const std::size_t digits = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
    // At most nine digits get through, so the largest value is 999999999. That fits even a 32-bit
    // long, and std::stol cannot throw for range.
    if (text.size() <= digits || text.size() > digits + 9) return std::nullopt;
    if (text.find_first_not_of("0123456789", digits) != std::string::npos) return std::nullopt;
    return std::stol(text);
}

/// Starts a program detached from us with its output discarded; false when it could not start.
bool start_detached(const std::vector<std::string>& argv) {
    // Only a failure to start is reported. What the program does after that, including an early
    // exit with an error, is not seen here, so true does not mean that a window or viewer
    // appeared.
    try {
        process::spawn(argv, {-1, -1, true, std::nullopt});
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

// Keeps a timeout apart from a cancel, because connect treats them differently: a cancel ends the
// attempt at once, while a timeout still prints hints, as the user may not have finished typing
// the password.
enum class Wait { listening, timed_out, cancelled };

// The window belongs to another program, so its ssh gives us neither an exit status nor output;
// the local port starting to listen is the only sign of success. There are 30 rounds of one second
// each, with a progress line at 5, 10 and so on up to 30.
Wait wait_until_listening(int port, const CancelCheck& cancelled) {
    print_info("Waiting for SSH authentication in terminal window...");
    for (int i = 1; i <= 30; ++i) {
        // Sleeping comes before the first port check, since ssh has only just been asked for.
        // sleep_for returning false means the wait was cancelled.
        if (!sleep_for(seconds(1), cancelled)) return Wait::cancelled;
        if (check_port_listening(port)) return Wait::listening;
        if (i % 5 == 0) print_info(fmt::format("Still waiting... ({}s)", i));
    }
    return Wait::timed_out;
}

/// Waits for a process asked to end: 3 s, then it is killed; a cancel kills it at once.
void end_after_terminate(pid_t pid, const CancelCheck& cancelled) {
    // A steady clock keeps the 3 s limit right even if the system time is changed meanwhile. The
    // wait is cut into CANCEL_POLL slices so that a cancel is noticed between them instead of
    // after the full limit.
    const auto deadline = std::chrono::steady_clock::now() + seconds(3);
    while (!process::wait_for_exit(pid, CANCEL_POLL)) {
        if (is_cancelled(cancelled) || std::chrono::steady_clock::now() >= deadline) {
            process::kill(pid);
            return;
        }
    }
}

/// The ssh whose forward holds `local_port`, as the process table shows it now.
std::optional<pid_t> forward_pid(int local_port) {
    // Looks by arguments and not by a pid we know, since ssh started with "-f" carries on in a
    // different process from the one we spawned. The first match in the table is taken.
    for (const auto& p : process::list_processes()) {
        if (is_ssh_process(p) && forwards_rdp_port(p.args, local_port)) return p.pid;
    }
    return std::nullopt;
}

/// What ssh wrote to its error output, read from an unlinked file it may still hold.
std::string read_all(int fd) {
    // The child writes through a descriptor that shares this file's offset, so after its last
    // write the offset stands at the end. Without the rewind below, the read would find nothing.
    std::string out;
    ::lseek(fd, 0, SEEK_SET);
    // Reading stops at the current end of the file or at a read error, and whatever was collected
    // by then is returned.
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

// The outcome of start_direct. The pid is set on success and on cancel, and empty when the start
// failed; detail holds text only for a failed start.
struct DirectStart {
    RDPForwardFailure failure = RDPForwardFailure::none;
    std::string detail;
    std::optional<pid_t> pid;
};

/// The exit status of our child `pid` once it ends, looking at `cancelled` meanwhile; none when
/// cancelled first. The child is then asked to end, so that ssh at its password prompt puts the
/// terminal's echo back, and killed after 3 s.
std::optional<int> wait_for_child(pid_t pid, const CancelCheck& cancelled) {
    // The pause starts at 5 ms and doubles, 10, 20, 40 and on, until CANCEL_POLL caps it. A quick
    // failure is seen almost at once, while a long wait for a password costs little processor
    // time.
    for (std::chrono::milliseconds pause{5};; pause = std::min(pause * 2, CANCEL_POLL)) {
        // The exit status is looked at before sleeping, so a child that has already ended is
        // reported even if a cancel arrives in the same round.
        if (const auto status = process::poll_exit(pid)) return status;
        if (!sleep_for(pause, cancelled)) {
            process::terminate(pid);
            // The kill is only for a child that ignored the request for 3 s. The wait after it
            // gives the killed process time to be gone before the caller uses the terminal again.
            if (!process::wait_for_exit(pid, seconds(3))) process::kill(pid);
            process::wait_for_exit(pid, seconds(3));
            return std::nullopt;
        }
    }
}

/// Direct start: ssh runs in the foreground, where it asks for a password on our terminal, and
/// its error output is kept. With "-f" and ExitOnForwardFailure it goes to the background only
/// once the forward listens, and the process we started ends with 0. However long the user takes
/// to type, we wait: returning sooner would hand the terminal to the shell while ssh still reads
/// it, and the rest of the password would run as a command.
DirectStart start_direct(const std::vector<std::string>& args, const CancelCheck& cancelled) {
    // mkstemp replaces the six X characters in this string, so it has to be a writable local copy.
    std::string path = (std::filesystem::temp_directory_path() / "orvel_ssh_err_XXXXXX").string();
    const int err = ::mkstemp(path.data());
    // With the name removed at once, no file is left behind however we end; the data lives until
    // the last descriptor on it closes. If mkstemp failed, the start goes on and only the error
    // text is lost.
    if (err >= 0) ::unlink(path.c_str());
    // The descriptor is ours to close, so each return below calls this first. After a failed start
    // it must come after read_all, which still needs the descriptor.
    const auto close_err = [err] {
        if (err >= 0) ::close(err);
    };
    pid_t pid = -1;
    process::EndOnInterrupt asking;  // a Ctrl-C at the password prompt ends ssh with us
    // The spawn and the naming of the pid sit in one scope with the hold, so that an interrupt
    // does not fall between them and leave an ssh running that nobody knows to end.
    try {
        const process::InterruptsHeld held;
        pid = process::spawn(args, {-1, err, false, std::nullopt});
        asking.name(pid);
    } catch (const std::system_error& e) {
        close_err();
        print_error("ssh command not found");
        print_info("Make sure OpenSSH client is installed");
        return {RDPForwardFailure::start_failed, e.what(), std::nullopt};
    }
    const auto status = wait_for_child(pid, cancelled);
    // From here ssh has either ended or been stopped by wait_for_child, so there is nothing left
    // for an interrupt to end.
    asking.release();
    // No status means cancelled, not failed, and no troubleshooting text is printed. The pid is
    // still handed back so that the result names the process concerned.
    if (!status) {
        close_err();
        return {RDPForwardFailure::cancelled, "", pid};
    }
    // With ExitOnForwardFailure a busy local port also ends here with a non-zero status, as does a
    // refused login or a proxy command that cannot connect.
    if (*status != 0) {
        const std::string output = err >= 0 ? read_all(err) : "";
        close_err();
        print_error("Failed to create tunnel");
        print_line();
        print_line("Possible issues:");
        print_line("  1. SOCKS5 proxy not working: orvel test");
        print_line("  2. Can't reach target: check hostname/IP");
        print_line("  3. SSH authentication failed: check credentials");
        print_line("  4. netcat not installed: install nmap-ncat");
        // The same cleaned and trimmed text is printed and returned as the failure detail, so the
        // result never carries the raw bytes from ssh.
        const std::string shown = text::terminal_safe(text::trim_right(output));
        if (!output.empty()) {
            print_line();
            print_line("Error output:");
            print_line(shown);
        }
        return {RDPForwardFailure::start_failed, shown, std::nullopt};
    }
    close_err();
    // This pid is that of the process we started, which has already ended with 0 after handing
    // over to the background one. connect replaces it with the pid found in the process table when
    // there is one.
    return {RDPForwardFailure::none, "", pid};
}

// Printed before falling back from a terminal window to a direct ssh in a non-interactive run,
// where nobody may be present to answer a password prompt. Only the first line differs between
// platforms.
void direct_fallback_warnings(const std::string& first) {
    print_warn(first);
    print_warn("If password authentication is required, the connection will fail.");
    print_info("Consider setting up SSH key authentication:");
    print_line("  ssh-copy-id trainee@<target-hostname>");
}

// Tries the commands in the order terminal_commands gives them and stops at the first that starts;
// one that is missing or fails to start passes the turn to the next. True says only that an
// emulator was started, so connect still has to wait for the port.
bool open_linux_terminal(const std::vector<std::string>& args) {
    print_info("Opening terminal for SSH authentication...");
    for (const auto& cmd : RDPManager::terminal_commands(args)) {
        if (!process::find_executable(cmd.front())) continue;
        if (!start_detached(cmd)) continue;
        print_info(fmt::format("Launched {} for SSH connection", cmd.front()));
        print_info("Enter your password in the terminal window if prompted");
        return true;
    }
    return false;
}

// Terminal.app is given a script file to open instead of a command line. A failure at any step,
// thrown or returned, becomes a warning and false, which lets connect fall back to a direct ssh.
bool open_macos_terminal(const std::vector<std::string>& args) {
    print_info("Opening Terminal.app for SSH authentication...");
    try {
        // The file needs its execute permission because Terminal runs a .command file as a
        // program, and it must outlive this function, as Terminal reads it after "open" has
        // returned.
        const std::string script =
            fs::write_fresh_temp_file(".command", RDPManager::macos_launch_script(args), std::filesystem::perms(0755))
                .string();
        // Clears the extended attributes of the new script. The result is not looked at: if this
        // does not work, opening the script is tried all the same.
        process::run({"xattr", "-cr", script}, seconds(10));
        const auto r = process::run({"open", "-a", "Terminal", script}, seconds(10));
        // All three conditions are needed, since a run that never started or ran out of its 10 s
        // has no meaningful exit code. An exit code of 0 means the request was accepted, not that
        // ssh has logged in.
        if (r.started && !r.timed_out && r.exit_code == 0) {
            print_info("Launched Terminal.app for SSH connection");
            print_info("Enter your password in the terminal window if prompted");
            return true;
        }
        print_warn("Failed to open Terminal.app: " + text::trim(r.output));
    } catch (const std::exception& e) {
        print_warn(std::string("Failed to create terminal script: ") + e.what());
    }
    return false;
}

// The script goes through "start", which opens a new console and returns. In "start" the first
// quoted argument is the window title, which is why a title comes before the script path; without
// one, a quoted path would be taken as the title.
bool open_windows_console(const std::string& target, int local_port, const std::vector<std::string>& args) {
    print_info("Opening console window for SSH authentication...");
    const std::string script =
        fs::write_fresh_temp_file(".bat", RDPManager::windows_launch_script(target, local_port, args),
                                  std::filesystem::perms(0700))
            .string();
    process::spawn({"cmd", "/c", "start", "ORVEL SSH Tunnel", script}, {-1, -1, false, std::nullopt});
    print_info("SSH console window opened");
    print_info("Enter your password in the console window");
    return true;
}

void print_no_netcat(Platform platform) {
    if (platform == Platform::Windows) {
        print_error("netcat not found");
        print_info("Install nmap (includes ncat):");
        print_line(std::string("  • Download from: ") + NMAP_DOWNLOAD_URL);
        print_line("  • Or install via: winget install nmap");
        print_line("  • Or install via: choco install nmap");
        return;
    }
    print_error("netcat (nc) not found");
    print_info("Install netcat:");
    print_line("  • Tovanel/VOSK: sudo dnf install nmap-ncat");
    print_line("  • Ubuntu/Debian: sudo apt install netcat-openbsd");
    print_line("  • macOS: nc is pre-installed");
}

void print_no_ssh(Platform platform) {
    print_error("ssh command not found");
    if (platform == Platform::Windows) {
        print_info("OpenSSH is built into Windows 10/11:");
        print_line("  • Settings → Apps → Optional Features");
        print_line("  • Add 'OpenSSH Client'");
        print_line("  • Or run: Add-WindowsCapability -Online -Name OpenSSH.Client~~~~0.0.1.0");
    } else {
        print_info("Please install OpenSSH client");
    }
}

// Reports the outcome on screen only; callers get nothing back. with_pid changes just the wording:
// disconnect leaves the pid out after its menu, where the list has already shown it.
void close_one(const RDPTunnel& t, bool with_pid) {
    print_info(with_pid ? fmt::format("Closing tunnel on port {} (PID: {})...", t.local_port, t.pid)
                        : fmt::format("Closing tunnel on port {}...", t.local_port));
    if (RDPManager::kill_tunnel_by_pid(t.pid))
        print_success("✓ Tunnel closed successfully");
    else
        print_error("✗ Failed to close tunnel");
}

}  // namespace

// Reads the local port back out of an ssh command line. {"ssh", "-L", "13390:localhost:3389",
// "-N"} gives 13390.
std::optional<int> rdp_tunnel_local_port(const std::vector<std::string>& args) {
    const std::string joined = text::join(args, " ");
    // A cheap test on the joined text that drops ssh processes without a forward to port 3389
    // before the arguments are taken one by one.
    if (joined.find(":localhost:3389") == std::string::npos || joined.find("-L") == std::string::npos) {
        return std::nullopt;
    }
    // The bound i + 1 < size keeps args[i + 1] valid when "-L" is the last argument.
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] != "-L") continue;
        const std::string& spec = args[i + 1];
        const auto colon = spec.find(':');
        if (colon == std::string::npos) continue;
        const std::string port = spec.substr(0, colon);
        if (port.empty() || port.size() > 9 || port.find_first_not_of("0123456789") != std::string::npos) {
            return std::nullopt;
        }
        return std::stoi(port);
    }
    return std::nullopt;
}

// Compares the whole spec for equality, so port 1339 does not match a forward on 13390. Both
// spellings ssh accepts are covered: "-L" joined to its value, and "-L" followed by it as the next
// argument.
bool forwards_rdp_port(const std::vector<std::string>& args, int local_port) {
    const std::string spec = rdp_forward_spec(local_port);
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "-L" + spec) return true;
        if (args[i] == "-L" && i + 1 < args.size() && args[i + 1] == spec) return true;
    }
    return false;
}

// A snapshot: a listed process may end before the caller acts on its pid. The order is that of the
// process table, and disconnect numbers its menu by it.
std::vector<RDPTunnel> find_ssh_tunnels_for_rdp() {
    std::vector<RDPTunnel> tunnels;
    for (const auto& p : process::list_processes()) {
        if (!is_ssh_process(p)) continue;
        if (const auto port = rdp_tunnel_local_port(p.args)) {
            tunnels.push_back({p.pid, *port, text::join(p.args, " ")});
        }
    }
    return tunnels;
}

// Returns a plain argument vector with no quoting; the script and terminal builders quote it for
// their own shells. The names are not checked here, so the caller must already have refused ones
// that begin with "-".
std::vector<std::string> RDPManager::ssh_args(Platform platform, const std::string& proxy_command,
                                              const std::string& user, const std::string& target, int local_port,
                                              int remote_port) {
    // Used as the configuration file, the null device keeps the user's and the system's ssh
    // settings from changing this connection; used as the known-hosts file, it means no host keys
    // are remembered.
    const std::string null = null_device(platform);
    std::vector<std::string> args{"ssh", "-F", null, "-o", "ProxyCommand=" + proxy_command, "-o",
                                  "ServerAliveInterval=60", "-o", "ServerAliveCountMax=3", "-o",
                                  "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=" + null, "-o",
                                  "LogLevel=ERROR",
                                  // Without these a port someone else holds still gives a running ssh
                                  // (bound on the other address family, or not at all), and the busy
                                  // port then looks like our forward.
                                  "-o", "ExitOnForwardFailure=yes", "-o", "AddressFamily=inet", "-L",
                                  fmt::format("{}:localhost:{}", local_port, remote_port), "-N"};
    // On Windows ssh stays in the foreground and its console window carries the tunnel. Elsewhere
    // "-f" sends it to the background after login, which is what lets start_direct see the first
    // process end while the forward lives on.
    if (platform != Platform::Windows) args.push_back("-f");
    args.push_back(user + "@" + target);
    return args;
}

// The ssh line blocks for as long as the tunnel lives, so the banner and the notes have to come
// before it, and the "disconnected" text after it appears only once ssh has ended.
std::string RDPManager::windows_launch_script(const std::string& target, int local_port,
                                              const std::vector<std::string>& ssh_args) {
    const std::string rule = "echo " + std::string(46, '=');
    std::vector<std::string> quoted;
    for (const auto& a : ssh_args) quoted.push_back(windows_quote(a));
    const std::vector<std::string> lines{"@echo off",
                                         "title ORVEL SSH Tunnel - " + target,
                                         rule,
                                         "echo ORVEL SSH Tunnel for RDP",
                                         rule,
                                         "echo.",
                                         "echo Target: " + target,
                                         fmt::format("echo Local port: {}", local_port),
                                         "echo.",
                                         "echo Enter your password below when prompted.",
                                         "echo.",
                                         "echo NOTE: After entering password, this window will",
                                         "echo       appear frozen - this is NORMAL!",
                                         "echo       The tunnel is running. Keep this window open.",
                                         rule,
                                         "echo.",
                                         text::join(quoted, " "),
                                         "echo.",
                                         rule,
                                         "echo Tunnel disconnected.",
                                         rule,
                                         "pause"};
    // Batch files use CRLF line ends; the last one completes the "pause" line, which holds the
    // window open so that the closing message or an ssh error can be read.
    return text::join(lines, "\r\n") + "\r\n";
}

// The prompt form of "read -p" belongs to bash, so the first line must go on naming bash and not a
// plain sh.
std::string RDPManager::macos_launch_script(const std::vector<std::string>& ssh_args) {
    const std::vector<std::string> lines{"#!/bin/bash",
                                         "# ORVEL SSH Tunnel Script",
                                         "# This file was auto-generated and can be deleted",
                                         "",
                                         shell_join(ssh_args),
                                         "",
                                         "# Keep terminal open while tunnel is active",
                                         "echo \"\"",
                                         "echo \"✓ SSH tunnel is running!\"",
                                         "echo \"⚠️  Keep this window open (minimize OK)\"",
                                         "echo \"   Close this window to disconnect the tunnel\"",
                                         "echo \"\"",
                                         "read -p \"Press Enter when done with RDP to close tunnel...\""};
    return text::join(lines, "\n") + "\n";
}

// The order is the order of preference, and the first element of each entry must be the program
// name, because open_linux_terminal looks that up and starts it.
std::vector<std::vector<std::string>> RDPManager::terminal_commands(const std::vector<std::string>& ssh_args) {
    // Quoted once here for the shell that bash -c starts. The "&&" after it lets the success text
    // and the prompt appear only when ssh has returned 0.
    const std::string cmd = shell_join(ssh_args);
    // The first two emulators take the command as separate arguments, so the text reaches bash
    // unchanged. The third splits a string first and needs a second layer of quoting; its prompt
    // uses underscores because read would take a second word as a variable name.
    return {
        {"gnome-terminal", "--", "bash", "-c",
         cmd + " && echo \"\" && echo \"✓ SSH tunnel is running!\" && echo \"⚠️  Keep this window open (minimize "
               "OK)\" "
               "&& echo \"   Close this window to disconnect the tunnel\" && echo \"\" && read -p \"Press Enter when "
               "done with RDP to close tunnel...\""},
        {"konsole", "-e", "bash", "-c",
         cmd +
             " && echo \"✓ SSH tunnel running - keep this window open\" && read -p \"Press Enter to close tunnel...\""},
        // xfce4-terminal takes one command string, split by its own shell-like rules.
        {"xfce4-terminal", "-e",
         "bash -c " + shell_quote(cmd + " && echo SSH tunnel running && read -p Press_Enter_to_close...")},
    };
}

// The address is the local end of the forward, never the real target. No password is written, and
// the client is told to ask for credentials.
std::string RDPManager::rdp_file_text(int local_port, const std::string& username, Platform platform) {
    const std::vector<std::string> lines{"screen mode id:i:2",
                                         "desktopwidth:i:1920",
                                         "desktopheight:i:1080",
                                         "session bpp:i:32",
                                         "compression:i:1",
                                         "keyboardhook:i:2",
                                         "connection type:i:7",
                                         "displayconnectionbar:i:1",
                                         fmt::format("full address:s:localhost:{}", local_port),
                                         "audiomode:i:0",
                                         "redirectclipboard:i:1",
                                         "authentication level:i:0",
                                         "prompt for credentials:i:1",
                                         "negotiate security layer:i:1",
                                         "administrative session:i:0",
                                         "connect to console:i:0",
                                         "username:s:" + username};
    const std::string eol = platform == Platform::Windows ? "\r\n" : "\n";
    return text::join(lines, eol) + eol;
}

// Turns the outcome into a process exit status; 130 is the shell convention for a program ended by
// Ctrl-C. A port not yet up gives 0 when ssh runs in its own window and 1 after a direct start.
int RDPConnectResult::exit_code() const {
    switch (failure) {
        case RDPForwardFailure::none:
            return 0;
        case RDPForwardFailure::cancelled:
            return 130;
        case RDPForwardFailure::not_up:
            // The user may still be typing the password in the window.
            return in_window ? 0 : 1;
        default:
            return 1;
    }
}

RDPConnectResult RDPManager::connect(const std::string& target, const std::string& user, int local_port,
                                     int remote_port, bool auto_launch, bool interactive, const RDPQuestions& questions,
                                     const CancelCheck& cancelled) {
    const Platform platform = current_platform();
    RDPConnectResult result;
    result.local_port = local_port;
    // Returns a copy of result as it stands, so in_window and ssh_pid must be stored before this
    // is called; exit_code depends on in_window.
    const auto failed = [&result](RDPForwardFailure failure, std::string detail = "") {
        result.failure = failure;
        result.detail = std::move(detail);
        return result;
    };

    print_header("RDP via SOCKS5 Proxy");
    // Checked first because ssh reaches the target only through this proxy. Without it there is no
    // point in ending a tunnel that may be working.
    if (!check_socks5_proxy_running(SOCKS5_PORT)) {
        return failed(RDPForwardFailure::no_proxy,
                      fmt::format("SOCKS5 proxy not running on {}:{}", SOCKS5_HOST, SOCKS5_PORT));
    }

    // Both end up in one "<user>@<target>" argument, where a leading "-" would be read as an option.
    for (const auto& e : {option_like_name_error("SSH user", user), option_like_name_error("target", target)}) {
        if (e) {
            print_error(*e);
            return failed(RDPForwardFailure::invalid_name, *e);
        }
    }

    if (check_port_listening(local_port)) {
        print_warn(fmt::format("Port {} is already in use", local_port));
        // The question is put only when the run is interactive and a question function was
        // supplied; otherwise the run goes ahead as if the answer were yes. A no leaves the port
        // and its holder untouched.
        if (interactive && questions.yes_no) {
            if (!questions.yes_no("Kill existing tunnel on this port? (y/n): ")) {
                return failed(RDPForwardFailure::port_busy, fmt::format("Port {} is already in use", local_port));
            }
        } else {
            print_info("Auto-killing existing tunnel (non-interactive mode)...");
        }
        print_info("Killing existing tunnel...");
        kill_tunnel(local_port, cancelled);
        // Gives the ended ssh time to release the port. The new ssh exits on a failed bind, so
        // starting it too soon would fail the whole attempt.
        if (!sleep_for(seconds(2), cancelled)) return failed(RDPForwardFailure::cancelled);
    }

    print_info("Creating SSH tunnel for RDP...");
    print_line("  Target:      " + target);
    print_line("  SSH User:    " + user);
    print_line(fmt::format("  Local port:  {}", local_port));
    print_line(fmt::format("  Remote port: {}", remote_port));

    const auto proxy = netcat_proxy_command(platform, SOCKS5_PORT, cancelled);
    if (!proxy) {
        print_no_netcat(platform);
        return failed(RDPForwardFailure::no_netcat, "netcat not found");
    }
    if (!check_command_exists("ssh")) {
        print_no_ssh(platform);
        return failed(RDPForwardFailure::no_ssh, "ssh command not found");
    }
    const auto args = ssh_args(platform, *proxy, user, target, local_port, remote_port);

    // Windows always gets a separate console. Elsewhere an interactive run uses our own terminal
    // for the password prompt, and a non-interactive one tries to open a window first, with the
    // direct start as its fallback.
    if (platform == Platform::Windows) {
        result.in_window = open_windows_console(target, local_port, args);
    } else if (!interactive) {
        result.in_window = platform == Platform::MacOS ? open_macos_terminal(args) : open_linux_terminal(args);
        if (!result.in_window) {
            direct_fallback_warnings(platform == Platform::MacOS ? "Could not open Terminal.app, trying direct SSH..."
                                                                 : "No terminal emulator found, trying direct SSH...");
        }
    }
    // A window start returns before the user has logged in, so the port is polled. A direct start
    // returns only after ssh reports the forward as set up, so one look is enough.
    bool listening = false;
    if (result.in_window) {
        const Wait wait = wait_until_listening(local_port, cancelled);
        if (wait == Wait::cancelled) return failed(RDPForwardFailure::cancelled);
        listening = wait == Wait::listening;
    } else {
        const DirectStart started = start_direct(args, cancelled);
        // Stored before the failure test so that a cancelled start still reports its pid in the
        // result.
        result.ssh_pid = started.pid;
        if (started.failure != RDPForwardFailure::none) return failed(started.failure, started.detail);
        listening = check_port_listening(local_port);
    }

    if (listening) {
        // Gives the pid of the ssh that really holds the forward: a window start has no pid until
        // now, and a direct start has that of a process already ended. If the lookup finds
        // nothing, the earlier value stays.
        if (const auto pid = forward_pid(local_port)) result.ssh_pid = pid;
        print_success("✓ Tunnel established successfully!");
        // The instructions come before the viewer is offered, so the user has the address even if
        // they decline or the viewer does not start.
        show_connection_instructions(local_port, platform);
        if (auto_launch) launch_rdp_client(local_port, user, interactive, questions, cancelled);
        return result;
    }
    print_warn("Tunnel may still be establishing...");
    // These hints make sense only where there is a separate window to look at; after a direct
    // start the user has already seen what ssh had to say.
    if (result.in_window) {
        print_info("Check the console/terminal window for status");
        print_info("Make sure you entered the correct password");
        print_info("The tunnel may take a moment to establish after authentication.");
        print_info("If successful, you can connect your RDP client.");
    }
    print_line(platform == Platform::Windows ? fmt::format("Verify with: netstat -ano | findstr :{}", local_port)
                                             : fmt::format("Verify with: ss -tlnp | grep :{}", local_port));
    print_info("If SSH key authentication is not set up, set it up with:");
    print_line(fmt::format("  ssh-copy-id {}@{}", user, target));
    return failed(RDPForwardFailure::not_up, fmt::format("Port {} is not listening", local_port));
}

// Ends each ssh whose arguments carry this forward, not just the first. True means at least one
// was sent the signal; other programs that hold the port are not touched.
bool RDPManager::kill_tunnel(int local_port, const CancelCheck& cancelled) {
    bool any = false;
    for (const auto& p : process::list_processes()) {
        if (!is_ssh_process(p) || !forwards_rdp_port(p.args, local_port)) continue;
        // A process that could not be signalled, for instance because it has ended since the table
        // was read, is skipped and does not count.
        if (process::terminate(p.pid) != process::SignalResult::sent) continue;
        any = true;
        end_after_terminate(p.pid, cancelled);
    }
    return any;
}

// Does not check what the pid belongs to, so it should come from a fresh find_ssh_tunnels_for_rdp.
// False means the signal could not be sent; after true, the process has been waited for and, if it
// was slow, killed.
bool RDPManager::kill_tunnel_by_pid(pid_t pid, const CancelCheck& cancelled) {
    if (process::terminate(pid) != process::SignalResult::sent) return false;
    end_after_terminate(pid, cancelled);
    return true;
}

// The file is readable by its owner only. It is not deleted here, since mstsc opens it some time
// after we have started it; each call makes a new one.
std::string RDPManager::create_rdp_file(int local_port, const std::string& username) {
    return fs::write_fresh_temp_file(".rdp", rdp_file_text(local_port, username, current_platform()),
                                     std::filesystem::perms(0600))
        .string();
}

// Prints text only and starts nothing. The addresses name localhost because a viewer has to
// connect to the forward; the machine behind it is reached through ssh.
void RDPManager::show_connection_instructions(int local_port, Platform platform) {
    const auto heading = [](const std::string& h) { print_line(std::string("  ") + Colors::YELLOW + h + Colors::NC); };
    print_line(fmt::format("{}Connect RDP to: localhost:{}{}", Colors::BLUE, local_port, Colors::NC));
    print_line();
    print_line("Platform-specific commands:");
    print_line();
    switch (platform) {
        case Platform::Linux:
            heading("Remmina:");
            print_line(fmt::format("    remmina -c rdp://localhost:{}", local_port));
            print_line();
            heading("xfreerdp:");
            print_line(fmt::format("    xfreerdp /v:localhost:{} /u:Administrator", local_port));
            break;
        case Platform::MacOS:
            heading("Windows App (formerly Microsoft Remote Desktop):");
            print_line("    Install from App Store if not already installed");
            print_line(fmt::format("    Open URL: rdp://localhost:{}", local_port));
            print_line();
            heading("Command line:");
            print_line(fmt::format("    open rdp://localhost:{}", local_port));
            break;
        case Platform::Windows:
            heading("Recommended - Microsoft Remote Desktop (Store):");
            print_line(std::string("    1. Install from: ") + MS_REMOTE_DESKTOP_STORE_URL);
            print_line(fmt::format("    2. Add PC → localhost:{}", local_port));
            print_line("    3. Username: trainee");
            print_line();
            heading("Built-in Remote Desktop (may have console session issues):");
            print_line(fmt::format("    mstsc /v:localhost:{}", local_port));
            break;
    }
}

void RDPManager::launch_rdp_client(int local_port, const std::string& username, bool interactive,
                                   const RDPQuestions& questions, const CancelCheck& cancelled) {
    // Answers yes by itself when the run is not interactive or no question function was given, so
    // an automatic launch goes through without a prompt.
    const auto yes = [&](const std::string& prompt) {
        return !interactive || !questions.yes_no || questions.yes_no(prompt);
    };
    try {
        switch (current_platform()) {
            case Platform::Linux:
                // Declining Remmina leads on to the offer of xfreerdp; accepting it ends the
                // choice there, so two viewers are not started for one forward.
                if (check_command_exists("remmina") && yes("Launch Remmina now? (y/n): ")) {
                    start_detached({"remmina", "-c", fmt::format("rdp://localhost:{}", local_port)});
                    return;
                }
                if (check_command_exists("xfreerdp") && yes("Launch xfreerdp now? (y/n): ")) {
                    start_detached({"xfreerdp", fmt::format("/v:localhost:{}", local_port), "/u:Administrator"});
                }
                return;
            case Platform::MacOS:
                if (yes("Open RDP in Windows App? (y/n): ")) {
                    print_info("Opening RDP connection in Windows App...");
                    start_detached({"open", fmt::format("rdp://localhost:{}", local_port)});
                    if (!sleep_for(seconds(1), cancelled)) return;
                    print_info("If Windows App is not installed, get it from the App Store");
                    print_info("(Search for 'Windows App' - formerly 'Microsoft Remote Desktop')");
                }
                return;
            case Platform::Windows:
                if (interactive) {
                    print_warn("Note: Windows built-in mstsc may have console session limitations");
                    print_info("Recommended alternative RDP clients for Windows:");
                    print_line(std::string("  • Microsoft Remote Desktop (Store): ") + MS_REMOTE_DESKTOP_STORE_URL);
                    print_line(std::string("  • FreeRDP: ") + FREERDP_WEB_URL);
                    print_info(fmt::format("Or manually connect to: localhost:{}", local_port));
                }
                if (!yes("Try launching mstsc anyway? (y/n): ")) return;
                // Has its own handler so that a file that cannot be written still leads to mstsc
                // with just the address. The file form also carries the user name, which the
                // fallback does not.
                try {
                    const std::string file = create_rdp_file(local_port, username);
                    print_info("Opening RDP connection for user: " + username);
                    start_detached({"mstsc", file});
                    print_info("RDP file created: " + file);
                    print_info("If you get 'console session' error 0x708:");
                    print_line("  1. Install Microsoft Remote Desktop from Windows Store");
                    print_line(fmt::format("  2. Open it and add PC: localhost:{}", local_port));
                    print_line("  3. Username: trainee, then enter password");
                } catch (const std::exception& e) {
                    print_warn(std::string("Failed to create RDP file: ") + e.what());
                    print_info("Falling back to direct connection...");
                    start_detached({"mstsc", fmt::format("/v:localhost:{}", local_port)});
                }
                return;
        }
    } catch (const std::exception&) {
        // Starting a viewer is a convenience; the forward itself is already up.
    }
}

// Returns 1 only when a port was asked for and no tunnel uses it. Nothing to close, a cancelled
// menu and an invalid choice return 0, and the outcome of a close is shown on screen instead of in
// the return value.
int RDPManager::disconnect(std::optional<int> port, const RDPQuestions& questions) {
    print_header("Disconnect RDP Tunnel");
    const auto tunnels = find_ssh_tunnels_for_rdp();
    if (tunnels.empty()) {
        print_warn("No RDP tunnels found");
        print_line();
        print_info("If you have a tunnel running, manually close it:");
        print_line(current_platform() == Platform::Windows
                       ? "  Get-Process | Where-Object {$_.ProcessName -eq 'ssh'} | Stop-Process"
                       : "  pkill -f 'ssh.*:localhost:3389'");
        return 0;
    }
    // A port of 0 counts as not given and leads to the list. With a real port the tunnel is closed
    // without asking, since naming it was the choice.
    if (port && *port != 0) {
        for (const auto& t : tunnels) {
            if (t.local_port != *port) continue;
            close_one(t, true);
            return 0;
        }
        print_error(fmt::format("No tunnel found on port {}", *port));
        return 1;
    }
    print_line(fmt::format("Found {} RDP tunnel(s):", tunnels.size()));
    print_line();
    for (std::size_t i = 0; i < tunnels.size(); ++i) {
        print_line(fmt::format("  {}. Port {} (PID: {})", i + 1, tunnels[i].local_port, tunnels[i].pid));
    }
    print_line();
    if (tunnels.size() == 1) {
        // Without a question function nothing is closed, the reverse of connect and the viewer
        // launch, where silence means yes. The menu below likewise falls back to "q".
        if (questions.yes_no && questions.yes_no("Close this tunnel? (y/n): ")) close_one(tunnels.front(), false);
    } else {
        print_line("Options:");
        print_line("  a) Close all tunnels");
        print_line("  1-N) Close specific tunnel");
        print_line("  q) Cancel");
        print_line();
        const std::string choice = questions.answer ? questions.answer("Your choice: ") : "q";
        if (choice == "a") {
            print_info("Closing all tunnels...");
            int closed = 0;
            for (const auto& t : tunnels) {
                // One failure does not stop the loop, so with three tunnels of which one cannot be
                // signalled, the summary reads 2/3.
                if (kill_tunnel_by_pid(t.pid)) {
                    ++closed;
                    print_line(fmt::format("  ✓ Closed port {}", t.local_port));
                } else {
                    print_line(fmt::format("  ✗ Failed to close port {}", t.local_port));
                }
            }
            print_line();
            print_success(fmt::format("Closed {}/{} tunnels", closed, tunnels.size()));
        } else if (const auto n = whole_number(choice)) {
            // The lower bound is tested first, so a negative number never reaches the unsigned
            // cast. The menu counts from 1: with three tunnels "2" closes tunnels[1], while "0"
            // and "4" are invalid.
            if (*n >= 1 && static_cast<std::size_t>(*n) <= tunnels.size())
                close_one(tunnels[*n - 1], false);
            else
                print_error("Invalid choice");
        } else {
            // Anything that is not a number lands here, so "q", an empty answer and a mistyped
            // word all leave the tunnels as they are.
            print_info("Cancelled");
        }
    }
    print_line();
    return 0;
}

}  // namespace orvel
