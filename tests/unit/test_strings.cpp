/*
 * Checks how text is cut into parts at a separator, at line ends and at runs of blanks, above all
 * which empty parts are kept.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text/strings.h"

namespace {

using Parts = std::vector<std::string>;

TEST(Strings, SplitKeepsEmptyParts) {
    const struct {
        const char* text;
        Parts expected;
    } cases[] = {
        {"", {""}}, {"a", {"a"}}, {"a:b", {"a", "b"}}, {"a::b", {"a", "", "b"}}, {":a:", {"", "a", ""}},
    };
    for (const auto& c : cases) EXPECT_EQ(orvel::text::split(c.text, ':'), c.expected) << c.text;
}

TEST(Strings, LinesAndWords) {
    EXPECT_EQ(orvel::text::lines_of(""), Parts{});
    EXPECT_EQ(orvel::text::lines_of("a\nb\n"), (Parts{"a", "b"}));
    // An empty line in the middle is kept, while a final newline, as above, opens no further line.
    EXPECT_EQ(orvel::text::lines_of("a\n\nb"), (Parts{"a", "", "b"}));
    EXPECT_EQ(orvel::text::words_of("  tun0:  flags=4305 <UP>\t mtu "), (Parts{"tun0:", "flags=4305", "<UP>", "mtu"}));
    EXPECT_EQ(orvel::text::words_of(" \t "), Parts{});
}

}  // namespace
