/*
 * Pins how hand-entered words and dictionary terms are compared and merged. The tests build on
 * each other: first the comparison of one pair, then the sequence of words that match no term,
 * then the complete join. The join table names the rule behind each row, and that name is printed
 * when the row fails.
 */
#include "korvid/settings/dictionary_terms.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace korvid::settings;
using Words = std::vector<std::string>;

TEST(DictionaryTerms, EqualityMapsOnlyAsciiCapitals)
{
    // Only A to Z fold, so "Köln" matches "köln" through its K, while ö and Ö stay different. '['
    // and '{' are 32 apart, just like a capital and its small letter.
    struct Case { std::string_view word, term; bool equal; };
    Case const cases[] = {
        {"Foo", "FOO", true},
        {"Köln", "köln", true},
        {"Köln", "KÖLN", false},
        {"straße", "STRASSE", false},
        {"foo", "foo ", false},
        {"", "", true},
        {"[", "{", false},  // '[' is 'Z'+1: not a capital, must not be mapped
    };
    for (auto const& c : cases)
        EXPECT_EQ(equals_ignore_ascii_case(c.word, c.term), c.equal) << c.word << " / " << c.term;
}

TEST(DictionaryTerms, MissingTermWordsSkipsWordsEqualToATerm)
{
    Words const custom { "Foo", "bar", "foo", "baz" };
    Words const terms { "FOO" };
    auto words = next_missing_term_ignore_case(custom, terms);
    EXPECT_EQ(words.next(), "bar");
    EXPECT_EQ(words.next(), "baz");
    EXPECT_EQ(words.next(), std::nullopt);
    // Asking again after the end must still give nullopt.
    EXPECT_EQ(words.next(), std::nullopt);

    // Without terms even "Foo" and "foo" both pass: the words are not compared with each other.
    Words const none;
    auto all = next_missing_term_ignore_case(custom, none);
    Words passed;
    while (auto word = all.next())
        passed.push_back(*word);
    EXPECT_EQ(passed, custom);
}

TEST(DictionaryTerms, JoinTable)
{
    std::string const fifty(50, 'a');
    std::string const fifty_one(51, 'b');
    std::string umlauts_fifty;
    for (int i = 0; i < 50; ++i)
        umlauts_fifty += "ü";  // 100 bytes, 50 characters

    // Old terms leave before new ones join. With {"a", "iphone"}, old "iphone" and new "iPhone",
    // the old form goes first; otherwise "iPhone" would count as present already and be skipped.
    struct Case { char const* name; Words custom, old_terms, new_terms, expected; };
    Case const cases[] = {
        {"empty old dictionary keeps the words in order", {"b", "a", "b"}, {}, {}, {"b", "a", "b"}},
        {"old term leaves in every letter case", {"Foo", "bar", "foo"}, {"FOO"}, {}, {"bar"}},
        {"term in both dictionaries ends up once, at the end", {"x", "Term", "y"}, {"Term"}, {"Term"},
            {"x", "y", "Term"}},
        {"unchanged dictionary moves its terms behind the other words", {"A", "T", "B"}, {"T"}, {"T"},
            {"A", "B", "T"}},
        {"hand-entered word equal to an old term goes", {"kubectl", "hand"}, {"Kubectl"}, {}, {"hand"}},
        {"term removed by hand joins again", {"a"}, {"Term"}, {"Term"}, {"a", "Term"}},
        {"new terms equal to each other join once, first form", {}, {}, {"Kubernetes", "kubernetes"},
            {"Kubernetes"}},
        {"new term equal to a remaining word is skipped", {"GitHub"}, {}, {"github"}, {"GitHub"}},
        {"letter-case change replaces the old form", {"a", "iphone"}, {"iphone"}, {"iPhone"}, {"a", "iPhone"}},
        {"50 characters join, 51 do not", {}, {}, {fifty, fifty_one}, {fifty}},
        {"characters, not bytes, are counted", {}, {}, {umlauts_fifty}, {umlauts_fifty}},
        {"non-ASCII letters differ by case", {}, {}, {"Köln", "KÖLN"}, {"Köln", "KÖLN"}},
        {"duplicates among the custom words stay", {"x", "x"}, {}, {"y"}, {"x", "x", "y"}},
    };
    for (auto const& c : cases)
        EXPECT_EQ(join_dictionary_terms(c.custom, c.old_terms, c.new_terms), c.expected) << c.name;
}
