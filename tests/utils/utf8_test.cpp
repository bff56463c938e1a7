#include "utils/utf8.hpp"

#include <gtest/gtest.h>

namespace korvid::utils {
namespace {

TEST(Utf8, LossyReplacesEachInvalidSequence)
{
    struct Case {
        std::string_view input;
        std::string_view expected;
    };
    Case const cases[] = {
        { "plain", "plain" },
        { "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xA4", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xA4" },
        { "a\xFF" "b", "a\xEF\xBF\xBD" "b" },
        { "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD" },        // overlong form
        { "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" }, // surrogate
        { "\xE2\x82" "x", "\xEF\xBF\xBD" "x" },            // cut-short sequence is one replacement
        { "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" }, // beyond U+10FFFF
    };
    for (auto const& c : cases) {
        EXPECT_EQ(utf8_lossy(c.input), c.expected);
        EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected);
    }
}

// Forwards and backwards, an ill-formed sequence is one U+FFFD over its maximal valid start.
TEST(Utf8, DecodesForwardAndBackward)
{
    struct Case {
        std::string_view text;
        char32_t code_point;
        std::size_t length;
        bool valid, incomplete;
    };
    Case const forward[] = {
        { "a", 'a', 1, true, false },
        { "\xC3\xA4x", 0xE4, 2, true, false },
        { "\xF0\x9F\x8E\xA4", 0x1F3A4, 4, true, false },
        { "\x80", 0xFFFD, 1, false, false },         // a lone continuation byte
        { "\xE2\x82" "x", 0xFFFD, 2, false, false }, // cut short by a letter
        { "\xE2\x82", 0xFFFD, 2, false, true },      // cut short by the end of the text
        { "\xE0\x80\x80", 0xFFFD, 1, false, false }, // overlong: the second byte is already wrong
    };
    for (auto const& c : forward) {
        auto decoded = decode_utf8(c.text, 0);
        EXPECT_EQ(decoded.code_point, c.code_point) << c.text;
        EXPECT_EQ(decoded.length, c.length) << c.text;
        EXPECT_EQ(decoded.valid, c.valid) << c.text;
        EXPECT_EQ(decoded.incomplete, c.incomplete) << c.text;
    }
    Case const backward[] = {
        { "x\xC3\xA4", 0xE4, 2, true, false },
        { "x\xF0\x9F\x8E\xA4", 0x1F3A4, 4, true, false },
        { "x\xE2\x82", 0xFFFD, 2, false, true }, // the cut-short sequence, as read forwards
        { "\xC3\xA4\x80", 0xFFFD, 1, false, false },
        { "\x80\x80\x80\x80", 0xFFFD, 1, false, false },
    };
    for (auto const& c : backward) {
        auto decoded = decode_utf8_before(c.text, c.text.size());
        EXPECT_EQ(decoded.code_point, c.code_point) << c.text;
        EXPECT_EQ(decoded.length, c.length) << c.text;
    }
    std::string encoded;
    for (char32_t c : { char32_t('a'), char32_t(0xE4), char32_t(0x20AC), char32_t(0x1F3A4) })
        append_utf8(encoded, c);
    EXPECT_EQ(encoded, "a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x8E\xA4");
}

TEST(Utf8, TrimsUnicodeWhiteSpace)
{
    EXPECT_EQ(trim_unicode_white_space(" \t\n\xC2\xA0\xE3\x80\x80" "a b\xE2\x80\xAF\r\n"), "a b");
    EXPECT_EQ(trim_unicode_white_space("\xC2\x85" "a\xE2\x80\xA8"), "a"); // NEL, line separator
    EXPECT_EQ(trim_unicode_white_space("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a"); // U+200B is not White_Space
    EXPECT_EQ(trim_unicode_white_space(" \xFF "), "\xFF");                       // nor is an invalid byte
    EXPECT_EQ(trim_unicode_white_space("\xE2\x80\x83\xE2\x80\x83"), "");
}

}
}
