#include "korvid/dates/local_clock.hpp"

#include <ctime>

namespace korvid::dates {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
long long days_from_civil(long long year, unsigned month, unsigned day)
{
    year -= month <= 2 ? 1 : 0;
    long long era = (year >= 0 ? year : year - 399) / 400;
    auto year_of_era = static_cast<unsigned>(year - era * 400);
    unsigned day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + static_cast<long long>(day_of_era) - 719468;
}

class SystemClock final : public Clock {
public:
    LocalTime now() const override
    {
        std::time_t seconds = std::time(nullptr);
        std::tm local {};
        localtime_r(&seconds, &local);
        return LocalTime {
            local.tm_year + 1900,
            static_cast<unsigned>(local.tm_mon + 1),
            static_cast<unsigned>(local.tm_mday),
            static_cast<unsigned>(local.tm_hour),
            static_cast<unsigned>(local.tm_min),
            static_cast<unsigned>((local.tm_wday + 6) % 7),
        };
    }
};

}

LocalTime make_local_time(int year, unsigned month, unsigned day, unsigned hour, unsigned minute)
{
    // 1970-01-01 was a Thursday (weekday 3 when Monday is 0).
    long long days = days_from_civil(year, month, day);
    auto weekday = static_cast<unsigned>(((days % 7) + 7 + 3) % 7);
    return LocalTime { year, month, day, hour, minute, weekday };
}

bool is_valid_date(int year, unsigned month, unsigned day)
{
    if (month < 1 || month > 12 || day < 1)
        return false;
    static constexpr unsigned kDaysInMonth[] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    unsigned days = kDaysInMonth[month - 1] + (month == 2 && leap ? 1 : 0);
    return day <= days;
}

Clock const& system_clock()
{
    static SystemClock const clock;
    return clock;
}

}
