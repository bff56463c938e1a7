/*
 * Pins down how a model's answer is cleaned before use: outer fences and quotes are taken off, and
 * paragraphs are joined when the dictation was short. The first two tests run tables of whole
 * answers, the last one checks the line and word helpers by themselves. Many cases come in near
 * pairs that differ in one detail, so a changed rule shows up at its boundary.
 */
#include "korvid/text/answer_layout.hpp"

#include <gtest/gtest.h>

namespace korvid::text {
namespace {

// Builds a dictation of an exact length, as 3 gives "wort wort wort"; none of its words asks for a
// layout.
std::string words(std::size_t count)
{
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += i == 0 ? "wort" : " wort";
    return text;
}

// More than one layer may come off: the fence around "Hallo Anna" goes first, then the quotes. The
// first word after an opening fence counts as its language, even on one line, which is why only
// "Welt" is left of "Hallo Welt".
TEST(AnswerLayout, UnwrapsOneOuterWrapping)
{
    struct Case {
        std::string_view name, answer, expected;
    };
    Case const cases[] = {
        { "fence with language word", "```text\nHallo Welt\n```", "Hallo Welt" },
        { "one-line fence loses its first word", "```Hallo Welt```", "Welt" },
        { "straight quotes", "  \"Das passt.\"  ", "Das passt." },
        { "inner quote keeps the outer ones", "\"Er sagte \"ja\" dazu\"", "\"Er sagte \"ja\" dazu\"" },
        { "German quotes", "„Bis morgen.“", "Bis morgen." },
        { "guillemets", "»Bis morgen.«", "Bis morgen." },
        { "fence then quotes", "```\n\"Hallo Anna\"\n```", "Hallo Anna" },
        { "two bytes stay", " OK ", "OK" },
        { "short inner text stops the unwrapping", "\"ab\"", "ab" },
        { "unbalanced", "\"Hallo", "\"Hallo" },
        { "plain", "Hallo Welt", "Hallo Welt" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(unwrap_answer(c.answer), c.expected) << c.name;
}

// The limit lies between 79 words, which join "A" and "B" with a space, and 80, which keep the
// blank line. List items in short dictations get a single line break instead. A spoken layout word
// leaves the answer untouched, down to its \r\n, while the 80-word case reduces three breaks to
// one blank line.
TEST(AnswerLayout, JoinsParagraphsOfShortDictations)
{
    struct Case {
        std::string_view name;
        std::string answer;
        std::string dictation;
        std::string_view expected;
    };
    std::string const letter = "Hallo Anna,\n\ndanke für die Unterlagen. Ich melde mich morgen.\n\nViele Grüße";
    Case const cases[] = {
        { "greeting and sign-off keep their blank lines", letter, words(30),
            "Hallo Anna,\n\ndanke für die Unterlagen. Ich melde mich morgen.\n\nViele Grüße" },
        { "80 words keep the paragraphs", "A\r\n\r\n\r\nB\n\nC", words(80), "A\n\nB\n\nC" },
        { "79 words are short", "A\n\nB", words(79), "A B" },
        { "list after a colon", "Einkaufsliste:\n\n- Milch", words(5), "Einkaufsliste:\n- Milch" },
        { "numbered list items", "1. Milch\n\n2. Brot", words(5), "1. Milch\n2. Brot" },
        { "ordinary paragraphs", "Erster Satz.\n\nZweiter Satz.", words(5), "Erster Satz. Zweiter Satz." },
        { "sign-off as last line of a paragraph is no greeting", "Liebe Grüße,\n\nEva", words(5), "Liebe Grüße, Eva" },
        { "sign-off with a name", "Bis bald.\n\nViele Grüße, Eva", words(5), "Bis bald.\n\nViele Grüße, Eva" },
        { "line breaks inside a paragraph stay", "a\nb\n\nc", words(5), "a\nb c" },
        { "single paragraph untouched", "Nur ein Satz.\nZweite Zeile.", words(5), "Nur ein Satz.\nZweite Zeile." },
        { "spoken layout word keeps everything", "A\r\n\r\n\r\n\r\nB", "erst A, Neue Zeile, dann B",
            "A\r\n\r\n\r\n\r\nB" },
        { "spoken paragraph word", "A\n\nB", "neuer Absatz bitte", "A\n\nB" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(tidy_answer_layout(c.answer, c.dictation), c.expected) << c.name;
}

TEST(AnswerLayout, LineTests)
{
    struct Case {
        std::string_view line;
        bool expected;
    };
    // A matching beginning is not enough: "lgbt" starts like "LG" and "Grüßen Sie" like "Grüße",
    // yet neither is a sign-off.
    Case const sign_offs[] = {
        { "Viele Grüße, Eva", true }, { "Grüße aus Köln", true }, { "  LG  ", true }, { "Cheers!", true },
        { "Grüßen Sie Ihre Frau", false }, { "Mit freundlichen Grüßen", true }, { "lgbt", false }, { "", false },
    };
    for (auto const& c : sign_offs)
        EXPECT_EQ(is_sign_off(c.line), c.expected) << c.line;

    // A number needs its dot and a space after it, so "12. Punkt" is a marker and "12.Punkt" is
    // not.
    Case const markers[] = {
        { "- Milch", true }, { "  * Brot", true }, { "• Eier", true }, { "12. Punkt", true },
        { "12.Punkt", false }, { "a. b", false }, { ". x", false }, { "Milch", false }, { "", false },
    };
    for (auto const& c : markers)
        EXPECT_EQ(starts_with_list_marker(c.line), c.expected) << c.line;

    // Quotes, commas and the lone dash do not count as words, so the limit of 4 is reached at "na"
    // and "gut" is left out.
    EXPECT_EQ(first_words("„Hallo“, sagte sie – na gut!", 4), "hallo sagte sie na");
    // Lower case must cover umlauts as well; with fewer words than the limit, all of them come
    // back.
    EXPECT_EQ(first_words("ÄRGER über Öl", 5), "ärger über öl");
    EXPECT_EQ(first_words("", 3), "");
}

}
}
