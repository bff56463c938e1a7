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
        EXPECT_EQ(levenshtein_distance(c.b, c.a), c.expected) << c.b << " / " << c.a;
    }
}

TEST(Levenshtein, CountsCharactersNotBytes)
{
    EXPECT_EQ(levenshtein_distance(std::u32string_view(U"müller"), std::u32string_view(U"muller")), 1u);
    EXPECT_EQ(levenshtein_distance(std::u32string_view(U"straße"), std::u32string_view(U"strasse")), 2u);
}

TEST(Levenshtein, BoundedDistanceAgreesWithinTheLimitAndGivesUpBeyondIt)
{
    EXPECT_EQ(levenshtein_distance_within("kitten", "sitting", 3), 3u);
    EXPECT_EQ(levenshtein_distance_within("kitten", "sitting", 5), 3u);
    EXPECT_EQ(levenshtein_distance_within("kitten", "sitting", 2), std::nullopt);
    EXPECT_EQ(levenshtein_distance_within("abcdefgh", "a", 3), std::nullopt); // length alone rules it out
    EXPECT_EQ(levenshtein_distance_within("same", "same", 0), 0u);
}

TEST(Soundex, KnownCodesOfTheVariant)
{
    struct Case {
        std::string_view key, expected;
    };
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
