// The lab DNS status rules that need no root: the configured-DNS file, what the outputs and
// files of resolvectl, the Linux script and macOS say, and the macOS exit script.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "core/app/lab_settings.h"
#include "core/openvpn/dns_status.h"
#include "test_env.h"

namespace orvel::lab_dns {
namespace {

namespace stdfs = std::filesystem;

/// HOME at a fresh directory while it lives.
class ScopedHome final {
public:
    // The old value is copied before setenv runs, because changing the variable may invalidate the
    // pointer getenv returned. The temporary directory is a member, so it is removed only after
    // the destructor has put HOME back.
    ScopedHome() : old_(std::getenv("HOME") ? std::getenv("HOME") : "") { ::setenv("HOME", dir_.path().c_str(), 1); }
    ~ScopedHome() { ::setenv("HOME", old_.c_str(), 1); }
    const stdfs::path& path() const { return dir_.path(); }

private:
    test::TempDir dir_;
    std::string old_;
};

TEST(ConfiguredDns, OnlyAStrictDottedAddressCounts) {
    const struct {
        std::optional<std::string> file;  // none: no file
        const char* expected;
    } cases[] = {
        {"172.25.250.220", "172.25.250.220"},
        {"172.25.250.220\n", "172.25.250.220"},
        {" \t172.25.250.220\r\n", "172.25.250.220"},
        {"010.001.000.255", "010.001.000.255"},  // leading zeros allowed
        {"0.0.0.0", "0.0.0.0"},
        {"300.1.1.1", VPN_DNS},
        {"1.2.3.256", VPN_DNS},
        {"172.25.250", VPN_DNS},
        {"1.2.3.4.5", VPN_DNS},  // five parts
        {"1.2.3.4.", VPN_DNS},
        {"1..3.4", VPN_DNS},
        {"1.2.3. 4", VPN_DNS},  // a blank inside
        {"1.2.3.4 5.6.7.8", VPN_DNS},
        {"+1.2.3.4", VPN_DNS},
        {"1.2.3.0x4", VPN_DNS},
        {"0000000000001.2.3.4", "0000000000001.2.3.4"},
        {"99999999999999999999.1.1.1", VPN_DNS},
        {"", VPN_DNS},
        {"   \n", VPN_DNS},
        {std::nullopt, VPN_DNS},
    };
    // A new home for each case keeps the file of one case from being read by the next.
    for (const auto& c : cases) {
        ScopedHome home;
        if (c.file) test::write_text(home.path() / DNS_CONFIG_FILE_NAME, *c.file);
        EXPECT_EQ(get_configured_dns(), c.expected) << (c.file ? *c.file : "(no file)");
    }
}

TEST(ConfiguredDns, SavedWholeAndReadBack) {
    ScopedHome home;
    // The earlier text is longer than the new one, so any bytes left over from it would show in
    // the comparison. The saved file must hold the bare address with no line break.
    test::write_text(home.path() / DNS_CONFIG_FILE_NAME, "10.0.0.1 and a much longer earlier text\n");
    save_configured_dns("172.25.250.220");
    EXPECT_EQ(test::slurp(home.path() / DNS_CONFIG_FILE_NAME), "172.25.250.220");
    EXPECT_EQ(get_configured_dns(), "172.25.250.220");

    ::setenv("HOME", (home.path() / "missing" / "deeper").c_str(), 1);
    // HOME now names a directory that does not exist. The save must not throw, and the read that
    // follows finds no file and falls back.
    save_configured_dns("172.25.250.220");  // swallowed
    EXPECT_EQ(get_configured_dns(), VPN_DNS);
}

TEST(DnsOutputs, AddressesMatchWhole) {
    const struct {
        const char* text;
        const char* address;
        bool expected;
    } cases[] = {
        {"nameserver 172.25.250.254\n", "172.25.250.254", true},
        {"DNS Servers: 172.25.250.254#lab", "172.25.250.254", true},
        {"Current DNS Server: 172.25.250.254.", "172.25.250.254", true},
        {"nameserver 172.25.250.254\n", "172.25.250.25", false},
        {"nameserver 172.25.250.254\n", "72.25.250.254", false},
        {"nameserver 10.172.25.250.254\n", "172.25.250.254", false},
        {"nameserver 172.25.250.254.1\n", "172.25.250.254", false},
        {"", "172.25.250.254", false},
        {"anything", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(contains_address(c.text, c.address), c.expected) << c.text << " / " << c.address;
}

TEST(DnsOutputs, ResolvectlShowsLabDns) {
    const std::string domain = VPN_DOMAIN;
    // There are two ways to a yes: the expected server is listed, or some other server is listed
    // together with a routing domain, either the lab's own or "~.", which stands for all names. A
    // routing domain with no server is not enough, and 172.25.250.2540 must not pass for the
    // expected address.
    const struct {
        std::string output;
        bool expected;
    } cases[] = {
        {"Link 5 (tun0)\n    Current Scopes: DNS\nCurrent DNS Server: 172.25.250.254\n       DNS Servers: "
         "172.25.250.254\n",
         true},
        {"Link 5 (tun0)\n       DNS Servers: 172.25.250.220\n", false},
        {"Link 5 (tun0)\n       DNS Servers: 172.25.250.220\n        DNS Domain: ~" + domain + "\n", true},
        {"Link 5 (tun0)\n       DNS Servers: 172.25.250.220\n        DNS Domain: ~.\n", true},
        {"Link 5 (tun0)\n        DNS Domain: ~.\n", false},  // no server listed
        {"Link 5 (tun0)\nDNS: 172.25.250.254\n", true},
        {"Link 5 (tun0)\nDNS: none\n", false},
        {"Link 5 (tun0)\n       DNS Servers: 172.25.250.2540\n", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(resolvectl_shows_lab_dns(c.output, "172.25.250.254"), c.expected) << c.output;
}

TEST(DnsOutputs, StateMarkerAndResolverFiles) {
    using std::chrono::seconds;
    // No value means that the marker gives no verdict, which differs from false. The same
    // CONFIGURED text counts at 30 seconds but no longer at 90, so its age decides too. The words
    // are matched with their case.
    EXPECT_EQ(state_marker_says("CONFIGURED\n", seconds(30)), std::optional<bool>(true));
    EXPECT_EQ(state_marker_says("CONFIGURED\n", seconds(90)), std::nullopt);
    EXPECT_EQ(state_marker_says("REVERTED\n", seconds(1)), std::optional<bool>(false));
    EXPECT_EQ(state_marker_says("configured", seconds(1)), std::nullopt);

    EXPECT_TRUE(resolv_conf_shows_lab_dns("# ORVEL lab DNS\nnameserver 10.0.0.53\n", "172.25.250.254"));
    EXPECT_TRUE(resolv_conf_shows_lab_dns("nameserver 172.25.250.254\n", "172.25.250.254"));
    EXPECT_FALSE(resolv_conf_shows_lab_dns("# orvel\nnameserver 172.25.250.2\n", "172.25.250.254"));

    // The first nameserver line wins and its indentation is skipped. A nameserver line without an
    // address gives no value, just like a file without such a line.
    EXPECT_EQ(resolver_file_server("# lab\n  nameserver 172.25.250.220\nnameserver 1.1.1.1\n"),
              std::optional<std::string>("172.25.250.220"));
    EXPECT_EQ(resolver_file_server("nameserver\n"), std::nullopt);
    EXPECT_EQ(resolver_file_server("domain lab\n"), std::nullopt);
}

TEST(DnsOutputs, SharedFilesAreReadOnlyWhenOursAndNoLink) {
    test::TempDir dir;
    test::write_text(dir / "ours.txt", "Wi-Fi\n");
    // The link leads to a file that would be accepted by its own name, so the refusal below can
    // only be due to the link.
    stdfs::create_symlink(dir / "ours.txt", dir / "link.txt");
    test::write_text(dir / "theirs.txt", "Evil\n");
    EXPECT_EQ(read_own_shared_file(dir / "ours.txt"), std::optional<std::string>("Wi-Fi\n"));
    EXPECT_EQ(read_own_shared_file(dir / "link.txt"), std::nullopt);
    EXPECT_EQ(read_own_shared_file(dir / "missing.txt"), std::nullopt);
    // Belongs to the user running the test, yet is refused because it is a directory and not a
    // file.
    stdfs::create_directories(dir / "sub");
    EXPECT_EQ(read_own_shared_file(dir / "sub"), std::nullopt);
    // Giving a file to another user takes root, so this case is left out otherwise. Root could
    // read the file anyway, which means the refusal has to come from an ownership check.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown((dir / "theirs.txt").c_str(), 65534, 65534), 0);
        EXPECT_EQ(read_own_shared_file(dir / "theirs.txt"), std::nullopt);
    }
}

TEST(MacosExitScript, OneScriptVpnFirst) {
    const std::string resolver = std::string("/etc/resolver/") + VPN_DOMAIN;
    // Asks openvpn to end, allows it two seconds and then kills what is left. The closing `true`
    // keeps the step from failing when pkill finds no process.
    const std::string stop_vpn =
        "/usr/bin/pkill -SIGTERM -x openvpn; sleep 2; /usr/bin/pkill -SIGKILL -x openvpn 2>/dev/null; true";
    const std::string flush = "/usr/bin/dscacheutil -flushcache; /usr/bin/killall -HUP mDNSResponder 2>/dev/null; true";
    // With the VPN alone, service and backup have no effect. For DNS, a backup of "DHCP" or ""
    // clears the servers with networksetup's word Empty, saved servers are put back, and with no
    // backup the setdnsservers step is left out. The line breaks at the end of the service and
    // backup texts must not reach the script.
    const struct {
        const char* what;
        bool vpn;
        bool dns;
        std::optional<std::string> service;
        std::optional<std::string> backup;
        std::string expected;
    } cases[] = {
        {"VPN only", true, false, "Wi-Fi", "DHCP", stop_vpn},
        {"both, saved servers", true, true, "Ethernet\n", "192.168.1.1 8.8.8.8\n",
         stop_vpn + "; rm -f " + resolver + "; /usr/sbin/networksetup -setdnsservers Ethernet 192.168.1.1 8.8.8.8" +
             "; /usr/sbin/networksetup -setsearchdomains Ethernet Empty; " + flush},
        {"DHCP", false, true, "Wi-Fi", "DHCP",
         "rm -f " + resolver + "; /usr/sbin/networksetup -setdnsservers Wi-Fi Empty" +
             "; /usr/sbin/networksetup -setsearchdomains Wi-Fi Empty; " + flush},
        {"empty backup", false, true, "Wi-Fi", "",
         "rm -f " + resolver + "; /usr/sbin/networksetup -setdnsservers Wi-Fi Empty" +
             "; /usr/sbin/networksetup -setsearchdomains Wi-Fi Empty; " + flush},
        {"no backup file: search domains only", false, true, "Wi-Fi", std::nullopt,
         "rm -f " + resolver + "; /usr/sbin/networksetup -setsearchdomains Wi-Fi Empty; " + flush},
        {"no service file: Wi-Fi", false, true, std::nullopt, std::nullopt,
         "rm -f " + resolver + "; /usr/sbin/networksetup -setsearchdomains Wi-Fi Empty; " + flush},
        {"a service name with blanks, quotes and shell characters", false, true, "USB 10/100 'LAN'; $(x)\n",
         std::nullopt,
         "rm -f " + resolver +
             "; /usr/sbin/networksetup -setsearchdomains 'USB 10/100 '\"'\"'LAN'\"'\"'; $(x)' Empty; " + flush},
    };
    // A single quote inside a quoted name is written as '"'"': the quoted part closes, a
    // double-quoted single quote follows, and a new quoted part opens.
    for (const auto& c : cases)
        EXPECT_EQ(macos_exit_cleanup_script(c.vpn, c.dns, c.service, c.backup), c.expected) << c.what;

    // The service name reaches networksetup as one unchanged argument.
    const std::string script =
        macos_exit_cleanup_script(false, true, std::string("USB 10/100 'LAN'; $(x)"), std::nullopt);
    // No backup is given, so the first networksetup call in the script is the one for the search
    // domains. The cut below ends after " Empty", whose length is the 6 added there.
    const std::string line = script.substr(script.find("/usr/sbin/networksetup"));
    // The argument after the bash -c text becomes $0. The substitution strips /usr/sbin/ from it,
    // so eval calls the shell function defined just before instead of the real command, and that
    // function prints each argument in angle brackets. A name split at its blanks would show up as
    // extra brackets, and an expanded $(x) would be missing from the output.
    const auto r =
        test::run_capture({"bash", "-c", "networksetup() { printf '<%s>' \"$@\"; }; eval \"${0/\\/usr\\/sbin\\//}\"",
                           line.substr(0, line.find(" Empty") + 6)});
    EXPECT_EQ(r.out, "<-setsearchdomains><USB 10/100 'LAN'; $(x)><Empty>") << r.err;
}

}  // namespace
}  // namespace orvel::lab_dns
