/*
 * Checks the UTF-8 validator, the decoder that puts a replacement character where bytes are
 * ill-formed, and the functions that count and cut by character. Text that the validator accepts
 * must also survive decoding and encoding unchanged.
 */
#include <gtest/gtest.h>

#include "core/text/utf8.h"

TEST(Utf8, WellFormed) {
    struct Case {
        std::string text;
        bool valid;
    };
    // The overlong rows all spell the same character, 0x2F, in two, three and four bytes. Only the
    // one-byte form is valid, so that a character has a single spelling.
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

TEST(Utf8, EachMaximalIllFormedPartBecomesOneReplacement) {
    struct Case {
        std::string bytes;
        std::u32string decoded;
    };
    // F0 9F 98 is a good start of a four-byte character, so it becomes one replacement. ED A0 can
    // start no character, so each of the three bytes gets its own.
    const Case cases[] = {
        {"a\xc3\xa9\xe2\x86\x92\xf0\x9f\x98\x80", U"a\u00e9\u2192\U0001F600"},
        {"\xe2\x82x", U"\ufffdx"},                // cut short: one
        {"\xff\xfe", U"\ufffd\ufffd"},            // stray bytes: one each
        {"\xc0\xaf", U"\ufffd\ufffd"},            // overlong lead is stray; so is its follower
        {"\xed\xa0\x80", U"\ufffd\ufffd\ufffd"},  // surrogate: the lead stands alone, then two strays
        {"\xf0\x9f\x98", U"\ufffd"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(orvel::text::decode_utf8(c.bytes), c.decoded) << c.bytes;
        // Only well-formed text can be restored, because a replacement no longer tells which bytes
        // it stood for.
        if (orvel::text::is_valid_utf8(c.bytes)) {
            EXPECT_EQ(orvel::text::encode_utf8(c.decoded), c.bytes);
        }
    }
}

TEST(Utf8, CountsAndCutsByCharacter) {
    struct Case {
        std::string text;
        std::size_t count;
        std::size_t cut_at;
        std::string cut;
    };
    // The third text has 7 characters in 10 bytes, and its first 2 characters take 3 bytes. A cut
    // beyond the end gives the whole text.
    const Case cases[] = {
        {"", 0, 3, ""},
        {"abc", 3, 2, "ab"},
        {"\xc3\x84rger \xe2\x9c\x93", 7, 2, "\xc3\x84r"},
        {"\xf0\x9f\x98\x80\xf0\x9f\x98\x80", 2, 1, "\xf0\x9f\x98\x80"},
        {"ab", 2, 5, "ab"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(orvel::text::code_points(c.text), c.count) << c.text;
        EXPECT_EQ(orvel::text::first_code_points(c.text, c.cut_at), c.cut) << c.text;
    }
}
