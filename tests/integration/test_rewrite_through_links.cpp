// Whole-file rewrites of files reached through symbolic links, as dotfile managers leave them:
// the target on another file system, in a directory the user may not write, on a read-only
// mount, or not there yet. Mounts and the ordinary user need the sandbox (runs as root there).
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "core/fs/atomic_file.h"
#include "practice_lab.h"
#include "test_env.h"

namespace fs = std::filesystem;
namespace t = orvel::test;

namespace {

// Checks that rewriting a file through a symbolic link changes the file behind the link, keeps the
// link itself and leaves no stray file beside either. A table of layouts drives the success test:
// each row builds its target below a common root, the rewrite runs in this process or in a forked
// child under another uid, and link text, content, mode and directory listings are then compared.
// The layouts mount file systems, so a round has to unmount them before its tree can be deleted. A
// second test pins the exact errors of refused rewrites, and the last one runs the program itself
// twice.
constexpr uid_t NOBODY = 65534;

void must(const std::vector<std::string>& argv) {
    const auto r = t::run_capture(argv);
    if (r.exit_code != 0) throw std::runtime_error(argv.front() + " failed: " + r.out + r.err);
}

// Directory iteration has no fixed order, so the names are sorted to make two listings comparable
// with ==. Hidden names are included, so a leftover temporary file shows up even if its name
// starts with a dot.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Follows links. The mask keeps the permission, setuid, setgid and sticky bits and drops the file
// type; a failed stat gives 0, which no case expects, so a missing target fails the mode check.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

/// The rewrite as `uid` (a forked child drops root first); the error text, "" when it worked.
std::string rewrite_as(uid_t uid, const fs::path& path, const std::string& content) {
    if (uid == ::getuid()) {
        try {
            orvel::fs::write_file_atomically(path, content);
            return "";
        } catch (const std::exception& e) {
            return e.what();
        }
    }
    // The child's memory is separate after the fork, so its error text has to come back through a
    // pipe.
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        std::string error;
        // Groups and gid go first because a process that has given up root may no longer change
        // them. Setting the real, effective and saved ids together leaves no way back to root.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) {
            error = "cannot become an ordinary user";
        } else {
            try {
                orvel::fs::write_file_atomically(path, content);
            } catch (const std::exception& e) {
                error = e.what();
            }
        }
        // On success there are no bytes to send and the parent sees only end of file. The child
        // must then leave through _exit: returning would run the rest of the test a second time in
        // the copy.
        [[maybe_unused]] const auto n = ::write(fds[1], error.data(), error.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string error;
    char buf[512];
    // Ends when read returns 0, which needs every write end closed, the parent's own included.
    // Reading comes before waitpid so that a child with a message larger than the pipe buffer
    // cannot block forever.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) error.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    ::waitpid(child, nullptr, 0);
    return error;
}

struct LinkCase {
    const char* what;
    /// Lays out the target (and mounts) under `root`; returns the link's target text.
    std::function<std::string(const fs::path& root)> lay_out;
    const char* target;  ///< the file that must hold the content afterwards, below `root`
    mode_t mode;         ///< its mode afterwards
    // With the default, root rewrites in the test process itself; another uid makes rewrite_as
    // fork.
    uid_t as = 0;        ///< who rewrites
};

}  // namespace

TEST(RewriteThroughLinks, TheTargetIsRewrittenAndTheLinkStays) {
    ASSERT_EQ(::getuid(), 0u) << "runs as root inside the sandbox";
    const fs::path root = "/tmp/links";
    const LinkCase cases[] = {
        {"same directory",
         [](const fs::path& r) {
             // The returned text is relative, so it resolves against home, where the link lies,
             // not the working directory. Mode 0640 differs from the other rows and shows that the
             // target's own mode is kept.
             t::write_text(r / "home" / "realcfg", "old\n");
             ::chmod((r / "home" / "realcfg").c_str(), 0640);
             return std::string("realcfg");
         },
         "home/realcfg", 0640},
        {"other directory, through a second link",
         [](const fs::path& r) {
             fs::create_directories(r / "dotfiles");
             t::write_text(r / "dotfiles" / "ssh_config", "old\n");
             // Makes a chain: home/config, then current, then ssh_config. Replacing the middle
             // link with a file would leave "old" in ssh_config and fail the content check.
             fs::create_symlink("ssh_config", r / "dotfiles" / "current");
             return (r / "dotfiles" / "current").string();
         },
         "dotfiles/ssh_config", 0644},
        {"another file system",
         [](const fs::path& r) {
             fs::create_directories(r / "other");
             // A rename cannot cross file systems, so a temporary file made in home could not
             // simply be moved over this target.
             must({"mount", "-t", "tmpfs", "tmpfs", (r / "other").string()});
             t::write_text(r / "other" / "realcfg", "old\n");
             return (r / "other" / "realcfg").string();
         },
         "other/realcfg", 0644},
        {"a directory the user may not write",
         [](const fs::path& r) {
             fs::create_directories(r / "locked");
             // The directory stays root's, so the user can neither create nor rename entries in
             // it, but owns the file and can write into it in place.
             t::write_text(r / "locked" / "realcfg", "old\n");
             ::chown((r / "locked" / "realcfg").c_str(), NOBODY, NOBODY);
             ::chmod((r / "locked").c_str(), 0755);
             ::chown((r / "home").c_str(), NOBODY, NOBODY);
             return (r / "locked" / "realcfg").string();
         },
         "locked/realcfg", 0644, NOBODY},
        {"a read-only mount with the file itself writable",
         [](const fs::path& r) {
             // A file mounted into a read-only tree, as containers and dotfile tools do.
             fs::create_directories(r / "ro");
             fs::create_directories(r / "rw");
             // Serves only as the mount point for the file bind below, so it must exist before the
             // tree becomes read-only.
             t::write_text(r / "ro" / "realcfg", "");
             t::write_text(r / "rw" / "realcfg", "old\n");
             must({"mount", "--bind", (r / "ro").string(), (r / "ro").string()});
             // Changes the flags of this bind mount alone, which is why the directory was first
             // bound onto itself.
             must({"mount", "-o", "remount,ro,bind", (r / "ro").string()});
             must({"mount", "--bind", (r / "rw" / "realcfg").string(), (r / "ro" / "realcfg").string()});
             return (r / "ro" / "realcfg").string();
         },
         "ro/realcfg", 0644},
        {"a dangling link",
         [](const fs::path& r) {
             // Only the directory is created, so the rewrite has to make the file, with mode 0600.
             fs::create_directories(r / "dotfiles");
             return (r / "dotfiles" / "not-yet").string();
         },
         "dotfiles/not-yet", 0600},
    };
    for (const auto& c : cases) {
        fs::create_directories(root / "home");
        const std::string link_text = c.lay_out(root);
        const fs::path link = root / "home" / "config";
        fs::create_symlink(link_text, link);
        // Taken after the link is made, so the link counts as present; the first case expects
        // config and realcfg.
        const std::vector<std::string> home_before = names_in(root / "home");
        const fs::path target = root / c.target;
        // A dangling target will add one name, so the expected listing is that name alone.
        const std::vector<std::string> target_dir_before =
            fs::exists(target) ? names_in(target.parent_path()) : std::vector<std::string>{target.filename().string()};

        EXPECT_EQ(rewrite_as(c.as, link, "Include ~/.orvel/active\nnew\n"), "") << c.what;

        EXPECT_TRUE(fs::is_symlink(link)) << c.what;
        EXPECT_EQ(fs::read_symlink(link).string(), link_text) << c.what;
        EXPECT_EQ(t::slurp(target), "Include ~/.orvel/active\nnew\n") << c.what;
        EXPECT_EQ(mode_of(target), c.mode) << c.what;
        EXPECT_EQ(names_in(root / "home"), home_before) << c.what << ": nothing left beside the link";
        EXPECT_EQ(names_in(target.parent_path()), target_dir_before) << c.what << ": nothing left beside the target";

        // Mount points cannot be removed while mounted. Reverse order puts ro/realcfg before ro,
        // so the inner mount goes first, and -r skips umount when the case mounted nothing.
        must({"sh", "-c", "grep -o ' " + root.string() + "[^ ]*' /proc/self/mounts | sort -r | xargs -r -n1 umount"});
        fs::remove_all(root);
    }
}

TEST(RewriteThroughLinks, WhatCannotBeWrittenFailsAndChangesNothing) {
    const fs::path root = "/tmp/links";
    fs::create_directories(root / "home");
    fs::create_directories(root / "ro");
    t::write_text(root / "ro" / "realcfg", "old\n");
    // Here the file has no writable mount of its own, so writing in place fails as well as
    // replacing it, even for root.
    must({"mount", "--bind", (root / "ro").string(), (root / "ro").string()});
    must({"mount", "-o", "remount,ro,bind", (root / "ro").string()});
    const struct {
        const char* what;
        fs::path link_to;
        const char* error;
    } cases[] = {
        {"a read-only file", root / "ro" / "realcfg", "cannot replace /tmp/links/home/config: Read-only file system"},
        {"a dangling link into a missing directory", root / "gone" / "realcfg",
         "cannot create a temporary file beside /tmp/links/home/config: No such file or directory"},
    };
    for (const auto& c : cases) {
        const fs::path link = root / "home" / "config";
        // Removes the link itself, not its target; in the first round there is nothing to remove,
        // which is no error.
        fs::remove(link);
        fs::create_symlink(c.link_to, link);
        // The messages name the path the caller gave, the link, rather than the file it leads to.
        EXPECT_EQ(rewrite_as(0, link, "new\n"), c.error) << c.what;
        EXPECT_TRUE(fs::is_symlink(link)) << c.what;
        EXPECT_EQ(names_in(root / "home"), std::vector<std::string>{"config"}) << c.what;
    }
    EXPECT_EQ(t::slurp(root / "ro" / "realcfg"), "old\n");
    EXPECT_FALSE(fs::exists(root / "gone"));
}

// The way users met it: `orvel connect` with ~/.ssh/config linked to a file on another file system.
TEST(RewriteThroughLinks, ConnectWithALinkedSshConfig) {
    const t::PracticeLab lab;
    const fs::path home = std::getenv("HOME");
    fs::create_directories(home / ".orvel");
    t::write_text(home / ".orvel" / "settings.conf",
                  "[ssh]\nuser = " + lab.user() + "\nidentity_file = " + lab.key_path().string() + "\n");
    fs::create_directories("/tmp/dotfiles");
    must({"mount", "-t", "tmpfs", "tmpfs", "/tmp/dotfiles"});
    t::write_text("/tmp/dotfiles/ssh_config", "Host mine\n    User me\n");
    fs::create_directories(home / ".ssh");
    fs::create_symlink("/tmp/dotfiles/ssh_config", home / ".ssh" / "config");

    // The second run meets a config that already has the Include lines, so repeated lines or a
    // second backup would show below.
    for (int run = 0; run < 2; ++run) {
        const auto r = t::run_orvel({"connect", lab.url(), "--sku", "link" + std::to_string(run + 1)}, home);
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    }
    EXPECT_TRUE(fs::is_symlink(home / ".ssh" / "config"));
    EXPECT_EQ(t::slurp("/tmp/dotfiles/ssh_config"),
              "Include ~/.orvel/active\nInclude ~/.orvel/config\n\nHost mine\n    User me\n");
    // A search limited to position 0 is a prefix test: the file must begin with the second
    // connection.
    EXPECT_EQ(t::slurp(home / ".orvel" / "active").rfind("# ORVEL Active Connection: link2 (port 1081)\n", 0), 0u);
    int backups = 0;
    for (const auto& e : fs::directory_iterator(home / ".ssh")) {
        if (std::regex_match(e.path().filename().string(), std::regex(R"(config\.backup\.\d{8}_\d{6})"))) ++backups;
    }
    EXPECT_EQ(backups, 1);
    // The backup belongs in ~/.ssh beside the link, so the target's directory must hold nothing
    // new.
    EXPECT_EQ(names_in("/tmp/dotfiles"), std::vector<std::string>{"ssh_config"});
}
