/*
 * Checks whether a SOCKS5 tunnel carries traffic and whether the wstunnel process recorded in the
 * PID file is still running. verify_socks5_tunnel can first look for a local listener, then
 * probe_socks5_ssh connects through the proxy and hands the first bytes received to
 * ssh_banner_outcome, which turns them into a success flag and a message. Remote text is decoded
 * to code points before it is trimmed, cut or quoted, then encoded again for output. The process
 * checks work separately, from the PID file and the process table. Failed probes come back as an
 * Outcome, and report_socks5_tunnel_verify_failure prints a given failure detail with advice and
 * logs it.
 */
#include "core/tunnel/tunnel_health.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>

#include "core/app/clock.h"
#include "core/app/console.h"
#include "core/app/platform.h"
#include "core/fs/atomic_file.h"
#include "core/net/bind_test.h"
#include "core/net/socks5_client.h"
#include "core/process/process_table.h"
#include "core/process/run.h"
#include "core/text/strings.h"
#include "core/tunnel/wstunnel.h"

namespace orvel {
namespace {

constexpr std::size_t BANNER_READ_LIMIT = 256;
// This limit and the next count code points, not bytes, so a cut never splits a multi-byte
// character.
constexpr std::size_t BANNER_LINE_LIMIT = 80;
constexpr std::size_t UNEXPECTED_TEXT_LIMIT = 60;
constexpr char32_t REPLACEMENT = 0xFFFD;
constexpr std::size_t PID_FILE_LIMIT = 4096;  // far above a process id and its white space

/// UTF-8 to code points; each maximal invalid subpart becomes one U+FFFD.
std::u32string decode_utf8(const std::string& bytes) {
    std::u32string out;
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    while (i < n) {
        const unsigned char lead = byte(i);
        if (lead < 0x80) {
            out += lead;
            ++i;
            continue;
        }
        std::size_t need = 0;
        char32_t cp = 0;
        // The first continuation byte has a narrower range after four leads: E0 and F0 would
        // otherwise admit overlong forms, ED the surrogates, and F4 values above U+10FFFF. Without
        // the E0 bound, E0 80 AF would decode to a plain slash.
        unsigned char lo = 0x80, hi = 0xBF;  // range of the first continuation byte
        if (lead >= 0xC2 && lead <= 0xDF) {
            need = 1;
            cp = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            need = 2;
            cp = lead & 0x0F;
            if (lead == 0xE0) lo = 0xA0;
            if (lead == 0xED) hi = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            need = 3;
            cp = lead & 0x07;
            if (lead == 0xF0) lo = 0x90;
            if (lead == 0xF4) hi = 0x8F;
        } else {
            // Stray continuation bytes, C0, C1 and F5 to FF can start no valid sequence, so each
            // is replaced by itself.
            out += REPLACEMENT;
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        bool ok = true;
        for (std::size_t k = 0; k < need; ++k, ++j) {
            const unsigned char lower = k == 0 ? lo : 0x80, upper = k == 0 ? hi : 0xBF;
            if (j >= n || byte(j) < lower || byte(j) > upper) {
                ok = false;
                break;
            }
            // Each continuation byte adds six bits: E2 82 AC goes from 0x02 to 0x82 to 0x20AC, the
            // euro sign.
            cp = (cp << 6) | (byte(j) & 0x3F);
        }
        out += ok ? cp : REPLACEMENT;
        // On failure j stands on the byte that did not fit, and that byte is read again as a new
        // lead. E2 82 41 thus gives U+FFFD and then "A", so valid text after a broken sequence
        // survives. Since j is at least i + 1, the loop always advances.
        i = j;
    }
    return out;
}

// Does not check for surrogates or values above U+10FFFF; it relies on its callers passing code
// points that came from decode_utf8, which produces neither.
std::string encode_utf8(const std::u32string& text) {
    std::string out;
    for (const char32_t cp : text) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

/// White space in the Unicode sense, as a banner may carry any of it around its text.
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_line_break(char32_t c) {
    return c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E || c == 0x85 ||
           c == 0x2028 || c == 0x2029;
}

std::u32string trim(const std::u32string& text) {
    auto first = std::find_if_not(text.begin(), text.end(), is_space);
    auto last = std::find_if_not(text.rbegin(), text.rend(), is_space).base();
    // In text that is all white space the two searches pass each other, first reaching the end and
    // last the beginning, so the comparison prevents building a string from a reversed range.
    return first < last ? std::u32string(first, last) : std::u32string();
}

/// The PID file's text as a process id: none when it holds no decimal integer, 0 when the
/// integer can name no process.
std::optional<long long> parse_pid_text(const std::string& raw) {
    std::string text = text::trim(raw);
    // from_chars accepts a minus sign but no plus, so a plus is removed by hand. The check after
    // it keeps "+-5" from being read as -5.
    if (!text.empty() && text[0] == '+') {
        text.erase(0, 1);
        if (!text.empty() && text[0] == '-') return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    long long value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // This test comes before the overflow test because from_chars moves ptr past all the digits
    // even when the value does not fit. Twenty nines therefore give 0, while the same digits
    // followed by a letter give none. Negative numbers that fit are returned unchanged, and
    // is_wstunnel_running rejects them by range.
    if (ptr != end) return std::nullopt;
    if (ec == std::errc::result_out_of_range) return 0;
    if (ec != std::errc()) return std::nullopt;
    return value;
}

// Accepts a process whose name contains "wstunnel" in any letter case or, failing that, one with
// an argument containing the path from get_wstunnel_path. The second test is case-sensitive and is
// skipped when there is no such path.
bool is_shipped_wstunnel(pid_t pid) {
    if (const auto name = process::name(pid); name && text::to_lower(*name).find("wstunnel") != std::string::npos)
        return true;
    const auto shipped = get_wstunnel_path();
    if (!shipped) return false;
    const auto args = process::command_line(pid);
    if (!args) return false;
    return std::any_of(args->begin(), args->end(),
                       [&](const std::string& arg) { return arg.find(*shipped) != std::string::npos; });
}

}  // namespace

// Puts text in quotes on one line, with control characters escaped. Single quotes are the default;
// double quotes are used only when the text has a single quote and no double one, so it's becomes
// "it's" without a backslash. If both kinds occur, single quotes enclose the text and the inner
// ones are escaped.
std::string quoted_form(const std::string& text) {
    const std::u32string chars = decode_utf8(text);
    const bool has_single = chars.find(U'\'') != std::u32string::npos;
    const bool has_double = chars.find(U'"') != std::u32string::npos;
    const char32_t quote = has_single && !has_double ? U'"' : U'\'';
    std::string out(1, static_cast<char>(quote));
    for (const char32_t c : chars) {
        if (c == quote || c == U'\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == U'\n') {
            out += "\\n";
        } else if (c == U'\r') {
            out += "\\r";
        } else if (c == U'\t') {
            // The remaining control characters, DEL and the range up to 0x9F included, become two
            // hex digits, so an escape character shows as \x1b.
            out += "\\t";
        } else if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
        } else {
            out += encode_utf8(std::u32string(1, c));
        }
    }
    out += static_cast<char>(quote);
    return out;
}

Outcome ssh_banner_outcome(const std::string& data, const std::string& target_host, int target_port) {
    if (data.empty())
        return {false, fmt::format("no SSH banner from {}:{} (remote SOCKS/wstunnel path not working)", target_host,
                                   target_port)};
    // Trimming comes first, so white space ahead of "SSH-" does not spoil the match. Data made
    // only of white space is not caught by the empty check above; it ends as an unexpected banner
    // shown as ''.
    const std::u32string text = trim(decode_utf8(data));
    if (text.compare(0, 4, U"SSH-") == 0) {
        const auto line_end = std::find_if(text.begin(), text.end(), is_line_break);
        std::u32string line(text.begin(), line_end);
        // The size test matters because resize would pad a shorter line with null characters.
        if (line.size() > BANNER_LINE_LIMIT) line.resize(BANNER_LINE_LIMIT);
        // The far side is whatever the pasted URL leads to; its text must not drive the terminal.
        return {true, "SSH banner: " + text::terminal_safe(encode_utf8(line))};
    }
    return {false, fmt::format("unexpected banner from {}:{}: {}", target_host, target_port,
                               quoted_form(encode_utf8(text.substr(0, UNEXPECTED_TEXT_LIMIT))))};
}

std::string get_log_file() {
    if (current_platform() == Platform::Windows) return local_log_file();
    // A writable directory is enough even if the log file does not exist yet. The next test covers
    // the other case, a directory closed to this user that holds a log file open to them.
    if (::access("/var/log", W_OK) == 0) return LOG_FILE;
    if (::access(LOG_FILE, F_OK) == 0 && ::access(LOG_FILE, W_OK) == 0) return LOG_FILE;
    return local_log_file();
}

bool check_port_listening(int port, const std::string& host) {
    if (const auto sockets = process::listening_tcp_sockets()) {
        // Only the port is compared here, so a listener on any address counts; host matters only
        // in the bind fallback.
        return std::any_of(sockets->begin(), sockets->end(),
                           [port](const process::ListeningSocket& s) { return s.port == port; });
    }
    // Only when the table may not be read: a port we cannot bind is taken.
    return net::ipv4_bind_fails(host, port);
}

// report_socks5_tunnel_verify_failure depends on this layout: the first two lines are printed as
// errors, lines indented by two spaces are printed plain as commands, and the rest as information.
// Keep both in step when adding or moving lines.
std::vector<std::string> socks5_remote_failure_lines(const std::string& detail) {
    const std::string flag = SOCKS5_REMOTE_FAILURE_FLAG;
    return {
        flag + " Tunnel verification failed: " + detail,
        flag + " SOCKS5 on the lab workstation appears broken (or the lab URL/session is dead).",
        "On the lab workstation (console/VNC), check the service:",
        "  systemctl status socks5-wstunnel-service",
        "If it is inactive or failed, restart it:",
        "  sudo systemctl restart socks5-wstunnel-service",
        "Also confirm the lab URL/session is still valid.",
        "See Help \u2192 Troubleshooting \u2192 \"SOCKS5 / tunnel verification failed\".",
    };
}

void report_socks5_tunnel_verify_failure(const std::string& detail, const std::optional<std::string>& log_file) {
    const auto lines = socks5_remote_failure_lines(detail);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i < 2)
            print_error(lines[i]);
        else if (lines[i].compare(0, 2, "  ") == 0)
            print_line(lines[i]);
        else
            print_info(lines[i]);
    }
    const std::string stamp = local_iso_time_seconds();
    // The leading newline sets this block apart from earlier entries. All its lines share one
    // stamp and go out in a single append.
    std::string record = "\n";
    for (const auto& line : lines) record += stamp + " " + line + "\n";
    try {
        fs::append_to_file(log_file ? *log_file : get_log_file(), record);
    } catch (...) {
        // The log is a courtesy; an unwritable one must not stop the caller.
    }
}

Outcome probe_socks5_ssh(int port, const std::string& host, const std::string& target_host, int target_port,
                         double timeout) {
    // NaN, infinite, zero and negative timeouts all become 0, and large finite ones are capped at
    // one day, which keeps the rounding to milliseconds in range. For example, 2.5 becomes 2500 ms
    // and 1e9 becomes 86400000 ms.
    const double seconds = std::isfinite(timeout) && timeout > 0 ? std::min(timeout, 86400.0) : 0.0;
    const auto step = std::chrono::milliseconds(static_cast<long long>(std::llround(seconds * 1000.0)));
    try {
        const net::Socket sock = net::socks5_connect(host, port, target_host, target_port, step);
        // The read gets the full limit again after the connect, so the whole probe can outlast the
        // timeout given.
        return ssh_banner_outcome(sock.read_some(BANNER_READ_LIMIT, step), target_host, target_port);
    } catch (const std::exception& e) {
        return {false, std::string("SOCKS5 SSH probe failed: ") + e.what()};
    }
}

Outcome verify_socks5_tunnel(int port, const std::string& host, bool require_listening, double probe_timeout) {
    // The local check comes first so that a missing listener gets its own message instead of a
    // general probe failure.
    if (require_listening && !check_port_listening(port, host))
        return {false, fmt::format("SOCKS5 port {}:{} is not listening", host, port)};
    return probe_socks5_ssh(port, host, DEFAULT_TUNNEL_PROBE_HOST, 22, probe_timeout);
}

std::pair<bool, std::optional<pid_t>> is_wstunnel_running() {
    const std::filesystem::path path = pid_file();
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return {false, std::nullopt};
    // The file lives in the shared temporary directory, where anyone may put a FIFO or a link
    // to a device under its name; such a file counts as unreadable.
    const auto text = fs::read_small_file(path, PID_FILE_LIMIT);
    if (!text) return {false, std::nullopt};
    const std::optional<long long> parsed = parse_pid_text(*text);
    if (!parsed) return {false, std::nullopt};  // a broken file is left for the user to see

    const long long value = *parsed;
    // The range is checked before the cast, since a larger value could be narrowed to the id of an
    // unrelated process.
    if (value > 0 && value <= INT_MAX) {
        const auto pid = static_cast<pid_t>(value);
        if (process::exists(pid) && is_shipped_wstunnel(pid)) return {true, pid};
    }
    // Reached when the file holds an integer but no matching process: the id is out of range, the
    // process is gone, or the id now belongs to another program. Asking the question thus also
    // deletes the stale file; a failed removal is ignored and does not change the answer.
    std::filesystem::remove(path, ec);
    return {false, std::nullopt};
}

// Looser than is_shipped_wstunnel: "wstunnel" anywhere in the command line is enough, in any
// letter case, whatever path it was started from. It neither reads nor removes the PID file.
bool is_wstunnel_process(pid_t pid) {
    if (pid <= 0 || !process::exists(pid)) return false;
    if (const auto name = process::name(pid); name && text::to_lower(*name).find("wstunnel") != std::string::npos)
        return true;
    const auto args = process::command_line(pid);
    if (!args) return false;
    std::string joined;
    // The spaces keep neighbouring arguments apart, so "ws" followed by "tunnel" does not match.
    for (const auto& arg : *args) joined += (joined.empty() ? "" : " ") + arg;
    return text::to_lower(joined).find("wstunnel") != std::string::npos;
}

}  // namespace orvel
