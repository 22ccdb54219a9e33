#include <gtest/gtest.h>

#include "core/text/strings.h"

TEST(Strings, WellFormedUtf8) {
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain ASCII\n", true},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true},  // 2, 3 and 4 bytes
        {"\xef\xbf\xbf\xf4\x8f\xbf\xbf", true},               // U+FFFF, U+10FFFF
        {"caf\xe9", false},                                   // Latin-1
        {"\xc3", false},                                      // cut short
        {"\xe2\x82", false},
        {"\x80", false},      // lone continuation
        {"\xc0\xaf", false},  // overlong "/"
        {"\xe0\x80\xaf", false},
        {"\xf0\x80\x80\xaf", false},
        {"\xed\xa0\x80", false},      // surrogate
        {"\xf4\x90\x80\x80", false},  // past U+10FFFF
        {"\xf5\x80\x80\x80", false},
        {"\xe2\x28\xa1", false},  // bad continuation
    };
    for (const auto& c : cases) EXPECT_EQ(orvel::text::is_valid_utf8(c.text), c.valid) << c.text;
}
