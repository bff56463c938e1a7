#include "korvid/text/phrase_match.hpp"
#include "korvid/text/replacements.hpp"

#include <gtest/gtest.h>

namespace korvid::text {
namespace {

std::string apply(std::string_view text, std::string_view dictionary)
{
    return apply_replacements(text, parse_dictionary(dictionary).replacements);
}

TEST(PhraseMatch, MatchesWholePhrasesAcrossSeparatorsAndCase)
{
    struct Case {
        std::string_view phrase, text;
        std::optional<Span> expected;
    };
    Case const cases[] = {
        { "e mail", "Die E-Mail kam", Span { 4, 10 } },
        { "e mail", "e, mail", Span { 0, 7 } },
        { "e mail", "E  Mail", Span { 0, 7 } },
        { "open ai", "open\u00A0AI", Span { 0, 8 } },    // Unicode white space separates too
        { "mail", "Email mailen Mail", Span { 13, 17 } }, // word characters on either side block
        { "straße", "STRASSE Straße", Span { 8, 15 } },   // ß is no ss
        { "Ärger", "ärger", Span { 0, 6 } },
        { "köln", "Kölner", std::nullopt },
        { "mail", "e_mail", std::nullopt },               // "_" is a word character
        { "mail", "mail²", std::nullopt },                // so is a superscript digit
    };
    for (auto const& c : cases) {
        auto pattern = phrase_regex(c.phrase);
        ASSERT_TRUE(pattern) << c.phrase;
        EXPECT_EQ(find_whole_word(c.text, *pattern, 0), c.expected) << c.phrase << " in " << c.text;
    }
    EXPECT_FALSE(phrase_regex(" -, "));
    EXPECT_FALSE(phrase_regex(""));
}

TEST(PhraseMatch, SearchesFromAnOffsetAndRetriesOneCharacterOn)
{
    auto pattern = phrase_regex("aa");
    ASSERT_TRUE(pattern);
    // "aaa" is rejected at 0 and 1 (a word character follows or precedes), then " aa" matches.
    EXPECT_EQ(find_whole_word("aaa aa", *pattern, 0), (Span { 4, 6 }));
    EXPECT_EQ(find_whole_word("aa aa", *pattern, 1), (Span { 3, 5 }));
    EXPECT_EQ(replace_whole_words("aa xaa aa", *pattern, "$1"), "$1 xaa $1");
    EXPECT_EQ(replace_whole_words("xaa", *pattern, "b"), std::nullopt);
}

TEST(Replacements, AppliesAndTidies)
{
    struct Case {
        std::string_view name, text, dictionary, expected;
    };
    Case const cases[] = {
        { "simple", "Schick mir die email.", "email -> E-Mail", "Schick mir die E-Mail." },
        { "any case", "Schick mir die EMAIL", "email -> E-Mail", "Schick mir die E-Mail" },
        { "whole words only", "Email und mailen", "mail -> Mail", "Email und mailen" },
        { "separators inside the phrase", "Open-AI und open, AI und open   ai", "open ai -> OpenAI",
            "OpenAI und OpenAI und OpenAI" },
        { "deletion before a comma", "Also ähm , das passt", "ähm ->", "Also, das passt" },
        { "deletion at the start", "ähm, also gut", "ähm ->", "also gut" },
        { "deletion before a full stop", "Ende Punkt.", "Punkt ->", "Ende." },
        { "comma and full stop left by a deletion", "Gut, Punkt.", "Punkt ->", "Gut." },
        { "longer phrase first, later one sees its result", "e mail schicken", "mail -> Post\ne mail -> E-Mail",
            "E-Post schicken" },
        { "written form is literal", "Preis", "preis -> $1 \\0", "$1 \\0" },
        { "no match leaves the text untouched", "  nichts hier  ", "email -> E-Mail", "  nichts hier  " },
        { "separator-only spoken form is ignored", "a - b", "-, -> X", "a - b" },
        { "German capitals and umlauts", "Die GRÖSSE und die größe", "größe -> Größe", "Die GRÖSSE und die Größe" },
        { "trims after a change", "  Hallo email  ", "email -> E-Mail", "Hallo E-Mail" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(apply(c.text, c.dictionary), c.expected) << c.name;
}

TEST(Replacements, BuiltInEntriesForGermanAndEnglishSpeakers)
{
    auto rules = add_builtin_replacements(parse_dictionary("Removieren -> entfernen\nab -> AB"));
    std::vector<Replacement> const expected = {
        { "Removieren", "entfernen" },
        { "removierst", "removst" },
        { "removiere", "remove" },
        { "removiert", "removed" },
        { "ab", "AB" },
    };
    EXPECT_EQ(rules.replacements, expected);
    EXPECT_EQ(apply_replacements("Ich removiere das, du removierst es.", add_builtin_replacements({}).replacements),
        "Ich remove das, du removst es.");
}

}
}
