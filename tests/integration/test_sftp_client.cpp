// SFTPClient against a real OpenSSH server: log-in in every form, listing, the small
// operations, transfers and their progress reports, and the failures a user meets.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "core/sftp/sftp_client.h"
#include "sftp_lab.h"
#include "test_listener.h"

namespace fs = std::filesystem;
using orvel::RemoteFile;
using orvel::SFTPClient;
using orvel::SFTPConnectionError;
using orvel::SFTPError;
using orvel::SFTPLoginError;
using orvel::TransferProgress;
using orvel::test::SftpLab;

namespace {

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

int open_fds() {
    int n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

std::string connect_error(SFTPClient& client, const std::string& host, const std::optional<std::string>& password,
                          const std::optional<std::string>& key) {
    try {
        client.connect(host, SftpLab::USER, password, key);
    } catch (const SFTPConnectionError& e) {
        EXPECT_FALSE(client.connected());
        EXPECT_FALSE(client.has_session());
        return e.what();
    }
    return "connected";
}

class SftpClientTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (HasFailure()) std::cerr << "--- sshd log ---\n" << lab.sshd_log();
    }

    SftpLab lab;
};

}  // namespace

TEST_F(SftpClientTest, LogsInByPasswordThroughTheProxyWithTheNameResolvedThere) {
    lab.start_socks_proxy();
    orvel::test::write_text(lab.home() / "hello.txt", "hi");
    SFTPClient client;  // the proxy on 127.0.0.1:1080 by default
    client.connect(orvel::LAB_WORKSTATION_HOST, SftpLab::USER, std::string(SftpLab::PASSWORD));
    EXPECT_TRUE(client.connected());
    EXPECT_EQ(client.hostname(), std::string(orvel::LAB_WORKSTATION_HOST));
    EXPECT_EQ(client.username(), std::string(SftpLab::USER));
    EXPECT_EQ(client.read_file("hello.txt"), "hi");
    client.close();
    client.close();  // again: nothing happens
    EXPECT_FALSE(client.connected());
    EXPECT_FALSE(client.hostname());
}

TEST_F(SftpClientTest, KeyFilesOfEveryTypeWithThePasswordAsPassphrase) {
    const struct {
        const char* type;
        std::vector<std::string> extra;
    } types[] = {{"rsa", {"-b", "2048"}}, {"rsa", {"-b", "2048", "-m", "PEM"}}, {"ecdsa", {}}, {"ed25519", {}}};
    int n = 0;
    for (const auto& t : types) {
        const std::string name = std::string("key_") + t.type + std::to_string(n++);
        const fs::path key = lab.make_key(name, t.type, "pass phrase", true, t.extra);
        SFTPClient client(false);
        EXPECT_EQ(connect_error(client, "127.0.0.1", std::string("pass phrase"), key.string()), "connected") << name;
        EXPECT_TRUE(client.exists(".")) << name;

        // Without the passphrase, or with a wrong one, the key does not load: no log-in attempt.
        for (const std::optional<std::string>& wrong :
             {std::optional<std::string>(), std::optional<std::string>("nope")}) {
            EXPECT_EQ(connect_error(client, "127.0.0.1", wrong, key.string()),
                      "Failed to connect to 127.0.0.1: Unable to load private key: " + key.string())
                << name;
        }
    }
}

TEST_F(SftpClientTest, KeyFailuresReadDifferently) {
    const fs::path garbage = "/tmp/garbage_key";
    orvel::test::write_text(garbage,
                            "-----BEGIN OPENSSH PRIVATE KEY-----\nnot a key\n-----END OPENSSH PRIVATE KEY-----\n");
    const fs::path stranger = lab.make_key("stranger", "ed25519", "", false);  // valid, not authorised
    SFTPClient client(false);
    EXPECT_EQ(connect_error(client, "127.0.0.1", std::nullopt, garbage.string()),
              "Failed to connect to 127.0.0.1: Unable to load private key: " + garbage.string());
    const std::string refused = connect_error(client, "127.0.0.1", std::nullopt, stranger.string());
    EXPECT_EQ(refused.rfind("Failed to connect to 127.0.0.1: Authentication failed: ", 0), 0u) << refused;
    const std::string missing = connect_error(client, "127.0.0.1", std::nullopt, "/tmp/no_such_key");
    EXPECT_EQ(missing, "Failed to connect to 127.0.0.1: /tmp/no_such_key: No such file or directory");

    // "~" stands for the home directory; the message keeps the path as given.
    fs::create_directories(fs::path(std::getenv("HOME")) / ".ssh");
    fs::copy_file(garbage, fs::path(std::getenv("HOME")) / ".ssh" / "bad");
    EXPECT_EQ(connect_error(client, "127.0.0.1", std::nullopt, "~/.ssh/bad"),
              "Failed to connect to 127.0.0.1: Unable to load private key: ~/.ssh/bad");
}

TEST_F(SftpClientTest, PasswordFailuresAndNothingLeftOpen) {
    SFTPClient client(false);
    connect_error(client, "127.0.0.1", std::string("wrong"), std::nullopt);  // the crypto library opens what it keeps
    const int before = open_fds();
    const std::string wrong = connect_error(client, "127.0.0.1", std::string("wrong"), std::nullopt);
    EXPECT_EQ(wrong.rfind("Failed to connect to 127.0.0.1: Authentication failed: ", 0), 0u) << wrong;
    EXPECT_EQ(open_fds(), before);

    SFTPClient nowhere(false);
    const std::string refused = connect_error(nowhere, "127.0.0.2", std::string("x"), std::nullopt);
    EXPECT_EQ(refused.rfind("Failed to connect to 127.0.0.2: ", 0), 0u) << refused;
    SFTPClient no_proxy;  // nothing listens on 1080
    const std::string proxy = connect_error(no_proxy, "127.0.0.1", std::string("x"), std::nullopt);
    EXPECT_EQ(proxy.rfind("Failed to connect to 127.0.0.1: ", 0), 0u) << proxy;
    EXPECT_EQ(open_fds(), before);
}

TEST_F(SftpClientTest, EachLogInFailureSaysWhatFailed) {
    lab.start_socks_proxy();
    const fs::path garbage = "/tmp/garbage_key";
    orvel::test::write_text(garbage, "not a key\n");
    const struct {
        const char* what;
        bool use_proxy;
        int socks_port;
        const char* host;
        int port;
        std::optional<std::string> key;
        SFTPLoginError expected;
    } cases[] = {
        {"nothing listens as the proxy", true, 1081, "127.0.0.1", 22, std::nullopt, SFTPLoginError::proxy_unreachable},
        {"the proxy cannot reach the host", true, 1080, "no-such-host.invalid", 22, std::nullopt,
         SFTPLoginError::proxy_refused},
        {"nothing listens on the host", false, 0, "127.0.0.2", 22, std::nullopt, SFTPLoginError::host_unreachable},
        {"no SSH server there", false, 0, "127.0.0.1", 1080, std::nullopt, SFTPLoginError::handshake_failed},
        {"the key file holds no key", false, 0, "127.0.0.1", 22, garbage.string(), SFTPLoginError::key_unusable},
        {"a wrong password", false, 0, "127.0.0.1", 22, std::nullopt, SFTPLoginError::auth_failed},
    };
    for (const auto& c : cases) {
        SFTPClient client(c.use_proxy, "127.0.0.1", c.socks_port);
        const auto result = client.login(c.host, SftpLab::USER, std::string("wrong"), c.key, c.port);
        EXPECT_EQ(result.error, c.expected) << c.what << ": " << result.detail;
        EXPECT_EQ(result.detail.rfind(std::string("Failed to connect to ") + c.host + ": ", 0), 0u) << result.detail;
        EXPECT_FALSE(client.connected()) << c.what;
    }
    SFTPClient client(false);
    try {
        client.connect("127.0.0.1", SftpLab::USER, std::string("wrong"));
        ADD_FAILURE();
    } catch (const SFTPConnectionError& e) {
        EXPECT_EQ(e.login_error(), SFTPLoginError::auth_failed);
    }
    EXPECT_TRUE(client.login("127.0.0.1", SftpLab::USER, std::string(SftpLab::PASSWORD)).ok());
}

// A peer that takes the connection and then says nothing: the log-in waits until its cancel
// check answers, not for the whole time limit.
TEST_F(SftpClientTest, ALogInToAPeerThatNeverAnswersEndsWhenCancelled) {
    using std::chrono::steady_clock;
    const orvel::test::Listener silent("127.0.0.1");  // the kernel accepts; nothing ever answers
    ASSERT_TRUE(silent.ok());
    const struct {
        const char* what;
        bool use_proxy;
        int port;
    } cases[] = {
        {"a SOCKS5 proxy that never greets", true, 22},
        {"an SSH server that never sends its banner", false, silent.port()},
    };
    for (const auto& c : cases) {
        SFTPClient client(c.use_proxy, "127.0.0.1", silent.port());
        const auto cancel_at = steady_clock::now() + std::chrono::milliseconds(300);
        const auto result = client.login("127.0.0.1", SftpLab::USER, std::string(SftpLab::PASSWORD), std::nullopt,
                                         c.port, 3.0, [&] { return steady_clock::now() >= cancel_at; });
        const auto late = steady_clock::now() - cancel_at;
        EXPECT_EQ(result.error, SFTPLoginError::cancelled) << c.what << ": " << result.detail;
        EXPECT_EQ(result.detail, "Failed to connect to 127.0.0.1: Log-in cancelled") << c.what;
        EXPECT_LT(late, std::chrono::milliseconds(500)) << c.what;
        EXPECT_FALSE(client.connected()) << c.what;
    }
    // Past the handshake the log-in is libssh's blocking calls; a cancel there still ends it. The
    // check answers true only when asked from another thread than the log-in's: the watcher of
    // those blocking calls.
    {
        SFTPClient client(false);
        const auto login_thread = std::this_thread::get_id();
        const auto result = client.login("127.0.0.1", SftpLab::USER, std::string(SftpLab::PASSWORD), std::nullopt, 22,
                                         30.0, [&] { return std::this_thread::get_id() != login_thread; });
        EXPECT_EQ(result.error, SFTPLoginError::cancelled) << result.detail;
        EXPECT_FALSE(client.connected());
    }
    // The same check, never answering, lets a log-in through.
    SFTPClient client(false);
    EXPECT_TRUE(client
                    .login("127.0.0.1", SftpLab::USER, std::string(SftpLab::PASSWORD), std::nullopt, 22, 30.0,
                           [] { return false; })
                    .ok());
    EXPECT_TRUE(client.exists("."));
}

TEST_F(SftpClientTest, AgentLogIn) {
    const fs::path right = lab.make_key("agent_right", "ed25519", "", true);
    const fs::path wrong = lab.make_key("agent_wrong", "ecdsa", "", false);
    ::unsetenv("SSH_AUTH_SOCK");
    SFTPClient client(false);
    const std::string none =
        "Failed to connect to 127.0.0.1: Authentication failed: No authentication method available";
    EXPECT_EQ(connect_error(client, "127.0.0.1", std::nullopt, std::nullopt), none);  // no agent at all

    lab.start_agent({});
    EXPECT_EQ(connect_error(client, "127.0.0.1", std::string(""), std::string("")), none);  // empty agent

    orvel::test::must_run({"ssh-add", "-q", wrong.string()});
    const std::string refused = connect_error(client, "127.0.0.1", std::nullopt, std::nullopt);
    EXPECT_EQ(refused.rfind("Failed to connect to 127.0.0.1: Authentication failed: ", 0), 0u) << refused;
    EXPECT_NE(refused, none);

    orvel::test::must_run({"ssh-add", "-q", right.string()});
    EXPECT_EQ(connect_error(client, "127.0.0.1", std::nullopt, std::nullopt), "connected");
}

TEST_F(SftpClientTest, ListsDirectoriesFirstThenByNameIgnoringCase) {
    const fs::path dir = lab.home() / "list";
    fs::create_directories(dir / "Z");
    fs::create_directories(dir / "b_dir");
    for (const char* name : {"B", "a", "c"}) orvel::test::write_text(dir / name, name);
    fs::create_symlink("Z", dir / "link_to_dir");
    fs::create_symlink("a", dir / "A_link");
    ::chmod((dir / "c").c_str(), 0640);
    SftpLab::give_to_user(dir);

    SFTPClient client(false);
    client.connect("127.0.0.1", SftpLab::USER, std::string(SftpLab::PASSWORD));
    const auto entries = client.listdir("list/../list");  // resolved by the server
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"b_dir", "Z", "a", "A_link", "B", "c", "link_to_dir"}));
    const RemoteFile& c = entries[5];
    EXPECT_EQ(c.path, "list/../list/c");
    EXPECT_EQ(c.size, 1u);
    EXPECT_EQ(c.permissions, "rw-r-----");
    EXPECT_EQ(c.owner, SftpLab::UID);
    EXPECT_FALSE(c.is_dir);
    EXPECT_TRUE(entries[6].is_link);  // a link to a directory is a link in a listing
    EXPECT_FALSE(entries[6].is_dir);
    EXPECT_TRUE(client.stat("list/link_to_dir").is_dir);  // stat follows it
    EXPECT_EQ(client.stat("list/link_to_dir").name, "link_to_dir");

    EXPECT_EQ(client.listdir(".").front().path.rfind("./", 0), 0u);
    const auto root = client.listdir("/");
    EXPECT_EQ(root.front().path.rfind("/", 0), 0u);
    EXPECT_NE(root.front().path.rfind("//", 0), 0u);
}

namespace {

struct Recorder {
    std::vector<TransferProgress> reports;
    orvel::ProgressCallback callback() {
        return [this](const TransferProgress& p) { reports.push_back(p); };
    }
};

void expect_block_reports(const Recorder& r, const std::string& filename, std::uint64_t size) {
    const std::uint64_t block = SFTPClient::BUFFER_SIZE;
    ASSERT_EQ(r.reports.size(), (size + block - 1) / block) << filename;
    for (std::size_t i = 0; i < r.reports.size(); ++i) {
        const auto& p = r.reports[i];
        EXPECT_EQ(p.filename, filename);
        EXPECT_EQ(p.total, size);
        EXPECT_EQ(p.transferred, std::min<std::uint64_t>((i + 1) * block, size));
    }
    if (!r.reports.empty()) {
        EXPECT_EQ(r.reports.back().eta, 0.0);
        EXPECT_EQ(r.reports.back().percent, 100.0);
    }
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST_F(SftpClientTest, FilesMoveBothWaysWithOneReportPerBlock) {
    const fs::path local = "/tmp/local";
    fs::create_directories(local);
    const std::size_t sizes[] = {0, 1, SFTPClient::BUFFER_SIZE, 3 * 1024 * 1024 + 123};
    SFTPClient client(false);
    client.connect("127.0.0.1", SftpLab::USER, std::string(SftpLab::PASSWORD));
    client.mkdir("up");
    for (std::size_t size : sizes) {
        const std::string name = "file_" + std::to_string(size) + ".bin";
        const std::string content = random_bytes(size, static_cast<unsigned>(size));
        orvel::test::write_text(local / name, content);

        Recorder up;
        client.upload(local / name, "up", up.callback());  // a directory: the file goes inside
        expect_block_reports(up, name, size);
        EXPECT_EQ(orvel::test::slurp(lab.home() / "up" / name), content);

        Recorder down;
        fs::create_directories(local / "back");
        client.download("up/" + name, local / "back", down.callback());  // a local directory likewise
        expect_block_reports(down, name, size);
        EXPECT_EQ(orvel::test::slurp(local / "back" / name), content);
    }
    // A path that does not exist names the new file; a download creates missing parents.
    client.upload(local / "file_1.bin", "up/renamed.bin");
    EXPECT_TRUE(fs::exists(lab.home() / "up" / "renamed.bin"));
    client.download("up/renamed.bin", local / "new" / "deeper" / "copy.bin");
    EXPECT_EQ(orvel::test::slurp(local / "new" / "deeper" / "copy.bin"), orvel::test::slurp(local / "file_1.bin"));
    EXPECT_EQ(names_in(local / "new" / "deeper"), std::vector<std::string>{"copy.bin"});
    // Overwriting an existing file keeps its mode.
    ::chmod((local / "new" / "deeper" / "copy.bin").c_str(), 0604);
    client.download("up/file_0.bin", local / "new" / "deeper" / "copy.bin");
    struct stat st {};
    ASSERT_EQ(::stat((local / "new" / "deeper" / "copy.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0604u);
    EXPECT_EQ(st.st_size, 0);
}

TEST_F(SftpClientTest, AnInterruptedDownloadLeavesTheOldFileAndTheSessionUsable) {
    const std::string content = random_bytes(2 * 1024 * 1024, 7);
    orvel::test::write_text(lab.home() / "big.bin", content);
    const fs::path dir = "/tmp/keep";
    fs::create_directories(dir);
    orvel::test::write_text(dir / "big.bin", "old content");
    SFTPClient client(false);
    client.connect("127.0.0.1", SftpLab::USER, std::string(SftpLab::PASSWORD));

    int calls = 0;
    const auto stop_at_second = [&](const TransferProgress&) {
        if (++calls == 2) throw std::runtime_error("cancelled");
    };
    EXPECT_THROW(client.download("big.bin", dir, stop_at_second), std::runtime_error);
    EXPECT_EQ(orvel::test::slurp(dir / "big.bin"), "old content");
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"big.bin"});  // no partial file left beside it

    calls = 0;
    EXPECT_THROW(
        client.upload(dir / "big.bin", "small.txt", [&](const TransferProgress&) { throw std::runtime_error("x"); }),
        std::runtime_error);
    orvel::test::write_text(dir / "up.bin", content);
    EXPECT_THROW(client.upload(dir / "up.bin", "up.bin", stop_at_second), std::runtime_error);

    // Every answer still on its way was collected: the session goes on working.
    EXPECT_TRUE(client.exists("big.bin"));
    client.download("big.bin", dir);
    EXPECT_EQ(orvel::test::slurp(dir / "big.bin"), content);
    client.upload(dir / "big.bin", "again.bin");
    EXPECT_EQ(orvel::test::slurp(lab.home() / "again.bin"), content);

    // A missing remote file fails before anything local is made.
    try {
        client.download("missing.bin", "/tmp/not/made/here.bin");
        ADD_FAILURE();
    } catch (const SFTPError& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
        EXPECT_STREQ(e.what(), "No such file: missing.bin");
    }
    EXPECT_FALSE(fs::exists("/tmp/not"));
}

TEST_F(SftpClientTest, ACancelledTransferStopsAtOnceAndLeavesNoTemporaryFile) {
    const std::string content = random_bytes(8 * 1024 * 1024, 11);
    orvel::test::write_text(lab.home() / "big.bin", content);
    const fs::path dir = "/tmp/cancel";
    fs::create_directories(dir);
    SFTPClient client(false);
    client.connect("127.0.0.1", SftpLab::USER, std::string(SftpLab::PASSWORD));

    // The first report is the signal: the download stops within the block it was in.
    orvel::CancelToken token;
    std::vector<std::uint64_t> seen;
    const auto cancel_at_first = [&](const TransferProgress& p) {
        seen.push_back(p.transferred);
        token.cancel();
    };
    EXPECT_THROW(client.download("big.bin", dir, cancel_at_first, token.check()), orvel::TransferCancelled);
    ASSERT_FALSE(seen.empty());
    EXPECT_LE(seen.back(), 2 * SFTPClient::BUFFER_SIZE);
    EXPECT_TRUE(names_in(dir).empty());  // neither the file nor its temporary file

    // A walk counts the files it finished before the stop.
    fs::create_directories(dir / "tree");
    for (const char* name : {"a", "b", "c"}) orvel::test::write_text(dir / "tree" / name, name);
    orvel::CancelToken after_one;
    try {
        client.upload_directory(
            dir / "tree", "tree", [&](const TransferProgress&) { after_one.cancel(); }, after_one.check());
        ADD_FAILURE();
    } catch (const orvel::TransferCancelled& stop) {
        EXPECT_EQ(stop.files_done(), 1);
    }
    EXPECT_EQ(client.listdir("tree").size(), 1u);

    // Every answer still on its way was collected: the session goes on working.
    client.download("big.bin", dir);
    EXPECT_EQ(orvel::test::slurp(dir / "big.bin"), content);
}

// A short read is no end of file: a file that shrinks or grows while it is sent must not arrive
// as a good copy of something it never was.
TEST_F(SftpClientTest, AnUploadOfAFileThatChangesSizeFailsAndLeavesNoRemoteCopy) {
    const std::uint64_t MiB = 1024 * 1024;
    const struct {
        const char* what;
        std::uint64_t size_after;
    } cases[] = {{"shrinks", MiB}, {"grows", 9 * MiB}};
    const fs::path file = "/tmp/changing.bin";
    SFTPClient client(false);
    client.connect("127.0.0.1", SftpLab::USER, std::string(SftpLab::PASSWORD));
    for (const auto& c : cases) {
        orvel::test::write_text(file, random_bytes(8 * MiB, 5));
        bool changed = false;
        const auto change_after_first_block = [&](const TransferProgress&) {
            if (!changed) fs::resize_file(file, c.size_after);
            changed = true;
        };
        try {
            client.upload(file, "changing.bin", change_after_first_block);
            ADD_FAILURE() << c.what;
        } catch (const SFTPError& e) {
            EXPECT_EQ(e.code(), std::errc::io_error) << c.what;
            EXPECT_EQ(std::string(e.what()),
                      "Local file changed size during the upload: /tmp/changing.bin (8388608 "
                      "bytes at the start, " +
                          std::to_string(c.size_after) + " now); the remote copy was removed")
                << c.what;
        }
        EXPECT_FALSE(fs::exists(lab.home() / "changing.bin")) << c.what;
    }
    // The session goes on working, and a file that holds still goes up whole.
    client.upload(file, "changing.bin");
    EXPECT_EQ(orvel::test::slurp(lab.home() / "changing.bin"), orvel::test::slurp(file));
}

TEST_F(SftpClientTest, DirectoriesAndRemoteFileOperations) {
    SFTPClient client(false);
    client.connect("127.0.0.1", SftpLab::USER, std::string(SftpLab::PASSWORD));
    const std::string home = lab.home().string();

    client.makedirs(home + "//x/y/");  // doubled and trailing "/" are skipped
    EXPECT_TRUE(fs::is_directory(lab.home() / "x" / "y"));
    client.makedirs("rel//a/b");
    EXPECT_TRUE(fs::is_directory(lab.home() / "rel" / "a" / "b"));
    client.makedirs(home + "/x/y");  // all there: nothing to do
    orvel::test::write_text(lab.home() / "x" / "file", "f");
    EXPECT_THROW(client.makedirs(home + "/x/file/z"), SFTPError);  // a file in the way
    EXPECT_THROW(client.mkdir("x"), SFTPError);

    client.rename("x/file", "x/renamed");
    EXPECT_TRUE(fs::exists(lab.home() / "x" / "renamed"));
    EXPECT_TRUE(client.exists("x/renamed"));
    EXPECT_FALSE(client.exists("x/file"));
    try {
        client.rename("x/file", "x/other");
        ADD_FAILURE();
    } catch (const SFTPError& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    }
    const RemoteFile st = client.stat(home + "/x/renamed");
    EXPECT_EQ(st.name, "renamed");
    EXPECT_EQ(st.path, home + "/x/renamed");
    EXPECT_EQ(st.size, 1u);
    EXPECT_EQ(client.read_file("x/renamed"), "f");

    orvel::test::write_text(lab.home() / "x" / "new", "n");
    client.replace("x/new", "x/renamed");  // over the file there
    EXPECT_EQ(client.read_file("x/renamed"), "n");
    EXPECT_FALSE(client.exists("x/new"));
    client.replace("x/renamed", "x/moved");  // to a free name
    EXPECT_EQ(client.read_file("x/moved"), "n");
    EXPECT_THROW(client.replace("x/moved", "x/y"), SFTPError);  // never over a directory
    EXPECT_TRUE(fs::is_directory(lab.home() / "x" / "y"));
    EXPECT_EQ(client.read_file("x/moved"), "n");
}

TEST_F(SftpClientTest, RefusalsSeenAsAnOrdinaryUser) {
    // Made by root: the trainee may look but not write, and may not read the secret.
    fs::create_directories(lab.home() / "locked");
    ::chmod((lab.home() / "locked").c_str(), 0755);
    orvel::test::write_text(lab.home() / "locked" / "secret", "s");
    ::chmod((lab.home() / "locked" / "secret").c_str(), 0600);
    fs::create_directories(lab.home() / "closed");
    orvel::test::write_text(lab.home() / "closed" / "inside", "i");
    ::chmod((lab.home() / "closed").c_str(), 0700);
    const fs::path local = "/tmp/perm";
    fs::create_directories(local);
    orvel::test::write_text(local / "f.txt", "data");
    orvel::test::write_text(local / "secret", "mine");

    SFTPClient client(false);
    client.connect("127.0.0.1", SftpLab::USER, std::string(SftpLab::PASSWORD));
    const struct {
        const char* what;
        std::function<void()> op;
    } refused[] = {
        {"upload", [&] { client.upload(local / "f.txt", "locked/f.txt"); }},
        {"mkdir", [&] { client.mkdir("locked/sub"); }},
        {"download", [&] { client.download("locked/secret", local); }},
        {"read", [&] { client.read_file("locked/secret"); }},
        {"list", [&] { client.listdir("closed"); }},
    };
    for (const auto& c : refused) {
        try {
            c.op();
            ADD_FAILURE() << c.what;
        } catch (const SFTPError& e) {
            EXPECT_EQ(e.code(), std::errc::permission_denied) << c.what;
            EXPECT_EQ(std::string(e.what()).rfind("Permission denied: ", 0), 0u) << e.what();
        }
    }
    EXPECT_EQ(orvel::test::slurp(local / "secret"), "mine");
    EXPECT_EQ(names_in(local), (std::vector<std::string>{"f.txt", "secret"}));
    EXPECT_FALSE(client.exists("closed/inside"));  // refused counts as absent
    EXPECT_TRUE(client.exists("closed"));
}

TEST_F(SftpClientTest, TreesGoUpAndComeBack) {
    const fs::path src = "/tmp/tree";
    fs::create_directories(src / "nested" / "deeper" / "deepest");
    fs::create_directories(src / "empty");
    orvel::test::write_text(src / "zero.bin", "");
    const std::string big = random_bytes(2 * 1024 * 1024 + 17, 3);
    orvel::test::write_text(src / "nested" / "big.bin", big);
    orvel::test::write_text(src / "nested" / "deeper" / "deepest" / "leaf.txt", "leaf");
    fs::create_symlink("nested/big.bin", src / "link_to_file");
    fs::create_symlink("nested/deeper", src / "link_to_dir");  // followed on upload

    SFTPClient client(false);
    client.connect("127.0.0.1", SftpLab::USER, std::string(SftpLab::PASSWORD));
    Recorder up;
    EXPECT_EQ(client.upload_directory(src, "remote/tree", up.callback()), 5);
    const fs::path remote = lab.home() / "remote" / "tree";
    EXPECT_EQ(names_in(remote),
              (std::vector<std::string>{"empty", "link_to_dir", "link_to_file", "nested", "zero.bin"}));
    EXPECT_TRUE(fs::is_directory(remote / "empty"));
    EXPECT_EQ(orvel::test::slurp(remote / "link_to_file"), big);
    EXPECT_EQ(orvel::test::slurp(remote / "link_to_dir" / "deepest" / "leaf.txt"), "leaf");
    EXPECT_EQ(fs::file_size(remote / "zero.bin"), 0u);

    // On the server: links the download must not follow into directories, or that lead nowhere.
    fs::remove_all(remote / "link_to_dir");
    fs::create_symlink("nested", remote / "link_to_dir");
    fs::create_symlink("nowhere", remote / "dangling");
    std::vector<std::string> warnings;
    const fs::path back = "/tmp/back";
    const int count =
        client.download_directory("remote/tree", back, nullptr, [&](const std::string& w) { warnings.push_back(w); });
    EXPECT_EQ(count, 4);
    EXPECT_EQ(warnings, (std::vector<std::string>{"Skipping dangling link: remote/tree/dangling",
                                                  "Skipping link to a directory: remote/tree/link_to_dir"}));
    EXPECT_EQ(names_in(back), (std::vector<std::string>{"empty", "link_to_file", "nested", "zero.bin"}));
    EXPECT_EQ(orvel::test::slurp(back / "nested" / "big.bin"), big);
    EXPECT_EQ(orvel::test::slurp(back / "link_to_file"), big);
    EXPECT_EQ(orvel::test::slurp(back / "nested" / "deeper" / "deepest" / "leaf.txt"), "leaf");
    EXPECT_TRUE(fs::is_directory(back / "empty"));
}

// Many files in one go: each reports its start, its progress, then its end or its own failure,
// in the order given; a failure does not stop the files after it.
TEST_F(SftpClientTest, BatchesReportEachFileInOrderAndGoOnPastAFailure) {
    fs::create_directories(lab.home() / "locked");
    ::chmod((lab.home() / "locked").c_str(), 0755);  // root's: the trainee may not write here
    const fs::path local = "/tmp/batch";
    fs::create_directories(local / "back");
    const std::string big = random_bytes(1024 * 1024 + 3, 7);  // more than a download keeps in memory
    orvel::test::write_text(local / "a.txt", "a");
    orvel::test::write_text(local / "big.bin", big);
    orvel::test::write_text(local / "c.txt", "c");
    SFTPClient client(false);
    client.connect("127.0.0.1", SftpLab::USER, std::string(SftpLab::PASSWORD));

    std::string log;
    orvel::BatchCallbacks callbacks;
    callbacks.started = [&](std::size_t i) { log += "s" + std::to_string(i) + " "; };
    callbacks.progress = [&](const TransferProgress& p) {
        if (p.transferred == p.total) log += "p(" + p.filename + ") ";
    };
    callbacks.finished = [&](std::size_t i) { log += "f" + std::to_string(i) + " "; };
    callbacks.failed = [&](std::size_t i, const std::exception& e) {
        log += "x" + std::to_string(i) + "(" + e.what() + ") ";
    };
    const fs::path back = local / "back";
    const struct {
        bool upload;
        std::vector<orvel::BatchFile> files;
        const char* log;
    } cases[] = {
        {true,
         {{"a.txt", local / "a.txt", {}},
          {"locked/x", local / "a.txt", {}},
          {"big.bin", local / "big.bin", {}},
          {".", local / "c.txt", {}}},
         "s0 p(a.txt) f0 s1 x1(Permission denied: locked/x) s2 p(big.bin) f2 s3 p(c.txt) f3 "},
        {false,
         {{"a.txt", back, {}},
          {"missing", back / "m", {}},
          {"big.bin", back / "big.bin", big.size()},
          {"c.txt", back / "c.txt", {}}},
         "s0 p(a.txt) f0 s1 x1(No such file: missing) s2 p(big.bin) f2 s3 p(c.txt) f3 "},
    };
    for (const auto& c : cases) {
        log.clear();
        const int done = c.upload ? client.upload_files(c.files, callbacks) : client.download_files(c.files, callbacks);
        EXPECT_EQ(done, 3) << c.upload;
        EXPECT_EQ(log, c.log);
    }
    EXPECT_EQ(orvel::test::slurp(lab.home() / "big.bin"), big);
    EXPECT_EQ(orvel::test::slurp(lab.home() / "c.txt"), "c");
    EXPECT_EQ(orvel::test::slurp(back / "big.bin"), big);
    EXPECT_EQ(names_in(back), (std::vector<std::string>{"a.txt", "big.bin", "c.txt"}));  // no temporary file left
}

TEST_F(SftpClientTest, AFileListedAsSmallThatTurnsOutLargeStillArrivesWhole) {
    // Listed sizes can be stale: a file may grow between the listing and the copy.
    const std::string first = random_bytes(2 * 1024 * 1024, 3), grown = random_bytes(3 * 1024 * 1024 + 5, 4);
    orvel::test::write_text(lab.home() / "first.bin", first);
    orvel::test::write_text(lab.home() / "grown.bin", grown);
    orvel::test::write_text(lab.home() / "last.txt", "last");
    const fs::path back = "/tmp/grown";
    fs::create_directories(back);
    SFTPClient client(false);
    client.connect("127.0.0.1", SftpLab::USER, std::string(SftpLab::PASSWORD));
    for (const std::uint64_t listed : {std::uint64_t{0}, std::uint64_t{10}, std::uint64_t{256 * 1024}}) {
        const int done = client.download_files({{"first.bin", back / "first.bin", first.size()},
                                                {"grown.bin", back / "grown.bin", listed},
                                                {"last.txt", back / "last.txt", 4}});
        EXPECT_EQ(done, 3);
        EXPECT_EQ(orvel::test::slurp(back / "grown.bin"), grown) << listed;
        EXPECT_EQ(orvel::test::slurp(back / "last.txt"), "last");
        EXPECT_EQ(names_in(back), (std::vector<std::string>{"first.bin", "grown.bin", "last.txt"}));
    }
}

TEST_F(SftpClientTest, UntrustedNamesAndLocalMistakes) {
    fs::create_directories(lab.home() / "odd");
    orvel::test::write_text(lab.home() / "odd" / "a\\b", "x");
    orvel::test::write_text(lab.home() / "odd" / "fine", "y");
    SFTPClient client(false);
    client.connect("127.0.0.1", SftpLab::USER, std::string(SftpLab::PASSWORD));
    try {
        client.download_directory("odd", "/tmp/odd");
        ADD_FAILURE();
    } catch (const SFTPError& e) {
        EXPECT_STREQ(e.what(), "Refusing unsafe file name from the server: \"a\\b\" in odd");
    }
    EXPECT_TRUE(fs::is_empty("/tmp/odd"));

    const fs::path loop = "/tmp/loop";
    fs::create_directories(loop / "inner");
    orvel::test::write_text(loop / "inner" / "f", "f");
    fs::create_symlink("..", loop / "inner" / "up");
    try {
        client.upload_directory(loop, "loop");
        ADD_FAILURE();
    } catch (const SFTPError& e) {
        EXPECT_EQ(e.code(), std::errc::too_many_symbolic_link_levels);
        EXPECT_STREQ(e.what(), "Symbolic link loop: /tmp/loop/inner/up");
    }

    const std::string home = std::getenv("HOME");
    try {
        client.upload("~/nothing.txt", "x");
        ADD_FAILURE();
    } catch (const SFTPError& e) {
        EXPECT_EQ(e.what(), "Local file not found: " + home + "/nothing.txt");
    }
    orvel::test::write_text(home + "/plain.txt", "p");
    try {
        client.upload_directory("~/plain.txt", "x");
        ADD_FAILURE();
    } catch (const SFTPError& e) {
        EXPECT_EQ(e.what(), "Not a directory: " + home + "/plain.txt");
    }
    client.upload("~/plain.txt", "plain.txt");
    client.download("plain.txt", "~/fetched.txt");
    EXPECT_EQ(orvel::test::slurp(home + "/fetched.txt"), "p");
}
