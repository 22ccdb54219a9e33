// `orvel sftp ls|get|put` as a user runs it, against a real sshd, through a real SOCKS5 proxy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "practice_lab.h"
#include "sftp_lab.h"
#include "test_listener.h"

// Runs the orvel binary as a child process and checks its exit code and output, often to the exact
// byte. The tests on the fixture share its lab, which supplies the server, the home directory and,
// when a test asks for it, the SOCKS5 proxy. A test that goes through the proxy must start it
// before its first command; the others pass --no-proxy or expect the refusal. Most runs go through
// a helper that returns after the command has ended. The tests for interruption, terminal input
// and the process list need a live process, so they start and reap it themselves.
extern char** environ;

namespace fs = std::filesystem;
using orvel::test::Captured;
using orvel::test::SftpLab;
using orvel::test::slurp;
using orvel::test::write_text;

namespace {

// The size test has to come first: the subtraction is unsigned, so a text shorter than the tail
// would wrap to a huge position and compare() would throw.
bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

const std::string kHost = std::string(SftpLab::USER) + "@" + orvel::LAB_WORKSTATION_HOST;

// GoogleTest builds a new fixture object for each test, so each one gets its own lab. The proxy is
// left to the test body because the first test depends on its absence.
class SftpCommandTest : public ::testing::Test {
protected:
    // Runs before the members are destroyed, so the lab can still hand out its log. A test that a
    // failed ASSERT cut short comes through here too.
    void TearDown() override {
        if (HasFailure()) std::cerr << "--- sshd log ---\n" << lab.sshd_log();
    }

    /// `orvel sftp <args>` run in `cwd` (the sandbox's home by default).
    Captured sftp(std::vector<std::string> args, const std::string& input = "", const fs::path& cwd = "") {
        // Callers list what follows "sftp". An empty list therefore runs the bare command group,
        // which the first test uses.
        args.insert(args.begin(), "sftp");
        if (!cwd.empty()) {
            // env -C changes directory in the child alone, so relative paths such as "single.txt"
            // resolve in cwd while the test process stays where it is.
            std::vector<std::string> argv{"env", "-C", cwd.string(), orvel::test::orvel_binary().string()};
            argv.insert(argv.end(), args.begin(), args.end());
            return orvel::test::run_capture(argv, {{"TZ", "UTC"}}, input);
        }
        // TZ is pinned in both branches because ls -l prints local time and the expected listing
        // is written in UTC.
        return orvel::test::run_orvel(args, std::getenv("HOME"), input, {{"TZ", "UTC"}});
    }

    SftpLab lab;
};

}  // namespace

TEST_F(SftpCommandTest, WithoutTheProxyItStopsBeforeAskingForThePassword) {
    // The input would be taken as the password if the command asked for one. It is supplied so
    // that a wrongly placed prompt shows up as a failed check and not as an end-of-input error.
    const Captured r = sftp({"ls", kHost + ":/tmp"}, "never read\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out,
              "\x1b[0;31m[ERROR]\x1b[0m SOCKS5 proxy not running on 127.0.0.1:1080\n\n"
              "\x1b[0;32m[INFO]\x1b[0m Start it with: orvel connect\n"
              "\x1b[0;32m[INFO]\x1b[0m Or use --no-proxy to connect directly\n");
    // The prompt is written to standard error, as the next test shows, so that is the stream to
    // search.
    EXPECT_EQ(r.err.find("SSH Password: "), std::string::npos);

    // The group alone runs the same check first.
    const Captured bare = sftp({}, "");
    EXPECT_EQ(bare.exit_code, 1);
    EXPECT_EQ(bare.out, r.out);
}

TEST_F(SftpCommandTest, DirectConnectionAsksForThePasswordAtOnce) {
    fs::create_directories(lab.home() / "dir");
    write_text(lab.home() / "file.txt", "12345");
    fs::create_symlink("file.txt", lab.home() / "link");
    write_text(lab.home() / "\x1b[2Jwipe", "");  // a name that would clear the screen
    SftpLab::give_to_user(lab.home());

    // Nothing follows the colon, so the login directory is listed, which is where the entries
    // above were put.
    const Captured r = sftp({"ls", "--no-proxy", "trainee@127.0.0.1:"}, std::string(SftpLab::PASSWORD) + "\n");
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "SSH Password: ");
    // The first newline ends the line the prompt was left on. The escape byte 0x1b is shown as
    // "?". It sorts below "d", yet dir/ comes first, so directories are expected ahead of other
    // entries. The link is marked "@" and not followed.
    EXPECT_EQ(r.out, "\ndir/\n?[2Jwipe\nfile.txt\nlink@\n");

    const Captured wrong = sftp({"ls", "--no-proxy", "trainee@127.0.0.1:"}, "wrong\n");
    EXPECT_EQ(wrong.exit_code, 1);
    // rfind with position 0 can match at offset 0 alone, which makes it a starts-with test; the
    // same idiom is used throughout. What follows the last colon is left open.
    EXPECT_EQ(wrong.out.rfind("\n❌ Error: Failed to connect to 127.0.0.1: Authentication failed: ", 0), 0u)
        << wrong.out;

    // End of input at the prompt is an unexpected error of the command.
    const Captured eof = sftp({"ls", "--no-proxy", "trainee@127.0.0.1:"}, "");
    EXPECT_EQ(eof.exit_code, 1);
    EXPECT_NE(eof.out.find("Unexpected error: "), std::string::npos) << eof.out;
}

TEST_F(SftpCommandTest, ListsThroughTheProxyShortAndLong) {
    lab.start_socks_proxy();
    fs::create_directories(lab.home() / "Zdir");
    write_text(lab.home() / "a.txt", "abc");
    ::chmod((lab.home() / "a.txt").c_str(), 0640);
    // The first element is the access time, the second the modification time, which is the one the
    // listing shows.
    const struct timespec times[2] = {{1709283900, 0}, {1709283900, 0}};  // 2024-03-01 09:05 UTC
    ::utimensat(AT_FDCWD, (lab.home() / "a.txt").c_str(), times, 0);
    SftpLab::give_to_user(lab.home());

    // With -p there is no prompt, so standard error stays empty and the output starts directly
    // with the listing, without the extra newline of the prompted runs.
    const Captured r = sftp({"ls", "-l", "-p", SftpLab::PASSWORD, kHost + ":" + lab.home().string()});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    const auto lines = r.out;
    // A directory's size and time are not fixed by the test, so its line is checked by its mode at
    // the start and by its name in the next check.
    EXPECT_EQ(lines.rfind("drwxr-xr-x ", 0), 0u) << lines;
    // Mode 0640 becomes -rw-r-----, and 3 is the byte count of "abc". Starting the match at "
    // Zdir\n" also proves that the file's line follows the directory's directly.
    EXPECT_NE(lines.find(" Zdir\n-rw-r-----          3 2024-03-01 09:05 a.txt\n"), std::string::npos) << lines;

    // There is no user@ part, so the argument is rejected as malformed and the password given is
    // never put to use.
    const Captured bad = sftp({"ls", "-p", "x", "workstation:/tmp"});
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_EQ(bad.out, "❌ Error: Invalid remote path format: workstation:/tmp. Expected: user@host:/path\n");
}

TEST_F(SftpCommandTest, GetAndPutFilesAndTrees) {
    lab.start_socks_proxy();
    const fs::path work = "/tmp/work";
    fs::create_directories(work / "tree" / "sub" / "subsub");
    fs::create_directories(work / "tree" / "empty");
    write_text(work / "tree" / "sub" / "subsub" / "leaf.txt", "leaf");
    write_text(work / "tree" / "zero", "");
    // Larger than one 32 KiB step of the progress display, so an intermediate line appears before
    // the one for 100 percent.
    write_text(work / "single.txt", std::string(100000, 's'));
    const std::string pw = SftpLab::PASSWORD;
    const std::string home = lab.home().string();

    Captured r = sftp({"put", "-p", pw, "single.txt", kHost + ":" + home}, "", work);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    // The first report comes after 32768 bytes: 32768 / 100000 is 32.8 percent, and 100000 / 1024
    // is 97.7 KB. The header repeats the remote path as given, although the file ends up inside
    // that directory under its own name.
    EXPECT_EQ(r.out.rfind("📤 Uploading: single.txt -> " + home + "\n\rsingle.txt: 32.8% (32.0 KB/97.7 KB) ", 0), 0u)
        << r.out;
    EXPECT_NE(r.out.find("\rsingle.txt: 100.0% (97.7 KB/97.7 KB) "), std::string::npos);
    // Progress lines are redrawn with a carriage return, so a newline has to end the last one
    // before the closing message.
    EXPECT_TRUE(ends_with(r.out, "ETA: --:--\n✅ Upload complete\n")) << r.out;
    EXPECT_EQ(slurp(lab.home() / "single.txt"), std::string(100000, 's'));

    // A directory goes up in the directory form even without -r.
    r = sftp({"put", "-p", pw, "tree", kHost + ":" + home + "/up"}, "", work);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out.rfind("📁 Uploading directory: tree -> " + home + "/up\n", 0), 0u) << r.out;
    // leaf.txt and the zero-length file make two; directories are not counted, although the empty
    // one must still be created.
    EXPECT_NE(r.out.find("\n✅ Uploaded 2 files\n"), std::string::npos) << r.out;
    // The contents of tree land directly in up, not in up/tree.
    EXPECT_EQ(slurp(lab.home() / "up" / "sub" / "subsub" / "leaf.txt"), "leaf");
    EXPECT_TRUE(fs::is_directory(lab.home() / "up" / "empty"));

    // get -r into "." puts the entries into "." itself.
    fs::create_directories(work / "down");
    r = sftp({"get", "-r", "-p", pw, kHost + ":" + home + "/up"}, "", work / "down");
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    // No local path was given, and the header shows that it defaults to ".".
    EXPECT_EQ(r.out.rfind("📁 Downloading directory: " + home + "/up -> .\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\n✅ Downloaded 2 files\n"), std::string::npos) << r.out;
    EXPECT_EQ(slurp(work / "down" / "sub" / "subsub" / "leaf.txt"), "leaf");
    EXPECT_TRUE(fs::is_directory(work / "down" / "empty"));
    // A zero-length file transfers no data, so its existence has to be checked separately.
    EXPECT_TRUE(fs::exists(work / "down" / "zero"));

    r = sftp({"get", "-p", pw, kHost + ":" + home + "/single.txt", "copy.txt"}, "", work);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out.rfind("📥 Downloading: " + home + "/single.txt -> copy.txt\n\r", 0), 0u) << r.out;
    EXPECT_TRUE(ends_with(r.out, "ETA: --:--\n✅ Download complete\n")) << r.out;
    EXPECT_EQ(slurp(work / "copy.txt"), std::string(100000, 's'));
}

TEST_F(SftpCommandTest, FailuresEndTheProgressLineFirst) {
    lab.start_socks_proxy();
    fs::create_directories(lab.home() / "locked");
    ::chmod((lab.home() / "locked").c_str(), 0755);  // root's: the trainee may not write here
    write_text("/tmp/f.txt", "f");
    const std::string pw = SftpLab::PASSWORD;
    const std::string locked = lab.home().string() + "/locked";

    Captured r = sftp({"put", "-p", pw, "/tmp/f.txt", kHost + ":" + locked});
    EXPECT_EQ(r.exit_code, 1);
    // Comparing the whole output shows that no progress was drawn before the refusal; the empty
    // line comes from the newline that ends the progress line regardless. The error names the file
    // inside the directory, not the directory that was passed.
    EXPECT_EQ(r.out, "📤 Uploading: /tmp/f.txt -> " + locked + "\n\n❌ Error: Permission denied: " + locked + "/f.txt\n");

    r = sftp({"get", "-p", pw, kHost + ":" + locked + "/none", "/tmp/get-target"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out,
              "📥 Downloading: " + locked + "/none -> /tmp/get-target\n\n❌ Error: No such file: " + locked + "/none\n");

    // A directory without -r: the server's refusal, without libssh's own prefix.
    fs::create_directories(lab.home() / "adir");
    r = sftp({"get", "-p", pw, kHost + ":" + lab.home().string() + "/adir", "/tmp/get-target"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "📥 Downloading: " + lab.home().string() +
                         "/adir -> /tmp/get-target\n\n❌ Error: Failure: " + lab.home().string() + "/adir\n");
    // Both failed downloads above used this target, so neither may have left a file there.
    EXPECT_FALSE(fs::exists("/tmp/get-target"));

    r = sftp({"ls", "-p", "wrong", kHost + ":/"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out.rfind("❌ Error: Failed to connect to " + std::string(orvel::LAB_WORKSTATION_HOST) +
                              ": Authentication failed: ",
                          0),
              0u)
        << r.out;
}

TEST_F(SftpCommandTest, AFullLocalDiskNamesTheLocalFile) {
    lab.start_socks_proxy();
    // 1 MiB is sixteen times the 64 KiB file system mounted below, so writing must fail partway
    // through the transfer.
    write_text(lab.home() / "big.bin", std::string(1024 * 1024, 'b'));
    fs::create_directories("/tmp/tiny");
    // A tiny tmpfs gives a real "no space" error without filling the disk. Mounting needs the
    // matching privilege, which the test process must have.
    orvel::test::must_run({"mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", "/tmp/tiny"});

    const Captured r = sftp({"get", "-p", SftpLab::PASSWORD, kHost + ":big.bin", "/tmp/tiny/big.bin"});
    EXPECT_EQ(r.exit_code, 1);
    // How much progress is drawn before the disk fills is not fixed, so only the end is compared.
    EXPECT_TRUE(ends_with(r.out, "\n❌ Error: /tmp/tiny/big.bin: No space left on device\n")) << r.out;
    EXPECT_TRUE(fs::is_empty("/tmp/tiny"));  // the partial file is gone
}

TEST_F(SftpCommandTest, CtrlCDuringADownloadLeavesNoPartialFile) {
    lab.start_socks_proxy();
    const fs::path work = "/tmp/work";
    fs::create_directories(work);
    // Sparse and far too large to finish: the download is still running when it is interrupted.
    { std::ofstream(lab.home() / "huge.bin"); }
    // 64 GiB. The operand is widened before the shift, because 64 << 30 does not fit in an int.
    fs::resize_file(lab.home() / "huge.bin", std::uintmax_t{64} << 30);

    const std::string remote = kHost + ":" + (lab.home() / "huge.bin").string();
    const std::string target = (work / "huge.bin").string();
    const std::vector<std::string> argv{
        orvel::test::orvel_binary().string(), "sftp", "get", "-p", SftpLab::PASSWORD, remote, target};
    // Holds bare pointers into the strings of argv, so argv must stay alive and unchanged until
    // the spawn. The terminating null is required by the call.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    // Discards the progress output alone; standard error is inherited, so messages there still
    // reach the test log.
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // Spawned directly because sftp() returns only after the command has ended, and here the pid
    // is needed while it runs. The call returns an error number, not -1.
    ASSERT_EQ(::posix_spawn(&pid, args[0], &quiet, nullptr, args.data(), environ), 0);
    posix_spawn_file_actions_destroy(&quiet);

    // While it runs, a download writes to a hidden file beside its target. Only the fixed start of
    // that name is compared, since the rest is not known here.
    const auto partial_exists = [&] {
        return std::any_of(fs::directory_iterator(work), fs::directory_iterator(), [](const fs::directory_entry& e) {
            return e.path().filename().string().rfind(".huge.bin.orvel-", 0) == 0;
        });
    };
    // At most 3000 waits of 10 ms, about 30 seconds. Interrupting before the file exists would
    // prove nothing about its removal.
    for (int i = 0; i < 3000 && !partial_exists(); ++i) ::usleep(10000);
    ASSERT_TRUE(partial_exists()) << "the download never started";
    ::kill(pid, SIGINT);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // 130 is 128 + 2, the shell's value for SIGINT. WIFEXITED matters: the command must catch the
    // signal, clean up and exit by itself, not be killed by it.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status;
    EXPECT_TRUE(fs::is_empty(work));
}

TEST_F(SftpCommandTest, KeyFileWithPassphraseAndWarningsOnTheirOwnLines) {
    lab.start_socks_proxy();
    const fs::path key = lab.make_key("user_key", "ed25519", "secret words", true);
    fs::create_directories(lab.home() / "d" / "real");
    write_text(lab.home() / "d" / "a.txt", std::string(70000, 'a'));
    // The name sorts between a.txt and c.txt, so the warning falls between the progress lines of
    // two files.
    fs::create_symlink("real", lab.home() / "d" / "b_link");
    write_text(lab.home() / "d" / "c.txt", "c");

    // With -i, the value of -p serves as the passphrase of the key.
    const Captured r = sftp({"get", "-r", "-i", key.string(), "-p", "secret words", kHost + ":d", "/tmp/d"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    // Matches the seam between three messages: a.txt's progress ends with a newline, the warning
    // has a line to itself, and c.txt's progress starts afresh.
    EXPECT_NE(r.out.find("ETA: --:--\n\x1b[1;33m[WARN]\x1b[0m Skipping link to a directory: d/b_link\n\rc.txt: "),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\n✅ Downloaded 2 files\n"), std::string::npos);
    EXPECT_EQ(slurp("/tmp/d/c.txt"), "c");

    const Captured unloadable = sftp({"ls", "-i", key.string(), kHost + ":"});  // -i alone: no prompt, no passphrase
    EXPECT_EQ(unloadable.exit_code, 1);
    EXPECT_EQ(unloadable.err, "");
    EXPECT_EQ(unloadable.out, "❌ Error: Failed to connect to " + std::string(orvel::LAB_WORKSTATION_HOST) +
                                  ": Unable to load private key: " + key.string() + "\n");
}

namespace {

/// `orvel <args>` on a new pseudo-terminal; `answer` is typed at the password prompt.
struct TerminalRun {
    // The defaults are the failing values, so a run that never gets as far as measuring cannot
    // pass by accident.
    bool echo_at_prompt = true;
    bool echo_after = false;
    int exit_code = -1;
    // Standard output and standard error mixed, as both go to the same terminal.
    std::string screen;
};

TerminalRun run_on_terminal(const std::vector<std::string>& args, const std::string& answer) {
    TerminalRun result;
    int master = -1;
    // The child gets the new terminal as its controlling terminal and as its three standard
    // streams; the parent reads and types through master.
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        std::vector<char*> argv;
        const std::string program = orvel::test::orvel_binary().string();
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // Returns false on a timeout, an error or the end. On Linux, reading the master fails with EIO
    // once no process holds the other side, which is how the last loop notices that the child is
    // gone.
    const auto read_some = [&](int timeout_ms) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return false;
        char buf[4096];
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) return false;
        result.screen.append(buf, static_cast<std::size_t>(n));
        return true;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The prompt may arrive in pieces, so the search covers everything collected so far. After 20
    // seconds the run goes on regardless and the caller's checks report the failure.
    while (result.screen.find("SSH Password: ") == std::string::npos && std::chrono::steady_clock::now() < until) {
        read_some(100);
    }
    // On Linux the master side reports the settings the child changes on its own side. Sampled as
    // soon as the prompt is seen, so echo must be off before the prompt is printed.
    struct termios t {};
    ::tcgetattr(master, &t);
    result.echo_at_prompt = (t.c_lflag & ECHO) != 0;
    [[maybe_unused]] auto n = ::write(master, answer.data(), answer.size());
    // Keeps emptying the terminal until the child is gone or 20 seconds pass in silence; a child
    // facing a full terminal buffer would block and never exit.
    while (read_some(20000)) {
    }
    ::tcgetattr(master, &t);
    result.echo_after = (t.c_lflag & ECHO) != 0;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Death by a signal is mapped as a shell does, so SIGINT gives 130 whether the command exits
    // with that value or is killed.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    ::close(master);
    return result;
}

}  // namespace

TEST_F(SftpCommandTest, ThePasswordIsReadFromTheTerminalWithoutEcho) {
    write_text(lab.home() / "seen.txt", "x");
    const std::vector<std::string> args{"sftp", "ls", "--no-proxy", "trainee@127.0.0.1:"};
    const TerminalRun typed = run_on_terminal(args, std::string(SftpLab::PASSWORD) + "\n");
    EXPECT_EQ(typed.exit_code, 0) << typed.screen;
    EXPECT_FALSE(typed.echo_at_prompt);
    EXPECT_TRUE(typed.echo_after);
    // With echo on, the terminal itself would have copied the typed password to the screen.
    EXPECT_EQ(typed.screen.find(SftpLab::PASSWORD), std::string::npos) << typed.screen;
    EXPECT_NE(typed.screen.find("seen.txt"), std::string::npos) << typed.screen;

    // Ctrl-C at the prompt: the terminal gets its echo back and the command its usual ending.
    const TerminalRun interrupted = run_on_terminal(args, "\x03");
    EXPECT_EQ(interrupted.exit_code, 130) << interrupted.screen;
    EXPECT_TRUE(interrupted.echo_after);
    // The exit code alone cannot tell a handled interrupt from a killed process; this message can.
    EXPECT_NE(interrupted.screen.find("Operation cancelled by user"), std::string::npos) << interrupted.screen;
}

// A password given with -p must not stay readable in the process list while the command works:
// here it waits on a proxy that takes the connection and never answers.
TEST(SftpPasswordOption, IsBlankedInTheProcessList) {
    const orvel::test::Listener silent_proxy("127.0.0.1", 1080);
    ASSERT_TRUE(silent_proxy.ok());
    const std::string pw = "Argv-Secret-7";
    const std::string remote = kHost + ":/tmp";
    // Covers separate and attached values, the long option, -p at the end of a group of short
    // options, and -p before and after the paths. Each form contains remote, which the loop looks
    // for.
    const std::vector<std::string> forms[] = {
        {"ls", "-p", pw, remote},
        {"ls", "--password", pw, remote},
        {"ls", "--password=" + pw, remote},
        {"ls", "-lp" + pw, remote},
        {"ls", "-lp", pw, remote},
        {"ls", "-p=" + pw, remote},
        {"get", remote, "/tmp/get-target", "-rp" + pw},
        {"put", "-i", "/tmp/key", "/tmp/get-target", remote, "-p", pw},
    };
    for (const auto& form : forms) {
        std::vector<std::string> argv{orvel::test::orvel_binary().string(), "sftp"};
        argv.insert(argv.end(), form.begin(), form.end());
        const pid_t pid = orvel::process::spawn_detached(argv, "/tmp/sftp-argv.log");
        pollfd waiting{silent_proxy.fd(), POLLIN, 0};
        // The arriving connection is the sign that the command has read its arguments and started
        // work, so the blanking must be done by now.
        ASSERT_EQ(::poll(&waiting, 1, 30000), 1) << "no connection from " << testing::PrintToString(form);
        // Taking the connection off the queue makes the next round's poll wait for its own
        // process. It stays open until that process has been killed.
        const int connection = ::accept(silent_proxy.fd(), nullptr, nullptr);

        std::string cmdline = slurp("/proc/" + std::to_string(pid) + "/cmdline");
        // The kernel separates the arguments with NUL bytes; blanks let the check below match
        // across two of them.
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        // The subcommand and the remote path must survive the blanking. These checks also keep an
        // empty command line from passing the password check.
        EXPECT_NE(cmdline.find(" sftp " + form.front() + " "), std::string::npos) << cmdline;
        EXPECT_NE(cmdline.find(remote), std::string::npos) << cmdline;
        EXPECT_EQ(cmdline.find(pw), std::string::npos) << cmdline;

        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        ::close(connection);
    }
}

// The whole road: our wstunnel client's SOCKS5 port, our tunnel server, the lab's sshd.
TEST(SftpThroughThePracticeLab, PutListGet) {
    orvel::test::PracticeLab lab;
    // 1080 is the port on which the command looks for its proxy when no other is given.
    lab.start_client(1080);
    const std::string remote = lab.user() + "@" + orvel::LAB_WORKSTATION_HOST + ":";
    const std::string key = lab.key_path().string();
    const fs::path dir = "/tmp/practice";
    fs::create_directories(dir / "tree" / "inner");
    // The three extra bytes make the last block of the transfer a short one.
    std::string content(5 * 1024 * 1024 + 3, '\0');
    // i * 7 alone would repeat in each 4 KiB block; i / 4096 shifts each block by one, so offset 0
    // holds 0 and offset 4096 holds 1. Neighbouring blocks that were swapped or sent twice would
    // show.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 4096);
    write_text(dir / "tree" / "inner" / "big.bin", content);
    write_text(dir / "tree" / "small.txt", "small");

    const auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "sftp");
        return orvel::test::run_orvel(args, std::getenv("HOME"), "", {{"TZ", "UTC"}});
    };
    Captured r = run({"put", "-i", key, (dir / "tree").string(), remote + "/tmp/remote_tree"});
    // Stops here on failure, since the listing and the download below need the uploaded tree.
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("✅ Uploaded 2 files"), std::string::npos);

    r = run({"ls", "-i", key, remote + "/tmp/remote_tree"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "inner/\nsmall.txt\n");

    r = run({"get", "-r", "-i", key, remote + "/tmp/remote_tree", (dir / "back").string()});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(slurp(dir / "back" / "inner" / "big.bin"), content);
    EXPECT_EQ(slurp(dir / "back" / "small.txt"), "small");
}
