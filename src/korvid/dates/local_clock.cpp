/*
 * Converts between calendar fields and day counts to give the date code a local "now" with its
 * weekday. local_now shifts the clock's instant by its UTC offset, splits it with gmtime_r and
 * passes the fields to make_local_time, whose weekday comes from the same day count that
 * FixedClock builds its instant from.
 */
#include "korvid/dates/local_clock.hpp"

#include <ctime>

namespace korvid::dates {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
long long days_from_civil(long long year, unsigned month, unsigned day)
{
    // Years run from March here, so the leap day comes last and January and February count towards
    // the year before.
    year -= month <= 2 ? 1 : 0;
    long long era = (year >= 0 ? year : year - 399) / 400;
    auto year_of_era = static_cast<unsigned>(year - era * 400);
    // For 1 May the shifted month is 2 and (153 * 2 + 2) / 5 gives 61, the days of March and
    // April.
    unsigned day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + static_cast<long long>(day_of_era) - 719468;
}

}

LocalTime make_local_time(int year, unsigned month, unsigned day, unsigned hour, unsigned minute)
{
    // 1970-01-01 was a Thursday (weekday 3 when Monday is 0).
    long long days = days_from_civil(year, month, day);
    // Adding 7 keeps dates before 1970 non-negative: day -1 gives (-1 + 7 + 3) % 7 = 2, a
    // Wednesday.
    auto weekday = static_cast<unsigned>(((days % 7) + 7 + 3) % 7);
    return LocalTime { year, month, day, hour, minute, weekday };
}

bool is_valid_date(int year, unsigned month, unsigned day)
{
    // Must come first, because the month indexes the table below.
    if (month < 1 || month > 12 || day < 1)
        return false;
    static constexpr unsigned kDaysInMonth[] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    unsigned days = kDaysInMonth[month - 1] + (month == 2 && leap ? 1 : 0);
    return day <= days;
}

LocalTime local_now(Clock const& clock)
{
    auto const at = clock.wall_now();
    auto const local = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()) + clock.utc_offset_at(at);
    // The local time's fields are the UTC fields of the shifted instant.
    std::time_t const shifted = std::time_t(local.count());
    std::tm fields {};
    gmtime_r(&shifted, &fields);
    return make_local_time(fields.tm_year + 1900, unsigned(fields.tm_mon + 1), unsigned(fields.tm_mday),
        unsigned(fields.tm_hour), unsigned(fields.tm_min));
}

Clock const& system_clock()
{
    return *utils::system_clock();
}

// Stores the local fields as if they were UTC, so local_now gives them back unchanged only when
// the clock's offset is zero.
FixedClock::FixedClock(LocalTime time)
    : m_at(std::chrono::seconds((days_from_civil(time.year, time.month, time.day) * 24 + time.hour) * 3600
        + time.minute * 60))
{
}

}
