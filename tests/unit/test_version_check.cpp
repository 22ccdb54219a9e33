/*
 * Pins down the version grammar and ordering, the address used by the update check, what the check
 * records when it cannot finish, the messages made from its result, and the places searched for
 * the update guide. A version text is trimmed, loses one leading v and is compared number by
 * number. The check hands back one struct that holds either the findings or the error, and the
 * message function reads that struct. Environment variables are changed only within a scope, so
 * one test leaves nothing behind for the next.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/update/version_check.h"
#include "test_env.h"

namespace {

using orvel::compare_versions;
using orvel::normalize_version;

TEST(VersionGrammar, ValidTextsNormalise) {
    // Blanks at both ends and one leading v or V are removed, but the digits stay as written:
    // "05.1" keeps its zero, which loses its meaning only in a comparison.
    const std::pair<const char*, const char*> cases[] = {
        {"5.2.0", "5.2.0"}, {" v5.2.0 \n", "5.2.0"},   {"V5.2", "5.2"},        {"\t5\r\n", "5"},
        {"05.1", "05.1"},   {"v10.0.0.1", "10.0.0.1"}, {"5.1.2\n\n", "5.1.2"},
    };
    for (const auto& [text, normal] : cases) EXPECT_EQ(normalize_version(text), normal) << text;
}

TEST(VersionGrammar, InvalidTextsAreRefusedWithTheTextQuoted) {
    // The refused text is quoted so that the message stays on one readable line: newlines are
    // escaped, a text with a single quote gets double quotes, and the stray byte 0xff turns into
    // the replacement character.
    const std::pair<const char*, const char*> cases[] = {
        {"5.2.0-beta", "invalid version string: '5.2.0-beta'"},
        {"5..2", "invalid version string: '5..2'"},
        {"", "invalid version string: ''"},
        {"5.2.", "invalid version string: '5.2.'"},
        {".5", "invalid version string: '.5'"},
        {"vv5", "invalid version string: 'vv5'"},
        {"5 .2", "invalid version string: '5 .2'"},
        {"<html>\n<body>5.2</body>\n", "invalid version string: '<html>\\n<body>5.2</body>\\n'"},
        {"it's\x01", "invalid version string: \"it's\\x01\""},
        {"5.2\xff", "invalid version string: '5.2\xef\xbf\xbd'"},
    };
    for (const auto& [text, message] : cases) {
        try {
            normalize_version(text);
            // Reached only when nothing was thrown. It records a failure without leaving the loop,
            // so the other rows still run.
            ADD_FAILURE() << "accepted: " << text;
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(std::string(error.what()), message);
        }
    }
}

TEST(VersionComparison, Table) {
    struct Case {
        const char* left;
        const char* right;
        int order;
    };
    // Missing parts count as zero, so 5.1 equals 5.1.0. Parts compare as numbers, so 10 beats 2
    // although "10" sorts before "2" as text. The row of long nines does not fit into 64 bits, so
    // the comparison must not depend on a fixed-width integer.
    const Case cases[] = {
        {"5.1", "5.1.0", 0},
        {"5.1.2", "5.1.2.0", 0},
        {"05.1", "5.1", 0},
        {"v5.10.0", "5.9.9", 1},
        {"5.1.10", "5.1.2", 1},
        {"5.1.2", "5.1.10", -1},
        {"6", "5.99.99", 1},
        {"5.1.2.1", "5.1.2", 1},
        {"5.1.2", "5.1.2.0.0.1", -1},
        {"V5.2", "v5.2.0", 0},
        {"99999999999999999999999.1", "99999999999999999999998.9", 1},
        {"0.0.0", "0", 0},
    };
    // Each row also runs with its sides swapped, which has to flip the sign. Only order 1 counts
    // as newer, so equal versions offer no update.
    for (const auto& c : cases) {
        EXPECT_EQ(compare_versions(c.left, c.right), c.order) << c.left << " vs " << c.right;
        EXPECT_EQ(compare_versions(c.right, c.left), -c.order) << c.right << " vs " << c.left;
        EXPECT_EQ(orvel::is_newer_version(c.left, c.right), c.order == 1) << c.left << " vs " << c.right;
    }
    EXPECT_THROW(compare_versions("5.1", "5.x"), std::invalid_argument);

    // A long answer from the server is scanned, not recursed into.
    std::string long_version = "5";
    for (int i = 0; i < 30000; ++i) long_version += ".1";
    // 5 and 1 match, then the third part decides: 1 against a missing part, which counts as 0. The
    // bad ending in the next check comes after 30001 good parts, so it is found only by reading
    // the text to its end.
    EXPECT_EQ(compare_versions(long_version + "\n", "5.1"), 1);
    EXPECT_THROW(normalize_version(long_version + "-rc"), std::invalid_argument);
    // Here the leading zero does go: 010 is read as decimal 10, not as octal 8.
    EXPECT_EQ(orvel::version_tuple("v5.010.0"), (std::vector<unsigned long long>{5, 10, 0}));
}

/// Sets an environment variable for one test; puts the old state back afterwards.
class ScopedEnv final {
public:
    // The old value is copied, because the pointer from getenv may go stale once the variable
    // changes. A null value removes the variable, while an empty string leaves it set to nothing,
    // and the tests need both states.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = ::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    // A bare pointer, so the name has to outlive the object, as a string literal does.
    const char* name_;
    // No value means that the variable was not set, which the destructor must tell apart from an
    // empty one.
    std::optional<std::string> old_;
};

TEST(VersionCheckUrl, EnvironmentReplacesTheBuiltInAddressEvenWhenEmpty) {
    {
        ScopedEnv env("ORVEL_VERSION_CHECK_URL", nullptr);
        EXPECT_EQ(orvel::get_version_check_url(), orvel::DEFAULT_VERSION_CHECK_URL);
        // Searching backwards from position 0 can only match at the very start, so this is a
        // prefix test.
        EXPECT_EQ(orvel::DEFAULT_VERSION_CHECK_URL.rfind("https://", 0), 0u);
    }
    {
        ScopedEnv env("ORVEL_VERSION_CHECK_URL", "https://127.0.0.1:9/v");
        EXPECT_EQ(orvel::get_version_check_url(), "https://127.0.0.1:9/v");
    }
    // An empty variable still counts as set. The check does not fall back to the built-in address
    // but ends with an error that names the variable.
    ScopedEnv env("ORVEL_VERSION_CHECK_URL", "");
    EXPECT_EQ(orvel::get_version_check_url(), "");
    const orvel::UpdateCheckResult result = orvel::check_for_update("5.1.2");
    EXPECT_EQ(result.version_check_url, "");
    // This has to stop the test on failure, because the next line reads the error's text.
    ASSERT_TRUE(result.error);
    EXPECT_NE(result.error->find("ORVEL_VERSION_CHECK_URL"), std::string::npos) << *result.error;
    EXPECT_FALSE(result.latest_version);
    EXPECT_FALSE(result.update_available);
    EXPECT_EQ(result.upgrade_url, orvel::UPGRADE_INFO_URL);
}

TEST(CheckForUpdate, NeverThrowsAndRecordsTheFailure) {
    // An invalid running version stops the check before any request.
    const orvel::UpdateCheckResult bad = orvel::check_for_update("five", "https://127.0.0.1:9/v");
    // A version that cannot be normalised is kept as given. In the second half of the test
    // "v5.1.2" is reported without its v.
    EXPECT_EQ(bad.current_version, "five");
    EXPECT_EQ(bad.error, std::optional<std::string>("invalid version string: 'five'"));
    EXPECT_EQ(bad.version_check_url, "https://127.0.0.1:9/v");

    // Only web addresses are fetched, so the environment cannot point the check at a local file.
    const orvel::test::TempDir dir;
    // The file offers 9.9.9, newer than the running version, so reading it would show up in
    // latest_version.
    orvel::test::write_text(dir / "v", "9.9.9\n");
    const orvel::UpdateCheckResult file = orvel::check_for_update("v5.1.2", "file://" + (dir / "v").string());
    EXPECT_EQ(file.current_version, "5.1.2");
    EXPECT_TRUE(file.error);
    EXPECT_FALSE(file.latest_version);
}

TEST(UpdateMessage, Texts) {
    orvel::UpdateCheckResult result;
    result.current_version = "5.1.2";
    EXPECT_EQ(orvel::format_update_message(result), "You are running the latest published ORVEL client (5.1.2).");
    result.current_version = "";
    EXPECT_EQ(orvel::format_update_message(result), "You are running the latest published ORVEL client (unknown).");
    // An error takes over the whole message: the current version is still empty here, yet
    // "unknown" no longer appears.
    result.error = "HTTP error 404";
    EXPECT_EQ(orvel::format_update_message(result), "Could not check for updates: HTTP error 404");
}

TEST(UpdateGuide, SearchOrder) {
    const orvel::test::TempDir root;
    const auto unpack = root / "unpack";
    const auto exe = root / "bin";
    const auto code = root / "src";
    const auto cwd = root / "cwd";
    // All starting directories are passed in, so the outcome does not hang on where the test
    // program runs.
    orvel::UpdateGuideSearch search{true, unpack, exe, code, cwd};
    // Each candidate, best first; each is created in turn from the last, so the winner moves up.
    const std::filesystem::path places[] = {
        cwd / "Docs/Updating_ORVEL.md", code / "Docs/Updating_ORVEL.md", exe / "Updating_ORVEL.md",
        exe / "Docs/Updating_ORVEL.md", unpack / "Updating_ORVEL.md",    unpack / "Docs/Updating_ORVEL.md",
    };
    EXPECT_FALSE(orvel::find_update_guide_path(search));
    // Files from earlier rounds stay in place, so in each round the newest guide has to win over
    // all those before it. The array thus runs from the last place searched to the first.
    for (const auto& place : places) {
        std::filesystem::create_directories(place.parent_path());
        orvel::test::write_text(place, "# guide\n");
        EXPECT_EQ(orvel::find_update_guide_path(search), place);
    }
    // A build from the sources does not look beside the executable or in an unpack directory.
    search.packaged = false;
    // The four places under the executable and unpack directories drop out although their files
    // still exist. Of the two left, the source directory comes before the working directory.
    EXPECT_EQ(orvel::find_update_guide_path(search), code / "Docs/Updating_ORVEL.md");
    // Directories of that name do not count.
    std::filesystem::remove(code / "Docs/Updating_ORVEL.md");
    // The file had to be removed first, because a directory cannot be created where a plain file
    // has its name.
    std::filesystem::create_directories(code / "Docs/Updating_ORVEL.md");
    EXPECT_EQ(orvel::find_update_guide_path(search), cwd / "Docs/Updating_ORVEL.md");
}

}  // namespace

namespace {

// Uses the default search instead of a made-up tree, so it depends on the source directory being
// present where the test runs.
TEST(UpdateGuide, ShippedGuideIsFoundFromTheSources) {
    const auto path = orvel::find_update_guide_path();
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, orvel::test::source_dir() / "resources/Docs/Updating_ORVEL.md");
    const std::string guide = orvel::load_update_guide_text();
    EXPECT_EQ(guide.rfind("# Updating ORVEL\n", 0), 0u);
    EXPECT_NE(guide.find(orvel::BINARY_REPO_BROWSE_URL), std::string::npos);
}

}  // namespace
