/*
 * Checks how dictionary text is split into plain terms and spoken-to-written replacements.
 * parse_dictionary reads one entry per line and sorts the replacements by spoken length, while
 * terms keep their order. The other two functions stand alone: one tests a language list for
 * German and English, the other joins terms up to a character limit.
 */
#include "korvid/text/dictionary.hpp"

#include <gtest/gtest.h>

namespace korvid::text {
namespace {

TEST(Dictionary, ParsesTermsAndReplacements)
{
    // 60 characters but 120 bytes in UTF-8. That this is kept while 61 times 'x' is dropped shows
    // that the term limit counts characters.
    std::string const sixty_umlauts = [] {
        std::string text;
        for (int i = 0; i < 60; ++i)
            text += "ü";
        return text;
    }();
    // An arrow line needs a spoken part, but its written part may be empty. The last entry has no
    // line end and repeats the first one; repeats are kept.
    std::string const text = "  Kubernetes  \r\n"
                             "# a comment\n"
                             "\n"
                             "   \t\n"
                             "email -> E-Mail\r\n"
                             "-> nothing spoken\n"
                             "ähm ->\n"
                             "a -> b -> c\n"
                             "open ai->OpenAI\n"
                             + sixty_umlauts + "\n" + std::string(61, 'x') + "\n"
                             "Kubernetes";
    auto rules = parse_dictionary(text);
    std::vector<std::string> const terms = { "Kubernetes", sixty_umlauts, "Kubernetes" };
    EXPECT_EQ(rules.terms, terms);
    std::vector<Replacement> const replacements = {
        { "open ai", "OpenAI" }, // 7 characters
        { "email", "E-Mail" },   // 5
        { "ähm", "" },           // 3, the umlaut counts once
        { "a", "b -> c" },       // split at the first arrow
    };
    EXPECT_EQ(rules.replacements, replacements);
}

TEST(Dictionary, SortsReplacementsByLengthKeepingOrderOfEqualLengths)
{
    // Both ten-character forms keep the order of their lines, and spellings that differ only in
    // case stay two entries.
    auto rules = parse_dictionary("abc -> 1\nzehnzeiche -> 2\nZEHNZEICHE -> 3");
    std::vector<Replacement> const expected = { { "zehnzeiche", "2" }, { "ZEHNZEICHE", "3" }, { "abc", "1" } };
    EXPECT_EQ(rules.replacements, expected);
    EXPECT_EQ(parse_dictionary(""), DictionaryRules {});
}

TEST(Dictionary, SpeaksGermanAndEnglish)
{
    struct Case {
        std::vector<std::string> languages;
        bool expected;
    };
    // Only the part before '-' or '_' counts. It must be exactly 'de' or 'en', and both must
    // occur, in whatever order.
    Case const cases[] = {
        { { "de", "en" }, true },
        { { "en-US", "de_AT" }, true },
        { { "de" }, false },
        { { "DE", "EN" }, false },
        { { "deu", "eng" }, false },
        { {}, false },
        { { "fr", "de-CH", "it", "en" }, true },
    };
    for (auto const& c : cases)
        EXPECT_EQ(speaks_german_and_english(c.languages), c.expected) << ::testing::PrintToString(c.languages);
}

TEST(Dictionary, JoinsTermsWithinTheBudget)
{
    EXPECT_EQ(join_terms_within_budget({}, 0), "");
    EXPECT_EQ(join_terms_within_budget({ "Korvid", "Köln" }, 0), "Korvid, Köln");

    // 598 characters exactly fit; the separator of a next term is what the budget keeps free.
    std::string const fits(598, 'a');
    EXPECT_EQ(join_terms_within_budget({ fits }, 0), fits);
    // 598 characters plus 1 already used make 599, one over, so the term is left out whole and not
    // cut.
    EXPECT_EQ(join_terms_within_budget({ fits }, 1), "");

    // After 'x' the joined text has 593 characters, so 'y' would still fit with 594. Its absence
    // shows that list order is priority.
    std::string const long_term(590, 'b');
    // 590 + "x": 590 + 0 + 1 fits; the third term would pass the limit and ends the list, so the
    // later short term is not tried.
    EXPECT_EQ(join_terms_within_budget({ long_term, "x", std::string(20, 'c'), "y" }, 0), long_term + ", x");
    EXPECT_EQ(join_terms_within_budget({ "abc", "def" }, 594), "abc"); // 3 + 594 + 3 > 598
}

}
}
