#include "core/process/process_table_text.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

#include <cstdint>
#include <cstring>

namespace orvel::process::text {

namespace {

const char* const kPowerShellProcesses =
    "Get-CimInstance Win32_Process%s | Select-Object ProcessId,Name,CommandLine | ConvertTo-Csv -NoTypeInformation";

std::vector<std::string> powershell(const std::string& script) {
    return {"powershell", "-NoProfile", "-NonInteractive", "-Command", script};
}

std::string windows_process_query(const std::string& filter) {
    std::string script = kPowerShellProcesses;
    return script.replace(script.find("%s"), 2, filter);
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && (is_blank(s.front()) || s.front() == '\n')) s.remove_prefix(1);
    while (!s.empty() && (is_blank(s.back()) || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

template <typename F>
void for_each_line(std::string_view text, F&& f) {
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        f(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

std::optional<long> parse_number(std::string_view s, int base = 10) {
    // Within a long: 18 decimal or 15 hex digits.
    if (s.empty() || s.size() > (base == 16 ? 15u : 18u)) return std::nullopt;
    long value = 0;
    for (char c : s) {
        int digit = -1;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        if (digit < 0) return std::nullopt;
        value = value * base + digit;
    }
    return value;
}

std::optional<pid_t> parse_pid(std::string_view s) {
    const auto n = parse_number(trim(s));
    if (!n || *n <= 0 || *n > 0x7fffffff) return std::nullopt;
    return static_cast<pid_t>(*n);
}

std::optional<int> parse_port(std::string_view s) {
    const auto n = parse_number(s);
    if (!n || *n > 65535) return std::nullopt;
    return static_cast<int>(*n);
}

/// "<address>:<port>", the address possibly in brackets; the port after the last colon.
bool split_endpoint(std::string_view endpoint, std::string& address, int& port) {
    const auto colon = endpoint.rfind(':');
    if (colon == std::string_view::npos) return false;
    const auto p = parse_port(endpoint.substr(colon + 1));
    if (!p) return false;
    std::string_view host = endpoint.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // A zone index ("fe80::1%4") is not part of the address text.
    if (const auto pct = host.find('%'); pct != std::string_view::npos) host = host.substr(0, pct);
    address = std::string(host);
    port = *p;
    return true;
}

std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_blank(line[i])) ++i;
        const std::size_t start = i;
        while (i < line.size() && !is_blank(line[i])) ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

}  // namespace

std::vector<std::string> process_names_command(Platform platform) {
    if (platform == Platform::Windows) return powershell(windows_process_query(""));
    return {"ps", "-axww", "-o", "pid=,ucomm="};
}

std::vector<std::string> process_args_command(Platform platform) {
    if (platform == Platform::Windows) return powershell(windows_process_query(""));
    return {"ps", "-axww", "-o", "pid=,args="};
}

std::vector<std::string> process_name_command(Platform platform, pid_t pid) {
    if (platform == Platform::Windows)
        return powershell(windows_process_query(" -Filter \"ProcessId=" + std::to_string(pid) + "\""));
    return {"ps", "-ww", "-o", "pid=,ucomm=", "-p", std::to_string(pid)};
}

std::vector<std::string> process_args_command(Platform platform, pid_t pid) {
    if (platform == Platform::Windows) return process_name_command(platform, pid);
    return {"ps", "-ww", "-o", "pid=,args=", "-p", std::to_string(pid)};
}

std::vector<std::string> process_state_command(pid_t pid) {
    return {"ps", "-o", "pid=,stat=", "-p", std::to_string(pid)};
}

std::vector<std::string> listening_sockets_command(Platform platform) {
    if (platform == Platform::Windows) return {"netstat", "-ano"};
    return {"lsof", "-nP", "-iTCP", "-sTCP:LISTEN", "-Fptn"};
}

std::vector<PidLine> parse_pid_lines(std::string_view out) {
    std::vector<PidLine> lines;
    for_each_line(out, [&](std::string_view line) {
        line = trim(line);
        std::size_t i = 0;
        while (i < line.size() && !is_blank(line[i])) ++i;
        const auto pid = parse_pid(line.substr(0, i));
        if (!pid) return;
        lines.push_back({*pid, std::string(trim(line.substr(i)))});
    });
    return lines;
}

std::vector<std::string> split_blanks(std::string_view line) {
    std::vector<std::string> out;
    for (auto f : fields(line)) out.emplace_back(f);
    return out;
}

std::vector<std::vector<std::string>> parse_csv(std::string_view text) {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string field;
    bool quoted = false;
    bool row_has_content = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                field += c;
            }
            continue;
        }
        if (c == '"') {
            quoted = true;
            row_has_content = true;
        } else if (c == ',') {
            row.push_back(std::move(field));
            field.clear();
            row_has_content = true;
        } else if (c == '\n' || c == '\r') {
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            if (row_has_content || !field.empty()) {
                row.push_back(std::move(field));
                rows.push_back(std::move(row));
            }
            row.clear();
            field.clear();
            row_has_content = false;
        } else {
            field += c;
            row_has_content = true;
        }
    }
    if (row_has_content || !field.empty()) {
        row.push_back(std::move(field));
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<std::string> split_windows_command_line(std::string_view line) {
    std::vector<std::string> args;
    std::size_t i = 0;
    while (true) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= line.size()) break;
        std::string arg;
        bool quoted = false;
        while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
            if (line[i] == '\\') {
                std::size_t n = 0;
                while (i < line.size() && line[i] == '\\') ++n, ++i;
                if (i < line.size() && line[i] == '"') {
                    arg.append(n / 2, '\\');
                    if (n % 2 == 1) {
                        arg += '"';
                        ++i;
                    }
                } else {
                    arg.append(n, '\\');
                }
            } else if (line[i] == '"') {
                if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                    arg += '"';
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                arg += line[i++];
            }
        }
        args.push_back(std::move(arg));
    }
    return args;
}

std::vector<ProcessInfo> parse_windows_processes(std::string_view csv) {
    std::vector<ProcessInfo> out;
    for (const auto& row : parse_csv(csv)) {
        if (row.size() < 2) continue;
        const auto pid = parse_pid(row[0]);
        if (!pid) continue;  // the header row, or noise
        ProcessInfo info;
        info.pid = *pid;
        info.name = row[1];
        if (row.size() > 2) info.args = split_windows_command_line(row[2]);
        out.push_back(std::move(info));
    }
    return out;
}

std::vector<ListeningSocket> parse_lsof_listeners(std::string_view out) {
    std::vector<ListeningSocket> sockets;
    std::optional<pid_t> pid;
    std::string type;
    for_each_line(out, [&](std::string_view line) {
        if (line.empty()) return;
        const char tag = line.front();
        const std::string_view value = line.substr(1);
        if (tag == 'p') {
            pid = parse_pid(value);
        } else if (tag == 'f') {
            type.clear();
        } else if (tag == 't') {
            type = std::string(value);
        } else if (tag == 'n') {
            ListeningSocket s;
            // A listener has no "->" part; anything else is not ours to report.
            if (value.find("->") != std::string_view::npos || !split_endpoint(value, s.address, s.port)) return;
            if (s.address == "*") s.address = type == "IPv6" ? "::" : "0.0.0.0";
            s.owner = pid;
            sockets.push_back(std::move(s));
        }
    });
    return sockets;
}

std::vector<ListeningSocket> parse_netstat_listeners(std::string_view out) {
    std::vector<ListeningSocket> sockets;
    for_each_line(out, [&](std::string_view line) {
        const auto f = fields(line);
        if (f.size() < 5 || f[0] != "TCP") return;
        std::string foreign;
        int foreign_port = -1;
        ListeningSocket s;
        if (!split_endpoint(f[1], s.address, s.port) || !split_endpoint(f[2], foreign, foreign_port)) return;
        if (foreign_port != 0) return;
        s.owner = parse_pid(f.back());
        sockets.push_back(std::move(s));
    });
    return sockets;
}

std::vector<ListeningSocket> parse_proc_net_tcp(std::string_view table) {
    constexpr std::string_view kListen = "0A";
    std::vector<ListeningSocket> sockets;
    for_each_line(table, [&](std::string_view line) {
        // "  sl  local_address rem_address   st tx_queue:rx_queue tr:tm->when retrnsmt   uid  timeout inode"
        const auto f = fields(line);
        if (f.size() < 10 || f[3] != kListen) return;
        const auto colon = f[1].find(':');
        if (colon == std::string_view::npos) return;
        const std::string_view hex = f[1].substr(0, colon);
        const auto port = parse_number(f[1].substr(colon + 1), 16);
        const auto inode = parse_number(f[9]);
        if (!port || *port > 65535 || !inode || (hex.size() != 8 && hex.size() != 32)) return;
        // The kernel prints each 32-bit word of the address in host byte order.
        unsigned char bytes[16] = {};
        for (std::size_t w = 0; w < hex.size() / 8; ++w) {
            const auto word = parse_number(hex.substr(w * 8, 8), 16);
            if (!word) return;
            const auto v = static_cast<std::uint32_t>(*word);
            std::memcpy(bytes + w * 4, &v, 4);
        }
        char buf[INET6_ADDRSTRLEN] = {};
        if (!::inet_ntop(hex.size() == 8 ? AF_INET : AF_INET6, bytes, buf, sizeof buf)) return;
        ListeningSocket s;
        s.address = buf;
        s.port = static_cast<int>(*port);
        s.inode = static_cast<unsigned long>(*inode);
        sockets.push_back(std::move(s));
    });
    return sockets;
}

}  // namespace orvel::process::text
