/*
 * An edit distance and a phonetic code are checked against fixed answers, and then a prepared key
 * is checked against the plain distance function. The plain function, pinned by the first tables,
 * is the reference for thousands of generated pairs, so a change to it affects the later
 * comparison too. The generator starts from a constant, which brings a failing pair back on the
 * next run.
 */
#include "audio_toolkit/text/string_similarity.hpp"

#include <gtest/gtest.h>

namespace korvid::audio_toolkit::text {
namespace {

TEST(Levenshtein, KnownDistances)
{
    struct Case {
        std::string_view a, b;
        std::size_t expected;
    };
    // "kitten" becomes "sitting" by two substitutions, k to s and e to i, and one insertion, g:
    // distance 3.
    Case const cases[] = {
        { "kitten", "sitting", 3 },
        { "flaw", "lawn", 2 },
        { "", "abc", 3 },
        { "abc", "", 3 },
        { "", "", 0 },
        { "openai", "openai", 0 },
        { "open", "openai", 2 },
        { "jason", "json", 1 },
        { "kubernetis", "kubernetes", 1 },
        { "intention", "execution", 5 },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(levenshtein_distance(c.a, c.b), c.expected) << c.a << " / " << c.b;
        // The distance is symmetric, so the swapped call must give the same number, with the
        // longer text now on the other side.
        EXPECT_EQ(levenshtein_distance(c.b, c.a), c.expected) << c.b << " / " << c.a;
    }
}

TEST(Levenshtein, CountsCharactersNotBytes)
{
    // As UTF-8 bytes "ü" against "u" would cost 2, because "ü" has two bytes; as characters it is
    // one substitution. "ß" to "ss" is one substitution and one insertion.
    EXPECT_EQ(levenshtein_distance(std::u32string_view(U"müller"), std::u32string_view(U"muller")), 1u);
    EXPECT_EQ(levenshtein_distance(std::u32string_view(U"straße"), std::u32string_view(U"strasse")), 2u);
}

TEST(Soundex, KnownCodesOfTheVariant)
{
    struct Case {
        std::string_view key, expected;
    };
    // "robert" keeps its r, then b, r and t give 1, 6 and 3; vowels give no digit. Equal
    // neighbours merge, so the double l of "hello" is a single 4, and zeros fill the code up to
    // four characters.
    Case const cases[] = {
        { "robert", "r163" },
        { "rupert", "r163" },
        { "ashcraft", "a261" }, // h is dropped before neighbours merge
        { "tymczak", "t522" },
        { "pfister", "p123" }, // the first letter is not coded, so f keeps its digit
        { "openai", "o150" },
        { "open", "o150" },
        { "jason", "j250" },
        { "json", "j250" },
        { "hullo", "h400" },
        { "hello", "h400" },
        { "a", "a000" },
        { "lee", "l000" },
        { "bbbbbb", "b100" }, // the letter never merges with a digit
    };
    for (auto const& c : cases)
        EXPECT_EQ(soundex_code(c.key), c.expected) << c.key;
}

}
}

namespace korvid::audio_toolkit::text {
namespace {

TEST(Levenshtein, PreparedKeyAgreesWithTheTableOnManyPairs)
{
    // Small alphabets give many near matches; lengths cross the 64-byte word size.
    std::uint32_t state = 12345;
    auto next = [&] {
        // Unsigned arithmetic wraps at 32 bits, which this kind of generator relies on. The upper
        // half is returned because the low bits repeat after short periods.
        state = state * 1103515245u + 12345u;
        return state >> 16;
    };
    auto random_text = [&](std::size_t max_length) {
        // Lengths run from 0 up to and including the maximum, so empty texts can occur as well.
        std::string text(next() % (max_length + 1), 'a');
        for (auto& c : text)
            c = static_cast<char>('a' + next() % 4);
        return text;
    };
    for (int i = 0; i < 3000; ++i) {
        // One pair in three may reach 80 characters and so pass 64; the others stay at 12 or
        // fewer.
        auto a = random_text(i % 3 == 0 ? 80 : 12);
        auto b = random_text(i % 3 == 0 ? 80 : 12);
        LevenshteinKey key(a);
        ASSERT_EQ(key.distance_to(b), levenshtein_distance(a, b)) << a << " / " << b;
    }
    for (std::size_t length : { 63u, 64u, 65u }) {
        std::string const a(length, 'x');
        EXPECT_EQ(LevenshteinKey(a).distance_to(a), 0u);
        EXPECT_EQ(LevenshteinKey(a).distance_to(""), length);
        // Replacing the first character costs exactly one substitution, whether the key lies just
        // below, at or just above 64.
        EXPECT_EQ(LevenshteinKey(a).distance_to("y" + a.substr(1)), 1u);
    }
    EXPECT_EQ(LevenshteinKey("").distance_to("abc"), 3u);
}

}
}
