// What the macOS and Windows branches run and how their output is read, and the reader of
// Linux's /proc/net/tcp{,6}, on small samples of each program's output.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <tuple>

#include "core/process/process_table_text.h"

namespace orvel::process {

// Stands in the namespace of ListeningSocket and not in the unnamed one, so that comparisons
// inside std::vector and the test framework find it by argument-dependent lookup. All four fields
// count, so a wrong inode or owner fails a test too.
bool operator==(const ListeningSocket& a, const ListeningSocket& b) {
    return std::tie(a.address, a.port, a.inode, a.owner) == std::tie(b.address, b.port, b.inode, b.owner);
}
// Found in the same way by the test framework, which then prints readable rows on a failure. A
// missing owner shows as a dash.
std::ostream& operator<<(std::ostream& os, const ListeningSocket& s) {
    os << s.address << " port " << s.port << " inode " << s.inode << " owner ";
    return s.owner ? os << *s.owner : os << "-";
}

namespace text {
namespace {

using Args = std::vector<std::string>;

// The macOS and Windows samples carry no inode, so it stays 0 for them. The Linux rows have an
// inode but no owner.
ListeningSocket sock(const char* address, int port, std::optional<pid_t> owner, unsigned long inode = 0) {
    ListeningSocket s;
    s.address = address;
    s.port = port;
    s.inode = inode;
    s.owner = owner;
    return s;
}

struct CommandCase {
    std::vector<std::string> actual;
    std::vector<std::string> expected;
};

// On Windows the name and the arguments come from the same command, as its CSV holds both, and
// asking for one pid only adds a filter.
TEST(ProcessTableText, Commands) {
    const std::string ps_windows =
        "Get-CimInstance Win32_Process | Select-Object ProcessId,Name,CommandLine | ConvertTo-Csv -NoTypeInformation";
    const std::string ps_windows_one =
        "Get-CimInstance Win32_Process -Filter \"ProcessId=42\" | Select-Object ProcessId,Name,CommandLine | "
        "ConvertTo-Csv -NoTypeInformation";
    // The -ww lifts the width limit of ps, so long argument lists arrive whole. With -F, lsof
    // writes one field a line, the form that parse_lsof_listeners reads.
    const CommandCase cases[] = {
        {process_names_command(Platform::MacOS), {"ps", "-axww", "-o", "pid=,ucomm="}},
        {process_args_command(Platform::MacOS), {"ps", "-axww", "-o", "pid=,args="}},
        {process_name_command(Platform::MacOS, 42), {"ps", "-ww", "-o", "pid=,ucomm=", "-p", "42"}},
        {process_args_command(Platform::MacOS, 42), {"ps", "-ww", "-o", "pid=,args=", "-p", "42"}},
        {process_state_command(42), {"ps", "-o", "pid=,stat=", "-p", "42"}},
        {listening_sockets_command(Platform::MacOS), {"lsof", "-nP", "-iTCP", "-sTCP:LISTEN", "-Fptn"}},
        {process_names_command(Platform::Windows),
         {"powershell", "-NoProfile", "-NonInteractive", "-Command", ps_windows}},
        {process_name_command(Platform::Windows, 42),
         {"powershell", "-NoProfile", "-NonInteractive", "-Command", ps_windows_one}},
        {process_args_command(Platform::Windows, 42),
         {"powershell", "-NoProfile", "-NonInteractive", "-Command", ps_windows_one}},
        {listening_sockets_command(Platform::Windows), {"netstat", "-ano"}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
}

TEST(ProcessTableText, PsLinesKeepBlanksInTheRest) {
    const char* names =
        "    1 launchd\n"
        "  812 Google Chrome H\n"
        "garbage line\n"
        " 4242 wstunnel\n";
    // Four lines give three entries: "garbage line" does not begin with a number and is skipped.
    // Padding before the pid is dropped, while blanks inside the rest stay, as a process name may
    // hold them.
    const auto lines = parse_pid_lines(names);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].pid, 1);
    EXPECT_EQ(lines[0].rest, "launchd");
    EXPECT_EQ(lines[1].pid, 812);
    EXPECT_EQ(lines[1].rest, "Google Chrome H");
    EXPECT_EQ(lines[2].pid, 4242);
    EXPECT_EQ(lines[2].rest, "wstunnel");

    // The line has two blanks before -L. split_blanks treats the run as one separator and so adds
    // no empty argument.
    const auto args = parse_pid_lines(" 4242 /opt/orvel/wstunnel client  -L socks5://127.0.0.1:1080 wss://x\n");
    ASSERT_EQ(args.size(), 1u);
    EXPECT_EQ(split_blanks(args[0].rest),
              (Args{"/opt/orvel/wstunnel", "client", "-L", "socks5://127.0.0.1:1080", "wss://x"}));
    EXPECT_TRUE(parse_pid_lines("").empty());
}

struct SplitCase {
    const char* line;
    Args args;
};
// Backslashes are special only before a quote, where each pair gives one backslash and a single
// one left over makes the quote literal. In the sixth row the text is "a\\" b: the pair becomes
// one backslash, the quote then closes, and b is the next argument. Inside quotes, a doubled quote
// gives one quote and the argument goes on.
const SplitCase kWindowsSplits[] = {
    {"", {}},
    {"a b\t c", {"a", "b", "c"}},
    {"\"C:\\Program Files\\x.exe\" -v", {"C:\\Program Files\\x.exe", "-v"}},
    {"a\\\\b", {"a\\\\b"}},         // backslashes before anything but a quote are literal
    {"a\\\"b", {"a\"b"}},           // an escaped quote
    {"\"a\\\\\" b", {"a\\", "b"}},  // an escaped backslash before a closing quote
    {"\"\" x", {"", "x"}},          // an empty argument
    {"\"a \"\"b\"\" c\"", {"a \"b\" c"}},
};

TEST(ProcessTableText, WindowsCommandLinesSplitLikeTheCRuntime) {
    for (const auto& c : kWindowsSplits) EXPECT_EQ(split_windows_command_line(c.line), c.args) << c.line;
}

// The text is decoded in two layers. The CSV reader first turns doubled quotes into single ones,
// and the result is then split as a Windows command line. For pid 4242 this leaves quotes around
// the program's path, so the blank in Program Files does not cut it in two.
TEST(ProcessTableText, WindowsProcessCsv) {
    const char* csv =
        "\"ProcessId\",\"Name\",\"CommandLine\"\r\n"
        "\"0\",\"System Idle Process\",\"\"\r\n"
        "\"4\",\"System\",\"\"\r\n"
        "\"4242\",\"wstunnel.exe\",\"\"\"C:\\Program Files\\ORVEL\\wstunnel.exe\"\" client -L "
        "socks5://127.0.0.1:1080 wss://x/socks5\"\r\n"
        "\"77\",\"ssh.exe\",\"ssh -o \"\"ProxyCommand=ncat --proxy 127.0.0.1:1080 %h %p\"\" workstation\"\r\n";
    const auto procs = parse_windows_processes(csv);
    // Five rows give three processes: the header and the idle process with pid 0 are left out.
    ASSERT_EQ(procs.size(), 3u);
    EXPECT_EQ(procs[0].pid, 4);
    EXPECT_EQ(procs[0].name, "System");
    // An empty command line means no arguments, not one empty argument.
    EXPECT_TRUE(procs[0].args.empty());
    EXPECT_EQ(procs[1].pid, 4242);
    EXPECT_EQ(procs[1].name, "wstunnel.exe");
    EXPECT_EQ(procs[1].args, (Args{"C:\\Program Files\\ORVEL\\wstunnel.exe", "client", "-L", "socks5://127.0.0.1:1080",
                                   "wss://x/socks5"}));
    EXPECT_EQ(procs[2].args, (Args{"ssh", "-o", "ProxyCommand=ncat --proxy 127.0.0.1:1080 %h %p", "workstation"}));
}

TEST(ProcessTableText, CsvRows) {
    // The blank line makes no row, the empty field between two commas is kept, and the last row
    // counts although no newline follows it.
    EXPECT_EQ(parse_csv("a,\"b,c\",\"\"\"d\"\"\"\n\n1,,3"), (std::vector<Args>{{"a", "b,c", "\"d\""}, {"1", "", "3"}}));
    // A line break inside quotes belongs to the field, so this is one row.
    EXPECT_EQ(parse_csv("\"multi\nline\",x\r\n"), (std::vector<Args>{{"multi\nline", "x"}}));
}

TEST(ProcessTableText, LsofListeners) {
    const char* out =
        "p1234\n"
        "f5\n"
        "tIPv4\n"
        "n127.0.0.1:1080\n"
        "f6\n"
        "tIPv6\n"
        "n*:8080\n"
        "p99\n"
        "f3\n"
        "tIPv4\n"
        "n*:22\n"
        "f4\n"
        "tIPv6\n"
        "n[::1]:631\n"
        "f7\n"
        "tIPv6\n"
        "n[fe80::1%lo0]:5000\n";
    EXPECT_EQ(parse_lsof_listeners(out), (std::vector<ListeningSocket>{
                                             sock("127.0.0.1", 1080, 1234),
                                             sock("::", 8080, 1234),
                                             sock("0.0.0.0", 22, 99),
                                             sock("::1", 631, 99),
                                             sock("fe80::1", 5000, 99),
                                         }));
    EXPECT_TRUE(parse_lsof_listeners("").empty());
}

// The titles and state words depend on the system's language, so a row counts when it is TCP and
// its remote port is 0. The third row has remote port 443 and drops out, and so does the UDP row.
TEST(ProcessTableText, NetstatListenersByForeignPortNotByTheTranslatedStateWord) {
    const char* out =
        "\r\n"
        "Aktive Verbindungen\r\n"
        "\r\n"
        "  Proto  Lokale Adresse         Remoteadresse          Status           PID\r\n"
        "  TCP    0.0.0.0:135            0.0.0.0:0              ABHÖREN         1000\r\n"
        "  TCP    127.0.0.1:1080         0.0.0.0:0              ABHÖREN         4242\r\n"
        "  TCP    198.51.100.5:50000     203.0.113.9:443        HERGESTELLT     5000\r\n"
        "  TCP    [::]:445               [::]:0                 ABHÖREN         4\r\n"
        "  TCP    [::1]:1081             [::]:0                 ABHÖREN         77\r\n"
        "  UDP    0.0.0.0:5353           *:*                                    1200\r\n";
    EXPECT_EQ(parse_netstat_listeners(out), (std::vector<ListeningSocket>{
                                                sock("0.0.0.0", 135, 1000),
                                                sock("127.0.0.1", 1080, 4242),
                                                sock("::", 445, 4),
                                                sock("::1", 1081, 77),
                                            }));
}

// The number 1 has its low byte first in memory only on a little-endian machine. memcpy reads that
// byte without breaking aliasing rules.
bool little_endian() {
    const std::uint32_t one = 1;
    unsigned char first = 0;
    std::memcpy(&first, &one, 1);
    return first == 1;
}

TEST(ProcessTableText, ProcNetTcpListenRowsOnly) {
    // The kernel prints each 32-bit word of an address as a number in the machine's own byte
    // order, so the same text means another address on a big-endian machine.
    if (!little_endian()) GTEST_SKIP() << "the samples are in little-endian words";
    const char* tcp =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 00000000:0438 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 12345 1 "
        "0000000000000000 100 0 0 10 0\n"
        "   1: 0100007F:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 23456 1 "
        "0000000000000000 100 0 0 10 0\n"
        "   2: 0100007F:0438 0100007F:C350 01 00000000:00000000 00:00000000 00000000  1000        0 34567 1 "
        "0000000000000000 20 4 30 10 -1\n";
    // An IPv6 address is four such words, each swapped by itself. In the first row only the last
    // word is set, and 01000000 becomes 00 00 00 01, which gives ::1. In the third row FFFF0000
    // becomes 00 00 FF FF, the mark of an IPv4-mapped address, followed by 127.0.0.1.
    const char* tcp6 =
        "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
        "tm->when retrnsmt   uid  timeout inode\n"
        "   0: 00000000000000000000000001000000:0016 00000000000000000000000000000000:0000 0A 00000000:00000000 "
        "00:00000000 00000000     0        0 45678 1 0000000000000000 100 0 0 10 0\n"
        "   1: 00000000000000000000000000000000:1F90 00000000000000000000000000000000:0000 0A 00000000:00000000 "
        "00:00000000 00000000     0        0 56789 1 0000000000000000 100 0 0 10 0\n"
        "   2: 0000000000000000FFFF00000100007F:0439 00000000000000000000000000000000:0000 0A 00000000:00000000 "
        "00:00000000 00000000     0        0 67890 1 0000000000000000 100 0 0 10 0\n";
    // The owner stays empty because this table names the user and the inode of a socket but no
    // process.
    EXPECT_EQ(parse_proc_net_tcp(tcp), (std::vector<ListeningSocket>{
                                           sock("0.0.0.0", 1080, std::nullopt, 12345),
                                           sock("127.0.0.1", 22, std::nullopt, 23456),
                                       }));
    EXPECT_EQ(parse_proc_net_tcp(tcp6), (std::vector<ListeningSocket>{
                                            sock("::1", 22, std::nullopt, 45678),
                                            sock("::", 8080, std::nullopt, 56789),
                                            sock("::ffff:127.0.0.1", 1081, std::nullopt, 67890),
                                        }));
}

// A port field past 16 bits (or past what a long holds) is no port: the row is skipped.
TEST(ProcessTableText, ProcNetTcpPortOutOfRangeSkipsTheRow) {
    const std::string row_end = " 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 12345 1\n";
    // Hex 10000 is 65536, one more than the highest port. Sixteen F digits just fill 64 bits and
    // eighteen overflow them, so the range check must not rest on a value that has wrapped or been
    // capped.
    for (const char* port : {"10000", "FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFFFF"}) {
        EXPECT_TRUE(parse_proc_net_tcp(std::string("   0: 0100007F:") + port + row_end).empty()) << port;
    }
    // FFFF is 65535, the highest port, and must still pass. The sample has no header line, so a
    // parser that dropped its first line unseen would fail here.
    EXPECT_EQ(parse_proc_net_tcp("   0: 0100007F:FFFF" + row_end).size(), 1u);
}

}  // namespace
}  // namespace text
}  // namespace orvel::process
