/*
 * Checks how filter_transcript_output cleans a transcript: it removes filler words, shortens
 * stutter, tidies white space and returns an empty string when no letter or digit is left. Rows of
 * Case go through run, which compares the full output. The language picks the built-in fillers
 * unless the caller gives a list, and switching removal off leaves the other steps at work. The
 * last test reads the built-in lists directly.
 */
#include "audio_toolkit/text/output_filter.hpp"

#include <gtest/gtest.h>

namespace korvid::audio_toolkit::text {
namespace {

using Fillers = std::optional<std::vector<std::string>>;

// custom has two kinds of nothing: nullopt means the built-in fillers for the language, an empty
// list means no fillers. The last two fields have defaults, so a row names them only when it needs
// them.
struct Case {
    std::string_view name;
    std::string_view text;
    std::optional<std::string_view> language;
    std::string_view expected;
    bool enabled = true;
    Fillers custom = std::nullopt;
};

template<std::size_t N>
void run(Case const (&cases)[N])
{
    for (auto const& c : cases)
        EXPECT_EQ(filter_transcript_output(c.text, c.enabled, c.custom, c.language), c.expected) << c.name;
}

TEST(OutputFilter, RemovesFillersAndCapitalisesAfterARemovedSentenceStart)
{
    // A filler takes one comma or full stop after it along, so 'uh...' leaves '..', while a comma
    // before it stays. If the removed filler began with a capital, the next letter is raised, even
    // past other marks: 'Uh-huh' loses 'Uh' and its rest becomes '-Huh'.
    Case const cases[] = {
        { "German fillers", "Ähm, ich glaube äh das passt.", "de-DE", "Ich glaube das passt." },
        { "German filler in the middle keeps the comma before it", "Das ist, äh, gut.", "de", "Das ist, gut." },
        { "German filler at the start", "Äh, ich denke schon.", "de", "Ich denke schon." },
        { "capital filler after a full stop", "It works. Uh, we start.", "en", "It works. We start." },
        { "lower-case filler does not capitalise", "and uh then", "en", "and then" },
        { "English extra", "Um. Okay.", "en", "Okay." },
        { "English extra with region", "so um yes", "en-US", "so yes" },
        { "English extra not for German", "so um yes", "de", "so um yes" },
        { "English extra not for French", "Um. Okay.", "fr", "Um. Okay." },
        { "French extra", "euh bonjour", "fr_CA", "bonjour" },
        { "no language: only the common list", "hmm ähm gut", std::nullopt, "ähm gut" },
        { "Cyrillic fillers", "хм привет ммм", "ru", "привет" },
        { "comma goes with the filler", "uh, so", "en", "so" },
        { "one full stop goes with the filler", "wait uh... yes", "en", "wait .. yes" },
        { "hyphenated filler loses its first part", "Uh-huh", "en", "-Huh" },
        { "whole words only", "Hmm Hmmm", "en", "Hmmm" },
        { "not inside words", "hummel uhr ahmen", "de", "hummel uhr ahmen" },
        { "capital pending across a piece without letters", "Uh. 'ok' fine", "en", "'Ok' fine" },
        { "sharp s upper-cases to SS", "Äh. ßuper", "de", "SSuper" },
        { "only punctuation left", "Uh...", "en", "" },
    };
    run(cases);
}

TEST(OutputFilter, CustomFillerListReplacesTheBuiltInOnes)
{
    // The full stop in 'a.b' stands for itself; read as a pattern it would remove 'axb' as well.
    // White space is tidied even when the list is empty.
    Case const cases[] = {
        { "empty list removes nothing", "uh  ähm   so", "de", "uh ähm so", true, Fillers(std::vector<std::string> {}) },
        { "own words only", "also quasi uh gut", "de", "also uh gut", true, Fillers(std::vector<std::string> { "quasi" }) },
        { "own words are literal", "a.b axb", "en", "axb", true, Fillers(std::vector<std::string> { "a.b" }) },
        { "empty own word is ignored", "Hallo, Welt.", "de", "Hallo, Welt.", true, Fillers(std::vector<std::string> { "" }) },
    };
    run(cases);
}

TEST(OutputFilter, CollapsesStutterAndNormalisesWhiteSpace)
{
    // Three or more equal words in a row shrink to the first, compared in lower case. 'Straße' and
    // 'STRASSE' give 'straße' and 'strasse', so that run is broken. Words with digits or
    // punctuation are left out of this, which keeps a dictated '3 3 3' whole.
    Case const cases[] = {
        { "two stay", "the the", "en", "the the" },
        { "three collapse", "the the the cat", "en", "the cat" },
        { "case ignored, first kept", "The the THE", "en", "The" },
        { "digits never collapse", "3 3 3", "en", "3 3 3" },
        { "punctuation never collapses", "no, no, no,", "en", "no, no, no," },
        { "German words", "Straße STRASSE straße", "de", "Straße STRASSE straße" }, // lower forms differ
        { "umlaut words collapse", "Ähre ähre ÄHRE", "de", "Ähre" },
        { "white space", "  Hallo\n\twelt \u00A0 da  ", "de", "Hallo welt da" },
        { "removal off still rejoins and collapses", "uh\nuh uh  ok", "en", "uh ok", false },
        { "removal off keeps fillers", "Um, yes", "en", "Um, yes", false },
        { "no letters or digits", " ... !? ", "en", "" },
        { "digits count as content", "42", "en", "42" },
    };
    run(cases);
}

TEST(FillerWords, BuiltInListsByBaseLanguage)
{
    auto common = filler_words_for_language(std::nullopt);
    // Asserted because front and back must not be called on an empty list.
    ASSERT_EQ(common.size(), 13u);
    EXPECT_EQ(common.front(), "uh");
    EXPECT_EQ(common.back(), "ммм");

    auto german = filler_words_for_language("de-AT");
    // Language extras follow the 13 common words, so the two German ones stand at 13 and 14.
    ASSERT_EQ(german.size(), 15u);
    EXPECT_EQ(german[13], "äh");
    EXPECT_EQ(german[14], "ähm");

    EXPECT_EQ(filler_words_for_language("en_GB").size(), 16u);
    EXPECT_EQ(filler_words_for_language("EN").size(), 13u); // compared exactly
    // The whole part before '-' or '_' is compared, not its first two letters, so 'deu' gets the
    // common list only.
    EXPECT_EQ(filler_words_for_language("deu").size(), 13u);
}

}
}
