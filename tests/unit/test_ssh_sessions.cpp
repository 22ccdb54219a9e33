// Argument lists of the ssh and sshuttle sessions for every platform, and target resolution.
#include <gtest/gtest.h>

#include "core/sessions/ssh_manager.h"
#include "core/sessions/sshuttle_manager.h"

using orvel::ConnectionRecord;
using orvel::Platform;
using orvel::SSHManager;
using orvel::SSHuttleManager;
using Args = std::vector<std::string>;

namespace {

// Only the SKU and the port are filled in, the two values by which these tests tell records apart.
ConnectionRecord record(const std::string& sku, int port) {
    ConnectionRecord r;
    r.sku = sku;
    r.socks5_port = port;
    return r;
}

}  // namespace

TEST(SSHArguments, OutsideHostGoesThroughOurProxyWithoutUserConfiguration) {
    const std::string proxy = "ncat --proxy-type socks5 --proxy 127.0.0.1:1080 %h %p";
    struct Case {
        Platform platform;
        std::string null;
    };
    for (const auto& c : {Case{Platform::Linux, "/dev/null"}, Case{Platform::MacOS, "/dev/null"},
                          Case{Platform::Windows, "NUL"}}) {
        // Naming the null device after -F keeps the user's and the system-wide configuration out,
        // so the proxy and the host key options must all be on the command line. ssh keeps the
        // first value it gets for an option, so an extra -o placed behind these cannot change
        // them.
        const Args expected{"ssh", "-F", c.null, "-o", "ProxyCommand=" + proxy, "-o", "ServerAliveInterval=60",
                            "-o", "ServerAliveCountMax=3", "-o", "StrictHostKeyChecking=no", "-o",
                            "UserKnownHostsFile=" + c.null, "-o", "LogLevel=ERROR", "-p", "2222", "-v", "-A",
                            "trainee@host"};
        EXPECT_EQ(SSHManager::outside_host_args(c.platform, "ssh", proxy, 2222, {"-v", "-A"}, "trainee@host"),
                  expected);
    }
}

TEST(SSHArguments, ClassroomHostLeavesTheProxyToTheRegistryExceptOnWindows) {
    const Args extra{"-t", "top"};
    // The proxy argument is empty and no ProxyCommand appears. There is no -F either, so ssh still
    // reads the user's configuration, where the entry for the classroom host can supply it.
    EXPECT_EQ(SSHManager::classroom_args(Platform::Linux, "ssh", "", 22, extra, "workstation-qx150"),
              (Args{"ssh", "-o", "ServerAliveInterval=60", "-o", "ServerAliveCountMax=3", "-p", "22", "-t", "top",
                    "workstation-qx150"}));
    EXPECT_EQ(SSHManager::classroom_args(Platform::MacOS, "ssh", "", 22, {}, "workstation-qx150"),
              (Args{"ssh", "-o", "ServerAliveInterval=60", "-o", "ServerAliveCountMax=3", "-p", "22",
                    "workstation-qx150"}));
    // The quotes are part of the ProxyCommand value, because the path contains a space. The whole
    // value still travels as a single element of the argument list.
    const std::string proxy = R"("C:\Program Files\Git\mingw64\bin\connect.exe" -S 127.0.0.1:1081 %h %p)";
    EXPECT_EQ(SSHManager::classroom_args(Platform::Windows, "C:\\Windows\\System32\\OpenSSH\\ssh.exe", proxy, 22, {},
                                         "trainee@workstation-qx150"),
              (Args{"C:\\Windows\\System32\\OpenSSH\\ssh.exe", "-o", "ProxyCommand=" + proxy, "-o",
                    "ServerAliveInterval=60", "-o", "ServerAliveCountMax=3", "-o", "StrictHostKeyChecking=no", "-o",
                    "UserKnownHostsFile=NUL", "-o", "LogLevel=ERROR", "-p", "22", "trainee@workstation-qx150"}));
}

TEST(SSHArguments, WindowsSearchOrder) {
    // Without a given Windows folder, C:\Windows is assumed. Full paths come before the bare
    // names, so the system's own ssh is listed first and a look-up by name last. Passing D:\Win
    // moves the first entry to that folder.
    EXPECT_EQ(SSHManager::windows_ssh_candidates(std::nullopt),
              (Args{"C:\\Windows\\System32\\OpenSSH\\ssh.exe", "C:\\Program Files\\Git\\usr\\bin\\ssh.exe",
                    "C:\\Program Files (x86)\\Git\\usr\\bin\\ssh.exe", "ssh.exe", "ssh"}));
    EXPECT_EQ(SSHManager::windows_ssh_candidates("D:\\Win").front(), "D:\\Win\\System32\\OpenSSH\\ssh.exe");
}

TEST(SSHTarget, ResolvesByTheClassroomForms) {
    // The order matters: workstation-lab-qx150 ends in -qx150 as well as in -lab-qx150, and the
    // record listed first is the one returned.
    const std::vector<ConnectionRecord> records{record("qx150", 1081), record("lab-qx150", 1082),
                                                record("rh124", 1083)};
    struct Case {
        const char* target;
        const char* sku;  // nullptr: outside the registry
    };
    // Letter case is ignored. The SKU has to follow a dash or a dot and end the name: bare qx150
    // has no host part in front, and workstation-qx1500 runs on past the SKU, so neither matches.
    const Case cases[] = {
        {"workstation-qx150", "qx150"},
        {"trainee@workstation-qx150", "qx150"},
        {"servera.qx150", "qx150"},
        {"bastion-qx150", "qx150"},
        {"WORKSTATION-QX150", "qx150"},
        {"workstation-lab-qx150", "qx150"},  // earlier entry wins over the exact workstation form
        {"a@b@workstation-rh124", "rh124"},  // host is what follows the last at sign
        {"workstation.lab.example.net", nullptr},
        {"qx150", nullptr},
        {"workstation-qx1500", nullptr},
    };
    for (const auto& c : cases) {
        const auto found = SSHManager::match_target(records, c.target);
        if (c.sku) {
            // This must be fatal, since the next line reads through found.
            ASSERT_TRUE(found) << c.target;
            EXPECT_EQ(found->sku, c.sku) << c.target;
        } else {
            EXPECT_FALSE(found) << c.target;
        }
    }
}

TEST(SSHTarget, OptionLikeNamesAreRefused) {
    // A name that begins with a dash would be read by ssh as an option instead of a host. The
    // result holds the error text, or nothing if the name passes, and an empty name passes this
    // check.
    EXPECT_TRUE(orvel::option_like_name_error("SSH target", "-oProxyCommand=touch /tmp/x"));
    EXPECT_EQ(*orvel::option_like_name_error("SSH host", "-x"), "Invalid SSH host: '-x' (must not begin with \"-\")");
    EXPECT_FALSE(orvel::option_like_name_error("SSH target", "trainee@workstation-qx150"));
    EXPECT_FALSE(orvel::option_like_name_error("SSH target", ""));
}

TEST(SSHuttleArguments, SubnetOrderDnsAndTheSshString) {
    const std::string proxy = "nc -X 5 -x 127.0.0.1:1081 %h %p";
    const auto subnets = SSHuttleManager::subnets(true, {"10.9.0.0/16", "10.8.0.0/24"});
    EXPECT_EQ(subnets, (Args{"172.25.0.0/16", "192.168.50.0/16", "10.9.0.0/16", "10.8.0.0/24"}));
    EXPECT_EQ(SSHuttleManager::subnets(false, {}), (Args{"172.25.0.0/16"}));
    // sshuttle splits the -e value into words by shell rules, so the ProxyCommand needs its own
    // quotes inside that one string. Without them ssh would receive -X and the rest as separate
    // arguments. The name server adds two arguments, --dns and --ns-hosts.
    EXPECT_EQ(SSHuttleManager::arguments(proxy, "trainee@workstation.lab.example.net", subnets, "172.25.250.254"),
              (Args{"sshuttle", "-e",
                    "ssh -o 'ProxyCommand=nc -X 5 -x 127.0.0.1:1081 %h %p' -o StrictHostKeyChecking=no -o "
                    "UserKnownHostsFile=/dev/null -o LogLevel=ERROR",
                    "-r", "trainee@workstation.lab.example.net", "172.25.0.0/16", "192.168.50.0/16", "10.9.0.0/16",
                    "10.8.0.0/24", "--dns", "--ns-hosts=172.25.250.254"}));
}

TEST(SSHuttleArguments, Ipv4Check) {
    struct Case {
        const char* text;
        bool ok;
    };
    // Four parts of ASCII digits are needed, each from 0 to 255, with nothing before or after.
    // Leading zeros are accepted, as in 001.02.3.4. The part 99999999999 does not fit in 32 bits
    // and must be refused, not wrapped into range.
    const Case cases[] = {{"172.25.250.220", true}, {"0.0.0.0", true},   {"255.255.255.255", true},
                          {"256.1.1.1", false},     {"1.2.3", false},     {"1.2.3.4.5", false},
                          {"1.2.3.", false},        {"a.b.c.d", false},   {"1.2.3.-4", false},
                          {"", false},              {"1.2.3.4 ", false},  {"١.2.3.4", false},
                          {"001.02.3.4", true},     {"1.2.3.99999999999", false}};
    for (const auto& c : cases) EXPECT_EQ(SSHuttleManager::is_ipv4(c.text), c.ok) << c.text;
}
