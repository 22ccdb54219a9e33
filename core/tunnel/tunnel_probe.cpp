/*
 * Answers whether a SOCKS5 tunnel works by checking its local port and then reading the SSH
 * greeting of a target host through it. Control runs from verify_socks5_tunnel to the port check,
 * then to probe_socks5_ssh, which hands the bytes it read to ssh_banner_outcome for the verdict. A
 * failed connection or read becomes an Outcome with a text rather than an exception. Text from the
 * far side passes through quoted_form or terminal_safe before it enters a message.
 */
#include "core/tunnel/tunnel_probe.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/net/bind_test.h"
#include "core/net/socks5_client.h"
#include "core/process/process_table.h"
#include "core/text/strings.h"
#include "core/text/utf8.h"

namespace orvel {
namespace {

constexpr std::size_t BANNER_READ_LIMIT = 256;
constexpr std::size_t BANNER_LINE_LIMIT = 80;
constexpr std::size_t UNEXPECTED_TEXT_LIMIT = 60;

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
    // base() of the reversed search points one past the last character to keep. For text that is
    // all white space, first is the end and last the beginning, so first < last fails and the
    // result is empty.
    auto last = std::find_if_not(text.rbegin(), text.rend(), is_space).base();
    return first < last ? std::u32string(first, last) : std::u32string();
}

}  // namespace

std::string quoted_form(const std::string& text) {
    const std::u32string chars = text::decode_utf8(text);
    const bool has_single = chars.find(U'\'') != std::u32string::npos;
    const bool has_double = chars.find(U'"') != std::u32string::npos;
    // The text it's goes in double quotes with nothing escaped; a text holding both kinds goes in
    // single quotes, with its single quotes escaped.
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
            out += "\\t";
        } else if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
            // The escape character 0x1B becomes \x1b; 0x7F to 0x9F are covered too, since
            // terminals may act on them.
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
        } else {
            out += text::encode_utf8(std::u32string(1, c));
        }
    }
    out += static_cast<char>(quote);
    return out;
}

Outcome ssh_banner_outcome(const std::string& data, const std::string& target_host, int target_port) {
    if (data.empty())
        return {false, fmt::format("no SSH banner from {}:{} (remote SOCKS/wstunnel path not working)", target_host,
                                   target_port)};
    const std::u32string text = trim(text::decode_utf8(data));
    if (text.compare(0, 4, U"SSH-") == 0) {
        const auto line_end = std::find_if(text.begin(), text.end(), is_line_break);
        std::u32string line(text.begin(), line_end);
        // Length is counted in code points before encoding, so the cut cannot split a UTF-8
        // sequence.
        if (line.size() > BANNER_LINE_LIMIT) line.resize(BANNER_LINE_LIMIT);
        // The far side is whatever the pasted URL leads to; its text must not drive the terminal.
        return {true, "SSH banner: " + text::terminal_safe(text::encode_utf8(line))};
    }
    return {false, fmt::format("unexpected banner from {}:{}: {}", target_host, target_port,
                               quoted_form(text::encode_utf8(text.substr(0, UNEXPECTED_TEXT_LIMIT))))};
}

bool check_port_listening(int port, const std::string& host) {
    // An empty table is an answer too: nothing listens and the result is false. Only a missing
    // table leads to the bind test, and only there does host matter.
    if (const auto sockets = process::listening_tcp_sockets()) {
        return std::any_of(sockets->begin(), sockets->end(),
                           [port](const process::ListeningSocket& s) { return s.port == port; });
    }
    // Only when the table may not be read: a port we cannot bind is taken.
    return net::ipv4_bind_fails(host, port);
}

Outcome probe_socks5_ssh(int port, const std::string& host, const std::string& target_host, int target_port,
                         double timeout, const CancelCheck& cancelled) {
    // NaN, infinity, zero and negative values all become 0, and one day is the ceiling, so the
    // conversion to milliseconds cannot overflow; 0.25 gives 250 ms.
    const double seconds = std::isfinite(timeout) && timeout > 0 ? std::min(timeout, 86400.0) : 0.0;
    const auto step = std::chrono::milliseconds(static_cast<long long>(std::llround(seconds * 1000.0)));
    try {
        const net::Socket sock = net::socks5_connect(host, port, target_host, target_port, step, cancelled);
        return ssh_banner_outcome(sock.read_some(BANNER_READ_LIMIT, step, cancelled), target_host, target_port);
    } catch (const std::exception& e) {
        return {false, std::string("SOCKS5 SSH probe failed: ") + e.what()};
    }
}

Outcome verify_socks5_tunnel(int port, const std::string& host, bool require_listening, double probe_timeout,
                             const CancelCheck& cancelled) {
    if (require_listening && !check_port_listening(port, host))
        return {false, fmt::format("SOCKS5 port {}:{} is not listening", host, port)};
    return probe_socks5_ssh(port, host, DEFAULT_TUNNEL_PROBE_HOST, 22, probe_timeout, cancelled);
}

}  // namespace orvel
