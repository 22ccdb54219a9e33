/*
 * Checks the file-writing helpers on real files in temporary directories: content, permission
 * bits, leftovers and the treatment of symbolic links. The two ways of writing differ on links:
 * the atomic replacement writes through to the target, whereas the private-file writer replaces
 * the link itself.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/fs/atomic_file.h"
#include "test_env.h"

namespace fs = std::filesystem;
using orvel::test::slurp;
using orvel::test::TempDir;

TEST(AtomicFile, ReplacesWholeKeepsModeAndLeavesNoTemporary) {
    TempDir dir;
    const auto file = dir / "config";
    orvel::fs::write_file_atomically(file, "one\n");
    EXPECT_EQ(slurp(file), "one\n");
    EXPECT_EQ(fs::status(file).permissions(), fs::perms(0600));  // new files are private

    fs::permissions(file, fs::perms(0640));
    orvel::fs::write_file_atomically(file, "two\n");
    EXPECT_EQ(slurp(file), "two\n");
    EXPECT_EQ(fs::status(file).permissions(), fs::perms(0640));  // old mode kept

    // A mode given explicitly wins over the 0640 the file has by now.
    orvel::fs::write_file_atomically(file, "three\n", fs::perms(0600));
    EXPECT_EQ(fs::status(file).permissions(), fs::perms(0600));
    // One entry means that three writes left nothing beside the file itself.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(AtomicFile, WritesThroughASymlinkToItsTarget) {
    TempDir dir;
    orvel::test::write_text(dir / "real", "old");
    fs::create_symlink(dir / "real", dir / "link");
    orvel::fs::write_file_atomically(dir / "link", "new");
    EXPECT_TRUE(fs::is_symlink(dir / "link"));
    EXPECT_EQ(slurp(dir / "real"), "new");
}

TEST(AtomicFile, FailureLeavesTheTargetAndThrows) {
    // The parent directory does not exist, so there is nowhere to put even a temporary file.
    EXPECT_THROW(orvel::fs::write_file_atomically("/nonexistent-dir/x", "y"), std::system_error);
}

TEST(AtomicFile, PrivateDirectoryIsCreatedWithItsMode) {
    TempDir dir;
    const auto d = dir / "a" / ".orvel";
    // With a umask of 0 nothing is masked off, so the 0700 checked below has to come from the
    // function itself.
    const mode_t old = ::umask(0);
    orvel::fs::create_private_directories(d);
    ::umask(old);
    EXPECT_EQ(fs::status(d).permissions(), fs::perms(0700));
    // A directory that already exists is not an error.
    EXPECT_NO_THROW(orvel::fs::create_private_directories(d));
}

TEST(PrivateFile, ReplacesWhateverStandsAtTheNameWithoutFollowingIt) {
    TempDir dir;
    orvel::test::write_text(dir / "victim", "keep");
    fs::create_symlink(dir / "victim", dir / "planted");
    orvel::fs::write_new_private_file(dir / "planted", "ours", fs::perms(0700));
    EXPECT_FALSE(fs::is_symlink(dir / "planted"));
    // The new text must be in the replaced entry and the old text still in the link's former
    // target.
    EXPECT_EQ(slurp(dir / "planted"), "ours");
    EXPECT_EQ(slurp(dir / "victim"), "keep");
    EXPECT_EQ(fs::status(dir / "planted").permissions(), fs::perms(0700));
}

TEST(PrivateFile, FreshTemporaryFilesGetNewNamesAndTheirMode) {
    const auto a = orvel::fs::write_fresh_temp_file(".rdp", "a", fs::perms(0600));
    const auto b = orvel::fs::write_fresh_temp_file(".rdp", "b", fs::perms(0755));
    EXPECT_NE(a, b);
    EXPECT_EQ(a.extension(), ".rdp");
    EXPECT_EQ(slurp(a), "a");
    EXPECT_EQ(fs::status(b).permissions(), fs::perms(0755));
    // These files lie outside any TempDir, so they are removed by hand.
    fs::remove(a);
    fs::remove(b);
}
