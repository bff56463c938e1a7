/*
 * Checks how German dates in running text are found, completed and written as dd.mm.yyyy, and how
 * the local time behind them is worked out. find_date_mentions yields day, month, optional year
 * and a byte range; the text functions also take a clock, whose year stands in when the text names
 * none. first_date_text gives the first date or range, first_date_text_near does so only close to
 * the start, and convert_date_mentions rewrites dates where they stand. Fixed clocks make the
 * results independent of the day of the run.
 */
#include "korvid/dates/date_mentions.hpp"

#include <gtest/gtest.h>

namespace korvid::dates {
namespace {

// Serves as today in the tests below. Its year is used for dates without one, even for a day
// already past such as 3 March, and as 2026 is no leap year, 29 February needs a year from the
// text.
FixedClock const kToday(make_local_time(2026, 3, 5, 9, 5));

// A clock whose time zone lies ahead of UTC or behind it.
class ZonedClock final : public Clock {
public:
    // utc is the time in UTC and a positive offset lies ahead of it; 330 minutes become 19,800
    // seconds.
    ZonedClock(LocalTime utc, int offset_minutes) : m_utc(utc), m_offset(offset_minutes * 60) { }
    std::chrono::system_clock::time_point wall_now() const override { return m_utc.wall_now(); }
    // The instant is ignored, so the zone has one offset all year and no change to summer time.
    std::chrono::seconds utc_offset_at(std::chrono::system_clock::time_point) const override { return m_offset; }

private:
    FixedClock m_utc;
    std::chrono::seconds m_offset;
};

TEST(LocalClock, TheLocalTimeIsTheClocksTimeShiftedByItsZone)
{
    EXPECT_EQ(local_now(kToday), make_local_time(2026, 3, 5, 9, 5));
    // Across midnight, the end of a month and of a leap day, in both directions.
    EXPECT_EQ(local_now(ZonedClock(make_local_time(2026, 3, 31, 23, 30), 120)), make_local_time(2026, 4, 1, 1, 30));
    EXPECT_EQ(local_now(ZonedClock(make_local_time(2028, 3, 1, 0, 15), -60)), make_local_time(2028, 2, 29, 23, 15));
    // Five and a half hours lead from 22:00 over midnight to 03:30. The start lies before the 1970
    // epoch, where the time count is negative and the day has to be rounded down, not towards
    // zero.
    EXPECT_EQ(local_now(ZonedClock(make_local_time(1969, 12, 31, 22, 0), 330)), make_local_time(1970, 1, 1, 3, 30));
}

TEST(DateMentions, FindsRangesAndFillsMissingParts)
{
    auto mentions = find_date_mentions("3. bis 5. Mai");
    // The fields are day, month, year, start and end. '3.' takes month 5 from the date after it,
    // but its range 0 to 2 covers just its own bytes. The end is one past the last byte, so '5.
    // Mai' runs from 7 to 13.
    std::vector<DateMention> const expected = {
        { 3, 5, std::nullopt, 0, 2 },
        { 5, 5, std::nullopt, 7, 13 },
    };
    EXPECT_EQ(mentions, expected);

    auto with_years = find_date_mentions("1. März und 7. April 2027, dann 9. Mai");
    // Asserted, as the lines below index the list and would read past the end of a shorter one.
    ASSERT_EQ(with_years.size(), 3u);
    EXPECT_EQ(with_years[0].year, 2027); // from the first later mention with a year
    EXPECT_EQ(with_years[2].year, 2027); // no later one: the nearest earlier
}

// The date near the start of a long text: the same answer as reading the whole text, also when a
// range runs on, when the year comes from a date far behind, or when the first date is too far.
TEST(DateMentions, FirstDateNearTheStartOfALongText)
{
    // Seven words, or 37 bytes, 400 times over: 14,800 bytes without a date, far beyond the four
    // words allowed before one.
    std::string filler;
    for (int i = 0; i < 400; ++i)
        filler += "und dann reden wir noch lange weiter ";
    // Texts are put together at run time, so the row owns them; a view would point into a
    // temporary string already gone.
    struct Case {
        std::string name, text;
        std::optional<std::string_view> expected;
    };
    // A far year still counts although the date itself must be near: 29 February is valid through
    // the 2028 at the end and falls away with 2026. A range that names its own year keeps 2027 and
    // ignores the later 2031.
    Case const cases[] = {
        { "close, year from far behind", "am 3. März, danke. " + filler + "bis 5. Mai 2027", "03.03.2027" },
        { "close, no year anywhere", "am 3. März, danke. " + filler, "03.03.2026" },
        { "range with its own year", "am 3. bis 5. Mai 2027 " + filler + "9. Mai 2031", "03.05.2027 bis 05.05.2027" },
        { "leap day takes a far year", "am 29. Februar " + filler + "1. März 2028", "29.02.2028" },
        { "leap day without one is no date", "am 29. Februar " + filler + "1. März", std::nullopt },
        { "four words before the date", "eins zwei drei vier 3. Mai " + filler, "03.05.2026" },
        { "five words before the date", "eins zwei drei vier fünf 3. Mai " + filler, std::nullopt },
        { "first date far behind", filler + "3. Mai", std::nullopt },
        { "short text", "am 3. Mai", "03.05.2026" },
    };
    for (auto const& c : cases) {
        auto near = first_date_text_near(c.text, 4, kToday);
        // The view points into near, which lives to the end of the iteration. Comparing optionals
        // lets a missing result match an expected nullopt.
        EXPECT_EQ(near ? std::optional<std::string_view>(near->text) : std::nullopt, c.expected) << c.name;
        auto whole = first_date_text(c.text, kToday);
        // Compared only when a date was found near the start, since the whole text can hold one
        // further on, as in the five-word row.
        if (near) {
            EXPECT_EQ(near, whole) << c.name;
        }
    }
}

TEST(DateMentions, FirstDateOrRange)
{
    struct Case {
        std::string_view text;
        std::optional<std::string_view> expected;
        std::string_view covered = {};
    };
    // Two dates form a range when a range word, a dash or just a blank stands between them, and
    // the joining words are copied into the result. For the blank, as in '3. Mai 4. Mai', a dash
    // is put in. With other words between them the result ends after the first date.
    Case const cases[] = {
        { "3. bis 5. Mai", "03.05.2026 bis 05.05.2026", "3. bis 5. Mai" },
        { "3.-5. Mai", "03.05.2026 - 05.05.2026", "3.-5. Mai" },
        { "3. – 5. Mai", "03.05.2026 – 05.05.2026", "3. – 5. Mai" },
        { "1. März und 7. April 2027", "01.03.2027 und 07.04.2027", "1. März und 7. April 2027" },
        { "12. Mai 2026 und dann am 14. Mai", "12.05.2026", "12. Mai 2026" },
        { "vom dritten bis einschließlich fünften Juni", "03.06.2026 bis einschließlich 05.06.2026",
            "dritten bis einschließlich fünften Juni" },
        { "am 3. Mai, am 4. Mai", "03.05.2026", "3. Mai" }, // "am" is no range word
        { "3. Mai 4. Mai", "03.05.2026 – 04.05.2026", "3. Mai 4. Mai" },
        { "31. Februar", std::nullopt },
        { "29. Februar 2028", "29.02.2028", "29. Februar 2028" },
        { "29. Februar 2027", std::nullopt },
        { "nächste Woche", std::nullopt },
    };
    for (auto const& c : cases) {
        auto found = first_date_text(c.text, kToday);
        // Handled first because the checks after it dereference both optionals.
        if (!c.expected) {
            EXPECT_EQ(found, std::nullopt) << c.text;
            continue;
        }
        ASSERT_TRUE(found) << c.text;
        EXPECT_EQ(found->text, *c.expected) << c.text;
        EXPECT_EQ(c.text.substr(found->start, found->end - found->start), c.covered) << c.text;
    }
}

TEST(DateMentions, ConvertsCompleteDatesInPlace)
{
    struct Case {
        std::string_view text, expected;
    };
    // Each date is converted on its own, so '14. Mai' changes too, although first_date_text stops
    // before it. In 'am 5.3. kommen' the second full stop belongs to the date and goes with it.
    Case const cases[] = {
        { "Treffen am 3. Mai, danach Essen", "Treffen am 03.05.2026, danach Essen" },
        { "12. Mai 2026 und dann am 14. Mai", "12.05.2026 und dann am 14.05.2026" },
        { "3. bis 5. Mai", "03.05.2026 bis 05.05.2026" },
        { "31. Februar bleibt", "31. Februar bleibt" },
        { "am 5.3. kommen", "am 05.03.2026 kommen" },
        { "Abgabe 5.3.", "Abgabe 05.03.2026." }, // the text's final full stop stays
        { "kein Datum hier", "kein Datum hier" },
        { "", "" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(convert_date_mentions(c.text, kToday), c.expected) << c.text;
}

TEST(LocalClock, WeekdaysAndCalendar)
{
    // Weekdays count from 0 for Monday to 6 for Sunday.
    EXPECT_EQ(make_local_time(2026, 3, 5).weekday, 3u);  // a Thursday
    EXPECT_EQ(make_local_time(2024, 2, 29).weekday, 3u); // a Thursday
    EXPECT_EQ(make_local_time(2000, 1, 3).weekday, 0u);  // a Monday
    EXPECT_EQ(make_local_time(1970, 1, 4).weekday, 6u);  // a Sunday
    // 2000 divides by 400 and is a leap year; 1900 divides by 100 but not by 400 and is none.
    EXPECT_TRUE(is_valid_date(2000, 2, 29));
    EXPECT_FALSE(is_valid_date(1900, 2, 29));
    EXPECT_FALSE(is_valid_date(2026, 4, 31));
    EXPECT_FALSE(is_valid_date(2026, 13, 1));
}

}
}
