// The SFTP client's cipher choice against the practice lab's sshd, with AES-GCM offered and not:
// AES-GCM where the CPU has AES instructions and the server offers it, else what both share; the
// files arrive the same either way.
#include <gtest/gtest.h>

#include "core/sftp/sftp_client.h"
#include "wstunnel_peers.h"

namespace orvel::test {
namespace {

bool cpu_has_aes() {
#if defined(__x86_64__) || defined(__i386__)
    return __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
#else
    return false;  // the client keeps libssh's order; the case then only checks the content
#endif
}

TEST(SftpCiphers, AesGcmWhenOfferedAndTheSameFilesEitherWay) {
    // A second sshd of the lab's configuration that offers no AES-GCM.
    const int no_gcm_port = free_port();
    PracticeLab lab({"nogcm.lab.example.net:22=127.0.0.1:" + std::to_string(no_gcm_port)});
    Spawned no_gcm({"/usr/sbin/sshd", "-D", "-e", "-f", (lab.dir() / "sshd_config").string(), "-o",
                    "Port=" + std::to_string(no_gcm_port), "-o", "PidFile=none", "-o",
                    "Ciphers=chacha20-poly1305@openssh.com,aes128-ctr"},
                   lab.dir() / "sshd-no-gcm.log");
    ASSERT_TRUE(wait_for_listener(no_gcm_port)) << slurp(lab.dir() / "sshd-no-gcm.log");
    const int socks = free_port();
    lab.start_client(socks);

    TempDir dir;
    const std::string content = random_bytes((3 << 20) + 11, 5);
    write_text(dir / "source.bin", content);
    struct Case {
        const char* host;
        const char* cipher;
    };
    const Case cases[] = {
        {"workstation.lab.example.net", cpu_has_aes() ? "aes128-gcm@openssh.com" : nullptr},
        {"nogcm.lab.example.net", "chacha20-poly1305@openssh.com"},
    };
    for (const auto& c : cases) {
        SFTPClient client(true, "127.0.0.1", socks);
        client.connect(c.host, lab.user(), std::nullopt, lab.key_path().string());
        if (c.cipher) {
            EXPECT_EQ(client.cipher(), c.cipher) << c.host;
        }
        const std::string remote = (dir / (std::string("up-") + c.host)).string();
        client.upload(dir / "source.bin", remote);
        client.download(remote, dir / (std::string("down-") + c.host));
        EXPECT_TRUE(slurp(remote) == content) << c.host;
        EXPECT_TRUE(slurp(dir / (std::string("down-") + c.host)) == content) << c.host;
    }
}

}  // namespace
}  // namespace orvel::test
