#include "korvid/text/phrase_match.hpp"
#include "korvid/text/replacements.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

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

// Texts and dictionaries from a few words, separators and marks, so that matches overlap, touch,
// chain through written forms and leave marks for the tidying: the one-walk pass must give what
// applying the entries one after another gives.
TEST(Replacements, OneWalkEqualsEntriesOneAfterAnother)
{
    std::string_view const words[] = { "a", "b", "ab", "e", "mail", "Mail", "ähm", "Äh", "x.", ";", ",", ":", "E-Mail", "a:", "b!" };
    std::string_view const gaps[] = { " ", "  ", ", ", " , ", "-", ",,", " ;", ".", "\t", " . ", ", ," , "     ", " : ,", "! " };
    std::string_view const written[] = { "", "a", "B", "E-Mail", "mail", "x", ",", "a b", "Ab.", "e  mail", ":", "a;", "mail." };
    std::mt19937 random(20260305);
    auto pick = [&](auto const& list) { return list[random() % std::size(list)]; };
    for (int round = 0; round < 5000; ++round) {
        std::string text;
        for (int w = int(random() % 9); w >= 0; --w) {
            text += pick(words);
            text += pick(gaps);
        }
        std::vector<Replacement> replacements;
        for (int e = int(random() % 5); e >= 0; --e) {
            std::string spoken(pick(words));
            if (random() % 2)
                spoken += std::string(" ") + std::string(pick(words));
            replacements.push_back({ spoken, std::string(pick(written)) });
        }
        sort_replacements(replacements);
        std::string entries;
        for (auto const& r : replacements)
            entries += "'" + r.spoken + "' -> '" + r.written + "'; ";
        ASSERT_EQ(apply_replacements(text, replacements), apply_replacements_in_order(text, replacements))
            << "text '" << text << "', entries " << entries;
    }
}

// The phrases made from a dictionary are kept while its entries stay the same: an entry edited in
// the same list, and dictionaries used by several threads at once, each give their own result.
TEST(Replacements, KeptPhrasesFollowTheEntriesAsTheyAreNow)
{
    std::vector<Replacement> entries = { { "email", "E-Mail" } };
    EXPECT_EQ(apply_replacements("Schick die email", entries), "Schick die E-Mail");
    entries[0].written = "Mail";
    EXPECT_EQ(apply_replacements("Schick die email", entries), "Schick die Mail");
    entries[0].spoken = "die";
    EXPECT_EQ(apply_replacements("Schick die email", entries), "Schick Mail email");
    entries.push_back({ "email", "Post" });
    EXPECT_EQ(apply_replacements("Schick die email", entries), "Schick Mail Post");

    // More dictionaries than are kept, taken in turns by four threads; one of them holds a mark
    // in a phrase, so its entries go one by one.
    std::vector<std::vector<Replacement>> dictionaries;
    std::vector<std::string> expected;
    std::string const text = "eins zwei. drei, vier fünf";
    for (int i = 0; i < 9; ++i) {
        dictionaries.push_back({ { i == 4 ? "zwei. drei" : "zwei", fmt::format("Z{}", i) }, { "vier", "" } });
        sort_replacements(dictionaries.back());
        expected.push_back(apply_replacements_in_order(text, dictionaries.back()));
    }
    std::atomic<int> wrong { 0 };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 300; ++round) {
                auto const i = std::size_t(round * 7 + t) % dictionaries.size();
                if (apply_replacements(text, dictionaries[i]) != expected[i])
                    ++wrong;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(expected[4], "eins Z4, fünf");
    EXPECT_EQ(expected[3], "eins Z3. drei, fünf");
}

// 2,000 entries over a 5,000-word dictation: the work follows the text and the entries, it is not
// their product (which applying one entry after another costs).
TEST(Replacements, WorkGrowsWithTextAndEntriesNotTheirProduct)
{
    std::string text;
    for (int w = 0; w < 5000; ++w)
        text += fmt::format("wort{} ", w % 700) + (w % 50 == 0 ? "email, " : "");
    std::vector<Replacement> replacements;
    std::size_t spoken_bytes = 0;
    for (int e = 0; e < 2000; ++e) {
        replacements.push_back({ fmt::format("wort{} x{}", e, e % 7), fmt::format("W{}", e) });
        if (e % 100 == 0)
            replacements.push_back({ fmt::format("wort{}", e), fmt::format("Wort-{}", e) });
        spoken_bytes += replacements.back().spoken.size();
    }
    replacements.push_back({ "email", "E-Mail" });
    sort_replacements(replacements);

    ReplacementWork work;
    auto const result = apply_replacements(text, replacements, &work);
    ReplacementWork in_order_work;
    EXPECT_EQ(result, apply_replacements_in_order(text, replacements, &in_order_work));
    EXPECT_NE(result.find("Wort-100 "), std::string::npos);
    EXPECT_NE(result.find("E-Mail,"), std::string::npos);
    EXPECT_LE(work.steps, 12 * (text.size() + spoken_bytes));
    EXPECT_GT(in_order_work.steps, 100 * (text.size() + spoken_bytes)); // what the bound rules out
}

// A dictionary pasted in thousands of times over: a repeated entry counts once, in both passes,
// so its cost is that of the one entry (each copy used to add a match at every place).
TEST(Replacements, RepeatedEntriesCountOnce)
{
    std::string text;
    for (int w = 0; w < 16000; ++w)
        text += (w % 4 == 0 ? "a " : w % 4 == 1 ? "A-a, " : w % 4 == 2 ? "e mail " : "wort ");
    struct Case {
        std::string name;
        std::string line;    // repeated 6,500 times
        std::string variant; // a spelling of the same entry mixed in
        std::string single;  // the entry once
    };
    Case const cases[] = {
        { "identity", "a -> a", "A -> a", "a -> a" },
        { "growing", "a -> a a", "a -> a a", "a -> a a" },
        { "phrase", "e mail -> E-Mail", "E-Mail -> E-Mail", "e mail -> E-Mail" },
    };
    for (auto const& c : cases) {
        std::string dictionary;
        for (int line = 0; line < 6500; ++line)
            dictionary += (line % 100 == 99 ? c.variant : c.line) + "\n";
        auto const rules = parse_dictionary(dictionary);
        ASSERT_EQ(rules.replacements.size(), 6500u) << c.name;
        auto const once = parse_dictionary(c.single).replacements;
        ReplacementWork work;
        auto const result = apply_replacements(text, rules.replacements, &work);
        EXPECT_EQ(result, apply_replacements(text, once)) << c.name;
        EXPECT_EQ(apply_replacements_in_order(text, rules.replacements), apply_replacements_in_order(text, once)) << c.name;
        EXPECT_LE(work.steps, 12 * (text.size() + 6500 * c.line.size())) << c.name;
    }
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
