/*
 * Pins the console output byte for byte, colour escapes included, so a changed code, blank or line
 * break fails a test. Functions that print are run under a capture of standard output, and those
 * that return text are compared directly.
 */
#include <gtest/gtest.h>

#include "cli/console_reporter.h"
#include "core/app/console.h"

namespace {

// Fits the printers that take one string; print_test_result takes more and is captured by hand.
std::string capture(void (*print)(const std::string&), const std::string& msg) {
    testing::internal::CaptureStdout();
    print(msg);
    return testing::internal::GetCapturedStdout();
}

}  // namespace

TEST(Console, CentresWithTheOddBlankToTheRight) {
    struct Case {
        const char* text;
        std::size_t width;
        const char* expected;
    };
    const Case cases[] = {
        {"ab", 5, " ab  "},
        {"abc", 5, " abc "},
        {"", 2, "  "},
        {"abcdef", 5, "abcdef"},  // too wide: kept whole, nothing added
        {"→", 3, " → "},          // counted in characters, not bytes
        // the help screen title: 28 + 24 + 28 columns
        {"Orvel Lab Bridge (ORVEL)", 80, "                            Orvel Lab Bridge (ORVEL)                            "},
        // 34 + 11 + 35: the odd blank to the right
        {"ORVEL 5.1.2", 80, "                                  ORVEL 5.1.2                                   "},
    };
    // For "ab" in 5 columns, 3 blanks are left over: 1 goes to the left and 2 to the right.
    for (const auto& c : cases) EXPECT_EQ(orvel::cli::center(c.text, c.width), c.expected) << c.text;
}

TEST(Console, HeaderFramesTheCentredMessage) {
    const std::string rule = "\x1b[0;34m" + std::string(60, '=') + "\x1b[0m\n";
    const std::string out = capture(orvel::print_header, "Status");
    // The message is centred in the 60 columns of the rule: 60 - 6 leaves 54, so 27 blanks on each
    // side.
    EXPECT_EQ(out, "\n" + rule + "\x1b[0;34m\x1b[1m" + std::string(27, ' ') + "Status" + std::string(27, ' ') +
                       "\x1b[0m\n" + rule + "\n");
    // One character wider than the rule, so the text must stand directly between the escape codes,
    // neither cut nor padded.
    const std::string long_msg(61, 'x');
    EXPECT_NE(capture(orvel::print_header, long_msg).find("\x1b[1m" + long_msg + "\x1b[0m"), std::string::npos);
}

TEST(Console, TaggedLinesAndSections) {
    EXPECT_EQ(capture(orvel::print_info, "hi"), "\x1b[0;32m[INFO]\x1b[0m hi\n");
    EXPECT_EQ(capture(orvel::print_warn, "hi"), "\x1b[1;33m[WARN]\x1b[0m hi\n");
    // The text-returning form must match the printed one exactly, line break included.
    EXPECT_EQ(orvel::cli::warn_line("hi"), capture(orvel::print_warn, "hi"));
    EXPECT_EQ(capture(orvel::print_error, "hi"), "\x1b[0;31m[ERROR]\x1b[0m hi\n");
    EXPECT_EQ(capture(orvel::print_success, "hi"), "\x1b[0;34m[SUCCESS]\x1b[0m hi\n");
    // The underline is as long as the title: 12 dashes for "Verification".
    EXPECT_EQ(capture(orvel::print_section, "Verification"),
              "\n\x1b[0;36mVerification\x1b[0m\n\x1b[0;36m------------\x1b[0m\n");
    testing::internal::CaptureStdout();
    orvel::print_test_result("SOCKS5", false, "why");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "  \x1b[0;31m✗ FAIL\x1b[0m - SOCKS5\n         why\n");
}
