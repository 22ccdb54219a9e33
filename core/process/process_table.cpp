#include "core/process/process_table.h"

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "core/process/process_table_text.h"
#include "core/process/run.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#endif

#if defined(__linux__)
#include <dirent.h>

#include "core/process/linux_socket_table.h"
#endif

namespace orvel::process {

namespace {

#if !defined(__linux__)
// ps, lsof, netstat and PowerShell answer in well under a second; this only stops a hung one.
constexpr std::chrono::seconds kQueryLimit{10};

std::optional<std::string> query(const std::vector<std::string>& argv) {
    const auto r = run(argv, kQueryLimit);
    if (!r.started || r.timed_out) return std::nullopt;
    return r.output;
}

void drop_owners(std::vector<ListeningSocket>& sockets) {
    for (auto& s : sockets) s.owner.reset();
}
#endif

}  // namespace

// ---------------------------------------------------------------------------------------
// POSIX (Linux and macOS): existence and signals.
#if !defined(_WIN32)

namespace {

/// An exited child of ours stays a zombie until it is waited for; waiting here is what lets
/// a tunnel that died at once be seen as gone.
void reap_if_our_child(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) < 0 && errno == EINTR) {
    }
}

bool is_zombie(pid_t pid);

SignalResult send_signal(pid_t pid, int sig) {
    // kill() with 0 or a negative PID reaches whole process groups.
    if (pid <= 0) return SignalResult::no_such_process;
    reap_if_our_child(pid);
    if (::kill(pid, sig) == 0) return SignalResult::sent;
    return errno == EPERM ? SignalResult::access_denied : SignalResult::no_such_process;
}

}  // namespace

bool exists(pid_t pid) {
    if (pid <= 0) return false;
    reap_if_our_child(pid);
    // EPERM: it is there, it just is not ours to signal.
    if (::kill(pid, 0) != 0 && errno != EPERM) return false;
    return !is_zombie(pid);
}

SignalResult terminate(pid_t pid) { return send_signal(pid, SIGTERM); }
SignalResult kill(pid_t pid) { return send_signal(pid, SIGKILL); }

bool wait_for_exit(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto pause = std::chrono::milliseconds(1);
    while (exists(pid)) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    return true;
}

#endif

// ---------------------------------------------------------------------------------------
// Linux: /proc and netlink.
#if defined(__linux__)

namespace {

std::optional<std::string> read_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buf[4096];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            if (n < 0) return std::nullopt;
            return text;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
}

std::string proc_path(pid_t pid, const char* file) { return "/proc/" + std::to_string(pid) + "/" + file; }

/// The state letter of /proc/<pid>/stat, or none when the process is gone or hidden.
std::optional<char> process_state(pid_t pid) {
    const auto stat = read_file(proc_path(pid, "stat"));
    if (!stat) return std::nullopt;
    // The name in parentheses may hold blanks and ')' itself; the state follows the last ')'.
    const auto close = stat->rfind(')');
    if (close == std::string::npos || close + 2 >= stat->size()) return std::nullopt;
    return (*stat)[close + 2];
}

bool is_zombie(pid_t pid) {
    const auto state = process_state(pid);
    return state && (*state == 'Z' || *state == 'X');
}

/// Readable and not a zombie (a zombie's files read as empty or stale).
bool readable_and_live(pid_t pid) {
    const auto state = process_state(pid);
    return state && *state != 'Z' && *state != 'X';
}

}  // namespace

std::optional<std::string> name(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    auto comm = read_file(proc_path(pid, "comm"));
    if (!comm || !readable_and_live(pid)) return std::nullopt;
    if (!comm->empty() && comm->back() == '\n') comm->pop_back();
    return comm;
}

std::optional<std::vector<std::string>> command_line(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    const auto raw = read_file(proc_path(pid, "cmdline"));
    if (!raw || !readable_and_live(pid)) return std::nullopt;
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < raw->size()) {
        auto end = raw->find('\0', start);
        if (end == std::string::npos) end = raw->size();
        args.emplace_back(*raw, start, end - start);
        start = end + 1;
    }
    return args;
}

std::vector<ProcessInfo> list_processes() {
    std::vector<ProcessInfo> out;
    DIR* proc = ::opendir("/proc");
    if (!proc) return out;
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        auto n = name(static_cast<pid_t>(pid));
        if (!n) continue;  // gone meanwhile, or a zombie
        ProcessInfo info;
        info.pid = static_cast<pid_t>(pid);
        info.name = std::move(*n);
        info.args = command_line(info.pid).value_or(std::vector<std::string>{});
        out.push_back(std::move(info));
    }
    ::closedir(proc);
    return out;
}

std::optional<std::vector<ListeningSocket>> listening_tcp_sockets(bool with_owners) {
    auto sockets = linux_table::listening_from_netlink();
    if (!sockets) sockets = linux_table::listening_from_proc();
    if (!sockets || !with_owners) return sockets;

    std::set<unsigned long> inodes;
    for (const auto& s : *sockets)
        if (s.inode != 0) inodes.insert(s.inode);
    const auto owners = linux_table::socket_owners(inodes);
    std::vector<ListeningSocket> out;
    out.reserve(sockets->size());
    for (auto& s : *sockets) {
        const auto it = owners.find(s.inode);
        if (it == owners.end()) {
            out.push_back(std::move(s));
            continue;
        }
        for (const pid_t pid : it->second) {
            out.push_back(s);
            out.back().owner = pid;
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// macOS: ps and lsof.
#elif defined(__APPLE__)

namespace {

std::optional<std::string> ps_field(const std::vector<std::string>& argv, pid_t pid) {
    const auto out = query(argv);
    if (!out) return std::nullopt;
    for (auto& line : text::parse_pid_lines(*out))
        if (line.pid == pid) return std::move(line.rest);
    return std::nullopt;
}

bool is_zombie(pid_t pid) {
    const auto state = ps_field(text::process_state_command(pid), pid);
    return state && !state->empty() && state->front() == 'Z';
}

}  // namespace

std::optional<std::string> name(pid_t pid) {
    if (pid <= 0 || is_zombie(pid)) return std::nullopt;
    return ps_field(text::process_name_command(Platform::MacOS, pid), pid);
}

std::optional<std::vector<std::string>> command_line(pid_t pid) {
    if (pid <= 0 || is_zombie(pid)) return std::nullopt;
    const auto args = ps_field(text::process_args_command(Platform::MacOS, pid), pid);
    if (!args) return std::nullopt;
    return text::split_blanks(*args);
}

std::vector<ProcessInfo> list_processes() {
    const auto names = query(text::process_names_command(Platform::MacOS));
    const auto args = query(text::process_args_command(Platform::MacOS));
    if (!names) return {};
    std::map<pid_t, std::string> arg_lines;
    if (args)
        for (auto& line : text::parse_pid_lines(*args)) arg_lines[line.pid] = std::move(line.rest);
    std::vector<ProcessInfo> out;
    for (auto& line : text::parse_pid_lines(*names)) {
        ProcessInfo info;
        info.pid = line.pid;
        info.name = std::move(line.rest);
        if (const auto it = arg_lines.find(line.pid); it != arg_lines.end()) info.args = text::split_blanks(it->second);
        out.push_back(std::move(info));
    }
    return out;
}

std::optional<std::vector<ListeningSocket>> listening_tcp_sockets(bool with_owners) {
    const auto r = run(text::listening_sockets_command(Platform::MacOS), kQueryLimit);
    // lsof exits 1 when it found nothing to show.
    if (!r.started || r.timed_out || (r.exit_code != 0 && !r.output.empty())) return std::nullopt;
    auto sockets = text::parse_lsof_listeners(r.output);
    if (!with_owners) drop_owners(sockets);
    return sockets;
}

// ---------------------------------------------------------------------------------------
// Windows: process handles for life and death, PowerShell and netstat for the tables.
#elif defined(_WIN32)

namespace {

std::optional<ProcessInfo> windows_process(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    const auto out = query(text::process_name_command(Platform::Windows, pid));
    if (!out) return std::nullopt;
    for (auto& p : text::parse_windows_processes(*out))
        if (p.pid == pid) return std::move(p);
    return std::nullopt;
}

SignalResult end_process(pid_t pid) {
    if (pid <= 0) return SignalResult::no_such_process;
    HANDLE h = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
    if (!h)
        return ::GetLastError() == ERROR_ACCESS_DENIED ? SignalResult::access_denied : SignalResult::no_such_process;
    const BOOL ok = ::TerminateProcess(h, 1);
    const DWORD error = ::GetLastError();
    ::CloseHandle(h);
    if (ok) return SignalResult::sent;
    return error == ERROR_ACCESS_DENIED ? SignalResult::access_denied : SignalResult::no_such_process;
}

}  // namespace

bool exists(pid_t pid) {
    if (pid <= 0) return false;
    HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (!h) return ::GetLastError() == ERROR_ACCESS_DENIED;
    const bool alive = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    ::CloseHandle(h);
    return alive;
}

std::optional<std::string> name(pid_t pid) {
    auto p = windows_process(pid);
    if (!p) return std::nullopt;
    return std::move(p->name);
}

std::optional<std::vector<std::string>> command_line(pid_t pid) {
    auto p = windows_process(pid);
    if (!p) return std::nullopt;
    return std::move(p->args);
}

std::vector<ProcessInfo> list_processes() {
    const auto out = query(text::process_names_command(Platform::Windows));
    if (!out) return {};
    return text::parse_windows_processes(*out);
}

// Windows has no polite request that a console program must heed; both end it.
SignalResult terminate(pid_t pid) { return end_process(pid); }
SignalResult kill(pid_t pid) { return end_process(pid); }

bool wait_for_exit(pid_t pid, std::chrono::milliseconds limit) {
    HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (!h) return !exists(pid);
    const DWORD r = ::WaitForSingleObject(h, static_cast<DWORD>(limit.count()));
    ::CloseHandle(h);
    return r != WAIT_TIMEOUT;
}

std::optional<std::vector<ListeningSocket>> listening_tcp_sockets(bool with_owners) {
    const auto out = query(text::listening_sockets_command(Platform::Windows));
    if (!out) return std::nullopt;
    auto sockets = text::parse_netstat_listeners(*out);
    if (!with_owners) drop_owners(sockets);
    return sockets;
}

#endif

}  // namespace orvel::process
