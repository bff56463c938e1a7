/*
 * German dates are read from dictated text in layers, and each layer is checked: tokens with byte
 * offsets, number words turned into values, and a date parsed from the tokens at a given index.
 * date_at_start joins tokenizing and parsing and cuts the covered text out through the match's
 * offsets, so the date table pins the extent of a date as well as its value. Because number words
 * and tokens also have tables of their own, a failing date row can be traced to the layer it comes
 * from.
 */
#include "korvid/dates/spoken_dates.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace korvid::dates {
namespace {

// Comparable form of a match, in which a missing year is nullopt instead of a number beside a
// flag. The covered text is a view into the input and must not outlive it; the tables pass string
// literals.
struct Date {
    unsigned day, month;
    std::optional<unsigned> year;
    std::string_view covered; // the text span of the date
    bool operator==(Date const&) const = default;
};

// Writes the year only when there is one, then the covered text in quotes: 5.3.2024 '5. März
// 2024', or 5.3. '5 März' without a year.
std::ostream& operator<<(std::ostream& out, std::optional<Date> const& date)
{
    if (!date)
        return out << "no date";
    out << date->day << "." << date->month << ".";
    if (date->year)
        out << *date->year;
    return out << " '" << date->covered << "'";
}

// Tries token 0 only and skips nothing. "März fünfte" therefore gives no date, because its first
// token is not a day.
std::optional<Date> date_at_start(std::string_view text)
{
    auto tokens = date_tokens(text);
    auto match = parse_date_at(text, tokens, 0);
    if (!match)
        return std::nullopt;
    // The end offset is exclusive, so end minus start is the length of the covered text.
    Date date { match->day, match->month, std::nullopt, text.substr(match->start, match->end - match->start) };
    // The match's year is taken over only when has_year says that one was read.
    if (match->has_year)
        date.year = match->year;
    return date;
}

TEST(SpokenDates, ReadsOneDateAtTheFirstToken)
{
    struct Case {
        std::string_view text;
        std::optional<Date> expected;
    };
    // A year that does not fit is left outside the match instead of spoiling it: "5. März 1899"
    // still gives 5 March and covers "5. März". Two digits count as a year only when they directly
    // follow the month's full stop, so "5.3.24" is 2024 while "5.3. 24" has no year. Spoken pairs
    // are joined as century and rest, "zwanzig vierundzwanzig" being 20 * 100 + 24 = 2024, but
    // "zwanzig fünf" is not taken as a year.
    Case const cases[] = {
        { "5.3.", Date { 5, 3, std::nullopt, "5.3" } }, // the text's final full stop is not the date's
        { "5.3. kommen", Date { 5, 3, std::nullopt, "5.3." } },
        { "5. März 2024", Date { 5, 3, 2024, "5. März 2024" } },
        { "5 März", Date { 5, 3, std::nullopt, "5 März" } },
        { "5 3.", std::nullopt },          // a plain day needs a month name
        { "5. 3.", Date { 5, 3, std::nullopt, "5. 3" } },
        { "fünften März", Date { 5, 3, std::nullopt, "fünften März" } },
        { "Fünften März", Date { 5, 3, std::nullopt, "Fünften März" } },
        { "fünften dritten", Date { 5, 3, std::nullopt, "fünften dritten" } },
        { "ersten 3.", std::nullopt },     // a word day needs a word month
        { "ersten dritten", Date { 1, 3, std::nullopt, "ersten dritten" } },
        { "einunddreißigsten Dezember", Date { 31, 12, std::nullopt, "einunddreißigsten Dezember" } },
        { "März fünfte", std::nullopt },   // the day comes first
        { "0. März", std::nullopt },
        { "32. März", std::nullopt },
        { "100. März", std::nullopt },
        { "5.0.", std::nullopt },
        { "5.13.", std::nullopt },
        { "5.3.24", Date { 5, 3, 2024, "5.3.24" } },
        { "5.3. 24", Date { 5, 3, std::nullopt, "5.3." } },
        { "5. März 24", Date { 5, 3, std::nullopt, "5. März" } },
        { "5. März 1899", Date { 5, 3, std::nullopt, "5. März" } },
        { "5. März 2101", Date { 5, 3, std::nullopt, "5. März" } },
        { "5. März 2024.", Date { 5, 3, 2024, "5. März 2024" } },
        { "5.-März", std::nullopt },
        { "5., März", std::nullopt },
        { "erste Juni zweitausendfünfundzwanzig", Date { 1, 6, 2025, "erste Juni zweitausendfünfundzwanzig" } },
        { "erster Mai zwanzig vierundzwanzig", Date { 1, 5, 2024, "erster Mai zwanzig vierundzwanzig" } },
        { "erster Mai zweitausend fünf", Date { 1, 5, 2005, "erster Mai zweitausend fünf" } },
        { "erster Mai zweitausend", Date { 1, 5, 2000, "erster Mai zweitausend" } },
        { "erster Mai zweitausendundfünf", Date { 1, 5, 2005, "erster Mai zweitausendundfünf" } },
        { "erster Mai zwanzigelf", Date { 1, 5, 2011, "erster Mai zwanzigelf" } },
        { "erster Mai zwanzigvierundzwanzig", Date { 1, 5, 2024, "erster Mai zwanzigvierundzwanzig" } },
        { "erster Mai neunzehnhundertneunundneunzig", Date { 1, 5, 1999, "erster Mai neunzehnhundertneunundneunzig" } },
        { "erster Mai neunzehnhundert neunundneunzig", Date { 1, 5, 1900, "erster Mai neunzehnhundert" } },
        { "erster Mai zwanzig fünf", Date { 1, 5, std::nullopt, "erster Mai" } },
        { "3. Jänner", Date { 3, 1, std::nullopt, "3. Jänner" } },
        { "3. Jan.", std::nullopt },       // abbreviations are no month names
    };
    for (auto const& c : cases)
        EXPECT_EQ(date_at_start(c.text), c.expected) << c.text;
}

TEST(SpokenDates, NumberWords)
{
    struct Case {
        std::string_view word;
        std::optional<std::uint32_t> expected;
    };
    // No value is different from zero: "null" is the number 0, "und" is no number. Compounds need
    // a unit before "und", so "einundzwanzig" is 1 + 20 = 21 while "zehnundzwanzig" is refused.
    // Spellings with "ss" for "ß" and the shortened "sech" and "sieb" are accepted.
    Case const cardinals[] = {
        { "null", 0 }, { "eins", 1 }, { "ein", 1 }, { "eine", 1 }, { "zwölf", 12 }, { "neunzehn", 19 },
        { "zwanzig", 20 }, { "dreißig", 30 }, { "dreissig", 30 }, { "einundzwanzig", 21 },
        { "siebundvierzig", 47 }, { "sechsundsechzig", 66 }, { "sechundsechzig", 66 },
        { "vierundzwanzig", 24 }, { "neunundneunzig", 99 }, { "zwo", std::nullopt }, { "hundert", std::nullopt },
        { "zehnundzwanzig", std::nullopt }, { "und", std::nullopt }, { "", std::nullopt },
    };
    for (auto const& c : cardinals)
        EXPECT_EQ(parse_cardinal(c.word), c.expected) << c.word;

    // From twenty on the stem needs "st" before the ending: "zwanzigsten" is 20, "zwanzigten" is
    // nothing. "ten" alone has an ending but no number in front of it.
    Case const ordinals[] = {
        { "ersten", 1 }, { "erster", 1 }, { "erstes", 1 }, { "erstem", 1 }, { "erste", 1 },
        { "zweiten", 2 }, { "zweite", 2 }, { "dritten", 3 }, { "dritte", 3 }, { "vierten", 4 },
        { "sechsten", 6 }, { "sechste", 6 }, { "siebten", 7 }, { "siebente", 7 }, { "siebenten", 7 }, { "siebte", 7 },
        { "achten", 8 }, { "achte", 8 }, { "achtes", 8 }, { "zwölften", 12 }, { "neunzehnten", 19 },
        { "zwanzigsten", 20 }, { "zwanzigste", 20 }, { "einunddreißigsten", 31 }, { "dreißigster", 30 },
        { "hundertsten", std::nullopt }, { "ten", std::nullopt }, { "bis", std::nullopt }, { "zwanzigten", std::nullopt },
        { "elften", 11 }, { "zehnten", 10 },
    };
    for (auto const& c : ordinals)
        EXPECT_EQ(parse_ordinal(c.word), c.expected) << c.word;
}

TEST(SpokenDates, TokensAndWhiteSpace)
{
    // Words come out in lower case, while the offsets are bytes of the original text: "März"
    // covers 12 to 17, five bytes, because "ä" takes two. The five-digit number is split into
    // "1234" at 3 to 7 and "5" at 7 to 8. The last member is true only for digits that carry their
    // full stop in the token.
    auto tokens = date_tokens("Am 12345 5.-März, Ärger!");
    ASSERT_EQ(tokens.size(), 6u);
    EXPECT_EQ(tokens[0], (DateToken { "am", false, 0, 0, 0, 2, false }));
    EXPECT_EQ(tokens[1], (DateToken { "1234", true, 1234, 4, 3, 7, false })); // at most four digits
    EXPECT_EQ(tokens[2], (DateToken { "5", true, 5, 1, 7, 8, false }));
    EXPECT_EQ(tokens[3], (DateToken { "5.", true, 5, 1, 9, 11, true }));
    EXPECT_EQ(tokens[4], (DateToken { "märz", false, 0, 0, 12, 17, false }));
    EXPECT_EQ(tokens[5], (DateToken { "ärger", false, 0, 0, 19, 25, false }));

    // Other scripts' digits make a token but no number, so they never read as a day.
    auto arabic = date_tokens("\u0663\u0664. Mai");
    ASSERT_EQ(arabic.size(), 2u);
    // Each of these digits takes two bytes in UTF-8, so the token with its full stop ends at byte
    // 5.
    EXPECT_EQ(arabic[0], (DateToken { "\u0663\u0664.", false, 0, 0, 0, 5, false }));
    EXPECT_FALSE(parse_date_at("\u0663\u0664. Mai", arabic, 0));

    // The range is half open in bytes: it starts after the "a" and stops before the "b", across
    // spaces of one, two and three bytes. An empty range such as 3 to 3 counts as white space
    // only.
    std::string_view const text = "a \t\u00A0\u2003\u3000b";
    EXPECT_TRUE(only_whitespace_between(text, 1, text.size() - 1));
    EXPECT_TRUE(only_whitespace_between(text, 3, 3));
    EXPECT_FALSE(only_whitespace_between(text, 0, 2));
    EXPECT_FALSE(only_whitespace_between("5.,3", 2, 3));
}

}
}
