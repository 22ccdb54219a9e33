// The practice lab: our tunnel server over TLS plus an sshd standing in for the workstation.
#include <gtest/gtest.h>

#include "core/app/lab_settings.h"
#include "core/net/socks5_client.h"
#include "practice_lab.h"

namespace orvel::test {
namespace {

// Drives the lab from the outside, as a trainee's machine would. Constructing a PracticeLab gives
// each test a running lab, and start_client then opens a local SOCKS5 port whose connections come
// out on the lab side. The tests either send traffic through that port or run the lab's start,
// status and stop commands and check exit codes, printed text and listening ports.
constexpr std::chrono::seconds STEP{10};

TEST(PracticeLab, WorkstationBannerArrivesThroughTheLab) {
    PracticeLab lab;
    const int port = free_port();
    lab.start_client(port);

    auto socket = net::socks5_connect("127.0.0.1", port, LAB_WORKSTATION_HOST, 22, STEP);
    // rfind with position 0 can match only at the very start, so the result is 0 for a banner that
    // begins with the text and npos otherwise.
    EXPECT_EQ(socket.read_some(256, STEP).rfind("SSH-2.0-", 0), 0u);

    // The same through a SOCKS5 client of another make.
    const auto r =
        run_capture({"ncat", "--recv-only", "--idle-timeout", "2", "--proxy", "127.0.0.1:" + std::to_string(port),
                     "--proxy-type", "socks5", LAB_WORKSTATION_HOST, "22"},
                    {}, "", std::chrono::seconds(20));
    EXPECT_EQ(r.out.rfind("SSH-2.0-", 0), 0u) << r.out << r.err;
}

TEST(PracticeLab, SshLogsInThroughTheTunnelWithTheLabKey) {
    PracticeLab lab;
    const int port = free_port();
    lab.start_client(port);
    // BatchMode turns a password prompt into a failure, and the /dev/null files keep the machine's
    // own ssh settings and known hosts out of the result. ssh fills %h and %p with the
    // workstation's name and port, so the name is passed to the proxy unresolved.
    const auto r =
        run_capture({"ssh", "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o",
                     "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-i", lab.key_path().string(), "-o",
                     "ProxyCommand=ncat --proxy 127.0.0.1:" + std::to_string(port) + " --proxy-type socks5 %h %p",
                     lab.user() + "@" + LAB_WORKSTATION_HOST, "echo", "inside-the-lab"},
                    {}, "", std::chrono::seconds(30));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "inside-the-lab\n");
}

TEST(PracticeLab, StartIsIdempotentAndStopEndsBoth) {
    PracticeLab lab;
    // The lab is already up here, so this second start must succeed and still print the address
    // and key path.
    const auto again = lab.run_script("start");
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_NE(again.out.find("wss://127.0.0.1:" + std::to_string(lab.ws_port())), std::string::npos) << again.out;
    EXPECT_NE(again.out.find(lab.key_path().string()), std::string::npos) << again.out;

    EXPECT_EQ(lab.run_script("status").exit_code, 0);
    EXPECT_EQ(lab.run_script("stop").exit_code, 0);
    const auto status = lab.run_script("status");
    EXPECT_NE(status.exit_code, 0);
    EXPECT_NE(status.out.find("wstunnel server: stopped"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("sshd:            stopped"), std::string::npos) << status.out;
    // A zero wait asks about this moment: stop must not return while either port still listens.
    EXPECT_FALSE(wait_for_listener(lab.ws_port(), std::chrono::milliseconds(0)));
    EXPECT_FALSE(wait_for_listener(lab.ssh_port(), std::chrono::milliseconds(0)));

    // A stopped lab comes back with its state kept.
    EXPECT_EQ(lab.run_script("start").exit_code, 0);
    EXPECT_TRUE(wait_for_listener(lab.ws_port(), std::chrono::milliseconds(0)));
}

TEST(PracticeLab, ExtraNamesReachLocalServices) {
    const int banner_port = free_port();
    // The mapping is fixed at construction, so the port is picked first; the service behind it may
    // start later.
    PracticeLab lab({"broken.lab.example.net:22=127.0.0.1:" + std::to_string(banner_port)});
    // A peer that answers like a web server instead of sshd.
    const auto ncat = process::spawn_detached({"ncat", "-lk", "127.0.0.1", std::to_string(banner_port), "--sh-exec",
                                               "printf 'HTTP/1.1 400 Bad Request\\r\\n'"},
                                              lab.dir() / "ncat.log");
    ASSERT_TRUE(wait_for_listener(banner_port));
    const int port = free_port();
    lab.start_client(port);
    auto socket = net::socks5_connect("127.0.0.1", port, "broken.lab.example.net", 22, STEP);
    std::string got;
    // Joins a reply that arrives in pieces; the empty read once ncat's command has ended and the
    // connection closes stops the loop.
    for (std::string chunk; (chunk = socket.read_some(256, STEP)).size();) got += chunk;
    EXPECT_EQ(got, "HTTP/1.1 400 Bad Request\r\n");
    ::kill(ncat, SIGKILL);
}

}  // namespace
}  // namespace orvel::test
