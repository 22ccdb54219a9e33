// The process-table text parsers (ps, PowerShell CSV, Windows command lines, lsof, netstat,
// /proc/net/tcp). On any text they give only well-formed values (PIDs above 0, ports 0-65535,
// trimmed fields); what a writer in the tools' own format produces parses back to what it wrote.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/process/process_table_text.h"
#include "fuzz_support.h"

namespace {

namespace text = orvel::process::text;
using orvel::fuzz::check;
using orvel::process::ListeningSocket;

// The line feed is left out on purpose: it separates records, while a carriage return before it
// counts as trailing space.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

void check_sockets(const std::vector<ListeningSocket>& sockets, const char* parser) {
    for (const auto& s : sockets) {
        // Port 0 is accepted here, as the writers below also produce it.
        check(s.port >= 0 && s.port <= 65535, std::string(parser) + " gave port " + std::to_string(s.port));
        // A socket without an owner passes, since the PID is optional.
        if (s.owner) check(*s.owner > 0, std::string(parser) + " gave a PID below 1");
    }
}

void parse_anything(const std::string& in) {
    for (const auto& line : text::parse_pid_lines(in)) {
        check(line.pid > 0, "ps line with a PID below 1");
        check(line.rest.find('\n') == std::string::npos, "ps rest spans lines");
        // The empty test comes first because front() and back() are undefined on an empty string.
        check(line.rest.empty() || (!is_blank(line.rest.front()) && !is_blank(line.rest.back())), "rest untrimmed");
    }
    const auto words = text::split_blanks(in);
    for (const auto& w : words) {
        check(!w.empty(), "an empty word");
        for (const char c : w) check(!is_blank(c), "a word holds a blank");
    }
    std::string joined;
    for (const auto& w : words) joined += (joined.empty() ? "" : " ") + w;
    // Splitting must be stable: "a \t b" gives "a" and "b", which are joined to "a b" and must
    // split into the same two words.
    check(text::split_blanks(joined) == words, "words joined by blanks split differently");
    // The results of these two calls are dropped: for arbitrary text it is enough that they return
    // without a crash or an exception. Their values are compared in csv_round_trip.
    text::parse_csv(in);
    text::split_windows_command_line(in);
    for (const auto& p : text::parse_windows_processes(in)) check(p.pid > 0, "Windows process with a PID below 1");
    check_sockets(text::parse_lsof_listeners(in), "lsof");
    check_sockets(text::parse_netstat_listeners(in), "netstat");
    for (const auto& s : text::parse_proc_net_tcp(in)) {
        // Sixteen bytes hold an IPv6 address, the larger of the two forms tried. The content is
        // not used, since inet_pton returning 1 already proves the text valid.
        unsigned char raw[16];
        check(::inet_pton(AF_INET, s.address.c_str(), raw) == 1 || ::inet_pton(AF_INET6, s.address.c_str(), raw) == 1,
              "/proc/net/tcp gave a non-address");
        check(s.port >= 0 && s.port <= 65535, "/proc/net/tcp gave port " + std::to_string(s.port));
    }
}

/// A field as PowerShell's ConvertTo-Csv writes it: always quoted, quotes doubled.
std::string csv_field(const std::string& field) {
    std::string out = "\"";
    // For example a"b becomes "a""b". Commas and line ends need no escape inside the quotes.
    for (const char c : field) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

/// An argument as the C runtime's parser reads it back (backslashes doubled before a quote).
std::string windows_argument(const std::string& arg) {
    // The quotes are written even for an empty argument, which would otherwise vanish from the
    // command line.
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (const char c : arg) {
        // Backslashes are held back until the next character is known, because their meaning
        // depends on whether a quote follows.
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Before a quote the held backslashes are doubled and one more escapes the quote: one
        // backslash and a quote become three backslashes and a quote. Before any other character
        // they are written as they are.
        out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, '\\');
    return out + "\"";
}

std::string without(std::string s, const std::string& bytes) {
    std::string out;
    for (const char c : s) {
        if (bytes.find(c) == std::string::npos) out += c;
    }
    return out;
}

void round_trips(FuzzedDataProvider& in) {
    // One input exercises one format. What this switch leaves unread goes on to csv_round_trip.
    switch (in.ConsumeIntegralInRange(0, 4)) {
        case 0: {  // ps -o pid=,X=
            std::string out;
            std::vector<text::PidLine> expected;
            const int n = in.ConsumeIntegralInRange(0, 5);
            for (int i = 0; i < n; ++i) {
                text::PidLine line;
                line.pid = in.ConsumeIntegralInRange<pid_t>(1, 0x7fffffff);
                // A line feed inside the text would split the record in two. The blanks at both
                // ends go as well, because the parser returns the rest trimmed and the expected
                // value has to match.
                std::string rest = without(in.ConsumeRandomLengthString(40), "\n\r");
                while (!rest.empty() && is_blank(rest.back())) rest.pop_back();
                while (!rest.empty() && is_blank(rest.front())) rest.erase(0, 1);
                line.rest = rest;
                // The varying indent stands for a right-aligned PID column. An empty rest still
                // leaves the blank after the PID, and such a line must be kept with an empty rest.
                out += std::string(in.ConsumeIntegralInRange(0, 6), ' ') + std::to_string(line.pid) + " " + rest + "\n";
                expected.push_back(line);
            }
            const auto got = text::parse_pid_lines(out);
            // The sizes are compared before the loop, which indexes both lists by the same `i`;
            // check() does not return when they differ.
            check(got.size() == expected.size(), "ps lines lost");
            for (std::size_t i = 0; i < got.size(); ++i)
                check(got[i].pid == expected[i].pid && got[i].rest == expected[i].rest, "ps line read differently");
            break;
        }
        case 1: {  // Win32_Process as CSV, command lines quoted as Windows quotes them
            std::string csv = "\"ProcessId\",\"Name\",\"CommandLine\"\r\n";
            std::vector<orvel::process::ProcessInfo> expected;
            const int n = in.ConsumeIntegralInRange(0, 4);
            for (int i = 0; i < n; ++i) {
                orvel::process::ProcessInfo p;
                p.pid = in.ConsumeIntegralInRange<pid_t>(1, 0x7fffffff);
                // The name may hold any byte, including quotes, commas and line ends, so the CSV
                // quoting alone has to keep the row together.
                p.name = in.ConsumeRandomLengthString(20);
                std::string line;
                // Zero arguments give an empty CommandLine field, which must read back as an empty
                // argument list.
                const int args = in.ConsumeIntegralInRange(0, 4);
                for (int a = 0; a < args; ++a) {
                    p.args.push_back(in.ConsumeRandomLengthString(20));
                    line += (a ? " " : "") + windows_argument(p.args.back());
                }
                // The command line is quoted twice, for Windows and then for CSV: the argument a
                // becomes "a" and then """a""". The parser has to undo the two layers in the
                // reverse order.
                csv += csv_field(std::to_string(p.pid)) + "," + csv_field(p.name) + "," + csv_field(line) + "\r\n";
                expected.push_back(p);
            }
            const auto got = text::parse_windows_processes(csv);
            check(got.size() == expected.size(), "Windows processes lost");
            for (std::size_t i = 0; i < got.size(); ++i) {
                check(got[i].pid == expected[i].pid && got[i].name == expected[i].name, "process read differently");
                check(got[i].args == expected[i].args, "command line split differently");
            }
            break;
        }
        case 2: {  // lsof -Fptn
            static const char* const ADDRESSES[][3] = {
                {"127.0.0.1", "IPv4", "127.0.0.1"},
                {"*", "IPv4", "0.0.0.0"},
                {"*", "IPv6", "::"},
                {"[::1]", "IPv6", "::1"},
                {"[fe80::1%lo0]", "IPv6", "fe80::1"},
                {"10.1.2.3", "IPv4", "10.1.2.3"},
            };
            std::string out;
            std::vector<ListeningSocket> expected;
            const int n = in.ConsumeIntegralInRange(0, 5);
            for (int i = 0; i < n; ++i) {
                // The upper bound is the last row of ADDRESSES and has to change along with the
                // table.
                const auto& a = ADDRESSES[in.ConsumeIntegralInRange(0, 5)];
                ListeningSocket s;
                s.owner = in.ConsumeIntegralInRange<pid_t>(1, 0x7fffffff);
                s.port = in.ConsumeIntegralInRange(0, 65535);
                s.address = a[2];
                out += "p" + std::to_string(*s.owner) + "\nf" + std::to_string(i + 3) + "\nt" + a[1] + "\nn" + a[0] +
                       ":" + std::to_string(s.port) + "\n";
                expected.push_back(s);
            }
            const auto got = text::parse_lsof_listeners(out);
            check(got.size() == expected.size(), "lsof sockets lost");
            for (std::size_t i = 0; i < got.size(); ++i)
                check(got[i].address == expected[i].address && got[i].port == expected[i].port &&
                          got[i].owner == expected[i].owner,
                      "lsof socket read differently");
            break;
        }
        case 3: {  // netstat -ano
            // The title, the blank lines and the column header must all be passed over without
            // giving a socket.
            std::string out = "\r\nActive Connections\r\n\r\n  Proto  Local Address  Foreign Address  State  PID\r\n";
            std::vector<ListeningSocket> expected;
            const int n = in.ConsumeIntegralInRange(0, 5);
            for (int i = 0; i < n; ++i) {
                ListeningSocket s;
                const bool v6 = in.ConsumeBool();
                s.address = v6 ? "::" : "0.0.0.0";
                s.port = in.ConsumeIntegralInRange(0, 65535);
                s.owner = in.ConsumeIntegralInRange<pid_t>(1, 0x7fffffff);
                // IPv6 addresses are bracketed in the table to set them apart from the port, but
                // the expected address has no brackets.
                const std::string local = v6 ? "[::]:" + std::to_string(s.port) : "0.0.0.0:" + std::to_string(s.port);
                out += "  TCP    " + local + "    " + (v6 ? "[::]:0" : "0.0.0.0:0") + "    LISTENING    " +
                       std::to_string(*s.owner) + "\r\n";
                // A connected row follows each listener and must not be reported: three listeners
                // make six TCP rows, of which three are expected back.
                out += "  TCP    127.0.0.1:50000    127.0.0.1:1080    ESTABLISHED    4\r\n";
                expected.push_back(s);
            }
            const auto got = text::parse_netstat_listeners(out);
            check(got.size() == expected.size(), "netstat sockets lost");
            for (std::size_t i = 0; i < got.size(); ++i)
                check(got[i].address == expected[i].address && got[i].port == expected[i].port &&
                          got[i].owner == expected[i].owner,
                      "netstat socket read differently");
            break;
        }
        default: {  // /proc/net/tcp and tcp6
            std::string table =
                "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
            std::vector<ListeningSocket> expected;
            const int n = in.ConsumeIntegralInRange(0, 5);
            for (int i = 0; i < n; ++i) {
                const bool v6 = in.ConsumeBool();
                std::uint32_t words[4];
                // All four words are drawn even for IPv4, which uses just the first, so both
                // families take the same amount of input here.
                for (auto& w : words) w = in.ConsumeIntegral<std::uint32_t>();
                ListeningSocket s;
                s.port = in.ConsumeIntegralInRange(0, 65535);
                // The range goes beyond 32 bits, so an inode cut to 32 bits on the way would show
                // up as a difference.
                s.inode = in.ConsumeIntegralInRange<unsigned long>(0, 999999999999UL);
                char hex[40] = {};
                std::string address;
                for (int w = 0; w < (v6 ? 4 : 1); ++w) {
                    std::snprintf(hex, sizeof hex, "%08X", words[w]);
                    address += hex;
                }
                // The expected text comes from inet_ntop, so the parser must return the same
                // spelling, including the shortened form of IPv6 zeros. The buffer size fits both
                // families.
                char text_address[INET6_ADDRSTRLEN] = {};
                ::inet_ntop(v6 ? AF_INET6 : AF_INET, words, text_address, sizeof text_address);
                s.address = text_address;
                // `hex` can be reused because its address digits are already copied into
                // `address`. Port 80 becomes 0050.
                std::snprintf(hex, sizeof hex, "%04X", static_cast<unsigned>(s.port));
                // Address and port are hexadecimal here, but the inode is decimal. The remote
                // address gets as many zeros as the local one has digits, 32 or 8.
                table += "   " + std::to_string(i) + ": " + address + ":" + hex + " " + std::string(v6 ? 32 : 8, '0') +
                         ":0000 0A 00000000:00000000 00:00000000 00000000  1000 0 " + std::to_string(s.inode) +
                         " 1 0000000000000000 100 0 0 10 0\n";
                expected.push_back(s);
            }
            const auto got = text::parse_proc_net_tcp(table);
            check(got.size() == expected.size(), "/proc/net/tcp sockets lost");
            for (std::size_t i = 0; i < got.size(); ++i)
                check(got[i].address == expected[i].address && got[i].port == expected[i].port &&
                          got[i].inode == expected[i].inode,
                      "/proc/net/tcp socket read differently: " + got[i].address);
            break;
        }
    }
}

void csv_round_trip(FuzzedDataProvider& in) {
    std::vector<std::vector<std::string>> rows(in.ConsumeIntegralInRange(0, 4));
    std::string csv;
    for (auto& row : rows) {
        // A row has at least one field, and an empty one is still written as a pair of quotes, so
        // no row turns into a blank line.
        row.resize(in.ConsumeIntegralInRange(1, 4));
        for (std::size_t f = 0; f < row.size(); ++f) {
            row[f] = in.ConsumeRandomLengthString(16);
            csv += (f ? "," : "") + csv_field(row[f]);
        }
        // Both line ends may be mixed within one text. The same bytes inside a field are quoted
        // and must not end the row.
        csv += in.ConsumeBool() ? "\r\n" : "\n";
    }
    // Whole rows are compared, so a lost row, an extra field or a changed byte all show up.
    check(text::parse_csv(csv) == rows, "CSV rows read differently");

    std::vector<std::string> args(in.ConsumeIntegralInRange(0, 5));
    std::string line;
    for (std::size_t a = 0; a < args.size(); ++a) {
        args[a] = in.ConsumeRandomLengthString(16);
        line += std::string(a ? " " : "") + windows_argument(args[a]);
    }
    // Tests the splitter without the CSV layer, so a failure here points at the argument quoting.
    // An empty list gives an empty line and must come back empty.
    check(text::split_windows_command_line(line) == args, "Windows command line split differently");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    parse_anything(std::string(reinterpret_cast<const char*>(data), size));
    FuzzedDataProvider in(data, size);
    round_trips(in);
    // Works on what round_trips left over. Once the bytes run out the provider returns the lowest
    // value of each range, which means no rows and no arguments.
    csv_round_trip(in);
    return 0;
}
