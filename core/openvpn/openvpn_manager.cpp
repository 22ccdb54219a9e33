/*
 * Starts, watches and stops an openvpn process that runs with raised rights, after making sure
 * that a local SOCKS5 proxy answers. Free functions build the command lines and interpret their
 * output from plain strings; the OpenVPNManager methods run those commands and turn exit codes and
 * texts into results. A connect passes through the configuration check, the proxy check, a look
 * for an existing interface, one elevated start and then a poll until the tunnel interface shows.
 * The started process outlives that call and no handle to it is kept, so later calls find it again
 * by process name and by interface. The details differ per platform, and the Linux branch is the
 * only one that can quote an openvpn log in a start failure.
 */
#include "core/openvpn/openvpn_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "core/app/constants.h"
#include "core/app/lab_settings.h"
#include "core/app/paths.h"
#include "core/fs/atomic_file.h"
#include "core/process/process_table.h"
#include "core/process/run.h"
#include "core/process/which.h"
#include "core/text/shell_quote.h"
#include "core/text/strings.h"
#include "core/tunnel/tunnel_probe.h"

namespace orvel {
namespace {

using std::chrono::seconds;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The position moves past the inserted text, so a replacement that contains the searched text,
// such as one backslash becoming two, is not matched again and the loop ends. The searched text
// must not be empty, because an empty one matches at every position.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Relies on the command having been run with separate_stderr, so that the error stream can be
// preferred over ordinary output.
std::string error_text(const process::RunResult& r) { return failure_text(r.error, r.output); }

// Tells a location, which is tested as a file, from a bare name, which is looked up as a command.
// "C:openvpn.exe" counts as a location through its second character, while "openvpn.exe" has no
// slash, backslash or drive colon and is a bare name.
bool is_path_candidate(const std::string& candidate) {
    return contains(candidate, "/") || contains(candidate, "\\") || (candidate.size() > 1 && candidate[1] == ':');
}

// Text for the user to read and copy; the program itself does not run this string.
std::string manual_command(const std::string& program, const std::string& config) {
    return "  sudo " + program + " --config \"" + config + "\"";
}

bool effective_root() { return ::geteuid() == 0; }

}  // namespace

// The order is the priority, since find_openvpn takes the first hit. Full paths come first, and
// the bare name at the end falls back to whatever the command lookup finds. Linux leaves the
// switch for the shared return below it, which also serves any value outside the enum.
std::vector<std::string> openvpn_candidates(Platform platform) {
    switch (platform) {
        case Platform::Windows:
            return {"C:\\Program Files\\OpenVPN\\bin\\openvpn.exe",
                    "C:\\Program Files (x86)\\OpenVPN\\bin\\openvpn.exe", "C:\\OpenVPN\\bin\\openvpn.exe",
                    "openvpn.exe"};
        case Platform::MacOS:
            return {"/opt/homebrew/opt/openvpn/sbin/openvpn", "/usr/local/opt/openvpn/sbin/openvpn",
                    "/opt/homebrew/bin/openvpn", "/usr/local/bin/openvpn", "openvpn"};
        case Platform::Linux:
            break;
    }
    return {"/usr/sbin/openvpn", "/usr/bin/openvpn", "openvpn"};
}

std::string openvpn_not_installed_text() {
    return std::string(
               "OpenVPN not installed.\n"
               "Please install OpenVPN:\n"
               "  Linux:   sudo dnf install openvpn   (or apt install openvpn)\n"
               "  macOS:   brew install openvpn\n"
               "  Windows: ") +
           OPENVPN_DOWNLOADS_URL;
}

std::string get_openvpn_install_instructions(Platform platform) {
    switch (platform) {
        case Platform::Linux:
            return "\nOpenVPN Installation (Linux):\n"
                   "\n  VOSK/Tovanel/Quentix:\n    sudo dnf install openvpn\n"
                   "\n  Ubuntu/Debian:\n    sudo apt install openvpn\n"
                   "\n  Arch Linux:\n    sudo pacman -S openvpn\n";
        case Platform::MacOS:
            return std::string("\nOpenVPN Installation (macOS):\n") +
                   "\n  Option 1: Homebrew (command line)\n    brew install openvpn\n"
                   "\n  Option 2: Tunnelblick (GUI - recommended)\n    Download from: " +
                   TUNNELBLICK_URL + "\n";
        case Platform::Windows:
            return std::string("\nOpenVPN Installation (Windows):\n") + "\n  Download and install from:\n    " +
                   OPENVPN_DOWNLOADS_URL +
                   "\n"
                   "\n  Or using winget:\n    winget install OpenVPNTechnologies.OpenVPN\n";
    }
    // Reached only with a value outside the enum, as each case above returns.
    return "";
}

// Builds one line for a root shell. The parts up to openvpn are joined with &&, so a failed
// removal or file creation skips the start, and its status is what the line finally exits with.
// Noclobber is set inside parentheses and so ends with that subshell. The chmods at the end let
// the unprivileged caller read the log that root wrote, and their own failures cannot replace the
// saved status.
std::string linux_start_command(const std::string& program, const std::string& config,
                                const std::optional<std::string>& unpack_dir, const std::string& library_path) {
    const std::string log = shell_quote(OpenVPNManager::OPENVPN_LOG);
    const std::string pid = shell_quote(OpenVPNManager::OPENVPN_PID);
    std::string env;
    if (unpack_dir) {
        env = "LD_LIBRARY_PATH=" + shell_quote(*unpack_dir);
        // The colon is added only together with a second directory, because the dynamic loader
        // reads an empty entry as the current directory. With "/a" and "/b" the variable becomes
        // /a:/b, with "/a" and an empty path just /a. The assignment stands directly before the
        // program, so it applies to openvpn alone.
        if (!library_path.empty()) env += ":" + shell_quote(library_path);
        env += " ";
    }
    // Root writes the log and PID file in /tmp: whatever anyone left under those names goes
    // first, and the shell makes both afresh (noclobber opens with O_EXCL, so a link planted in
    // between makes the start fail instead of redirecting root's writes). The lab's configuration
    // runs as root, so it may not run scripts. The line ends with openvpn's own status.
    return "rm -f " + log + " " + pid + " && (set -C; : > " + log + " && : > " + pid + ") && " + env +
           shell_quote(program) + " --config " + shell_quote(config) + " --script-security 1 --log " + log +
           " --writepid " + pid + " --daemon orvel-vpn; status=$?; sleep 1; chmod 644 " + log +
           " 2>/dev/null; chmod 644 " + pid + " 2>/dev/null; exit $status";
}

// With --daemon the command returns while openvpn runs on; without it osascript would keep waiting
// until the run limit in _start ends it. The words are joined for a shell, because AppleScript
// hands the whole string to one.
std::string macos_start_command(const std::string& program, const std::string& run_config) {
    return shell_join({program, "--config", run_config, "--script-security", "1", "--daemon"});
}

// Backslashes must be doubled before the quotes are escaped. A quote becomes backslash-quote; in
// the reverse order that new backslash would be doubled too, and the quote would end the
// AppleScript string early.
std::string applescript_escape(const std::string& text) {
    return replace_all(replace_all(text, "\\", "\\\\"), "\"", "\\\"");
}

// Two layers of quoting meet here: the command must already be quoted for the shell, and this
// function adds only the escaping for the AppleScript string around it.
std::string applescript_admin_script(const std::string& shell_command) {
    return "do shell script \"" + applescript_escape(shell_command) + "\" with administrator privileges";
}

// For text placed inside a double-quoted PowerShell string, where the backtick is the escape
// character and a dollar sign would start a variable. A single pass keeps the inserted backticks
// from being escaped themselves. Backslashes in paths have no special meaning there and stay as
// they are.
std::string powershell_escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '"' || c == '`' || c == '$') out += '`';
        out += c;
    }
    return out;
}

// The inner backtick-quotes put real quotes around the configuration path, since Start-Process
// joins its arguments with spaces and a path with a blank would otherwise be split. Exit status 0
// means only that a process was created, not that a tunnel is up; a refused elevation leaves $p
// empty and gives 1.
std::string windows_start_script(const std::string& program, const std::string& config) {
    return "$p = Start-Process -FilePath \"" + powershell_escape(program) + "\" -ArgumentList \"--config\", \"`\"" +
           powershell_escape(config) +
           "`\"\" -Verb RunAs -PassThru; "
           "if ($p) { $p.Id | Out-File -FilePath \"$env:USERPROFILE\\.orvel_openvpn.pid\"; exit 0 } else { exit 1 }";
}

// The closing exit 0 hides a Stop-Process that lacked the rights to end openvpn. The caller
// therefore learns from this script only that it ran; disconnect looks at the interface afterwards
// to decide whether the elevated script is needed.
std::string windows_stop_script() {
    return "$procs = Get-Process -Name openvpn -ErrorAction SilentlyContinue; "
           "if ($procs) { Stop-Process -Name openvpn -Force -ErrorAction SilentlyContinue; Start-Sleep -Seconds 2 }; "
           "exit 0";
}

// With -Wait the call returns only after the elevated PowerShell has finished, so the pause that
// follows in disconnect starts after the kill and not while the prompt is still open.
std::string windows_elevated_stop_script() {
    return "Start-Process -FilePath \"powershell\" -ArgumentList \"-ExecutionPolicy\", \"Bypass\", \"-Command\", "
           "\"Stop-Process -Name openvpn -Force\" -Verb RunAs -Wait";
}

// Gives openvpn two seconds to leave on its own before it is killed. The final true matters: when
// the first signal was enough, the second pkill finds nothing and returns 1, which osascript would
// report as an error.
std::string macos_stop_script() {
    return applescript_admin_script(
        "/usr/bin/pkill -SIGTERM -x openvpn; sleep 2; /usr/bin/pkill -SIGKILL -x openvpn 2>/dev/null; true");
}

// Words to put in front of a command's argv. Root needs none. With an askpass program, sudo -A
// gets the password from it, and env sets the variable for that one command only. Plain sudo
// remains as the last choice and has to ask on a terminal.
std::vector<std::string> elevation_prefix(bool is_root, const std::optional<std::string>& askpass) {
    if (is_root) return {};
    if (askpass) return {"env", "SUDO_ASKPASS=" + *askpass, "sudo", "-A"};
    return {"sudo"};
}

// The Linux command names one interface and answers through its exit status. The other two list
// every interface, so their output has to be searched by tun_up_from_output.
std::vector<std::string> tun_check_command(Platform platform) {
    switch (platform) {
        case Platform::Linux:
            return {"ip", "link", "show", "tun0"};
        case Platform::MacOS:
            return {"ifconfig"};
        case Platform::Windows:
            return {"ipconfig", "/all"};
    }
    return {};
}

// Meaningful only for a command that ran. For Linux the caller must look at the exit status
// itself, as tun_device_up does by returning before it gets here.
bool tun_up_from_output(Platform platform, const std::string& output) {
    switch (platform) {
        case Platform::Linux:
            return true;  // the exit status decides
        case Platform::MacOS:
            return contains(output, "10.8.0.");
        case Platform::Windows:
            return contains(output, "TAP-Windows Adapter") || contains(output, "10.8.0.");
    }
    return false;
}

std::optional<std::string> tun_ip_from_output(Platform platform, const std::string& output) {
    if (platform == Platform::Windows) return std::nullopt;
    for (const auto& line : text::lines_of(output)) {
        if (!contains(line, "inet ") || !contains(line, "10.8.0.")) continue;
        const auto words = text::words_of(line);
        for (std::size_t i = 0; i + 1 < words.size(); ++i) {
            if (words[i] != "inet") continue;
            const std::string& address = words[i + 1];
            return platform == Platform::Linux ? address.substr(0, address.find('/')) : address;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

// Windows counts with -n and takes its wait per reply in milliseconds, hence 2000 there.
std::vector<std::string> ping_command(Platform platform, const std::string& host, int count) {
    if (platform == Platform::Windows) return {"ping", "-n", std::to_string(count), "-w", "2000", host};
    return {"ping", "-c", std::to_string(count), "-W", "2", host};
}

// Error text that is only whitespace counts as empty, so "\n" on the error stream and "boom\n" on
// standard output give "boom". The result is empty when both are blank, which callers must expect.
std::string failure_text(const std::string& error_output, const std::string& standard_output) {
    const std::string error = text::trim(error_output);
    return error.empty() ? text::trim(standard_output) : error;
}

// Sorts a failed start by the words in its error text, because the exit status alone does not tell
// a refused prompt from an openvpn failure. The raw text travels in the result next to the wording
// meant for the user.
VPNConnectResult start_failure(Platform platform, const std::string& error, const std::string& program,
                               const std::string& config, const std::optional<std::string>& log_file) {
    const auto failed = [&error](VPNConnectError kind, std::string detail) {
        return VPNConnectResult{false, kind, std::move(detail), error, false, std::nullopt};
    };
    const std::string lower = text::to_lower(error);
    switch (platform) {
        case Platform::Windows:
            if (contains(lower, "canceled") || contains(lower, "cancelled"))
                return failed(VPNConnectError::elevation_refused, "UAC authorization cancelled by user");
            break;
        case Platform::MacOS:
            if (contains(error, "User canceled"))
                return failed(VPNConnectError::elevation_refused, "Authentication cancelled by user");
            break;
        case Platform::Linux:
            // Tested before the sudo and password words, since a refusal may mention those as
            // well. A text such as "password prompt cancelled" matches both tests and has to count
            // as refused, not as missing sudo rights.
            if (contains(lower, "dismissed") || contains(lower, "not authorized") || contains(lower, "cancel")) {
                return failed(VPNConnectError::elevation_refused, "Authentication cancelled by user");
            }
            if (contains(lower, "sudo") || contains(lower, "password")) {
                return failed(
                    VPNConnectError::elevation_unavailable,
                    "Sudo authentication required.\n\nTry running manually:\n" + manual_command(program, config));
            }
            break;
    }
    // Only a caller that knows the log belongs to this start passes a log file; the others get the
    // short text without log lines.
    if (log_file)
        return failed(VPNConnectError::start_failed, start_failure_message(error, program, config, *log_file));
    return failed(VPNConnectError::start_failed, "OpenVPN failed to start: " + error);
}

// Returns none when the stop command did its work, otherwise the reason. Whether it started and
// whether it timed out are looked at first, because the exit code says nothing useful in those
// cases. With status_1_is_no_match, status 1 and a silent error stream is success, while status 1
// with "sudo: a password is required" stays an error.
std::optional<std::string> stop_command_error(const process::RunResult& r, const std::string& program,
                                              bool status_1_is_no_match) {
    if (!r.started) return "cannot run " + program;
    if (r.timed_out) return "command timed out";
    if (r.exit_code == 0) return std::nullopt;
    // pkill's 1 means it found nothing to signal; sudo's own refusals also exit with 1, but
    // always say why on standard error.
    if (status_1_is_no_match && r.exit_code == 1 && text::trim(r.error).empty()) return std::nullopt;
    const std::string said = failure_text(r.error, r.output);
    return said.empty() ? "the stop command exited with status " + std::to_string(r.exit_code) : said;
}

// A check that cannot run or takes longer than five seconds counts as "not up", so false means
// only that no interface was seen.
bool tun_device_up(Platform platform) {
    const auto r = process::run(tun_check_command(platform), seconds(5));
    if (!r.started || r.timed_out) return false;
    if (platform == Platform::Linux) return r.exit_code == 0;
    return tun_up_from_output(platform, r.output);
}

// The error_code overload makes a path that cannot be examined count as absent instead of
// throwing. A bare name is returned as it stands, so it is resolved once more when the start
// command runs.
std::optional<std::string> find_openvpn(Platform platform) {
    for (const auto& candidate : openvpn_candidates(platform)) {
        std::error_code ec;
        const bool found = is_path_candidate(candidate) ? std::filesystem::is_regular_file(candidate, ec)
                                                        : check_command_exists(candidate);
        if (found) return candidate;
    }
    return std::nullopt;
}

namespace {

/// The log's last 15 lines as the failure texts show them. A log that holds nothing is shown as
/// such only when `show_empty` (openvpn that refused its options before opening the log).
std::string log_tail_section(const std::string& log_file, bool show_empty) {
    std::error_code ec;
    // Asked separately from the read, so that the text can tell an openvpn that left no log from a
    // log that is there but unreadable.
    if (!std::filesystem::exists(log_file, ec)) return "\nNo log file found \u2014 OpenVPN may not have started.\n";
    const auto log = fs::read_small_file(log_file, 16 * 1024 * 1024);
    if (!log) return "\nLog file exists at " + log_file + " but could not be read.\n";
    const std::string trimmed = text::trim(*log);
    if (trimmed.empty() && !show_empty) return "";
    const auto lines = text::lines_of(trimmed);
    // The comparison comes before the subtraction because sizes are unsigned and 10 - 15 would
    // wrap to a huge index. Forty lines give 25, so the last fifteen are shown; fifteen or fewer
    // give 0 and are shown whole.
    const std::size_t first = lines.size() > 15 ? lines.size() - 15 : 0;
    std::vector<std::string> tail(lines.begin() + static_cast<std::ptrdiff_t>(first), lines.end());
    return "\nOpenVPN log (" + log_file + "):\n" + text::join(tail, "\n") + "\n";
}

std::string manual_section(const std::string& program, const std::string& config) {
    return "\nTry running manually to diagnose:\n" + manual_command(program, config) + "\n";
}

}  // namespace

// Passes true so that an empty log still gets its heading: here openvpn did start, and its having
// written nothing is a clue in itself.
std::string connect_failure_message(const std::string& program, const std::string& config,
                                    const std::string& log_file) {
    return "OpenVPN started but TUN device not ready after timeout.\n" + log_tail_section(log_file, true) +
           manual_section(program, config);
}

std::string start_failure_message(const std::string& error_text, const std::string& program, const std::string& config,
                                  const std::string& log_file) {
    // openvpn writes its reason to its log once it has read its options, and says nothing else.
    const std::string head =
        error_text.empty() ? "OpenVPN failed to start.\n" : "OpenVPN failed to start: " + error_text + "\n";
    return head + log_tail_section(log_file, false) + manual_section(program, config);
}

// The file is a script that sudo executes, so it needs the execute bit, and 0700 gives that to the
// owner alone. The prompt line is put into the script unchanged; the caller must have quoted any
// variable part for the shell. A system error becomes false, which lets find_askpass try its next
// choice.
bool write_askpass_wrapper(const std::string& path, const std::string& prompt_line) {
    try {
        fs::write_new_private_file(path, "#!/bin/bash\n" + prompt_line + "\n", std::filesystem::perms(0700));
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

// Prefers an installed ssh-askpass that this user may execute, then a wrapper around zenity, then
// one around kdialog. Sudo reads the password from the helper's standard output, so the wrappers
// discard only the error stream. Both wrappers share one path, and each call that gets that far
// writes the script again. None makes elevation_prefix fall back to plain sudo.
std::optional<std::string> find_askpass(const std::string& kdialog_prompt) {
    for (const char* program :
         {"/usr/libexec/openssh/ssh-askpass", "/usr/lib/ssh/ssh-askpass", "/usr/bin/ssh-askpass"}) {
        std::error_code ec;
        if (std::filesystem::is_regular_file(program, ec) && ::access(program, X_OK) == 0) return std::string(program);
    }
    const std::string wrapper = OpenVPNManager::ASKPASS_WRAPPER;
    if (check_command_exists("zenity") &&
        write_askpass_wrapper(wrapper, "zenity --password --title=\"ORVEL - Authentication Required\" 2>/dev/null")) {
        return wrapper;
    }
    if (check_command_exists("kdialog") &&
        write_askpass_wrapper(wrapper, "kdialog --password " + shell_quote(kdialog_prompt) + " 2>/dev/null")) {
        return wrapper;
    }
    return std::nullopt;
}

// Takes the program path as given, without looking for the file. A missing port and port 0 both
// mean DEFAULT_SOCKS5_PORT.
OpenVPNManager::OpenVPNManager(std::string openvpn_path, std::optional<std::string> config_file,
                               std::optional<int> socks_port)
    : platform_(current_platform()),
      config_file_(std::move(config_file)),
      socks5_port_(socks_port && *socks_port != 0 ? *socks_port : DEFAULT_SOCKS5_PORT),
      pid_file_((std::filesystem::path(home_dir()) / ".orvel_openvpn.pid").string()),
      openvpn_path_(std::move(openvpn_path)) {}

// A failed search is passed on as an empty path, and the body throws once the delegated
// constructor has finished. Use locate() where a missing openvpn is an ordinary outcome.
OpenVPNManager::OpenVPNManager(std::optional<std::string> config_file, std::optional<int> socks_port)
    : OpenVPNManager(find_openvpn().value_or(""), std::move(config_file), socks_port) {
    if (openvpn_path_.empty()) throw std::runtime_error(openvpn_not_installed_text());
}

// Does the same search as the throwing constructor but answers none when nothing is found, so no
// exception is needed to ask whether openvpn is installed.
std::optional<OpenVPNManager> OpenVPNManager::locate(std::optional<std::string> config_file,
                                                     std::optional<int> socks_port) {
    auto program = find_openvpn();
    if (!program) return std::nullopt;
    return OpenVPNManager(std::move(*program), std::move(config_file), socks_port);
}

// Only the yes or no survives: a cancelled check and a dead proxy both give false. A caller that
// must tell them apart has to watch its own cancel check, as connect does.
bool OpenVPNManager::check_socks5_proxy(const CancelCheck& cancelled) const {
    return verify_socks5_tunnel(socks5_port_, SOCKS5_HOST, true, 5.0, cancelled).ok;
}

bool OpenVPNManager::_check_tun_device() const { return tun_device_up(platform_); }

std::optional<std::string> OpenVPNManager::_get_tun_ip() const {
    if (platform_ == Platform::Windows) return std::nullopt;
    const auto argv = platform_ == Platform::Linux ? std::vector<std::string>{"ip", "addr", "show", "tun0"}
                                                   : std::vector<std::string>{"ifconfig"};
    const auto r = process::run(argv, seconds(5));
    // On Linux a missing tun0 shows as a non-zero exit, so the status is checked there; on macOS
    // the listing is simply searched.
    if (!r.started || r.timed_out || (platform_ == Platform::Linux && r.exit_code != 0)) return std::nullopt;
    return tun_ip_from_output(platform_, r.output);
}

// A file that is not there is no error, and a failed removal is ignored, so clearing the file
// cannot turn a finished disconnect into a failure.
void OpenVPNManager::_clear_pid() const {
    std::error_code ec;
    std::filesystem::remove(pid_file_, ec);
}

// Runs the platform's start command once and waits for that command, not for the tunnel. An ok
// result means that it exited with 0; connect still has to poll for the interface. The 60 second
// limit includes the time the user takes to answer a password or elevation prompt.
VPNConnectResult OpenVPNManager::_start(const std::string& config, const CancelCheck& cancelled) const {
    const auto failed = [](VPNConnectError kind, std::string detail, std::string reason = "") {
        return VPNConnectResult{false, kind, std::move(detail), std::move(reason), false, std::nullopt};
    };
    process::RunOptions options;
    options.separate_stderr = true;
    options.cancelled = cancelled;
    process::RunResult r;
    if (platform_ == Platform::Windows) {
        r = process::run(
            {"powershell", "-ExecutionPolicy", "Bypass", "-Command", windows_start_script(openvpn_path_, config)},
            seconds(60), options);
    } else if (platform_ == Platform::MacOS) {
        // The root openvpn reads a private copy in /tmp, made afresh so nothing planted there is used.
        const std::string copy = MACOS_RUN_CONFIG;
        try {
            fs::write_new_private_file(copy, fs::read_file(config), std::filesystem::perms(0600));
        } catch (const std::system_error& e) {
            return failed(VPNConnectError::start_failed, std::string("Error starting OpenVPN: ") + e.what(), e.what());
        }
        // These overloads throw and stand outside the try block above; connect catches what they
        // throw and reports it as start_failed.
        std::filesystem::last_write_time(copy, std::filesystem::last_write_time(config));
        r = process::run({"osascript", "-e", applescript_admin_script(macos_start_command(openvpn_path_, copy))},
                         seconds(60), options);
    } else {
        // As root no askpass program is searched for, so no wrapper script is written either.
        std::vector<std::string> argv =
            elevation_prefix(effective_root(), effective_root() ? std::nullopt : find_askpass());
        // The whole line is one argument to bash -c behind the elevation prefix, so the file
        // clean-up, the redirections and the chmods run as root too, not just openvpn.
        for (const auto& a :
             {std::string("/bin/bash"), std::string("-c"), linux_start_command(openvpn_path_, config)}) {
            argv.push_back(a);
        }
        r = process::run(argv, seconds(60), options);
    }
    // Timeout, cancel and a command that never started are handled before the exit code, because
    // in those cases the code is not openvpn's answer.
    if (r.timed_out) return failed(VPNConnectError::start_timed_out, "OpenVPN command timed out");
    if (r.cancelled) return failed(VPNConnectError::cancelled, "Cancelled while starting OpenVPN");
    if (!r.started) {
        return failed(VPNConnectError::start_failed, "Error starting OpenVPN: cannot run the start command",
                      "cannot run the start command");
    }
    if (r.exit_code != 0) {
        // Only the Linux start gives openvpn a log; elsewhere one found there is an older run's.
        return start_failure(platform_, error_text(r), openvpn_path_, config,
                             platform_ == Platform::Linux ? std::optional<std::string>(OPENVPN_LOG) : std::nullopt);
    }
    return {true, VPNConnectError::none, "", "", false, std::nullopt};
}

// The checks that need no privileges come first, so the user sees a password prompt only when the
// configuration exists, the proxy answers and no tunnel is up yet. An interface that is already up
// is a success marked as such, and no second openvpn is started.
VPNConnectResult OpenVPNManager::connect(const std::optional<std::string>& config_file,
                                         const CancelCheck& cancelled) const {
    const auto failed = [](VPNConnectError kind, std::string detail) {
        return VPNConnectResult{false, kind, std::move(detail), "", false, std::nullopt};
    };
    const auto up = [](std::string detail, std::optional<std::string> ip, bool already) {
        return VPNConnectResult{true, VPNConnectError::none, std::move(detail), "", already, std::move(ip)};
    };
    // The argument wins over the file given at construction; that one is used only when no
    // argument is set.
    const auto chosen = config_file ? config_file : config_file_;
    if (!chosen) return failed(VPNConnectError::no_config, "No OpenVPN configuration file specified");
    const std::string config = expand_home(*chosen);
    std::error_code ec;
    // A path that cannot be examined, for example inside a folder without access rights, is
    // reported as not found too.
    if (!std::filesystem::exists(config, ec)) {
        return failed(VPNConnectError::config_not_found, "Configuration file not found: " + config);
    }
    // What the check answered is kept, so that telling a cancel from a dead proxy takes no further look.
    bool cancel_seen = false;
    // Once true the flag stays true and the caller's check is not asked again, so a check that
    // answers true a single time still counts as a cancel.
    const CancelCheck watched = [&] { return cancel_seen = cancel_seen || is_cancelled(cancelled); };
    if (!check_socks5_proxy(watched)) {
        if (cancel_seen) {
            return failed(VPNConnectError::cancelled, "Cancelled while checking the SOCKS5 proxy");
        }
        return failed(VPNConnectError::proxy_unavailable,
                      "SOCKS5 proxy not available at 127.0.0.1:" + std::to_string(socks5_port_) +
                          "\nStart wstunnel first: orvel connect <lab-url>");
    }
    if (_check_tun_device()) {
        const auto ip = _get_tun_ip();
        return up("VPN already connected (IP: " + ip.value_or("unknown") + ")", ip, true);
    }

    try {
        VPNConnectResult started = _start(config, cancelled);
        if (!started.ok) return started;
    } catch (const std::exception& e) {
        return failed(VPNConnectError::start_failed, std::string("Error starting OpenVPN: ") + e.what());
    }
    // Sleeps first and looks afterwards, so the last look follows the last pause. CONNECT_TIMEOUT
    // counts polls, and each look may take up to five seconds itself, so the wait can last longer
    // than that many seconds. A cancel or a timeout ends only the waiting: openvpn stays started,
    // and disconnect is what stops it.
    for (int poll = 0; poll < CONNECT_TIMEOUT; ++poll) {
        if (!sleep_for(seconds(1), cancelled)) {
            return failed(VPNConnectError::cancelled, "Cancelled while waiting for the VPN interface");
        }
        if (_check_tun_device()) {
            const auto ip = _get_tun_ip();
            return up("VPN connected successfully! IP: " + ip.value_or("unknown"), ip, false);
        }
    }
    return failed(VPNConnectError::device_not_up, connect_failure_message(openvpn_path_, config));
}

// Finds openvpn by process name, not by a stored PID, so it also works from a manager object that
// did not start the connection. Once a stop command has gone through, a cancel during a pause
// returns success with "signal sent" and leaves the PID file, since the outcome was not checked.
Outcome OpenVPNManager::disconnect(const CancelCheck& cancelled) const {
    const Outcome signal_sent{true, "VPN disconnect signal sent"};
    const auto error = [](const std::string& text) { return Outcome{false, "Error disconnecting: " + text}; };
    process::RunOptions options;
    options.separate_stderr = true;
    options.cancelled = cancelled;  // a password prompt left open must not hold a cancel up
    const auto powershell = [&options](const std::string& script, seconds limit) {
        return process::run({"powershell", "-ExecutionPolicy", "Bypass", "-Command", script}, limit, options);
    };
    try {
        switch (platform_) {
            case Platform::Windows: {
                if (const auto e =
                        stop_command_error(powershell(windows_stop_script(), seconds(30)), "powershell", false)) {
                    return error(*e);
                }
                // A second, elevated attempt is made only while an interface is still seen, which
                // spares the user the prompt when the first script was enough.
                if (_check_tun_device()) {
                    if (const auto e = stop_command_error(powershell(windows_elevated_stop_script(), seconds(60)),
                                                          "powershell", false)) {
                        return error(*e);
                    }
                    if (!sleep_for(seconds(2), cancelled)) return signal_sent;
                }
                _clear_pid();
                // A TAP adapter stays listed after openvpn has gone, so an interface still seen
                // proves nothing here.
                return {true, _check_tun_device() ? "VPN disconnect signal sent" : "VPN disconnected successfully"};
            }
            case Platform::MacOS: {
                if (const auto e =
                        stop_command_error(process::run({"osascript", "-e", macos_stop_script()}, seconds(60), options),
                                           "osascript", false)) {
                    return error(*e);
                }
                if (!sleep_for(seconds(1), cancelled)) return signal_sent;
                _clear_pid();
                return {true, _check_tun_device() ? "VPN disconnect signal sent" : "VPN disconnected successfully"};
            }
            case Platform::Linux: {
                const bool root = effective_root();
                // Worked out once and used for both signals, so the askpass search and any wrapper
                // script are not repeated before the second one.
                const auto prefix = elevation_prefix(root, root ? std::nullopt : find_askpass());
                // Nothing to signal is no error here. With no openvpn running, pkill returns 1
                // silently, the pause passes, _still_up finds nothing and the disconnect ends as a
                // success. The first word of argv, such as sudo, is the program named if the
                // command cannot be run.
                const auto signal_all = [&](const char* signal) {
                    std::vector<std::string> argv = prefix;
                    for (const char* a : {"pkill", signal, "-x", "openvpn"}) argv.emplace_back(a);
                    return stop_command_error(process::run(argv, seconds(60), options), argv.front(), true);
                };
                if (const auto e = signal_all("-SIGTERM")) return error(*e);
                if (!sleep_for(seconds(2), cancelled)) return signal_sent;
                // Pkill reports only that a signal was sent, so the process list and the interface
                // decide whether the process has to be killed.
                if (!_still_up()) {
                    _clear_pid();
                    return {true, "VPN disconnected successfully"};
                }
                if (const auto e = signal_all("-SIGKILL")) return error(*e);
                if (!sleep_for(seconds(1), cancelled)) return signal_sent;
                _clear_pid();
                // After the kill signal anything left is a real failure, and the text from
                // _still_up tells the user what remains.
                if (const auto left = _still_up()) return error(*left);
                return {true, "VPN forcefully disconnected"};
            }
        }
    } catch (const std::exception& e) {
        return error(e.what());
    }
    // Reached only with a platform value outside the enum, since each case above returns.
    return {false, "Please disconnect using your OpenVPN client application"};
}

// Returns what is left as text instead of a flag, so the caller can use it directly as the error.
// Processes are looked at first because they give a PID to act on; tun0 counts as left over even
// when no openvpn process is found.
std::optional<std::string> OpenVPNManager::_still_up() const {
    for (const auto& p : process::list_processes()) {
        if (p.name == "openvpn") return "openvpn is still running (PID " + std::to_string(p.pid) + ")";
    }
    if (_check_tun_device()) return "tun0 is still up";
    return std::nullopt;
}

// Looks at everything afresh and blocks while it does, with no way to cancel. The address may be
// missing although connected is true, for instance on Windows.
VPNStatus OpenVPNManager::get_status() const {
    VPNStatus status;
    status.socks5_available = check_socks5_proxy();
    status.connected = _check_tun_device();
    if (status.connected) status.local_ip = _get_tun_ip();
    return status;
}

// Two pings have to fit into ten seconds. The exit status of ping decides, and its output is not
// read.
Outcome OpenVPNManager::test_connectivity() const {
    const auto r = process::run(ping_command(platform_, VPN_GATEWAY, 2), seconds(10));
    if (r.timed_out) return {false, "Ping timed out"};
    if (!r.started) return {false, "Connectivity test failed: ping could not be started"};
    if (r.exit_code == 0) return {true, std::string("VPN connectivity OK - can reach gateway ") + VPN_GATEWAY};
    return {false, std::string("Cannot reach VPN gateway ") + VPN_GATEWAY};
}

// Runs all four checks even when an early one fails, so the report shows each result on its own.
VPNTestReport OpenVPNManager::run_full_test() const {
    VPNTestReport report;
    report.socks5_proxy =
        check_socks5_proxy() ? VPNTestEntry{true, "SOCKS5 proxy available at 127.0.0.1:" + std::to_string(socks5_port_)}
                             : VPNTestEntry{false, "SOCKS5 proxy not available. Start wstunnel first."};
    report.tun_device = _check_tun_device()
                            ? VPNTestEntry{true, "TUN device active with IP " + _get_tun_ip().value_or("unknown")}
                            : VPNTestEntry{false, "TUN device not found. VPN may not be connected."};
    const Outcome gateway = test_connectivity();
    report.vpn_gateway = {gateway.ok, gateway.detail};
    // Pings a numeric address, so no name is looked up: the entry tells whether hosts beyond the
    // gateway can be reached.
    const auto r = process::run(ping_command(platform_, "8.8.8.8", 1), seconds(5));
    if (r.timed_out) {
        report.dns_resolution = {false, "DNS test failed: ping timed out"};
    } else if (!r.started) {
        report.dns_resolution = {false, "DNS test failed: ping could not be started"};
    } else {
        report.dns_resolution = r.exit_code == 0 ? VPNTestEntry{true, "Internet reachable through VPN"}
                                                 : VPNTestEntry{false, "Cannot reach internet through VPN"};
    }
    report.all_passed = report.socks5_proxy.passed && report.tun_device.passed && report.vpn_gateway.passed;
    return report;
}

}  // namespace orvel
