/*
 * Trigger words in a dictation are swapped for numbered tokens such as ⟦S1⟧, and their expansions
 * are put back in a later step; both directions are checked here. Most tables go through protect,
 * which pins the clock to one moment, so spoken dates without a year and time placeholders have a
 * single right answer. The token list that comes out of the first step is the input of the second,
 * which yields no text at all when a listed token is absent. The two helpers for bracketed fields
 * and spoken values are checked on their own at the end.
 */
#include "korvid/text/snippets.hpp"

#include <gtest/gtest.h>

namespace korvid::text {
namespace {

// Thursday, 5 March 2026, 09:05.
dates::FixedClock const kNow(dates::make_local_time(2026, 3, 5, 9, 5));

// Passes the fixed clock on every call. The year of a bare "3. März" comes from it, giving
// 03.03.2026 even though that day is already past on 5 March.
ProtectedText protect(std::string_view text, std::vector<Snippet> const& snippets)
{
    return protect_snippets(text, snippets, kNow);
}

TEST(Snippets, PlainTriggersBecomeNumberedTokens)
{
    struct Case {
        std::string_view name;
        std::string_view text;
        std::vector<Snippet> snippets;
        ProtectedText expected;
    };
    // In the first row both triggers match, yet only "mfg lang" gets a token; taking "mfg" first
    // would leave "⟦S1⟧ lang". In the third row "adresse" is S1 although it stands after "gruß",
    // so numbers do not follow the position in the text.
    Case const cases[] = {
        { "longer trigger first", "Danke, mfg lang",
            { { "mfg", "Mit freundlichen Grüßen" }, { "mfg lang", "Mit freundlichen Grüßen\nEva Muster" } },
            { "Danke, ⟦S1⟧", { { "⟦S1⟧", "Mit freundlichen Grüßen\nEva Muster" } } } },
        { "every occurrence, any case, whole words", "signatur hier, Signatur dort, Signaturen nicht",
            { { "signatur", "Eva" } },
            { "⟦S1⟧ hier, ⟦S1⟧ dort, Signaturen nicht", { { "⟦S1⟧", "Eva" } } } },
        { "a snippet that does not match takes no number", "gruß und adresse",
            { { "fehlt", "nie" }, { "adresse", "Hauptstraße 1" }, { "gruß", "Grüße" } },
            { "⟦S2⟧ und ⟦S1⟧", { { "⟦S1⟧", "Hauptstraße 1" }, { "⟦S2⟧", "Grüße" } } } },
        { "blank triggers are ignored", "x", { { "  ", "leer" } }, { "x", {} } },
        { "placeholders are filled when the pass runs", "stempel",
            { { "stempel", "{wochentag}, {datum} {uhrzeit} ({monat} {jahr})" } },
            { "⟦S1⟧", { { "⟦S1⟧", "Donnerstag, 05.03.2026 09:05 (März 2026)" } } } },
    };
    for (auto const& c : cases)
        EXPECT_EQ(protect(c.text, c.snippets), c.expected) << c.name;
}

TEST(Snippets, DictatedDateFillsTheDatePlaceholder)
{
    std::vector<Snippet> const termin = { { "termin", "Termin: {datum}" } };
    struct Case {
        std::string_view name, text;
        ProtectedText expected;
    };
    // The consumed part reaches past the date: "am 3. März," goes together with its comma. With
    // five words between trigger and date, the date stays in the text and {datum} falls back to
    // the clock's day, 05.03.2026.
    Case const cases[] = {
        { "date after the trigger is consumed", "Bitte termin am 3. März, danke",
            { "Bitte ⟦S1⟧ danke", { { "⟦S1⟧", "Termin: 03.03.2026" } } } },
        { "range", "termin 3. bis 5. Mai!",
            { "⟦S1⟧", { { "⟦S1⟧", "Termin: 03.05.2026 bis 05.05.2026" } } } },
        { "too many words before the date", "termin ist dann wohl erst am 3. März",
            { "⟦S1⟧ ist dann wohl erst am 3. März", { { "⟦S1⟧", "Termin: 05.03.2026" } } } },
        { "no date: today", "termin bestätigen",
            { "⟦S1⟧ bestätigen", { { "⟦S1⟧", "Termin: 05.03.2026" } } } },
    };
    for (auto const& c : cases)
        EXPECT_EQ(protect(c.text, termin), c.expected) << c.name;
}

TEST(Snippets, FieldsTakeTheirValuesFromTheDictationAfterTheTrigger)
{
    struct Case {
        std::string_view name, text, expansion, expected_expansion;
        // The default suits rows that open with the trigger, because everything after it is
        // consumed. Just the row with text before the trigger sets its own value.
        std::string_view expected_text = "⟦S1⟧";
    };
    // A value runs from the end of its own anchor to the start of the next one: between "mein name
    // ist" and "ich wohne in" lies "Eva Muster". A field whose anchor is not spoken keeps its tag,
    // unless it is the sole field, which then takes the whole remainder.
    Case const cases[] = {
        { "anchors are the words before each field", "adresse mein name ist Eva Muster ich wohne in Köln",
            "Mein Name ist [Name], ich wohne in [Ort].", "Mein Name ist Eva Muster, ich wohne in Köln." },
        { "text before the trigger stays, after it is consumed", "Hier: adresse: ich bin Eva.",
            "Ich bin [Name]", "Ich bin Eva", "Hier: ⟦S1⟧" },
        { "one field without anchor takes the whole remainder", "adresse – Eva Muster, Köln.",
            "Anschrift: [Anschrift]", "Anschrift: Eva Muster, Köln" },
        { "label as anchor", "adresse ort Berlin", "Wohnhaft in\n[Ort]", "Wohnhaft in\nBerlin" },
        { "unanchored field keeps its tag when there are two", "adresse wohne in Köln",
            "Name [Name], wohne in [Ort]", "Name [Name], wohne in Köln" },
        { "date field takes the date alone", "adresse datum am 3. bis 5. Mai", "Zeitraum: [Datum]",
            "Zeitraum: 03.05.2026 bis 05.05.2026" },
        { "other field converts dates in place", "adresse betreff Treffen 3. Mai", "Betreff: [Betreff]",
            "Betreff: Treffen 03.05.2026" },
        { "dictation is consumed even without values", "adresse", "A [x] B [y]", "A [x] B [y]" },
        { "blank tags are no fields", "adresse Eva", "[ ] [Name]", "[ ] Eva" },
    };
    for (auto const& c : cases) {
        auto result = protect(c.text, { { "adresse", std::string(c.expansion) } });
        EXPECT_EQ(result.text, c.expected_text) << c.name;
        // Stops the test before expansions[0] is read, which would be out of bounds in an empty
        // list.
        ASSERT_EQ(result.expansions.size(), 1u) << c.name;
        EXPECT_EQ(result.expansions[0].expansion, c.expected_expansion) << c.name;
    }
}

TEST(Snippets, RestoreNeedsEveryToken)
{
    std::vector<ProtectedSnippet> const expansions = { { "⟦S1⟧", "Eva" }, { "⟦S2⟧", "Köln" } };
    EXPECT_EQ(restore_snippets("⟦S1⟧ aus ⟦S2⟧, ⟦S1⟧", expansions), "Eva aus Köln, Eva");
    // The blank inside "⟦S 2⟧" breaks the token. The result is then nothing rather than a text
    // with one expansion filled in and one lost.
    EXPECT_EQ(restore_snippets("⟦S1⟧ aus ⟦S 2⟧", expansions), std::nullopt);
    EXPECT_EQ(restore_snippets("nichts", {}), "nichts");

    // A field snippet consumes the token of a longer trigger that stood after it, so restoring fails.
    auto result = protect("adresse Eva mfg lang", { { "mfg lang", "Gruß" }, { "adresse", "Name: [Name]" } });
    // "mfg lang" takes S1 and "adresse" S2. The value of [Name] runs to the end of the dictation
    // and swallows ⟦S1⟧, which stays in the expansions but no longer stands in the text.
    EXPECT_EQ(result.text, "⟦S2⟧");
    EXPECT_EQ(restore_snippets(result.text, result.expansions), std::nullopt);
}

TEST(Snippets, FieldsAndValueCleanUp)
{
    // Offsets are half open and include the brackets: "[Name]" starts at 5 and ends at 11. Labels
    // are trimmed, while empty, blank and line-breaking brackets give no field.
    std::vector<SnippetField> const expected = { { 5, 11, "Name" }, { 19, 32, "Termin am" } };
    EXPECT_EQ(bracket_fields("Name [Name] [] [ ] [ Termin am ] [a\nb]"), expected);
    // Brackets around 41 characters are too long to count as a field.
    EXPECT_TRUE(bracket_fields(std::string("[") + std::string(41, 'x') + "]").empty());

    struct Case {
        std::string_view value, expected;
    };
    // Separators are stripped at the ends only, so the full stop inside "3. Mai" survives. A value
    // made of nothing but separators becomes empty.
    Case const cases[] = {
        { "  – Eva Muster. ", "Eva Muster" },
        { ", : Köln?!", ": Köln" },
        { "-;:,", "" },
        { "3. Mai", "3. Mai" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(clean_field_value(c.value), c.expected) << c.value;
}

}
}
